// The hash and hashes handlers, run in a forked child (they end the process
// on failure) with standard output and error captured.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "cli/app/command.hpp"
#include "format/format.hpp"
#include "support/process.hpp"

namespace vaulton::cli {
namespace {

// Tests hashing, checking and the list of algorithms at two levels. Handlers are called directly
// in a forked child, whose exit status and two streams come back as an Outcome; the other tests
// run the program itself and look at its RunResult. Expected results are exact text, digests
// worked out by Python and b3sum, or what the coreutils checkers print for the same lists. Files
// are made in a temporary directory that is also the child's working directory, so the relative
// names given as arguments are the names expected in the output. Redirected supplies the run
// options where output must carry no colour.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Takes over `fd` and closes it at the end. End of file comes only once every write end of the
// pipe is closed, so the parent must close its own copies before calling this.
std::string Drain(int fd) {
  std::string s;
  char buf[4096];
  // Signed, so that the -1 of a failed read ends the loop just as the 0 at end of file does. Bytes
  // are appended by count, which keeps NUL bytes in the result.
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

// Runs `fn` in a child whose standard output and error are pipes, in `cwd`,
// optionally as the unprivileged user "nobody".
Outcome RunHandler(const std::function<void()>& fn, const std::string& cwd, bool unprivileged = false) {
  // Index 0 is the read end and index 1 the write end. The child moves the write ends onto
  // descriptors 1 and 2 and then closes the four originals.
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  // The handler may end its process, which would take the whole test run with it, so it gets a
  // process of its own.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(err[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Changing directory in the child leaves the parent's working directory alone. Statuses 90 and
    // 91 mark a failed setup, apart from the 0 and 1 the tests expect of a handler.
    if (::chdir(cwd.c_str()) != 0) ::_exit(90);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. When the tests do not run as root this step is skipped and the handler keeps the
    // current user.
    if (unprivileged && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(91);
    }
    // A handler that returns counts as success, status 0; one that ends the process sets its own
    // status. `_exit` runs no exit handlers and flushes no stdio buffers, so the buffers copied
    // from the parent are not written twice.
    fn();
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  // Both pipes are read to their end before waitpid: a child blocked on a full pipe would never
  // exit, and the parent would wait for ever.
  Outcome o;
  o.out = Drain(out[0]);
  o.err = Drain(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status and gives -1, which no test takes for a result
  // of the handler.
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

// The digest of zero bytes, so it fits every empty file whatever its name. The tests create empty
// files to get a known digest without computing one.
constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// GoogleTest builds a new fixture object for each TEST_F, so every test starts with a `dir_` of
// its own and no files left from another.
class HashCommandTest : public ::testing::Test {
 protected:
  // Calls the handler with default options, which the expected lines show to mean SHA256. The
  // lambda may capture by reference because RunHandler does not return before the child has ended.
  Outcome Hash(const Args& args, bool unprivileged = false) {
    return RunHandler([&] { runHash(HashOptions{}, args); }, dir_.path(), unprivileged);
  }
  testing::TempDir dir_;
};

TEST_F(HashCommandTest, PrintsOneSha256LinePerFile) {
  testing::WriteFile(dir_ / "empty.txt", "");
  testing::WriteFile(dir_ / "abc.txt", "abc");
  // The pattern matches both files, yet empty.txt must appear once, at the place where it was
  // first named. Hence empty.txt comes before abc.txt, and two lines are expected, not three.
  Outcome o = Hash({"empty.txt", "*.txt"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, format::HashLine("SHA256", Name("empty.txt"), kEmptySha256) +
                       format::HashLine("SHA256", Name("abc.txt"),
                                        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST_F(HashCommandTest, AFailedFileDoesNotStopTheOthers) {
  ::chmod(dir_.path().c_str(), 0755);
  testing::WriteFile(dir_ / "a-secret.txt", "no");
  testing::WriteFile(dir_ / "b-open.txt", "");
  // Mode 0600 shuts out the user the child switches to, while 0644 lets it read the other file.
  // The directory itself was opened with 0755 so that this user can enter it and list the names.
  ASSERT_EQ(::chmod((dir_ / "a-secret.txt").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((dir_ / "b-open.txt").c_str(), 0644), 0);
  Outcome o = Hash({"*.txt"}, /*unprivileged=*/true);
  // Status 91 comes from RunHandler, not from the handler. Checking it first keeps a failed switch
  // of user from looking like a wrong hash result.
  ASSERT_NE(o.status, 91) << "cannot drop privileges";
  // One unreadable file makes the whole run fail, even though the line for b-open.txt is still
  // printed.
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, format::ErrorLine("a-secret.txt: failed to open file: open a-secret.txt: permission denied"));
  EXPECT_EQ(o.out, format::HashLine("SHA256", Name("b-open.txt"), kEmptySha256));
}

TEST_F(HashCommandTest, NothingToHash) {
  testing::WriteFile(dir_ / "target.txt", "x");
  // The link points to a file that exists, so the skip must come from its being a link and not
  // from a dangling target.
  ASSERT_EQ(::symlink("target.txt", (dir_ / "link.txt").c_str()), 0);
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"link.txt"}, format::ErrorLine("link.txt: skipped (symbolic link)") + format::ErrorLine("No files to hash")},
      {{"*.none"}, format::ErrorLine("No files to hash")},
      {{"missing.txt"},
       format::ErrorLine("missing.txt: no such file or directory") +
           format::ErrorLine("No files to hash")},
      {{"../*.txt"},
       format::ErrorLine(R"(invalid pattern "../*.txt": path traversal not allowed in pattern: ../*.txt)") +
           format::ErrorLine("No files to hash")},
  };
  // In each case the argument's own message, if it has one, comes before the closing "No files to
  // hash". A pattern without matches has none, while a plain name that does not exist does.
  for (const auto& c : cases) {
    Outcome o = Hash(c.args);
    EXPECT_EQ(o.status, 1) << c.args[0];
    EXPECT_EQ(o.out, "") << c.args[0];
    EXPECT_EQ(o.err, c.err) << c.args[0];
  }
}

// An argument that is not a valid pattern is the file of that name where
// there is one; otherwise it fails alone, and the other files are hashed.
TEST_F(HashCommandTest, AnInvalidPatternFailsThatArgumentAlone) {
  testing::WriteFile(dir_ / "target.txt", "");
  testing::WriteFile(dir_ / "report [draft.txt", "abc");
  testing::WriteFile(dir_ / "b1", "");
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // Five arguments cover the ways to be resolved: a plain name, a refused pattern, a broken
  // pattern that names a file, a broken pattern that names nothing, and "b[1]", which as a valid
  // pattern matches b1. Three files are hashed, in argument order, and two errors make the status
  // 1.
  Outcome o = Hash({"target.txt", "../*.txt", "report [draft.txt", "miss[ing", "b[1]"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, format::HashLine("SHA256", Name("target.txt"), kEmptySha256) +
                       format::HashLine("SHA256", Name("report [draft.txt"), abc) +
                       format::HashLine("SHA256", Name("b1"), kEmptySha256));
  EXPECT_EQ(o.err,
            format::ErrorLine(R"(invalid pattern "../*.txt": path traversal not allowed in pattern: ../*.txt)") +
                format::ErrorLine(R"(invalid pattern "miss[ing": syntax error in pattern)"));

  // Alone, the name with the unclosed bracket succeeds with nothing on standard error, so falling
  // back to the file of that name is not reported as a pattern error.
  o = Hash({"report [draft.txt"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, format::HashLine("SHA256", Name("report [draft.txt"), abc));
}

TEST(HashesCommandTest, ListsEveryAlgorithmAndMarksTheWeakOnes) {
  // The list depends on no file, so the current directory will do. The comparison is exact: a new
  // algorithm or another order needs a change here too.
  Outcome o = RunHandler([] { runHashes(NoOptions{}, {}); }, ".");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out,
            "Available hash algorithms:\n"
            "  - blake2b256\n"
            "  - blake2b384\n"
            "  - blake2b512\n"
            "  - blake2s256\n"
            "  - blake3\n"
            "  - md4 (weak - not recommended)\n"
            "  - md5 (weak - not recommended)\n"
            "  - ripemd160\n"
            "  - sha1 (weak - not recommended)\n"
            "  - sha224\n"
            "  - sha256\n"
            "  - sha3-224\n"
            "  - sha3-256\n"
            "  - sha3-384\n"
            "  - sha3-512\n"
            "  - sha384\n"
            "  - sha512\n"
            "  - sha512-224\n"
            "  - sha512-256\n"
            "  - tiger\n"
            "  - tiger2\n");
}

// Through the binary: the command tree reaches the handlers.
TEST(HashCommandProcessTest, HashAndHashesFromTheCommandLine) {
  testing::TempDir dir;
  testing::WriteFile(dir / "empty.txt", "");
  testing::RunOptions in_dir;
  in_dir.cwd = dir.path();

  // A named file that is missing fails the run; the others are still hashed.
  testing::RunResult r = testing::RunVaulton({"hash", "missing.txt", "*.txt"}, in_dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, format::HashLine("SHA256", Name("empty.txt"), kEmptySha256));
  EXPECT_EQ(r.err, format::ErrorLine("missing.txt: no such file or directory"));

  r = testing::RunVaulton({"hash", "*.none"}, in_dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, format::ErrorLine("No files to hash"));

  r = testing::RunVaulton({"hashes"});
  EXPECT_EQ(r.status, 0);
  // Only the start, one marked entry and the end are checked here; the full text is compared in
  // ListsEveryAlgorithmAndMarksTheWeakOnes.
  EXPECT_TRUE(r.out.starts_with("Available hash algorithms:\n  - blake2b256\n")) << r.out;
  EXPECT_NE(r.out.find("  - md4 (weak - not recommended)\n"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("  - tiger2\n")) << r.out;

  // The command takes no arguments: an extra one fails the run before the list is printed.
  r = testing::RunVaulton({"hashes", "extra"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}


// Output written to a file or a pipe, as a script redirects it: no colour.
testing::RunOptions Redirected(const std::string& cwd) {
  testing::RunOptions opts;
  opts.cwd = cwd;
  // CLICOLOR_FORCE asks for colour even where the output is not a terminal, so a value inherited
  // from the environment has to go.
  opts.unset_env = {"CLICOLOR_FORCE"};
  return opts;
}

// "LABEL(name) = digest" lines, keyed by algorithm label and name.
std::map<std::pair<std::string, std::string>, std::string> ParseHashLines(const std::string& out) {
  // Lines of another form are dropped silently and a repeated key keeps its last digest. Callers
  // should therefore check the number of entries, as the algorithm test does.
  std::map<std::pair<std::string, std::string>, std::string> lines;
  std::istringstream in(out);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    // The whole line must match, and the greedy middle group lets a name contain parentheses.
    // "SHA256(a(1)) = 00ff" gives the key {"SHA256", "a(1)"} and the value "00ff".
    if (std::regex_match(line, m, std::regex(R"(([A-Za-z0-9-]+)\((.*)\) = ([0-9a-f]+))"))) lines[{m[1], m[2]}] = m[3];
  }
  return lines;
}

// Every name `hashes` lists, through -a, against other implementations:
// Python's hashlib, b3sum, and the published vectors where neither has the
// algorithm (MD4, Tiger, Tiger2).
TEST(HashAlgorithmTest, EveryListedNameAgreesWithIndependentImplementations) {
  testing::TempDir dir;
  // The length is odd, so it is no multiple of an even block size and hashing ends on a partial
  // block after many full ones.
  std::string longInput(100003, '\0');
  // i * 7 alone would repeat every 256 bytes; adding i / 253 shifts the pattern so that blocks
  // differ. For i = 253 the byte is (1771 + 1) & 0xff = 236.
  for (size_t i = 0; i < longInput.size(); ++i) longInput[i] = static_cast<char>((i * 7 + i / 253) & 0xff);
  testing::WriteFile(dir / "empty", "");
  testing::WriteFile(dir / "abc", "abc");
  testing::WriteFile(dir / "long", longInput);

  // Keys are the name as `hashes` prints it and the file. Pairs may be absent, as ("tiger2",
  // "abc") is, but every listed algorithm needs at least one entry from here, Python or b3sum.
  std::map<std::pair<std::string, std::string>, std::string> want = {
      {{"md4", "empty"}, "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {{"md4", "abc"}, "a448017aaf21d8525fc10ae87aa6729d"},
      {{"tiger", "empty"}, "3293ac630c13f0245f92bbb1766e16167a4e58492dde73f3"},
      {{"tiger", "abc"}, "2aab1484e8c158f2bfb8c5ff41b57a525129131c957b5f93"},
      {{"tiger2", "empty"}, "4441be75f6018773c206c22745374b924aa8313fef919f41"},
  };
  // Prints one line per file and algorithm: name, file, digest. The keys must be spelled as
  // `hashes` lists them, or the digests are never looked up.
  const std::string python = R"(import hashlib, sys
algorithms = {
  "md5": hashlib.md5, "sha1": hashlib.sha1, "sha224": hashlib.sha224, "sha256": hashlib.sha256,
  "sha384": hashlib.sha384, "sha512": hashlib.sha512,
  "sha512-224": lambda d: hashlib.new("sha512_224", d), "sha512-256": lambda d: hashlib.new("sha512_256", d),
  "sha3-224": hashlib.sha3_224, "sha3-256": hashlib.sha3_256, "sha3-384": hashlib.sha3_384,
  "sha3-512": hashlib.sha3_512, "blake2s256": hashlib.blake2s,
  "blake2b256": lambda d: hashlib.blake2b(d, digest_size=32),
  "blake2b384": lambda d: hashlib.blake2b(d, digest_size=48), "blake2b512": hashlib.blake2b,
  "ripemd160": lambda d: hashlib.new("ripemd160", d),
}
for f in sys.argv[1:]:
  data = open(f, "rb").read()
  for name, make in algorithms.items():
    print(name, f, make(data).hexdigest())
)";
  testing::RunOptions in_dir;
  in_dir.cwd = dir.path();
  testing::RunResult py = testing::RunProgram({"/usr/bin/python3", "-c", python, "empty", "abc", "long"}, in_dir);
  // hashlib.new raises an error for an algorithm the local Python lacks, ripemd160 for example.
  // The script then ends with a non-zero status and the test stops with its message.
  ASSERT_EQ(py.status, 0) << py.err;
  std::istringstream pyLines(py.out);
  // Fields are split at white space, which works because none of the three file names contains a
  // blank.
  for (std::string name, file, digest; pyLines >> name >> file >> digest;) want[{name, file}] = digest;
  for (const char* file : {"empty", "abc", "long"}) {
    testing::RunResult b3 = testing::RunProgram({"/usr/bin/b3sum", "--no-names", file}, in_dir);
    ASSERT_EQ(b3.status, 0) << b3.err;
    // A BLAKE3 digest is 32 bytes, 64 hex digits; the cut drops the line feed after it.
    want[{"blake3", file}] = b3.out.substr(0, 64);
  }

  testing::RunResult listed = testing::RunVaulton({"hashes"});
  std::istringstream names(listed.out);
  std::smatch m;
  // The two sets must be equal at the end. An algorithm added to the program without an
  // independent digest for it then fails the test instead of passing unchecked.
  std::set<std::string> listedNames, checked;
  for (std::string line; std::getline(names, line);) {
    // Skips the heading and takes the name up to the first blank: "  - md4 (weak - not
    // recommended)" gives "md4".
    if (!std::regex_match(line, m, std::regex(R"(  - (\S+).*)"))) continue;
    const std::string name = m[1];
    listedNames.insert(name);
    SCOPED_TRACE(name);
    testing::RunResult r = testing::RunVaulton({"hash", "-a", name, "empty", "abc", "long"}, Redirected(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto got = ParseHashLines(r.out);
    ASSERT_EQ(got.size(), 3u) << r.out;
    for (const auto& [key, digest] : got) {
      // Looked up by the listed name and not by the label in the output line, since the two may be
      // written differently. Only the file name comes from the parsed key.
      auto expected = want.find({name, key.second});
      if (expected == want.end()) continue;
      EXPECT_EQ(digest, expected->second) << key.second;
      // Reached after a comparison, whether or not the digests agreed: a mismatch has already been
      // reported by the EXPECT above.
      checked.insert(name);
    }
  }
  // Every listed algorithm met at least one independent answer.
  EXPECT_EQ(checked, listedNames);
}

// What a script does with the output: the coreutils checkers read it back,
// hostile names included (a backslash, a line feed, a carriage return, a
// tab, an escape, a "[" that makes no pattern, invalid UTF-8), and
// hash --check prints what they print.
TEST(HashAlgorithmTest, CoreutilsCheckersAcceptTheOutput) {
  testing::TempDir dir;
  const std::vector<std::string> files = {"t.txt",      "back\\slash",  "line\nfeed", "sp ace (x).txt",
                                          "tab\there",  "car\rriage",   "e\033[31mred", "br[acket",
                                          "u\xff\xfe", "m\\x\ry\nz", "(p) = x)"};
  // Each file has its own content, so a digest printed beside the wrong name fails the check.
  for (size_t i = 0; i < files.size(); ++i) testing::WriteFile(dir / files[i], "content " + std::to_string(i));

  const struct {
    // Empty means no flag, and so the default algorithm. "SHA1" in capitals shows that case does
    // not matter, and the three BLAKE2b sizes share one checker that is given no length and must
    // find it in the lines.
    std::vector<std::string> algorithm;  // the -a flag, if any
    std::string checker;
  } cases[] = {
      {{}, "/usr/bin/sha256sum"},
      {{"-a", "md5"}, "/usr/bin/md5sum"},
      {{"-a", "SHA1"}, "/usr/bin/sha1sum"},
      {{"--algorithm", "sha224"}, "/usr/bin/sha224sum"},
      {{"-a", "sha384"}, "/usr/bin/sha384sum"},
      {{"-a", "sha512"}, "/usr/bin/sha512sum"},
      {{"-a", "blake2b512"}, "/usr/bin/b2sum"},
      {{"-a", "blake2b384"}, "/usr/bin/b2sum"},
      {{"-a", "blake2b256"}, "/usr/bin/b2sum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.checker + (c.algorithm.empty() ? "" : " " + c.algorithm[1]));
    std::vector<std::string> args = {"hash"};
    args.insert(args.end(), c.algorithm.begin(), c.algorithm.end());
    // The names are passed one by one, so the file "sums", which the shell-like redirection
    // creates in the same directory, is not among those hashed.
    args.insert(args.end(), files.begin(), files.end());
    testing::RunOptions opts = Redirected(dir.path());
    opts.stdout_path = dir / "sums";
    testing::RunResult r = testing::RunVaulton(args, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string sums = testing::ReadFile(dir / "sums");
    // No colour (an escape byte in a name is the name's own).
    for (std::string_view colour : {format::kCyan, format::kGreen, format::kReset}) {
      EXPECT_EQ(sums.find(colour), std::string::npos) << sums;
    }

    testing::RunOptions check;
    check.cwd = dir.path();
    // With --strict a badly formatted line also makes the checker fail; without it, such a line
    // would only cause a warning.
    testing::RunResult ok = testing::RunProgram({c.checker, "--strict", "-c", "sums"}, check);
    EXPECT_EQ(ok.status, 0) << sums << ok.out << ok.err;
    // One result line per file. Counting line feeds works even with "line\nfeed" in the list, as
    // the checker escapes that name when printing it.
    EXPECT_EQ(std::count(ok.out.begin(), ok.out.end(), '\n'), static_cast<long>(files.size())) << ok.out;

    std::vector<std::string> checkArgs = {"hash", "--check", "sums"};
    // Placed right after the command name, which gives for instance: hash -a md5 --check sums.
    checkArgs.insert(checkArgs.begin() + 1, c.algorithm.begin(), c.algorithm.end());
    testing::RunResult own = testing::RunVaulton(checkArgs, Redirected(dir.path()));
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_EQ(own.out, ok.out);
    EXPECT_EQ(own.err, "");
  }
}

// hash --check against sha256sum -c on the same lists, line for line and
// in the exit status: the forms of a line, what makes one misformatted, and
// every way a listed file fails.
TEST(HashCheckTest, AgreesWithSha256sum) {
  testing::TempDir dir;
  const std::string e = kEmptySha256;
  std::string upper = e;
  // Subtracting 32 turns 'a' to 'f' into capitals in ASCII and leaves the digits alone.
  std::ranges::transform(upper, upper.begin(), [](char c) { return c >= 'a' && c <= 'f' ? char(c - 32) : c; });
  // All of these files are empty, so the one digest `e` is right for each and a failure can only
  // come from how the name was read.
  for (const std::string name : {"empty", " lead", "*star", "-", "paren)x", "t\tab", "c\rr", "b\\s", "n\nl",
                                 "e\033[31m", "u\xff"}) {
    testing::WriteFile(dir / name, "");
  }
  // "full" has content, so `e` is wrong for it. Together with the directory "d", the link to
  // "full" and a name that does not exist, this supplies the ways a listed file can fail.
  testing::WriteFile(dir / "full", "hi\n");
  std::filesystem::create_directory(dir / "d");
  ASSERT_EQ(::symlink("full", (dir / "link").c_str()), 0);
  using namespace std::string_literals;
  // As long as a SHA-256 digest but not hexadecimal, so a line that starts with it is
  // misformatted.
  const std::string z(64, 'z');
  // No expected text is stored: sha256sum's answer to the same list is the expectation. The NUL
  // case needs the `s` suffix, because a plain literal would be cut at its first NUL when turned
  // into a string.
  const struct {
    const char* what;
    std::string list;
  } cases[] = {
      {"two blanks", e + "  empty\n"},
      {"binary mark", e + " *empty\n"},
      {"one blank", e + " empty\n"},
      {"one blank, then two", e + " empty\n" + e + "  empty\n"},
      {"two blanks, then one", e + "  empty\n" + e + " empty\n"},
      {"a misformatted line decides nothing", z + " empty\n" + e + "  lead\n"},
      {"leading blank in the name", e + "   lead\n"},
      {"tab separator", e + "\tempty\n" + e + "\t empty\n"},
      {"upper-case digest", upper + "  empty\n"},
      {"tagged", "SHA256(empty) = " + e + "\nSHA256 (empty) = " + e + "\nSHA256  (empty) = " + e + "\n"},
      {"tagged, last paren ends the name", "SHA256(paren)x) = " + e + "\n"},
      {"tagged, blanks around", "  SHA256(empty)\t=\t" + e + "\nSHA256(empty)=" + e + "\nSHA256(empty) = " + e + " \n"},
      {"tagged, other algorithm or case", "MD5(empty) = d41d8cd98f00b204e9800998ecf8427e\nsha256(empty) = " + e +
                                              "\nSHA2560(empty) = " + e + "\nSHA256() = " + e + "\n"},
      {"line ends", e + "  empty\r\n" + e + "  empty\r\r\n" + e + "  empty\r"},
      {"no final line feed", e + "  empty"},
      {"comments and blank lines", "#x\n\n #x\n" + e + "  empty\n"},
      {"escaped names", "\\" + e + "  b\\\\s\n\\SHA256(c\\rr) = " + e + "\n\\" + e + "  n\\nl\n"},
      {"bad escapes", "\\" + e + "  b\\s\n\\" + e + "  b\\\n\\\n" + e + "  empty\n"},
      {"raw hostile names", e + "  t\tab\n" + e + "  c\rr\n" + e + "  e\033[31m\n" + e + "  u\xff\n" + e + "  b\\s\n"},
      {"NUL bytes", e + "  empty\0junk\n"s + "SHA256(empty) = "s + e + "\0junk\nSHA256(emp\0ty) = "s + e +
                        "\n\0"s + e + "  empty\n\\"s + e + "  emp\0ty\n"s},
      {"a file named -, and standard input", e + "  ./-\n" + e + "  -\n"},
      {"names a blank or a star", e + "  *star\n" + e + " *star\n" + e + "  \n" + e + "   \n"},
      {"digest too short or too long", e.substr(1) + "  empty\n" + e + "0  empty\n" + e + "  empty\n"},
      {"failures", e + "  nope\n" + e + "  full\n" + e + "  d\n" + e + "  link\n" + e + "  empty\n"},
      {"nothing to check", "\n\n#only\n"},
      {"only misformatted lines", "hello\nSHA1(x) = abc\n"},
  };
  testing::RunOptions opts = Redirected(dir.path());
  // The list with a line for "-" makes both programs read standard input. Empty input has the
  // digest `e`, so that line passes.
  opts.stdin_data = "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::WriteFile(dir / "list", c.list);
    testing::RunResult want = testing::RunProgram({"/usr/bin/sha256sum", "-c", "list"}, opts);
    testing::RunResult got = testing::RunVaulton({"hash", "-c", "list"}, opts);
    // Standard output and status must agree; standard error is only shown on failure, since the
    // wording differs. SaysWhatFailed checks that text.
    EXPECT_EQ(got.out, want.out) << want.err << got.err;
    EXPECT_EQ(got.status, want.status) << want.err << got.err;
  }

  // Several lists, one missing; the form of plain lines carries over from
  // one list to the next. A list on standard input may not name "-"; a
  // list in a file may, and that line reads standard input.
  testing::WriteFile(dir / "one", e + " empty\n");
  testing::WriteFile(dir / "two", e + "  empty\n");
  // The first digest is that of "hi\n", which is what the {"dash"} run below feeds to standard
  // input.
  testing::WriteFile(dir / "dash", "98ea6e4f216f2fb4b69fff9b3a44842c38686ca685f3f55dc48c5d3fb1107be4  -\n" + e + "  empty\n");
  // "one" and "two" are tried in both orders because the form of the first plain line affects how
  // later ones are read. The names "missing" and "d" show what a list that cannot be read does to
  // the lists after it.
  const struct {
    std::vector<std::string> args;
    std::string in;
  } runs[] = {
      {{"one", "two"}, ""},
      {{"two", "one"}, ""},
      {{"two", "missing", "d", "one"}, ""},
      {{"dash"}, "hi\n"},
      {{"-"}, testing::ReadFile(dir / "dash")},
      {{"-", "two"}, e + "  empty\nnot a line\n" + e + "  full\n"},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    testing::RunOptions in = opts;
    in.stdin_data = r.in;
    std::vector<std::string> checker = {"/usr/bin/sha256sum", "-c"}, own = {"hash", "-c"};
    checker.insert(checker.end(), r.args.begin(), r.args.end());
    own.insert(own.end(), r.args.begin(), r.args.end());
    testing::RunResult want = testing::RunProgram(checker, in);
    testing::RunResult got = testing::RunVaulton(own, in);
    EXPECT_EQ(got.out, want.out) << want.err << got.err;
    EXPECT_EQ(got.status, want.status) << want.err << got.err;
  }
}

// What hash --check says on standard error: a banner for each file that
// cannot be read, the checkers' closing counts as warnings, and an error for
// a list with nothing to check or that cannot be read.
TEST(HashCheckTest, SaysWhatFailed) {
  testing::TempDir dir;
  const std::string e = kEmptySha256;
  testing::WriteFile(dir / "empty", "");
  testing::WriteFile(dir / "full", "hi\n");
  // Two misformatted lines, one match, one wrong digest and one absent file: these give the counts
  // 2, 1 and 1 in the warnings below, in singular and plural.
  testing::WriteFile(dir / "list", "garbage\n" + e + "  empty\n" + e + "  full\n" + e + "  nope\nmore garbage\n");
  testing::WriteFile(dir / "none", "# nothing\n");
  testing::RunResult r = testing::RunVaulton({"hash", "-c", "list", "none", "absent"}, Redirected(dir.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "empty: OK\nfull: FAILED\nnope: FAILED open or read\n");
  // Results go to standard output, everything else to standard error. The error for "nope"
  // precedes the counts of its list, and the two bad lists follow in argument order.
  EXPECT_EQ(r.err, "ERROR: nope: failed to open file: open nope: no such file or directory\n"
                   "WARNING: 2 lines are improperly formatted\n"
                   "WARNING: 1 listed file could not be read\n"
                   "WARNING: 1 computed checksum did NOT match\n"
                   "ERROR: none: no properly formatted checksum lines found\n"
                   "ERROR: absent: open absent: no such file or directory\n");

  // All well: status 0 and nothing on standard error; -a picks the
  // algorithm and its label.
  testing::WriteFile(dir / "md5", "MD5(empty) = d41d8cd98f00b204e9800998ecf8427e\n"
                                  "764efa883dda1e11db47671c4a3bbd9e  full\n");
  r = testing::RunVaulton({"hash", "-a", "md5", "-c", "md5"}, Redirected(dir.path()));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "empty: OK\nfull: OK\n");
  EXPECT_EQ(r.err, "");
  // Without -a the algorithm is SHA256: the MD5 label does not fit, and the 32 digits of the plain
  // line are too few for the 64 expected. No usable line is left, which is an error.
  r = testing::RunVaulton({"hash", "-c", "md5"}, Redirected(dir.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: md5: no properly formatted checksum lines found\n");
}

// "-" is standard input, labelled "-" as the checkers label it, even where
// a file named "-" exists; listed once, at its first place.
TEST(HashCommandProcessTest, DashIsStandardInput) {
  testing::TempDir dir;
  testing::WriteFile(dir / "-", "a file named dash");
  testing::WriteFile(dir / "empty", "");
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  testing::RunOptions opts = Redirected(dir.path());
  opts.stdin_data = "abc";
  // Repeated arguments give no second line. The file named "-" holds other text than standard
  // input, so the digest shows which of the two was read.
  testing::RunResult r = testing::RunVaulton({"hash", "empty", "-", "empty", "-"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "SHA256(empty) = " + std::string(kEmptySha256) + "\nSHA256(-) = " + abc + "\n");

  // Even after "--", which ends the options, "-" still means standard input.
  r = testing::RunVaulton({"hash", "--", "-"}, opts);
  EXPECT_EQ(r.out, "SHA256(-) = " + abc + "\n");
  // Shows that sha256sum uses the same label and digest; its tagged form differs only in the blank
  // before the parenthesis.
  testing::RunResult checker = testing::RunProgram({"/usr/bin/sha256sum", "--tag", "-"}, opts);
  EXPECT_EQ(checker.out, "SHA256 (-) = " + abc + "\n");

  // The file itself, by another form of its name.
  r = testing::RunVaulton({"hash", "./-"}, opts);
  EXPECT_EQ(r.status, 0);
  // The 11 characters are exactly the label "SHA256(./-)". The digest itself is not spelled out,
  // only required not to be that of standard input.
  EXPECT_EQ(r.out.substr(0, 11), "SHA256(./-)");
  EXPECT_EQ(r.out.find(abc), std::string::npos);
}

// On a terminal, names are never written raw: hash lines and check results
// show them escaped.
TEST(HashCommandProcessTest, NamesStayEscapedOnATerminal) {
  testing::TempDir dir;
  // Written raw, the part up to \a is a terminal sequence that sets the window title. The "[" at
  // the end also makes the name an invalid pattern, so it must be taken as a file name.
  const std::string name = "e\033]0;x\a[";
  testing::WriteFile(dir / name, "");
  testing::WriteFile(dir / "list", std::string(kEmptySha256) + "  " + name + "\n");
  testing::RunOptions terminal;
  terminal.cwd = dir.path();
  terminal.pty = true;
  terminal.pty_stdout = true;
  // With colour off, an escape byte found in the output can only have come from the name, which is
  // what the searches for '\033' rely on.
  terminal.env = {{"NO_COLOR", "1"}};
  terminal.unset_env = {"CLICOLOR_FORCE"};
  testing::RunResult r = testing::RunVaulton({"hash", name}, terminal);
  EXPECT_EQ(r.status, 0);
  // On a terminal the output is looked for in `err`, also for lines that would otherwise go to
  // standard output. The name is expected in quotes, with \x1b and \a spelled out.
  EXPECT_NE(r.err.find("SHA256(\"e\\x1b]0;x\\a[\") = "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\033'), std::string::npos) << r.err;
  r = testing::RunVaulton({"hash", "-c", "list"}, terminal);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("\"e\\x1b]0;x\\a[\": OK"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\033'), std::string::npos) << r.err;
}

TEST(HashAlgorithmTest, UnknownNameIsRefusedBeforeAnyFile) {
  testing::TempDir dir;
  testing::WriteFile(dir / "a.txt", "a");
  testing::RunOptions in_dir;
  in_dir.cwd = dir.path();
  // The listed spelling is "sha256", so the hyphen makes the name unknown; the message shows it in
  // lower case. No error for missing.txt is expected, as the files are not looked at.
  testing::RunResult r = testing::RunVaulton({"hash", "-a", "SHA-256", "a.txt", "missing.txt"}, in_dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, format::ErrorLine("unsupported hash algorithm: sha-256 (see 'vaulton hashes')"));
}

// Colour follows the streams; NO_COLOR wins over CLICOLOR_FORCE. Without
// colour the lines keep their text.
TEST(HashCommandProcessTest, ColourOnlyWhereAsked) {
  testing::TempDir dir;
  testing::WriteFile(dir / "empty.txt", "");
  const std::string line = "SHA256(empty.txt) = " + std::string(kEmptySha256) + "\n";
  const std::string error = "ERROR: missing.txt: no such file or directory\n";

  testing::RunOptions noColour;
  noColour.cwd = dir.path();
  noColour.env = {{"NO_COLOR", "1"}};  // CLICOLOR_FORCE=1 stays set
  testing::RunResult r = testing::RunVaulton({"hash", "empty.txt", "missing.txt"}, noColour);
  EXPECT_EQ(r.out, line);
  EXPECT_EQ(r.err, error);

  // Here neither variable asks for anything: the output is plain because the streams are not
  // terminals.
  r = testing::RunVaulton({"hash", "empty.txt", "missing.txt"}, Redirected(dir.path()));
  EXPECT_EQ(r.out, line);
  EXPECT_EQ(r.err, error);

  // On a terminal, colour without being asked.
  testing::RunOptions terminal;
  terminal.cwd = dir.path();
  terminal.pty = true;
  terminal.pty_stdout = true;
  terminal.unset_env = {"CLICOLOR_FORCE"};
  r = testing::RunVaulton({"hash", "empty.txt"}, terminal);
  EXPECT_EQ(r.status, 0);
  // Only the label up to the parenthesis is coloured, and the reset comes before the file name.
  EXPECT_NE(r.err.find("\033[36mSHA256(\033[0m"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vaulton::cli
