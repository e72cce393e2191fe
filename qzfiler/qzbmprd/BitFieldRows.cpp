// The forward input buffer shared by the bit-field and run-length decoders,
// and bit-field rows, which come out in stored order: bottom row first.
#include <cstring>

#include "qzfiler/qzbmprd/BmpFileReader.h"
#include "qzfiler/qzbmprd/StreamReader.h"

namespace qzbmp {

// Tops up the chunk buffer at the start of a row once no more than two
// stored rows of bytes are left, reading strictly forward with no seek. A
// short read is the end of the input, not an error. The read always asks
// for chunkBytes - available bytes; the unread bytes stay where they are
// while the buffer has room for that read behind them, and are moved to
// its front otherwise.
void BmpFileReader::refillForward() {
  if (moreInput == 0 || uint64_t{available} > uint64_t{2} * fileRowBytes)
    return;
  size_t at = static_cast<size_t>(cursor - chunk);
  if (available == 0 || at + chunkBytes > chunkCapacity) {
    if (available > 0)
      std::memmove(chunk, cursor, available);
    at = 0;
  }
  cursor = chunk + at;
  available += readSome(stream, chunk + at + available, chunkBytes - available);
  moreInput = available == chunkBytes ? 1 : 0;
}

const uint8_t* BmpFileReader::nextStoredRow() {
  refillForward();
  if (available < fileRowBytes)
    return nullptr;
  const uint8_t* stored = cursor;
  cursor += fileRowBytes;
  available -= fileRowBytes;
  return stored;
}

int BmpFileReader::bitFieldRow(unsigned row, uint8_t* out) {
  if (isTopDown()) {
    // Stored top row first, delivered bottom row first like a bottom-up
    // file: walked backwards in whole chunks.
    if (pixelFormat == PixelFormat::kNone)
      return 0;
    const uint8_t* stored = previousStoredRow(row);
    if (stored == nullptr)
      return 0;
    convertRow(pixelFormat, masks, stored, out, width);
    return 1;
  }
  refillForward();
  if (available < fileRowBytes || pixelFormat == PixelFormat::kNone)
    return 0;
  convertRow(pixelFormat, masks, cursor, out, width);
  available -= fileRowBytes;
  cursor += fileRowBytes;
  return 1;
}

}  // namespace qzbmp
