#include "cli/app/keymaterial.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fs.hpp"
#include "base/io.hpp"
#include "cli/app/command.hpp"
#include "cli/app/console.hpp"
#include "format/format.hpp"
#include "base/name.hpp"

namespace vaulton::cli {
namespace {

constexpr size_t kMaxPasswordLength = 4096;
// A piped line may carry a carriage return and a line feed after the password.
constexpr size_t kMaxPipedLine = kMaxPasswordLength + 2;
constexpr int64_t kMaxKeyfileSize = 15 * 1024 * 1024;
constexpr int kMaxKeyfileMB = 15;
constexpr size_t kWeakPasswordLength = 8;
constexpr const char* kKeyEnv = "VAULTON_KEY";
constexpr const char* kNewKeyEnv = "VAULTON_NEW_KEY";

// Whether the key material is a keyfile joined with VAULTON_KEY's password,
// and whether a container failed to open under it.
std::atomic<bool> joinedEnvironment{false};
std::atomic<bool> openFailed{false};

std::unexpected<Error> TooLong() {
  return Errorf("password exceeds maximum length of {} bytes", kMaxPasswordLength);
}

void TrimLineEnds(SecretBytes& b) {
  while (!b.empty() && (b.back() == '\n' || b.back() == '\r')) b.pop_back();
}

// One console entry without echo, with the line's end removed.
Result<SecretBytes> PromptNoEcho(int fd, const char* prompt) {
  auto entry = ReadLineNoEcho(fd, prompt);
  (void)io::WriteAll(STDERR_FILENO, "\n", "stderr");
  return entry;
}

// The password typed at the console `fd`, twice when confirming.
Result<SecretBytes> PromptPassword(int fd, bool confirm, const char* prompt = "Enter password: ",
                                   const char* confirmPrompt = "Confirm password: ") {
  auto first = PromptNoEcho(fd, prompt);
  if (!first) return Fail(Wrap("failed to read password", first.error()));
  if (first->empty()) return Errorf("password cannot be empty");
  if (first->size() > kMaxPasswordLength) return TooLong();
  if (confirm) {
    auto second = PromptNoEcho(fd, confirmPrompt);
    if (!second) return Fail(Wrap("failed to read password confirmation", second.error()));
    if (*second != *first) return Errorf("passwords do not match");
  }
  return std::move(*first);
}

// Keyfile bytes followed directly by password bytes.
SecretBytes JoinKeyMaterial(SecretBytes keyfile, SecretBytes pw) {
  if (keyfile.empty()) return pw;
  if (pw.empty()) return keyfile;
  SecretBytes joined;
  joined.reserve(keyfile.size() + pw.size());
  joined.insert(joined.end(), keyfile.begin(), keyfile.end());
  joined.insert(joined.end(), pw.begin(), pw.end());
  return joined;
}

}  // namespace

bool StdinIsConsole() { return isatty(STDIN_FILENO) == 1; }

Result<SecretBytes> readPasswordFromStdin(bool confirm) {
  if (!StdinIsConsole()) {
    // Byte by byte, so nothing after the line is taken from standard input.
    SecretBytes line;
    line.reserve(kMaxPipedLine);
    while (line.size() < kMaxPipedLine) {
      uint8_t c;
      ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Wrap("failed to read password from stdin", SysError("read", "/dev/stdin", errno)));
      }
      if (n == 0) break;
      line.push_back(c);
      if (c == '\n') break;
    }
    TrimLineEnds(line);
    if (line.empty()) return Errorf("password cannot be empty");
    if (line.size() > kMaxPasswordLength) return TooLong();  // `line` is wiped on release
    return line;
  }

  return PromptPassword(STDIN_FILENO, confirm);
}

Result<SecretBytes> readPasswordFromTerminal(bool confirm) {
  auto tty = fs::OpenSystemPath("/dev/tty", O_RDWR | O_NOCTTY);
  if (!tty) return Errorf("--stdin needs a terminal when --pipe reads the data from standard input");
  return PromptPassword(tty->get(), confirm);
}

Result<SecretBytes> getPassword(bool useStdin, bool confirm, const std::string& password, PasswordFrom from) {
  if (useStdin) return from == PasswordFrom::kTerminal ? readPasswordFromTerminal(confirm) : readPasswordFromStdin(confirm);
  if (!password.empty()) {
    if (password.size() > kMaxPasswordLength) return TooLong();
    return memzero::ToSecret(memzero::AsBytes(password));
  }
  const char* env = std::getenv(kKeyEnv);
  if (env == nullptr || *env == '\0') return SecretBytes{};
  std::string_view value = env;
  if (value.size() > kMaxPasswordLength) {
    return Errorf("password from {} exceeds maximum length of {} bytes", kKeyEnv, kMaxPasswordLength);
  }
  return memzero::ToSecret(memzero::AsBytes(value));
}

Result<SecretBytes> readKeyfile(const std::string& path) {
  // Opened once, neither following a link nor waiting on a FIFO; what was
  // opened must be a regular file (a FIFO would block the reads until a
  // writer came, a device or a folder has no size to check).
  auto opened = fs::OpenAt(AT_FDCWD, path, path, O_RDONLY);
  if (!opened) {
    const int err = opened.error().errnum;
    if (err == ENOENT || err == ENOTDIR) return Fail(Wrap("failed to access keyfile", SysError("lstat", path, err)));
    if (err == ELOOP) return Errorf("keyfile is a symbolic link: {} (resolve it first)", Name(path));
    // A socket cannot be opened at all; it is no keyfile either.
    if (auto st = fs::Lstat(path); st && !S_ISREG(st->st_mode)) return Errorf("keyfile must be a regular file: {}", Name(path));
    return Fail(Wrap("failed to open keyfile", opened.error()));
  }
  const int fd = opened->get();
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(Wrap("failed to stat keyfile", SysError("stat", path, errno)));
  if (!S_ISREG(st.st_mode)) return Errorf("keyfile must be a regular file: {}", Name(path));
  if (st.st_size > kMaxKeyfileSize) {
    return Errorf("keyfile too large: {} bytes (max {} MB)", static_cast<int64_t>(st.st_size), kMaxKeyfileMB);
  }
  if (st.st_size == 0) return Errorf("keyfile is empty");
  // One byte beyond the limit tells a file that grew after the size check.
  SecretBytes data(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap("failed to read keyfile", SysError("read", path, errno)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got == data.size() && got <= static_cast<size_t>(kMaxKeyfileSize)) {
      data.resize(std::min(data.size() * 2, static_cast<size_t>(kMaxKeyfileSize) + 1));
    }
  }
  if (got > static_cast<size_t>(kMaxKeyfileSize)) {
    return Errorf("keyfile too large: read {} bytes (max {} MB)", got, kMaxKeyfileMB);
  }
  data.resize(got);
  return data;
}

Result<SecretBytes> getKeyMaterial(bool useStdin, bool confirm, const std::string& keyfilePath,
                                   const std::string& password, PasswordFrom from) {
  SecretBytes keyfile;
  if (!keyfilePath.empty()) {
    VTN_ASSIGN_OR_RETURN(keyfile, readKeyfile(keyfilePath));
  }
  // On an error the keyfile bytes are wiped as `keyfile` goes out of scope.
  VTN_ASSIGN_OR_RETURN(SecretBytes pw, getPassword(useStdin, confirm, password, from));
  // Without --stdin and --password, a password can only have come from the environment.
  if (!keyfile.empty() && !pw.empty() && !useStdin && password.empty()) joinedEnvironment = true;
  return JoinKeyMaterial(std::move(keyfile), std::move(pw));
}

void NoteOpenFailure(const Error& e) {
  if (e.Is(Code::kDecryptFailed)) openFailed = true;
}

void TellJoinedKey() {
  if (joinedEnvironment && openFailed.exchange(false)) format::Warning(kJoinedKeyNote);
}

bool NewKeyMaterialGiven(bool useStdin, const std::string& keyfilePath, const std::string& password) {
  const char* env = std::getenv(kNewKeyEnv);
  return useStdin || !keyfilePath.empty() || !password.empty() || (env != nullptr && *env != '\0');
}

Result<SecretBytes> getNewKeyMaterial(bool useStdin, const std::string& keyfilePath, const std::string& password) {
  SecretBytes keyfile;
  if (!keyfilePath.empty()) {
    VTN_ASSIGN_OR_RETURN(keyfile, readKeyfile(keyfilePath));
  }
  SecretBytes pw;
  if (useStdin) {
    if (StdinIsConsole()) {
      VTN_ASSIGN_OR_RETURN(pw, PromptPassword(STDIN_FILENO, true, "Enter new password: ", "Confirm new password: "));
    } else {
      // The line after the current password.
      auto read = readPasswordFromStdin(false);
      if (!read) return Fail(Wrap("failed to read new password", read.error()));
      pw = std::move(*read);
    }
  } else if (!password.empty()) {
    if (password.size() > kMaxPasswordLength) return TooLong();
    pw = memzero::ToSecret(memzero::AsBytes(password));
  } else if (const char* env = std::getenv(kNewKeyEnv); env != nullptr && *env != '\0') {
    std::string_view value = env;
    if (value.size() > kMaxPasswordLength) {
      return Errorf("password from {} exceeds maximum length of {} bytes", kNewKeyEnv, kMaxPasswordLength);
    }
    pw = memzero::ToSecret(memzero::AsBytes(value));
  }
  return JoinKeyMaterial(std::move(keyfile), std::move(pw));
}

void warnWeakPassword(const SecretBytes& keyMaterial) {
  if (keyMaterial.size() < kWeakPasswordLength) {
    format::Warning(fmt::format("Password is only {} characters. Recommend at least {} for security.",
                                keyMaterial.size(), kWeakPasswordLength));
  }
}

SecretBytes RequireKeyMaterial(bool useStdin, bool confirm, const std::string& keyfilePath,
                               const std::string& password, PasswordFrom from) {
  auto km = getKeyMaterial(useStdin, confirm, keyfilePath, password, from);
  if (!km) Fatal(km.error().message);
  if (km->empty()) Fatal(kNoKeyMaterial);
  return std::move(*km);
}

}  // namespace vaulton::cli
