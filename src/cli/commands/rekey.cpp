// rekey: gives containers new key material without their plaintext ever
// reaching the disk. Each container is opened and sealed again in one
// stream into an unnamed file beside it, under the same stored name; the new
// container takes the old one's place only once it is complete and flushed,
// the old tag has matched, and the name still holds the file that was read.
// It keeps the old one's owner, group and mode where it may, and says what
// it could not keep; other hard links to the old one keep the old key, and
// that is said too.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/name.hpp"
#include "base/owner.hpp"
#include "cli/app/batch.hpp"
#include "cli/app/cancel.hpp"
#include "cli/app/collect.hpp"
#include "cli/app/command.hpp"
#include "cli/app/keymaterial.hpp"
#include "format/format.hpp"
#include "job/atomic_file.hpp"
#include "job/run.hpp"
#include "kdf/kdf.hpp"
#include "progress/progress.hpp"

namespace vaulton::cli {
namespace {

struct NewKey {
  SecretBytes key;
  kdf::Algorithm algorithm;
};

// What a rekeyed container's warnings are made of.
struct Rekeyed {
  job::AtomicFile::Replaced replaced;
  nlink_t links = 1;  // names the old container had when it was read
};

Result<Rekeyed> RekeyFile(const CancelContext& cancel, const job::Named& file, const SecretBytes& key,
                          const NewKey& next) {
  VTN_ASSIGN_OR_RETURN(job::Input in, job::Input::File(file, job::Holds::kContainer));
  job::Output out = job::Output::Replacing();
  VTN_TRY(job::Reseal(in, key, {next.key, next.algorithm}, out, [&] { return cancel.Done(); }));
  return Rekeyed{out.replaced(), in.Opened().before().st_nlink};
}

// "a, b and c"
std::string Listed(const std::vector<std::string_view>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

// The warnings of a container that was rekeyed: what of its owner, group
// and mode the new one lacks, and the other names that still hold the old
// one.
std::vector<std::string> RekeyWarnings(const std::string& file, const Rekeyed& done) {
  std::vector<std::string> out;
  const job::AtomicFile::Replaced& r = done.replaced;
  if (!r.AllKept()) {
    std::vector<std::string_view> lost;
    std::vector<std::string> now;
    if (!r.owner_kept) lost.push_back("owner");
    if (!r.group_kept) lost.push_back("group");
    if (!r.mode_kept) lost.push_back("mode");
    if (!r.owner_kept || !r.group_kept) now.push_back(fmt::format("{}:{}", owner::UserName(r.uid).value_or(std::to_string(r.uid)),
                                   owner::GroupName(r.gid).value_or(std::to_string(r.gid))));
    if (!r.mode_kept) now.push_back(fmt::format("mode {:04o}", r.mode));
    out.push_back(fmt::format("{}: {} could not be kept (now {})", Name(file), Listed(lost), fmt::join(now, ", ")));
  }
  if (done.links > 1) {
    out.push_back(fmt::format("{}: only this name was rekeyed (it had {} hard links; the others still open with the old key)",
                              Name(file), done.links));
  }
  return out;
}

}  // namespace

void runRekey(const RekeyOptions& opts, const Args& args) {
  // Everything that needs no key material is checked first: the flags, then
  // the inputs; only then is any password asked for.
  auto algorithm = kdf::ParseAlgorithm(opts.kdf);
  if (!algorithm) Fatal(algorithm.error().message);
  const bool useStdin = opts.key.fromStdin;
  const std::string newKeyfile = opts.newKeyfile;
  const std::string newPassword = opts.newPassword;
  if (!NewKeyMaterialGiven(useStdin, newKeyfile, newPassword)) Fatal(kNoNewKeyMaterial);
  auto collected = CollectInputs(args, job::Keyfile::At(opts.key.keyfile).Also(newKeyfile));
  if (!collected) Fatal(collected.error().message);
  for (const auto& w : collected->Warnings) format::Warning(w);
  RequireFiles(*collected, "No files to rekey");

  SecretBytes key = RequireKeyMaterial(useStdin, false, opts.key.keyfile, opts.key.password);
  auto newKey = getNewKeyMaterial(useStdin, newKeyfile, newPassword);
  if (!newKey) Fatal(newKey.error().message);
  if (newKey->empty()) Fatal(kNoNewKeyMaterial);
  if (newKeyfile.empty()) warnWeakPassword(*newKey);
  const NewKey next{std::move(*newKey), *algorithm};
  const std::string_view alg = kdf::String(*algorithm);

  RunBatch(
      *collected, "Rekeying",
      [&](const CancelContext& cancel, const job::Named& input) -> FileOutcome {
        const std::string& file = input.path();
        auto done = RekeyFile(cancel, input, key, next);
        if (!done) return FailedFile(file, done.error());
        for (const std::string& warning : RekeyWarnings(file, *done)) {
          progress::ClearLine();
          format::Warning(warning);
        }
        return {fmt::format("Rekeyed {} [{}]", Name(file), alg)};
      });
}

}  // namespace vaulton::cli
