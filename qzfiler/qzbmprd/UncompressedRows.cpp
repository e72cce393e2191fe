// Uncompressed rows. Stored rows lie bottom row first, so a bottom-up file
// is walked backwards from the end of its pixel data and delivers the top
// row first; a top-down file is walked forward and delivers the same order.
#include "qzfiler/qzbmprd/UncompressedRows.h"

#include "qzfiler/qzbmprd/IndexExpand.h"
#include "qzfiler/qzbmprd/PixelConvert.h"

namespace qzbmp {

int UncompressedRows::decodeRow(uint32_t row, uint8_t* out) {
  if (header.bitCount <= 8) {
    // One seek and one read per row, straight into the caller's row, which
    // is never shorter than a stored row.
    const bool read =
        header.topDown ? input.readRowAt(out) : input.readRowBefore(out);
    if (!read)
      return 0;
    if (header.bitCount == 4)
      expand4InPlace(out, header.width, stores);
    else if (header.bitCount == 2)
      expand2InPlace(out, header.width, stores);
    return 1;
  }

  const uint8_t* stored =
      header.topDown ? input.nextRow() : input.previousRow(header.height - row);
  if (stored == nullptr)
    return 0;
  convertRow(header.pixelFormat, header.channelMasks, stored, out, header.width,
             stores);
  return 1;
}

}  // namespace qzbmp
