#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "file_cmds.hpp"
#include "support/tar.hpp"

namespace vaulton::testing {
namespace {

using testing::MakeTar;
using testing::TarItem;

class List : public ::testing::Test {
 protected:
  static const std::string& Tree() {
    static const std::string c = MakeContainer(
        "t.tar", MakeTar({{"t", 'd', "", 0755, 1600000000, 1000, 1000, "alice", "staff"},
                          {"t/f", 'f', "data", 04750, 1600000000, 1234, 99},
                          {"t/ln", 'l', "f", 0777, 1600000000, 1000, 1000, "alice", "staff"},
                          {"t/hard", 'h', "t/f", 0644, 1600000000, 1000, 1000, "alice", "staff"},
                          {"t/\x1b]0;x\x07", 'f', "", 0600, 1600000000, 0, 0, "root", "root"}}));
    return c;
  }
  RunResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"list", "--password", kPassword});
    RunOptions o;
    o.env["TZ"] = "UTC";
    return RunIn(d.path(), args, o);
  }
  TempDir d;
};

TEST_F(List, ShortAndLongListings) {
  WriteFile(d / "t.vtn", Tree());
  RunResult plain = Run({"t.vtn"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "t/\nt/f\nt/ln\nt/hard\n\"t/\\x1b]0;x\\a\"\n");
  EXPECT_EQ(plain.err, "");

  RunResult wide = Run({"-l", "t.vtn"});
  ASSERT_EQ(wide.status, 0) << wide.err;
  EXPECT_EQ(wide.out,
            "drwxr-xr-x alice/staff          0 2020-09-13 12:26 t/\n"
            "-rwsr-x--- 1234/99          4 2020-09-13 12:26 t/f\n"
            "lrwxrwxrwx alice/staff          0 2020-09-13 12:26 t/ln -> f\n"
            "hrw-r--r-- alice/staff          0 2020-09-13 12:26 t/hard link to t/f\n"
            "-rw------- root/root          0 2020-09-13 12:26 \"t/\\x1b]0;x\\a\"\n");
  EXPECT_EQ(ListDir(d.path()), std::vector<std::string>{"t.vtn"});
}

TEST_F(List, NothingListedFromADamagedContainer) {
  std::string tampered = Tree();
  tampered[tampered.size() - 20] ^= 0x01;
  WriteFile(d / "bad.vtn", tampered);
  WriteFile(d / "cut.vtn", Tree().substr(0, Tree().size() - 1));
  WriteFile(d / "note.vtn", MakeContainer("note.txt", "not an archive"));
  const struct {
    const char* file;
    std::string err;
  } cases[] = {
      {"bad.vtn", "ERROR: the key is right, but the content fails its check: the file is damaged or was changed\n"},
      {"cut.vtn", "ERROR: the key is right, but the content fails its check: the file is damaged or was changed\n"},
      {"note.vtn", "ERROR: not a folder archive: note.vtn\n"},
  };
  for (const auto& c : cases) {
    RunResult r = Run({"-l", c.file});
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_EQ(r.out, "") << c.file;
    EXPECT_EQ(StripAnsi(r.err), c.err) << c.file;
  }
}

// Listed in a second pass over a private copy of the container: a clone, a
// plain copy standing in for one, or the spool; every entry, in order, past
// the point where the output is written out. Without room for the spool,
// nothing is listed.
TEST_F(List, SecondPassOverAPrivateCopy) {
  std::vector<TarItem> items;
  std::string want;
  for (int i = 0; i < 3000; ++i) {
    items.push_back({fmt::format("many/entry-{:04}-{}", i, std::string(40, 'n')), 'f', ""});
    want += items.back().name + "\n";
  }
  WriteFile(d / "many.vtn", MakeContainer("many.tar.gz", MakeTar(items, /*gzip=*/true)));
  for (const char* clone : {"", "ok", "fail"}) {
    SCOPED_TRACE(clone);
    RunOptions o;
    if (*clone != '\0') o.env["VAULTON_TEST_CLONE"] = clone;
    RunResult r = RunIn(d.path(), {"list", "--password", kPassword, "many.vtn"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == want) << r.out.size() << " bytes listed, " << want.size() << " expected";
    EXPECT_EQ(r.err, "");
  }
  RunOptions o;
  o.env["VAULTON_TEST_CLONE"] = "fail";
  o.env["TMPDIR"] = d / "missing";
  RunResult r = RunIn(d.path(), {"list", "--password", kPassword, "many.vtn"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(StripAnsi(r.err), ::testing::StartsWith("ERROR: failed to spool ciphertext: "));
  EXPECT_EQ(ListDir(d.path()), std::vector<std::string>{"many.vtn"});
}

// An allocation that fails on the tar reader's thread ends the run as one on
// the main thread does: the banner, status 1, nothing listed.
TEST_F(List, AllocationFailureOnTheReaderThread) {
  WriteFile(d / "t.vtn", Tree());
  RunOptions o;
  o.env["VAULTON_TEST_FAIL_ALLOC"] = "reader";
  o.env["TZ"] = "UTC";
  RunResult r = RunIn(d.path(), {"list", "--password", kPassword, "-l", "t.vtn"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(StripAnsi(r.err), "ERROR: out of memory\n");
}

// Under an address-space limit (a real one, from tight to loose) every run
// either lists the whole archive or ends with one error banner and status 1,
// having listed nothing; none is ended by a signal with nothing said.
TEST_F(List, UnderAnAddressSpaceLimit) {
#ifdef VAULTON_SANITIZED
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than any of these limits";
#endif
  WriteFile(d / "t.vtn", Tree());
  for (unsigned long mib = 96; mib <= 320; mib += 16) {
    SCOPED_TRACE(mib);
    RunOptions o;
    o.address_space_limit = mib << 20;
    RunResult r = RunIn(d.path(), {"list", "--password", kPassword, "t.vtn"}, o);
    if (r.status == 0) {
      EXPECT_EQ(r.out, "t/\nt/f\nt/ln\nt/hard\n\"t/\\x1b]0;x\\a\"\n");
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_THAT(StripAnsi(r.err), ::testing::MatchesRegex("ERROR: [^\n]+\n")) << r.err;
    }
  }
}

}  // namespace
}  // namespace vaulton::testing
