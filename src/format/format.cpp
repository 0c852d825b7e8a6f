#include "format/format.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "base/io.hpp"

namespace vaulton::format {
namespace {

// One write(2) per line, so that lines from two threads interleave only as
// whole lines. Console write failures are not reported.
void WriteAll(int fd, std::string_view s) { (void)io::WriteAll(fd, s, "console"); }

}  // namespace

std::string SuccessLine(std::string_view m) { return fmt::format("{}{}✓ {}{}\n", kGreen, kBold, m, kReset); }
std::string InfoLine(std::string_view m) { return fmt::format("{}{}{}\n", kGrey, m, kReset); }
std::string HashLine(std::string_view label, std::string_view path, std::string_view digest) {
  return fmt::format("{}{}({}{}{}){} = {}{}{}\n", kCyan, label, kReset, path, kCyan, kReset, kGreen, digest,
                     kReset);
}
std::string ErrorLine(std::string_view m) {
  return fmt::format("{}{}{}ERROR:{} {}{}{}\n", kRedBg, kWhite, kBold, kReset, kRed, m, kReset);
}
std::string WarningLine(std::string_view m) {
  return fmt::format("{}{}{}WARNING:{} {}{}{}\n", kYellowBg, kBlack, kBold, kReset, kYellow, m, kReset);
}

void Success(std::string_view m) { WriteAll(STDOUT_FILENO, SuccessLine(m)); }
void Info(std::string_view m) { WriteAll(STDOUT_FILENO, InfoLine(m)); }
void Hash(std::string_view l, std::string_view p, std::string_view d) { WriteAll(STDOUT_FILENO, HashLine(l, p, d)); }
void Error(std::string_view m) { WriteAll(STDERR_FILENO, ErrorLine(m)); }
void Warning(std::string_view m) { WriteAll(STDERR_FILENO, WarningLine(m)); }

}  // namespace vaulton::format
