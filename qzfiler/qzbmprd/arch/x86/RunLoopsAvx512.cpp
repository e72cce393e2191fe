// The run-length fast loop for AVX-512 (F, BW, VL): short fills sixteen at
// a time.
#include "qzfiler/qzbmprd/VectorPaths.h"

#if defined(QZBMP_X86_KERNELS)

#include "qzfiler/qzbmprd/arch/x86/FillGroups.h"
#include "qzfiler/qzbmprd/arch/x86/X86Kernels.h"

namespace qzbmp {
namespace x86 {
namespace {

template <class Codec>
__attribute__((target(QZBMP_AVX512_TARGET), noinline)) void
groupedLoop(RunCodes& in, uint8_t*& out, uint32_t& r, RunCounts& counts) {
  fastCodes<Codec, RunTarget::kWide, true, Avx512Fills>(in, out, r, counts);
}

}  // namespace

void setRunKernelsAvx512(RunKernels& kernels, uint16_t bitCount) {
  kernels.rows[kShortFillsRow] = {
      bitCount == 4 ? groupedLoop<Rle4Codec> : groupedLoop<Rle8Codec>,
      RunTarget::kWide, true};
}

}  // namespace x86
}  // namespace qzbmp

#endif
