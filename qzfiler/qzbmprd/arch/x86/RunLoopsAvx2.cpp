// The run-length fast loop of exact rows with long fills in clamped 32-byte
// stores, for AVX2.
#include "qzfiler/qzbmprd/VectorPaths.h"

#if defined(QZBMP_X86_KERNELS)

#include "qzfiler/qzbmprd/arch/x86/ClampedFills.h"
#include "qzfiler/qzbmprd/arch/x86/X86Kernels.h"

namespace qzbmp {
namespace x86 {
namespace {

// The target attribute lets this body use AVX2 while the setter below stays baseline code;
// noinline keeps the loop out of callers built for less.
template <class Codec>
__attribute__((target("avx2"), noinline)) void exactLoop(RunCodes& in,
                                                         uint8_t*& out,
                                                         uint32_t& r,
                                                         RunCounts& counts) {
  fastCodes<Codec, RunTarget::kExact, false, false, Avx2LongFills>(in, out, r,
                                                                   counts);
}

__attribute__((target("avx2"))) void longFill(uint8_t* out,
                                              uint32_t count,
                                              uint8_t first,
                                              uint8_t second) {
  fillClampedAvx2(out, count, first, second);
}

}  // namespace

void setRunKernelsAvx2(RunKernels& kernels, uint16_t bitCount) {
  // Only the long-runs row is replaced, so whatever an earlier setter put in the short-fills row
  // stays. A bitCount of 4 picks the RLE4 codec, any other value RLE8.
  kernels.rows[kLongRunsRow] = {
      bitCount == 4 ? exactLoop<Rle4Codec> : exactLoop<Rle8Codec>,
      RunTarget::kExact};
  // Set for either bitCount, since the fill takes two byte values and no codec.
  kernels.longFill = longFill;
}

}  // namespace x86
}  // namespace qzbmp

#endif
