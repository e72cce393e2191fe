/*
 * Serves stored rows from a chunk held in memory and goes to the stream only for a row outside it.
 * start() must succeed before row(), which refills the chunk in the direction a top-to-bottom pass
 * moves.
 */
#include "host/reading/StoredRowReader.h"

#include <algorithm>
#include <new>

namespace qzhost {

StoredRowReader::StoredRowReader(ReadStream& stream,
                                 const BitmapHeaders& header,
                                 const InputSize& size)
    : stream(stream),
      header(header),
      present(storedRowsPresent(header, size)) {}

bool StoredRowReader::start() {
  const size_t rowBytes = std::max<size_t>(1, header.fileRowBytes);
  // At least one row, even when a row is longer than a chunk.
  rowsAChunk = static_cast<uint32_t>(std::min<size_t>(
      std::max<size_t>(1, kStoredChunkBytes / rowBytes), header.height));
  chunk.reset(new (std::nothrow)
                  uint8_t[size_t{rowsAChunk} * header.fileRowBytes]);
  first = 0;
  count = 0;
  failed = false;
  return chunk != nullptr;
}

const uint8_t* StoredRowReader::row(uint32_t y) {
  const BitmapHeaders& h = header;
  const size_t rowBytes = h.fileRowBytes;
  const uint32_t storedRow = h.topDown ? y : h.height - 1 - y;
  if (storedRow >= present || failed)
    return nullptr;
  if (storedRow < first || storedRow - first >= count) {
    // Bottom-up, with 100 rows and 10 a chunk, y 0 is stored row 99 and loads 90 to 99, which then
    // serve y 0 to 9.
    const uint32_t want = h.topDown ? std::min(rowsAChunk, present - storedRow)
                                    : std::min(rowsAChunk, storedRow + 1);
    first = h.topDown ? storedRow : storedRow + 1 - want;
    const uint32_t at = h.pixelOffset + first * h.fileRowBytes;
    int got = 0;
    if (stream.seek(at, 0) != 0)
      got = stream.read(chunk.get(),
                        static_cast<unsigned>(size_t{want} * rowBytes));
    failed = !stream.errorText().empty();
    count = got > 0 && !failed
                ? static_cast<uint32_t>(static_cast<size_t>(got) / rowBytes)
                : 0;
  }
  // A short read may stop before this row, which lies last in a bottom-up chunk.
  if (storedRow >= first && storedRow - first < count)
    return chunk.get() + size_t{storedRow - first} * rowBytes;
  return nullptr;
}

}  // namespace qzhost
