// Key material: keyfile bytes followed directly by password bytes (either may
// be absent), from --keyfile, --stdin (prompt or piped line), --password or
// VAULTON_KEY.
#pragma once

#include <string>

#include "base/error.hpp"
#include "memzero/memzero.hpp"

namespace vaulton::cli {

using memzero::SecretBytes;

// Where --stdin reads the password: standard input (a console prompt or a
// piped line), or, when standard input carries the data (--pipe), a prompt
// on the controlling terminal.
enum class PasswordFrom { kStdin, kTerminal };

// Empty key material (no source) is not an error here; callers report it.
[[nodiscard]] Result<SecretBytes> getKeyMaterial(bool useStdin, bool confirm, const std::string& keyfilePath,
                                                 const std::string& password,
                                                 PasswordFrom from = PasswordFrom::kStdin);
[[nodiscard]] Result<SecretBytes> getPassword(bool useStdin, bool confirm, const std::string& password,
                                              PasswordFrom from = PasswordFrom::kStdin);
[[nodiscard]] Result<SecretBytes> readPasswordFromStdin(bool confirm);
// The console prompt of readPasswordFromStdin on /dev/tty; fails when the
// process has no controlling terminal.
[[nodiscard]] Result<SecretBytes> readPasswordFromTerminal(bool confirm);
[[nodiscard]] Result<SecretBytes> readKeyfile(const std::string& path);
// Warning banner when shorter than 8 bytes.
void warnWeakPassword(const SecretBytes& keyMaterial);

// VAULTON_KEY joins a keyfile whenever it is set, which a user who meant the
// keyfile alone does not see. When it did, and a container then failed to
// open (the single failure of a wrong key), the run ends by saying so.
// NoteOpenFailure is told every failure of opening a container (any thread);
// TellJoinedKey prints the warning once, if both came to pass (ExitFailure
// calls it).
void NoteOpenFailure(const Error& e);
void TellJoinedKey();
inline constexpr const char* kJoinedKeyNote =
    "VAULTON_KEY is set: its password was joined to the keyfile (keyfile bytes, then password); unset VAULTON_KEY "
    "to use the keyfile alone";

// The banner text for empty key material.
inline constexpr const char* kNoKeyMaterial =
    "No password or keyfile provided. Use --stdin (recommended), --password, --keyfile, or set VAULTON_KEY "
    "environment variable.";

// getKeyMaterial, with its error or empty result turned into the fatal banner.
SecretBytes RequireKeyMaterial(bool useStdin, bool confirm, const std::string& keyfilePath,
                               const std::string& password, PasswordFrom from = PasswordFrom::kStdin);

// The new key material of rekey, joined as above: --new-keyfile bytes, then
// the new password from --stdin (read after the current one: a console
// prompt with confirmation, or the next piped line), --new-password or
// VAULTON_NEW_KEY, in that order. A keyfile alone is the whole key: the
// current password is never carried over. Empty is not an error here.
[[nodiscard]] Result<SecretBytes> getNewKeyMaterial(bool useStdin, const std::string& keyfilePath,
                                                    const std::string& password);
// Whether any source of new key material is given, before anything is read.
bool NewKeyMaterialGiven(bool useStdin, const std::string& keyfilePath, const std::string& password);

inline constexpr const char* kNoNewKeyMaterial =
    "No new password or keyfile provided. Use --stdin, --new-password, --new-keyfile, or set VAULTON_NEW_KEY "
    "environment variable.";

// True when standard input is an interactive console.
bool StdinIsConsole();

}  // namespace vaulton::cli
