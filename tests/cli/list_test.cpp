#include <gtest/gtest.h>

#include "file_cmds.hpp"
#include "support/tar.hpp"

namespace vaulton::testing {
namespace {

using testing::MakeTar;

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

}  // namespace
}  // namespace vaulton::testing
