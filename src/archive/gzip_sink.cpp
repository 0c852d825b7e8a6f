#include "archive/gzip_sink.hpp"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "memzero/memzero.hpp"

namespace vaulton::archive {

namespace {

using memzero::SecretBytes;

// What one piece holds: its input and its member (deflate's bound for a
// piece, a little more than the piece).
constexpr size_t kPieceBytes = kGzipPiece + kGzipPiece + (size_t{64} << 10);
// What one worker's deflate state holds at memLevel 8 and a 32 KiB window
// (its window, hash chains and pending buffer), with the pages around them.
constexpr size_t kWorkerBytes = size_t{320} << 10;

// zlib's memory, from pages that are wiped before they are given back: its
// window holds the plaintext it has just read. The size is kept in front of
// the block, for the release.
constexpr size_t kHeader = 16;

voidpf WipedAlloc(voidpf, uInt items, uInt size) {
  const size_t n = static_cast<size_t>(items) * size;
  try {
    auto* p = static_cast<uint8_t*>(memzero::AllocateSecret(n + kHeader));
    std::memcpy(p, &n, sizeof n);
    return p + kHeader;
  } catch (const std::bad_alloc&) {
    return Z_NULL;
  }
}

void WipedFree(voidpf, voidpf address) {
  if (address == Z_NULL) return;
  auto* p = static_cast<uint8_t*>(address) - kHeader;
  size_t n = 0;
  std::memcpy(&n, p, sizeof n);
  memzero::ReleaseSecret(p, n + kHeader);
}

Error OutOfMemory() { return Error{"failed to compress: out of memory"}; }

// One piece of the stream and, once deflated, its member.
struct Piece {
  SecretBytes in;
  SecretBytes out;
  size_t outSize = 0;
  bool done = false;  // under the sink's lock
  std::optional<Error> error;
};

// One deflate stream, made once and reset for every piece.
class Deflater {
 public:
  explicit Deflater(int level) : level_(level) {}
  ~Deflater() {
    if (ready_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Deflates `p.in` into one gzip member in `p.out`; never throws.
  void Compress(Piece& p) noexcept {
    try {
      p.error.reset();
      if (!ready_) {
        z_ = z_stream{};
        z_.zalloc = WipedAlloc;
        z_.zfree = WipedFree;
        // 15 + 16: a 32 KiB window in a gzip wrapper, whose header has no
        // name and time 0.
        const int rc = deflateInit2(&z_, level_, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        if (rc != Z_OK) {
          p.error = rc == Z_MEM_ERROR ? OutOfMemory() : Error{"failed to create gzip writer: " + Reason(rc)};
          return;
        }
        ready_ = true;
      } else if (deflateReset(&z_) != Z_OK) {
        p.error = Error{"failed to compress: " + Reason(Z_STREAM_ERROR)};
        return;
      }
      const size_t bound = deflateBound(&z_, static_cast<uLong>(p.in.size()));
      if (p.out.size() < bound) p.out.resize(bound);
      z_.next_in = p.in.data();
      z_.avail_in = static_cast<uInt>(p.in.size());
      z_.next_out = p.out.data();
      z_.avail_out = static_cast<uInt>(p.out.size());
      // Within the bound, one call deflates the whole piece.
      const int rc = deflate(&z_, Z_FINISH);
      if (rc != Z_STREAM_END) {
        p.error = rc == Z_MEM_ERROR ? OutOfMemory() : Error{"failed to compress: " + Reason(rc)};
        return;
      }
      p.outSize = p.out.size() - z_.avail_out;
    } catch (const std::bad_alloc&) {
      p.error = OutOfMemory();
    }
  }

 private:
  std::string Reason(int rc) const { return z_.msg != nullptr ? z_.msg : fmt::format("zlib error {}", rc); }

  int level_;
  z_stream z_{};
  bool ready_ = false;
};

}  // namespace

GzipPlan PlanGzip(unsigned cores) {
  GzipPlan plan;
  for (size_t workers = std::max(1u, cores);; --workers) {
    // Two pieces more than workers keep every worker busy while the oldest
    // member waits for its turn, and one more is being filled.
    const size_t inFlight = workers + 2;
    const size_t bytes = (inFlight + 1) * kPieceBytes + workers * kWorkerBytes;
    if (bytes <= kCompressorBudget || workers == 1) {
      plan.workers = static_cast<int>(workers);
      plan.inFlight = inFlight;
      plan.bytes = bytes;
      return plan;
    }
  }
}

class GzipSink::Impl {
 public:
  Impl(const Sink& out, int level) : out_(out), level_(level), inline_(level) {}

  ~Impl() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  Status Open() {
    plan_ = PlanGzip(std::max(1u, std::thread::hardware_concurrency()));
    for (int i = 0; i < plan_.workers; ++i) {
      try {
        threads_.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        break;  // fewer workers; with none, the caller deflates
      }
    }
    return Ok();
  }

  Status Write(std::span<const uint8_t> data) {
    if (failed_) return Fail(*failed_);
    try {
      while (!data.empty()) {
        if (!filling_) filling_ = Take();
        SecretBytes& in = filling_->in;
        const size_t n = std::min(kGzipPiece - in.size(), data.size());
        in.insert(in.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        data = data.subspan(n);
        if (in.size() == kGzipPiece) VTN_TRY(Settle(Submit()));
      }
    } catch (const std::bad_alloc&) {
      return Settle(Fail(OutOfMemory()));
    }
    return Ok();
  }

  Status Close() {
    if (failed_) return Fail(*failed_);
    try {
      // An empty stream is still one (empty) member.
      if ((filling_ && !filling_->in.empty()) || members_ + order_.size() == 0) {
        if (!filling_) filling_ = Take();
        VTN_TRY(Settle(Submit()));
      }
      return Settle(Drain(0));
    } catch (const std::bad_alloc&) {
      return Settle(Fail(OutOfMemory()));
    }
  }

  size_t Members() const { return members_; }

 private:
  // A piece to fill: one given back, else a new one.
  std::unique_ptr<Piece> Take() {
    if (!spare_.empty()) {
      std::unique_ptr<Piece> p = std::move(spare_.back());
      spare_.pop_back();
      p->in.clear();
      p->outSize = 0;
      p->done = false;
      return p;
    }
    auto p = std::make_unique<Piece>();
    p->in.reserve(kGzipPiece);
    return p;
  }

  // Hands the filled piece to the workers, then writes what is done, waiting
  // for the oldest while too many are on their way.
  Status Submit() {
    Piece* p = filling_.get();
    order_.push_back(std::move(filling_));
    if (threads_.empty()) {
      inline_.Compress(*p);
      p->done = true;
    } else {
      {
        std::lock_guard lock(mu_);
        queue_.push_back(p);
      }
      work_.notify_one();
    }
    return Drain(plan_.inFlight);
  }

  // Writes the members at the front that are done, in order, and waits for
  // the oldest while more than `keep` pieces are on their way.
  Status Drain(size_t keep) {
    while (!order_.empty()) {
      Piece& front = *order_.front();
      {
        std::unique_lock lock(mu_);
        if (!front.done) {
          if (order_.size() <= keep) return Ok();
          done_.wait(lock, [&] { return front.done; });
        }
      }
      if (front.error) return Fail(*front.error);
      VTN_TRY(out_({front.out.data(), front.outSize}));
      ++members_;
      spare_.push_back(std::move(order_.front()));
      order_.pop_front();
    }
    return Ok();
  }

  // A failure stays: nothing more is written after it.
  Status Settle(Status s) {
    if (!s && !failed_) failed_ = s.error();
    return s;
  }

  void Work() {
    Deflater deflater(level_);
    for (;;) {
      Piece* p = nullptr;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        p = queue_.front();
        queue_.pop_front();
      }
      deflater.Compress(*p);
      {
        std::lock_guard lock(mu_);
        p->done = true;
      }
      done_.notify_all();
    }
  }

  const Sink& out_;
  int level_;
  GzipPlan plan_;
  Deflater inline_;  // where there are no workers

  std::unique_ptr<Piece> filling_;
  std::deque<std::unique_ptr<Piece>> order_;  // handed on to the workers, in stream order
  std::vector<std::unique_ptr<Piece>> spare_;
  size_t members_ = 0;
  std::optional<Error> failed_;

  std::mutex mu_;
  std::condition_variable work_;  // a piece for the workers, or the end
  std::condition_variable done_;  // a piece deflated
  std::deque<Piece*> queue_;      // not yet taken by a worker
  bool stop_ = false;
  // Last: started once everything they use is there, joined first.
  std::vector<std::thread> threads_;
};

GzipSink::GzipSink(const Sink& out, int level) : impl_(std::make_unique<Impl>(out, level)) {}
GzipSink::~GzipSink() = default;
Status GzipSink::Open() { return impl_->Open(); }
Status GzipSink::Write(std::span<const uint8_t> data) { return impl_->Write(data); }
Status GzipSink::Close() { return impl_->Close(); }
size_t GzipSink::Members() const { return impl_->Members(); }

}  // namespace vaulton::archive
