// The run-length fast loops for AVX-512 (F, BW, VL): short fills sixteen at
// a time, and exact rows' long fills in clamped 64-byte stores.
#include "qzfiler/qzbmprd/VectorPaths.h"

#if defined(QZBMP_X86_KERNELS)

#include "qzfiler/qzbmprd/arch/x86/ClampedFills.h"
#include "qzfiler/qzbmprd/arch/x86/FillGroups.h"
#include "qzfiler/qzbmprd/arch/x86/X86Kernels.h"

namespace qzbmp {
namespace x86 {
namespace {

template <class Codec>
__attribute__((target(QZBMP_AVX512_TARGET), noinline)) void
groupedLoop(RunCodes& in, uint8_t*& out, uint32_t& r, RunCounts& counts) {
  fastCodes<Codec, RunTarget::kWide, false, true, Avx512Fills>(in, out, r,
                                                               counts);
}

template <class Codec>
__attribute__((target(QZBMP_AVX512_TARGET), noinline)) void
exactLoop(RunCodes& in, uint8_t*& out, uint32_t& r, RunCounts& counts) {
  fastCodes<Codec, RunTarget::kExact, false, false, Avx512LongFills>(in, out, r,
                                                                     counts);
}

__attribute__((target(QZBMP_AVX512_TARGET))) void longFill(uint8_t* out,
                                                           uint32_t count,
                                                           uint8_t first,
                                                           uint8_t second) {
  fillClampedAvx512(out, count, first, second);
}

}  // namespace

void setRunKernelsAvx512(RunKernels& kernels, uint16_t bitCount) {
  kernels.rows[kShortFillsRow] = {
      bitCount == 4 ? groupedLoop<Rle4Codec> : groupedLoop<Rle8Codec>,
      RunTarget::kWide, true};
  kernels.rows[kLongRunsRow] = {
      bitCount == 4 ? exactLoop<Rle4Codec> : exactLoop<Rle8Codec>,
      RunTarget::kExact};
  kernels.longFill = longFill;
}

}  // namespace x86
}  // namespace qzbmp

#endif
