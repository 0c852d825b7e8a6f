/*
 * Builds the table of commands from which the parser is made, and checks positional arguments
 * against a command's rule. Small templates produce the flag groups that several commands share,
 * bound to whichever options struct is asked for; BuildTree joins them with each command's own
 * flags, help text and handler. CommandTree hands out one constant table. CheckArgs keeps no state
 * and knows nothing of flags: its caller works out whether arguments are waived and passes that
 * in.
 */
#include "cli/app/tree.hpp"

#include <fmt/format.h>

#include "cli/app/binding.hpp"

namespace vaulton::cli {
namespace {

// The bounds go into the help text of keygen's --size and are not tested in this table; the
// default serves both that text and the flag itself, so the two stay in step.
constexpr int kKeySizeDefault = 32;
constexpr int kKeySizeMin = 16;
constexpr int kKeySizeMax = 1024;

// Shared by encrypt, decrypt, reveal, verify, list, rekey, string encrypt and string decrypt.
std::vector<BoundFlag<KeyOptions>> KeyFlags() {
  // These are bound to KeyOptions itself rather than to a command's struct, so they fit no command
  // until KeyMaterialFlags has rebound them. They take the letters s, P and K in each command that
  // uses them; case matters, as encrypt and decrypt use -S for secure deletion.
  return {
      Flag(&KeyOptions::fromStdin, "stdin", 's', "Read password from stdin (secure, not visible in process list)"),
      Flag(&KeyOptions::password, "password", 'P', "Password for encryption/decryption (visible in process list)"),
      Flag(&KeyOptions::keyfile, "keyfile", 'K', "Use keyfile as key material (can be combined with password)"),
  };
}

// Reaches the key flags through the `key` member of Opts, so --password ends up in `key.password`
// of the command's options. A struct without a KeyOptions member of that name does not compile
// here.
template <class Opts>
std::vector<BoundFlag<Opts>> KeyMaterialFlags() {
  return Within(&Opts::key, KeyFlags());
}

// Shared by encrypt and decrypt; `keepHelp` says what --keep keeps.
template <class Opts>
std::vector<BoundFlag<Opts>> FileOperationFlags(const char* keepHelp) {
  // Opts needs members named `keep` and `secureDelete`. The help for --keep is a parameter because
  // what is removed by default differs: the original for encrypt, the encrypted file for decrypt.
  return {
      Flag(&Opts::keep, "keep", 'k', keepHelp),
      Flag(&Opts::secureDelete, "secure-delete", 'S', "Securely delete files (overwrite before removal)"),
  };
}

// Taken by encrypt, string encrypt and rekey, the commands here that seal something new. Another
// function has to be added to the help text and to the choices alike, as both are plain literals.
template <class Opts>
BoundFlag<Opts> KdfFlag() {
  return Flag(&Opts::kdf, "kdf", 0, "Key derivation function: argon2id, pbkdf2", "argon2id", "argon2id pbkdf2");
}

// In a raw literal line breaks and blanks are printed as typed, and the first parenthesis followed
// by a quote ends it. That is why the text closes with two parentheses: one belongs to the
// sentence, the other to the literal. The command list is written by hand, so a command added to
// root.children does not show up here by itself.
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

// Nothing ties this text to the flags registered in BuildTree: a renamed flag or a changed default
// must be altered here too.
const char* const kEncryptLong =
    R"(Encrypt one or more files using AES-256-GCM authenticated encryption.

The output gets the .vtn extension. The original file name is stored inside
the encrypted header and restored on decryption:
  document.pdf → document.vtn → document.pdf

The original file is removed once its encrypted file is complete and on
disk; --keep (-k) keeps it, --secure-delete (-S) overwrites it before removal.

With --folder a folder travels as one tar archive. --exclude PATTERN leaves
out what matches a path inside the folder ("*" and "?" within one name, "**"
across folders, no "/" for a name at any depth, a trailing "/" for folders
only) and --exclude-caches the contents of folders tagged as caches; a
folder not archived whole is kept. --compress gzips the archive
(name.tar.gz.vtn); --compress=zstd compresses it with zstd instead
(name.tar.zst.vtn); --level N sets the level. Both compress on every core.
Extraction tells a plain, gzip or zstd archive apart by its first bytes,
whatever the container is called.

Examples:
  vaulton encrypt file.txt --stdin              Encrypt with secure prompt
  vaulton encrypt file1.txt file2.txt -s        Encrypt multiple files
  vaulton encrypt "*.txt" --keyfile key.bin     Encrypt with glob pattern
  vaulton encrypt --folder mydir --compress     Encrypt folder as archive
  vaulton encrypt --folder mydir --compress=zstd --level 9
                                                Encrypt folder as a zstd archive (mydir.tar.zst.vtn)
  vaulton encrypt --folder mydir -o /backup/mydir.tar.vtn
                                                Encrypt folder into a container at a path of your choice
  vaulton encrypt --folder mydir --exclude '*.tmp' --exclude-caches
                                                Leave out temporary files and caches
  vaulton encrypt file.txt -P mypassword        Encrypt with explicit password (visible in process list)
  tar c mydir | vaulton encrypt --pipe -K key.bin > mydir.tar.vtn
                                                Encrypt a stream (standard input to standard output))";

const char* const kDecryptLong =
    R"(Decrypt one or more .vtn files encrypted with Vaulton (v6 format).
The original file name is restored from the encrypted header.

The encrypted file is removed once the decrypted file is complete and on
disk; --keep (-k) keeps it. It is always kept with --output - (standard
output), --tmpfs and --pipe.

Examples:
  vaulton decrypt file.vtn --stdin       Decrypt with secure prompt
  vaulton decrypt *.vtn -s               Decrypt multiple files
  vaulton decrypt file.vtn -o out.txt    Decrypt to specific path
  vaulton decrypt file.vtn --tmpfs       Decrypt to RAM (never touches disk)
  vaulton decrypt archive.tar.vtn -x     Decrypt and extract folder
  vaulton decrypt a.tar.vtn -x -C out    Extract into the existing folder out (out/a/...)
  vaulton decrypt a.tar.vtn -x --include 'a/docs/'
                                         Extract only a/docs and what it holds
  vaulton decrypt --pipe -K key.bin < mydir.tar.vtn | tar x
                                         Decrypt a stream; output only once verified)";

// The last example puts `--` before the glob so that a file whose name starts with a dash is taken
// as a file and not as a flag.
const char* const kHashLong =
    R"(Calculate and display the SHA-256 hash of one or more files, or the hash
named with --algorithm (any name 'vaulton hashes' lists). The lines are in
the form sha256sum -c, sha512sum -c, b2sum -c and the other coreutils
checkers read. "-" is standard input.

With --check, each FILE is a list of sums of the --algorithm (lines as hash
writes them, or "digest  name"): every file listed is hashed again and
reported as "name: OK" or "name: FAILED", as sha256sum -c reports it.

Examples:
  vaulton hash file.txt
  vaulton hash file1.txt file2.txt
  vaulton hash "*.txt"
  vaulton hash -a blake2b512 file.txt > file.b2 && b2sum -c file.b2
  vaulton hash -- * > SUMS && vaulton hash -c SUMS)";

// Shown for a bare `vaulton string`, since that command has no handler of its own; the two
// subcommands carry their own texts below.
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

// Detection is the `auto` default of this command's --format; string encrypt has no such value, as
// it must settle on one encoding to write.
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

// The tar stream is read by ScanContainer, which reports a tar error only after the tag has
// matched.
const char* const kVerifyLong =
    R"(Check one or more .vtn files: each is read once and its authentication tag
checked; for a folder archive the tar stream is also read to its end. Nothing
is written anywhere and nothing is removed, so a backup can be checked
without being destroyed. Exits with status 1 if any file fails.

Examples:
  vaulton verify backup.tar.vtn --keyfile key.bin
  vaulton verify "*.vtn" -s)";

const char* const kListLong =
    R"(List the entries of an encrypted folder archive (made with encrypt --folder),
as tar t does; with --long as tar tv does (mode, owner, size, time, name and
link target). Nothing is printed unless the whole file is authentic.

Examples:
  vaulton list mydir.tar.vtn --keyfile key.bin
  vaulton list mydir.tar.gz.vtn -l -s)";

// Being raw, this literal keeps `\n` in the printf example as a backslash and a letter, which the
// shell's printf needs; an ordinary literal would break the line there. In that example the first
// line is the current password and the second the new one.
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

// The 32 bytes are typed out here, while the help of --size takes its number from kKeySizeDefault:
// changing the constant means changing this sentence as well.
const char* const kKeygenLong =
    R"(Generate a keyfile holding 32 bytes (256 bits) of random data.

Example usage:
  vaulton keygen mykey.bin
  vaulton encrypt secret.txt --keyfile mykey.bin
  vaulton decrypt secret.vtn --keyfile mykey.bin

Store the keyfile securely, for example on a separate device: anyone who
holds it can decrypt everything encrypted with it.)";

// Each command is finished as a local value before a parent takes it, because assigning the braced
// list to `children` copies the specs: a flag added to a local afterwards would not reach the
// tree.
CommandSpec BuildTree() {
  using Enc = EncryptOptions;
  // The last list names the options that waive the file arguments: with --folder or --pipe set,
  // kFileOrFolder accepts an empty argument list. The 0 given to --level lies outside both ranges,
  // 1-9 and 1-19, so it can stand for "not given" while the real default, 6 or 3, depends on the
  // format. Combinations such as --level without --compress are left to the handler.
  CommandSpec encrypt = Command(
      "encrypt <files...>", "Encrypt file(s)", kEncryptLong, ArgRule::kFileOrFolder, runEncrypt,
      {KeyMaterialFlags<Enc>(),
       FileOperationFlags<Enc>("Keep the original file (by default it is removed once its encrypted file is written)"),
       {
           KdfFlag<Enc>(),
           Flag(&Enc::folder, "folder", 'f', "Treat input as folder and encrypt as tar archive"),
           OptionalValueFlag(&Enc::compress, "compress", 'z', "Compress folder with gzip before encryption (requires --folder); --compress=zstd compresses with zstd instead", "gzip zstd"),
           Flag(&Enc::level, "level", 0, "With --compress: the compression level (gzip 1-9, default 6; zstd 1-19, default 3)", int64_t{0}),
           Flag(&Enc::exclude, "exclude", 0, "With --folder: leave out what matches this pattern (a path inside the folder, such as \"*.tmp\" or \"build/\"; may be repeated)"),
           Flag(&Enc::excludeCaches, "exclude-caches", 0, "With --folder: archive a folder tagged as a cache (a CACHEDIR.TAG file) with its tag alone"),
           Flag(&Enc::hideName, "hide-name", 'N', "Generate random output filename (original name stored in encrypted header)"),
           Flag(&Enc::hideFile, "hide-file", 'H', "Hide encrypted output file from directory listings (dot prefix)"),
           Flag(&Enc::stealth, "stealth", 0, "Maximum concealment: random filename + hidden from listings (combines --hide-name and --hide-file)"),
           Flag(&Enc::pipe, "pipe", 0, "Encrypt standard input to standard output (no file arguments; --stdin prompts on the terminal)"),
           Flag(&Enc::output, "output", 'o', "With --folder: the container's path instead of beside the folder (use - for stdout; the folder is then always kept)"),
       }},
      {&Enc::folder, &Enc::pipe});

  using Dec = DecryptOptions;
  // Here --pipe alone waives the arguments, so `decrypt --pipe` passes with none while `decrypt
  // -x` without a file is refused by CheckArgs.
  CommandSpec decrypt = Command(
      "decrypt <files...>", "Decrypt file(s)", kDecryptLong, ArgRule::kAtLeastOneOrPipe, runDecrypt,
      {KeyMaterialFlags<Dec>(),
       FileOperationFlags<Dec>("Keep the encrypted file (by default it is removed once the decrypted file is written)"),
       {
           Flag(&Dec::output, "output", 'o', "Output file path (use - for stdout; the encrypted file is then always kept)"),
           Flag(&Dec::extract, "extract", 'x', "Extract tar archive after decryption (for folder archives)"),
           Flag(&Dec::directory, "directory", 'C', "With --extract: place the archive's entries in this existing folder instead of a new folder beside the encrypted file"),
           Flag(&Dec::include, "include", 0, "With --extract: extract only the entries matching this pattern (names as 'vaulton list' shows them; a folder brings everything below it)"),
           Flag(&Dec::tmpfs, "tmpfs", 'T', "Decrypt to RAM-based tmpfs (Linux/macOS only, data never touches disk)"),
           Flag(&Dec::pipe, "pipe", 0, "Decrypt standard input to standard output, written only once verified (no file arguments; --stdin prompts on the terminal)"),
       }},
      {&Dec::pipe});

  // The double braces are a list of groups holding a single group. The long string of names feeds
  // shell completion, so a newly supported algorithm has to be added to it by hand to be offered
  // there.
  CommandSpec hash = Command(
      "hash <files...>", "Calculate SHA-256 hash of file(s)", kHashLong, ArgRule::kAtLeastOne, runHash,
      {{
          Flag(&HashOptions::algorithm, "algorithm", 'a', "Hash algorithm (see 'vaulton hashes')", "sha256",
               "blake2b256 blake2b384 blake2b512 blake2s256 blake3 md4 md5 ripemd160 sha1 sha224 sha256 sha3-224 "
               "sha3-256 sha3-384 sha3-512 sha384 sha512 sha512-224 sha512-256 tiger tiger2"),
          Flag(&HashOptions::check, "check", 'c',
               "Read the sums in the FILEs (lines as hash or sha256sum writes them) and check them"),
      }});

  using StrEnc = StringEncryptOptions;
  // Positional arguments are let through by kAny and ignored: the text comes from --text or
  // standard input, so `string encrypt hello` does not encrypt `hello`.
  CommandSpec stringEncrypt = Command(
      "encrypt", "Encrypt a text string", kStringEncryptLong, ArgRule::kAny, runStringEncrypt,
      {KeyMaterialFlags<StrEnc>(),
       {
           Flag(&StrEnc::text, "text", 't', "Text string to encrypt (visible in process list — prefer piping via stdin)"),
           Flag(&StrEnc::format, "format", 'F', "Output format: base64, hex", "base64", "base64 hex"),
           KdfFlag<StrEnc>(),
       }});

  using StrDec = StringDecryptOptions;
  CommandSpec stringDecrypt = Command(
      "decrypt", "Decrypt a text string", kStringDecryptLong, ArgRule::kAny, runStringDecrypt,
      {KeyMaterialFlags<StrDec>(),
       {
           Flag(&StrDec::text, "text", 't', "Encoded ciphertext to decrypt (visible in process list — prefer piping via stdin)"),
           Flag(&StrDec::format, "format", 'F', "Input format: auto, base64, hex", "auto", "auto base64 hex"),
       }});

  // The three empty braces are the handler, the flags and the children. Without a `run` function
  // the Handler tests false, which marks `string` as a command that just shows its help.
  CommandSpec string{"string <command>", "Encrypt or decrypt text strings", kStringLong, ArgRule::kAny, {}, {}, {}};
  string.children = {stringEncrypt, stringDecrypt};

  CommandSpec reveal = Command("reveal <file>", "Decrypt a file to stdout", kRevealLong, ArgRule::kExactlyOne, runReveal,
                               {KeyMaterialFlags<RevealOptions>()});

  CommandSpec verify = Command("verify <files...>", "Verify encrypted file(s) without writing anything", kVerifyLong,
                               ArgRule::kAtLeastOne, runVerify, {KeyMaterialFlags<VerifyOptions>()});

  CommandSpec list = Command(
      "list <file>", "List the contents of an encrypted folder archive", kListLong, ArgRule::kExactlyOne, runList,
      {KeyMaterialFlags<ListOptions>(),
       {
           Flag(&ListOptions::longForm, "long", 'l', "Show mode, owner, size, time and link target (as tar tv)"),
       }});

  using Rek = RekeyOptions;
  // Two sets of key material meet here: the shared key flags give the key the old file opens with,
  // the --new-* flags the key it is sealed with. The new ones have no short letters, so -P and -K
  // keep meaning the current key.
  CommandSpec rekey = Command(
      "rekey <files...>", "Change the password or keyfile of encrypted file(s)", kRekeyLong, ArgRule::kAtLeastOne,
      runRekey,
      {KeyMaterialFlags<Rek>(),
       {
           Flag(&Rek::newPassword, "new-password", 0, "New password (visible in process list)"),
           Flag(&Rek::newKeyfile, "new-keyfile", 0, "Use keyfile as new key material (can be combined with a new password)"),
           KdfFlag<Rek>(),
       }});

  CommandSpec hashes = Command("hashes", "List available hash algorithms",
                               "Display all available hash algorithms that can be used with the hash command.",
                               ArgRule::kNoArgs, runHashes);
  CommandSpec kdfs = Command("kdfs", "List available key derivation functions",
                             "Display all available KDF algorithms that can be used with the --kdf flag.",
                             ArgRule::kNoArgs, runKdfs);
  CommandSpec version = Command("version", "Show version information",
                                "Display the version, commit hash, and build date of Vaulton.", ArgRule::kNoArgs,
                                runVersion);

  // The range in the help is put together when the tree is built and reads `default: 32, min: 16,
  // max: 1024`. The one positional argument is the file to write.
  CommandSpec keygen = Command(
      "keygen <output-file>", "Generate a random keyfile", kKeygenLong, ArgRule::kExactlyOne, runKeygen,
      {{
          Flag(&KeygenOptions::size, "size", 'n',
               fmt::format("Size of keyfile in bytes (default: {}, min: {}, max: {})", kKeySizeDefault, kKeySizeMin,
                           kKeySizeMax),
               kKeySizeDefault),
      }});

  // Name() cuts the use string at its first blank, giving `vaulton`, the same as kProgramName.
  // With no handler, the program called without a command shows this help.
  CommandSpec root{"vaulton <command> [flags]", "File encryption/decryption tool using AES-256-GCM", kRootLong,
                   ArgRule::kAny, {}, {}, {}};
  // The order in this list is the order of registration; `string` is copied together with its
  // subcommands.
  root.children = {encrypt, decrypt, hash, string, reveal, verify, list, rekey, hashes, kdfs, version, keygen};
  return root;
}

}  // namespace

const CommandSpec& CommandTree() {
  // A local static is initialised once, on the first call, even with several threads calling, and
  // lives until the program ends, so callers may keep references into the tree.
  static const CommandSpec tree = BuildTree();
  return tree;
}

// The switch has no default label, so a compiler that warns about unhandled enumerators points out
// a rule added to ArgRule and forgotten here. `waived` matters to kAtLeastOneOrPipe and
// kFileOrFolder; the other rules ignore it.
Status CheckArgs(ArgRule rule, std::string_view path, const Args& args, bool waived) {
  switch (rule) {
    case ArgRule::kAny:
      return Ok();
    case ArgRule::kAtLeastOneOrPipe:
      // With --pipe set an empty list is fine; without it the case falls through to the plain
      // at-least-one test, so both rules share one message.
      if (waived) return Ok();
      [[fallthrough]];
    case ArgRule::kAtLeastOne:
      // An empty list gives `requires at least 1 arg(s), only received 0`.
      if (args.empty()) return Errorf("requires at least {} arg(s), only received {}", 1, args.size());
      return Ok();
    case ArgRule::kExactlyOne:
      // Refuses both none and several: two files give `accepts 1 arg(s), received 2`.
      if (args.size() != 1) return Errorf("accepts {} arg(s), received {}", 1, args.size());
      return Ok();
    case ArgRule::kNoArgs:
      // Names just the first stray word: for `vaulton kdfs foo bar` it is `foo`. Reading args[0]
      // is valid because the list was found not empty.
      if (!args.empty()) return Errorf("unknown command {} for {}", Quote(args[0]), Quote(path));
      return Ok();
    case ArgRule::kFileOrFolder:
      if (waived || !args.empty()) return Ok();
      return Errorf("requires at least 1 file argument (or use --folder)");
  }
  // Reached only when `rule` holds no listed enumerator, as each case above returns.
  return Ok();
}

}  // namespace vaulton::cli
