// Bit-field rows come out in stored order for a bottom-up file: bottom row
// first, read forward. A top-down file gives the same order by walking its
// rows backwards in whole chunks.
#include "qzfiler/qzbmprd/BitFieldRows.h"

#include "qzfiler/qzbmprd/PixelConvert.h"

namespace qzbmp {

int BitFieldRows::decodeRow(uint32_t row, uint8_t* out) {
  // 24-bit bit fields open, but no row of them decodes.
  const bool decodable = header.pixelFormat != PixelFormat::kNone;
  const uint8_t* stored = nullptr;
  if (header.topDown) {
    if (!decodable)
      return 0;
    stored = input.previousRow(header.height - row);
  } else if (decodable) {
    stored = input.nextRow();
  } else {
    // The stream is still read as the rows would be.
    input.refill();
    return 0;
  }
  if (stored == nullptr)
    return 0;
  writePixelRow(kernels.pixels, stores, header.channelMasks, stored, out,
                header.width);
  return 1;
}

}  // namespace qzbmp
