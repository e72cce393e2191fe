// Uncompressed rows. Stored rows lie bottom row first, so a bottom-up file
// is walked backwards from the end of its pixel data and delivers the top
// row first; a top-down file is walked forward and delivers the same order.
#include "qzfiler/qzbmprd/UncompressedRows.h"

#include <cstring>

#include "qzfiler/qzbmprd/PixelConvert.h"

namespace qzbmp {

int UncompressedRows::decodeRow(uint32_t row, uint8_t* out) {
  if (header.bitCount == 4 || header.bitCount == 2) {
    // Read into the chunk, which stays cached, and expanded from there: the
    // caller's row is written once, in order.
    const uint8_t* packed =
        header.topDown ? input.readRowAt() : input.readRowBefore();
    if (packed == nullptr)
      return 0;
    writePixelRow(kernels.pixels, stores, header.channelMasks, packed, out,
                  header.width);
    // A row narrower than its stored bytes keeps those past its last index,
    // as when the row was read into the caller's bytes and expanded there.
    if (header.fileRowBytes > header.width)
      std::memcpy(out + header.width, packed + header.width,
                  header.fileRowBytes - header.width);
    return 1;
  }
  if (header.bitCount <= 8) {
    // One seek and one read per row, straight into the caller's row, which
    // is never shorter than a stored row.
    return (header.topDown ? input.readRowAt(out) : input.readRowBefore(out))
               ? 1
               : 0;
  }

  const uint8_t* stored =
      header.topDown ? input.nextRow() : input.previousRow(header.height - row);
  if (stored == nullptr)
    return 0;
  writePixelRow(kernels.pixels, stores, header.channelMasks, stored, out,
                header.width);
  return 1;
}

}  // namespace qzbmp
