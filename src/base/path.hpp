// Lexical path operations with the semantics of Go's path/filepath on a
// POSIX system. They never touch the file system, except Abs, which reads the
// working directory. Messages show paths in exactly these forms.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vaulton::path {

inline constexpr char kSeparator = '/';

// Collapses separators, drops "." elements, resolves ".." lexically; "." for
// an empty result; no trailing separator except for "/" itself.
std::string Clean(std::string_view p);

// Joins the non-empty elements with "/" and cleans the result ("" when all
// are empty). Join(".", "notes.vtn") is "notes.vtn".
std::string Join(std::string_view a, std::string_view b);

// Everything but the last element, cleaned: Dir("notes.txt") is ".".
std::string Dir(std::string_view p);

// The last element, trailing separators removed: Base("a/b/") is "b";
// Base("") is "."; Base("/") is "/".
std::string Base(std::string_view p);

bool IsAbs(std::string_view p);

// Joins with the working directory and cleans, without resolving links.
Result<std::string> Abs(std::string_view p);

// The path of target relative to base, lexically; an error when it cannot be
// expressed (one absolute, the other not, or base climbs out through "..").
Result<std::string> Rel(std::string_view base, std::string_view target);

}  // namespace vaulton::path
