// The stored pixel rows as the decoders get them from the stream: one
// buffer of whole stored rows ("the chunk"), walked backwards a chunk at a
// time for rows delivered in reverse stored order, or refilled forward for
// rows delivered in stored order; and the one-row-a-read walk of palette
// rows, which need no buffer.
#ifndef QZFILER_QZBMPRD_STOREDROWS_H_
#define QZFILER_QZBMPRD_STOREDROWS_H_

#include <cstddef>
#include <cstdint>

#include "qzfiler/interfaces/HostStream.h"
#include "qzfiler/qzbmprd/BmpHeader.h"

namespace qzbmp {

// The chunk holds as many whole stored rows as fit in this many bytes (at
// least one row, never more rows than the image has).
constexpr uint32_t kChunkLimitBytes = 65500;
// Run-length rows up to this many decoded bytes go through a scratch row.
constexpr uint32_t kScratchRowLimitBytes = 1u << 20;

class StoredRows {
 public:
  explicit StoredRows(HostStream* stream) : stream(stream) {}
  ~StoredRows() { release(); }

  StoredRows(const StoredRows&) = delete;
  StoredRows& operator=(const StoredRows&) = delete;

  // Sizes the chunk for this image and allocates it. forward: rows are
  // read forward, so the buffer gets room to read behind unread bytes and
  // slack after it; runLengthRows: rows get a scratch row (when they are
  // narrow enough). False when the allocation fails.
  bool allocate(const BmpHeader& header, bool forward, bool runLengthRows);
  void release();

  // Starts the image again: positioned at dataStart, nothing buffered.
  void restart(uint32_t dataStart);

  // Backward walk. Returns the stored row before the one returned last,
  // reading a chunk of rows ending at the current position when none is
  // buffered; rowsLeft (height - row) sizes the last chunk. Null when the
  // row's bytes did not arrive (the walk still moves past it) or when the
  // row number asks for a read outside the buffer or below the file.
  const uint8_t* previousRow(uint32_t rowsLeft);

  // One stored row straight into out: the row that ends at the current
  // position, or the one that starts there; the position moves past it.
  bool readRowBefore(uint8_t* out);
  bool readRowAt(uint8_t* out);
  // The same reads into the chunk, for rows expanded from there: the row, or
  // null when it did not arrive whole.
  const uint8_t* readRowBefore();
  const uint8_t* readRowAt();

  // Forward walk. Tops up the buffer once no more than two stored rows of
  // bytes are left unread, strictly forward with no seek; a short read is
  // the end of the input.
  void refill();
  // The refill's move-and-read whatever is left, for a run-length row whose
  // next code reaches past the buffered bytes; false when the input ended.
  bool topUp();
  // The next stored row, or null when less than one row is buffered: the
  // stream reads of refill, but unread rows are never moved (the bytes
  // after them are read to the buffer's front instead). Not to be mixed
  // with refill, topUp or consume in one walk.
  const uint8_t* nextRow();

  // Unread bytes of the forward walk, and the step past those used.
  const uint8_t* data() const { return cursor; }
  uint32_t available() const { return unread; }
  void consume(uint32_t bytes) {
    cursor += bytes;
    unread -= bytes;
  }

  // The run-length scratch row (outRowBytes, then kRunSlack bytes), or null.
  uint8_t* scratch() const { return scratchRow; }
  uint32_t chunkBytes() const { return chunkSize; }

 private:
  // The host's stream; never owned.
  HostStream* stream;
  // Bytes of one stored row.
  uint32_t fileRowBytes = 0;
  // Bytes the walks read at a time: whole stored rows.
  uint32_t chunkSize = 0;
  // Bytes of chunk the forward refill may fill: chunkSize, or twice that
  // so that unread bytes are moved to the front only now and then.
  size_t chunkCapacity = 0;
  // One allocation: the chunk, its slack and the scratch row.
  uint8_t* chunk = nullptr;
  uint8_t* scratchRow = nullptr;
  // Read position inside chunk; cursor + unread never passes
  // chunk + chunkCapacity.
  const uint8_t* cursor = nullptr;
  // nextRow's walk: the end of the unread rows left behind when the last
  // read went to the buffer's front, or null.
  const uint8_t* wrapAt = nullptr;
  // Rows of the current chunk not yet walked past (backward), or bytes not
  // yet used (forward), from cursor.
  uint32_t unread = 0;
  // Backward walk: bytes at the start of the chunk that the stream
  // delivered; rows beyond them are missing.
  uint32_t arrived = 0;
  // 1 while the forward refill may still get bytes.
  int moreInput = 0;
  // Stream offset: the start of the chunk last read backwards, or of the
  // next row of the one-row-a-read walk.
  uint32_t position = 0;
};

}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_STOREDROWS_H_
