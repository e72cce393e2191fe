// Header options for every pixel format the reader decodes, shared by the
// row decoder tests.
#ifndef TESTS_SUPPORT_FORMATS_H_
#define TESTS_SUPPORT_FORMATS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/BmpBuilder.h"

namespace qztest {

// An info-header file of this bit count and compression.
inline BmpOptions formatOptions(uint16_t bitCount, uint32_t compression = 0) {
  BmpOptions o;
  o.bitCount = bitCount;
  o.compression = compression;
  return o;
}

inline BmpOptions uncompressedOptions(uint16_t bitCount) {
  return formatOptions(bitCount, 0);
}

inline BmpOptions bitFieldOptions(uint16_t bitCount,
                                  uint32_t red,
                                  uint32_t green,
                                  uint32_t blue) {
  BmpOptions o = formatOptions(bitCount, 3);
  o.redMask = red;
  o.greenMask = green;
  o.blueMask = blue;
  return o;
}

// 32-bit 8-8-8 bit fields with an 8-bit alpha mask in a V5 header, as
// ImageMagick writes pictures with alpha.
inline BmpOptions alphaBitFieldOptions() {
  BmpOptions o = bitFieldOptions(32, 0xFF0000, 0xFF00, 0xFF);
  o.headerSize = 124;
  o.alphaMask = 0xFF000000;
  return o;
}

inline BmpOptions rleOptions(uint16_t bitCount) {
  return formatOptions(bitCount, bitCount == 8 ? 1 : 2);
}

struct FormatCase {
  std::string name;
  BmpOptions options;
};

// Palette formats take pictures of indices below 2^bitCount, the others
// pictures of colours.
inline uint32_t pictureColours(const BmpOptions& o) {
  return o.bitCount <= 8 ? (1u << o.bitCount) : 0;
}

inline std::vector<FormatCase> allFormats() {
  return {
      {"uncompressed1", uncompressedOptions(1)},
      {"uncompressed2", uncompressedOptions(2)},
      {"uncompressed4", uncompressedOptions(4)},
      {"uncompressed8", uncompressedOptions(8)},
      {"uncompressed16", uncompressedOptions(16)},
      {"uncompressed24", uncompressedOptions(24)},
      {"uncompressed32", uncompressedOptions(32)},
      {"bitFields555", bitFieldOptions(16, 0x7C00, 0x3E0, 0x1F)},
      {"bitFields565", bitFieldOptions(16, 0xF800, 0x7E0, 0x1F)},
      {"bitFields32", bitFieldOptions(32, 0xFF0000, 0xFF00, 0xFF)},
      {"bitFields32Swapped", bitFieldOptions(32, 0xFF, 0xFF00, 0xFF0000)},
      {"rle8", rleOptions(8)},
      {"rle4", rleOptions(4)},
  };
}

}  // namespace qztest

#endif  // TESTS_SUPPORT_FORMATS_H_
