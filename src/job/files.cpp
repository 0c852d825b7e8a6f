// Containers on disk: naming, refusals and file policy around the stream
// codec of crypto. EncryptFileWithOptions and DecryptFile stream the
// content through AES-256-GCM in fixed-size pieces straight into the
// temporary file of an AtomicFile, so memory does not grow with the file.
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
#include "crypto/crypto.hpp"
#include "crypto/v6.hpp"
#include "job/atomic_file.hpp"
#include "job/files.hpp"
#include "job/job.hpp"
#include "job/spool.hpp"
#include "secure/secure.hpp"

namespace vaulton::job {

using crypto::ContainerSealer;
using crypto::DecryptVerified;
using crypto::kMaxContentSize;
using crypto::kStreamPieceSize;

namespace {

constexpr size_t kChunkSize = kStreamPieceSize;

// The words that differ between the encrypting and decrypting messages.
struct InputWords {
  std::string_view noun;  // "input file" / "encrypted file"
  std::string_view verb;  // "encrypt" / "decrypt"
};
constexpr InputWords kPlainInput{"input file", "encrypt"};
constexpr InputWords kContainerInput{"encrypted file", "decrypt"};

// A read-only descriptor, closed on every way out.
struct InputFile {
  fs::Fd fd;
  uint64_t size = 0;
  struct stat opened {};  // the file's status when it was opened
};

// Opens the file `at` names, once: never following a link (a link is
// refused as such), never blocking on a FIFO (so that it reaches the
// regular-file test), and checks that what was opened is a regular file.
// The open is the first look at the name; its status comes from the
// descriptor.
Status OpenRegular(const Located& at, InputWords w, InputFile& in) {
  in.fd = fs::Fd(openat(at.folder->fd(), at.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!in.fd.ok()) {
    const int err = errno;
    if (err == ELOOP) return Errorf("refusing to {} symbolic link: {} (resolve it first)", w.verb, Name(at.path));
    if (err == ENOENT || err == ENOTDIR)
      return Fail(Wrap(fmt::format("failed to access {}", w.noun), SysError("lstat", at.path, err)));
    return Fail(Wrap(fmt::format("failed to open {}", w.noun), SysError("open", at.path, err)));
  }
  struct stat st;
  if (fstat(in.fd.get(), &st) != 0) return Fail(Wrap(fmt::format("failed to stat {}", w.noun), SysError("stat", at.path, errno)));
  if (!S_ISREG(st.st_mode)) return Errorf("refusing to {} non-regular file: {}", w.verb, Name(at.path));
  int flags = fcntl(in.fd.get(), F_GETFL);
  if (flags >= 0) fcntl(in.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  in.size = static_cast<uint64_t>(st.st_size);
  in.opened = st;
  return Ok();
}

// Locate, then OpenRegular.
Result<Located> OpenInput(const std::string& path, InputWords w, InputFile& in) {
  auto at = Locate(path);
  if (!at) return Fail(Wrap(fmt::format("failed to access {}", w.noun), at.error()));
  VTN_TRY(OpenRegular(*at, w, in));
  return std::move(*at);
}

// Reads exactly out.size() bytes at `offset`. A file that ends sooner than
// its size said has changed while being read.
Status ReadAt(const InputFile& in, const std::string& path, std::span<uint8_t> out, uint64_t offset,
              InputWords w) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = pread(in.fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap(fmt::format("failed to read {}", w.noun), SysError("read", path, errno)));
    }
    if (n == 0) return Errorf("failed to read {}: {} changed size while being read", w.noun, Name(path));
    got += static_cast<size_t>(n);
    activity::Progress(static_cast<uint64_t>(n));
  }
  return Ok();
}

// Whether the file was written to since it was opened: a rewrite in place
// keeps the size but moves the modification and change times (to the
// resolution the file system keeps them at).
Status ExpectUnchanged(const InputFile& in, const std::string& path, InputWords w) {
  struct stat now;
  if (fstat(in.fd.get(), &now) != 0) return Fail(Wrap(fmt::format("failed to stat {}", w.noun), SysError("stat", path, errno)));
  const struct stat& was = in.opened;
  if (now.st_size != was.st_size || now.st_mtim.tv_sec != was.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != was.st_mtim.tv_nsec || now.st_ctim.tv_sec != was.st_ctim.tv_sec ||
      now.st_ctim.tv_nsec != was.st_ctim.tv_nsec) {
    return Errorf("failed to read {}: {} changed while being read", w.noun, Name(path));
  }
  return Ok();
}

// After the last expected byte: anything more means the file grew.
Status ExpectEnd(const InputFile& in, const std::string& path, InputWords w) {
  uint8_t extra = 0;
  for (;;) {
    ssize_t n = pread(in.fd.get(), &extra, 1, static_cast<off_t>(in.size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Wrap(fmt::format("failed to read {}", w.noun), SysError("read", path, errno)));
    if (n > 0) return Errorf("failed to read {}: {} changed size while being read", w.noun, Name(path));
    return Ok();
  }
}

Status PlainRemove(const std::string& path) {
  if (unlink(path.c_str()) != 0) return Fail(SysError("remove", path, errno));
  return Ok();
}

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

// ---- encrypting a file ----

FileResult EncryptFileWithOptions(const std::string& input, std::span<const uint8_t> key_material,
                                  kdf::Algorithm algorithm, FileOptions options, const std::string& output_name) {
  auto fail = [](Error e) { return FileResult{"", Fail(std::move(e))}; };
  const auto w = kPlainInput;
  InputFile in;
  auto at = OpenInput(input, w, in);
  if (!at) return fail(at.error());

  const std::string dir = path::Dir(input);
  const std::string output =
      output_name.empty() ? path::Join(dir, getBasenameWithoutExtension(input) + ".vtn") : path::Join(dir, output_name);
  auto abs_in = path::Abs(input);
  if (!abs_in) return fail(Wrap("failed to resolve input path", abs_in.error()));
  auto abs_out = path::Abs(output);
  if (!abs_out) return fail(Wrap("failed to resolve output path", abs_out.error()));
  if (*abs_in == *abs_out) {
    return fail(Error{fmt::format("output path equals input path: {} (rename input file or use --hide-name)", Name(output))});
  }
  if (Exists(output)) {
    return fail(AlreadyExists(Existing::kEncrypted, Name(output)));
  }

  // The sealer's sink is the output file: a failure there is a write
  // failure, every other one the sealing's.
  std::optional<AtomicFile> out;
  std::optional<Error> write_error;
  ByteSink to_file = [&](std::span<const uint8_t> bytes) -> Status {
    if (auto st = out->Write(bytes); !st) {
      write_error = st.error();
      return st;
    }
    return Ok();
  };
  auto sealer = ContainerSealer::Start(key_material, algorithm, path::Base(input), std::move(to_file));
  if (!sealer) return fail(sealer.error());
  if (in.size > kMaxContentSize) {
    return fail(Error{fmt::format("content too large: {} bytes (maximum: {} bytes in one container)", in.size,
                                  kMaxContentSize)});
  }

  auto write_failed = [&](const Error& e) { return fail(Wrap("failed to write encrypted file", e)); };
  auto created = AtomicFile::Create(output);
  if (!created) return write_failed(created.error());
  out.emplace(std::move(*created));
  if (auto st = out->SetMode(0600); !st) return write_failed(st.error());
  auto sealed = [&](const Status& st) { return write_error ? write_failed(*write_error) : fail(st.error()); };

  SecretBytes chunk(static_cast<size_t>(std::min<uint64_t>(in.size, kChunkSize)));
  for (uint64_t offset = 0; offset < in.size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(in.size - offset, kChunkSize));
    auto piece = std::span(chunk).first(n);
    if (auto st = ReadAt(in, input, piece, offset, w); !st) return fail(st.error());
    offset += n;
    if (auto st = sealer->Write(piece); !st) return sealed(st);
    if (offset < in.size) testpoint::Stop("read", input);
  }
  // A file that grew while being read would otherwise be sealed cut short,
  // and one rewritten meanwhile as a mix of two versions; either way its
  // original, the only whole copy, would then be removed. The last piece and
  // the tag are still held back here.
  if (auto st = ExpectEnd(in, input, w); !st) return fail(st.error());
  if (auto st = ExpectUnchanged(in, input, w); !st) return fail(st.error());
  if (auto st = sealer->Finish(); !st) return sealed(st);
  if (auto st = out->Commit(); !st) return write_failed(st.error());

  Source source(std::move(*at), in.opened);
  if (options.DeleteOriginal) {
    if (auto st = RemoveFile(source, options.SecureDelete, fmt::format("{} changed after it was read", Name(input))); !st) {
      return FileResult{output, Fail(Wrap("encrypted file created but failed to delete original", st.error())),
                        std::move(source)};
    }
  }
  return FileResult{output, Ok(), std::move(source)};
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
  auto out = AtomicFile::CreateIn(folder);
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

// ---- decrypting a file ----

namespace {

// A copy of the open file `fd` that costs no room: a reflink clone into an
// unnamed file (0600) in `folder`, as clones never cross file
// systems. None where the file system has no clones or the folder is not
// writable; the caller then spools. For tests, the seam CLONE (see
// base/test_point.hpp) set to "fail" refuses the clone, set to "ok" stands a
// plain copy in for one the file system refused.
fs::Fd CloneUnnamed(int fd, const fs::Dir& folder) {
  const std::string forced = testpoint::Value("CLONE").value_or("");
  if (forced == "fail") return fs::Fd();
  fs::Fd copy(openat(folder.fd(), ".", O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, 0600));
  if (!copy.ok()) return copy;
  if (ioctl(copy.get(), FICLONE, fd) == 0) return copy;
  if (forced == "ok") {
    loff_t from = 0;
    for (;;) {
      const ssize_t n = copy_file_range(fd, &from, copy.get(), nullptr, kChunkSize, 0);
      if (n == 0) return copy;
      if (n < 0 && errno != EINTR) break;
    }
  }
  return fs::Fd();
}

// A container file opened for streaming: its front (length block, header,
// content key) is open, its content not yet read.
class ContainerFile {
 public:
  ContainerFile() = default;
  ContainerFile(const ContainerFile&) = delete;
  ContainerFile& operator=(const ContainerFile&) = delete;

  // The link test and the regular-file test, with the errors every opening
  // of a container file gives.
  [[nodiscard]] Status OpenFile(const std::string& input) {
    input_ = input;
    VTN_ASSIGN_OR_RETURN(at_, OpenInput(input, w_, in_));
    activity::Expect(in_.size);
    return Ok();
  }

  // OpenFile, then the opening of the front.
  [[nodiscard]] Status Open(const std::string& input, std::span<const uint8_t> key_material) {
    VTN_TRY(OpenFile(input));
    return OpenFront(key_material);
  }

  [[nodiscard]] Status OpenFront(std::span<const uint8_t> key_material) {
    VTN_ASSIGN_OR_RETURN(ContainerReader r, ContainerReader::Open(Source(), key_material));
    reader_.emplace(std::move(r));
    return Ok();
  }

  // Reads on from a private copy of the open file, where one costs no room;
  // false (and the file itself kept) where none can be made.
  bool UsePrivateCopy() {
    fs::Fd copy = CloneUnnamed(in_.fd.get(), *at_.folder);
    struct stat st;
    if (!copy.ok() || fstat(copy.get(), &st) != 0) return false;
    in_.fd = std::move(copy);
    in_.size = static_cast<uint64_t>(st.st_size);
    in_.opened = st;
    return true;
  }

  uint64_t Size() const { return in_.size; }

  // The file as a source: exactly the bytes its size gave when it was
  // opened; a file that ends sooner or goes on longer changed meanwhile.
  ByteSource Source() {
    return [this](std::span<uint8_t> out) -> Result<size_t> {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), in_.size - offset_));
      if (n == 0) {
        VTN_TRY(ExpectEnd(in_, input_, w_));
        return size_t{0};
      }
      VTN_TRY(ReadAt(in_, input_, out.first(n), offset_, w_));
      offset_ += n;
      return n;
    };
  }

  ContainerReader& Reader() { return *reader_; }
  // The file as it was opened, in its folder.
  job::Source Opened() const { return job::Source(at_, in_.opened); }

  // Opens the content once more from the same descriptor, without deriving
  // the keys again.
  [[nodiscard]] Status Restart() {
    activity::Expect(in_.size);
    offset_ = reader_->ContentOffset();
    return reader_->Restart(Source());
  }

 private:
  static constexpr InputWords w_ = kContainerInput;
  std::string input_;
  Located at_;
  InputFile in_;
  uint64_t offset_ = 0;
  std::optional<ContainerReader> reader_;
};

}  // namespace

Result<std::string> DecryptFileToSink(const std::string& input, std::span<const uint8_t> key_material,
                                      const PlaintextSink& sink) {
  ContainerFile file;
  VTN_TRY(file.Open(input, key_material));
  VTN_TRY(file.Reader().ReadAll(sink));
  return file.Reader().Filename();
}

Status WithContainerFile(const std::string& input, std::span<const uint8_t> key_material,
                         const std::function<Status(ContainerReader&, const Source&)>& use) {
  ContainerFile file;
  VTN_TRY(file.Open(input, key_material));
  return use(file.Reader(), file.Opened());
}

Status DecryptFileVerified(const std::string& input, std::span<const uint8_t> key_material, const ByteSink& sink) {
  ContainerFile file;
  VTN_TRY(file.OpenFile(input));
  if (file.UsePrivateCopy()) {
    // Both passes read the copy, which nobody else can change: the bytes
    // handed out are the bytes checked, and no spool is needed.
    VTN_TRY(file.OpenFront(key_material));
    VTN_TRY(file.Reader().ReadAll([](std::span<const uint8_t>) { return Ok(); }));
    VTN_TRY(file.Restart());
    return file.Reader().ReadAll(sink);
  }
  Spool spool(file.Size());
  return DecryptVerified(file.Source(), key_material, sink, spool);
}

Status DecryptFileTwice(const std::string& input, std::span<const uint8_t> key_material, const ByteSink& verify,
                        const std::function<Status(ContainerReader&, const Source&)>& use) {
  ContainerFile file;
  VTN_TRY(file.Open(input, key_material));
  VTN_TRY(file.Reader().ReadAll(verify));
  VTN_TRY(file.Restart());
  return use(file.Reader(), file.Opened());
}

Result<Source> DecryptFileTo(const std::string& input, std::span<const uint8_t> key_material, const std::string& output,
                     std::string_view write_failed) {
  ContainerFile file;
  VTN_TRY(file.Open(input, key_material));
  // A failure to write is reported only once the whole content has been
  // authenticated, so a damaged container always reads as one; the pieces
  // after it are opened and dropped.
  std::optional<Error> write_error;
  auto out = AtomicFile::Create(output);
  if (!out) {
    write_error = out.error();
  } else if (auto st = out->SetMode(0600); !st) {
    write_error = st.error();
  }
  PlaintextSink sink = [&](std::span<const uint8_t> piece) -> Status {
    if (write_error) return Ok();
    if (auto st = out->Write(piece); !st) write_error = st.error();
    return Ok();
  };
  VTN_TRY(file.Reader().ReadAll(sink));
  if (!write_error) {
    if (auto st = out->Commit(); !st) write_error = st.error();
  }
  if (write_error) return Fail(Wrap(write_failed, *write_error));
  return file.Opened();
}

FileResult DecryptFile(const std::string& input, std::span<const uint8_t> key_material, FileOptions options) {
  auto fail = [](Error e) { return FileResult{"", Fail(std::move(e))}; };
  ContainerFile file;
  if (auto st = file.Open(input, key_material); !st) return fail(st.error());
  ContainerReader& reader = file.Reader();

  std::string output;
  if (!reader.Filename().empty()) {
    output = path::Join(path::Dir(input), reader.Filename());
  } else if (input.size() > 4 && input.ends_with(".vtn")) {
    output = input.substr(0, input.size() - 4);
  } else {
    output = input + ".decrypted";
  }
  auto abs_in = path::Abs(input);
  auto abs_out = path::Abs(output);
  if (abs_in && abs_out && *abs_in == *abs_out) {
    return fail(Error{fmt::format("output path equals input path: {} (rename input file before decrypting)", Name(output))});
  }
  if (Exists(output)) {
    return fail(AlreadyExists(Existing::kDecrypted, Name(output)));
  }

  auto write_failed = [&](const Error& e) { return fail(Wrap("failed to write decrypted file", e)); };
  auto out = AtomicFile::Create(output);
  if (!out) return write_failed(out.error());
  if (auto st = out->SetMode(0600); !st) return write_failed(st.error());

  // The plaintext goes into the temporary file as it is opened; the file
  // gets its name only after the tag has matched, and is removed otherwise.
  std::optional<Error> write_error;
  PlaintextSink sink = [&](std::span<const uint8_t> piece) -> Status {
    if (auto st = out->Write(piece); !st) {
      write_error = st.error();
      return st;
    }
    return Ok();
  };
  if (auto st = reader.ReadAll(sink); !st) return write_error ? write_failed(*write_error) : fail(st.error());
  if (auto st = out->Commit(); !st) return write_failed(st.error());

  if (options.DeleteOriginal) {
    if (auto st = RemoveFile(file.Opened(), options.SecureDelete, fmt::format("{} changed after it was read", Name(input)));
        !st) {
      return FileResult{output, Fail(Wrap("decrypted file created but failed to delete encrypted", st.error())),
                        file.Opened()};
    }
  }
  return FileResult{output, Ok(), file.Opened()};
}

}  // namespace vaulton::job
