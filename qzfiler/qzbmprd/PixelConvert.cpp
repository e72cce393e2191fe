#include "qzfiler/qzbmprd/PixelConvert.h"

#include <cstring>

#include "qzfiler/qzbmprd/VectorPaths.h"

#if defined(QZBMP_HAVE_SSE2) && defined(__GNUC__) && \
    (defined(__x86_64__) || defined(__i386__))
#include <tmmintrin.h>
#define QZBMP_HAVE_SSSE3_PATH 1
#endif

namespace qzbmp {
namespace {

inline uint32_t load16(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8);
}

// Stored pixels are little-endian words, first byte lowest, and so are the
// RGBA words written: on a big-endian machine both are byte-swapped.
inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

inline void storeLe32(uint8_t* out, uint32_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  std::memcpy(out, &v, 4);
}

// Stores an RGBA pixel given as red in the low byte.
inline void storeRgba(uint8_t* out, uint32_t r, uint32_t g, uint32_t b) {
  storeLe32(out, r | (g << 8) | (b << 16) | 0xFF000000u);
}

// Channels are shifted into place, not scaled: a 5-bit 31 becomes 248.
inline void pixel555(const uint8_t* in, uint8_t* out) {
  const uint32_t w = load16(in);
  storeRgba(out, (w >> 7) & 0xF8, (w >> 2) & 0xF8, (w & 0x1F) << 3);
}

inline void pixel565(const uint8_t* in, uint8_t* out) {
  const uint32_t w = load16(in);
  storeRgba(out, (w >> 8) & 0xF8, (w >> 3) & 0xFC, (w & 0x1F) << 3);
}

inline void pixelBgr(const uint8_t* in, uint8_t* out) {
  storeRgba(out, in[2], in[1], in[0]);
}

// Blue-first pixels read as a little-endian word: red and blue swap places,
// the top byte becomes 255.
inline uint32_t swapRedBlue(uint32_t v) {
  return ((v >> 16) & 0xFFu) | (v & 0xFF00u) | ((v & 0xFFu) << 16) |
         0xFF000000u;
}

#if defined(QZBMP_HAVE_SSE2)

// Eight 16-bit pixels to eight RGBA pixels; red, green and blue come from
// the word shifted right by redShift, greenShift and left by 3.
template <int kRedShift, int kGreenShift, int kGreenMask>
inline void sixteenBlock(const uint8_t* in, uint8_t* out) {
  const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i zero = _mm_setzero_si128();
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  const __m128i redMask = _mm_set1_epi32(0xF8);
  const __m128i greenMask = _mm_set1_epi32(kGreenMask << 8);
  const __m128i blueMask = _mm_set1_epi32(0xF8 << 16);
  __m128i halves[2] = {_mm_unpacklo_epi16(words, zero),
                       _mm_unpackhi_epi16(words, zero)};
  for (int h = 0; h < 2; ++h) {
    const __m128i w = halves[h];
    const __m128i r = _mm_and_si128(_mm_srli_epi32(w, kRedShift), redMask);
    const __m128i g =
        _mm_and_si128(_mm_slli_epi32(w, 8 - kGreenShift), greenMask);
    const __m128i b = _mm_and_si128(_mm_slli_epi32(w, 19), blueMask);
    const __m128i px = _mm_or_si128(_mm_or_si128(r, g), _mm_or_si128(b, alpha));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size_t{16} * h), px);
  }
}

void convert555(const uint8_t* in, uint8_t* out, uint32_t width) {
  uint32_t i = 0;
  for (; i + 8 <= width; i += 8, in += 16, out += 32)
    sixteenBlock<7, 2, 0xF8>(in, out);
  for (; i < width; ++i, in += 2, out += 4)
    pixel555(in, out);
}

void convert565(const uint8_t* in, uint8_t* out, uint32_t width) {
  uint32_t i = 0;
  for (; i + 8 <= width; i += 8, in += 16, out += 32)
    sixteenBlock<8, 3, 0xFC>(in, out);
  for (; i < width; ++i, in += 2, out += 4)
    pixel565(in, out);
}

void convertBgrx(const uint8_t* in, uint8_t* out, uint32_t width) {
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  const __m128i greenMask = _mm_set1_epi32(0xFF00);
  const __m128i lowMask = _mm_set1_epi32(0xFF);
  uint32_t i = 0;
  for (; i + 4 <= width; i += 4, in += 16, out += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i r = _mm_and_si128(_mm_srli_epi32(v, 16), lowMask);
    const __m128i g = _mm_and_si128(v, greenMask);
    const __m128i b = _mm_slli_epi32(_mm_and_si128(v, lowMask), 16);
    const __m128i px = _mm_or_si128(_mm_or_si128(r, g), _mm_or_si128(b, alpha));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), px);
  }
  for (; i < width; ++i, in += 4, out += 4) {
    storeLe32(out, swapRedBlue(load32(in)));
  }
}

#else  // portable

void convert555(const uint8_t* in, uint8_t* out, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i, in += 2, out += 4)
    pixel555(in, out);
}

void convert565(const uint8_t* in, uint8_t* out, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i, in += 2, out += 4)
    pixel565(in, out);
}

void convertBgrx(const uint8_t* in, uint8_t* out, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i, in += 4, out += 4) {
    storeLe32(out, swapRedBlue(load32(in)));
  }
}

#endif

// 3-byte pixels read as words: every pixel but the last may read the byte
// after it, which lies inside the row; the last reads its own three.
void convertBgrPortable(const uint8_t* in, uint8_t* out, uint32_t width) {
  if (width == 0)
    return;
  for (uint32_t i = 0; i + 1 < width; ++i, in += 3, out += 4) {
    storeLe32(out, swapRedBlue(load32(in)));
  }
  pixelBgr(in, out);
}

#if defined(QZBMP_HAVE_SSSE3_PATH)

// Sixteen 3-byte pixels (48 bytes, read exactly) per step with byte
// shuffles; the rest as words.
__attribute__((target("ssse3"))) void convertBgrSsse3(const uint8_t* in,
                                                      uint8_t* out,
                                                      uint32_t width) {
  const __m128i order =
      _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  uint32_t i = 0;
  for (; i + 16 <= width; i += 16, in += 48, out += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i b =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
    const __m128i c =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
    const __m128i p0 = a;
    const __m128i p1 = _mm_alignr_epi8(b, a, 12);
    const __m128i p2 = _mm_alignr_epi8(c, b, 8);
    const __m128i p3 = _mm_srli_si128(c, 4);
    __m128i* o = reinterpret_cast<__m128i*>(out);
    _mm_storeu_si128(o, _mm_or_si128(_mm_shuffle_epi8(p0, order), alpha));
    _mm_storeu_si128(o + 1, _mm_or_si128(_mm_shuffle_epi8(p1, order), alpha));
    _mm_storeu_si128(o + 2, _mm_or_si128(_mm_shuffle_epi8(p2, order), alpha));
    _mm_storeu_si128(o + 3, _mm_or_si128(_mm_shuffle_epi8(p3, order), alpha));
  }
  convertBgrPortable(in, out, width - i);
}

#endif

void convertBgr(const uint8_t* in, uint8_t* out, uint32_t width) {
#if defined(QZBMP_HAVE_SSSE3_PATH)
  if (__builtin_cpu_supports("ssse3")) {
    convertBgrSsse3(in, out, width);
    return;
  }
#endif
  convertBgrPortable(in, out, width);
}

inline uint8_t extract(const ChannelMask& c, uint32_t pixel) {
  if (c.mask == 0)
    return 0;
  const uint32_t value = (pixel & c.mask) >> c.shift;
  if (c.bits > 8)
    return static_cast<uint8_t>(value >> (c.bits - 8));
  return static_cast<uint8_t>(value << (8 - c.bits));
}

void convertMasks(const ChannelMasks& masks,
                  const uint8_t* in,
                  uint8_t* out,
                  uint32_t width) {
  for (uint32_t i = 0; i < width; ++i, in += 4, out += 4) {
    const uint32_t pixel = load32(in);
    storeRgba(out, extract(masks.red, pixel), extract(masks.green, pixel),
              extract(masks.blue, pixel));
  }
}

}  // namespace

ChannelMask makeChannelMask(uint32_t mask) {
  ChannelMask c;
  c.mask = mask;
  if (mask == 0)
    return c;
  uint32_t low = 0;
  while (((mask >> low) & 1) == 0)
    ++low;
  uint32_t high = 31;
  while (((mask >> high) & 1) == 0)
    --high;
  c.shift = low;
  c.bits = high - low + 1;
  return c;
}

void convertRow(PixelFormat format,
                const ChannelMasks& masks,
                const uint8_t* in,
                uint8_t* out,
                uint32_t width) {
  switch (format) {
    case PixelFormat::kRgb555:
      convert555(in, out, width);
      break;
    case PixelFormat::kRgb565:
      convert565(in, out, width);
      break;
    case PixelFormat::kBgr24:
      convertBgr(in, out, width);
      break;
    case PixelFormat::kBgrx32:
      convertBgrx(in, out, width);
      break;
    case PixelFormat::kMasks32:
      convertMasks(masks, in, out, width);
      break;
    case PixelFormat::kNone:
      break;
  }
}

}  // namespace qzbmp
