#include "job/files.hpp"
#include "cli/app/cancel.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <new>
#include <thread>

#include "base/activity.hpp"
#include "base/guard.hpp"
#include "support/forked.hpp"

namespace vaulton::cli {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, ReadsLikeGoDurations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {180s, "3m0s"},    {2s, "2s"},         {1500ms, "1.5s"},  {3600s, "1h0m0s"},
      {61500ms, "1m1.5s"}, {250ms, "250ms"}, {1500us, "1.5ms"}, {0ns, "0s"},
      {42ns, "42ns"},    {-2s, "-2s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

// A fake engine operation that takes `how_long` and reports `path`.
std::function<job::FileResult()> Sleeper(std::chrono::milliseconds how_long, std::string path,
                                            std::shared_ptr<std::atomic<bool>> finished = nullptr) {
  return [=] {
    std::this_thread::sleep_for(how_long);
    if (finished) finished->store(true);
    return job::FileResult{path, Ok()};
  };
}

TEST(RunWithTimeout, GivesTheEnginesAnswerUnchanged) {
  std::stop_source never;
  auto r = runWithTimeout(WithTimeout(never.get_token(), kPerFileTimeout), Sleeper(10ms, "out.vtn"));
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.outputPath, "out.vtn");

  auto failing = runWithTimeout(WithTimeout(never.get_token(), kPerFileTimeout), [] {
    return job::FileResult{"partial", Errorf("engine said no")};
  });
  EXPECT_EQ(failing.outputPath, "partial");
  ASSERT_FALSE(failing.status.has_value());
  EXPECT_EQ(failing.status.error().message, "engine said no");
}

// A worker that moves a piece, then hangs until the test lets it go on, and
// then asks whether it may still name its output.
struct Stuck {
  std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::promise<bool>> finished = std::make_shared<std::promise<bool>>();  // may it name?

  std::function<job::FileResult()> Op(std::string path) const {
    return [released = release->get_future().share(), finished = finished, path] {
      activity::Progress();
      released.wait();
      finished->set_value(activity::MayName());
      return job::FileResult{path, Ok()};
    };
  }
};

TEST(RunWithTimeout, StalledOperationTimesOutWithoutStoppingTheWorker) {
  std::stop_source never;
  Stuck stuck;
  auto done = stuck.finished->get_future();
  auto r = runWithTimeout(WithTimeout(never.get_token(), 200ms), stuck.Op("late"));
  EXPECT_EQ(r.outputPath, "");
  ASSERT_FALSE(r.status.has_value());
  EXPECT_TRUE(r.status.error().Is(Code::kTimeout));
  EXPECT_EQ(r.status.error().message, "operation timed out after 200ms (nothing was written)");
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);  // still held
  // The abandoned worker still runs to its end, but names no output: the
  // file was reported as failed.
  stuck.release->set_value();
  EXPECT_FALSE(done.get());
}

// The meter that both sides settle on: whichever of naming and giving up
// comes first holds, and the other side is told so.
TEST(Meter, NamingAndGivingUpExcludeEachOther) {
  {
    activity::Meter m;
    EXPECT_TRUE(m.BeginNaming());
    EXPECT_FALSE(m.Abandon());      // too late: the output is being named
    EXPECT_TRUE(m.BeginNaming());   // and stays so
  }
  {
    activity::Meter m;
    EXPECT_TRUE(m.Abandon());
    EXPECT_FALSE(m.BeginNaming());  // given up: no name
    EXPECT_TRUE(m.Abandon());
  }
}

// A worker that has begun to name its output when its wait ends is let
// finish, and its result is reported as it is. The wait ends by
// cancellation, which the worker itself asks for once its naming has begun
// (the stall limit takes the same way out, but when it passes is the
// clock's to say, and it could pass before the worker has started); the
// limit never passes. The worker then stays a while, for a wait that wrongly
// ends early to show.
TEST(RunWithTimeout, OperationNamingItsOutputIsLetFinish) {
  std::stop_source batch;
  auto wait_over = std::make_shared<std::promise<void>>();
  auto ended_early = std::make_shared<std::atomic<bool>>(false);
  auto r = runWithTimeout(WithTimeout(batch.get_token(), kPerFileTimeout),
                          [batch, over = wait_over->get_future().share(), ended_early]() mutable {
                            if (!activity::MayName()) return job::FileResult{"", Errorf("given up")};
                            batch.request_stop();
                            if (over.wait_for(200ms) == std::future_status::ready) *ended_early = true;
                            return job::FileResult{"named.vtn", Ok()};
                          });
  wait_over->set_value();
  EXPECT_FALSE(ended_early->load()) << "the wait ended while the worker was naming its output";
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message;
  EXPECT_EQ(r.outputPath, "named.vtn");
  EXPECT_TRUE(batch.stop_requested());
}

// The limit counts from the last piece moved, not from the start: an
// operation that takes twice the limit in all, moving pieces all the while,
// is not cut. (A stall limit is a span of real time: the operation moves a
// piece at every turn it gets, so only a thread kept off the processor for
// the whole limit could look stalled.)
TEST(RunWithTimeout, SlowButSteadyOperationIsNotCut) {
  std::stop_source never;
  static constexpr auto kLimit = 1s;
  auto r = runWithTimeout(WithTimeout(never.get_token(), kLimit), [] {
    const auto start = activity::Clock::now();
    while (activity::Clock::now() - start < 2 * kLimit) {
      activity::Progress();  // a piece moved
      std::this_thread::yield();
    }
    return job::FileResult{"steady.vtn", Ok()};
  });
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message;
  EXPECT_EQ(r.outputPath, "steady.vtn");
}

TEST(RunWithTimeout, CancellationEndsTheWait) {
  std::stop_source batch;
  Stuck stuck;
  auto done = stuck.finished->get_future();
  std::thread canceller([&] { batch.request_stop(); });
  auto r = runWithTimeout(WithTimeout(batch.get_token(), 180s), stuck.Op("x"));
  canceller.join();
  ASSERT_FALSE(r.status.has_value());
  EXPECT_TRUE(r.status.error().Is(Code::kCancelled));
  EXPECT_EQ(r.status.error().message, "operation cancelled (nothing was written)");
  EXPECT_EQ(r.outputPath, "");
  stuck.release->set_value();
  EXPECT_FALSE(done.get());
}

TEST(RunWithTimeout, AbandonedWorkerKeepsItsKeyMaterialAlive) {
  std::stop_source never;
  auto freed = std::make_shared<std::promise<void>>();
  auto gone = freed->get_future();
  auto key = std::shared_ptr<const memzero::SecretBytes>(new memzero::SecretBytes{1, 2, 3},
                                                         [freed](const memzero::SecretBytes* k) {
                                                           delete k;
                                                           freed->set_value();
                                                         });
  std::weak_ptr<const memzero::SecretBytes> watch = key;
  auto release = std::make_shared<std::promise<void>>();
  auto seen = std::make_shared<std::atomic<int>>(0);
  // The worker holds on until it is let go: its wait always ends by the limit first.
  auto r = runWithTimeout(WithTimeout(never.get_token(), 20ms), [key, released = release->get_future().share(), seen] {
    released.wait();
    *seen = (*key)[0] + (*key)[1] + (*key)[2];
    return job::FileResult{"", Ok()};
  });
  ASSERT_FALSE(r.status.has_value());
  EXPECT_TRUE(r.status.error().Is(Code::kTimeout));
  key.reset();
  EXPECT_FALSE(watch.expired());  // the worker still holds it
  release->set_value();
  // Freed once the worker lets go of its operation.
  ASSERT_EQ(gone.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(seen->load(), 6);
}

// The batch's claim, in a forked child that installs the guard: the first
// SIGINT or SIGTERM cancels the context (and only prints the notice); the
// next one runs the clean-ups and ends the process by the signal.
TEST(SignalHandler, FirstSignalCancelsTheNextEndsTheProcess) {
  auto end = testing::RunForked([]() -> int {
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDERR_FILENO);  // the notice
    guard::Install();
    guard::Cleanup unfinished([] { testing::Mark('c'); });
    auto ctx = setupSignalHandler();
    if (!ctx || (*ctx)->Done()) return 90;
    kill(getpid(), SIGINT);
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, (*ctx)->Token(), [] { return false; });
    testing::Mark('d');
    kill(getpid(), SIGTERM);
    for (;;) pause();
  });
  EXPECT_TRUE(end.EndedBy(SIGTERM)) << end.status;
  EXPECT_EQ(end.marks, "dc");
}

// Cancel() gives the signals back: with no claim left a SIGINT ends the
// process at once, after the clean-ups.
TEST(SignalHandler, CancelEndsTheClaimWithoutASignal) {
  auto end = testing::RunForked([]() -> int {
    guard::Install();
    guard::Cleanup unfinished([] { testing::Mark('c'); });
    for (int round = 0; round < 2; ++round) {
      auto ctx = setupSignalHandler();
      if (!ctx || (*ctx)->Done()) return 90;
      (*ctx)->Cancel();
      if (!(*ctx)->Done()) return 91;
    }
    kill(getpid(), SIGINT);
    for (;;) pause();
  });
  EXPECT_TRUE(end.EndedBy(SIGINT)) << end.status;
  EXPECT_EQ(end.marks, "c");
}

TEST(RunWithTimeout, AnExceptionBecomesTheFilesError) {
  std::stop_source never;
  auto r = runWithTimeout(WithTimeout(never.get_token(), kPerFileTimeout),
                          []() -> job::FileResult { throw std::bad_alloc(); });
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().message, "out of memory");
}

}  // namespace
}  // namespace vaulton::cli
