// BLAKE3 in its plain hash mode, portable code after the published design:
// 1 KiB chunks hashed with a 7-round compression function, chunk chaining
// values merged pairwise into a binary tree, the root compressed with the
// ROOT flag to give the output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vaulton::container::blake3 {

inline constexpr size_t kOutLen = 32;
inline constexpr size_t kBlockLen = 64;
inline constexpr size_t kChunkLen = 1024;

// The chunk being filled: its chaining value so far and its last block.
struct ChunkState {
  std::array<uint32_t, 8> cv;
  uint64_t chunk_counter = 0;
  std::array<uint8_t, kBlockLen> block{};
  size_t block_len = 0;
  size_t blocks_compressed = 0;

  size_t Len() const { return kBlockLen * blocks_compressed + block_len; }
};

// An incremental hasher: Update any number of times, then Finalize.
class Hasher {
 public:
  Hasher();
  void Update(std::span<const uint8_t> input);
  // Fills `out` with the root output (any length; 32 bytes is the hash).
  void Finalize(std::span<uint8_t> out) const;
  std::array<uint8_t, kOutLen> Finalize() const;

 private:
  void AddChunkChainingValue(std::array<uint32_t, 8> cv, uint64_t total_chunks);

  ChunkState chunk_;
  // One entry per level of the tree: enough for 2^54 chunks.
  std::array<std::array<uint32_t, 8>, 54> stack_;
  size_t stack_len_ = 0;
};

}  // namespace vaulton::container::blake3
