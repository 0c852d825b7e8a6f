/*
 * Lets a batch wait for one file operation without being held by it for ever. setupSignalHandler
 * ties a signal claim to a stop source, whose token reaches runWithTimeout through a FileContext.
 * There the operation runs on a detached thread that shares a slot with the waiter: the worker
 * leaves its result in it, and the slot's meter tells the waiter when progress was last made. The
 * seal and open wrappers only build the operation to run.
 */
#include "job/files.hpp"
#include "job/run.hpp"
#include "cli/app/cancel.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/activity.hpp"
#include "cli/app/command.hpp"
#include "format/format.hpp"
#include "progress/progress.hpp"

namespace vaulton::cli {
namespace {

// Go's Duration.String: the fraction of `v` below `prec` decimal places,
// trailing zeros dropped, and the integer part.
std::string WithFraction(uint64_t v, int prec) {
  uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  uint64_t whole = v / div, frac = v % div;
  std::string s = fmt::format("{}", whole);
  if (frac != 0) {
    // The zero padding keeps the fraction's place value: 1050 with prec 3 has frac 50, padded to
    // "050" and trimmed to "05", giving "1.05" and not "1.5".
    std::string digits = fmt::format("{:0{}}", frac, prec);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    s += "." + digits;
  }
  return s;
}

}  // namespace

Result<std::unique_ptr<CancelContext>> setupSignalHandler() {
  std::unique_ptr<CancelContext> ctx(new CancelContext());
  // The handler holds its own copy of the stop source, which shares its state with the context's,
  // so a stop requested here shows in every token already handed out.
  ctx->claim_.emplace([source = ctx->source_](int) mutable {
    if (source.stop_requested()) return;
    progress::ClearLine();
    format::Error(kCancellationNotice);
    source.request_stop();
  });
  return ctx;
}

void CancelContext::Cancel() {
  // The stop comes before the claim is given up, so a signal arriving between the two finds it
  // requested and prints no notice. A second call, as from the destructor, changes nothing.
  source_.request_stop();
  claim_.reset();
}

CancelContext::~CancelContext() { Cancel(); }

FileContext WithTimeout(std::stop_token cancel, std::chrono::nanoseconds limit) {
  return FileContext{std::move(cancel), limit};
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const bool neg = d.count() < 0;
  // Negating in unsigned arithmetic keeps the most negative count from overflowing.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(d.count()) : static_cast<uint64_t>(d.count());
  std::string s;
  if (u < 1000000000ull) {
    if (u == 0) return "0s";
    if (u < 1000ull) s = fmt::format("{}ns", u);
    else if (u < 1000000ull) s = WithFraction(u, 3) + "µs";
    else s = WithFraction(u, 6) + "ms";
  } else {
    const uint64_t frac = u % 1000000000ull;
    uint64_t secs = u / 1000000000ull;
    // Seconds and fraction are joined in nanoseconds first: 61.5 s has secs 61 and frac 500000000,
    // so this gives "1.5s" and the result is "1m1.5s".
    std::string sec = WithFraction(secs % 60 * 1000000000ull + frac, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins == 0) {
      s = sec;
    } else if (mins < 60) {
      s = fmt::format("{}m{}", mins, sec);
    } else {
      s = fmt::format("{}h{}m{}", mins / 60, mins % 60, sec);
    }
  }
  return neg ? "-" + s : s;
}

namespace {

// The operation's result; an exception it lets out becomes its error.
job::FileResult GuardedRun(const std::function<job::FileResult()>& op) noexcept {
  // An exception leaving a thread's function would end the whole process through std::terminate.
  // bad_alloc is caught first because it is itself a std::exception.
  try {
    return op();
  } catch (const std::bad_alloc&) {
    return {"", Errorf("out of memory")};
  } catch (const std::exception& e) {
    return {"", Errorf("{}", e.what())};
  } catch (...) {
    return {"", Errorf("unexpected failure")};
  }
}

}  // namespace

job::FileResult runWithTimeout(const FileContext& ctx, std::function<job::FileResult()> op) {
  // The one-slot queue: shared with the worker, so it outlives an abandoned wait.
  struct Slot {
    std::mutex m;
    std::condition_variable_any cv;
    std::optional<job::FileResult> result;
    activity::Meter meter;  // ticked by the engine on the worker
  };
  auto slot = std::make_shared<Slot>();
  try {
    std::thread([slot, op = std::move(op)]() mutable {
      job::FileResult r = [&] {
        activity::ScopedMeter measured(&slot->meter);
        return GuardedRun(op);
      }();
      op = nullptr;  // release what the operation captured before reporting
      {
        std::lock_guard lock(slot->m);
        slot->result = std::move(r);
      }
      slot->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return {"", Errorf("failed to start worker: {}", e.what())};
  }

  // A result stored before this lock is taken is not missed, since the wait tests its predicate
  // before it blocks.
  std::unique_lock lock(slot->m);
  // Each wait runs to the limit after the last progress known; progress made
  // meanwhile moves the end on.
  for (;;) {
    // With a limit of 180 s and the last progress at 100 s, the wait that ends at 180 s finds the
    // new end at 280 s and goes round again.
    const auto stalled_at = slot->meter.Last() + ctx.limit;
    if (slot->cv.wait_until(lock, ctx.cancel, stalled_at, [&] { return slot->result.has_value(); })) {
      return std::move(*slot->result);
    }
    // A requested stop makes the wait return at once, so without this check the loop would spin
    // until the limit.
    if (ctx.cancel.stop_requested()) break;
    if (activity::Clock::now() >= slot->meter.Last() + ctx.limit) break;
  }
  // An operation already naming its output is let finish and reported as it
  // ends; any other will name nothing, and its unnamed output goes with it.
  if (!slot->meter.Abandon()) {
    // This wait has neither a deadline nor the stop token, so cancellation no longer cuts it
    // short.
    slot->cv.wait(lock, [&] { return slot->result.has_value(); });
    return std::move(*slot->result);
  }
  // When a stop and the time limit fall together, the file is reported as cancelled.
  if (ctx.cancel.stop_requested()) {
    return {"", Fail(Error{"operation cancelled (nothing was written)", Code::kCancelled})};
  }
  return {"", Fail(Error{fmt::format("operation timed out after {} (nothing was written)", FormatDuration(ctx.limit)),
                         Code::kTimeout})};
}

job::FileResult sealFileWithTimeout(const FileContext& ctx, const job::Named& input, SharedKey keyMaterial,
                                    kdf::Algorithm algorithm, const std::string& outputName) {
  // Everything is captured by value because the worker may outlive this call and the caller's
  // references.
  return runWithTimeout(ctx, [input, key = std::move(keyMaterial), algorithm, outputName]() -> job::FileResult {
    auto in = job::Input::File(input, job::Holds::kPlain);
    if (!in) return {"", Fail(in.error())};
    job::Output out = job::Output::Beside(outputName);
    if (auto st = job::Seal(*in, {*key, algorithm}, out); !st) return {"", st};
    return {out.path(), Ok(), in->Opened()};
  });
}

job::FileResult openFileWithTimeout(const FileContext& ctx, const job::Named& input, SharedKey keyMaterial) {
  return runWithTimeout(ctx, [input, key = std::move(keyMaterial)]() -> job::FileResult {
    auto in = job::Input::File(input, job::Holds::kContainer);
    if (!in) return {"", Fail(in.error())};
    job::Output out = job::Output::Beside();
    if (auto st = job::Open(*in, *key, out); !st) return {"", Fail(st.error())};
    return {out.path(), Ok(), in->Opened()};
  });
}

}  // namespace vaulton::cli
