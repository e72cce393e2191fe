// Writers of the runs of run-length rows: exact ones for the caller's row,
// and wide ones for a scratch row with slack after every run.
#ifndef QZFILER_QZBMPRD_RUNWRITERS_H_
#define QZFILER_QZBMPRD_RUNWRITERS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qzfiler/qzbmprd/IndexExpand.h"
#include "qzfiler/qzbmprd/StoredRows.h"
#include "qzfiler/qzbmprd/VectorPaths.h"

#if defined(QZBMP_HAVE_SSE2) && defined(__GNUC__) && \
    (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

namespace qzbmp {

// The eight bytes first, second, first, ... as a word that memcpy stores
// in that order on either byte order.
inline uint64_t pairPattern(uint8_t first, uint8_t second) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return (uint64_t{second} | (uint64_t{first} << 8)) * 0x0001000100010001ull;
#else
  return (uint64_t{first} | (uint64_t{second} << 8)) * 0x0001000100010001ull;
#endif
}

// Every byte value repeated 32 times: the source of a short fill's one
// 32-byte copy, so that fills and literal runs take the same store (RLE8),
// or the packed bytes whose expansion is the fill's nibble pair (RLE4).
struct alignas(64) RepeatedBytes {
  uint8_t row[256][32];
  constexpr RepeatedBytes() : row() {
    for (uint32_t v = 0; v < 256; ++v)
      for (uint32_t i = 0; i < 32; ++i)
        row[v][i] = static_cast<uint8_t>(v);
  }
};
inline constexpr RepeatedBytes kRepeatedBytes{};

// Thirty-two bytes from in to out, in one step where the target has one.
inline void copy32(uint8_t* out, const uint8_t* in) {
  std::memcpy(out, in, 32);
}

// Runs of 32 bytes or more written exactly: 32-byte steps, the last one
// ending at the run's end over bytes already written. pattern: 32 bytes
// for a run of one value; for two alternating values, 33 bytes, from
// which a step at an odd offset takes its bytes one later.
inline void copyRunExact(uint8_t* out, const uint8_t* in, uint32_t count) {
  uint32_t i = 0;
  for (; i + 32 <= count; i += 32)
    copy32(out + i, in + i);
  if (i < count)
    copy32(out + count - 32, in + count - 32);
}

inline void fillRunExact(uint8_t* out,
                         uint32_t count,
                         const uint8_t* pattern,
                         uint32_t period) {
  uint32_t i = 0;
  for (; i + 32 <= count; i += 32)
    copy32(out + i, pattern);
  if (i < count)
    copy32(out + count - 32, pattern + size_t{period - 1} * ((count - 32) & 1));
}

// Writes count bytes alternating first and second, starting with first,
// and nothing beyond them.
#if defined(QZBMP_HAVE_SSE2) && defined(__GNUC__) && \
    (defined(__x86_64__) || defined(__i386__))
#define QZBMP_HAVE_AVX2_FILLS 1

// A long fill of alternating (or equal) bytes with 32-byte stores where
// the processor has them: count >= 32, nothing written beyond count.
__attribute__((target("avx2"))) inline void fillPairsAvx2(uint8_t* out,
                                                          uint32_t count,
                                                          uint8_t first,
                                                          uint8_t second) {
  // x86 is little-endian: the low byte of each word is stored first.
  const __m256i even =
      _mm256_set1_epi16(static_cast<short>(first | (second << 8)));
  const __m256i odd =
      _mm256_set1_epi16(static_cast<short>(second | (first << 8)));
  uint32_t i = 0;
  for (; i + 32 <= count; i += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), even);
  if (i < count)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + count - 32),
                        ((count - 32) & 1) ? odd : even);
}

#endif

inline void fillAlternating(uint8_t* out,
                            uint32_t count,
                            uint8_t first,
                            uint8_t second) {
#if defined(QZBMP_HAVE_AVX2_FILLS)
  if (count >= 128 && __builtin_cpu_supports("avx2")) {
    fillPairsAvx2(out, count, first, second);
    return;
  }
#endif
  const uint64_t pattern = pairPattern(first, second);
  if (count >= 32) {
    uint8_t bytes[40];
    for (uint32_t i = 0; i < 40; i += 8)
      std::memcpy(bytes + i, &pattern, 8);
    fillRunExact(out, count, bytes, 2);
    return;
  }
  // The same bytes seen from an odd offset.
  const uint64_t shifted = pairPattern(second, first);
  if (count >= 8) {
    uint32_t i = 0;
    for (; i + 8 <= count; i += 8)
      std::memcpy(out + i, &pattern, 8);
    if (i < count) {
      // A last word ending at the run's end overlaps what was written.
      const uint64_t& tail = ((count - 8) & 1) ? shifted : pattern;
      std::memcpy(out + count - 8, &tail, 8);
    }
    return;
  }
  if (count >= 4) {
    const uint32_t head = static_cast<uint32_t>(pattern);
    const uint32_t tail =
        static_cast<uint32_t>(((count - 4) & 1) ? shifted : pattern);
    std::memcpy(out, &head, 4);
    std::memcpy(out + count - 4, &tail, 4);
    return;
  }
  for (uint32_t i = 0; i < count; ++i)
    out[i] = (i & 1) ? second : first;
}

// memset and memcpy for the runs of run-length rows, inline, and nothing
// written beyond count.
inline void fillBytes(uint8_t* out, uint32_t count, uint8_t value) {
  const uint8_t* const row = kRepeatedBytes.row[value];
  if (count > 16 && count < 128) {
    if (count >= 32) {
      fillRunExact(out, count, row, 1);
    } else {
      std::memcpy(out, row, 16);
      std::memcpy(out + count - 16, row, 16);
    }
    return;
  }
  // Short ones word by word, long ones with the widest stores there are.
  fillAlternating(out, count, value, value);
}

inline void copyBytes(uint8_t* out, const uint8_t* in, uint32_t count) {
  if (count >= 32) {
    copyRunExact(out, in, count);
  } else if (count > 16) {
    uint8_t a[16], b[16];
    std::memcpy(a, in, 16);
    std::memcpy(b, in + count - 16, 16);
    std::memcpy(out, a, 16);
    std::memcpy(out + count - 16, b, 16);
  } else if (count >= 8) {
    uint64_t a, b;
    std::memcpy(&a, in, 8);
    std::memcpy(&b, in + count - 8, 8);
    std::memcpy(out, &a, 8);
    std::memcpy(out + count - 8, &b, 8);
  } else if (count >= 4 && count < 8) {
    uint32_t a, b;
    std::memcpy(&a, in, 4);
    std::memcpy(&b, in + count - 4, 4);
    std::memcpy(out, &a, 4);
    std::memcpy(out + count - 4, &b, 4);
  } else {
    for (uint32_t i = 0; i < count; ++i)
      out[i] = in[i];
  }
}

// Run writers for a scratch row: each writes its count bytes in steps of
// 32 and may write up to 31 further bytes after them, and may read up to 31
// bytes after the run's input. kRunSlack bytes after the row and after the
// input cover both.
constexpr uint32_t kRunSlack = 64;

#if defined(QZBMP_HAVE_SSE2)

inline void store32(uint8_t* out, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), v);
}

inline void fillPatternWide(uint8_t* out, uint32_t count, uint64_t pattern) {
  const __m128i v = _mm_set1_epi64x(static_cast<long long>(pattern));
  store32(out, v);
  for (uint32_t i = 32; i < count; i += 32)
    store32(out + i, v);
}

inline void copyWide(uint8_t* out, const uint8_t* in, uint32_t count) {
  uint32_t i = 0;
  do {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i b =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 16), b);
    i += 32;
  } while (i < count);
}

#else  // portable

inline void fillPatternWide(uint8_t* out, uint32_t count, uint64_t pattern) {
  uint32_t i = 0;
  do {
    for (int j = 0; j < 4; ++j)
      std::memcpy(out + i + 8 * j, &pattern, 8);
    i += 32;
  } while (i < count);
}

inline void copyWide(uint8_t* out, const uint8_t* in, uint32_t count) {
  uint32_t i = 0;
  do {
    uint8_t block[32];
    std::memcpy(block, in + i, 32);
    std::memcpy(out + i, block, 32);
    i += 32;
  } while (i < count);
}

#endif

inline void fillWide(uint8_t* out, uint32_t count, uint8_t value) {
#if defined(QZBMP_HAVE_SSE2)
  const __m128i v = _mm_set1_epi8(static_cast<char>(value));
  store32(out, v);
  for (uint32_t i = 32; i < count; i += 32)
    store32(out + i, v);
#else
  fillPatternWide(out, count, uint64_t{value} * 0x0101010101010101ull);
#endif
}

inline void fillAlternatingWide(uint8_t* out,
                                uint32_t count,
                                uint8_t first,
                                uint8_t second) {
#if defined(QZBMP_HAVE_SSE2)
  const __m128i v = _mm_set1_epi16(static_cast<short>(first | (second << 8)));
  store32(out, v);
  for (uint32_t i = 32; i < count; i += 32)
    store32(out + i, v);
#else
  fillPatternWide(out, count, pairPattern(first, second));
#endif
}

// a where mask is all ones, b where it is 0, without a branch.
inline const uint8_t* selectPointer(uint32_t mask,
                                    const uint8_t* a,
                                    const uint8_t* b) {
  // Sign extension keeps all ones all ones.
  const uintptr_t m =
      static_cast<uintptr_t>(static_cast<intptr_t>(static_cast<int32_t>(mask)));
  const uintptr_t x = reinterpret_cast<uintptr_t>(a);
  const uintptr_t y = reinterpret_cast<uintptr_t>(b);
  // The integer is always the value of a or of b; subtracting unrelated
  // pointers instead would be undefined.
  return reinterpret_cast<const uint8_t*>(  // NOLINT(performance-no-int-to-ptr)
      y ^ ((x ^ y) & m));
}

// Asks for the cache lines of the caller's row while the row decodes into
// the scratch row, so that the copy into it at the end finds them cached
// instead of waiting for memory. A hint only: nothing is read or written.
inline void prefetchRow(const uint8_t* row, uint32_t bytes) {
  for (uint32_t i = 0; i < bytes; i += 64)
    __builtin_prefetch(row + i, 1, 3);
}

// expandNibbles for a scratch row: reads 16 bytes of packed data at least.
inline void expandNibblesWide(const uint8_t* in, uint8_t* out, uint32_t count) {
  uint32_t i = 0;
  do {
    expandNibbles32(in + i / 2, out + i);
    i += 32;
  } while (i < count);
}

// The unread codes of a run-length row. A row never fails for want of bytes
// the stream still has: the buffer is topped up in mid-row, but only after
// the row got further than at its last top-up, so codes that write nothing
// cannot make a row read on without end.
struct RowInput {
  StoredRows& input;
  const uint8_t* cursor;
  uint32_t available;
  // Pixels left to write when the row last topped up (width at its start).
  uint32_t mark;

  // True when bytes are buffered, topping up once if r - pending (the
  // pixels left once the code at hand is written) is below the mark.
  bool has(uint32_t bytes, uint32_t r, uint32_t pending) {
    if (available >= bytes)
      return true;
    if (r - pending >= mark)
      return false;
    input.consume(static_cast<uint32_t>(cursor - input.data()));
    if (!input.topUp())
      return false;
    mark = r - pending;
    cursor = input.data();
    available = input.available();
    return available >= bytes;
  }
  void take(uint32_t bytes) {
    cursor += bytes;
    available -= bytes;
  }
};

}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_RUNWRITERS_H_
