#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/name.hpp"
#include "base/path.hpp"
#include "base/random.hpp"
#include "cli/app/command.hpp"
#include "job/files.hpp"
#include "format/format.hpp"
#include "memzero/memzero.hpp"

namespace vaulton::cli {

namespace {
constexpr int64_t kMinKeyfileSize = 16;
constexpr int64_t kMaxKeyfileSize = 1024;

// Why the keyfile could not be written: a folder on its path that is missing
// is named as such (not by the temporary file that could not be made in it).
std::string WriteFailure(const std::string& out, const Error& e) {
  if (e.errnum == ENOENT || e.errnum == ENOTDIR) {
    const std::string dir = path::Dir(out);
    auto st = fs::Stat(dir);
    if (!st && (st.error().errnum == ENOENT || st.error().errnum == ENOTDIR)) {
      return fmt::format("folder {} does not exist (create it first, for example with mkdir -m 700 -p)", Name(dir));
    }
    if (st && !S_ISDIR(st->st_mode)) return fmt::format("{} is not a folder", Name(dir));
  }
  return e.message;
}
}  // namespace

void runKeygen(const KeygenOptions& opts, const Args& args) {
  if (args.size() != 1) Fatal(fmt::format("accepts 1 arg(s), received {}", args.size()));
  const std::string& out = args[0];
  const int64_t size = opts.size;
  if (size < kMinKeyfileSize) Fatal(fmt::format("Keyfile size must be at least {} bytes", kMinKeyfileSize));
  if (size > kMaxKeyfileSize) Fatal(fmt::format("Keyfile size cannot exceed {} bytes", kMaxKeyfileSize));

  // Anything at the path counts, a dangling symbolic link included.
  if (fs::ExistsAt(AT_FDCWD, out)) Fatal(fmt::format("File already exists: {}", Name(out)));

  memzero::SecretBytes key(static_cast<size_t>(size));
  if (auto r = random::Fill(key); !r) Fatal(fmt::format("Failed to generate random data: {}", r.error().message));
  if (auto w = job::WriteFileAtomic(out, key, 0600); !w) {
    Fatal(fmt::format("Failed to write keyfile: {}", WriteFailure(out, w.error())));
  }
  format::Success(fmt::format("Generated {}-byte keyfile: {}", size, Name(out)));
  format::Info("Keep this file secure - it is required to decrypt your files.");
}

}  // namespace vaulton::cli
