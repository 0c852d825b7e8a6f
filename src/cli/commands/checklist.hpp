// The lines of a checksum list, read as the coreutils checker of one
// algorithm reads them (sha256sum -c for SHA-256): the tagged form `hash`
// writes, "LABEL(name) = digest" or "LABEL (name) = digest", and the plain
// form "digest  name" (or "digest *name", or "digest name" in a list whose
// plain lines all have the one separator). A line that starts with "\" has
// its name escaped ("\\", "\n", "\r").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vaulton::cli {

class ChecklistReader {
 public:
  // `label`: the algorithm's tag in tagged lines ("SHA256"); `hexLength`:
  // the length of its digest in hex digits.
  ChecklistReader(std::string label, size_t hexLength);

  enum class Kind {
    kSkipped,       // a comment ("#" first) or an empty line
    kMisformatted,  // not a line of this algorithm
    kEntry,         // a name and the digest it should have
  };
  struct Line {
    Kind kind = Kind::kSkipped;
    std::string name;    // the file's name, unescaped
    std::string digest;  // hex digits as written (either case)
  };

  // One line as read, with its line feed when it has one. A line naming "-"
  // is misformatted when the list itself is standard input.
  Line Read(std::string_view line, bool listIsStandardInput);

 private:
  // The two forms of a line, read from `i` on (past the blanks and the
  // escape mark) in `s`, the line with a NUL after its `len` bytes; false
  // when the line is not of that form.
  bool ReadTagged(const std::string& s, size_t len, size_t i, bool escaped, Line& line) const;
  bool ReadPlain(const std::string& s, size_t len, size_t i, bool escaped, Line& line);

  std::string label_;
  size_t hexLength_;
  // Which plain form the lines read so far used: none yet, "digest name"
  // with one separator, or "digest  name" / "digest *name". The first plain
  // line decides for the rest of the run, as the checkers do: a name that
  // starts with a blank cannot pass for the other form.
  enum class Plain { kUndecided, kOneSeparator, kModeMark } plain_ = Plain::kUndecided;
};

}  // namespace vaulton::cli
