// A name of a file, a folder or a stored name, as it reaches messages. The
// bytes are kept as they are for every file-system call; formatting a Name
// (fmt "{}") always gives ShowName's form, so a name that could move the
// cursor, retitle the terminal or forge a line is quoted with escapes. A
// message that names something takes a Name, never a raw string.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"

namespace vaulton {

class Name {
 public:
  explicit Name(std::string raw) : raw_(std::move(raw)) {}
  explicit Name(std::string_view raw) : raw_(raw) {}
  explicit Name(const char* raw) : raw_(raw) {}

  // The bytes as given, for system calls; never for messages.
  const std::string& raw() const { return raw_; }
  // The form messages show.
  std::string shown() const { return ShowName(raw_); }

 private:
  std::string raw_;
};

}  // namespace vaulton

template <>
struct fmt::formatter<vaulton::Name> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vaulton::Name& n, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(n.shown(), ctx);
  }
};
