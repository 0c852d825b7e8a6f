// What a handler receives from the parser: its command's options, typed
// (options.hpp), and the positional arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/app/options.hpp"

namespace vaulton::cli {

using Args = std::vector<std::string>;

// Handlers: each returns normally (exit status 0) or prints one error banner
// and ends the process with status 1 (Fatal).
void runEncrypt(const EncryptOptions& opts, const Args& args);
void runDecrypt(const DecryptOptions& opts, const Args& args);
void runHash(const HashOptions& opts, const Args& args);
void runHashes(const NoOptions& opts, const Args& args);
void runReveal(const RevealOptions& opts, const Args& args);
void runKeygen(const KeygenOptions& opts, const Args& args);
void runKdfs(const NoOptions& opts, const Args& args);
void runVersion(const NoOptions& opts, const Args& args);
void runStringEncrypt(const StringEncryptOptions& opts, const Args& args);
void runStringDecrypt(const StringDecryptOptions& opts, const Args& args);
void runVerify(const VerifyOptions& opts, const Args& args);
void runList(const ListOptions& opts, const Args& args);
void runRekey(const RekeyOptions& opts, const Args& args);

// Error banner, then guard::Exit(1): the clean-ups run, and abandoned workers
// are never torn down by static destructors.
[[noreturn]] void Fatal(std::string_view message);
// The same with an error's message; a container that failed to open is
// noted first (NoteOpenFailure).
[[noreturn]] void Fatal(const Error& e);
// Exit status 1 without a banner of its own (after a batch's summary).
[[noreturn]] void ExitFailure();

}  // namespace vaulton::cli
