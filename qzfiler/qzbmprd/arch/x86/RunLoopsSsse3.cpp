// The run-length fast loop with short fills shuffled, for SSSE3.
#include "qzfiler/qzbmprd/VectorPaths.h"

#if defined(QZBMP_X86_KERNELS)

#include "qzfiler/qzbmprd/arch/x86/ShuffledFills.h"
#include "qzfiler/qzbmprd/arch/x86/X86Kernels.h"

namespace qzbmp {
namespace x86 {
namespace {

// Compiled for SSSE3 apart from the baseline setter that hands out its address.
template <class Codec>
__attribute__((target("ssse3"), noinline)) void
shuffledLoop(RunCodes& in, uint8_t*& out, uint32_t& r, RunCounts& counts) {
  fastCodes<Codec, RunTarget::kWide, false, true, Ssse3Fills>(in, out, r,
                                                              counts);
}

}  // namespace

void setRunKernelsSsse3(RunKernels& kernels, uint16_t bitCount) {
  // The AVX-512 setter writes this same row, so the later call wins: it must follow this one for
  // its grouped loop to be used.
  kernels.rows[kShortFillsRow] = {
      bitCount == 4 ? shuffledLoop<Rle4Codec> : shuffledLoop<Rle8Codec>,
      RunTarget::kWide, true};
}

}  // namespace x86
}  // namespace qzbmp

#endif
