// rekey: gives containers new key material without their plaintext ever
// reaching the disk. Each container is opened and sealed again in one
// stream into an unnamed file beside it, under the same stored name; the new
// container takes the old one's place only once it is complete and flushed,
// the old tag has matched, and the name still holds the file that was read.
#include <fmt/format.h>

#include "base/name.hpp"
#include "cli/batch.hpp"
#include "cli/cancel.hpp"
#include "cli/collect.hpp"
#include "cli/command.hpp"
#include "cli/keymaterial.hpp"
#include "crypto/crypto.hpp"
#include "format/format.hpp"
#include "job/atomic_file.hpp"
#include "job/files.hpp"
#include "kdf/kdf.hpp"

namespace vaulton::cli {
namespace {

struct NewKey {
  SecretBytes key;
  kdf::Algorithm algorithm;
};

Status RekeyFile(const CancelContext& cancel, const std::string& file, const SecretBytes& key, const NewKey& next) {
  return job::WithContainerFile(file, key, [&](crypto::ContainerReader& reader, const job::Source& opened) -> Status {
    VTN_ASSIGN_OR_RETURN(job::AtomicFile out, job::AtomicFile::Create(file));
    VTN_TRY(out.SetMode(0600));
    VTN_ASSIGN_OR_RETURN(crypto::ContainerSealer sealer,
                         crypto::ContainerSealer::Start(next.key, next.algorithm, reader.Filename(),
                                                        [&](std::span<const uint8_t> sealed) { return out.Write(sealed); }));
    // Only sealed bytes reach the new file; the reader ends only once the
    // old tag has matched.
    VTN_TRY(reader.ReadAll([&](std::span<const uint8_t> piece) -> Status {
      if (cancel.Done()) return Fail(Error{"operation cancelled", Code::kCancelled});
      return sealer.Write(piece);
    }));
    VTN_TRY(sealer.Finish());
    return out.CommitReplacing(opened);
  });
}

}  // namespace

void runRekey(const Command& cmd, const Args& args) {
  // Everything that needs no key material is checked first: the flags, then
  // the inputs; only then is any password asked for.
  auto algorithm = kdf::ParseAlgorithm(cmd.String("kdf"));
  if (!algorithm) Fatal(algorithm.error().message);
  const bool useStdin = cmd.Bool("stdin");
  const std::string newKeyfile = cmd.String("new-keyfile");
  const std::string newPassword = cmd.String("new-password");
  if (!NewKeyMaterialGiven(useStdin, newKeyfile, newPassword)) Fatal(kNoNewKeyMaterial);
  auto collected = CollectInputs(args, job::Keyfile::At(cmd.String("keyfile")).Also(newKeyfile));
  if (!collected) Fatal(collected.error().message);
  for (const auto& w : collected->Warnings) format::Warning(w);
  const std::vector<std::string> files = collected->Files;
  if (files.empty()) Fatal("No files to rekey");

  SecretBytes key = RequireKeyMaterial(useStdin, false, cmd.String("keyfile"), cmd.String("password"));
  auto newKey = getNewKeyMaterial(useStdin, newKeyfile, newPassword);
  if (!newKey) Fatal(newKey.error().message);
  if (newKey->empty()) Fatal(kNoNewKeyMaterial);
  if (newKeyfile.empty()) warnWeakPassword(*newKey);
  const NewKey next{std::move(*newKey), *algorithm};
  const std::string_view alg = kdf::String(*algorithm);

  RunBatch(
      files, "Rekeying",
      [&](const CancelContext& cancel, const std::string& file) -> FileOutcome {
        if (auto st = RekeyFile(cancel, file, key, next); !st) {
          return {fmt::format("ERROR {}: {}", Name(file), st.error().message), true};
        }
        return {fmt::format("Rekeyed {} [{}]", Name(file), alg)};
      },
      collected->Refused);
}

}  // namespace vaulton::cli
