// Text forms of binary data for the string commands: standard base64 with
// padding (RFC 4648 section 4) and hex.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "memzero/memzero.hpp"

namespace vaulton::cli {

std::string EncodeBase64(std::span<const uint8_t> data);
// Lower-case digits, high half of each byte first.
std::string EncodeHex(std::span<const uint8_t> data);

// Standard alphabet, "=" padding required; carriage returns and line feeds
// are skipped wherever they stand. The error names the offset of the first
// byte that cannot be part of valid base64 ("illegal base64 data at input
// byte 4").
[[nodiscard]] Result<memzero::SecretBytes> DecodeBase64(std::string_view text);
// Upper- and lower-case digits; an odd length or any other character fails.
[[nodiscard]] Result<memzero::SecretBytes> DecodeHex(std::string_view text);

// Non-empty, even length, hex digits only.
bool LooksLikeHex(std::string_view text);

}  // namespace vaulton::cli
