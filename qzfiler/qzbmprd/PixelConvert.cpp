#include "qzfiler/qzbmprd/PixelConvert.h"

#include <cstring>

#include "qzfiler/qzbmprd/VectorPaths.h"

#if defined(QZBMP_HAVE_SSE2) && defined(__GNUC__) && \
    (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#include <tmmintrin.h>
#define QZBMP_HAVE_SSSE3_PATH 1
#define QZBMP_HAVE_AVX2_PATH 1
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

// Stores 16 converted bytes: through the cache, or around it (out then
// 16-byte aligned), so that a large image's rows do not first read every
// line of the caller's buffer they overwrite.
template <bool kAround>
inline void put16(uint8_t* out, __m128i v) {
  if (kAround)
    _mm_stream_si128(reinterpret_cast<__m128i*>(out), v);
  else
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
}

// Eight 16-bit pixels to eight RGBA pixels; red, green and blue come from
// the word shifted right by redShift, greenShift and left by 3.
template <bool kAround, int kRedShift, int kGreenShift, int kGreenMask>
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
    put16<kAround>(out + size_t{16} * h, px);
  }
}

template <bool kAround>
void convert555(const uint8_t* in, uint8_t* out, uint32_t width) {
  uint32_t i = 0;
  for (; i + 8 <= width; i += 8, in += 16, out += 32)
    sixteenBlock<kAround, 7, 2, 0xF8>(in, out);
  for (; i < width; ++i, in += 2, out += 4)
    pixel555(in, out);
}

template <bool kAround>
void convert565(const uint8_t* in, uint8_t* out, uint32_t width) {
  uint32_t i = 0;
  for (; i + 8 <= width; i += 8, in += 16, out += 32)
    sixteenBlock<kAround, 8, 3, 0xFC>(in, out);
  for (; i < width; ++i, in += 2, out += 4)
    pixel565(in, out);
}

template <bool kAround>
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
    put16<kAround>(out, px);
  }
  for (; i < width; ++i, in += 4, out += 4) {
    storeLe32(out, swapRedBlue(load32(in)));
  }
}

#else  // portable: every store goes through the cache

template <bool kAround>
void convert555(const uint8_t* in, uint8_t* out, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i, in += 2, out += 4)
    pixel555(in, out);
}

template <bool kAround>
void convert565(const uint8_t* in, uint8_t* out, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i, in += 2, out += 4)
    pixel565(in, out);
}

template <bool kAround>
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
template <bool kAround>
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
    put16<kAround>(out, _mm_or_si128(_mm_shuffle_epi8(p0, order), alpha));
    put16<kAround>(out + 16, _mm_or_si128(_mm_shuffle_epi8(p1, order), alpha));
    put16<kAround>(out + 32, _mm_or_si128(_mm_shuffle_epi8(p2, order), alpha));
    put16<kAround>(out + 48, _mm_or_si128(_mm_shuffle_epi8(p3, order), alpha));
  }
  convertBgrPortable(in, out, width - i);
}

#endif

#if defined(QZBMP_HAVE_AVX2_PATH)

// Rows written around the cache with 32-byte stores where the processor
// has them: on the benchmark's machine 32-byte non-temporal stores reach
// 40 GB/s where 16-byte ones reach 26 and memset 34. out is 32-byte
// aligned; the pixels after the last whole block go through the cache.
__attribute__((target("avx2"))) void aroundBgrAvx2(const uint8_t* in,
                                                   uint8_t* out,
                                                   uint32_t width) {
  const __m256i order =
      _mm256_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1, 2,
                       1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  uint32_t i = 0;
  for (; i + 16 <= width; i += 16, in += 48, out += 64) {
    // The 48 bytes are read exactly, as four pixels a 16-byte lane.
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i b =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
    const __m128i c =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
    const __m256i lo = _mm256_set_m128i(_mm_alignr_epi8(b, a, 12), a);
    const __m256i hi =
        _mm256_set_m128i(_mm_srli_si128(c, 4), _mm_alignr_epi8(c, b, 8));
    __m256i* o = reinterpret_cast<__m256i*>(out);
    _mm256_stream_si256(o,
                        _mm256_or_si256(_mm256_shuffle_epi8(lo, order), alpha));
    _mm256_stream_si256(o + 1,
                        _mm256_or_si256(_mm256_shuffle_epi8(hi, order), alpha));
  }
  convertBgrPortable(in, out, width - i);
}

__attribute__((target("avx2"))) void aroundBgrxAvx2(const uint8_t* in,
                                                    uint8_t* out,
                                                    uint32_t width) {
  const __m256i order =
      _mm256_setr_epi8(2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12, -1,
                       2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12, -1);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  uint32_t i = 0;
  for (; i + 8 <= width; i += 8, in += 32, out += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    _mm256_stream_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_or_si256(_mm256_shuffle_epi8(v, order), alpha));
  }
  for (; i < width; ++i, in += 4, out += 4)
    storeLe32(out, swapRedBlue(load32(in)));
}

// Sixteen 16-bit pixels a step, worked on as words: red with green above
// it in one word, blue with alpha in the other, the pairs then interleaved
// into RGBA. The input's 64-bit quarters are reordered first so that the
// in-lane interleave gives pixels 0-7, then 8-15.
template <int kRedShift, int kGreenShift, int kGreenMask>
__attribute__((target("avx2"))) void aroundSixteenAvx2(const uint8_t* in,
                                                       uint8_t* out,
                                                       uint32_t width) {
  const __m256i redMask = _mm256_set1_epi16(0xF8);
  const __m256i greenMask =
      _mm256_set1_epi16(static_cast<int16_t>(kGreenMask << 8));
  const __m256i blueMask = _mm256_set1_epi16(0xF8);
  const __m256i alpha = _mm256_set1_epi16(static_cast<int16_t>(0xFF00));
  uint32_t i = 0;
  for (; i + 16 <= width; i += 16, in += 32, out += 64) {
    const __m256i w = _mm256_permute4x64_epi64(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)),
        _MM_SHUFFLE(3, 1, 2, 0));
    const __m256i r =
        _mm256_and_si256(_mm256_srli_epi16(w, kRedShift), redMask);
    const __m256i g =
        _mm256_and_si256(_mm256_slli_epi16(w, 8 - kGreenShift), greenMask);
    const __m256i b = _mm256_and_si256(_mm256_slli_epi16(w, 3), blueMask);
    const __m256i rg = _mm256_or_si256(r, g);
    const __m256i ba = _mm256_or_si256(b, alpha);
    __m256i* o = reinterpret_cast<__m256i*>(out);
    _mm256_stream_si256(o, _mm256_unpacklo_epi16(rg, ba));
    _mm256_stream_si256(o + 1, _mm256_unpackhi_epi16(rg, ba));
  }
  // Eight more through the cache, then one at a time.
  if (i + 8 <= width) {
    sixteenBlock<false, kRedShift, kGreenShift, kGreenMask>(in, out);
    i += 8;
    in += 16;
    out += 32;
  }
  for (; i < width; ++i, in += 2, out += 4) {
    if (kRedShift == 7)
      pixel555(in, out);
    else
      pixel565(in, out);
  }
}

// Converts with 32-byte stores around the cache when the format has them;
// false when it has not (32-bit masks), having written nothing.
bool aroundAvx2(PixelFormat format,
                const uint8_t* in,
                uint8_t* out,
                uint32_t width) {
  switch (format) {
    case PixelFormat::kRgb555:
      aroundSixteenAvx2<7, 2, 0xF8>(in, out, width);
      return true;
    case PixelFormat::kRgb565:
      aroundSixteenAvx2<8, 3, 0xFC>(in, out, width);
      return true;
    case PixelFormat::kBgr24:
      aroundBgrAvx2(in, out, width);
      return true;
    case PixelFormat::kBgrx32:
      aroundBgrxAvx2(in, out, width);
      return true;
    default:
      return false;
  }
}

#endif

template <bool kAround>
void convertBgr(const uint8_t* in, uint8_t* out, uint32_t width) {
#if defined(QZBMP_HAVE_SSSE3_PATH)
  if (__builtin_cpu_supports("ssse3")) {
    convertBgrSsse3<kAround>(in, out, width);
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

namespace {

template <bool kAround>
void convertWith(PixelFormat format,
                 const ChannelMasks& masks,
                 const uint8_t* in,
                 uint8_t* out,
                 uint32_t width) {
  switch (format) {
    case PixelFormat::kRgb555:
      convert555<kAround>(in, out, width);
      break;
    case PixelFormat::kRgb565:
      convert565<kAround>(in, out, width);
      break;
    case PixelFormat::kBgr24:
      convertBgr<kAround>(in, out, width);
      break;
    case PixelFormat::kBgrx32:
      convertBgrx<kAround>(in, out, width);
      break;
    case PixelFormat::kMasks32:
      convertMasks(masks, in, out, width);
      break;
    case PixelFormat::kNone:
      break;
  }
}

#if defined(QZBMP_HAVE_SSE2)

// Stored bytes of one pixel of a format.
uint32_t storedPixelBytes(PixelFormat format) {
  switch (format) {
    case PixelFormat::kRgb555:
    case PixelFormat::kRgb565:
      return 2;
    case PixelFormat::kBgr24:
      return 3;
    default:
      return 4;
  }
}

#endif

}  // namespace

void convertRow(PixelFormat format,
                const ChannelMasks& masks,
                const uint8_t* in,
                uint8_t* out,
                uint32_t width,
                RowStores stores) {
#if defined(QZBMP_HAVE_SSE2)
  // Stores around the cache need aligned blocks (32 bytes with AVX2, else
  // 16): the pixels before the first aligned one go through the cache, and
  // a row whose pixels do not start on a 4-byte boundary does not go around.
  if (stores == RowStores::kWriteAround &&
      (reinterpret_cast<uintptr_t>(out) & 3) == 0) {
#if defined(QZBMP_HAVE_AVX2_PATH)
    const bool wide = __builtin_cpu_supports("avx2");
#else
    const bool wide = false;
#endif
    const uintptr_t block = wide ? 32 : 16;
    const uintptr_t misalign = reinterpret_cast<uintptr_t>(out) & (block - 1);
    const uint32_t lead =
        misalign == 0 ? 0 : static_cast<uint32_t>((block - misalign) / 4);
    if (lead >= width) {
      convertWith<false>(format, masks, in, out, width);
      return;
    }
    convertWith<false>(format, masks, in, out, lead);
    const uint8_t* restIn = in + size_t{lead} * storedPixelBytes(format);
    uint8_t* restOut = out + size_t{4} * lead;
#if defined(QZBMP_HAVE_AVX2_PATH)
    if (!wide || !aroundAvx2(format, restIn, restOut, width - lead))
#endif
      convertWith<true>(format, masks, restIn, restOut, width - lead);
    // Stores around the cache are weakly ordered: the row is complete for
    // any other reader once readRow returns.
    _mm_sfence();
    return;
  }
#else
  (void)stores;
#endif
  convertWith<false>(format, masks, in, out, width);
}

}  // namespace qzbmp
