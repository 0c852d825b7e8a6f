// The hash and hashes commands: hashing files and standard input, and
// checking lists of sums (--check).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <iterator>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/io.hpp"
#include "base/path.hpp"
#include "cli/app/collect.hpp"
#include "cli/app/command.hpp"
#include "cli/app/console.hpp"
#include "cli/commands/checklist.hpp"
#include "container/container.hpp"
#include "format/format.hpp"

namespace vaulton::cli {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return out;
}

// The label of a hash line: the one the coreutils checkers (md5sum, sha1sum,
// sha224sum ... sha512sum, b2sum) read where one of them computes the
// algorithm, otherwise the name in capitals.
std::string Label(std::string_view name) {
  struct Known {
    std::string_view name, label;
  };
  static constexpr std::array<Known, 3> kCheckerLabels = {{
      {"blake2b512", "BLAKE2b"},
      {"blake2b384", "BLAKE2b-384"},
      {"blake2b256", "BLAKE2b-256"},
  }};
  for (const Known& k : kCheckerLabels) {
    if (k.name == name) return std::string(k.label);
  }
  std::string label(name);
  std::ranges::transform(label, label.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
  return label;
}

// One file of a checksum list, opened as the checkers open it (through a
// link too, never blocking on a FIFO); only a regular file is hashed.
Result<std::string> HashListed(const std::string& file, const std::string& algorithm) {
  auto opened = fs::OpenSystemPath(file, O_RDONLY | O_NONBLOCK);
  if (!opened) return Fail(Wrap("failed to open file", opened.error()));
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return Fail(Wrap("failed to stat file", SysError("stat", file, errno)));
  if (!S_ISREG(st.st_mode)) return Errorf("refusing to hash non-regular file: {}", Name(file));
  return container::HashDescriptor(opened->get(), algorithm, file);
}

// The digest of a list against the one computed (lower-case): hex digits
// of either case.
bool SameDigest(std::string_view listed, std::string_view computed) {
  return std::ranges::equal(listed, computed, [](char a, char b) {
    return (a >= 'A' && a <= 'F' ? char(a - 'A' + 'a') : a) == b;
  });
}

// Counts of one list, for the warnings that close it.
struct Tally {
  size_t misformatted = 0, unreadable = 0, mismatched = 0;
  bool anyEntry = false;
};

std::string Counted(size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Hashes the file one entry of a list names, and tells whether it has the
// digest listed.
void CheckEntry(const ChecklistReader::Line& line, const std::string& algorithm, Tally& tally) {
  tally.anyEntry = true;
  const Name name(line.name);
  auto digest = line.name == "-" ? container::HashDescriptor(STDIN_FILENO, algorithm, "standard input")
                                 : HashListed(line.name, algorithm);
  if (!digest) {
    ++tally.unreadable;
    format::Error(fmt::format("{}: {}", name, digest.error().message));
    format::Checked(name, format::Verdict::kUnreadable);
    return;
  }
  const bool same = SameDigest(line.digest, *digest);
  if (!same) ++tally.mismatched;
  format::Checked(name, same ? format::Verdict::kOk : format::Verdict::kFailed);
}

// Gives `take` each line of `fd` as it arrives, with its line feed, so a
// list from a pipe is checked while it is written; false when reading
// failed (and said so).
bool ForEachLine(int fd, const Name& shown, const std::function<void(std::string_view)>& take) {
  std::string pending;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      format::Error(fmt::format("{}: {}", shown, SysError("read", shown.raw(), errno).message));
      return false;
    }
    if (n == 0) break;
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t from = 0;
    for (size_t end; (end = pending.find('\n', from)) != std::string::npos; from = end + 1) {
      take(std::string_view(pending).substr(from, end + 1 - from));
    }
    pending.erase(0, from);
  }
  if (!pending.empty()) take(pending);
  return true;
}

// The warnings that close a list; false when anything failed.
bool CloseList(const Tally& tally, const Name& shown) {
  if (!tally.anyEntry) {
    format::Error(fmt::format("{}: no properly formatted checksum lines found", shown));
    return false;
  }
  if (tally.misformatted != 0) {
    format::Warning(Counted(tally.misformatted, "line is improperly formatted", "lines are improperly formatted"));
  }
  if (tally.unreadable != 0) {
    format::Warning(Counted(tally.unreadable, "listed file could not be read", "listed files could not be read"));
  }
  if (tally.mismatched != 0) {
    format::Warning(
        Counted(tally.mismatched, "computed checksum did NOT match", "computed checksums did NOT match"));
  }
  return tally.unreadable == 0 && tally.mismatched == 0;
}

// Checks every line of one list; false when anything failed.
bool CheckList(const std::string& list, ChecklistReader& reader, const std::string& algorithm) {
  const bool fromStdin = list == "-";
  const Name shown(fromStdin ? std::string("standard input") : list);
  fs::Fd owned;
  if (!fromStdin) {
    auto opened = fs::OpenSystemPath(list, O_RDONLY);
    if (!opened) {
      format::Error(fmt::format("{}: {}", shown, opened.error().message));
      return false;
    }
    owned = std::move(*opened);
  }
  const int fd = fromStdin ? STDIN_FILENO : owned.get();

  Tally tally;
  auto take = [&](std::string_view text) {
    ChecklistReader::Line line = reader.Read(text, fromStdin);
    if (line.kind == ChecklistReader::Kind::kSkipped) return;
    if (line.kind == ChecklistReader::Kind::kMisformatted) {
      ++tally.misformatted;
      return;
    }
    CheckEntry(line, algorithm, tally);
  };
  if (!ForEachLine(fd, shown, take)) return false;
  return CloseList(tally, shown);
}

// hash --check: each argument is a list of sums of `algorithm`.
void RunCheck(const std::string& algorithm, const Args& lists) {
  auto empty = container::HashBytes({}, algorithm);
  if (!empty) Fatal(empty.error().message);
  // One reader for the run: the form of plain lines, once seen, holds for
  // the lists after it too.
  ChecklistReader reader(Label(algorithm), empty->size());
  bool failed = false;
  for (const std::string& list : lists) {
    if (!CheckList(list, reader, algorithm)) failed = true;
  }
  if (failed) ExitFailure();
}

// What to hash, in order: files, and standard input at the place of "-".
struct ToHash {
  struct Item {
    std::string path;  // "-" for standard input
    bool fromStdin = false;
    std::string refusal{};  // a named argument that cannot be hashed: its error line
  };
  std::vector<Item> items;
  std::vector<std::string> warnings;
  size_t refused = 0;
};

// "-" is standard input, listed once, at its first place; the arguments
// around it are collected as every command collects files, each file listed
// once.
ToHash CollectToHash(const Args& args) {
  const auto dash = std::ranges::find(args, std::string_view("-"));
  const Args before(args.begin(), dash);
  Args after;
  if (dash != args.end()) {
    std::copy_if(dash + 1, args.end(), std::back_inserter(after), [](const std::string& a) { return a != "-"; });
  }

  ToHash out;
  std::set<std::string, std::less<>> seen;
  auto take = [&](const Args& part) {
    auto collected = CollectInputs(part, job::Keyfile{});
    if (!collected) Fatal(collected.error().message);
    out.warnings.insert(out.warnings.end(), collected->Warnings.begin(), collected->Warnings.end());
    out.refused += collected->Refused.size();
    // A named argument that cannot be hashed is an error line in its place.
    auto refusal = collected->Refused.begin();
    auto refusedBefore = [&](size_t index) {
      for (; refusal != collected->Refused.end() && refusal->before <= index; ++refusal)
        out.items.push_back({"", false, refusal->message});
    };
    for (size_t i = 0; i < collected->Files.size(); ++i) {
      refusedBefore(i);
      const job::Named& file = collected->Files[i];
      auto abs = path::Abs(file.path());
      if (!seen.insert(abs ? *abs : file.path()).second) continue;
      out.items.push_back({file.path(), false});
    }
    refusedBefore(collected->Files.size());
  };
  take(before);
  if (dash != args.end()) {
    out.items.push_back({"-", true});
    take(after);
  }
  return out;
}

}  // namespace

void runHash(const HashOptions& opts, const Args& args) {
  RequireStandardOutput();
  std::string algorithm = Lower(opts.algorithm);
  if (algorithm.empty()) algorithm = "sha256";
  const std::vector<std::string> available = container::GetAvailableHashes();
  if (std::ranges::find(available, algorithm) == available.end()) {
    Fatal(fmt::format("unsupported hash algorithm: {} (see 'vaulton hashes')", Name(algorithm)));
  }
  if (opts.check) {
    RunCheck(algorithm, args);
    return;
  }

  const ToHash collected = CollectToHash(args);
  for (const std::string& w : collected.warnings) format::Warning(w);
  if (collected.items.size() == collected.refused) {
    for (const ToHash::Item& item : collected.items) format::Error(item.refusal);
    Fatal("No files to hash");
  }

  // A named file that cannot be hashed fails the run; one file's failure
  // never stops the others, it only sets the exit status.
  bool failed = collected.refused != 0;
  const std::string label = Label(algorithm);
  for (const ToHash::Item& item : collected.items) {
    if (!item.refusal.empty()) {
      format::Error(item.refusal);
      continue;
    }
    auto digest = item.fromStdin ? container::HashDescriptor(STDIN_FILENO, algorithm, "standard input")
                                 : container::HashFile(item.path, algorithm);
    if (!digest) {
      format::Error(fmt::format("{}: {}", Name(item.path), digest.error().message));
      failed = true;
      continue;
    }
    format::Hash(label, Name(item.path), *digest);
  }
  if (failed) ExitFailure();
}

void runHashes(const NoOptions&, const Args&) {
  RequireStandardOutput();
  std::string out = "Available hash algorithms:\n";
  for (const std::string& name : container::GetAvailableHashes()) {
    out += container::IsWeakHash(name) ? fmt::format("  - {} (weak - not recommended)\n", name)
                                    : fmt::format("  - {}\n", name);
  }
  // A listing that cannot be written has no one to tell.
  (void)io::WriteAll(STDOUT_FILENO, out, "standard output");
}

}  // namespace vaulton::cli
