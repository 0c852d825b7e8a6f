// SIGKILL at random moments of a decrypt batch, of encrypt --folder, of
// decrypt --extract and of a rekey batch. Whenever the process dies, every
// original is either untouched or replaced by a complete output of it;
// whatever stands under a final name is whole; nothing but ".vaulton-tmp-"
// names is left over, and where the file system has unnamed files, no
// temporary file at all, but for rekey: there, a kill between its link and
// its rename leaves the new container, complete, under such a name. The
// moments are drawn from seeded generators over the length of an
// uninterrupted run, plus a few aimed ones (a temporary file just appeared,
// the extraction folder just appeared).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>

#include "fault_support.hpp"

namespace vaulton::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

#ifdef VAULTON_SANITIZED
constexpr int kSeeds = 2;
#else
constexpr int kSeeds = 6;
#endif
constexpr int kBatchFiles = 3;
constexpr size_t kBatchFileSize = 3 << 20;

std::string BatchPlain(int i) { return Pattern(kBatchFileSize, 40 + static_cast<unsigned>(i)); }
std::string BatchPlainName(int i) { return fmt::format("p{}.bin", i); }
std::string BatchContainerName(int i) { return fmt::format("p{}.vtn", i); }

// mydir: three subfolders of files, one empty folder, about 4 MiB in all.
void MakeTree(const std::string& root) {
  fs::create_directories(root + "/mydir/empty");
  for (int s = 0; s < 3; ++s) {
    fs::create_directories(fmt::format("{}/mydir/s{}", root, s));
    for (int f = 0; f < 7; ++f) {
      WriteFile(fmt::format("{}/mydir/s{}/f{}.dat", root, s, f), Pattern(200000 + 1000 * f, 7 * s + f));
    }
  }
}

// The containers every trial starts from, made once for the suite.
class KillSweep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    store_ = new TempDir();
    std::vector<std::string> args = {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, "--keep"};
    for (int i = 0; i < kBatchFiles; ++i) {
      WriteFile(*store_ / BatchPlainName(i), BatchPlain(i));
      args.push_back(BatchPlainName(i));
    }
    RunResult r = RunIn(store_->path(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    MakeTree(store_->path());
    tree_ = new std::map<std::string, std::string>(TreeOf(*store_ / "mydir"));
    r = RunIn(store_->path(), {"encrypt", "--folder", "--kdf", "pbkdf2", "-P", kPassword, "--keep", "mydir"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete store_;
    delete tree_;
    store_ = nullptr;
    tree_ = nullptr;
  }

  // The folder archive's container as extracted by a fresh run, or an empty
  // map when it does not open.
  static std::map<std::string, std::string> Extracted(const std::string& container) {
    TempDir check;
    Copy(container, check / "x.tar.vtn");
    RunResult r = RunIn(check.path(), {"decrypt", "--extract", "-P", kPassword, "x.tar.vtn"});
    EXPECT_EQ(r.status, 0) << r.err;
    return TreeOf(check / "x/mydir");
  }

  // Names in `dir` that are neither in `allowed` nor temporary files.
  static std::vector<std::string> Strays(const std::string& dir, const std::vector<std::string>& allowed) {
    std::vector<std::string> out;
    for (const auto& n : ListDir(dir)) {
      if (n.starts_with(".vaulton-tmp-")) continue;
      if (std::find(allowed.begin(), allowed.end(), n) == allowed.end()) out.push_back(n);
    }
    return out;
  }

    // Outputs are unnamed until whole where the file system allows it, so a
  // kill leaves no temporary file behind there.
  static void ExpectNoTempFile(const TempDir& d) {
    if (UnnamedFilesIn(d.path())) {
      EXPECT_EQ(TempFiles(d.path()), std::vector<std::string>{});
    }
  }

  // One kind of run, checked after each kill.
  struct Target {
    const char* what;
    std::function<void(const TempDir&)> place;  // the originals
    std::vector<std::string> args;
    std::function<void(const TempDir&, Tally&)> check;
    std::vector<std::pair<const char*, std::function<bool(const TempDir&)>>> aimed;  // named moments
  };

  // An uninterrupted run (which must succeed and pass the check) gives the
  // length over which the kill moments are drawn; then one kill per seed and
  // one per aimed moment.
  static void Sweep(const Target& t) {
    const uint32_t first_seed = SweepSeed();
    Tally tally;
    std::chrono::microseconds length{};
    {
      SCOPED_TRACE(std::string(t.what) + ", uninterrupted");
      TempDir d;
      t.place(d);
      const auto start = std::chrono::steady_clock::now();
      RunResult r = RunIn(d.path(), t.args);
      length = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
      ASSERT_EQ(r.status, 0) << r.err;
      t.check(d, tally);
    }
    for (int k = 0; k < kSeeds; ++k) {
      const uint32_t seed = first_seed + static_cast<uint32_t>(k);
      std::mt19937 rng(seed);
      const auto delay = std::chrono::microseconds(
          std::uniform_int_distribution<int64_t>(0, length.count() * 11 / 10)(rng));
      SCOPED_TRACE(fmt::format("{}, seed {}: SIGKILL after {} µs of {} µs", t.what, seed, delay.count(),
                               length.count()));
      TempDir d;
      t.place(d);
      RunResult r = RunAndSignal(d.path(), t.args, SIGKILL, After(delay));
      EXPECT_TRUE(r.signal == SIGKILL || r.status == 0) << r.status << r.err;
      t.check(d, tally);
      ++tally.trials;
    }
    for (const auto& [name, ready] : t.aimed) {
      SCOPED_TRACE(fmt::format("{}: SIGKILL once {}", t.what, name));
      TempDir d;
      t.place(d);
      // A moment that never comes (the run ended first) costs no more
      // than twice an uninterrupted run.
      const auto limit = std::max<std::chrono::milliseconds>(
          std::chrono::duration_cast<std::chrono::milliseconds>(2 * length), 3s);
      RunResult r = RunAndSignal(d.path(), t.args, SIGKILL, [&] { return ready(d); }, {}, limit);
      EXPECT_TRUE(r.signal == SIGKILL || r.status == 0) << r.status << r.err;
      t.check(d, tally);
      ++tally.trials;
    }
    tally.Report(t.what, first_seed);
  }

  static TempDir* store_;
  static std::map<std::string, std::string>* tree_;
};
TempDir* KillSweep::store_ = nullptr;
std::map<std::string, std::string>* KillSweep::tree_ = nullptr;

bool HasTemp(const TempDir& d) { return !UnfinishedOutputs(d.path()).empty(); }

TEST_F(KillSweep, DecryptBatch) {
  Target t;
  t.what = "decrypt batch";
  t.place = [](const TempDir& d) {
    for (int i = 0; i < kBatchFiles; ++i) Copy(*store_ / BatchContainerName(i), d / BatchContainerName(i));
  };
  t.args = {"decrypt", "-P", kPassword};
  for (int i = 0; i < kBatchFiles; ++i) t.args.push_back(BatchContainerName(i));
  t.check = [](const TempDir& d, Tally& tally) {
    std::vector<std::string> allowed;
    for (int i = 0; i < kBatchFiles; ++i) {
      const std::string vtn = BatchContainerName(i), out = BatchPlainName(i);
      allowed.push_back(vtn);
      allowed.push_back(out);
      if (Exists(d / out)) {
        EXPECT_TRUE(ReadFile(d / out) == BatchPlain(i)) << out << " is not whole";
      }
      if (Exists(d / vtn)) {
        EXPECT_TRUE(ReadFile(d / vtn) == ReadFile(*store_ / vtn)) << vtn << " changed";
      } else {
        EXPECT_TRUE(Exists(d / out)) << vtn << " is gone without its plaintext";
      }
      ++tally.originals;
    }
    EXPECT_EQ(Strays(d.path(), allowed), std::vector<std::string>{});
    ExpectNoTempFile(d);
  };
  t.aimed = {{"the first temporary file appeared", HasTemp},
             {"the first output got its name", [](const TempDir& d) { return Exists(d / BatchPlainName(0)); }}};
  Sweep(t);
}

TEST_F(KillSweep, EncryptFolder) {
  Target t;
  t.what = "encrypt --folder";
  t.place = [](const TempDir& d) { MakeTree(d.path()); };
  t.args = {"encrypt", "--folder", "--kdf", "pbkdf2", "-P", kPassword, "mydir"};
  t.check = [](const TempDir& d, Tally& tally) {
    const bool sealed = Exists(d / "mydir.tar.vtn");
    if (sealed) {
      EXPECT_TRUE(Extracted(d / "mydir.tar.vtn") == *tree_) << "mydir.tar.vtn is not whole";
    }
    if (TreeOf(d / "mydir") != *tree_) {
      EXPECT_TRUE(sealed) << "mydir changed without its container";
    }
    tally.originals += static_cast<int>(tree_->size());
    EXPECT_EQ(Strays(d.path(), {"mydir", "mydir.tar.vtn"}), std::vector<std::string>{});
    ExpectNoTempFile(d);
  };
  t.aimed = {{"the temporary file appeared", HasTemp},
             {"the container got its name", [](const TempDir& d) { return Exists(d / "mydir.tar.vtn"); }}};
  Sweep(t);
}

TEST_F(KillSweep, DecryptExtract) {
  static int partial_extractions = 0;
  Target t;
  t.what = "decrypt --extract";
  t.place = [](const TempDir& d) { Copy(*store_ / "mydir.tar.vtn", d / "mydir.tar.vtn"); };
  t.args = {"decrypt", "--extract", "-P", kPassword, "mydir.tar.vtn"};
  t.check = [](const TempDir& d, Tally& tally) {
    // The archive holds the folder under its own name: mydir/mydir/...
    const bool extracted = Exists(d / "mydir");
    if (extracted && TreeOf(d / "mydir/mydir") != *tree_) ++partial_extractions;
    if (Exists(d / "mydir.tar.vtn")) {
      EXPECT_TRUE(ReadFile(d / "mydir.tar.vtn") == ReadFile(*store_ / "mydir.tar.vtn")) << "container changed";
    } else {
      EXPECT_TRUE(extracted) << "container gone without its extraction";
    }
    tally.originals += static_cast<int>(tree_->size());
    EXPECT_EQ(Strays(d.path(), {"mydir", "mydir.tar.vtn"}), std::vector<std::string>{});
  };
  t.aimed = {{"the extraction folder appeared", [](const TempDir& d) { return Exists(d / "mydir"); }},
             {"a temporary name appeared", HasTemp}};
  Sweep(t);
  if (partial_extractions > 0) {
    ADD_FAILURE() << partial_extractions << " kill(s) left a partial extraction under the final folder name";
  }
}

// The plaintext the container at `path` opens to under `password`, or
// nullopt when it does not open.
std::optional<std::string> OpenedWith(const std::string& path, const char* password) {
  TempDir check;
  Copy(path, check / "x.vtn");
  RunResult r = RunIn(check.path(), {"decrypt", "-o", "-", "-P", password, "x.vtn"});
  if (r.status != 0) return std::nullopt;
  return r.out;
}

TEST_F(KillSweep, Rekey) {
  static constexpr const char* kNewPassword = "the password after the rekey";
  // The inode each trial's first container had when placed: a new one means
  // it has been replaced.
  static std::map<std::string, ino_t> placed;
  Target t;
  t.what = "rekey batch";
  t.place = [](const TempDir& d) {
    for (int i = 0; i < kBatchFiles; ++i) Copy(*store_ / BatchContainerName(i), d / BatchContainerName(i));
    struct stat st {};
    ::stat((d / BatchContainerName(0)).c_str(), &st);
    placed[d.path()] = st.st_ino;
  };
  t.args = {"rekey", "--kdf", "pbkdf2", "-P", kPassword, "--new-password", kNewPassword};
  for (int i = 0; i < kBatchFiles; ++i) t.args.push_back(BatchContainerName(i));
  t.check = [](const TempDir& d, Tally& tally) {
    // Every container is whole under its name at every moment: the old one
    // byte for byte, or the new one, which opens under the new key.
    std::vector<std::string> allowed;
    for (int i = 0; i < kBatchFiles; ++i) {
      const std::string vtn = BatchContainerName(i);
      allowed.push_back(vtn);
      ASSERT_TRUE(Exists(d / vtn)) << vtn << " is gone";
      if (ReadFile(d / vtn) != ReadFile(*store_ / vtn)) {
        EXPECT_TRUE(OpenedWith(d / vtn, kNewPassword) == BatchPlain(i)) << vtn << " opens under neither key";
      }
      ++tally.originals;
    }
    EXPECT_EQ(Strays(d.path(), allowed), std::vector<std::string>{});
    // A kill between the link and the rename leaves the new container under
    // its temporary name, whole; one file is in flight at a time. Without
    // unnamed files the temporary file is written under its name, and a kill
    // leaves it as far as it got.
    const std::vector<std::string> left = TempFiles(d.path());
    EXPECT_LE(left.size(), 1u);
    if (!UnnamedFilesIn(d.path())) return;
    for (const std::string& name : left) {
      const std::optional<std::string> content = OpenedWith(d / name, kNewPassword);
      ASSERT_TRUE(content.has_value()) << name << " is not a complete container under the new key";
      bool known = false;
      for (int i = 0; i < kBatchFiles; ++i) known = known || *content == BatchPlain(i);
      EXPECT_TRUE(known) << name << " holds none of the plaintexts";
    }
  };
  t.aimed = {{"the first new container was being written", HasTemp},
             {"the first container was replaced", [](const TempDir& d) {
                struct stat st {};
                return ::stat((d / BatchContainerName(0)).c_str(), &st) == 0 && st.st_ino != placed[d.path()];
              }}};
  Sweep(t);
}

}  // namespace
}  // namespace vaulton::testing
