// Whole file runs as the tests drive them: one input file, one output, and
// Seal or Open between them (src/job/run.hpp), with the input's removal
// where asked, each returning what the modes would see.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/name.hpp"
#include "job/files.hpp"
#include "job/job.hpp"
#include "job/run.hpp"

namespace vaulton::testing {

struct FileOptions {
  bool DeleteOriginal = false;
  bool SecureDelete = false;
};

// The end of a file run: its input removed, if asked, once the output is in place.
inline job::FileResult Finished(const std::string& input, const std::string& output, const job::Source& source,
                                FileOptions options, std::string_view not_removed) {
  if (options.DeleteOriginal) {
    if (auto st = job::RemoveFile(source, options.SecureDelete, fmt::format("{} changed after it was read", Name(input)));
        !st) {
      return job::FileResult{output, Fail(Wrap(not_removed, st.error())), source};
    }
  }
  return job::FileResult{output, Ok(), source};
}

// One regular file sealed beside itself; an empty output name gives its
// stem with ".vtn".
inline job::FileResult EncryptFileWithOptions(const std::string& input, std::span<const uint8_t> key_material,
                                              kdf::Algorithm algorithm, FileOptions options,
                                              const std::string& output_name) {
  auto in = job::Input::File(input, job::Holds::kPlain);
  if (!in) return job::FileResult{"", Fail(in.error())};
  job::Output out = job::Output::Beside(output_name);
  if (auto st = job::Seal(*in, {key_material, algorithm}, out); !st) return job::FileResult{"", st};
  return Finished(input, out.path(), in->Opened(), options, "encrypted file created but failed to delete original");
}

// One container file opened beside itself under its stored name.
inline job::FileResult DecryptFile(const std::string& input, std::span<const uint8_t> key_material,
                                   FileOptions options) {
  auto in = job::Input::File(input, job::Holds::kContainer);
  if (!in) return job::FileResult{"", Fail(in.error())};
  job::Output out = job::Output::Beside();
  if (auto st = job::Open(*in, key_material, out); !st) return job::FileResult{"", Fail(st.error())};
  return Finished(input, out.path(), in->Opened(), options, "decrypted file created but failed to delete encrypted");
}

// The plaintext of a container file, handed on before its tag is checked;
// the stored name once it has matched.
inline Result<std::string> DecryptFileToSink(const std::string& input, std::span<const uint8_t> key_material,
                                             const job::ByteSink& sink) {
  VTN_ASSIGN_OR_RETURN(job::Input in, job::Input::File(input, job::Holds::kContainer));
  job::Output out = job::Output::Unverified(sink);
  return job::Open(in, key_material, out);
}

// A container file read twice through one descriptor (job::OpenTwice).
inline Status DecryptFileTwice(const std::string& input, std::span<const uint8_t> key_material,
                               const job::ByteSink& verify,
                               const std::function<Status(job::ContainerReader&, const job::Source&)>& use) {
  VTN_ASSIGN_OR_RETURN(job::Input in, job::Input::File(input, job::Holds::kContainer));
  return job::OpenTwice(in, key_material, verify, use);
}

// A container file opened into a new file at `output`.
inline Result<job::Source> DecryptFileTo(const std::string& input, std::span<const uint8_t> key_material,
                                         const std::string& output, std::string_view write_failed) {
  VTN_ASSIGN_OR_RETURN(job::Input in, job::Input::File(input, job::Holds::kContainer));
  job::Output out = job::Output::At(output, std::string(write_failed));
  VTN_TRY(job::Open(in, key_material, out));
  return in.Opened();
}

}  // namespace vaulton::testing
