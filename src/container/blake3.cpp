#include "container/blake3.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vaulton::container::blake3 {
namespace {

using Words8 = std::array<uint32_t, 8>;
using Words16 = std::array<uint32_t, 16>;

constexpr uint32_t kChunkStart = 1u << 0;
constexpr uint32_t kChunkEnd = 1u << 1;
constexpr uint32_t kParent = 1u << 2;
constexpr uint32_t kRoot = 1u << 3;

// The initial chaining value, also the key of the plain hash mode.
constexpr Words8 kIV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                        0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// The order in which message words are fed to the next round.
constexpr std::array<size_t, 16> kMsgPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(Words16& s, size_t a, size_t b, size_t c, size_t d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// The message word order of each of the 7 rounds: round 0 takes the words
// in order, every later round the previous order permuted once more.
constexpr std::array<std::array<uint8_t, 16>, 7> kSchedule = [] {
  std::array<std::array<uint8_t, 16>, 7> s{};
  for (uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (size_t r = 1; r < 7; ++r) {
    for (size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][kMsgPermutation[i]];
  }
  return s;
}();

// One round with the word order fixed at compile time, so that every
// message word is picked without an index lookup.
template <size_t R>
inline void round(Words16& s, const Words16& m) {
  constexpr auto o = kSchedule[R];
  // Columns, then diagonals.
  g(s, 0, 4, 8, 12, m[o[0]], m[o[1]]);
  g(s, 1, 5, 9, 13, m[o[2]], m[o[3]]);
  g(s, 2, 6, 10, 14, m[o[4]], m[o[5]]);
  g(s, 3, 7, 11, 15, m[o[6]], m[o[7]]);
  g(s, 0, 5, 10, 15, m[o[8]], m[o[9]]);
  g(s, 1, 6, 11, 12, m[o[10]], m[o[11]]);
  g(s, 2, 7, 8, 13, m[o[12]], m[o[13]]);
  g(s, 3, 4, 9, 14, m[o[14]], m[o[15]]);
}

template <size_t... R>
inline void rounds(Words16& s, const Words16& m, std::index_sequence<R...>) {
  (round<R>(s, m), ...);
}

Words16 compress(const Words8& cv, const Words16& block_words, uint64_t counter, uint32_t block_len,
                 uint32_t flags) {
  Words16 s = {cv[0],  cv[1],  cv[2],  cv[3],
               cv[4],  cv[5],  cv[6],  cv[7],
               kIV[0], kIV[1], kIV[2], kIV[3],
               static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32), block_len, flags};
  rounds(s, block_words, std::make_index_sequence<7>{});
  for (size_t i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

Words16 wordsFromBlock(const uint8_t* block) {
  Words16 w;
  for (size_t i = 0; i < 16; ++i) {
    const uint8_t* p = block + 4 * i;
    w[i] = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  return w;
}

Words8 first8(const Words16& w) {
  Words8 out;
  std::copy_n(w.begin(), 8, out.begin());
  return out;
}

// What a node gives before its last compression: a chaining value for its
// parent, or the root output.
struct Output {
  Words8 input_cv;
  Words16 block_words;
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;

  Words8 ChainingValue() const { return first8(compress(input_cv, block_words, counter, block_len, flags)); }

  void RootBytes(std::span<uint8_t> out) const {
    uint64_t block_counter = 0;
    size_t pos = 0;
    while (pos < out.size()) {
      Words16 w = compress(input_cv, block_words, block_counter, block_len, flags | kRoot);
      for (size_t i = 0; i < 16 && pos < out.size(); ++i) {
        for (int b = 0; b < 4 && pos < out.size(); ++b) out[pos++] = static_cast<uint8_t>(w[i] >> (8 * b));
      }
      ++block_counter;
    }
  }
};

uint32_t startFlag(size_t blocks_compressed) { return blocks_compressed == 0 ? kChunkStart : 0; }

ChunkState newChunk(uint64_t counter) {
  ChunkState c;
  c.cv = kIV;
  c.chunk_counter = counter;
  return c;
}

// A chunk's last block, compressed with CHUNK_END by the caller.
Output chunkOutput(const ChunkState& c) {
  return Output{c.cv, wordsFromBlock(c.block.data()), c.chunk_counter, static_cast<uint32_t>(c.block_len),
                startFlag(c.blocks_compressed) | kChunkEnd};
}

Output parentOutput(const Words8& left, const Words8& right) {
  Words16 block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return Output{kIV, block, 0, static_cast<uint32_t>(kBlockLen), kParent};
}

}  // namespace

Hasher::Hasher() : chunk_(newChunk(0)) {}

void Hasher::AddChunkChainingValue(std::array<uint32_t, 8> cv, uint64_t total_chunks) {
  // Each trailing zero bit of the chunk count completes one subtree: merge it
  // with the left sibling waiting on the stack.
  while ((total_chunks & 1) == 0) {
    cv = parentOutput(stack_[--stack_len_], cv).ChainingValue();
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

void Hasher::Update(std::span<const uint8_t> input) {
  while (!input.empty()) {
    if (chunk_.Len() == kChunkLen) {
      // A full chunk is finished only once more input shows it is not the last.
      const uint64_t total = chunk_.chunk_counter + 1;
      AddChunkChainingValue(chunkOutput(chunk_).ChainingValue(), total);
      chunk_ = newChunk(total);
    }
    // Feed the chunk; a full block is compressed only when more input follows.
    size_t take = std::min(kChunkLen - chunk_.Len(), input.size());
    std::span<const uint8_t> part = input.first(take);
    input = input.subspan(take);
    while (!part.empty()) {
      if (chunk_.block_len == kBlockLen) {
        Words16 w = wordsFromBlock(chunk_.block.data());
        chunk_.cv = first8(compress(chunk_.cv, w, chunk_.chunk_counter, static_cast<uint32_t>(kBlockLen),
                                    startFlag(chunk_.blocks_compressed)));
        ++chunk_.blocks_compressed;
        chunk_.block.fill(0);
        chunk_.block_len = 0;
      }
      size_t n = std::min(kBlockLen - chunk_.block_len, part.size());
      std::memcpy(chunk_.block.data() + chunk_.block_len, part.data(), n);
      chunk_.block_len += n;
      part = part.subspan(n);
    }
  }
}

void Hasher::Finalize(std::span<uint8_t> out) const {
  Output output = chunkOutput(chunk_);
  // Fold the waiting left subtrees in from the right, the last one as root.
  for (size_t i = stack_len_; i > 0; --i) output = parentOutput(stack_[i - 1], output.ChainingValue());
  output.RootBytes(out);
}

std::array<uint8_t, kOutLen> Hasher::Finalize() const {
  std::array<uint8_t, kOutLen> out;
  Finalize(out);
  return out;
}

}  // namespace vaulton::container::blake3
