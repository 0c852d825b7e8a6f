// The zstd compressor's plan per level and core count, and what it holds.
#include "archive/zstd_sink.hpp"

#include <zstd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vaulton::archive {
namespace {

// Text-like bytes that compress, but not to nothing: words drawn from a
// small list by a fixed generator.
std::string Prose(size_t size) {
  static const char* const kWords[] = {"archive", "folder", "the ",   "of ",     "key",    "container", "\n",
                                       "stream",  "seal",   "value ", "memory ", "window", "table",     "job "};
  std::string out;
  uint32_t x = 12345;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    out += kWords[(x >> 16) % (sizeof kWords / sizeof kWords[0])];
    if ((x >> 8) % 7 == 0) out += std::to_string(x % 100000);
  }
  out.resize(size);
  return out;
}

TEST(ZstdPlan, EveryLevelOnEveryMachineFitsTheBudget) {
  for (unsigned cores : {1u, 2u, 3u, 4u, 8u, 16u, 64u, 256u}) {
    for (int level = 1; level <= 19; ++level) {
      const ZstdPlan plan = PlanZstd(level, cores);
      SCOPED_TRACE(testing::Message() << "level " << level << ", " << cores << " cores");
      EXPECT_LE(plan.bytes, kCompressorBudget);
      EXPECT_LE(plan.workers, static_cast<int>(cores));
      EXPECT_NE(plan.workers, 1);  // one thread works on the caller's
      if (plan.workers > 0) {
        EXPECT_GE(plan.job, size_t{1} << 20);
        EXPECT_GE(plan.job, size_t{1} << plan.windowLog);
        EXPECT_FALSE(plan.capped);
      }
    }
  }
}

TEST(ZstdPlan, TwoCoresUseBothUpToLevelNineAndTheTopLevelsAreCapped) {
  for (int level = 1; level <= 9; ++level) EXPECT_EQ(PlanZstd(level, 2).workers, 2) << level;
  for (int level = 10; level <= 19; ++level) EXPECT_EQ(PlanZstd(level, 2).workers, 0) << level;
  // The window stays the level's; only the tables of 15 and 19 are smaller.
  for (int level = 1; level <= 19; ++level) {
    EXPECT_EQ(PlanZstd(level, 2).capped, level == 15 || level == 19) << level;
  }
  const ZstdPlan top = PlanZstd(19, 1);
  EXPECT_LT(top.chainLog, 24);
  EXPECT_EQ(top.windowLog, 23);
}

// What the library reports holding, once every worker has had a job, stays
// within the budget, and the frame decodes to what went in.
TEST(ZstdSinkMemory, StaysWithinTheBudget) {
  const std::string text = Prose(size_t{12} << 20);
  for (int level : {1, 3, 9, 15, 19}) {
    SCOPED_TRACE(level);
    std::string frame;
    const Sink out = [&frame](std::span<const uint8_t> bytes) -> Status {
      frame.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return Ok();
    };
    ZstdSink sink(out, level);
    ASSERT_TRUE(sink.Open());
    // The top levels take seconds per MiB: a little is enough to allocate
    // their tables.
    const size_t size = level >= 15 ? size_t{1} << 20 : text.size();
    size_t most = 0;
    for (size_t at = 0; at < size; at += 64 * 1024) {
      const size_t n = std::min<size_t>(64 * 1024, size - at);
      ASSERT_TRUE(sink.Write({reinterpret_cast<const uint8_t*>(text.data()) + at, n}));
      most = std::max(most, sink.MemoryInUse());
    }
    ASSERT_TRUE(sink.Close());
    most = std::max(most, sink.MemoryInUse());
    EXPECT_LE(most, kCompressorBudget);
    EXPECT_GT(most, size_t{1} << 20);

    std::string back(size, '\0');
    const size_t got = ZSTD_decompress(back.data(), back.size(), frame.data(), frame.size());
    ASSERT_FALSE(ZSTD_isError(got)) << ZSTD_getErrorName(got);
    EXPECT_EQ(got, size);
    EXPECT_TRUE(back == text.substr(0, size));
  }
}

}  // namespace
}  // namespace vaulton::archive
