// Runs: an input, an output, and the container reader or sealer between
// them. See run.hpp.
#include "job/run.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/activity.hpp"
#include "base/fs.hpp"
#include "base/name.hpp"
#include "base/path.hpp"
#include "base/test_point.hpp"
#include "job/files.hpp"
#include "job/pipeline.hpp"
#include "job/spool.hpp"

namespace vaulton::job {

using container::ContainerSealer;
using container::kStreamPieceSize;
using memzero::SecretBytes;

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

// What was opened must be a regular file; it is then read blocking.
Status TakeRegular(const Located& at, fs::Fd fd, const struct stat& st, InputWords w, InputFile& in) {
  if (!S_ISREG(st.st_mode)) return Errorf("refusing to {} non-regular file: {}", w.verb, Name(at.path));
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  in.fd = std::move(fd);
  in.size = static_cast<uint64_t>(st.st_size);
  in.opened = st;
  return Ok();
}

// The words for a file that could not be looked up or opened afresh.
Error OpenFailure(const Error& e, const std::string& path, InputWords w) {
  if (e.errnum == ELOOP) return Error{fmt::format("refusing to {} symbolic link: {} (resolve it first)", w.verb, Name(path))};
  return Wrap(fmt::format("failed to access {}", w.noun), e);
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

// Whether two looks at one file found it in the same state: the same size
// and the same modification and change times (a rewrite in place keeps the
// size but moves both, to the resolution the file system keeps them at).
bool SameState(const struct stat& a, const struct stat& b) {
  return fs::SameFile(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Whether the file was written to since it was opened: a rewrite in place
// keeps the size but moves the modification and change times (to the
// resolution the file system keeps them at).
Status ExpectUnchanged(const InputFile& in, const std::string& path, InputWords w) {
  struct stat now;
  if (fstat(in.fd.get(), &now) != 0) return Fail(Wrap(fmt::format("failed to stat {}", w.noun), SysError("stat", path, errno)));
  if (!SameState(now, in.opened)) {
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


// A copy of the open file `fd` that costs no room: a reflink clone into an
// unnamed file (0600) in `folder`, as clones never cross file
// systems. None where the file system has no clones or the folder is not
// writable; the caller then spools. For tests, the seam CLONE (see
// base/test_point.hpp) set to "fail" refuses the clone, set to "ok" stands a
// plain copy in for one the file system refused.
fs::Fd CloneUnnamed(int fd, const fs::Dir& folder) {
  const std::string forced = testpoint::Value("CLONE").value_or("");
  if (forced == "fail") return fs::Fd();
  auto made = fs::OpenUnnamedIn(folder.fd(), folder.shown(), 0600);
  if (!made) return fs::Fd();
  fs::Fd copy = std::move(*made);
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
}  // namespace

// ---- inputs ----

struct Named::Held {
  Located at;
  fs::Fd fd;           // empty once an Input took it, or when it could not be opened
  struct stat st {};   // from the descriptor, else from the folder
  Error open_error;    // why it could not be opened, when it could not
};

Named::Named(std::string path) : path_(std::move(path)) {}

Result<Named> Named::Open(std::string path) {
  Named named(std::move(path));
  VTN_ASSIGN_OR_RETURN(Located at, Locate(named.path_));
  auto held = std::make_shared<Held>();
  auto fd = fs::OpenAt(at.folder->fd(), at.name, named.path_, O_RDONLY);
  if (fd) {
    if (fstat(fd->get(), &held->st) != 0) return Fail(SysError("stat", named.path_, errno));
    held->fd = std::move(*fd);
  } else if (fd.error().errnum == ENOENT || fd.error().errnum == ENOTDIR) {
    return Fail(SysError("lstat", named.path_, fd.error().errnum));
  } else if (fd.error().errnum == ELOOP) {
    return Fail(fd.error());
  } else {
    // There but not to be opened by this user: what it is still counts.
    held->open_error = fd.error();
    VTN_ASSIGN_OR_RETURN(held->st, fs::StatAt(at.folder->fd(), at.name, named.path_));
    if (S_ISLNK(held->st.st_mode)) return Fail(Error{fd.error().message, Code::kSystem, ELOOP});
  }
  held->at = std::move(at);
  named.held_ = std::move(held);
  return named;
}

const struct stat* Named::status() const { return held_ ? &held_->st : nullptr; }

bool Named::HoldsDescriptor() const { return held_ && held_->fd.ok(); }

void Named::Release() {
  if (held_) held_->fd = fs::Fd();
}

struct Input::State {
  InputWords words = kPlainInput;
  bool file = false;
  std::string path;
  Located at;
  InputFile in;
  ByteSource stream;
  std::optional<uint64_t> size;
  uint64_t next = 0;  // of a file: where Next reads on
};

Input::Input(std::unique_ptr<State> state) : s_(std::move(state)) {}
Input::Input(Input&&) noexcept = default;
Input& Input::operator=(Input&&) noexcept = default;
Input::~Input() = default;

Result<Input> Input::File(const Named& file, Holds holds) {
  auto s = std::make_unique<State>();
  s->words = holds == Holds::kPlain ? kPlainInput : kContainerInput;
  s->file = true;
  s->path = file.path();
  // The descriptor the collection opened serves while the file is still as
  // the collection saw it. One removed, rewritten or otherwise changed
  // meanwhile is looked up afresh, as if it had not been held, and tells
  // what its name holds now.
  fs::Fd held_fd = file.held_ ? std::move(file.held_->fd) : fs::Fd();
  struct stat now;
  if (held_fd.ok() && fstat(held_fd.get(), &now) == 0 && now.st_nlink > 0 && SameState(now, file.held_->st)) {
    VTN_TRY(TakeRegular(file.held_->at, std::move(held_fd), now, s->words, s->in));
    s->at = file.held_->at;
  } else {
    held_fd = fs::Fd();
    auto again = Named::Open(file.path());
    if (!again) return Fail(OpenFailure(again.error(), file.path(), s->words));
    Named::Held& h = *again->held_;
    if (!h.fd.ok()) return Fail(Wrap(fmt::format("failed to open {}", s->words.noun), h.open_error));
    VTN_TRY(TakeRegular(h.at, std::move(h.fd), h.st, s->words, s->in));
    s->at = std::move(h.at);
  }
  s->size = s->in.size;
  if (holds == Holds::kContainer) activity::Expect(s->in.size);
  return Input(std::move(s));
}

Input Input::Stream(ByteSource source, std::optional<uint64_t> size) {
  auto s = std::make_unique<State>();
  s->stream = std::move(source);
  s->size = size;
  return Input(std::move(s));
}

bool Input::IsFile() const { return s_->file; }
const std::string& Input::Path() const { return s_->path; }
std::optional<uint64_t> Input::Size() const { return s_->size; }
Source Input::Opened() const { return Source(s_->at, s_->in.opened); }

ByteSource Input::From(uint64_t offset) {
  if (!s_->file) return s_->stream;
  return [s = s_.get(), offset](std::span<uint8_t> out) mutable -> Result<size_t> {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), s->in.size - offset));
    if (n == 0) {
      VTN_TRY(ExpectEnd(s->in, s->path, s->words));
      return size_t{0};
    }
    VTN_TRY(ReadAt(s->in, s->path, out.first(n), offset, s->words));
    offset += n;
    return n;
  };
}

Status Input::Next(container::Piece& piece) {
  State& s = *s_;
  if (piece.bytes.size() < kChunkSize) piece.bytes.resize(kChunkSize);
  const auto room = std::span(piece.bytes).first(kChunkSize);
  piece.last = false;
  if (!s.file) {
    size_t got = 0;
    while (got < room.size()) {
      VTN_ASSIGN_OR_RETURN(size_t n, s.stream(room.subspan(got)));
      if (n == 0) {
        piece.last = true;
        break;
      }
      got += n;
    }
    piece.size = got;
    return Ok();
  }
  const size_t n = static_cast<size_t>(std::min<uint64_t>(s.in.size - s.next, kChunkSize));
  VTN_TRY(ReadAt(s.in, s.path, room.first(n), s.next, s.words));
  s.next += n;
  piece.size = n;
  if (s.next < s.in.size) {
    testpoint::Stop("read", s.path);
    return Ok();
  }
  // A file that grew while being read would otherwise be sealed cut short,
  // and one rewritten meanwhile as a mix of two versions; either way its
  // original, the only whole copy, would then be removed.
  VTN_TRY(ExpectEnd(s.in, s.path, s.words));
  VTN_TRY(ExpectUnchanged(s.in, s.path, s.words));
  piece.last = true;
  return Ok();
}

bool Input::UsePrivateCopy() {
  State& s = *s_;
  if (!s.file) return false;
  fs::Fd copy = CloneUnnamed(s.in.fd.get(), *s.at.folder);
  struct stat st;
  if (!copy.ok() || fstat(copy.get(), &st) != 0) return false;
  s.in.fd = std::move(copy);
  s.in.size = static_cast<uint64_t>(st.st_size);
  s.in.opened = st;
  s.size = s.in.size;
  return true;
}

// ---- outputs ----

namespace {

// The new file of an output, or the first failure to make or write it.
struct NewFile {
  std::optional<AtomicFile> file;
  std::optional<Error> error;

  void Create(const std::string& target) {
    auto created = AtomicFile::Create(target);
    if (!created) {
      error = created.error();
      return;
    }
    file.emplace(std::move(*created));
    if (auto st = file->SetMode(0600); !st) error = st.error();
  }
  // A sink whose failure is remembered as the output's.
  ByteSink Sink() {
    return [this](std::span<const uint8_t> bytes) -> Status {
      if (auto st = file->Write(bytes); !st) {
        error = st.error();
        return st;
      }
      return Ok();
    };
  }
};

// Whether anything is at `output`, beside the input: looked up through the
// input's folder, as opened.
bool TakenBeside(const Input& in, const std::string& output) {
  const Source opened = in.Opened();
  return opened.folder() != nullptr ? Exists(*opened.folder(), path::Base(output)) : Exists(output);
}

// Where a sealed input goes beside itself; the refusals of that name.
Result<std::string> SealedName(const Input& in, const std::string& name) {
  const std::string& input = in.Path();
  const std::string dir = path::Dir(input);
  const std::string output =
      name.empty() ? path::Join(dir, getBasenameWithoutExtension(input) + ".vtn") : path::Join(dir, name);
  auto abs_in = path::Abs(input);
  if (!abs_in) return Fail(Wrap("failed to resolve input path", abs_in.error()));
  auto abs_out = path::Abs(output);
  if (!abs_out) return Fail(Wrap("failed to resolve output path", abs_out.error()));
  if (*abs_in == *abs_out) {
    return Errorf("output path equals input path: {} (rename input file or use --hide-name)", Name(output));
  }
  if (TakenBeside(in, output)) return Fail(AlreadyExists(Existing::kEncrypted, Name(output)));
  return output;
}

// Where an opened container goes beside itself; the refusals of that name.
Result<std::string> OpenedName(const Input& in, const std::string& stored) {
  const std::string& input = in.Path();
  std::string output;
  if (!stored.empty()) {
    output = path::Join(path::Dir(input), stored);
  } else if (input.size() > 4 && input.ends_with(".vtn")) {
    output = input.substr(0, input.size() - 4);
  } else {
    output = input + ".decrypted";
  }
  auto abs_in = path::Abs(input);
  auto abs_out = path::Abs(output);
  if (abs_in && abs_out && *abs_in == *abs_out) {
    return Errorf("output path equals input path: {} (rename input file before decrypting)", Name(output));
  }
  if (TakenBeside(in, output)) return Fail(AlreadyExists(Existing::kDecrypted, Name(output)));
  return output;
}

// The one opening of a container: a reader over the input, its front (the
// length block, the header, the content key) open.
Result<ContainerReader> OpenReader(Input& in, std::span<const uint8_t> key) {
  return ContainerReader::Open(in.From(0), key);
}

// The rest of the container opened into `write`: read, opened and written
// at once, the last piece only once the tag has matched.
Status OpenThrough(ContainerReader& reader, const std::function<Status(const Piece&)>& write) {
  return RunPipeline(Stages{
      .read = [&](Piece& piece) { return reader.ReadSealed(piece); },
      .transform = [&](Piece& piece) { return reader.OpenSealed(piece); },
      .write = [&](Piece& piece) { return write(piece); },
  });
}

// The rest of the container's content handed to `sink` in order, as
// ReadAll hands it, but read, opened and handed on at once.
Status ReadThrough(ContainerReader& reader, const ByteSink& sink) {
  return OpenThrough(reader, [&](const Piece& piece) { return sink(piece.content()); });
}

// Both passes over a private copy of the container, or the spool; `first`
// (when given) gets the plaintext of pass one.
Status OpenVerified(Input& in, std::span<const uint8_t> key, const ByteSink& sink, const ByteSink& first) {
  if (!in.UsePrivateCopy()) {
    Spool spool(in.Size());
    return container::DecryptVerified(in.From(0), key, sink, spool, first);
  }
  // Both passes read the copy, which nobody else can change: the bytes
  // handed out are the bytes checked, and no spool is needed.
  VTN_ASSIGN_OR_RETURN(ContainerReader reader, OpenReader(in, key));
  if (first) {
    VTN_TRY(ReadThrough(reader, first));
  } else {
    VTN_TRY(ReadThrough(reader, [](std::span<const uint8_t>) { return Ok(); }));
  }
  activity::Expect(*in.Size());
  VTN_TRY(reader.Restart(in.From(reader.ContentOffset())));
  return ReadThrough(reader, sink);
}

}  // namespace

// ---- runs ----

Status Seal(Input& in, SealKey key, Output& out) {
  const bool to_file = out.kind_ == Output::Kind::kBeside;
  if (to_file) {
    VTN_ASSIGN_OR_RETURN(out.path_, SealedName(in, out.path_));
  }
  // The sealer's sink is the output: a failure there is a write failure,
  // every other one the sealing's.
  NewFile file;
  ByteSink sink = to_file ? file.Sink() : out.sink_;
  const std::string name = in.IsFile() ? path::Base(in.Path()) : "";
  VTN_ASSIGN_OR_RETURN(ContainerSealer sealer,
                       ContainerSealer::Start(key.material, key.algorithm, name, sink, in.Size()));
  auto write_failed = [](const Error& e) { return Fail(Wrap("failed to write encrypted file", e)); };
  if (to_file) {
    file.Create(out.path_);
    if (file.error) return write_failed(*file.error);
  }
  auto sealed = [&](const Status& st) { return file.error ? write_failed(*file.error) : st; };
  // Read, sealed and written at once. The last piece, and with it the tag,
  // is sealed only once the input has been found unchanged; nothing goes
  // out before the first piece is sealed, the prefix first.
  bool prefixed = false;
  const Stages stages{
      .read = [&](Piece& piece) { return in.Next(piece); },
      .transform = [&](Piece& piece) { return sealer.SealPiece(piece); },
      .write = [&](Piece& piece) -> Status {
        if (!prefixed) {
          VTN_TRY(sink(sealer.Prefix()));
          prefixed = true;
        }
        return sink(piece.sealed());
      },
  };
  if (auto st = RunPipeline(stages); !st) return sealed(st);
  if (to_file) {
    if (auto st = file.file->Commit(); !st) return write_failed(st.error());
  }
  return Ok();
}

Result<std::string> Open(Input& in, std::span<const uint8_t> key, Output& out) {
  if (out.kind_ == Output::Kind::kSink) {
    if (!in.IsFile()) {
      Spool spool(in.Size());
      VTN_TRY(container::DecryptVerified(in.From(0), key, out.sink_, spool, out.first_));
    } else {
      VTN_TRY(OpenVerified(in, key, out.sink_, out.first_));
    }
    return std::string();
  }
  VTN_ASSIGN_OR_RETURN(ContainerReader reader, OpenReader(in, key));
  if (out.kind_ == Output::Kind::kUnverified) {
    VTN_TRY(ReadThrough(reader, out.sink_));
    return reader.Filename();
  }
  NewFile file;
  if (out.kind_ == Output::Kind::kAt) {
    // A failure to write is told only once the whole content has been
    // authenticated, so a damaged container always reads as one; the
    // pieces after it are opened and dropped.
    file.Create(out.path_);
    VTN_TRY(OpenThrough(reader, [&](const Piece& piece) -> Status {
      if (file.error) return Ok();
      if (auto st = file.file->Write(piece.content()); !st) file.error = st.error();
      return Ok();
    }));
    if (!file.error) {
      if (auto st = file.file->Commit(); !st) file.error = st.error();
    }
    if (file.error) return Fail(Wrap(out.write_failed_, *file.error));
    return reader.Filename();
  }
  VTN_ASSIGN_OR_RETURN(out.path_, OpenedName(in, reader.Filename()));
  auto write_failed = [](const Error& e) { return Fail(Wrap("failed to write decrypted file", e)); };
  file.Create(out.path_);
  if (file.error) return write_failed(*file.error);
  // The plaintext goes into the unnamed file as it is opened; the file gets
  // its name only after the tag has matched, and is removed otherwise.
  ByteSink sink = file.Sink();
  if (auto st = OpenThrough(reader, [&](const Piece& piece) { return sink(piece.content()); }); !st) {
    return file.error ? write_failed(*file.error) : Fail(st.error());
  }
  if (auto st = file.file->Commit(); !st) return write_failed(st.error());
  return reader.Filename();
}

Status Reseal(Input& in, std::span<const uint8_t> key, SealKey next, Output& out,
              const std::function<bool()>& cancelled) {
  VTN_ASSIGN_OR_RETURN(ContainerReader reader, OpenReader(in, key));
  VTN_ASSIGN_OR_RETURN(AtomicFile file, AtomicFile::Create(in.Path()));
  VTN_TRY(file.SetMode(0600));
  VTN_ASSIGN_OR_RETURN(ContainerSealer sealer,
                       ContainerSealer::Start(next.material, next.algorithm, reader.Filename(),
                                              [&](std::span<const uint8_t> sealed) { return file.Write(sealed); }));
  // Only sealed bytes reach the new file; the reader ends only once the
  // old tag has matched. Reading, opening and sealing with the writing go
  // on at once.
  VTN_TRY(ReadThrough(reader, [&](std::span<const uint8_t> piece) -> Status {
    if (cancelled && cancelled()) return Fail(Error{"operation cancelled", Code::kCancelled});
    return sealer.Write(piece);
  }));
  VTN_TRY(sealer.Finish());
  VTN_ASSIGN_OR_RETURN(out.replaced_, file.CommitReplacing(in.Opened()));
  out.path_ = in.Path();
  return Ok();
}

Status OpenTwice(Input& in, std::span<const uint8_t> key, const ByteSink& verify,
                 const std::function<Status(ContainerReader&, const Source&)>& use) {
  VTN_ASSIGN_OR_RETURN(ContainerReader reader, OpenReader(in, key));
  VTN_TRY(ReadThrough(reader, verify));
  activity::Expect(*in.Size());
  VTN_TRY(reader.Restart(in.From(reader.ContentOffset())));
  return use(reader, in.Opened());
}

}  // namespace vaulton::job
