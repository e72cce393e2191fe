// Uncompressed and bit-field rows as the file stores them, for the
// pictures the toolkit reads itself: asked for top row first, read a chunk
// of rows at a time (bottom-up files backwards, a chunk ending at the row
// asked for), and only the rows the file holds whole.
#ifndef HOST_READING_STOREDROWREADER_H_
#define HOST_READING_STOREDROWREADER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "host/files/ReadStream.h"
#include "host/reading/HeaderReading.h"
#include "host/reading/Reasons.h"

namespace qzhost {

// Stored rows the reader reads at a time.
constexpr size_t kStoredChunkBytes = size_t{256} << 10;

class StoredRowReader {
 public:
  // stream (open), header and size must outlive the reader.
  StoredRowReader(ReadStream& stream,
                  const BitmapHeaders& header,
                  const InputSize& size);
  // Takes the memory of one chunk; false when there is not enough.
  bool start();
  // Rows a chunk holds.
  uint32_t chunkRows() const { return rowsAChunk; }
  // The stored bytes of picture row y (top row 0), valid until the next
  // call; null when the file does not hold the row whole, or when the
  // stream reported an error (streamFailed()).
  const uint8_t* row(uint32_t y);
  bool streamFailed() const { return failed; }

 private:
  ReadStream& stream;
  const BitmapHeaders& header;
  // Rows the file holds whole, counted from the first stored row.
  uint32_t present = 0;
  uint32_t rowsAChunk = 0;
  std::unique_ptr<uint8_t[]> chunk;
  // Stored rows first .. first + count - 1 are in the chunk.
  uint32_t first = 0;
  uint32_t count = 0;
  bool failed = false;
};

}  // namespace qzhost

#endif  // HOST_READING_STOREDROWREADER_H_
