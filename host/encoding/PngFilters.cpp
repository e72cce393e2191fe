/*
 * Computes a row's four PNG predictions and how costly each looks, then writes out a type byte
 * followed by the chosen bytes. filterForms hands the work to one of two loops fixed at build
 * time, which give the same row bytes; both take their neighbours from the raw rows, not from
 * filtered output. filterLine picks by the sums, while paethLine ignores them. Both need the
 * padding around the rows and use the caller's forms as working space. packRow is separate and
 * handles index rows in place.
 */
#include "host/encoding/PngFilters.h"

#include <cstring>

#if defined(__SSE2__) && !defined(QZBMP_NO_VECTOR)
// Defining QZBMP_NO_VECTOR selects the scalar loop even where SSE2 is available.
#define QZHOST_HAVE_SSE2 1
#include <emmintrin.h>
#endif

namespace qzhost {
namespace {

#if defined(QZHOST_HAVE_SSE2)
inline __m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Reads each byte as a signed difference and takes the smaller of v and -v, unsigned: 0xFF and
// 0x01 both give 1, 0x80 gives 128.
inline __m128i magnitudes(__m128i v) {
  return _mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v));
}

inline __m128i abs16(__m128i v) {
  return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

inline __m128i blend(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// Lanes must be bytes widened to 16 bits: the differences then reach at most 510 either way and
// cannot overflow.
inline __m128i paeth16(__m128i a, __m128i b, __m128i c) {
  // p = a + b - c: p - a = b - c, p - b = a - c, p - c the sum of both.
  const __m128i bc = _mm_sub_epi16(b, c);
  const __m128i ac = _mm_sub_epi16(a, c);
  const __m128i pc = abs16(_mm_add_epi16(bc, ac));
  const __m128i pa = abs16(bc);
  const __m128i pb = abs16(ac);
  // Strict comparisons give ties to a, then b, then c, the order PNG requires for a decoder to
  // make the same prediction.
  const __m128i notA =
      _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  const __m128i notB = _mm_cmpgt_epi16(pb, pc);
  return blend(notA, blend(notB, c, b), a);
}

inline __m128i paethPredict(__m128i a, __m128i b, __m128i c) {
  const __m128i z = _mm_setzero_si128();
  const __m128i lo = paeth16(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z),
                             _mm_unpacklo_epi8(c, z));
  const __m128i hi = paeth16(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(b, z),
                             _mm_unpackhi_epi8(c, z));
  // Each lane is one of the input bytes, 0 to 255, so the saturating pack changes nothing.
  return _mm_packus_epi16(lo, hi);
}

// _mm_sad_epu8 leaves one total in each 64-bit half; the shift brings the upper one down.
inline uint64_t sumOf(__m128i sad) {
  return static_cast<uint64_t>(_mm_cvtsi128_si32(sad)) +
         static_cast<uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(sad, 8)));
}

// The lanes of the 16 bytes from i that lie within a row of n bytes.
inline __m128i lanesWithin(size_t i, size_t n) {
  alignas(16) static const uint8_t kKeep[32] = {
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0,    0,    0,    0,    0,    0,
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0};
  if (n - i >= 16)
    return _mm_set1_epi8(-1);
  // With 5 bytes left the load starts at kKeep + 11, giving five 0xFF lanes and then eleven zeros.
  return load(kKeep + 16 - (n - i));
}

// Sixteen bytes at a time; lanes past the row's end count nothing.
void filterFormsSse2(const uint8_t* raw,
                     const uint8_t* above,
                     size_t n,
                     unsigned bpp,
                     uint8_t* const forms[4],
                     uint64_t sums[5]) {
  const __m128i one = _mm_set1_epi8(1);
  const __m128i zero = _mm_setzero_si128();
  __m128i acc[5] = {zero, zero, zero, zero, zero};
  for (size_t i = 0; i < n; i += 16) {
    const __m128i x = load(raw + i);
    // At i = 0 this reads the bpp bytes before the row, whose zeros stand for the missing left
    // pixel.
    const __m128i a = load(raw + i - bpp);
    const __m128i b = load(above + i);
    const __m128i c = load(above + i - bpp);
    // _mm_avg_epu8 rounds up but PNG rounds down, so 1 comes off when a + b is odd: 3 and 4
    // average to 4, corrected to 3.
    const __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b),
                                     _mm_and_si128(_mm_xor_si128(a, b), one));
    const __m128i f[4] = {_mm_sub_epi8(x, a), _mm_sub_epi8(x, b),
                          _mm_sub_epi8(x, avg),
                          _mm_sub_epi8(x, paethPredict(a, b, c))};
    const __m128i keep = lanesWithin(i, n);
    acc[0] = _mm_add_epi64(
        acc[0], _mm_sad_epu8(_mm_and_si128(magnitudes(x), keep), zero));
    for (int k = 0; k < 4; ++k) {
      // Stores all 16 lanes, even past n, hence the rounded-up room in each form.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(forms[k] + i), f[k]);
      acc[k + 1] = _mm_add_epi64(
          acc[k + 1],
          _mm_sad_epu8(_mm_and_si128(magnitudes(f[k]), keep), zero));
    }
  }
  for (int k = 0; k < 5; ++k)
    sums[k] = sumOf(acc[k]);
}
#else
// Must break ties as paeth16 does. For a = 10, b = 20, c = 12, p is 18 and the distances are 8, 2
// and 6, so b is returned.
uint8_t paethScalar(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = p > a ? p - a : a - p;
  const int pb = p > b ? p - b : b - p;
  const int pc = p > c ? p - c : c - p;
  if (pa <= pb && pa <= pc)
    return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

unsigned magnitude(uint8_t v) {
  return v < 128 ? v : 256u - v;
}

// A byte at a time.
void filterFormsScalar(const uint8_t* raw,
                       const uint8_t* above,
                       size_t n,
                       unsigned bpp,
                       uint8_t* const forms[4],
                       uint64_t sums[5]) {
  for (int k = 0; k < 5; ++k)
    sums[k] = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t x = raw[i];
    const uint8_t a = raw[i - bpp];
    const uint8_t b = above[i];
    const uint8_t c = above[i - bpp];
    // The casts wrap modulo 256, as PNG's filters do: 3 - 5 is stored as 254, whose magnitude is
    // 2.
    const uint8_t f[4] = {static_cast<uint8_t>(x - a),
                          static_cast<uint8_t>(x - b),
                          static_cast<uint8_t>(x - ((a + b) >> 1)),
                          static_cast<uint8_t>(x - paethScalar(a, b, c))};
    sums[0] += magnitude(x);
    for (int k = 0; k < 4; ++k) {
      forms[k][i] = f[k];
      sums[k + 1] += magnitude(f[k]);
    }
  }
}
#endif

}  // namespace

void filterForms(const uint8_t* raw,
                 const uint8_t* above,
                 size_t n,
                 unsigned bpp,
                 uint8_t* const forms[4],
                 uint64_t sums[5]) {
#if defined(QZHOST_HAVE_SSE2)
  filterFormsSse2(raw, above, n, bpp, forms, sums);
#else
  filterFormsScalar(raw, above, n, bpp, forms, sums);
#endif
}

void filterLine(const uint8_t* row,
                const uint8_t* above,
                size_t pngRowBytes,
                unsigned bpp,
                uint8_t* const forms[4],
                uint8_t* line) {
  uint64_t sums[5];
  filterForms(row, above, pngRowBytes, bpp, forms, sums);
  // The first of the smallest: ties go to the lower type.
  int type = 0;
  for (int k = 1; k < 5; ++k)
    if (sums[k] < sums[type])
      type = k;
  line[0] = static_cast<uint8_t>(type);
  // Type 0 has no form of its own, so types 1 to 4 sit at forms[0] to forms[3]. line needs
  // pngRowBytes + 1 bytes.
  std::memcpy(line + 1, type == 0 ? row : forms[type - 1], pngRowBytes);
}

void paethLine(const uint8_t* row,
               const uint8_t* above,
               size_t pngRowBytes,
               unsigned bpp,
               uint8_t* const forms[4],
               uint8_t* line) {
  uint64_t sums[5];
  filterForms(row, above, pngRowBytes, bpp, forms, sums);
  line[0] = kFilterPaeth;
  std::memcpy(line + 1, forms[3], pngRowBytes);
}

// depth must divide 8. Writing byte o never destroys an unread index, since its own indices start
// at o * perByte, at or after o.
void packRow(uint8_t* row, size_t width, int depth) {
  const unsigned perByte = 8u / static_cast<unsigned>(depth);
  // Rounds up to whole bytes: 5 indices at depth 2 take 2 bytes.
  const size_t bytes = (width + perByte - 1) / perByte;
  for (size_t o = 0; o < bytes; ++o) {
    unsigned v = 0;
    const size_t first = o * perByte;
    for (unsigned k = 0; k < perByte; ++k) {
      const size_t x = first + k;
      // Positions past width become zero bits at the bottom of the last byte.
      const unsigned index = x < width ? row[x] : 0u;
      // Earlier indices move up as later ones enter: 1, 2, 3, 0 at depth 2 become 0x6C. The mask
      // keeps an oversized index out of its neighbours' bits.
      v = (v << depth) | (index & ((1u << depth) - 1));
    }
    row[o] = static_cast<uint8_t>(v);
  }
}

}  // namespace qzhost
