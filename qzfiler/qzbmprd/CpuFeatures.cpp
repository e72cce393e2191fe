#include "qzfiler/qzbmprd/CpuFeatures.h"

#include "qzfiler/qzbmprd/VectorPaths.h"

namespace qzbmp {

#if !defined(QZBMP_X86_KERNELS)
// No kernels to choose: arch/x86/X86Features.cpp reads x86 processors.
CpuFeatures readCpuFeatures() {
  return CpuFeatures{};
}
#endif

const CpuFeatures& cpuFeatures() {
  static const CpuFeatures kFeatures = readCpuFeatures();
  return kFeatures;
}

}  // namespace qzbmp
