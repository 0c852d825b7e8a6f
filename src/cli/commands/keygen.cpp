#include <sys/stat.h>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/name.hpp"
#include "base/random.hpp"
#include "cli/app/command.hpp"
#include "job/files.hpp"
#include "format/format.hpp"
#include "memzero/memzero.hpp"

namespace vaulton::cli {

namespace {
constexpr int64_t kMinKeyfileSize = 16;
constexpr int64_t kMaxKeyfileSize = 1024;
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
    Fatal(fmt::format("Failed to write keyfile: {}", w.error().message));
  }
  format::Success(fmt::format("Generated {}-byte keyfile: {}", size, Name(out)));
  format::Info("Keep this file secure - it is required to decrypt your files.");
}

}  // namespace vaulton::cli
