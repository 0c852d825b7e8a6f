// What reaches the disk, and in which order, for every file mode: the run's
// system calls are recorded by strace(1) and replayed against a small model
// of descriptors, files and folders. Each output's data is flushed (fsync or
// fdatasync of the very file, or a syncfs after its last change) before the
// output takes its name; the folder holding the name is flushed after that,
// and before any original goes; every removal of an original is followed by
// a flush of its folder; and the hide move of -H is flushed like a naming.
// Each mode runs both with unnamed files and on the named fallback (/proc
// hidden), where outputs are ".vaulton-tmp-*" files renamed into place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fault_support.hpp"

namespace vaulton::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStrace = "/usr/bin/strace";
// The calls that create, change, flush, name and remove files; the older
// ones that an architecture may lack are marked "?" (ignored where unknown).
constexpr const char* kTraced =
    "trace=openat,?open,?creat,close,dup,?dup2,dup3,fcntl,write,pwrite64,writev,pwritev,pwritev2,ftruncate,fchmod,"
    "fchmodat,fchownat,utimensat,fsync,fdatasync,sync_file_range,syncfs,?link,linkat,symlinkat,?rename,renameat,"
    "renameat2,?unlink,unlinkat,?mkdir,mkdirat";

// ---- the trace ----

// One system call that returned, as strace wrote it.
struct Call {
  size_t at = 0;  // its place among the calls, by the time it returned
  std::string name;
  std::vector<std::string> args;  // strings unquoted
  long long result = -1;
};

// The text of a quoted strace string from its opening quote; `end` is set
// past the closing one.
std::string Unquote(const std::string& s, size_t from, size_t& end) {
  std::string out;
  size_t i = from + 1;
  while (i < s.size() && s[i] != '"') {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    const char c = s[++i];
    if (c == 'x' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 3;
    } else if (c >= '0' && c <= '7') {
      size_t n = 0;
      int v = 0;
      while (n < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7') {
        v = v * 8 + (s[i++] - '0');
        ++n;
      }
      out += static_cast<char>(v);
    } else {
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c == 'v' ? '\v' : c == 'f' ? '\f' : c;
      ++i;
    }
  }
  end = i + 1;
  return out;
}

// "name(a, b, ...) = result ..." into a Call; nullopt for anything else
// (signals, exits, calls that never returned).
std::optional<Call> ParseCall(const std::string& text) {
  const size_t open = text.find('(');
  if (open == std::string::npos || open == 0) return std::nullopt;
  Call c;
  c.name = text.substr(0, open);
  auto word = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_'; };
  if (!std::all_of(c.name.begin(), c.name.end(), word)) return std::nullopt;
  int depth = 0;
  std::string arg;
  bool quoted_arg = false;
  size_t i = open + 1;
  for (; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '"') {
      size_t end = i;
      arg += Unquote(text, i, end);
      quoted_arg = true;
      i = end - 1;
      continue;
    }
    if (ch == '(' || ch == '[' || ch == '{') ++depth;
    if (ch == ')' || ch == ']' || ch == '}') {
      if (depth == 0) break;
      --depth;
    }
    if (ch == ',' && depth == 0) {
      c.args.push_back(arg);
      arg.clear();
      quoted_arg = false;
      continue;
    }
    if (ch == ' ' && arg.empty() && !quoted_arg) continue;
    if (!quoted_arg) arg += ch;  // what follows a string ("..." of a cut one) is dropped
  }
  if (i >= text.size()) return std::nullopt;
  if (!arg.empty() || quoted_arg) c.args.push_back(arg);
  for (auto& a : c.args) {
    while (!a.empty() && a.back() == ' ') a.pop_back();
  }
  const size_t eq = text.find("= ", i);
  if (eq == std::string::npos) return std::nullopt;
  const std::string result = text.substr(eq + 2);
  if (result.empty() || !(std::isdigit(static_cast<unsigned char>(result[0])) || result[0] == '-')) return std::nullopt;
  c.result = std::stoll(result, nullptr, 0);
  return c;
}

// The calls of a trace written by `strace -f -o`, in the order they
// returned; a call split by another thread's ("<unfinished ...>", then
// "<... name resumed>") is joined again.
std::vector<Call> ReadTrace(const std::string& path) {
  std::ifstream in(path);
  std::map<std::string, std::string> unfinished;  // by thread
  std::vector<Call> calls;
  for (std::string line; std::getline(in, line);) {
    std::string tid;
    size_t at = 0;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
    if (at > 0 && at < line.size() && line[at] == ' ') {
      tid = line.substr(0, at);
      line = line.substr(at + 1);
      while (!line.empty() && line[0] == ' ') line.erase(0, 1);
    }
    constexpr std::string_view kUnfinished = " <unfinished ...>";
    if (line.ends_with(kUnfinished)) {
      unfinished[tid] = line.substr(0, line.size() - kUnfinished.size());
      continue;
    }
    if (line.starts_with("<... ")) {
      const size_t resumed = line.find(" resumed>");
      if (resumed == std::string::npos) continue;
      line = unfinished[tid] + line.substr(resumed + 9);
      unfinished.erase(tid);
    }
    if (auto c = ParseCall(line)) {
      c->at = calls.size();
      calls.push_back(std::move(*c));
    }
  }
  return calls;
}

// ---- the model ----

std::string Normal(const std::string& p) {
  std::string n = fs::path(p).lexically_normal().string();
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  return n;
}

std::string Parent(const std::string& p) { return fs::path(p).parent_path().string(); }

bool IsTemporary(const std::string& path) { return fs::path(path).filename().string().starts_with(".vaulton-tmp-"); }

bool Under(const std::string& path, const std::string& dir) {
  return path == dir || path.starts_with(dir + "/");
}

// A file or folder the run touched. Folders are known by path; a file by
// the descriptor it was opened or created with.
struct Object {
  Object(bool is_dir, std::string at) : dir(is_dir), path(std::move(at)) {}
  bool dir = false;
  std::string path;             // its name now ("" for an unnamed file)
  long long changed = -1;       // the last call that changed it (content, entries, metadata)
  std::vector<long long> syncs;  // the calls that flushed it
  std::optional<bool> durable_when_named;  // when it first took a name that is not a temporary one
};

// One name given (a link or a rename), or one removed.
struct NameEvent {
  long long at;
  std::string path;
  int object;
  int holder;  // the folder the name is in
};

class Replay {
 public:
  explicit Replay(std::string cwd) : cwd_(Normal(cwd)) {}

  void Apply(const Call& c) {
    if (c.result < 0) return;
    const auto& a = c.args;
    const std::string& n = c.name;
    const long long at = static_cast<long long>(c.at);
    const int result = static_cast<int>(c.result);
    auto has = [&](size_t count) { return a.size() >= count; };
    auto here = [&](size_t i) { return Resolve("AT_FDCWD", a[i]); };   // a path argument
    auto at_dir = [&](size_t i) { return Resolve(a[i], a[i + 1]); };  // a folder and a path
    if (n == "openat" && has(3)) {
      Open(a[0], a[1], a[2], result, at);
    } else if (n == "open" && has(2)) {
      Open("AT_FDCWD", a[0], a[1], result, at);
    } else if (n == "creat" && has(1)) {
      Open("AT_FDCWD", a[0], "O_CREAT|O_WRONLY|O_TRUNC", result, at);
    } else if (n == "close" && has(1)) {
      fds_.erase(Fd(a[0]));
    } else if ((n == "dup" || n == "dup2" || n == "dup3") && has(1)) {
      Dup(Fd(a[0]), result);
    } else if (n == "fcntl" && has(2) && a[1].starts_with("F_DUPFD")) {
      Dup(Fd(a[0]), result);
    } else if ((n.starts_with("write") || n.starts_with("pwrite")) && has(1)) {
      if (c.result > 0) Changed(ObjectOfFd(a[0]), at);
    } else if ((n == "ftruncate" || n == "fchmod") && has(1)) {
      Changed(ObjectOfFd(a[0]), at);
    } else if ((n == "fchmodat" || n == "fchownat") && has(2)) {
      Changed(ObjectAt(at_dir(0)), at);
    } else if (n == "utimensat" && has(2)) {
      Changed(a[1] == "NULL" ? ObjectOfFd(a[0]) : ObjectAt(at_dir(0)), at);
    } else if ((n == "fsync" || n == "fdatasync") && has(1)) {
      if (int o = ObjectOfFd(a[0]); o >= 0) objects_[static_cast<size_t>(o)].syncs.push_back(at);
    } else if (n == "syncfs" && has(1)) {
      // The file system of the run's folder (the test's own): everything on it.
      if (int o = ObjectOfFd(a[0]); o >= 0 && Under(objects_[static_cast<size_t>(o)].path, cwd_)) syncfs_.push_back(at);
    } else if (n == "linkat" && has(4)) {
      Name(at_dir(0), at_dir(2), false, at);
    } else if (n == "link" && has(2)) {
      Name(here(0), here(1), false, at);
    } else if ((n == "renameat" || n == "renameat2") && has(4)) {
      Name(at_dir(0), at_dir(2), true, at);
    } else if (n == "rename" && has(2)) {
      Name(here(0), here(1), true, at);
    } else if (n == "unlinkat" && has(2)) {
      Remove(at_dir(0), at);
    } else if (n == "unlink" && has(1)) {
      Remove(here(0), at);
    } else if (n == "mkdirat" && has(2)) {
      Create(at_dir(0), true, at);
    } else if (n == "mkdir" && has(1)) {
      Create(here(0), true, at);
    } else if (n == "symlinkat" && has(3)) {
      Create(at_dir(1), false, at);
    }
  }

  // The last time `path` (relative to the run's folder) was given a name.
  const NameEvent* LastNamed(const std::string& path) const { return Last(named_, path); }
  const NameEvent* LastRemoved(const std::string& path) const { return Last(removed_, path); }
  const std::vector<NameEvent>& Removed() const { return removed_; }
  const Object& Get(int o) const { return objects_[static_cast<size_t>(o)]; }

  // The first flush of object `o` after call `after`; -1 when none.
  long long SyncAfter(int o, long long after) const {
    long long first = -1;
    auto consider = [&](long long s) {
      if (s > after && (first < 0 || s < first)) first = s;
    };
    for (long long s : objects_[static_cast<size_t>(o)].syncs) consider(s);
    for (long long s : syncfs_) consider(s);
    return first;
  }

 private:
  static int Fd(const std::string& arg) { return std::atoi(arg.c_str()); }

  const NameEvent* Last(const std::vector<NameEvent>& events, const std::string& path) const {
    const std::string full = Normal(cwd_ + "/" + path);
    const NameEvent* last = nullptr;
    for (const auto& e : events) {
      if (e.path == full) last = &e;
    }
    return last;
  }

  std::string Resolve(const std::string& dirfd, const std::string& path) const {
    if (path.starts_with("/")) return Normal(path);
    std::string base = cwd_;
    if (dirfd != "AT_FDCWD") {
      auto it = fds_.find(Fd(dirfd));
      base = it == fds_.end() ? "?" : objects_[static_cast<size_t>(it->second)].path;
    }
    return Normal(base + "/" + path);
  }

  int ObjectOfFd(const std::string& arg) const {
    auto it = fds_.find(Fd(arg));
    return it == fds_.end() ? -1 : it->second;
  }

  // The object a name reaches now, made on first sight (a file or folder
  // that was there before the run).
  int ObjectAt(const std::string& path, bool dir = false) {
    if (auto it = names_.find(path); it != names_.end()) return it->second;
    objects_.emplace_back(dir, path);
    const int o = static_cast<int>(objects_.size() - 1);
    names_[path] = o;
    return o;
  }

  int Holder(const std::string& path) { return ObjectAt(Parent(path), true); }

  void Changed(int o, long long at) {
    if (o >= 0) objects_[static_cast<size_t>(o)].changed = at;
  }

  void Dup(int from, int to) {
    if (auto it = fds_.find(from); it != fds_.end()) fds_[to] = it->second;
  }

  void Open(const std::string& dirfd, const std::string& path_arg, const std::string& flags, int fd, long long at) {
    const std::string path = Resolve(dirfd, path_arg);
    if (flags.find("O_TMPFILE") != std::string::npos) {
      objects_.emplace_back(false, "");
      fds_[fd] = static_cast<int>(objects_.size() - 1);
      Changed(fds_[fd], at);
      return;
    }
    const bool creates = flags.find("O_CREAT") != std::string::npos && names_.find(path) == names_.end();
    const int o = ObjectAt(path, flags.find("O_DIRECTORY") != std::string::npos);
    fds_[fd] = o;
    if (creates) {
      Changed(o, at);
      Changed(Holder(path), at);
    }
  }

  void Create(const std::string& path, bool dir, long long at) {
    names_.erase(path);
    const int o = ObjectAt(path, dir);
    Changed(o, at);
    Changed(Holder(path), at);
  }

  // Whether `o` and, for a folder, everything under it has been flushed
  // since its last change.
  bool Durable(int o) const {
    auto flushed = [&](const Object& x) {
      return x.changed < 0 || SyncAfter(static_cast<int>(&x - objects_.data()), x.changed) >= 0;
    };
    const Object& obj = objects_[static_cast<size_t>(o)];
    if (!flushed(obj)) return false;
    if (obj.dir) {
      for (const auto& [path, other] : names_) {
        if (Under(path, obj.path) && !flushed(objects_[static_cast<size_t>(other)])) return false;
      }
    }
    return true;
  }

  void Name(const std::string& from, const std::string& to, bool move, long long at) {
    int o = -1;
    if (from.starts_with("/proc/self/fd/")) {
      o = ObjectOfFd(from.substr(14));
    } else {
      o = ObjectAt(from);
    }
    if (o < 0) return;
    Object& obj = objects_[static_cast<size_t>(o)];
    if (!IsTemporary(to) && !obj.durable_when_named) obj.durable_when_named = Durable(o);
    if (move) {
      // A folder takes everything under it along.
      std::map<std::string, int> moved;
      for (auto it = names_.begin(); it != names_.end();) {
        if (Under(it->first, from)) {
          const std::string now = to + it->first.substr(from.size());
          objects_[static_cast<size_t>(it->second)].path = now;
          moved[now] = it->second;
          it = names_.erase(it);
        } else {
          ++it;
        }
      }
      names_.insert(moved.begin(), moved.end());
      Changed(Holder(from), at);
    }
    objects_[static_cast<size_t>(o)].path = to;
    names_[to] = o;
    Changed(Holder(to), at);
    named_.push_back({at, to, o, Holder(to)});
  }

  void Remove(const std::string& path, long long at) {
    const int o = ObjectAt(path);
    for (auto it = names_.begin(); it != names_.end();) {
      it = Under(it->first, path) ? names_.erase(it) : std::next(it);
    }
    Changed(Holder(path), at);
    removed_.push_back({at, path, o, Holder(path)});
  }

  std::string cwd_;
  std::vector<Object> objects_;
  std::map<std::string, int> names_;  // path → object
  std::map<int, int> fds_;            // descriptor → object
  std::vector<long long> syncfs_;
  std::vector<NameEvent> named_;
  std::vector<NameEvent> removed_;
};

// ---- the runs ----

enum class Holding { kUnnamed, kNamed };

// Why strace cannot trace a run here, or "" when it can.
std::string CannotTrace() {
  if (::access(kStrace, X_OK) != 0) return "strace is not installed (scripts/install-deps installs it)";
  TempDir d;
  RunResult r = RunProgram({kStrace, "-f", "-qq", "-o", d / "trace", "/bin/true"});
  if (r.status != 0) return "strace cannot trace a child here: " + r.err;
  return "";
}

// One file mode: what it starts from, its command, the names it must give
// and the originals it must remove, and what the outputs must hold.
struct Mode {
  const char* what;
  std::function<void(const TempDir&)> place;
  std::vector<std::string> args;
  std::vector<std::string> named;
  std::vector<std::string> removed;
  std::function<void(const TempDir&)> check;
};

class Durability : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    store_ = new TempDir();
    WriteFile(*store_ / "a.txt", Pattern(300000, 5));
    RunResult r = RunIn(store_->path(), {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, "--keep", "a.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    fs::create_directories(*store_ / "box/sub");
    WriteFile(*store_ / "box/one.txt", "one");
    WriteFile(*store_ / "box/sub/two.txt", Pattern(70000, 6));
    r = RunIn(store_->path(), {"encrypt", "--folder", "--kdf", "pbkdf2", "-P", kPassword, "--keep", "box"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }
  static void Place(const TempDir& d, const std::string& name) {
    fs::copy(*store_ / name, d / name, fs::copy_options::recursive);
  }
  static std::string Stored(const std::string& name) { return ReadFile(*store_ / name); }
  static std::map<std::string, std::string> StoredTree() { return TreeOf(*store_ / "box"); }

  // Runs `mode` under strace and checks the order of its calls.
  static void Check(const Mode& mode, Holding holding) {
    TempDir d;
    mode.place(d);
    const std::string trace = d.path() + ".trace";
    std::vector<std::string> argv = {kStrace, "-f", "-qq", "-o", trace, "-e", kTraced, VAULTON_BIN};
    argv.insert(argv.end(), mode.args.begin(), mode.args.end());
    if (holding == Holding::kNamed) argv = WithoutProc(argv);
    RunOptions opts;
    opts.cwd = d.path();
    opts.env["ASAN_OPTIONS"] = "detect_leaks=0";  // the leak checker cannot run under a tracer
    RunResult r = RunProgram(argv, opts);
    ASSERT_EQ(r.status, 0) << Text(r.err);
    mode.check(d);

    Replay replay(fs::canonical(d.path()).string());
    const std::vector<Call> calls = ReadTrace(trace);
    std::error_code ec;
    fs::remove(trace, ec);
    ASSERT_FALSE(calls.empty()) << "nothing was traced";
    for (const Call& c : calls) replay.Apply(c);

    long long first_removal = -1;
    for (const std::string& original : mode.removed) {
      const NameEvent* gone = replay.LastRemoved(original);
      ASSERT_NE(gone, nullptr) << original << " was not removed";
      if (first_removal < 0 || gone->at < first_removal) first_removal = gone->at;
      EXPECT_GE(replay.SyncAfter(gone->holder, gone->at), 0) << "the folder of " << original
                                                              << " was not flushed after its removal";
    }
    for (const std::string& output : mode.named) {
      SCOPED_TRACE(output);
      const NameEvent* named = replay.LastNamed(output);
      ASSERT_NE(named, nullptr) << output << " was never given its name";
      const Object& obj = replay.Get(named->object);
      ASSERT_TRUE(obj.durable_when_named.has_value());
      EXPECT_TRUE(*obj.durable_when_named) << "its data was not flushed before it took a name";
      const long long folder_sync = replay.SyncAfter(named->holder, named->at);
      EXPECT_GE(folder_sync, 0) << "its folder was not flushed after it took its name";
      if (first_removal >= 0) {
        EXPECT_LT(folder_sync, first_removal) << "an original went before the new name was flushed";
      }
    }
    if (holding == Holding::kNamed) {
      // The fallback was in use: an output was renamed from a temporary name.
      bool renamed_from_temporary = false;
      for (const Call& c : calls) {
        if (c.name.starts_with("rename") && c.result == 0 &&
            std::any_of(c.args.begin(), c.args.end(), [](const std::string& a) { return IsTemporary(a); })) {
          renamed_from_temporary = true;
        }
      }
      EXPECT_TRUE(renamed_from_temporary) << "the run did not take the named fallback";
    }
  }

  static TempDir* store_;
};
TempDir* Durability::store_ = nullptr;

TEST_F(Durability, EveryFileModeFlushesBeforeNamingAndAfterRemoving) {
  if (const std::string why = CannotTrace(); !why.empty()) GTEST_SKIP() << why;
  // Whether `name` in `d` opens with the test password to `plain`.
  auto opens_to = [](const TempDir& d, const std::string& name, const std::string& plain) {
    TempDir o;
    Copy(d / name, o / "c.vtn");
    RunResult r = RunIn(o.path(), {"decrypt", "-P", kPassword, "-o", "plain", "c.vtn"});
    EXPECT_EQ(r.status, 0) << Text(r.err);
    EXPECT_EQ(ReadFile(o / "plain"), plain);
  };
  const std::string plain = Stored("a.txt");
  const std::vector<Mode> modes = {
      {"encrypt", [](const TempDir& d) { Place(d, "a.txt"); },
       {"encrypt", "--kdf", "pbkdf2", "-P", kPassword, "a.txt"}, {"a.vtn"}, {"a.txt"},
       [&](const TempDir& d) { opens_to(d, "a.vtn", plain); }},
      {"encrypt -H (the hide move)", [](const TempDir& d) { Place(d, "a.txt"); },
       {"encrypt", "-H", "--kdf", "pbkdf2", "-P", kPassword, "a.txt"}, {".a.vtn"}, {"a.txt"},
       [&](const TempDir& d) {
         EXPECT_FALSE(Exists(d / "a.vtn"));
         opens_to(d, ".a.vtn", plain);
       }},
      {"decrypt", [](const TempDir& d) { Place(d, "a.vtn"); }, {"decrypt", "-P", kPassword, "a.vtn"}, {"a.txt"},
       {"a.vtn"}, [&](const TempDir& d) { EXPECT_EQ(ReadFile(d / "a.txt"), plain); }},
      {"decrypt -o path", [](const TempDir& d) { Place(d, "a.vtn"); },
       {"decrypt", "-P", kPassword, "-o", "out.bin", "a.vtn"}, {"out.bin"}, {"a.vtn"},
       [&](const TempDir& d) { EXPECT_EQ(ReadFile(d / "out.bin"), plain); }},
      {"encrypt --folder", [](const TempDir& d) { Place(d, "box"); },
       {"encrypt", "--folder", "--kdf", "pbkdf2", "-P", kPassword, "box"}, {"box.tar.vtn"}, {"box"},
       [&](const TempDir& d) {
         EXPECT_FALSE(Exists(d / "box"));
         RunResult r = RunIn(d.path(), {"decrypt", "--extract", "-k", "-P", kPassword, "box.tar.vtn"});
         EXPECT_EQ(r.status, 0) << Text(r.err);
         EXPECT_EQ(TreeOf(d / "box/box"), StoredTree());
       }},
      {"decrypt --extract", [](const TempDir& d) { Place(d, "box.tar.vtn"); },
       {"decrypt", "--extract", "-P", kPassword, "box.tar.vtn"}, {"box"}, {"box.tar.vtn"},
       [&](const TempDir& d) { EXPECT_EQ(TreeOf(d / "box/box"), StoredTree()); }},
      {"rekey", [](const TempDir& d) { Place(d, "a.vtn"); },
       {"rekey", "-P", kPassword, "--new-password", "another horse battery", "--kdf", "pbkdf2", "a.vtn"}, {"a.vtn"},
       {},
       [&](const TempDir& d) {
         TempDir o;
         Copy(d / "a.vtn", o / "a.vtn");
         RunResult r = RunIn(o.path(), {"decrypt", "-P", "another horse battery", "-o", "plain", "a.vtn"});
         EXPECT_EQ(r.status, 0) << Text(r.err);
         EXPECT_EQ(ReadFile(o / "plain"), plain);
       }},
  };
  std::vector<Holding> holdings = {Holding::kUnnamed};
  if (CanHideProc()) holdings.push_back(Holding::kNamed);
  for (Holding holding : holdings) {
    for (const Mode& mode : modes) {
      SCOPED_TRACE(std::string(mode.what) + (holding == Holding::kNamed ? ", named fallback" : ", unnamed files"));
      Check(mode, holding);
    }
  }
  if (holdings.size() == 1) {
    fmt::print(stderr, "[ note ] the named fallback was not run: hiding /proc needs root, unshare(1) and a build "
                       "without the sanitizers\n");
  }
}

}  // namespace
}  // namespace vaulton::testing
