// What differs between RLE8 and RLE4 for the run-length engine, and the run
// writers it shares: wide ones for the scratch row, which write and read in
// 32-pixel steps past a run's end, and exact ones for the caller's row.
#ifndef QZFILER_QZBMPRD_RUNWRITERS_H_
#define QZFILER_QZBMPRD_RUNWRITERS_H_

#include <cstdint>
#include <cstring>

#include "qzfiler/qzbmprd/IndexExpand.h"

namespace qzbmp {

// Bytes after the scratch row and after the chunk's last byte that wide
// writers may write and read; the engine ties it to each step it takes.
constexpr uint32_t kRunSlack = 64;

// Every byte value 32 times: the source of a fill, which RLE8 copies and
// RLE4 expands into its two alternating nibbles.
struct alignas(64) RepeatedBytes {
  uint8_t row[256][32];
  constexpr RepeatedBytes() : row() {
    for (uint32_t v = 0; v < 256; ++v)
      for (uint32_t i = 0; i < 32; ++i)
        row[v][i] = static_cast<uint8_t>(v);
  }
};
inline constexpr RepeatedBytes kRepeatedBytes{};

// Fewer than 32 bytes from in to out in two overlapping stores of the
// widest size that fits: inline, where memcpy and memset of a variable
// count become a call or a slow string instruction.
inline void copyShort(uint8_t* out, const uint8_t* in, uint32_t n) {
  uint8_t head[16], tail[16];
  uint32_t step = 16;
  while (step > n && step > 1)
    step /= 2;
  if (n == 0)
    return;
  std::memcpy(head, in, step);
  std::memcpy(tail, in + n - step, step);
  std::memcpy(out, head, step);
  std::memcpy(out + n - step, tail, step);
}

// RLE8: a literal run's bytes are its pixels, padded to an even count.
struct Rle8Codec {
  // Source bytes of 32 pixels, and the most bytes expand32 reads.
  static constexpr uint32_t kSourceBytes32 = 32;
  // Two code bytes, 255 literal bytes and their pad byte.
  static constexpr uint32_t kLongestCode = 2 + 256;
  // A run longer than what is left of the row is carried into the next.
  static constexpr bool kCarries = true;
  static uint32_t dataBytes(uint32_t v) { return v + (v & 1); }
  static void expand32(uint8_t* out, const uint8_t* in) {
    std::memcpy(out, in, 32);
  }
  // n < 32.
  static void expandExact(uint8_t* out, const uint8_t* in, uint32_t n) {
    copyShort(out, in, n);
  }
  // 32-byte steps, the last one ending at the run's end.
  static void fillExact(uint8_t* out, uint8_t v, uint32_t n) {
    const uint8_t* const row = kRepeatedBytes.row[v];
    if (n < 32) {
      copyShort(out, row, n);
      return;
    }
    uint32_t i = 0;
    for (; i + 32 <= n; i += 32)
      std::memcpy(out + i, row, 32);
    if (i < n)
      std::memcpy(out + n - 32, row, 32);
  }
};

// RLE4: two pixels a byte, high nibble first, the bytes padded to an even
// count; pixels past the row's end are dropped.
struct Rle4Codec {
  static constexpr uint32_t kSourceBytes32 = 16;
  // Two code bytes and 128 data bytes (no pad after 255 pixels).
  static constexpr uint32_t kLongestCode = 2 + 128;
  static constexpr bool kCarries = false;
  static uint32_t dataBytes(uint32_t v) { return ((v + 3) >> 2) << 1; }
  static void expand32(uint8_t* out, const uint8_t* in) {
    expandNibbles32(in, out);
  }
  static void expandExact(uint8_t* out, const uint8_t* in, uint32_t n) {
    expandNibbles(in, out, n);
  }
  // 32-byte steps, the last one ending at the run's end over pixels
  // already written, in the phase of an odd or even offset.
  static void fillExact(uint8_t* out, uint8_t v, uint32_t n) {
    uint8_t even[32], odd[32];
    expandNibbles32(kRepeatedBytes.row[v], even);
    if (n < 32) {
      copyShort(out, even, n);
      return;
    }
    const uint8_t swapped = static_cast<uint8_t>((v >> 4) | (v << 4));
    expandNibbles32(kRepeatedBytes.row[swapped], odd);
    uint32_t i = 0;
    for (; i + 32 <= n; i += 32)
      std::memcpy(out + i, even, 32);
    if (i < n)
      std::memcpy(out + n - 32, ((n - 32) & 1) ? odd : even, 32);
  }
};

// n >= 1 pixels from src in 32-pixel steps, src moving on by srcStep bytes a
// step (0 for a fill's repeated row): up to 31 bytes written after the run,
// and up to kSourceBytes32 - 1 bytes read after its source.
template <class Codec>
inline void runWide(uint8_t* out,
                    const uint8_t* src,
                    uint32_t n,
                    uint32_t srcStep) {
  uint32_t i = 0;
  do {
    Codec::expand32(out + i, src);
    src += srcStep;
    i += 32;
  } while (i < n);
}

// The same with nothing written or read beyond the run.
template <class Codec>
inline void runExact(uint8_t* out,
                     const uint8_t* src,
                     uint32_t n,
                     uint32_t srcStep) {
  uint32_t i = 0;
  for (; i + 32 <= n; i += 32, src += srcStep)
    Codec::expand32(out + i, src);
  if (i < n)
    Codec::expandExact(out + i, src, n - i);
}

}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_RUNWRITERS_H_
