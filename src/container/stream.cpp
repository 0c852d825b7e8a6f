// Containers as streams, knowing no paths: ContainerReader opens a container
// that a source gives piece by piece, ContainerSealer seals content into a
// sink piece by piece, and DecryptVerified hands out a plaintext only once
// its tag has matched, spooling the ciphertext meanwhile into the caller's
// spool. The file commands
// in files.cpp and the pipe modes are built on these.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/activity.hpp"
#include "container/container.hpp"
#include "container/v6.hpp"

namespace vaulton::container {

namespace {

// Size of one streamed piece; a multiple of the AES block, as every piece
// of an incremental GCM operation but the last must be.
constexpr size_t kPieceSize = kStreamPieceSize;
static_assert(Piece::kTagRoom == kTagSize);
static_assert(kPieceSize % 16 == 0);

// The front read before anything is opened: the largest sealed prefix and a
// tag. A container shorter than this has ended within it, so its size is
// then known exactly; a longer one holds any header size's prefix and tag.
constexpr size_t kFrontSize = kMaxPrefixSize + kTagSize;

// Reads from `source` until `out` is full or the source has ended.
Result<size_t> Fill(const ByteSource& source, std::span<uint8_t> out, bool& ended) {
  size_t got = 0;
  while (got < out.size() && !ended) {
    VTN_ASSIGN_OR_RETURN(size_t n, source(out.subspan(got)));
    if (n == 0) ended = true;
    got += n;
  }
  return got;
}

Error TooLargeError(uint64_t size) {
  return Error{
      fmt::format("content too large: {} bytes (maximum: {} bytes in one container)", size, kMaxContentSize)};
}

}  // namespace

// ---- opening ----

struct ContainerReader::State {
  ByteSource source;
  SecretBytes front;  // the sealed prefix: salt, length block, header, nonce
  OpenedPrefix opened;
  std::optional<GcmStream> gcm;
  // Sealed bytes read but not yet given out in a piece: the last kTagSize
  // bytes read are always held back, as they may be the tag (and, after
  // Open, whatever of the content the front read took along).
  SecretBytes carry;
  // The piece Read opens in place and hands out; made at the first Read.
  std::optional<Piece> own;
  bool ended = false;  // the source has ended (ReadSealed's side)
  bool read_last = false;  // the last piece has been read (ReadSealed's side)
  bool done = false;   // the tag has matched (OpenSealed's side)

  Status StartContent() {
    const size_t hs = opened.HeaderSize;
    const auto all = std::span<const uint8_t>(front);
    auto g = GcmStream::Start(GcmStream::Direction::kOpen, opened.ContentKey,
                              all.subspan(kSealedHeaderOffset + hs + kTagSize, kNonceSize),
                              all.subspan(kSealedHeaderOffset, hs + kTagSize));
    if (!g) return Fail(DecryptFailedError());
    gcm.reset();
    gcm.emplace(std::move(*g));
    return Ok();
  }
};

ContainerReader::ContainerReader(std::unique_ptr<State> state) : s_(std::move(state)) {}
ContainerReader::ContainerReader(ContainerReader&&) noexcept = default;
ContainerReader::~ContainerReader() = default;

Result<ContainerReader> ContainerReader::Open(ByteSource source, std::span<const uint8_t> key_material) {
  auto s = std::make_unique<State>();
  s->source = std::move(source);
  SecretBytes front(kFrontSize);
  VTN_ASSIGN_OR_RETURN(size_t got, Fill(s->source, front, s->ended));
  if (s->ended && got < kMinContainerSize) return Fail(TooSmallError());
  // Until the source has ended, what was read is a lower bound of the size,
  // and enough for every test the front makes.
  VTN_ASSIGN_OR_RETURN(s->opened, openV6Prefix(std::span(front).first(got), got, key_material));
  const size_t offset = s->opened.ContentOffset();
  // What was read beyond the prefix is the start of the sealed content.
  s->carry.reserve(kFrontSize);
  s->carry.assign(front.begin() + static_cast<std::ptrdiff_t>(offset),
                  front.begin() + static_cast<std::ptrdiff_t>(got));
  front.resize(offset);
  s->front = std::move(front);
  VTN_TRY(s->StartContent());
  return ContainerReader(std::move(s));
}

const std::string& ContainerReader::Filename() const { return s_->opened.Filename; }

uint64_t ContainerReader::ContentOffset() const { return s_->opened.ContentOffset(); }

Result<std::span<const uint8_t>> ContainerReader::Read() {
  State& s = *s_;
  if (s.done) return std::span<const uint8_t>();
  if (!s.own) s.own.emplace();
  VTN_TRY(ReadSealed(*s.own));
  VTN_TRY(OpenSealed(*s.own));
  return std::span<const uint8_t>(s.own->content());
}

Status ContainerReader::ReadSealed(Piece& piece) {
  State& s = *s_;
  if (s.read_last) return Errorf("container: read on past its end");
  piece.bytes.resize(Piece::kRoom);
  auto buffer = std::span(piece.bytes);
  std::copy(s.carry.begin(), s.carry.end(), buffer.begin());
  size_t held = s.carry.size();
  VTN_ASSIGN_OR_RETURN(size_t n, Fill(s.source, buffer.subspan(held), s.ended));
  held += n;
  if (!s.ended) {
    // More follows: the piece is not the last, and the bytes after it may
    // still be the tag.
    piece.size = kPieceSize;
    piece.last = false;
    s.carry.assign(buffer.begin() + kPieceSize, buffer.begin() + static_cast<std::ptrdiff_t>(held));
    return Ok();
  }
  s.carry.clear();
  // The prefix check made sure a tag's worth of bytes follows the prefix.
  if (held < kTagSize) return Fail(DecryptFailedError());
  piece.size = held - kTagSize;
  piece.last = true;
  s.read_last = true;
  return Ok();
}

Status ContainerReader::OpenSealed(Piece& piece) {
  State& s = *s_;
  if (s.done) return Errorf("container: opened on past its end");
  auto content = piece.content();
  if (!s.gcm->Update(content, piece.last)) return Fail(DecryptFailedError());
  if (!piece.last) return Ok();
  if (auto st = s.gcm->Verify(std::span<const uint8_t>(piece.bytes).subspan(piece.size, kTagSize)); !st) {
    memzero::Zero(content);
    // The length block and the header opened under keys of this key
    // material: the key is right, and what fails is the content.
    return Fail(DamagedError());
  }
  s.done = true;
  return Ok();
}

Status ContainerReader::ReadAll(const ByteSink& sink) {
  for (;;) {
    VTN_ASSIGN_OR_RETURN(std::span<const uint8_t> piece, Read());
    if (piece.empty()) return Ok();
    VTN_TRY(sink(piece));
  }
}

Status ContainerReader::Restart(ByteSource sealed_content) {
  State& s = *s_;
  if (s.own) memzero::Zero(s.own->bytes);
  s.carry.clear();
  s.source = std::move(sealed_content);
  s.ended = s.read_last = s.done = false;
  return s.StartContent();
}

// ---- sealing ----

struct ContainerSealer::State {
  SealedPrefix prefix;
  std::optional<GcmStream> gcm;
  ByteSink sink;
  SecretBytes pending;  // content not yet sealed, at most one piece
  uint64_t size = 0;
  bool started = false;  // the prefix is out
  bool finished = false;
  std::optional<Error> failure;

  Status Failed(Error e) {
    failure = e;
    gcm.reset();
    SecretBytes().swap(pending);
    return Fail(std::move(e));
  }

  // Seals the pending bytes and hands them on, after the prefix if it has
  // not gone out yet.
  Status Flush(bool last) {
    if (!started) {
      if (auto st = sink(prefix.Bytes); !st) return Failed(st.error());
      started = true;
    }
    if (auto st = gcm->Update(pending, last); !st) return Failed(Wrap("failed to encrypt content", st.error()));
    if (auto st = sink(pending); !st) return Failed(st.error());
    pending.clear();
    return Ok();
  }
};

ContainerSealer::ContainerSealer(std::unique_ptr<State> state) : s_(std::move(state)) {}
ContainerSealer::ContainerSealer(ContainerSealer&&) noexcept = default;
ContainerSealer::~ContainerSealer() = default;

Result<ContainerSealer> ContainerSealer::Start(std::span<const uint8_t> key_material, kdf::Algorithm algorithm,
                                               std::string_view name, ByteSink sink,
                                               std::optional<uint64_t> size) {
  auto s = std::make_unique<State>();
  // A size not known in advance is checked as the content grows.
  VTN_ASSIGN_OR_RETURN(s->prefix, sealV6Prefix(key_material, algorithm, name, size.value_or(0)));
  auto gcm = GcmStream::Start(GcmStream::Direction::kSeal, s->prefix.ContentKey, s->prefix.ContentNonce(),
                              s->prefix.SealedHeader());
  if (!gcm) return Fail(Wrap("failed to encrypt content", gcm.error()));
  s->gcm.emplace(std::move(*gcm));
  s->sink = std::move(sink);
  s->pending.reserve(kPieceSize);
  return ContainerSealer(std::move(s));
}

Status ContainerSealer::Write(std::span<const uint8_t> piece) {
  State& s = *s_;
  if (s.failure) return Fail(*s.failure);
  s.size += piece.size();
  if (s.size > kMaxContentSize) return s.Failed(TooLargeError(s.size));
  while (!piece.empty()) {
    // A full piece is sealed only once more content follows, so that the
    // last piece is still pending when Finish seals it.
    if (s.pending.size() == kPieceSize) {
      VTN_TRY(s.Flush(false));
      continue;
    }
    const size_t n = std::min(piece.size(), kPieceSize - s.pending.size());
    s.pending.insert(s.pending.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    piece = piece.subspan(n);
  }
  return Ok();
}

Status ContainerSealer::Finish() {
  State& s = *s_;
  if (s.failure) return Fail(*s.failure);
  if (s.finished) return Ok();
  VTN_TRY(s.Flush(true));
  auto tag = s.gcm->Tag();
  if (!tag) return s.Failed(Wrap("failed to encrypt content", tag.error()));
  if (auto st = s.sink(*tag); !st) return s.Failed(st.error());
  s.finished = true;
  return Ok();
}

uint64_t ContainerSealer::ContentSize() const { return s_->size; }

std::span<const uint8_t> ContainerSealer::Prefix() const { return s_->prefix.Bytes; }

Status ContainerSealer::SealPiece(Piece& piece) {
  State& s = *s_;
  if (s.failure) return Fail(*s.failure);
  if (s.finished) return Errorf("container: sealed on past its end");
  s.size += piece.size;
  if (s.size > kMaxContentSize) return s.Failed(TooLargeError(s.size));
  s.started = true;
  if (auto st = s.gcm->Update(piece.content(), piece.last); !st) {
    return s.Failed(Wrap("failed to encrypt content", st.error()));
  }
  if (!piece.last) return Ok();
  auto tag = s.gcm->Tag();
  if (!tag) return s.Failed(Wrap("failed to encrypt content", tag.error()));
  if (piece.bytes.size() < piece.size + kTagSize) piece.bytes.resize(piece.size + kTagSize);
  std::copy(tag->begin(), tag->end(), piece.bytes.begin() + static_cast<std::ptrdiff_t>(piece.size));
  s.finished = true;
  return Ok();
}

// ---- verified before output ----

Status DecryptVerified(ByteSource source, std::span<const uint8_t> key_material, const ByteSink& sink,
                       CiphertextSpool& spool, const ByteSink& first) {
  // Everything read is copied to the spool. The front is held in memory
  // until it has opened, so a wrong password or a file that is no container
  // never depends on the spool.
  bool spooling = false;
  SecretBytes front;
  ByteSource tee = [&](std::span<uint8_t> out) -> Result<size_t> {
    VTN_ASSIGN_OR_RETURN(size_t n, source(out));
    auto got = std::span<const uint8_t>(out).first(n);
    if (spooling) {
      VTN_TRY(spool.Append(got));
    } else {
      front.insert(front.end(), got.begin(), got.end());
    }
    return n;
  };
  VTN_ASSIGN_OR_RETURN(ContainerReader reader, ContainerReader::Open(tee, key_material));
  VTN_TRY(spool.Create());
  VTN_TRY(spool.Append(front));
  spooling = true;

  // Pass one: the whole container is read and its tag checked; the
  // plaintext goes nowhere but the reader's own buffer, wiped after use
  // (and the caller's check, when it gave one).
  if (first) {
    VTN_TRY(reader.ReadAll(first));
  } else {
    VTN_TRY(reader.ReadAll([](std::span<const uint8_t>) { return Ok(); }));
  }

  // Pass two: the same bytes again, from the spool, into the sink; the tag
  // is checked once more.
  VTN_TRY(reader.Restart(spool.From(reader.ContentOffset())));
  return reader.ReadAll(sink);
}

ByteSource FdSource(int fd, std::string what) {
  return [fd, what = std::move(what)](std::span<uint8_t> out) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, out.data(), out.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(SysError("read", what, errno));
      activity::Progress(static_cast<uint64_t>(n));
      return static_cast<size_t>(n);
    }
  };
}

}  // namespace vaulton::container
