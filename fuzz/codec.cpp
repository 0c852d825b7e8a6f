// The text decoders of string decrypt: base64, hex and the choice between
// them. Hex that decodes encodes back to the same text in lower case; bytes
// that base64 decodes to survive encoding and decoding again.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/app/codec.hpp"

using namespace vaulton::cli;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto hex = DecodeHex(text);
  if (hex) {
    std::string lower(text);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (EncodeHex(*hex) != lower) std::abort();
  }
  if (LooksLikeHex(text) && !hex) std::abort();
  auto b64 = DecodeBase64(text);
  if (b64) {
    auto again = DecodeBase64(EncodeBase64(*b64));
    if (!again || *again != *b64) std::abort();
  } else if (b64.error().message.empty()) {
    std::abort();
  }
  return 0;
}
