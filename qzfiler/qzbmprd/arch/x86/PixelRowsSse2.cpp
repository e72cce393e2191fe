// 16- and 32-bit rows eight and four pixels a step, through the cache and
// around it in 16-byte stores, and palette indices expanded sixteen packed
// bytes a step: the kernels of every x86-64 processor.
#include "qzfiler/qzbmprd/VectorPaths.h"

#if defined(QZBMP_HAVE_SSE2)

#include <emmintrin.h>

#include "qzfiler/qzbmprd/IndexExpand.h"
#include "qzfiler/qzbmprd/PixelWords.h"
#include "qzfiler/qzbmprd/arch/x86/Sse2Indices.h"
#include "qzfiler/qzbmprd/arch/x86/X86Kernels.h"

namespace qzbmp {
namespace x86 {
namespace {

constexpr uint32_t kAroundAlign = 16;

// Stores 16 converted bytes: through the cache, or around it (out then
// 16-byte aligned).
template <bool kAround>
inline void put16(uint8_t* out, __m128i v) {
  if (kAround)
    _mm_stream_si128(reinterpret_cast<__m128i*>(out), v);
  else
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
}

// Eight 16-bit pixels as pixelSixteen gives them, worked on as words: red
// with green above it in one word, blue with alpha in the other, the pairs
// then interleaved into RGBA.
template <bool kAround, int kRedShift, int kGreenShift, int kGreenMask>
inline void storeSixteen(uint8_t* out, __m128i w) {
  const __m128i r =
      _mm_and_si128(_mm_srli_epi16(w, kRedShift), _mm_set1_epi16(0xF8));
  const __m128i g =
      _mm_and_si128(_mm_slli_epi16(w, 8 - kGreenShift),
                    _mm_set1_epi16(static_cast<int16_t>(kGreenMask << 8)));
  const __m128i b = _mm_and_si128(_mm_slli_epi16(w, 3), _mm_set1_epi16(0xF8));
  const __m128i rg = _mm_or_si128(r, g);
  const __m128i ba =
      _mm_or_si128(b, _mm_set1_epi16(static_cast<int16_t>(0xFF00)));
  put16<kAround>(out, _mm_unpacklo_epi16(rg, ba));
  put16<kAround>(out + 16, _mm_unpackhi_epi16(rg, ba));
}

template <bool kAround, int kRedShift, int kGreenShift, int kGreenMask>
void rowSixteen(const ChannelMasks&,
                const uint8_t* in,
                uint8_t* out,
                uint32_t width) {
  uint32_t i = 0;
  for (; i + 8 <= width; i += 8, in += 16, out += 32)
    storeSixteen<kAround, kRedShift, kGreenShift, kGreenMask>(
        out, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
  for (; i < width; ++i, in += 2, out += 4)
    pixelSixteen<kRedShift, kGreenShift, kGreenMask>(in, out);
  if (kAround)
    _mm_sfence();
}

template <bool kAround>
void rowBgrx(const ChannelMasks&,
             const uint8_t* in,
             uint8_t* out,
             uint32_t width) {
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  const __m128i greenMask = _mm_set1_epi32(0xFF00);
  const __m128i lowMask = _mm_set1_epi32(0xFF);
  uint32_t i = 0;
  for (; i + 4 <= width; i += 4, in += 16, out += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i r = _mm_and_si128(_mm_srli_epi32(v, 16), lowMask);
    const __m128i g = _mm_and_si128(v, greenMask);
    const __m128i b = _mm_slli_epi32(_mm_and_si128(v, lowMask), 16);
    put16<kAround>(out,
                   _mm_or_si128(_mm_or_si128(r, g), _mm_or_si128(b, alpha)));
  }
  for (; i < width; ++i, in += 4, out += 4)
    storeLe32(out, swapRedBlue(load32(in)));
  if (kAround)
    _mm_sfence();
}

void rowExpand4(const ChannelMasks&,
                const uint8_t* in,
                uint8_t* out,
                uint32_t width) {
  uint32_t i = 0;
  for (; width - i >= 32; i += 32)
    expandNibbles32(in + i / 2, out + i);
  expand4(in + i / 2, out + i, width - i);
}

void rowExpand2(const ChannelMasks&,
                const uint8_t* in,
                uint8_t* out,
                uint32_t width) {
  uint32_t i = 0;
  for (; width - i >= 64; i += 64)
    expandCrumbs64(in + i / 4, out + i);
  expand2(in + i / 4, out + i, width - i);
}

}  // namespace

void setPixelRowsSse2(PixelRows& rows, uint16_t bitCount, PixelFormat format) {
  PixelRow around = nullptr;
  if (bitCount == 4) {
    rows.cached = rowExpand4;
    return;
  }
  if (bitCount == 2) {
    rows.cached = rowExpand2;
    return;
  }
  if (bitCount <= 8)
    return;
  if (format == PixelFormat::kRgb555) {
    rows.cached = rowSixteen<false, 7, 2, 0xF8>;
    around = rowSixteen<true, 7, 2, 0xF8>;
  } else if (format == PixelFormat::kRgb565) {
    rows.cached = rowSixteen<false, 8, 3, 0xFC>;
    around = rowSixteen<true, 8, 3, 0xFC>;
  } else if (format == PixelFormat::kBgrx32) {
    rows.cached = rowBgrx<false>;
    around = rowBgrx<true>;
  }
  if (around == nullptr)
    return;
  rows.around = around;
  rows.aroundAlign = kAroundAlign;
}

}  // namespace x86
}  // namespace qzbmp

#endif
