// The three-stage pipeline the single-file runs go through: pieces in order,
// the first failure in the stream's order, every thread ended on every way
// out.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "base/activity.hpp"
#include "job/pipeline.hpp"

namespace vaulton::job {
namespace {

// The threads of this process.
size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A count that stages wait on.
class Count {
 public:
  void Add() {
    {
      std::lock_guard lock(m_);
      ++n_;
    }
    cv_.notify_all();
  }
  void WaitFor(uint64_t n) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return n_ >= n; });
  }
  uint64_t Get() {
    std::lock_guard lock(m_);
    return n_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t n_ = 0;
};

// A reader of an endless stream: piece i holds the byte i.
Stages Endless(Count& read) {
  return Stages{
      .read = [&read, i = uint8_t{0}](Piece& p) mutable {
        p.size = 1;
        p.bytes[0] = i++;
        read.Add();
        return Ok();
      },
      .transform = [](Piece&) { return Ok(); },
      .write = [](Piece&) { return Ok(); },
  };
}

TEST(Pipeline, EveryPieceGoesThroughEveryStageInOrder) {
  const size_t before = Threads();
  constexpr uint64_t kPieces = 50;
  std::vector<uint64_t> written;
  uint64_t next = 0;
  const Stages stages{
      .read = [&](Piece& p) {
        p.size = 8;
        std::memcpy(p.bytes.data(), &next, sizeof(next));
        p.last = ++next == kPieces;
        return Ok();
      },
      .transform = [](Piece& p) {
        for (auto& b : p.content()) b ^= 0xff;
        return Ok();
      },
      .write = [&](Piece& p) {
        for (auto& b : p.content()) b ^= 0xff;
        uint64_t v = 0;
        std::memcpy(&v, p.bytes.data(), sizeof(v));
        written.push_back(v);
        return Ok();
      },
  };
  ASSERT_TRUE(RunPipeline(stages));
  ASSERT_EQ(written.size(), kPieces);
  for (uint64_t i = 0; i < kPieces; ++i) EXPECT_EQ(written[i], i);
  EXPECT_EQ(Threads(), before);
}

// The writer fails on the first piece while the reader has read on ahead:
// the run ends with the writer's failure, the reader stops, and no thread
// is left.
TEST(Pipeline, WriterFailureWhileTheReaderIsAheadEndsTheRun) {
  const size_t before = Threads();
  Count read;
  Stages stages = Endless(read);
  stages.write = [&](Piece&) -> Status {
    read.WaitFor(3);
    return Errorf("write out.bin: no space left on device");
  };
  Status st = RunPipeline(stages);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "write out.bin: no space left on device");
  // The stream never ends: the reader stopped because the run did.
  EXPECT_LE(read.Get(), kPipelineDepth);
  EXPECT_EQ(Threads(), before);
}

// Of two failures, the one a run of the stages one after another would have
// met first is told: here the writer's on the first piece, though the
// reader failed later in the stream at about the same time.
TEST(Pipeline, TheEarliestFailureInTheStreamIsTold) {
  const size_t before = Threads();
  Count read, writing, failed;
  Stages stages = Endless(read);
  auto endless = stages.read;
  stages.read = [&, endless](Piece& p) -> Status {
    if (read.Get() == 2) {
      writing.WaitFor(1);
      failed.Add();
      return Errorf("read in.bin: input/output error");
    }
    return endless(p);
  };
  stages.write = [&](Piece&) -> Status {
    writing.Add();
    failed.WaitFor(1);
    return Errorf("write out.bin: no space left on device");
  };
  Status st = RunPipeline(stages);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "write out.bin: no space left on device");
  EXPECT_EQ(Threads(), before);
}

// A reader that fails ends the run with its failure; nothing after it is
// worked on or written, and everything before it is, as one stage after
// another would have done.
TEST(Pipeline, ReaderFailureEndsTheRun) {
  Count read;
  uint64_t transformed = 0, written = 0;
  Stages stages = Endless(read);
  auto endless = stages.read;
  stages.read = [&, endless](Piece& p) -> Status {
    if (read.Get() == 3) return Errorf("failed to read input file: in.bin changed size while being read");
    return endless(p);
  };
  stages.transform = [&](Piece&) {
    ++transformed;
    return Ok();
  };
  stages.write = [&](Piece&) {
    ++written;
    return Ok();
  };
  Status st = RunPipeline(stages);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "failed to read input file: in.bin changed size while being read");
  EXPECT_EQ(transformed, 3u);
  EXPECT_EQ(written, 3u);
}

// The middle stage fails: the run ends with its failure.
TEST(Pipeline, TransformFailureEndsTheRun) {
  const size_t before = Threads();
  Count read;
  Stages stages = Endless(read);
  stages.transform = [](Piece& p) -> Status {
    if (p.bytes[0] == 1) return Fail(Error{"the key is right, but the content fails its check", Code::kDamaged});
    return Ok();
  };
  Status st = RunPipeline(stages);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Code::kDamaged));
  EXPECT_EQ(Threads(), before);
}

// An operation its waiter gave up stops at its next piece.
TEST(Pipeline, AGivenUpOperationStops) {
  const size_t before = Threads();
  activity::Meter meter;
  activity::ScopedMeter measured(&meter);
  Count read;
  Stages stages = Endless(read);
  stages.write = [&](Piece& p) {
    if (p.bytes[0] == 2) {
      EXPECT_TRUE(meter.Abandon());
    }
    return Ok();
  };
  Status st = RunPipeline(stages);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Code::kCancelled));
  EXPECT_EQ(st.error().message, "operation cancelled");
  EXPECT_EQ(Threads(), before);
}

// An exception a stage lets out on a helper thread is its failure.
TEST(Pipeline, AnExceptionOnAHelperThreadIsItsFailure) {
  const size_t before = Threads();
  Count read;
  Stages stages = Endless(read);
  stages.write = [](Piece&) -> Status { throw std::bad_alloc(); };
  Status st = RunPipeline(stages);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "out of memory");
  EXPECT_EQ(Threads(), before);
}

}  // namespace
}  // namespace vaulton::job
