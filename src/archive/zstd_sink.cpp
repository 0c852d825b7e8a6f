#include "archive/zstd_sink.hpp"

#include <algorithm>
#include <thread>
#include <vector>

// For the library's own figures of what a compressor holds
// (ZSTD_estimate*) and a level's parameters (ZSTD_getCParams).
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace vaulton::archive {

namespace {

constexpr size_t kMinJob = size_t{1} << 20;
// Below this neither table is made smaller.
constexpr unsigned kMinTableLog = 16;

Error ZstdError(std::string_view what, size_t code) {
  return Error{fmt::format("{}: {}", what, ZSTD_getErrorName(code))};
}

// What `workers` threads hold with jobs of `job` bytes: each its own
// tables, and the jobs' input and output buffers, of which the library
// keeps a few more than there are workers (measured: 8 jobs' worth for 2
// workers, 12 for 4).
size_t Threaded(const ZSTD_compressionParameters& c, size_t workers, size_t job) {
  return workers * ZSTD_estimateCCtxSize_usingCParams(c) + (2 * workers + 5) * job;
}

}  // namespace

ZstdPlan PlanZstd(int level, unsigned cores) {
  ZSTD_compressionParameters c = ZSTD_getCParams(level, ZSTD_CONTENTSIZE_UNKNOWN, 0);
  ZstdPlan plan;
  const size_t window = size_t{1} << c.windowLog;
  // More workers first, then the largest job that fits: a job shorter than
  // the window would load more of the window again than it compresses.
  for (size_t workers = cores; workers >= 2; --workers) {
    for (size_t job = std::max(kMinJob, 4 * window); job >= std::max(kMinJob, window); job /= 2) {
      const size_t bytes = Threaded(c, workers, job);
      if (bytes <= kCompressorBudget) {
        plan.workers = static_cast<int>(workers);
        plan.job = job;
        plan.bytes = bytes;
        plan.windowLog = static_cast<int>(c.windowLog);
        plan.chainLog = static_cast<int>(c.chainLog);
        plan.hashLog = static_cast<int>(c.hashLog);
        return plan;
      }
    }
  }
  // One thread: the larger table shrinks until the whole fits.
  while (ZSTD_estimateCStreamSize_usingCParams(c) > kCompressorBudget &&
         std::max(c.chainLog, c.hashLog) > kMinTableLog) {
    if (c.chainLog >= c.hashLog) {
      --c.chainLog;
    } else {
      --c.hashLog;
    }
    plan.capped = true;
  }
  plan.bytes = ZSTD_estimateCStreamSize_usingCParams(c);
  plan.windowLog = static_cast<int>(c.windowLog);
  plan.chainLog = static_cast<int>(c.chainLog);
  plan.hashLog = static_cast<int>(c.hashLog);
  return plan;
}

class ZstdSink::Impl {
 public:
  Impl(const Sink& out, int level) : out_(out), level_(level) {}
  ~Impl() { ZSTD_freeCCtx(cctx_); }

  Status Open() {
    cctx_ = ZSTD_createCCtx();
    if (cctx_ == nullptr) return Errorf("failed to create zstd writer: out of memory");
    ZstdPlan plan = PlanZstd(level_, std::max(1u, std::thread::hardware_concurrency()));
    size_t rc = Configure(plan);
    if (ZSTD_isError(rc) && plan.workers > 0) {
      // A library built without threads: the plan for one core.
      ZSTD_CCtx_reset(cctx_, ZSTD_reset_session_and_parameters);
      plan = PlanZstd(level_, 1);
      rc = Configure(plan);
    }
    if (ZSTD_isError(rc)) return Fail(ZstdError("failed to create zstd writer", rc));
    buffer_.resize(ZSTD_CStreamOutSize());
    return Ok();
  }

  Status Write(std::span<const uint8_t> data) {
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    while (in.pos < in.size) VTN_TRY(Step(in, ZSTD_e_continue));
    return Ok();
  }

  Status Close() {
    ZSTD_inBuffer in{nullptr, 0, 0};
    for (;;) {
      VTN_ASSIGN_OR_RETURN(size_t left, Step(in, ZSTD_e_end));
      if (left == 0) return Ok();
    }
  }

  size_t MemoryInUse() const { return ZSTD_sizeof_CCtx(cctx_); }

 private:
  size_t Configure(const ZstdPlan& plan) {
    size_t rc = ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, level_);
    if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setParameter(cctx_, ZSTD_c_checksumFlag, 1);
    if (!ZSTD_isError(rc) && plan.capped) {
      rc = ZSTD_CCtx_setParameter(cctx_, ZSTD_c_windowLog, plan.windowLog);
      if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setParameter(cctx_, ZSTD_c_chainLog, plan.chainLog);
      if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setParameter(cctx_, ZSTD_c_hashLog, plan.hashLog);
    }
    if (!ZSTD_isError(rc) && plan.workers > 0) {
      rc = ZSTD_CCtx_setParameter(cctx_, ZSTD_c_nbWorkers, plan.workers);
      if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setParameter(cctx_, ZSTD_c_jobSize, static_cast<int>(plan.job));
    }
    return rc;
  }

  Result<size_t> Step(ZSTD_inBuffer& in, ZSTD_EndDirective mode) {
    ZSTD_outBuffer out{buffer_.data(), buffer_.size(), 0};
    const size_t left = ZSTD_compressStream2(cctx_, &out, &in, mode);
    if (ZSTD_isError(left)) return Fail(ZstdError("failed to compress", left));
    if (out.pos > 0) VTN_TRY(out_({buffer_.data(), out.pos}));
    return left;
  }

  const Sink& out_;
  int level_;
  ZSTD_CCtx* cctx_ = nullptr;
  std::vector<uint8_t> buffer_;
};

ZstdSink::ZstdSink(const Sink& out, int level) : impl_(std::make_unique<Impl>(out, level)) {}
ZstdSink::~ZstdSink() = default;
Status ZstdSink::Open() { return impl_->Open(); }
Status ZstdSink::Write(std::span<const uint8_t> data) { return impl_->Write(data); }
Status ZstdSink::Close() { return impl_->Close(); }
size_t ZstdSink::MemoryInUse() const { return impl_->MemoryInUse(); }

}  // namespace vaulton::archive
