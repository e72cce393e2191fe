// The processor's features as the kernel tables see them, each instruction
// set added in turn up to what this processor has, so that tests run every
// level's kernels.
#ifndef TESTS_SUPPORT_FEATURELEVELS_H_
#define TESTS_SUPPORT_FEATURELEVELS_H_

#include <string>
#include <vector>

#include "qzfiler/qzbmprd/CpuFeatures.h"

namespace qztest {

struct FeatureLevel {
  std::string name;
  qzbmp::CpuFeatures features;
};

inline std::vector<FeatureLevel> featureLevels() {
  const qzbmp::CpuFeatures native = qzbmp::cpuFeatures();
  std::vector<FeatureLevel> levels;
  qzbmp::CpuFeatures f;
  levels.push_back({"baseline", f});
  if (!native.ssse3)
    return levels;
  f.ssse3 = true;
  levels.push_back({"SSSE3", f});
  if (!native.avx2)
    return levels;
  f.avx2 = true;
  levels.push_back({"AVX2", f});
  if (!native.avx512)
    return levels;
  f.avx512 = true;
  levels.push_back({"AVX-512", f});
  return levels;
}

// The name of a kind of run-length row (qzbmp::RunRow).
inline const char* runRowName(int kind) {
  switch (kind) {
    case 0:
      return "plain";
    case 1:
      return "short fills";
    default:
      return "exact";
  }
}

}  // namespace qztest

#endif  // TESTS_SUPPORT_FEATURELEVELS_H_
