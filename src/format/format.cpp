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

// The name as the checkers read it, and whether the line needs the leading
// "\" that tells them so. A name that also holds other control characters
// or invalid UTF-8 is shown quoted instead: no checker reads it, but it
// never reaches the terminal raw.
std::pair<std::string, bool> ChecksumName(const Name& name) {
  std::string escaped;
  bool needsEscape = false;
  for (char c : name.raw()) {
    if (c == '\\') {
      escaped += "\\\\";
      needsEscape = true;
    } else if (c == '\n') {
      escaped += "\\n";
      needsEscape = true;
    } else {
      escaped += c;
    }
  }
  if (ShowName(escaped) != escaped) return {name.shown(), false};
  return {std::move(escaped), needsEscape};
}

}  // namespace

Streams Decide(const char* noColor, const char* cliColorForce, bool outIsTerminal, bool errIsTerminal) {
  const bool force = cliColorForce != nullptr && std::string_view(cliColorForce) != "0";
  const bool noColour = noColor != nullptr && *noColor != '\0';
  Streams s;
  s.liveErr = force || errIsTerminal;
  s.colourOut = !noColour && (force || outIsTerminal);
  s.colourErr = !noColour && s.liveErr;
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
  Paint p{colour};
  auto [name, escaped] = ChecksumName(path);
  return fmt::format("{}{}{}({}{}{}){} = {}{}{}\n", escaped ? "\\" : "", p(kCyan), label, p(kReset), name, p(kCyan),
                     p(kReset), p(kGreen), digest, p(kReset));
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
std::string HashLine(std::string_view l, const Name& p, std::string_view d) { return HashLine(l, p, d, Current().colourOut); }
std::string ErrorLine(std::string_view m) { return ErrorLine(m, Current().colourErr); }
std::string WarningLine(std::string_view m) { return WarningLine(m, Current().colourErr); }

void Success(std::string_view m) { WriteAll(STDOUT_FILENO, SuccessLine(m)); }
void Info(std::string_view m) { WriteAll(STDOUT_FILENO, InfoLine(m)); }
void Hash(std::string_view l, const Name& p, std::string_view d) { WriteAll(STDOUT_FILENO, HashLine(l, p, d)); }
void Error(std::string_view m) { WriteAll(STDERR_FILENO, ErrorLine(m)); }
void Warning(std::string_view m) { WriteAll(STDERR_FILENO, WarningLine(m)); }

}  // namespace vaulton::format
