// 24-bit rows sixteen pixels a step by byte shuffles, for SSSE3.
#include "qzfiler/qzbmprd/VectorPaths.h"

#if defined(QZBMP_X86_KERNELS)

#include <cstddef>

#include "qzfiler/qzbmprd/PixelWords.h"
#include "qzfiler/qzbmprd/arch/x86/BgrShuffle.h"
#include "qzfiler/qzbmprd/arch/x86/X86Kernels.h"

namespace qzbmp {
namespace x86 {
namespace {

// Around the cache, out 16-byte aligned; the rest as words.
template <bool kAround>
__attribute__((target("ssse3"))) void rowBgr(const ChannelMasks&,
                                             const uint8_t* in,
                                             uint8_t* out,
                                             uint32_t width) {
  uint32_t i = 0;
  for (; i + 16 <= width; i += 16, in += 48, out += 64) {
    __m128i px[4];
    bgrToRgba16(in, px);
    for (int k = 0; k < 4; ++k) {
      auto* o = reinterpret_cast<__m128i*>(out + size_t{16} * k);
      if (kAround)
        _mm_stream_si128(o, px[k]);
      else
        _mm_storeu_si128(o, px[k]);
    }
  }
  convertBgrWords(in, out, width - i);
  if (kAround)
    _mm_sfence();
}

}  // namespace

void setPixelRowsSsse3(PixelRows& rows, PixelFormat format) {
  if (format != PixelFormat::kBgr24)
    return;
  rows.cached = rowBgr<false>;
  rows.around = rowBgr<true>;
  rows.aroundAlign = 16;
}

}  // namespace x86
}  // namespace qzbmp

#endif
