/*
 * Describes the whole command line as one constant tree: for each command its help texts, argument
 * rule, handler and flags. CommandTree hands the tree out and has BuildTree make it on the first
 * call; CheckArgs then applies a command's rule to the positional arguments it was given. The tree
 * holds data only and runs no handler itself. Handlers fetch flag values by the names spelled
 * here, as runRekey does with cmd.String("new-keyfile"), so a flag renamed here must be renamed in
 * the handler that reads it.
 */
#include "cli/tree.hpp"

#include <fmt/format.h>

namespace vaulton::cli {
namespace {

// All three go into the description of keygen's --size, and the first is also that flag's default.
// kKeygenLong spells out "32 bytes (256 bits)" by hand, so a new default has to be written there
// too.
constexpr int kKeySizeDefault = 32;
constexpr int kKeySizeMin = 16;
constexpr int kKeySizeMax = 1024;

// Shared by encrypt, decrypt, reveal, verify, list, rekey, string encrypt and string decrypt.
void addKeyMaterialFlags(std::vector<FlagSpec>& f) {
  // The fields are the name, the one-letter form, the type, the default, the description and the
  // accepted values separated by spaces, left empty where there is no such list. The default is
  // text whatever the type, hence "false" in quotes for a bool.
  f.push_back({"stdin", 's', FlagType::kBool, "false", "Read password from stdin (secure, not visible in process list)", ""});
  f.push_back({"password", 'P', FlagType::kString, "", "Password for encryption/decryption (visible in process list)", ""});
  f.push_back({"keyfile", 'K', FlagType::kString, "", "Use keyfile as key material (can be combined with password)", ""});
}

// Shared by encrypt and decrypt.
void addFileOperationFlags(std::vector<FlagSpec>& f) {
  // Short letters differ by case alone: -k keeps the file while -K names a keyfile, and -S deletes
  // securely while -s reads the password from stdin. Both helpers feed the same commands, so a new
  // letter in one must be free in the other.
  f.push_back({"keep", 'k', FlagType::kBool, "false", "Keep the original/encrypted file", ""});
  f.push_back({"secure-delete", 'S', FlagType::kBool, "false", "Securely delete files (overwrite before removal)", ""});
}

// Added to encrypt, string encrypt and rekey, the commands that seal new data; the ones that only
// open data do not offer it. The names must be ones kdf::ParseAlgorithm accepts, since runRekey
// passes the flag's text straight to it.
FlagSpec KdfFlag() {
  return {"kdf", 0, FlagType::kString, "argon2id", "Key derivation function: argon2id, pbkdf2", "argon2id pbkdf2"};
}

// In a raw string, line breaks and quotes stand as typed, and the first closing parenthesis
// followed by a double quote ends it. Of the two parentheses after "shell history" the first is
// therefore text and the second closes the literal. The command list is written by hand and does
// not follow from the tree.
const char* const kRootLong =
    R"(Vaulton is a command-line tool for encrypting and decrypting files with AES-256-GCM authenticated encryption.

Commands:
  encrypt   Encrypt file(s)
  decrypt   Decrypt file(s)
  hash      Calculate SHA-256 hash of file(s)
  string    Encrypt or decrypt text strings
  reveal    Decrypt a file to stdout
  verify    Verify encrypted file(s) without writing anything
  list      List the contents of an encrypted folder archive
  rekey     Change the password or keyfile of encrypted file(s)
  keygen    Generate a random keyfile

Examples:
  vaulton encrypt file.txt --stdin                         Encrypt single file
  vaulton encrypt file1.txt file2.txt -s                   Encrypt multiple files
  vaulton encrypt "*.txt" --keyfile key.bin                Encrypt with glob pattern
  vaulton encrypt --folder mydir --compress                Encrypt folder as archive
  vaulton decrypt file.vtn --stdin                         Decrypt file
  vaulton decrypt *.vtn                                    Decrypt multiple files
  vaulton hash file1.txt file2.txt                         Hash files (SHA-256)
  vaulton string encrypt --text "hello" -P mypassword      Encrypt a text string
  vaulton string decrypt --text "<base64>" -P mypassword   Decrypt a text string

Encrypted files get the .vtn extension. A random nonce is generated for every
encryption and prepended to the ciphertext, and GCM detects any tampering.
Key derivation uses Argon2id by default (configurable via --kdf flag).

Password input options (in order of precedence):
  1. --stdin         Secure prompt (recommended, not visible in process list)
  2. --password/-P   Password on the command line (visible in process list)
  3. VAULTON_KEY     Environment variable (keeps the password out of shell history))";

// The arrows are not ASCII: each takes three bytes in UTF-8 but one column on screen, so code that
// measures this text in bytes finds the example line four longer than it looks.
const char* const kEncryptLong =
    R"(Encrypt one or more files using AES-256-GCM authenticated encryption.

The output gets the .vtn extension. The original file name is stored inside
the encrypted header and restored on decryption:
  document.pdf → document.vtn → document.pdf

Examples:
  vaulton encrypt file.txt --stdin              Encrypt with secure prompt
  vaulton encrypt file1.txt file2.txt -s        Encrypt multiple files
  vaulton encrypt "*.txt" --keyfile key.bin     Encrypt with glob pattern
  vaulton encrypt --folder mydir --compress     Encrypt folder as archive
  vaulton encrypt file.txt -P mypassword        Encrypt with explicit password (visible in process list)
  tar c mydir | vaulton encrypt --pipe -K key.bin > mydir.tar.vtn
                                                Encrypt a stream (standard input to standard output))";

const char* const kDecryptLong =
    R"(Decrypt one or more .vtn files encrypted with Vaulton (v6 format).
The original file name is restored from the encrypted header.

Examples:
  vaulton decrypt file.vtn --stdin       Decrypt with secure prompt
  vaulton decrypt *.vtn -s               Decrypt multiple files
  vaulton decrypt file.vtn -o out.txt    Decrypt to specific path
  vaulton decrypt file.vtn --tmpfs       Decrypt to RAM (never touches disk)
  vaulton decrypt archive.tar.vtn -x     Decrypt and extract folder
  vaulton decrypt --pipe -K key.bin < mydir.tar.vtn | tar x
                                         Decrypt a stream; output only once verified)";

const char* const kHashLong =
    R"(Calculate and display the SHA-256 hash of one or more files, or the hash
named with --algorithm (any name 'vaulton hashes' lists). The lines are in
the form sha256sum -c, sha512sum -c, b2sum -c and the other coreutils
checkers read.

Examples:
  vaulton hash file.txt
  vaulton hash file1.txt file2.txt
  vaulton hash "*.txt"
  vaulton hash -a blake2b512 file.txt > file.b2 && b2sum -c file.b2)";

const char* const kStringLong =
    R"(Encrypt or decrypt text strings. The output is base64 (default) or hex encoded.
Text is given with --text or piped through standard input.

Subcommands:
  encrypt   Encrypt a text string
  decrypt   Decrypt a text string

Security note: --text and -P are visible in process listings. For sensitive
data, pipe the text through standard input and use --stdin for the password.

Examples:
  vaulton string encrypt --text "hello world" -P mypassword
  echo "hello world" | vaulton string encrypt -P mypassword
  vaulton string decrypt --text "<base64>" -P mypassword
  vaulton string encrypt --text "secret" -s --format base64)";

const char* const kStringEncryptLong =
    R"(Encrypt a text string and print the ciphertext encoded as base64 (default) or hex.
The output can be decrypted with 'vaulton string decrypt'.
Text is given with --text or piped through standard input.

Examples:
  vaulton string encrypt --text "hello world" -P mypassword
  echo "hello world" | vaulton string encrypt -P mypassword
  vaulton string encrypt --text "secret" -s --format hex)";

const char* const kStringDecryptLong =
    R"(Decrypt a base64 or hex encoded ciphertext and print the plaintext.
The format is detected automatically unless --format is given.

Examples:
  vaulton string decrypt --text "<base64>" -P mypassword
  vaulton string decrypt --text "<hex>" --format hex -P mypassword
  echo "<ciphertext>" | vaulton string decrypt -P mypassword)";

const char* const kRevealLong =
    R"(Decrypt a .vtn file and print its contents to standard output without
creating a file.

Key material (in order of precedence):
  1. --stdin         Secure prompt (recommended)
  2. --password/-P   Password on the command line (visible in process list)
  3. --keyfile       Keyfile (must match encryption)
  4. VAULTON_KEY     Environment variable)";

// Reading a folder archive to its end matches ScanContainer, which reports an error from the tar
// stream even when the container's tag has matched.
const char* const kVerifyLong =
    R"(Check one or more .vtn files: each is read once and its authentication tag
checked; for a folder archive the tar stream is also read to its end. Nothing
is written anywhere and nothing is removed, so a backup can be checked
without being destroyed. Exits with status 1 if any file fails.

Examples:
  vaulton verify backup.tar.vtn --keyfile key.bin
  vaulton verify "*.vtn" -s)";

// ScanContainer supports this promise: it returns the archive's entries only after decryption has
// succeeded, so its caller has nothing to print for a file that fails.
const char* const kListLong =
    R"(List the entries of an encrypted folder archive (made with encrypt --folder),
as tar t does; with --long as tar tv does (mode, owner, size, time, name and
link target). Nothing is printed unless the whole file is authentic.

Examples:
  vaulton list mydir.tar.vtn --keyfile key.bin
  vaulton list mydir.tar.gz.vtn -l -s)";

// The order of the two secrets is part of the interface: runRekey asks for the current key
// material before the new, so in the printf example the old password has to be the first line. The
// \n there stays a backslash and an n, because a raw string does not process escapes.
const char* const kRekeyLong =
    R"(Give one or more .vtn files a new password or keyfile. Each file is opened
with the current key material (as for decrypt) and sealed again, in one
stream, with the new key material under the same stored name. The new file
replaces the old one only once it is complete and the old file proved
authentic; no plaintext is written anywhere, and on any failure (or Ctrl+C)
the old file stays as it was. Exits with status 1 if any file fails.

The new file keeps the old one's owner, group and mode where the user may
set them (a warning says what could not be kept); access control lists and
extended attributes are not kept. Other hard links to the old file still
open with the old key: a warning says how many names it had.

New key material (in order of precedence; keyfile bytes come first):
  1. --stdin            After the current password: prompted with confirmation,
                        or the second line when standard input is a pipe
  2. --new-password     New password on the command line (visible in process list)
  3. VAULTON_NEW_KEY    Environment variable
  --new-keyfile         New keyfile (alone: the new key has no password)

Examples:
  vaulton rekey secret.vtn -s
  vaulton rekey "*.vtn" --keyfile old.bin --new-keyfile new.bin
  printf '%s\n%s\n' "$OLD" "$NEW" | vaulton rekey backup.tar.vtn -s)";

const char* const kKeygenLong =
    R"(Generate a keyfile holding 32 bytes (256 bits) of random data.

Example usage:
  vaulton keygen mykey.bin
  vaulton encrypt secret.txt --keyfile mykey.bin
  vaulton decrypt secret.vtn --keyfile mykey.bin

Store the keyfile securely, for example on a separate device: anyone who
holds it can decrypt everything encrypted with it.)";

// Each command is a local that is completed first and then copied into its parent's children, so
// the order of the steps matters: flags and subcommands must be in place before the copy is taken.
CommandSpec BuildTree() {
  // kFileOrFolder lets encrypt through without arguments when --folder or --pipe is set, so
  // runEncrypt can be called with an empty argument list.
  CommandSpec encrypt{"encrypt <files...>", "Encrypt file(s)", kEncryptLong, ArgRule::kFileOrFolder, runEncrypt, {}, {}};
  addKeyMaterialFlags(encrypt.flags);
  addFileOperationFlags(encrypt.flags);
  encrypt.flags.push_back(KdfFlag());
  encrypt.flags.push_back({"folder", 'f', FlagType::kBool, "false", "Treat input as folder and encrypt as tar archive", ""});
  encrypt.flags.push_back({"compress", 'z', FlagType::kBool, "false", "Compress folder with gzip before encryption (requires --folder)", ""});
  encrypt.flags.push_back({"hide-name", 'N', FlagType::kBool, "false", "Generate random output filename (original name stored in encrypted header)", ""});
  encrypt.flags.push_back({"hide-file", 'H', FlagType::kBool, "false", "Hide encrypted output file from directory listings (dot prefix)", ""});
  encrypt.flags.push_back({"stealth", 0, FlagType::kBool, "false", "Maximum concealment: random filename + hidden from listings (combines --hide-name and --hide-file)", ""});
  encrypt.flags.push_back({"pipe", 0, FlagType::kBool, "false", "Encrypt standard input to standard output (no file arguments; --stdin prompts on the terminal)", ""});

  // kAtLeastOneOrPipe makes CheckArgs look up "pipe", so this rule belongs only on a command that
  // declares that flag, as this one does below.
  CommandSpec decrypt{"decrypt <files...>", "Decrypt file(s)", kDecryptLong, ArgRule::kAtLeastOneOrPipe, runDecrypt, {}, {}};
  addKeyMaterialFlags(decrypt.flags);
  addFileOperationFlags(decrypt.flags);
  decrypt.flags.push_back({"output", 'o', FlagType::kString, "", "Output file path (use - for stdout; the encrypted file is then always kept)", ""});
  decrypt.flags.push_back({"extract", 'x', FlagType::kBool, "false", "Extract tar archive after decryption (for folder archives)", ""});
  decrypt.flags.push_back({"directory", 'C', FlagType::kString, "", "With --extract: create the extracted folder inside this existing folder instead of beside the encrypted file", ""});
  // decryptToTmpfs sizes its mount from the encrypted files plus a fifth, and refuses more than
  // 512 MB. Files of 400 MiB in total ask for 480 + 1 = 481 and fit; 430 MiB ask for 516 + 1 = 517
  // and are turned away.
  decrypt.flags.push_back({"tmpfs", 'T', FlagType::kBool, "false", "Decrypt to RAM-based tmpfs (Linux/macOS only, data never touches disk)", ""});
  decrypt.flags.push_back({"pipe", 0, FlagType::kBool, "false", "Decrypt standard input to standard output, written only once verified (no file arguments; --stdin prompts on the terminal)", ""});

  CommandSpec hash{"hash <files...>", "Calculate SHA-256 hash of file(s)", kHashLong, ArgRule::kAtLeastOne, runHash, {}, {}};
  // The two literals of accepted names join into one string. The space that ends the first keeps
  // sha3-224 and sha3-256 apart; without it they would merge into a single name.
  hash.flags.push_back({"algorithm", 'a', FlagType::kString, "sha256", "Hash algorithm (see 'vaulton hashes')",
                        "blake2b256 blake2b384 blake2b512 blake2s256 blake3 md4 md5 ripemd160 sha1 sha224 sha256 sha3-224 "
                        "sha3-256 sha3-384 sha3-512 sha384 sha512 sha512-224 sha512-256 tiger tiger2"});

  // The text comes from --text or standard input, so kAny asks for no positional argument. The
  // name "encrypt" also belongs to a top-level command; only the place in the tree tells them
  // apart.
  CommandSpec stringEncrypt{"encrypt", "Encrypt a text string", kStringEncryptLong, ArgRule::kAny, runStringEncrypt, {}, {}};
  addKeyMaterialFlags(stringEncrypt.flags);
  stringEncrypt.flags.push_back({"text", 't', FlagType::kString, "", "Text string to encrypt (visible in process list — prefer piping via stdin)", ""});
  stringEncrypt.flags.push_back({"format", 'F', FlagType::kString, "base64", "Output format: base64, hex", "base64 hex"});
  stringEncrypt.flags.push_back(KdfFlag());

  CommandSpec stringDecrypt{"decrypt", "Decrypt a text string", kStringDecryptLong, ArgRule::kAny, runStringDecrypt, {}, {}};
  addKeyMaterialFlags(stringDecrypt.flags);
  stringDecrypt.flags.push_back({"text", 't', FlagType::kString, "", "Encoded ciphertext to decrypt (visible in process list — prefer piping via stdin)", ""});
  // "auto" is offered for input only. The flag of the same name on string encrypt has to settle on
  // one encoding to write, so it defaults to base64.
  stringDecrypt.flags.push_back({"format", 'F', FlagType::kString, "auto", "Input format: auto, base64, hex", "auto base64 hex"});

  // A group has no handler of its own: nullptr marks it, and ExecuteArgs dispatches only commands
  // that have one.
  CommandSpec string{"string <command>", "Encrypt or decrypt text strings", kStringLong, ArgRule::kAny, nullptr, {}, {}};
  // The braces copy both subcommands, so a flag pushed to either local after this line would not
  // reach the tree.
  string.children = {stringEncrypt, stringDecrypt};

  CommandSpec reveal{"reveal <file>", "Decrypt a file to stdout", kRevealLong, ArgRule::kExactlyOne, runReveal, {}, {}};
  addKeyMaterialFlags(reveal.flags);

  CommandSpec verify{"verify <files...>", "Verify encrypted file(s) without writing anything", kVerifyLong,
                     ArgRule::kAtLeastOne, runVerify, {}, {}};
  addKeyMaterialFlags(verify.flags);

  CommandSpec list{"list <file>", "List the contents of an encrypted folder archive", kListLong, ArgRule::kExactlyOne,
                   runList, {}, {}};
  addKeyMaterialFlags(list.flags);
  list.flags.push_back({"long", 'l', FlagType::kBool, "false", "Show mode, owner, size, time and link target (as tar tv)", ""});

  CommandSpec rekey{"rekey <files...>", "Change the password or keyfile of encrypted file(s)", kRekeyLong,
                    ArgRule::kAtLeastOne, runRekey, {}, {}};
  addKeyMaterialFlags(rekey.flags);
  // The 0 means there is no short letter. An empty default stands for a flag that was not given:
  // runRekey tests the new keyfile's name with empty() to decide whether to warn about a weak
  // password.
  rekey.flags.push_back({"new-password", 0, FlagType::kString, "", "New password (visible in process list)", ""});
  rekey.flags.push_back({"new-keyfile", 0, FlagType::kString, "", "Use keyfile as new key material (can be combined with a new password)", ""});
  rekey.flags.push_back(KdfFlag());

  CommandSpec hashes{"hashes", "List available hash algorithms",
                     "Display all available hash algorithms that can be used with the hash command.",
                     ArgRule::kNoArgs, runHashes, {}, {}};
  CommandSpec kdfs{"kdfs", "List available key derivation functions",
                   "Display all available KDF algorithms that can be used with the --kdf flag.", ArgRule::kNoArgs,
                   runKdfs, {}, {}};
  CommandSpec version{"version", "Show version information",
                      "Display the version, commit hash, and build date of Vaulton.", ArgRule::kNoArgs, runVersion,
                      {}, {}};

  CommandSpec keygen{"keygen <output-file>", "Generate a random keyfile", kKeygenLong, ArgRule::kExactlyOne, runKeygen, {}, {}};
  // With the constants above the default becomes the text "32" and the description ends in
  // "(default: 32, min: 16, max: 1024)".
  keygen.flags.push_back({"size", 'n', FlagType::kInt, std::to_string(kKeySizeDefault),
                          fmt::format("Size of keyfile in bytes (default: {}, min: {}, max: {})", kKeySizeDefault,
                                      kKeySizeMin, kKeySizeMax),
                          ""});

  CommandSpec root{"vaulton <command> [flags]", "File encryption/decryption tool using AES-256-GCM", kRootLong,
                   ArgRule::kAny, nullptr, {}, {}};
  // Copies the finished commands, so string must already hold its two children here. A command
  // left out of this list is not in the tree, even if it is fully described above.
  root.children = {encrypt, decrypt, hash, string, reveal, verify, list, rekey, hashes, kdfs, version, keygen};
  return root;
}

}  // namespace

const CommandSpec& CommandTree() {
  // A local static is built once, on the first call, even if several threads arrive together. The
  // reference stays valid until the program exits, so callers may keep pointers into the tree.
  static const CommandSpec tree = BuildTree();
  return tree;
}

// Looks only at the number of positional arguments and, for two of the rules, at flags; whether a
// named file exists is left to the handler. Problems come back as an error for the caller to show.
Status CheckArgs(ArgRule rule, const Command& cmd, const Args& args) {
  switch (rule) {
    case ArgRule::kAny:
      return Ok();
    case ArgRule::kAtLeastOneOrPipe:
      if (cmd.Bool("pipe")) return Ok();
      // Without --pipe, the command needs a file like any other, so the next case does the
      // counting and words the error.
      [[fallthrough]];
    case ArgRule::kAtLeastOne:
      if (args.empty()) return Errorf("requires at least {} arg(s), only received {}", 1, args.size());
      return Ok();
    case ArgRule::kExactlyOne:
      if (args.size() != 1) return Errorf("accepts {} arg(s), received {}", 1, args.size());
      return Ok();
    case ArgRule::kNoArgs:
      // An extra word is reported as an unknown command because these commands take none. Only the
      // first is named: "hashes foo bar" complains about foo.
      if (!args.empty()) return Errorf("unknown command {} for {}", Quote(args[0]), Quote(cmd.path));
      return Ok();
    case ArgRule::kFileOrFolder:
      // Any one of the three is enough. "encrypt --folder" with no path passes here, while a bare
      // "encrypt" gets the error below.
      if (cmd.Bool("folder") || cmd.Bool("pipe") || !args.empty()) return Ok();
      return Errorf("requires at least 1 file argument (or use --folder)");
  }
  // Each rule returns inside the switch; this line gives a value for an enum value outside the
  // named ones, so that control cannot run off the end.
  return Ok();
}

}  // namespace vaulton::cli
