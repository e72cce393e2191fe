// The stored pixel formats the row conversions take, with the bytes a
// pixel each, and channel masks of odd widths, shared by the conversion
// tests.
#ifndef TESTS_SUPPORT_CONVERTCASES_H_
#define TESTS_SUPPORT_CONVERTCASES_H_

#include <cstdint>
#include <vector>

#include "qzfiler/qzbmprd/CpuFeatures.h"
#include "qzfiler/qzbmprd/PixelConvert.h"
#include "qzfiler/qzbmprd/RowKernels.h"

namespace qztest {

struct ConvertCase {
  const char* name;
  qzbmp::PixelFormat format;
  uint32_t step;  // stored bytes a pixel
};

inline std::vector<ConvertCase> convertCases() {
  return {
      {"5-5-5", qzbmp::PixelFormat::kRgb555, 2},
      {"5-6-5", qzbmp::PixelFormat::kRgb565, 2},
      {"24-bit", qzbmp::PixelFormat::kBgr24, 3},
      {"32-bit", qzbmp::PixelFormat::kBgrx32, 4},
      {"32-bit masks", qzbmp::PixelFormat::kMasks32, 4},
  };
}

// A row through the kernels the table holds for the case's format (bitCount
// 2 or 4: indices) on a processor with features.
inline void writeRowAt(const qzbmp::CpuFeatures& features,
                       uint16_t bitCount,
                       qzbmp::PixelFormat format,
                       qzbmp::RowStores stores,
                       const qzbmp::ChannelMasks& masks,
                       const uint8_t* in,
                       uint8_t* out,
                       uint32_t width) {
  const qzbmp::PixelRows rows =
      qzbmp::choosePixelRows(bitCount, format, features);
  qzbmp::writePixelRow(rows, stores, masks, in, out, width);
}

// Fields of 10, 10 and 6 bits: wider and narrower than a byte.
inline qzbmp::ChannelMasks oddChannelMasks() {
  qzbmp::ChannelMasks masks;
  masks.red = qzbmp::makeChannelMask(0x3FF00000);
  masks.green = qzbmp::makeChannelMask(0x000FFC00);
  masks.blue = qzbmp::makeChannelMask(0x0000003F);
  return masks;
}

}  // namespace qztest

#endif  // TESTS_SUPPORT_CONVERTCASES_H_
