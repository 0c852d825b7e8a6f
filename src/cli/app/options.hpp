// The options of each command, as its handler takes them. The command table
// (tree.cpp) binds every flag to one member here and fills the struct from
// the command line, defaults included; a struct built in code starts out
// false, empty and 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vaulton::cli {

// The current key material: --stdin, --password, --keyfile.
struct KeyOptions {
  bool fromStdin = false;  // prompt for the password (or read it from a piped standard input)
  std::string password{};
  std::string keyfile{};

  bool operator==(const KeyOptions&) const = default;
};

struct EncryptOptions {
  KeyOptions key{};
  bool keep = false;
  bool secureDelete = false;
  std::string kdf{};
  bool folder = false;
  std::string compress{};  // "" not given, "true" alone (gzip), else the method after "="
  int64_t level = 0;       // 0: the method's default
  bool hideName = false;
  bool hideFile = false;
  bool stealth = false;
  bool pipe = false;
  std::string output{};  // with --folder: the container's path, or - for standard output
  std::vector<std::string> exclude{};  // --exclude, every pattern given
  bool excludeCaches = false;

  bool operator==(const EncryptOptions&) const = default;
};

struct DecryptOptions {
  KeyOptions key{};
  bool keep = false;
  bool secureDelete = false;
  std::string output{};
  bool extract = false;
  std::string directory{};
  std::vector<std::string> include{};
  bool tmpfs = false;
  bool pipe = false;

  bool operator==(const DecryptOptions&) const = default;
};

struct HashOptions {
  std::string algorithm{};
  bool check = false;  // the arguments are checksum lists to check

  bool operator==(const HashOptions&) const = default;
};

struct StringEncryptOptions {
  KeyOptions key{};
  std::string text{};
  std::string format{};
  std::string kdf{};

  bool operator==(const StringEncryptOptions&) const = default;
};

struct StringDecryptOptions {
  KeyOptions key{};
  std::string text{};
  std::string format{};

  bool operator==(const StringDecryptOptions&) const = default;
};

struct RevealOptions {
  KeyOptions key{};

  bool operator==(const RevealOptions&) const = default;
};

struct VerifyOptions {
  KeyOptions key{};

  bool operator==(const VerifyOptions&) const = default;
};

struct ListOptions {
  KeyOptions key{};
  bool longForm = false;

  bool operator==(const ListOptions&) const = default;
};

struct RekeyOptions {
  KeyOptions key{};
  std::string newPassword{};
  std::string newKeyfile{};
  std::string kdf{};

  bool operator==(const RekeyOptions&) const = default;
};

struct KeygenOptions {
  int64_t size = 0;

  bool operator==(const KeygenOptions&) const = default;
};

// For the commands without flags of their own.
struct NoOptions {
  bool operator==(const NoOptions&) const = default;
};

}  // namespace vaulton::cli
