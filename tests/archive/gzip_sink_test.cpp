// The gzip sink: pieces deflated on every core into members of their own,
// handed on in order, within the memory budget.
#include "archive/gzip_sink.hpp"

#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vaulton::archive {
namespace {

// Text-like bytes that compress, but not to nothing.
std::string Prose(size_t size) {
  static const char* const kWords[] = {"archive", "folder", "the ",   "of ",     "key",    "container", "\n",
                                       "stream",  "seal",   "value ", "memory ", "member", "piece",     "core "};
  std::string out;
  uint32_t x = 2024;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    out += kWords[(x >> 16) % (sizeof kWords / sizeof kWords[0])];
    if ((x >> 8) % 5 == 0) out += std::to_string(x % 1000003);
  }
  out.resize(size);
  return out;
}

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Every member of a gzip stream, inflated one after another; how many there
// were in `members`. Fails the test on anything that is not gzip.
std::string Gunzip(const std::string& gz, size_t* members) {
  std::string out;
  *members = 0;
  size_t at = 0;
  while (at < gz.size()) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data() + at));
    z.avail_in = static_cast<uInt>(gz.size() - at);
    int rc = Z_OK;
    char buf[65536];
    while (rc == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = inflate(&z, Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    }
    EXPECT_EQ(rc, Z_STREAM_END) << "member " << *members;
    at = gz.size() - z.avail_in;
    inflateEnd(&z);
    ++*members;
    if (rc != Z_STREAM_END) break;
  }
  return out;
}

// One gzip member of `piece` as zlib makes it alone: no name, time 0.
std::string Member(std::string_view piece, int level) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, piece.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  z.avail_in = static_cast<uInt>(piece.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

struct Collected {
  std::string bytes;
  Sink sink = [this](std::span<const uint8_t> b) -> Status {
    bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
    return Ok();
  };
};

TEST(GzipPlan, OneWorkerPerCoreWithinTheBudget) {
  for (unsigned cores : {1u, 2u, 3u, 4u, 8u, 16u, 64u, 256u}) {
    const GzipPlan plan = PlanGzip(cores);
    SCOPED_TRACE(cores);
    EXPECT_LE(plan.bytes, kCompressorBudget);
    EXPECT_GE(plan.workers, 1);
    EXPECT_LE(plan.workers, static_cast<int>(cores));
    EXPECT_GT(plan.inFlight, static_cast<size_t>(plan.workers));
  }
  EXPECT_EQ(PlanGzip(2).workers, 2);
  EXPECT_EQ(PlanGzip(8).workers, 8);
  EXPECT_EQ(PlanGzip(0).workers, 1);
}

// The stream comes out as the members of its 1 MiB pieces, each exactly
// what zlib makes of that piece alone, in order, whatever chunks it came in.
TEST(GzipSink, MembersOfOneMiBPiecesInOrder) {
  const std::string text = Prose(5 * kGzipPiece + 12345);
  for (int level : {1, 6, 9}) {
    SCOPED_TRACE(level);
    Collected got;
    GzipSink sink(got.sink, level);
    ASSERT_TRUE(sink.Open());
    // Chunks of an odd size, so that pieces end inside them.
    for (size_t at = 0; at < text.size(); at += 10007) {
      ASSERT_TRUE(sink.Write(Bytes(text).subspan(at, std::min<size_t>(10007, text.size() - at))));
    }
    ASSERT_TRUE(sink.Close());
    EXPECT_EQ(sink.Members(), 6u);

    std::string want;
    for (size_t at = 0; at < text.size(); at += kGzipPiece)
      want += Member(std::string_view(text).substr(at, kGzipPiece), level);
    EXPECT_TRUE(got.bytes == want);

    size_t members = 0;
    EXPECT_TRUE(Gunzip(got.bytes, &members) == text);
    EXPECT_EQ(members, 6u);
  }
}

TEST(GzipSink, AnEmptyStreamIsOneEmptyMember) {
  Collected got;
  GzipSink sink(got.sink, 6);
  ASSERT_TRUE(sink.Open());
  ASSERT_TRUE(sink.Close());
  EXPECT_EQ(sink.Members(), 1u);
  EXPECT_EQ(got.bytes, Member("", 6));
  size_t members = 0;
  EXPECT_EQ(Gunzip(got.bytes, &members), "");
}

// A stream of exactly whole pieces ends with its last piece: no empty member.
TEST(GzipSink, WholePiecesOnly) {
  const std::string text = Prose(2 * kGzipPiece);
  Collected got;
  GzipSink sink(got.sink, 6);
  ASSERT_TRUE(sink.Open());
  ASSERT_TRUE(sink.Write(Bytes(text)));
  ASSERT_TRUE(sink.Close());
  EXPECT_EQ(sink.Members(), 2u);
  size_t members = 0;
  EXPECT_TRUE(Gunzip(got.bytes, &members) == text);
}

// A sink that fails stops the stream: the failure comes back from the call
// that met it and from every later one, and nothing more is written.
TEST(GzipSink, AFailingSinkStopsEverything) {
  const std::string text = Prose(12 * kGzipPiece);
  size_t calls = 0;
  const Sink failing = [&calls](std::span<const uint8_t>) -> Status {
    if (++calls == 2) return Errorf("disk full");
    return Ok();
  };
  GzipSink sink(failing, 6);
  ASSERT_TRUE(sink.Open());
  Status s = Ok();
  for (size_t at = 0; at < text.size() && s; at += 65536) s = sink.Write(Bytes(text).subspan(at, 65536));
  if (s) s = sink.Close();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "disk full");
  EXPECT_EQ(calls, 2u);
  auto again = sink.Write(Bytes(text).subspan(0, 10));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "disk full");
  EXPECT_FALSE(sink.Close());
  EXPECT_EQ(calls, 2u);
}

// Dropped part-way (an archive that failed elsewhere): the workers end with it.
TEST(GzipSink, DroppedWithPiecesOnTheirWay) {
  const std::string text = Prose(6 * kGzipPiece);
  Collected got;
  {
    GzipSink sink(got.sink, 9);
    ASSERT_TRUE(sink.Open());
    ASSERT_TRUE(sink.Write(Bytes(text)));
  }
  EXPECT_LE(got.bytes.size(), text.size());
}

}  // namespace
}  // namespace vaulton::archive
