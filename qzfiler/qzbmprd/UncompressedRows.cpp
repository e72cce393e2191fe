// Uncompressed rows. Stored rows lie bottom row first, so a bottom-up file
// is walked backwards from the end of its pixel data and delivers the top
// row first; a top-down file is walked forward and delivers the same order.
#include <cstring>

#include "qzfiler/qzbmprd/BmpFileReader.h"
#include "qzfiler/qzbmprd/StreamReader.h"

namespace qzbmp {
const uint8_t* BmpFileReader::previousStoredRow(unsigned row) {
  if (available == 0) {
    // The test compares the absolute stream offset with the buffer size:
    // while more than a chunk lies before position a full chunk is read,
    // even if its leading bytes precede the pixel data; otherwise exactly
    // the rows left, so no seek goes below offset 0.
    const uint32_t n = position > chunkBytes
                           ? chunkBytes
                           : (height - row) * fileRowBytes;
    // Rows asked for out of order could size a read beyond the buffer or
    // before the first byte; those rows fail instead.
    if (n > chunkBytes || n > position)
      return nullptr;
    position -= n;
    stream->seek(position, 0);
    if (!readExact(stream, chunk, n))
      return nullptr;
    available = n;
    cursor = chunk + (n - fileRowBytes);
  }
  const uint8_t* stored = cursor;
  available -= fileRowBytes;
  cursor = available > 0 ? cursor - fileRowBytes : chunk;
  return stored;
}

int BmpFileReader::uncompressedRow(unsigned row, uint8_t* out) {
  if (bitCount <= 8) {
    // One seek and one read per row, straight into the caller's row, which
    // is never shorter than a stored row.
    if (isTopDown()) {
      stream->seek(position, 0);
      position += fileRowBytes;
    } else {
      position -= fileRowBytes;
      stream->seek(position, 0);
    }
    if (!readExact(stream, out, fileRowBytes))
      return 0;
    if (bitCount == 4)
      expand4InPlace(out, width);
    else if (bitCount == 2)
      expand2InPlace(out, width);
    return 1;
  }

  const uint8_t* stored =
      isTopDown() ? nextStoredRow() : previousStoredRow(row);
  if (stored == nullptr)
    return 0;
  convertRow(pixelFormat, masks, stored, out, width);
  return 1;
}

}  // namespace qzbmp
