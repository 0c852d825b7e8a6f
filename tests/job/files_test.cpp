// Containers on disk: the streamed file operations, opening one whole,
// WriteFileAtomic, removal and output naming.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/activity.hpp"
#include "base/fs.hpp"
#include "base/path.hpp"
#include "container/container.hpp"
#include "container/v6.hpp"
#include "job/atomic_file.hpp"
#include "job/files.hpp"
#include "job/job.hpp"
#include "support/file_runs.hpp"
#include "support/fs.hpp"
#include "support/random_stream.hpp"
#include "support/whole_container.hpp"
#include "support/pattern.hpp"

namespace vaulton::job {
namespace {

// How an output is held until its commit. The named fallback is forced
// through the seam the binary reads.
enum class Holding { kUnnamed, kNamed };
// Creates an output for target in the requested way. The environment variable is set just around
// the creation and cleared before returning, so later files in the same process fall back to the
// ordinary choice; writing and committing happen after it is gone.
Result<AtomicFile> CreateHeld(const std::string& target, Holding holding) {
  if (holding == Holding::kNamed) ::setenv("VAULTON_TEST_HOLDING", "named", 1);
  auto file = AtomicFile::Create(target);
  ::unsetenv("VAULTON_TEST_HOLDING");
  return file;
}

using testing::DecryptFile;
using testing::EncryptFileWithOptions;
using namespace vaulton::container;

namespace fs = std::filesystem;
using memzero::AsBytes;
using memzero::SecretBytes;
using testing::ScopedRandom;
using testing::OpenWhole;
using testing::PatternBytes;

const auto kKey = AsBytes("correct horse battery staple");
// 1 << 20 is 1048576 bytes. Test sizes are given as multiples of it plus a few bytes, so that the
// last stretch of content is a short one.
constexpr size_t kMiB = size_t{1} << 20;


// An existing file is emptied and rewritten in place, so it keeps its inode, owner and mode; a new
// one gets its mode from the umask.
void Write(const std::string& p, std::span<const uint8_t> data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}
void Write(const std::string& p, std::string_view text) { Write(p, AsBytes(text)); }

// A file that cannot be opened reads as empty. Comparing with non-empty content therefore also
// catches a missing file, but for empty content the tests need the mode or the folder listing as
// well.
std::vector<uint8_t> Read(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Keeps the set-ID and sticky bits along with the permissions, and gives 0 when the path cannot be
// examined. It follows symbolic links, so the mode is that of the target.
unsigned Mode(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class FilesTest : public ::testing::Test {
 protected:
  std::string P(std::string_view name) const { return path::Join(dir_, name); }
  // Names in the folder, sorted; temporary files show up here.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    // Directory iteration has no fixed order, hence the sort before lists are compared. Hidden
    // names are included, which is what makes a leftover temporary file fail a test.
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir tmp_;
  // Initialised from tmp_, so it has to stay declared after it: members are built in declaration
  // order.
  std::string dir_ = tmp_.path();
};

// Expects a failure with exactly this message and no output path. The ASSERT leaves just this
// helper, not the calling test, which goes on with its own checks of the folder.
void ExpectError(const FileResult& r, const std::string& message) {
  ASSERT_FALSE(r.status) << "expected: " << message;
  EXPECT_EQ(r.status.error().message, message);
  EXPECT_EQ(r.outputPath, "");
}

// ---- round trips ----

TEST_F(FilesTest, RoundTripsBySizeAndAlgorithm) {
  struct Case {
    size_t size;
    kdf::Algorithm algorithm;
    std::string output_name;
  };
  // Covers empty input, a single byte, and one byte more than a MiB (1048577), with both key
  // derivations. One row names the output itself instead of leaving it to be derived.
  const Case cases[] = {
      {0, kdf::Algorithm::kArgon2id, ""},     {0, kdf::Algorithm::kPBKDF2, ""},
      {1, kdf::Algorithm::kArgon2id, ""},     {1, kdf::Algorithm::kPBKDF2, "r4nd0m.vtn"},
      {kMiB + 1, kdf::Algorithm::kArgon2id, ""}, {kMiB + 1, kdf::Algorithm::kPBKDF2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes, {}", c.size, kdf::String(c.algorithm)));
    const auto content = PatternBytes(c.size);
    Write(P("notes.txt"), content);

    // An empty output name derives it from the input, notes.txt to notes.vtn; a given name is
    // placed in the input's folder. Deleting the original matters for the second half: with
    // notes.txt still there, decryption would refuse to write over it.
    auto enc = EncryptFileWithOptions(P("notes.txt"), kKey, c.algorithm, {.DeleteOriginal = true}, c.output_name);
    ASSERT_TRUE(enc.status) << enc.status.error().message;
    const std::string sealed = P(c.output_name.empty() ? "notes.vtn" : c.output_name);
    EXPECT_EQ(enc.outputPath, sealed);
    EXPECT_EQ(Mode(sealed), 0600u);
    // The container is the sole entry: the original is gone and no temporary file is left.
    EXPECT_EQ(Listing(), std::vector<std::string>{path::Base(sealed)});

    // The container stores the input's own name, also under another output name.
    auto dec = DecryptFile(sealed, kKey, {.DeleteOriginal = true});
    ASSERT_TRUE(dec.status) << dec.status.error().message;
    EXPECT_EQ(dec.outputPath, P("notes.txt"));
    EXPECT_EQ(Read(P("notes.txt")), content);
    EXPECT_EQ(Mode(P("notes.txt")), 0600u);
    EXPECT_EQ(Listing(), std::vector<std::string>{"notes.txt"});
    fs::remove(P("notes.txt"));
  }
}

TEST_F(FilesTest, StreamedContainerIsTheInMemoryContainer) {
  // 2 MiB and 17 bytes, so the streaming side cannot get by with one round MiB of content.
  const auto content = PatternBytes(2 * kMiB + 17, 9);
  Write(P("stream.bin"), content);
  // Encryption draws random values, so the two containers can be equal only if both sides draw the
  // same bytes in the same order. The lambda's scope ends the first seeded source before the
  // second is installed, which restarts the stream from its beginning.
  FileResult enc = [&] {
    ScopedRandom seeded(std::string("same draws"));
    return EncryptFileWithOptions(P("stream.bin"), kKey, kdf::Algorithm::kPBKDF2, {}, "");
  }();
  ASSERT_TRUE(enc.status) << enc.status.error().message;
  ScopedRandom seeded(std::string("same draws"));
  auto in_memory = encryptV6(content, kKey, kdf::Algorithm::kPBKDF2, "stream.bin");
  ASSERT_TRUE(in_memory);
  auto on_disk = Read(P("stream.vtn"));
  // The sizes must be equal before the comparison below, which walks the length of the first range
  // and would run past the end of a shorter second one.
  ASSERT_EQ(on_disk.size(), in_memory->size());
  EXPECT_TRUE(std::equal(on_disk.begin(), on_disk.end(), in_memory->begin()));

  // And it opens whole in memory.
  auto opened = OpenWhole(P("stream.vtn"), kKey);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_TRUE(std::equal(content.begin(), content.end(), opened->Plaintext.begin(), opened->Plaintext.end()));
  EXPECT_EQ(opened->Filename, "stream.bin");
}

// ---- decryption failures of a streamed file ----

class SealedFile : public FilesTest {
 protected:
  // Builds the containers once for the suite, sparing each test a key derivation. They are shared,
  // so a test that alters bytes must work on its own copy.
  static void SetUpTestSuite() {
    content_ = new std::vector<uint8_t>(PatternBytes(2 * kMiB + 5, 3));
    auto c = encryptV6(*content_, kKey, kdf::Algorithm::kPBKDF2, "big.bin");
    ASSERT_TRUE(c);
    container_ = new std::vector<uint8_t>(c->begin(), c->end());
    auto unnamed = encryptV6(AsBytes("unnamed"), kKey, kdf::Algorithm::kPBKDF2, "");
    ASSERT_TRUE(unnamed);
    unnamed_ = new std::vector<uint8_t>(unnamed->begin(), unnamed->end());
  }
  static void TearDownTestSuite() {
    delete content_;
    delete container_;
    delete unnamed_;
  }
  static std::vector<uint8_t>* content_;
  static std::vector<uint8_t>* container_;
  // A container sealed with an empty stored name, which forces decryption to derive the output
  // name from the path of the container.
  static std::vector<uint8_t>* unnamed_;
};
std::vector<uint8_t>* SealedFile::content_ = nullptr;
std::vector<uint8_t>* SealedFile::container_ = nullptr;
std::vector<uint8_t>* SealedFile::unnamed_ = nullptr;

// Every row must end in failure with the folder and the container as they were. The two codes tell
// how far decryption got: a wrong key or a changed front fails before the content is looked at,
// while damage behind an opened front is reported as such.
TEST_F(SealedFile, TamperedOrWrongKeyLeavesNothingBehind) {
  struct Case {
    std::string what;
    std::function<void(std::vector<uint8_t>&)> change;
    std::string key;
    Code code;  // the content damaged once the front opened, else the one message
  };
  const std::string key(memzero::AsString(kKey));
  // The content is 2 MiB and 5 bytes with the tag behind it, so the byte one MiB before the end
  // lies in the second MiB of content. The last row combines a wrong key with changed content and
  // must look just like a wrong key, since the front is checked first.
  const Case cases[] = {
      {"byte in the second MiB of content", [](auto& c) { c[c.size() - kMiB] ^= 0x80; }, key, Code::kDamaged},
      {"byte of the tag", [](auto& c) { c.back() ^= 1; }, key, Code::kDamaged},
      {"cut by one byte", [](auto& c) { c.pop_back(); }, key, Code::kDamaged},
      {"one byte appended", [](auto& c) { c.push_back(0); }, key, Code::kDamaged},
      {"byte of the length block", [](auto& c) { c[20] ^= 0x80; }, key, Code::kDecryptFailed},
      {"wrong key", [](auto&) {}, key + "!", Code::kDecryptFailed},
      {"wrong key, content changed", [](auto& c) { c[c.size() - kMiB] ^= 0x80; }, key + "!", Code::kDecryptFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Copies the shared container, so a change made for one row does not reach the next row or
    // another test.
    auto bytes = *container_;
    c.change(bytes);
    Write(P("big.vtn"), bytes);
    auto r = DecryptFile(P("big.vtn"), AsBytes(c.key), {.DeleteOriginal = true});
    ExpectError(r, std::string(c.code == Code::kDamaged ? kDamaged : kDecryptFailed));
    EXPECT_EQ(r.status.error().code, c.code);
    // No big.bin and no temporary file, although content ahead of the damage may already have been
    // processed. The input also survives DeleteOriginal, which takes effect after success alone.
    EXPECT_EQ(Listing(), std::vector<std::string>{"big.vtn"});
    EXPECT_EQ(Read(P("big.vtn")), bytes);
  }
}

TEST_F(SealedFile, ExistingOutputIsNeverReplaced) {
  Write(P("big.vtn"), *container_);
  Write(P("big.bin"), "keep me");
  // The clash must cost neither file: big.bin keeps its text and the container stays, even though
  // deleting the original was asked for.
  ExpectError(DecryptFile(P("big.vtn"), kKey, {.DeleteOriginal = true}),
              fmt::format("output file already exists: {} (rename or move it before decrypting)", P("big.bin")));
  EXPECT_EQ(Read(P("big.bin")), std::vector<uint8_t>(AsBytes("keep me").begin(), AsBytes("keep me").end()));
  EXPECT_EQ(Read(P("big.vtn")), *container_);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"big.bin", "big.vtn"}));
}

TEST_F(SealedFile, OutputNamesWithoutAStoredName) {
  // The names are derived from the path as given, so they are tried
  // relative to the folder, as a user would type them.
  const fs::path previous = fs::current_path();
  // Changes the directory of the whole process. The checks in the loop are EXPECTs, so a failing
  // row still reaches the line that restores it.
  fs::current_path(dir_);
  struct Case { std::string input, output; };
  // The suffix ".vtn" is removed only in lower case and only if a name remains: "data.vtn" gives
  // "data", while "x.VTN" and a bare ".vtn" get ".decrypted" appended.
  for (const auto& c : {Case{"data.vtn", "data"}, Case{"data.bin", "data.bin.decrypted"},
                        Case{"x.VTN", "x.VTN.decrypted"}, Case{".vtn", ".vtn.decrypted"}}) {
    Write(c.input, *unnamed_);
    auto r = DecryptFile(c.input, kKey, {});
    EXPECT_TRUE(r.status) << c.input << ": " << r.status.error().message;
    EXPECT_EQ(r.outputPath, c.output);
    EXPECT_EQ(Read(c.output), std::vector<uint8_t>({'u', 'n', 'n', 'a', 'm', 'e', 'd'}));
  }
  fs::current_path(previous);
}

TEST_F(SealedFile, SizeTestComesFirst) {
  // The first 155 bytes of a valid container, with the right key, must be reported as too small
  // and not as damaged or wrongly keyed. The whole-file reader has to give the same code as the
  // streaming one.
  Write(P("small.vtn"), std::span(*container_).first(155));
  auto r = DecryptFile(P("small.vtn"), kKey, {});
  ExpectError(r, std::string(kTooSmall));
  EXPECT_EQ(r.status.error().code, Code::kTooSmall);
  auto d = OpenWhole(P("small.vtn"), kKey);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code, Code::kTooSmall);
}

// ---- refusals before any key derivation ----

TEST_F(FilesTest, InputsThatAreNotPlainFilesAreRefused) {
  Write(P("real.txt"), "x");
  // The link's target is an ordinary file that could be encrypted, so the refusal can come only
  // from the input being a link.
  ASSERT_EQ(symlink("real.txt", P("link.txt").c_str()), 0);
  ASSERT_EQ(mkdir(P("folder").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(P("pipe").c_str(), 0600), 0);  // opening it must not wait for a writer
  struct Case { std::string input, encrypt_error, decrypt_error; };
  const Case cases[] = {
      {P("link.txt"), fmt::format("refusing to encrypt symbolic link: {} (resolve it first)", P("link.txt")),
       fmt::format("refusing to decrypt symbolic link: {} (resolve it first)", P("link.txt"))},
      {P("folder"), fmt::format("refusing to encrypt non-regular file: {}", P("folder")),
       fmt::format("refusing to decrypt non-regular file: {}", P("folder"))},
      {P("pipe"), fmt::format("refusing to encrypt non-regular file: {}", P("pipe")),
       fmt::format("refusing to decrypt non-regular file: {}", P("pipe"))},
      {"/dev/null", "refusing to encrypt non-regular file: /dev/null",
       "refusing to decrypt non-regular file: /dev/null"},
      {P("missing"),
       fmt::format("failed to access input file: lstat {}: no such file or directory", P("missing")),
       fmt::format("failed to access encrypted file: lstat {}: no such file or directory", P("missing"))},
  };
  for (const auto& c : cases) {
    ExpectError(EncryptFileWithOptions(c.input, kKey, kdf::Algorithm::kPBKDF2, {}, ""), c.encrypt_error);
    ExpectError(DecryptFile(c.input, kKey, {}), c.decrypt_error);
    // Opening a container in memory goes by the same rules and must give the same text as
    // decrypting to a file.
    auto d = OpenWhole(c.input, kKey);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message, c.decrypt_error);
  }
  EXPECT_EQ(Listing(), (std::vector<std::string>{"folder", "link.txt", "pipe", "real.txt"}));
}

// Two different clashes. a.md would become a.vtn, which exists; a.vtn would become itself. The
// second also meets an existing file, so its own message shows that the comparison with the input
// path comes before the test for existence.
TEST_F(FilesTest, EncryptOutputClashes) {
  Write(P("a.md"), "markdown");
  Write(P("a.vtn"), "earlier container");
  ExpectError(EncryptFileWithOptions(P("a.md"), kKey, kdf::Algorithm::kPBKDF2, {}, ""),
              fmt::format("output file already exists: {} (rename or move it before encrypting)", P("a.vtn")));
  ExpectError(EncryptFileWithOptions(P("a.vtn"), kKey, kdf::Algorithm::kPBKDF2, {}, ""),
              fmt::format("output path equals input path: {} (rename input file or use --hide-name)", P("a.vtn")));
  EXPECT_EQ(Read(P("a.vtn")).size(), std::string_view("earlier container").size());
}

// ---- inputs and outputs that change underneath ----

// Runs `action` once, at the first draw of randomness: for the file
// operations that is after the input was opened and its size taken, and
// before its content is read or any output is created.
testpoint::RandomSource OnFirstDraw(std::function<void()> action) {
  // The returned function captures by value and cannot change its captures, and copies of it may
  // be made. Holding the flag and the stream through shared pointers lets calls update them and
  // keeps copies in step, so the action runs once in total.
  auto done = std::make_shared<bool>(false);
  auto stream = std::make_shared<testing::RandomStream>("on first draw");
  return [=](std::span<uint8_t> out) {
    // The flag is set before the action starts, so a draw made inside the action would not start
    // it again. Afterwards the draw is served from a fixed stream, and the encryption continues
    // normally.
    if (!*done) {
      *done = true;
      action();
    }
    return stream->Fill(out);
  };
}

TEST_F(FilesTest, InputChangingWhileReadIsAnError) {
  const auto content = PatternBytes(1000);
  const std::string sized = fmt::format("failed to read input file: {} changed size while being read", P("moving.txt"));
  const std::string rewritten = fmt::format("failed to read input file: {} changed while being read", P("moving.txt"));
  struct Case { std::string what; std::function<void(const std::string&)> change; std::string message; };
  // Starting from 1000 bytes, the first row leaves 1004 and the second 10, which the size gives
  // away. The third overwrites bytes 500 to 502 and keeps the size, so it has to be noticed by
  // something other than the length.
  const Case cases[] = {
      {"grows", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; }, sized},
      {"shrinks", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 10), 0); }, sized},
      // Same size, other bytes: sealing it would mix two versions.
      {"rewritten in place",
       [](const std::string& p) {
         usleep(20000);  // past the time stamp resolution of file systems without fine-grained stamps
         int fd = open(p.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(pwrite(fd, "XYZ", 3, 500), 3);
         close(fd);
       },
       rewritten},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Write(P("moving.txt"), content);
    // Installed after the input is written and dropped at the end of the round, so each row gets a
    // fresh one-time action.
    ScopedRandom hook(OnFirstDraw([&] { c.change(P("moving.txt")); }));
    ExpectError(EncryptFileWithOptions(P("moving.txt"), kKey, kdf::Algorithm::kPBKDF2, {.DeleteOriginal = true}, ""),
                c.message);
    // The input is kept despite DeleteOriginal, and no container or temporary file remains.
    EXPECT_EQ(Listing(), std::vector<std::string>{"moving.txt"});
  }
}

TEST_F(FilesTest, OutputAppearingDuringTheWriteIsKept) {
  Write(P("race.txt"), "mine");
  // The output name is free when the operation starts and is taken at the first draw. The check at
  // the start cannot see that, so the refusal has to come from the final naming step, which must
  // not replace a file.
  ScopedRandom hook(OnFirstDraw([&] { Write(P("race.vtn"), "theirs"); }));
  ExpectError(EncryptFileWithOptions(P("race.txt"), kKey, kdf::Algorithm::kPBKDF2, {.DeleteOriginal = true}, ""),
              fmt::format("failed to write encrypted file: output file appeared during write: {}", P("race.vtn")));
  EXPECT_EQ(Read(P("race.vtn")), std::vector<uint8_t>({'t', 'h', 'e', 'i', 'r', 's'}));
  EXPECT_EQ(Listing(), (std::vector<std::string>{"race.txt", "race.vtn"}));
}

// The per-file stall limit of the commands hears from the engine after every
// piece it reads or writes.
TEST_F(FilesTest, FileOperationsReportProgress) {
  Write(P("notes.txt"), PatternBytes(kMiB + 1));
  activity::Meter meter;
  auto before = meter.Last();
  {
    // Ties the meter to the work done in this block. Taking Last before and after shows that at
    // least one report arrived during the call.
    activity::ScopedMeter measured(&meter);
    auto enc = EncryptFileWithOptions(P("notes.txt"), kKey, kdf::Algorithm::kPBKDF2, {.DeleteOriginal = true}, "");
    ASSERT_TRUE(enc.status) << enc.status.error().message;
  }
  EXPECT_GT(meter.Last(), before);
  before = meter.Last();
  {
    activity::ScopedMeter measured(&meter);
    auto dec = DecryptFile(P("notes.vtn"), kKey, {.DeleteOriginal = true});
    ASSERT_TRUE(dec.status) << dec.status.error().message;
  }
  EXPECT_GT(meter.Last(), before);
}

// An operation its batch has given up (cancelled, or past the stall limit)
// names no output: the file was reported as failed.
TEST_F(FilesTest, GivenUpOperationNamesNoOutput) {
  activity::Meter meter;
  // Given up before the file is even created. Creation and writing still succeed; the refusal
  // comes at Commit, the step that would make the output visible.
  ASSERT_TRUE(meter.Abandon());
  activity::ScopedMeter measured(&meter);
  for (auto holding : {Holding::kUnnamed, Holding::kNamed}) {
    auto f = CreateHeld(P("late.bin"), holding);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write(AsBytes("whole")));
    auto st = f->Commit();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, fmt::format("output given up before it was named: {}", P("late.bin")));
  }
  // Both files went out of scope uncommitted, so the named variant has removed its temporary file
  // too.
  EXPECT_TRUE(Listing().empty());
}

// ---- WriteFileAtomic ----

TEST_F(FilesTest, WriteFileAtomic) {
  ASSERT_TRUE(WriteFileAtomic(P("out.bin"), AsBytes("data"), 0600));
  EXPECT_EQ(Read(P("out.bin")), std::vector<uint8_t>({'d', 'a', 't', 'a'}));
  EXPECT_EQ(Mode(P("out.bin")), 0600u);
  ASSERT_TRUE(WriteFileAtomic(P("wide.bin"), {}, 0644));  // the mode is set as given, whatever the umask
  EXPECT_EQ(Mode(P("wide.bin")), 0644u);

  // A second write to the same path must fail and leave the first content, four bytes where the
  // new data has five. The listing after it shows that the failed attempt left no temporary file.
  auto clash = WriteFileAtomic(P("out.bin"), AsBytes("other"), 0600);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message, fmt::format("output file appeared during write: {}", P("out.bin")));
  EXPECT_EQ(Read(P("out.bin")).size(), 4u);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"out.bin", "wide.bin"}));

  EXPECT_EQ(WriteFileAtomic("", AsBytes("x"), 0600).error().message, "empty output path");
  // The temporary file is made in the target's own folder, so a missing folder already fails there
  // and the message names that step.
  EXPECT_EQ(WriteFileAtomic(P("nowhere/x"), AsBytes("x"), 0600).error().message,
            fmt::format("failed to create temp file: createtemp {}/.vaulton-tmp-*: no such file or directory",
                        P("nowhere")));
}

TEST_F(FilesTest, LinkFallbackNeverReplacesEither) {
  Write(P("a"), "a");
  Write(P("b"), "b");
  ::setenv("VAULTON_TEST_MOVE", "link", 1);  // the chain starts at its hard link
  // Both moves run while the variable selects the hard link, which refuses an existing name by
  // itself. The variable is cleared before the first ASSERT, so a failure cannot leave it set for
  // later tests.
  auto st = MoveNoReplace(P("a"), P("b"));
  auto moved = MoveNoReplace(P("a"), P("c"));
  ::unsetenv("VAULTON_TEST_MOVE");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().errnum, EEXIST);
  ASSERT_TRUE(moved);
  // The refused move left a in place for the second one, which gave it the name c and removed the
  // old name.
  EXPECT_EQ(Listing(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(Read(P("c")), std::vector<uint8_t>{'a'});
}

TEST_F(FilesTest, AtomicFileLeavesNothingUnlessCommitted) {
  struct Case {
    Holding holding;
    std::vector<std::string> while_written;  // what the folder shows meanwhile
  };
  // An unnamed file has no entry in the folder while it is written; the named fallback shows one
  // temporary entry. Neither shows the target name before the commit.
  const Case cases[] = {{Holding::kUnnamed, {}}, {Holding::kNamed, {"temp"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holding == Holding::kNamed ? "named" : "unnamed");
    {
      auto f = CreateHeld(P("never.bin"), c.holding);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->Unnamed(), c.holding == Holding::kUnnamed);
      ASSERT_TRUE(f->Write(AsBytes("partial")));
      std::vector<std::string> shown = Listing();
      // The rest of a temporary name varies from run to run, so it is reduced to a fixed word
      // before comparing.
      for (auto& n : shown) n = n.starts_with(".vaulton-tmp-") ? "temp" : n;
      EXPECT_EQ(shown, c.while_written);
      EXPECT_EQ(Mode(f->TempPath()), 0600u);
      // The bytes can be read through TempPath before the commit, in the unnamed case as well, and
      // the mode is already restricted to the owner at that point.
      EXPECT_EQ(Read(f->TempPath()), std::vector<uint8_t>({'p', 'a', 'r', 't', 'i', 'a', 'l'}));
    }
    EXPECT_TRUE(Listing().empty());

    // A name that appears meanwhile keeps its file, and the new one is gone.
    Write(P("taken.bin"), "first");
    {
      // Creating an output for a name that is already taken succeeds; the commit is what refuses.
      // That way a name taken early and one taken during the write are handled alike.
      auto f = CreateHeld(P("taken.bin"), c.holding);
      ASSERT_TRUE(f);
      ASSERT_TRUE(f->Write(AsBytes("second")));
      auto st = f->Commit();
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, fmt::format("output file appeared during write: {}", P("taken.bin")));
    }
    EXPECT_EQ(Listing(), std::vector<std::string>{"taken.bin"});
    EXPECT_EQ(Read(P("taken.bin")), std::vector<uint8_t>({'f', 'i', 'r', 's', 't'}));

    auto f = CreateHeld(P("done.bin"), c.holding);
    ASSERT_TRUE(f);
    // A mode set before the commit is the one the finished file carries, in place of the initial
    // 0600.
    ASSERT_TRUE(f->SetMode(0640));
    ASSERT_TRUE(f->Write(AsBytes("whole")));
    ASSERT_TRUE(f->Commit());
    EXPECT_EQ(Listing(), (std::vector<std::string>{"done.bin", "taken.bin"}));
    EXPECT_EQ(Read(P("done.bin")), std::vector<uint8_t>({'w', 'h', 'o', 'l', 'e'}));
    EXPECT_EQ(Mode(P("done.bin")), 0640u);
    fs::remove(P("done.bin"));
    fs::remove(P("taken.bin"));
  }
}

// A file made in an open folder stays in that folder: the folder renamed
// meanwhile (and another put at its old path) still gets the new file, by
// its name in the folder; nothing is left behind uncommitted, and a name
// taken meanwhile is never replaced.
TEST_F(FilesTest, AtomicFileInAnOpenFolder) {
  for (Holding holding : {Holding::kUnnamed, Holding::kNamed}) {
    SCOPED_TRACE(holding == Holding::kNamed ? "named" : "unnamed");
    fs::create_directory(P("out"));
    // Keeps the folder itself open, not its path. That is what the later rename tests: the handle
    // still refers to the same folder under its new name.
    auto dir = vaulton::fs::Dir::OpenGiven(P("out"));
    ASSERT_TRUE(dir);
    // Unlike CreateHeld, this gives no target at creation, just the folder; the name follows with
    // Commit. The variable is again cleared before returning.
    auto create = [&] {
      if (holding == Holding::kNamed) ::setenv("VAULTON_TEST_HOLDING", "named", 1);
      auto file = AtomicFile::CreateIn(*dir);
      ::unsetenv("VAULTON_TEST_HOLDING");
      return file;
    };
    {
      auto f = create();
      ASSERT_TRUE(f) << f.error().message;
      EXPECT_EQ(f->Unnamed(), holding == Holding::kUnnamed);
      ASSERT_TRUE(f->Write(AsBytes("partial")));
    }
    EXPECT_TRUE(fs::is_empty(P("out")));

    Write(P("out/taken.bin"), "first");
    {
      auto f = create();
      ASSERT_TRUE(f);
      ASSERT_TRUE(f->Write(AsBytes("second")));
      auto st = f->Commit(P("out/taken.bin"));
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, fmt::format("output file appeared during write: {}", P("out/taken.bin")));
    }
    EXPECT_EQ(Read(P("out/taken.bin")), std::vector<uint8_t>({'f', 'i', 'r', 's', 't'}));

    auto f = create();
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write(AsBytes("whole")));
    // The old folder moves away and an empty one takes its path. Anything that resolved the path
    // anew at the commit would put the file into the wrong folder.
    fs::rename(P("out"), P("moved"));
    fs::create_directory(P("out"));
    // The path still says out/done.bin, but its last name is what counts: the file appears as
    // moved/done.bin, and the new folder at out stays empty.
    ASSERT_TRUE(f->Commit(P("out/done.bin")));
    EXPECT_TRUE(fs::is_empty(P("out")));
    std::vector<std::string> moved;
    for (const auto& e : fs::directory_iterator(P("moved"))) moved.push_back(e.path().filename().string());
    std::sort(moved.begin(), moved.end());
    EXPECT_EQ(moved, (std::vector<std::string>{"done.bin", "taken.bin"}));
    EXPECT_EQ(Read(P("moved/done.bin")), std::vector<uint8_t>({'w', 'h', 'o', 'l', 'e'}));
    EXPECT_EQ(Mode(P("moved/done.bin")), 0600u);
    fs::remove_all(P("moved"));
    fs::remove_all(P("out"));
  }
}

// A file made for a path holds the folder that path named at its creation:
// a folder moved meanwhile, and another put at its path, never gets it.
TEST_F(FilesTest, AtomicFileForAPathStaysInTheFolderFoundAtFirst) {
  for (Holding holding : {Holding::kUnnamed, Holding::kNamed}) {
    SCOPED_TRACE(holding == Holding::kNamed ? "named" : "unnamed");
    fs::create_directory(P("out"));
    // Here the target path is given at creation, and the folder is fixed at that moment. Commit
    // takes no path, so there is nothing to resolve again after the folders are swapped.
    auto f = CreateHeld(P("out/done.bin"), holding);
    ASSERT_TRUE(f) << f.error().message;
    ASSERT_TRUE(f->Write(AsBytes("whole")));
    fs::rename(P("out"), P("moved"));
    fs::create_directory(P("out"));
    ASSERT_TRUE(f->Commit());
    EXPECT_TRUE(fs::is_empty(P("out")));
    EXPECT_EQ(Read(P("moved/done.bin")), std::vector<uint8_t>({'w', 'h', 'o', 'l', 'e'}));
    fs::remove_all(P("moved"));
    fs::remove_all(P("out"));
  }
}

// CommitReplacing puts the new file in the old one's place with the old
// one's owner, group and mode (set-ID bits too, where the owner and group
// are kept), whether the file was held unnamed or named, and leaves nothing
// else in the folder.
TEST_F(FilesTest, ReplacingKeepsOwnerGroupAndMode) {
  struct Row {
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  // The first row uses the caller's own user and group and works without privileges; the rows for
  // other owners are added for root alone.
  std::vector<Row> rows = {{geteuid(), getegid(), 0640}};
  if (geteuid() == 0) {
    // Only root gives a file to another user.
    rows.push_back({65534, 65534, 06750});
    rows.push_back({1234, 4321, 0444});
  }
  for (auto holding : {Holding::kUnnamed, Holding::kNamed}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(fmt::format("{} {}:{} {:04o}", holding == Holding::kNamed ? "named" : "unnamed",
                               row.uid, row.gid, row.mode));
      Write(P("c.bin"), "old");
      // The owner is changed first, as chown may clear the set-ID bits that the following chmod
      // puts in place. The stat then records the state that the replacement has to reproduce.
      ASSERT_EQ(chown(P("c.bin").c_str(), row.uid, row.gid), 0);
      ASSERT_EQ(chmod(P("c.bin").c_str(), row.mode), 0);
      struct stat was;
      ASSERT_EQ(stat(P("c.bin").c_str(), &was), 0);
      auto f = CreateHeld(P("c.bin"), holding);
      ASSERT_TRUE(f);
      // 0600 differs from the mode in every row, so the final mode can only have been taken over
      // from the old file.
      ASSERT_TRUE(f->SetMode(0600));
      ASSERT_TRUE(f->Write(AsBytes("new")));
      auto replaced = f->CommitReplacing(Source(P("c.bin"), was));
      ASSERT_TRUE(replaced) << replaced.error().message;
      EXPECT_TRUE(replaced->AllKept());
      EXPECT_EQ(replaced->uid, row.uid);
      EXPECT_EQ(replaced->gid, row.gid);
      EXPECT_EQ(replaced->mode, row.mode);
      struct stat now;
      ASSERT_EQ(stat(P("c.bin").c_str(), &now), 0);
      // A different inode shows that a new file took the name, and that the old one was not
      // rewritten in place.
      EXPECT_NE(now.st_ino, was.st_ino);
      EXPECT_EQ(now.st_uid, row.uid);
      EXPECT_EQ(now.st_gid, row.gid);
      EXPECT_EQ(now.st_mode & 07777, row.mode);
      EXPECT_EQ(Read(P("c.bin")), std::vector<uint8_t>({'n', 'e', 'w'}));
      EXPECT_EQ(Listing(), std::vector<std::string>{"c.bin"});
      fs::remove(P("c.bin"));
    }
  }
}

// Core dumps are turned off for the whole run, which also makes /proc/self
// belong to root; the unnamed file must still get its name through it, also
// for a user without privileges.
TEST_F(FilesTest, UnnamedFileIsNamedByANonDumpableProcess) {
  testing::TempDir scratch;  // reachable for the unprivileged user
  const std::string out = scratch / "mine";
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  if (geteuid() == 0) {
    // Root created the folder with mode 0700, so it is handed to the unprivileged user, who could
    // not create anything in it otherwise.
    ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
  }
  // The body reports its outcome as text, because the checks are made by the caller after it has
  // returned. The first failing step supplies the text, and "ok" means that all steps went
  // through.
  auto outcome = testing::RunUnprivileged([&]() -> std::string {
    // The old setting is remembered and put back at the end of the body, whichever step failed
    // after the change.
    const int was = prctl(PR_GET_DUMPABLE);
    if (prctl(PR_SET_DUMPABLE, 0) != 0) return "prctl failed";
    std::string result;
    auto f = AtomicFile::Create(path::Join(out, "named.bin"));
    if (!f) {
      result = f.error().message;
    } else if (!f->Unnamed()) {
      // With the named fallback the file would get its name without the route under test, so
      // ending up there counts as a failure.
      result = "not unnamed";
    } else if (auto st = f->Write(AsBytes("kept")); !st) {
      result = st.error().message;
    } else if (auto c = f->Commit(); !c) {
      result = c.error().message;
    } else {
      result = "ok";
    }
    (void)prctl(PR_SET_DUMPABLE, was);
    return result;
  });
  ASSERT_TRUE(outcome) << "could not run without privileges";
  EXPECT_EQ(*outcome, "ok");
  EXPECT_EQ(Read(path::Join(out, "named.bin")), std::vector<uint8_t>({'k', 'e', 'p', 't'}));
}

// ---- removal ----

TEST_F(FilesTest, PlainRemovalDoesNotFollowLinks) {
  const std::string outside = P("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  Write(path::Join(outside, "keep.txt"), "keep");
  const std::string tree = P("tree");
  fs::create_directories(path::Join(tree, "a/b"));
  Write(path::Join(tree, "a/b/f.txt"), "f");
  Write(path::Join(tree, "top.txt"), "t");
  // One link to a folder and one to a file, both leading outside the tree. If removal followed
  // either of them, keep.txt would be lost.
  ASSERT_EQ(symlink(outside.c_str(), path::Join(tree, "a/dirlink").c_str()), 0);
  ASSERT_EQ(symlink(path::Join(outside, "keep.txt").c_str(), path::Join(tree, "filelink").c_str()), 0);

  ASSERT_TRUE(vaulton::fs::RemoveTree(tree));
  // Asks about the path itself without following links, so a link left under that name would count
  // as still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(Read(path::Join(outside, "keep.txt")).size(), 4u);

  ASSERT_TRUE(deleteFile(path::Join(outside, "keep.txt"), false));
  // Removing the same file twice reports the missing file as an error; it is not passed over as
  // already done.
  EXPECT_EQ(deleteFile(path::Join(outside, "keep.txt"), false).error().message,
            fmt::format("remove {}: no such file or directory", path::Join(outside, "keep.txt")));
}

TEST(OutputNames, Stems) {
  struct Case { std::string_view in, want; };
  // The cut falls at the first dot after the first character: "archive.tar.gz" gives "archive",
  // ".config.json" keeps its leading dot, and "..x" gives ".". Folders and a trailing "/" are
  // dropped beforehand.
  for (auto c : {Case{"report.pdf", "report"}, Case{"dir/archive.tar.gz", "archive"}, Case{".bashrc", ".bashrc"},
                 Case{".config.json", ".config"}, Case{"README", "README"}, Case{"a/b/", "b"},
                 Case{"x.", "x"}, Case{"..x", "."}}) {
    EXPECT_EQ(getBasenameWithoutExtension(c.in), c.want) << c.in;
  }
}

// ---- beyond 4 GiB ----

#ifndef VAULTON_SANITIZED
TEST_F(FilesTest, SparseFileBeyondFourGiBRoundTrips) {
  if (!testing::HasFreeSpace(P("."), uint64_t{20} << 30)) GTEST_SKIP() << "needs 20 GiB of free disk";
  // 4294967297 bytes, one more than 32 bits can count; a size cut to 32 bits would come out as 1.
  const uint64_t size = (uint64_t{1} << 32) + 1;
  {
    int fd = open(P("huge.img").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // Extending the file this way leaves a hole that reads as zeros, so the input takes almost no
    // space on file systems with sparse files. The container and the decrypted copy are what need
    // the room.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    // The marker fills the last three bytes, and its final letter lies just past 4 GiB. Content
    // lost, moved or wrapped around at that limit would show up in it.
    ASSERT_EQ(pwrite(fd, "END", 3, static_cast<off_t>(size - 3)), 3);
    close(fd);
  }
  auto enc = EncryptFileWithOptions(P("huge.img"), kKey, kdf::Algorithm::kPBKDF2, {.DeleteOriginal = true}, "");
  ASSERT_TRUE(enc.status) << enc.status.error().message;
  auto dec = DecryptFile(P("huge.vtn"), kKey, {.DeleteOriginal = true});
  ASSERT_TRUE(dec.status) << dec.status.error().message;

  int fd = open(P("huge.img").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
  std::vector<uint8_t> buf(4 * kMiB);
  uint64_t offset = 0;
  bool zeros = true;
  while (offset < size - 3) {
    // The request stops short of the marker, which is not zero and is compared separately below.
    // pread may return less than asked, so the offset advances by what was really read, and the
    // zero test covers just those bytes.
    ssize_t n = pread(fd, buf.data(), std::min<uint64_t>(buf.size(), size - 3 - offset), static_cast<off_t>(offset));
    // A return of 0 means the file ended early; without this check the offset would stand still
    // and the loop would not end.
    ASSERT_GT(n, 0);
    zeros = zeros && std::all_of(buf.begin(), buf.begin() + n, [](uint8_t b) { return b == 0; });
    offset += static_cast<uint64_t>(n);
  }
  char tail[3];
  ASSERT_EQ(pread(fd, tail, 3, static_cast<off_t>(size - 3)), 3);
  close(fd);
  EXPECT_TRUE(zeros);
  EXPECT_EQ(std::string_view(tail, 3), "END");
}
#endif

}  // namespace
}  // namespace vaulton::job
