/*
 * Fills CpuFeatures from the compiler's run-time processor checks.
 */
#include "qzfiler/qzbmprd/CpuFeatures.h"
#include "qzfiler/qzbmprd/VectorPaths.h"

#if defined(QZBMP_X86_KERNELS)

namespace qzbmp {

CpuFeatures readCpuFeatures() {
  __builtin_cpu_init();
  CpuFeatures f;
  f.ssse3 = __builtin_cpu_supports("ssse3");
  f.avx2 = __builtin_cpu_supports("avx2");
  // One flag for three sets: a processor with F but without BW or VL reports false.
  f.avx512 = __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl");
  return f;
}

}  // namespace qzbmp

#endif
