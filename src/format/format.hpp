// The line writers. Each writes one whole line with a single write.
// Colour follows the stream: each stream is coloured only when it is a
// terminal, NO_COLOR (set, not empty) turns colour off everywhere, and
// CLICOLOR_FORCE (set, not "0") writes both streams as on a terminal. Without
// colour every line keeps its text. Names in hash and check lines follow
// standard output too: written as the coreutils checkers write them off a
// terminal, shown escaped on one.
#pragma once

#include <string>
#include <string_view>

#include "base/name.hpp"

namespace vaulton::format {

inline constexpr std::string_view kReset = "\033[0m";
inline constexpr std::string_view kBold = "\033[1m";
inline constexpr std::string_view kGreen = "\033[32m";
inline constexpr std::string_view kGrey = "\033[90m";
inline constexpr std::string_view kCyan = "\033[36m";
inline constexpr std::string_view kRedBg = "\033[41m";
inline constexpr std::string_view kWhite = "\033[37m";
inline constexpr std::string_view kRed = "\033[31m";
inline constexpr std::string_view kYellowBg = "\033[43m";
inline constexpr std::string_view kBlack = "\033[30m";
inline constexpr std::string_view kYellow = "\033[33m";

// How the console streams are written.
struct Streams {
  bool colourOut = true;  // colour sequences on standard output
  bool colourErr = true;  // colour sequences on standard error
  bool liveErr = true;    // the live progress line on standard error
  // Standard output is written as on a terminal: names in hash and check
  // lines are shown escaped, never as raw bytes.
  bool terminalOut = true;
};

// The rule, given the two environment values (nullptr when unset) and
// whether descriptors 1 and 2 are terminals.
Streams Decide(const char* noColor, const char* cliColorForce, bool outIsTerminal, bool errIsTerminal);
// The decision for this process, made once, on first use, from the
// environment and descriptors 1 and 2.
const Streams& Current();
// Replaces the decision (for tests that capture the streams in-process).
void Use(const Streams& streams);

// Standard output.
void Success(std::string_view message);
void Info(std::string_view message);
// "LABEL(name) = digest", the form the coreutils checkers read. Off a
// terminal the name is written as they write it: where it holds a
// backslash, a line feed or a carriage return the line starts with "\" and
// those three are written "\\", "\n" and "\r"; every other byte as it is.
// On a terminal that form is shown where it leaves nothing raw (a control
// character, invalid UTF-8); otherwise the name is quoted with escapes.
void Hash(std::string_view label, const Name& path, std::string_view digest);
// The result of one line of a checksum list, as the checkers print it:
// "name: OK", "name: FAILED", "name: FAILED open or read".
enum class Verdict { kOk, kFailed, kUnreadable };
// Off a terminal the name is printed as the checkers print it there: where
// it holds a line feed, the line starts with "\" and backslashes, line
// feeds and carriage returns are escaped; every other byte as it is. On a
// terminal, shown as Hash shows names.
void Checked(const Name& path, Verdict verdict);
// Standard error.
void Error(std::string_view message);
void Warning(std::string_view message);

// The exact bytes each writer emits (with the current decision, or with
// colour chosen), for tests and for callers that buffer.
std::string SuccessLine(std::string_view message);
std::string InfoLine(std::string_view message);
std::string HashLine(std::string_view label, const Name& path, std::string_view digest);
std::string CheckedLine(const Name& path, Verdict verdict);
std::string ErrorLine(std::string_view message);
std::string WarningLine(std::string_view message);
std::string SuccessLine(std::string_view message, bool colour);
std::string InfoLine(std::string_view message, bool colour);
// (The hash line with colour chosen shows its name as on a terminal.)
std::string HashLine(std::string_view label, const Name& path, std::string_view digest, bool colour);
std::string HashLine(std::string_view label, const Name& path, std::string_view digest, bool colour, bool terminal);
std::string CheckedLine(const Name& path, Verdict verdict, bool colour, bool terminal);
std::string ErrorLine(std::string_view message, bool colour);
std::string WarningLine(std::string_view message, bool colour);

}  // namespace vaulton::format
