// The five line writers. Each writes one whole line with a single write; the
// colour sequences are always written.
#pragma once

#include <string>
#include <string_view>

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

// Standard output.
void Success(std::string_view message);
void Info(std::string_view message);
void Hash(std::string_view label, std::string_view path, std::string_view digest);
// Standard error.
void Error(std::string_view message);
void Warning(std::string_view message);

// The exact bytes each writer emits, for tests and for callers that buffer.
std::string SuccessLine(std::string_view message);
std::string InfoLine(std::string_view message);
std::string HashLine(std::string_view label, std::string_view path, std::string_view digest);
std::string ErrorLine(std::string_view message);
std::string WarningLine(std::string_view message);

}  // namespace vaulton::format
