#include "qzfiler/qzbmprd/StoredRows.h"

#include <cstring>
#include <new>

#include "qzfiler/qzbmprd/RunWriters.h"
#include "qzfiler/qzbmprd/StreamReader.h"

namespace qzbmp {

bool StoredRows::allocate(const BmpHeader& header,
                          bool forward,
                          bool runLengthRows) {
  release();
  fileRowBytes = header.fileRowBytes;
  uint32_t rows = kChunkLimitBytes / fileRowBytes;
  if (rows == 0)
    rows = 1;
  else if (rows > header.height)
    rows = header.height;
  chunkSize = rows * fileRowBytes;

  // One allocation holds the chunk, room for the forward refill to read
  // behind unread bytes instead of moving them, and the run-length scratch
  // row. Very wide rows get the chunk alone, as sized above.
  chunkCapacity = chunkSize;
  size_t bytes = chunkSize;
  if (forward && chunkSize <= kChunkLimitBytes) {
    chunkCapacity = size_t{2} * chunkSize;
    bytes = chunkCapacity + kRunSlack;
  }
  const bool scratch =
      runLengthRows && header.outRowBytes <= kScratchRowLimitBytes;
  if (scratch)
    bytes = chunkCapacity + kRunSlack + header.outRowBytes + kRunSlack;
  // Not zero-filled: a header may declare far more than the file holds,
  // and pages the stream never fills stay untouched. The slack after the
  // chunk and the scratch row are zeroed; wide run copies may still load
  // chunk bytes the stream never wrote, which no row ever delivers.
  chunk = new (std::nothrow) uint8_t[bytes];
  if (chunk == nullptr)
    return false;
  if (bytes > chunkCapacity)
    std::memset(chunk + chunkCapacity, 0, bytes - chunkCapacity);
  scratchRow = scratch ? chunk + chunkCapacity + kRunSlack : nullptr;
  cursor = chunk;
  unread = 0;
  return true;
}

void StoredRows::release() {
  delete[] chunk;
  chunk = nullptr;
  scratchRow = nullptr;
  cursor = nullptr;
  unread = 0;
}

void StoredRows::restart(uint32_t dataStart) {
  position = dataStart;
  unread = 0;
  arrived = 0;
  cursor = chunk;
  wrapAt = nullptr;
  moreInput = 1;
  stream->seek(dataStart, 0);
}

const uint8_t* StoredRows::previousRow(uint32_t rowsLeft) {
  if (unread == 0) {
    // The test compares the absolute stream offset with the buffer size:
    // while more than a chunk lies before position a full chunk is read,
    // even if its leading bytes precede the pixel data; otherwise exactly
    // the rows left, so no seek goes below offset 0.
    const uint32_t n =
        position > chunkSize ? chunkSize : rowsLeft * fileRowBytes;
    // Rows asked for out of order could size a read beyond the buffer or
    // before the first byte; those rows fail instead.
    if (n > chunkSize || n > position)
      return nullptr;
    position -= n;
    stream->seek(position, 0);
    // A short read keeps what arrived: the rows at the start of the chunk
    // are still delivered, the missing ones fail, and the walk goes on
    // below as if the chunk had been whole.
    arrived = readSome(stream, chunk, n);
    unread = n;
    cursor = chunk + (n - fileRowBytes);
  }
  const uint8_t* stored = cursor;
  const size_t rowEnd = static_cast<size_t>(stored - chunk) + fileRowBytes;
  unread -= fileRowBytes;
  cursor = unread > 0 ? cursor - fileRowBytes : chunk;
  return rowEnd <= arrived ? stored : nullptr;
}

bool StoredRows::readRowBefore(uint8_t* out) {
  position -= fileRowBytes;
  stream->seek(position, 0);
  return readExact(stream, out, fileRowBytes);
}

bool StoredRows::readRowAt(uint8_t* out) {
  stream->seek(position, 0);
  position += fileRowBytes;
  return readExact(stream, out, fileRowBytes);
}

const uint8_t* StoredRows::readRowBefore() {
  return readRowBefore(chunk) ? chunk : nullptr;
}

const uint8_t* StoredRows::readRowAt() {
  return readRowAt(chunk) ? chunk : nullptr;
}

// The read always asks for chunkSize - unread bytes; the unread bytes stay
// where they are while the buffer has room for that read behind them, and
// are moved to its front otherwise.
void StoredRows::refill() {
  if (uint64_t{unread} <= uint64_t{2} * fileRowBytes)
    topUp();
}

bool StoredRows::topUp() {
  if (moreInput == 0)
    return false;
  size_t at = static_cast<size_t>(cursor - chunk);
  if (unread == 0 || at + chunkSize > chunkCapacity) {
    if (unread > 0)
      std::memmove(chunk, cursor, unread);
    at = 0;
  }
  cursor = chunk + at;
  unread += readSome(stream, chunk + at + unread, chunkSize - unread);
  moreInput = unread == chunkSize ? 1 : 0;
  return true;
}

// The same reads as refill's, but the unread rows stay where they lie: when
// the read would not fit behind them it goes to the buffer's front, and the
// walk jumps there once it has passed them. Unread bytes are whole rows
// until a short read, so no row is ever split between the two places.
const uint8_t* StoredRows::nextRow() {
  if (uint64_t{unread} <= uint64_t{2} * fileRowBytes && moreInput != 0) {
    const uint32_t ask = chunkSize - unread;
    uint8_t* end =
        wrapAt != nullptr
            ? chunk + (unread - static_cast<uint32_t>(wrapAt - cursor))
            : chunk + (cursor - chunk) + unread;
    if (unread == 0) {
      cursor = chunk;
      end = chunk;
    } else if (wrapAt == nullptr &&
               static_cast<size_t>(end - chunk) + ask > chunkCapacity) {
      wrapAt = end;
      end = chunk;
    }
    const uint32_t got = readSome(stream, end, ask);
    unread += got;
    moreInput = got == ask ? 1 : 0;
  }
  if (unread < fileRowBytes)
    return nullptr;
  if (cursor == wrapAt) {
    cursor = chunk;
    wrapAt = nullptr;
  }
  const uint8_t* stored = cursor;
  consume(fileRowBytes);
  return stored;
}

}  // namespace qzbmp
