#include "format/format.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/io.hpp"

namespace vaulton::format {
namespace {

// One write(2) per line, so that lines from two threads interleave only as
// whole lines. Console write failures are not reported.
void WriteAll(int fd, std::string_view s) { (void)io::WriteAll(fd, s, "console"); }

// A colour sequence, or nothing when the stream is not coloured.
struct Paint {
  bool on;
  std::string_view operator()(std::string_view seq) const { return on ? seq : std::string_view(); }
};

Streams& Decided() {
  static Streams streams =
      Decide(::getenv("NO_COLOR"), ::getenv("CLICOLOR_FORCE"), ::isatty(STDOUT_FILENO) == 1, ::isatty(STDERR_FILENO) == 1);
  return streams;
}

// The name as the checkers write it, and whether the line needs the leading
// "\\" that tells them so: where the name holds any of `marks`, its
// backslashes, line feeds and carriage returns are escaped; every other byte
// stays as it is. On a terminal, a form that would still show something raw
// (another control character, invalid UTF-8) gives way to the quoted form.
std::pair<std::string, bool> CheckerName(const Name& name, std::string_view marks, bool terminal) {
  const std::string& raw = name.raw();
  const bool escape = raw.find_first_of(marks) != std::string::npos;
  std::string out;
  if (!escape) {
    out = raw;
  } else {
    for (char c : raw) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else {
        out += c;
      }
    }
  }
  if (terminal && ShowName(out) != out) return {name.shown(), false};
  return {std::move(out), escape};
}

// What makes the checkers escape a name: in the lines they write for files,
// a backslash, a line feed or a carriage return; in the result lines of a
// check, a line feed only.
constexpr std::string_view kHashLineMarks = "\\\n\r";
constexpr std::string_view kCheckedLineMarks = "\n";

}  // namespace

Streams Decide(const char* noColor, const char* cliColorForce, bool outIsTerminal, bool errIsTerminal) {
  const bool force = cliColorForce != nullptr && std::string_view(cliColorForce) != "0";
  const bool noColour = noColor != nullptr && *noColor != '\0';
  Streams s;
  s.liveErr = force || errIsTerminal;
  s.colourOut = !noColour && (force || outIsTerminal);
  s.colourErr = !noColour && s.liveErr;
  s.terminalOut = force || outIsTerminal;
  return s;
}

const Streams& Current() { return Decided(); }
void Use(const Streams& streams) { Decided() = streams; }

std::string SuccessLine(std::string_view m, bool colour) {
  Paint p{colour};
  return fmt::format("{}{}✓ {}{}\n", p(kGreen), p(kBold), m, p(kReset));
}
std::string InfoLine(std::string_view m, bool colour) {
  Paint p{colour};
  return fmt::format("{}{}{}\n", p(kGrey), m, p(kReset));
}
std::string HashLine(std::string_view label, const Name& path, std::string_view digest, bool colour) {
  return HashLine(label, path, digest, colour, true);
}
std::string HashLine(std::string_view label, const Name& path, std::string_view digest, bool colour, bool terminal) {
  Paint p{colour};
  auto [name, escaped] = CheckerName(path, kHashLineMarks, terminal);
  return fmt::format("{}{}{}({}{}{}){} = {}{}{}\n", escaped ? "\\" : "", p(kCyan), label, p(kReset), name, p(kCyan),
                     p(kReset), p(kGreen), digest, p(kReset));
}
std::string CheckedLine(const Name& path, Verdict verdict, bool colour, bool terminal) {
  Paint p{colour};
  auto [name, escaped] = CheckerName(path, kCheckedLineMarks, terminal);
  std::string_view word = verdict == Verdict::kOk ? "OK" : verdict == Verdict::kFailed ? "FAILED" : "FAILED open or read";
  return fmt::format("{}{}: {}{}{}\n", escaped ? "\\" : "", name, p(verdict == Verdict::kOk ? kGreen : kRed), word,
                     p(kReset));
}
std::string ErrorLine(std::string_view m, bool colour) {
  Paint p{colour};
  return fmt::format("{}{}{}ERROR:{} {}{}{}\n", p(kRedBg), p(kWhite), p(kBold), p(kReset), p(kRed), m, p(kReset));
}
std::string WarningLine(std::string_view m, bool colour) {
  Paint p{colour};
  return fmt::format("{}{}{}WARNING:{} {}{}{}\n", p(kYellowBg), p(kBlack), p(kBold), p(kReset), p(kYellow), m,
                     p(kReset));
}

std::string SuccessLine(std::string_view m) { return SuccessLine(m, Current().colourOut); }
std::string InfoLine(std::string_view m) { return InfoLine(m, Current().colourOut); }
std::string HashLine(std::string_view l, const Name& p, std::string_view d) {
  return HashLine(l, p, d, Current().colourOut, Current().terminalOut);
}
std::string CheckedLine(const Name& p, Verdict v) { return CheckedLine(p, v, Current().colourOut, Current().terminalOut); }
std::string ErrorLine(std::string_view m) { return ErrorLine(m, Current().colourErr); }
std::string WarningLine(std::string_view m) { return WarningLine(m, Current().colourErr); }

void Success(std::string_view m) { WriteAll(STDOUT_FILENO, SuccessLine(m)); }
void Info(std::string_view m) { WriteAll(STDOUT_FILENO, InfoLine(m)); }
void Hash(std::string_view l, const Name& p, std::string_view d) { WriteAll(STDOUT_FILENO, HashLine(l, p, d)); }
void Checked(const Name& p, Verdict v) { WriteAll(STDOUT_FILENO, CheckedLine(p, v)); }
void Error(std::string_view m) { WriteAll(STDERR_FILENO, ErrorLine(m)); }
void Warning(std::string_view m) { WriteAll(STDERR_FILENO, WarningLine(m)); }

}  // namespace vaulton::format
