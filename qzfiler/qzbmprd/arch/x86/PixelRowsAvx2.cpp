// Rows around the cache in 32-byte stores, and palette indices expanded
// from 32 packed bytes a step, for AVX2.
#include "qzfiler/qzbmprd/VectorPaths.h"

#if defined(QZBMP_X86_KERNELS)

#include <immintrin.h>

#include "qzfiler/qzbmprd/IndexExpand.h"
#include "qzfiler/qzbmprd/PixelWords.h"
#include "qzfiler/qzbmprd/arch/x86/BgrShuffle.h"
#include "qzfiler/qzbmprd/arch/x86/X86Kernels.h"

namespace qzbmp {
namespace x86 {
namespace {

// Every kernel here that goes around the cache takes an out 32-byte
// aligned and ends with the fence that orders its stores.
constexpr uint32_t kAroundAlign = 32;

// Converts sixteen pixels a step from exactly the 48 bytes they occupy, so no load runs past the
// row. A row of 20 pixels takes one step and leaves four to convertBgrWords.
__attribute__((target("avx2"))) void aroundBgr(const ChannelMasks&,
                                               const uint8_t* in,
                                               uint8_t* out,
                                               uint32_t width) {
  uint32_t i = 0;
  for (; i + 16 <= width; i += 16, in += 48, out += 64) {
    __m128i px[4];
    bgrToRgba16(in, px);
    auto* o = reinterpret_cast<__m256i*>(out);
    // _mm256_set_m128i takes its high half first, so px[0] lands at the lower address. A streaming
    // store faults unless its address is a multiple of 32; out moves 64 bytes a step and so keeps
    // the alignment it came with.
    _mm256_stream_si256(o, _mm256_set_m128i(px[1], px[0]));
    _mm256_stream_si256(o + 1, _mm256_set_m128i(px[3], px[2]));
  }
  convertBgrWords(in, out, width - i);
  // Streaming stores are weakly ordered: without the fence another thread could see a later "row
  // ready" write before the row's bytes.
  _mm_sfence();
}

__attribute__((target("avx2"))) void aroundBgrx(const ChannelMasks&,
                                                const uint8_t* in,
                                                uint8_t* out,
                                                uint32_t width) {
  // An index of -1 yields a zero byte, so the stored fourth byte is dropped and the OR with alpha
  // makes it 255. The shuffle works within 16-byte lanes; each holds four whole pixels, so both
  // use the same indices.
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
  _mm_sfence();
}

// Sixteen 16-bit pixels a step, as sixteenToRgba's eight in each 16-byte
// lane: the input's 64-bit quarters are reordered first so that the lanes
// hold pixels 0-7 and 8-15.
template <int kRedShift, int kGreenShift, int kGreenMask>
__attribute__((target("avx2"))) void aroundSixteen(const ChannelMasks&,
                                                   const uint8_t* in,
                                                   uint8_t* out,
                                                   uint32_t width) {
  const __m256i redMask = _mm256_set1_epi16(0xF8);
  const __m256i greenMask =
      _mm256_set1_epi16(static_cast<int16_t>(kGreenMask << 8));
  const __m256i alpha = _mm256_set1_epi16(static_cast<int16_t>(0xFF00));
  uint32_t i = 0;
  for (; i + 16 <= width; i += 16, in += 32, out += 64) {
    // The low lane now holds pixels 0-3 and 8-11, the high lane 4-7 and 12-15. The unpacks below
    // work per lane, so unpacklo yields pixels 0-7 and unpackhi 8-15; without the reorder the
    // first store would mix 0-3 with 8-11.
    const __m256i w = _mm256_permute4x64_epi64(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)),
        _MM_SHUFFLE(3, 1, 2, 0));
    // Each channel moves to the top of its output byte and the bits below stay zero: a 5-6-5 pixel
    // of 0xFFFF becomes 0xF8, 0xFC, 0xF8 with alpha 0xFF.
    const __m256i r =
        _mm256_and_si256(_mm256_srli_epi16(w, kRedShift), redMask);
    const __m256i g =
        _mm256_and_si256(_mm256_slli_epi16(w, 8 - kGreenShift), greenMask);
    // Blue has five bits and also ends in a low byte, so red's mask serves it too.
    const __m256i b = _mm256_and_si256(_mm256_slli_epi16(w, 3), redMask);
    // In memory a word of rg is red then green and a word of ba is blue then alpha, so
    // interleaving words gives R, G, B, A.
    const __m256i rg = _mm256_or_si256(r, g);
    const __m256i ba = _mm256_or_si256(b, alpha);
    auto* o = reinterpret_cast<__m256i*>(out);
    _mm256_stream_si256(o, _mm256_unpacklo_epi16(rg, ba));
    _mm256_stream_si256(o + 1, _mm256_unpackhi_epi16(rg, ba));
  }
  for (; i < width; ++i, in += 2, out += 4)
    pixelSixteen<kRedShift, kGreenShift, kGreenMask>(in, out);
  _mm_sfence();
}

// The streaming form needs out 32-byte aligned; the other takes any address.
template <bool kAround>
__attribute__((target("avx2"))) inline void put32(uint8_t* out, __m256i v) {
  if (kAround)
    _mm256_stream_si256(reinterpret_cast<__m256i*>(out), v);
  else
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
}

// 64 (4-bit) or 128 (2-bit) indices a step from 32 packed bytes: the
// in-lane interleaves leave each 128-bit lane with its own part of the
// row, which the lane permutes put back in order; the rest by the
// baseline's expansion.
template <bool kAround>
__attribute__((target("avx2"))) void rowExpand4(const ChannelMasks&,
                                                const uint8_t* in,
                                                uint8_t* out,
                                                uint32_t width) {
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  uint32_t i = 0;
  // i never passes width, so the unsigned difference cannot wrap, and steps of 64 keep i / 2 exact
  // for the tail.
  for (; width - i >= 64; i += 64) {
    const __m256i packed =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i / 2));
    // The 16-bit shift drags in bits of the neighbouring byte, which the mask removes. The high
    // nibble comes first: 0x3A gives 3, then 10.
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(packed, 4), low4);
    const __m256i lo = _mm256_and_si256(packed, low4);
    const __m256i a = _mm256_unpacklo_epi8(hi, lo);
    const __m256i b = _mm256_unpackhi_epi8(hi, lo);
    // a holds indices 0-15 and 32-47, b 16-31 and 48-63. Selector 0x20 joins the low lanes into
    // 0-31, 0x31 the high lanes into 32-63.
    put32<kAround>(out + i, _mm256_permute2x128_si256(a, b, 0x20));
    put32<kAround>(out + i + 32, _mm256_permute2x128_si256(a, b, 0x31));
  }
  expand4(in + i / 2, out + i, width - i);
  if (kAround)
    _mm_sfence();
}

template <bool kAround>
__attribute__((target("avx2"))) void rowExpand2(const ChannelMasks&,
                                                const uint8_t* in,
                                                uint8_t* out,
                                                uint32_t width) {
  const __m256i low2 = _mm256_set1_epi8(0x03);
  uint32_t i = 0;
  for (; width - i >= 128; i += 128) {
    const __m256i packed =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i / 4));
    // The top two bits are the first index: 0x1B gives 0, 1, 2, 3.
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
    // r0 holds indices 0-15 and 64-79, r1 16-31 and 80-95, so the low lanes of all four registers
    // must be stored before any high lane.
    put32<kAround>(out + i, _mm256_permute2x128_si256(r0, r1, 0x20));
    put32<kAround>(out + i + 32, _mm256_permute2x128_si256(r2, r3, 0x20));
    put32<kAround>(out + i + 64, _mm256_permute2x128_si256(r0, r1, 0x31));
    put32<kAround>(out + i + 96, _mm256_permute2x128_si256(r2, r3, 0x31));
  }
  expand2(in + i / 4, out + i, width - i);
  if (kAround)
    _mm_sfence();
}

}  // namespace

// Replaces just the entries that have a kernel here and leaves the others as the caller set them.
// The processor must have AVX2, since the installed kernels execute it without a test of their
// own.
void setPixelRowsAvx2(PixelRows& rows, uint16_t bitCount, PixelFormat format) {
  PixelRow around = nullptr;
  if (bitCount == 4) {
    rows.cached = rowExpand4<false>;
    around = rowExpand4<true>;
  } else if (bitCount == 2) {
    rows.cached = rowExpand2<false>;
    around = rowExpand2<true>;
  } else if (bitCount <= 8) {
    return;
  } else if (format == PixelFormat::kRgb555) {
    // Red's top bit goes from 14 down to 7, green's from 9 up to 15; in 5-6-5 below they start at
    // 15 and 10.
    around = aroundSixteen<7, 2, 0xF8>;
  } else if (format == PixelFormat::kRgb565) {
    around = aroundSixteen<8, 3, 0xFC>;
  } else if (format == PixelFormat::kBgr24) {
    around = aroundBgr;
  } else if (format == PixelFormat::kBgrx32) {
    around = aroundBgrx;
  }
  if (around == nullptr)
    return;
  // The pointer and its alignment change together, because the kernel's streaming stores depend on
  // that alignment.
  rows.around = around;
  rows.aroundAlign = kAroundAlign;
}

}  // namespace x86
}  // namespace qzbmp

#endif
