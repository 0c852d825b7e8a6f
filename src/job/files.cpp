// Containers on disk by path: each is an Input and an Output joined by one
// of the runs of run.hpp, so memory does not grow with the file.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/activity.hpp"
#include "base/fs.hpp"
#include "base/name.hpp"
#include "base/path.hpp"
#include "base/test_point.hpp"
#include "container/container.hpp"
#include "container/v6.hpp"
#include "job/atomic_file.hpp"
#include "job/files.hpp"
#include "job/job.hpp"
#include "job/run.hpp"
#include "secure/secure.hpp"

namespace vaulton::job {

using container::ContainerSealer;
using container::kMaxContentSize;

namespace {

Status PlainRemove(const std::string& path) { return fs::RemoveAt(AT_FDCWD, path, path); }

}  // namespace

// ---- output naming and removal ----

std::string getBasenameWithoutExtension(std::string_view p) {
  std::string base = path::Base(p);
  if (base.starts_with('.') && base.find('.', 1) == std::string::npos) return base;
  size_t dot = base.find('.', base.starts_with('.') ? 1 : 0);
  return dot == std::string::npos ? base : base.substr(0, dot);
}

Result<secure::Outcome> deleteFile(const std::string& path, bool secure) {
  if (secure) return secure::DeleteFile(path);
  VTN_TRY(PlainRemove(path));
  return secure::Outcome{};
}

// ---- writing ----

Status WriteFileAtomic(const std::string& path, std::span<const uint8_t> data, unsigned mode) {
  if (path.empty()) return Errorf("empty output path");
  VTN_ASSIGN_OR_RETURN(AtomicFile out, AtomicFile::Create(path));
  VTN_TRY(out.SetMode(mode));
  VTN_TRY(out.Write(data));
  return out.Commit();
}

// ---- sealing content of unknown size ----

struct ContainerWriter::State {
  std::optional<ContainerSealer> sealer;
  std::optional<AtomicFile> out;
  uint64_t size = 0;
  bool too_large = false;
  bool prefix_failed = false;  // the name, the randomness or a derivation
  std::optional<Error> seal_error;
  std::optional<Error> write_error;

  bool Failed() const { return too_large || seal_error || write_error; }

  // After a failure nothing more is written: the temporary file goes at once.
  void Stop() {
    out.reset();
    sealer.reset();
  }

  // The sealer's failure is a sealing one unless the file refused its bytes.
  void Check(const Status& st) {
    if (!st && !write_error) seal_error = st.error();
    if (Failed()) Stop();
  }
};

ContainerWriter::ContainerWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ContainerWriter::ContainerWriter(ContainerWriter&&) noexcept = default;
ContainerWriter::~ContainerWriter() = default;

ContainerWriter ContainerWriter::Start(std::span<const uint8_t> key_material, kdf::Algorithm algorithm,
                                       std::string_view name, const std::string& folder) {
  return StartWith(key_material, algorithm, name, [&] { return AtomicFile::CreateIn(folder); });
}

ContainerWriter ContainerWriter::Start(std::span<const uint8_t> key_material, kdf::Algorithm algorithm,
                                       std::string_view name, const fs::Dir& folder) {
  return StartWith(key_material, algorithm, name, [&] { return AtomicFile::CreateIn(folder); });
}

ContainerWriter ContainerWriter::StartWith(std::span<const uint8_t> key_material, kdf::Algorithm algorithm,
                                           std::string_view name,
                                           const std::function<Result<AtomicFile>()>& create) {
  auto s = std::make_unique<State>();
  State* state = s.get();
  ByteSink to_file = [state](std::span<const uint8_t> bytes) -> Status {
    if (auto st = state->out->Write(bytes); !st) {
      state->write_error = st.error();
      return st;
    }
    return Ok();
  };
  // The sealer writes nothing before the first piece is sealed, so the keys
  // are derived before the temporary file exists.
  auto sealer = ContainerSealer::Start(key_material, algorithm, name, std::move(to_file));
  if (!sealer) {
    s->seal_error = sealer.error();
    s->prefix_failed = true;
    return ContainerWriter(std::move(s));
  }
  s->sealer.emplace(std::move(*sealer));
  auto out = create();
  if (!out) {
    s->write_error = out.error();
    s->Stop();
    return ContainerWriter(std::move(s));
  }
  s->out.emplace(std::move(*out));
  if (auto st = s->out->SetMode(0600); !st) {
    s->write_error = st.error();
    s->Stop();
  }
  return ContainerWriter(std::move(s));
}

void ContainerWriter::Write(std::span<const uint8_t> piece) {
  State& s = *state_;
  s.size += piece.size();
  if (!s.too_large && s.size > kMaxContentSize) {
    s.too_large = true;
    s.Stop();
  }
  if (!s.Failed()) s.Check(s.sealer->Write(piece));
}

ContainerWriter::Outcome ContainerWriter::Commit(const std::string& target) {
  State& s = *state_;
  if (!s.Failed()) s.Check(s.sealer->Finish());
  if (!s.Failed()) {
    if (auto st = s.out->Commit(target); !st) s.write_error = st.error();
  }
  if (s.Failed()) s.Stop();
  // Sealing comes before writing, and the name is checked before the size,
  // as encryptV6 does them.
  if (s.prefix_failed) return {Fail(*s.seal_error), Ok()};
  if (s.too_large) {
    return {Errorf("content too large: {} bytes (maximum: {} bytes in one container)", s.size, kMaxContentSize),
            Ok()};
  }
  if (s.seal_error) return {Fail(*s.seal_error), Ok()};
  if (s.write_error) return {Ok(), Fail(*s.write_error)};
  return {Ok(), Ok()};
}

}  // namespace vaulton::job
