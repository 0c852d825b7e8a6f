// Error values shared by every module: nothing throws across a module
// boundary; operations return Result<T> or Status instead.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vaulton {

// What a caller may need to recognise an error by. The message is for
// people; the code is for code.
enum class Code {
  kNone = 0,
  kSystem,          // an operating-system call failed; `errnum` holds errno
  kDecryptFailed,   // the single failure message of opening a container, up to its header
  kDamaged,         // a container's header opened (the key is right) but its content fails its check
  kTooSmall,        // container shorter than the smallest possible one
  kTimeout,         // per-file time limit reached
  kCancelled,       // the user asked to stop
  kNotSupported,    // RAM-backed mount unavailable on this platform
  kEndOfInput,      // end of input where more was needed
  kChanged,         // a file changed (or went) since it was read; errnum ENOENT when it went
};

struct Error {
  std::string message;
  Code code = Code::kNone;
  int errnum = 0;  // errno of the system call that failed, when code is kSystem

  bool Is(Code c) const { return code == c; }
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }

// An error with a formatted message and no identity.
template <typename... Args>
[[nodiscard]] std::unexpected<Error> Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error{fmt::format(f, std::forward<Args>(args)...)});
}

[[nodiscard]] inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// "prefix: cause" keeping the cause's identity (the %w of Go-style messages).
[[nodiscard]] inline Error Wrap(std::string_view prefix, const Error& cause) {
  Error e = cause;
  e.message = fmt::format("{}: {}", prefix, cause.message);
  return e;
}

// A message that embeds the cause somewhere other than at the end; the caller
// composes it (usually from cause.message) and the identity is kept.
[[nodiscard]] inline Error Rewrap(const Error& cause, std::string message) {
  Error e = cause;
  e.message = std::move(message);
  return e;
}

// strerror(errnum) with a lower-case first letter: "no such file or directory".
std::string ErrnoText(int errnum);

// The one boundary where errno becomes an Error: "<op> <path>: <reason>".
[[nodiscard]] Error SysError(std::string_view op, std::string_view path, int errnum);
// Without a path: "<op>: <reason>".
[[nodiscard]] Error SysError(std::string_view op, int errnum);

// Go-style %q: double quotes, backslash escapes for quotes, backslashes,
// control bytes and invalid UTF-8.
std::string Quote(std::string_view s);

// A name (of a file, a folder, a stored name) as messages show it: as it is,
// unless it holds C0 or C1 control characters, DEL or invalid UTF-8, which
// could move the cursor, retitle the terminal or forge a line; then Quote(name).
std::string ShowName(std::string_view name);

}  // namespace vaulton

// Passes an error of a Status/Result expression up to the caller.
#define VTN_TRY(expr)                                                  \
  do {                                                                 \
    auto vtn_try_result_ = (expr);                                     \
    if (!vtn_try_result_) return std::unexpected(std::move(vtn_try_result_).error()); \
  } while (0)

#define VTN_CONCAT_INNER_(a, b) a##b
#define VTN_CONCAT_(a, b) VTN_CONCAT_INNER_(a, b)

// `VTN_ASSIGN_OR_RETURN(auto x, f());` declares x from f()'s value or returns its error.
#define VTN_ASSIGN_OR_RETURN(lhs, expr)                                         \
  auto VTN_CONCAT_(vtn_aor_, __LINE__) = (expr);                                \
  if (!VTN_CONCAT_(vtn_aor_, __LINE__))                                         \
    return std::unexpected(std::move(VTN_CONCAT_(vtn_aor_, __LINE__)).error()); \
  lhs = std::move(*VTN_CONCAT_(vtn_aor_, __LINE__))
