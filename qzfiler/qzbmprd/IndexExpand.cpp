#include "qzfiler/qzbmprd/IndexExpand.h"

#include <algorithm>
#include <cstring>

#if defined(QZBMP_HAVE_SSE2) && defined(__GNUC__) && \
    (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define QZBMP_HAVE_AVX2_PATH 1
#endif

namespace qzbmp {
namespace {

#if defined(QZBMP_HAVE_SSE2)

// Sixteen indices from the eight packed 4-bit bytes at in.
inline __m128i nibbleBlock(const uint8_t* in) {
  const __m128i packed = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in));
  const __m128i low4 = _mm_set1_epi8(0x0F);
  const __m128i hi = _mm_and_si128(_mm_srli_epi16(packed, 4), low4);
  const __m128i lo = _mm_and_si128(packed, low4);
  return _mm_unpacklo_epi8(hi, lo);
}

// Sixty-four indices from the sixteen packed 2-bit bytes at in, stored at
// out after all sixteen were read.
inline void crumbBlock64(const uint8_t* in, uint8_t* out) {
  const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i low2 = _mm_set1_epi8(0x03);
  const __m128i p0 = _mm_and_si128(_mm_srli_epi16(packed, 6), low2);
  const __m128i p1 = _mm_and_si128(_mm_srli_epi16(packed, 4), low2);
  const __m128i p2 = _mm_and_si128(_mm_srli_epi16(packed, 2), low2);
  const __m128i p3 = _mm_and_si128(packed, low2);
  const __m128i a0 = _mm_unpacklo_epi8(p0, p1);
  const __m128i a1 = _mm_unpackhi_epi8(p0, p1);
  const __m128i b0 = _mm_unpacklo_epi8(p2, p3);
  const __m128i b1 = _mm_unpackhi_epi8(p2, p3);
  __m128i* o = reinterpret_cast<__m128i*>(out);
  _mm_storeu_si128(o, _mm_unpacklo_epi16(a0, b0));
  _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(a0, b0));
  _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(a1, b1));
  _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(a1, b1));
}

#endif

#if defined(QZBMP_HAVE_AVX2_PATH)

// Whether a row goes around the cache.
bool canGoAround(const uint8_t* row, RowStores stores) {
  return stores == RowStores::kWriteAround &&
         (reinterpret_cast<uintptr_t>(row) & 3) == 0 &&
         __builtin_cpu_supports("avx2");
}

// Indices before the row's first 32-byte boundary.
uint32_t headBefore32(const uint8_t* row) {
  return static_cast<uint32_t>((32 - (reinterpret_cast<uintptr_t>(row) & 31)) &
                               31);
}

#endif

}  // namespace

namespace {

inline void nibblesScalar(const uint8_t* in,
                          uint8_t* out,
                          uint32_t from,
                          uint32_t to) {
  for (uint32_t i = from; i < to; ++i) {
    const uint8_t packed = in[i >> 1];
    out[i] = (i & 1) ? (packed & 0x0F) : (packed >> 4);
  }
}

inline void crumbsScalar(const uint8_t* in,
                         uint8_t* out,
                         uint32_t from,
                         uint32_t to) {
  for (uint32_t i = from; i < to; ++i)
    out[i] = (in[i >> 2] >> (6 - 2 * (i & 3))) & 0x03;
}

}  // namespace

namespace {

void expand4Cached(const uint8_t* in, uint8_t* out, uint32_t width) {
  uint32_t i = 0;
#if defined(QZBMP_HAVE_SSE2)
  for (; width - i >= 32; i += 32)
    expandNibbles32(in + i / 2, out + i);
#endif
  nibblesScalar(in, out, i, width);
}

void expand2Cached(const uint8_t* in, uint8_t* out, uint32_t width) {
  uint32_t i = 0;
#if defined(QZBMP_HAVE_SSE2)
  for (; width - i >= 64; i += 64)
    crumbBlock64(in + i / 4, out + i);
#endif
  crumbsScalar(in, out, i, width);
}

#if defined(QZBMP_HAVE_AVX2_PATH)

template <bool kAround>
inline void put32(uint8_t* out, __m256i v) __attribute__((target("avx2")));
template <bool kAround>
inline void put32(uint8_t* out, __m256i v) {
  if (kAround)
    _mm256_stream_si256(reinterpret_cast<__m256i*>(out), v);
  else
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
}

// 64 (4-bit) or 128 (2-bit) indices a step from 32 packed bytes: the
// in-lane interleaves leave each 128-bit lane with its own part of the
// row, which the lane permutes put back in order. Around the cache the
// steps start at out's first 32-byte boundary (out being 4-byte aligned,
// the head before it is whole packed bytes); head and tail go through it.
template <bool kAround>
__attribute__((target("avx2"))) void expand4Wide(const uint8_t* in,
                                                 uint8_t* out,
                                                 uint32_t width) {
  uint32_t i = kAround ? std::min(headBefore32(out), width) : 0;
  nibblesScalar(in, out, 0, i);
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  for (; width - i >= 64; i += 64) {
    const __m256i packed =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i / 2));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(packed, 4), low4);
    const __m256i lo = _mm256_and_si256(packed, low4);
    const __m256i a = _mm256_unpacklo_epi8(hi, lo);
    const __m256i b = _mm256_unpackhi_epi8(hi, lo);
    put32<kAround>(out + i, _mm256_permute2x128_si256(a, b, 0x20));
    put32<kAround>(out + i + 32, _mm256_permute2x128_si256(a, b, 0x31));
  }
  expand4Cached(in + i / 2, out + i, width - i);
  if (kAround)
    _mm_sfence();
}

template <bool kAround>
__attribute__((target("avx2"))) void expand2Wide(const uint8_t* in,
                                                 uint8_t* out,
                                                 uint32_t width) {
  uint32_t i = kAround ? std::min(headBefore32(out), width) : 0;
  crumbsScalar(in, out, 0, i);
  const __m256i low2 = _mm256_set1_epi8(0x03);
  for (; width - i >= 128; i += 128) {
    const __m256i packed =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i / 4));
    const __m256i p0 = _mm256_and_si256(_mm256_srli_epi16(packed, 6), low2);
    const __m256i p1 = _mm256_and_si256(_mm256_srli_epi16(packed, 4), low2);
    const __m256i p2 = _mm256_and_si256(_mm256_srli_epi16(packed, 2), low2);
    const __m256i p3 = _mm256_and_si256(packed, low2);
    const __m256i a0 = _mm256_unpacklo_epi8(p0, p1);
    const __m256i a1 = _mm256_unpackhi_epi8(p0, p1);
    const __m256i b0 = _mm256_unpacklo_epi8(p2, p3);
    const __m256i b1 = _mm256_unpackhi_epi8(p2, p3);
    // Per lane: indices of packed bytes 0-3, 4-7, 8-11 and 12-15.
    const __m256i r0 = _mm256_unpacklo_epi16(a0, b0);
    const __m256i r1 = _mm256_unpackhi_epi16(a0, b0);
    const __m256i r2 = _mm256_unpacklo_epi16(a1, b1);
    const __m256i r3 = _mm256_unpackhi_epi16(a1, b1);
    put32<kAround>(out + i, _mm256_permute2x128_si256(r0, r1, 0x20));
    put32<kAround>(out + i + 32, _mm256_permute2x128_si256(r2, r3, 0x20));
    put32<kAround>(out + i + 64, _mm256_permute2x128_si256(r0, r1, 0x31));
    put32<kAround>(out + i + 96, _mm256_permute2x128_si256(r2, r3, 0x31));
  }
  expand2Cached(in + i / 4, out + i, width - i);
  if (kAround)
    _mm_sfence();
}

#endif

}  // namespace

void expand4(const uint8_t* in,
             uint8_t* out,
             uint32_t width,
             RowStores stores) {
#if defined(QZBMP_HAVE_AVX2_PATH)
  if (__builtin_cpu_supports("avx2")) {
    if (canGoAround(out, stores))
      expand4Wide<true>(in, out, width);
    else
      expand4Wide<false>(in, out, width);
    return;
  }
#endif
  (void)stores;
  expand4Cached(in, out, width);
}

void expand2(const uint8_t* in,
             uint8_t* out,
             uint32_t width,
             RowStores stores) {
#if defined(QZBMP_HAVE_AVX2_PATH)
  if (__builtin_cpu_supports("avx2")) {
    if (canGoAround(out, stores))
      expand2Wide<true>(in, out, width);
    else
      expand2Wide<false>(in, out, width);
    return;
  }
#endif
  (void)stores;
  expand2Cached(in, out, width);
}

void expandNibbles(const uint8_t* in, uint8_t* out, uint32_t count) {
  uint32_t i = 0;
#if defined(QZBMP_HAVE_SSE2)
  for (; i + 16 <= count; i += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     nibbleBlock(in + i / 2));
#endif
  for (; i < count; ++i) {
    const uint8_t packed = in[i >> 1];
    out[i] = (i & 1) ? (packed & 0x0F) : (packed >> 4);
  }
}

}  // namespace qzbmp
