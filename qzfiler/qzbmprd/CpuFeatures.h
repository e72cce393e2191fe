// What the processor offers beyond the build's baseline, for the choice of
// row kernels (RowKernels.h).
#ifndef QZFILER_QZBMPRD_CPUFEATURES_H_
#define QZFILER_QZBMPRD_CPUFEATURES_H_

namespace qzbmp {

// All false where the build has no kernels for them.
struct CpuFeatures {
  bool ssse3 = false;
  bool avx2 = false;
  // F, BW and VL: byte and word lanes at every vector width.
  bool avx512 = false;
};

// Asks the processor; the one place that does.
CpuFeatures readCpuFeatures();

// readCpuFeatures() as of the first call.
const CpuFeatures& cpuFeatures();

}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_CPUFEATURES_H_
