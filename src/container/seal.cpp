// Whole containers in memory: the reader and the sealer of stream.cpp run
// over a span, so there is one implementation of the format.
#include <algorithm>
#include <cstring>

#include "container/container.hpp"
#include "container/v6.hpp"

namespace vaulton::container {

void ZeroBytes(std::span<uint8_t> buffer) { memzero::Zero(buffer); }

ByteSource SpanSource(std::span<const uint8_t> bytes) {
  return [bytes](std::span<uint8_t> out) mutable -> Result<size_t> {
    const size_t n = std::min(out.size(), bytes.size());
    std::copy_n(bytes.begin(), n, out.begin());
    bytes = bytes.subspan(n);
    return n;
  };
}

Result<SecretBytes> encryptV6(std::span<const uint8_t> content, std::span<const uint8_t> key_material,
                              kdf::Algorithm algorithm, std::string_view name) {
  // Reserved in full, the container is never moved while it grows: no
  // copy of it is left behind in freed memory.
  SecretBytes container;
  container.reserve(kMaxPrefixSize + content.size() + kTagSize);
  ByteSink append = [&container](std::span<const uint8_t> bytes) -> Status {
    container.insert(container.end(), bytes.begin(), bytes.end());
    return Ok();
  };
  VTN_ASSIGN_OR_RETURN(ContainerSealer sealer,
                       ContainerSealer::Start(key_material, algorithm, name, std::move(append), content.size()));
  VTN_TRY(sealer.Write(content));
  VTN_TRY(sealer.Finish());
  return container;
}

Result<DecryptResult> decryptBytes(std::span<const uint8_t> container, std::span<const uint8_t> key_material) {
  VTN_ASSIGN_OR_RETURN(ContainerReader reader, ContainerReader::Open(SpanSource(container), key_material));
  // Unverified plaintext stays in this buffer only, which wipes itself on
  // the way out when the tag does not match.
  DecryptResult out;
  out.Plaintext.reserve(container.size());
  VTN_TRY(reader.ReadAll([&out](std::span<const uint8_t> piece) -> Status {
    out.Plaintext.insert(out.Plaintext.end(), piece.begin(), piece.end());
    return Ok();
  }));
  out.Filename = reader.Filename();
  return out;
}

Result<DecryptResult> decryptOwned(SecretBytes container, std::span<const uint8_t> key_material) {
  VTN_ASSIGN_OR_RETURN(ContainerReader reader, ContainerReader::Open(SpanSource(container), key_material));
  // The plaintext is written over the container's own front: the reader
  // has always read further than the plaintext reaches (by the prefix at
  // least), so nothing is overwritten before it has been read.
  size_t written = 0;
  VTN_TRY(reader.ReadAll([&](std::span<const uint8_t> piece) -> Status {
    std::memmove(container.data() + written, piece.data(), piece.size());
    written += piece.size();
    return Ok();
  }));
  memzero::Zero(std::span(container).subspan(written));
  container.resize(written);
  return DecryptResult{std::move(container), reader.Filename()};
}

}  // namespace vaulton::container
