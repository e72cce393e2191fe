/*
 * Answers reads from a sorted list of recorded byte ranges and goes to the source only for the
 * gaps between them. start() opens the source and turns recording on; from then on read()
 * alternates between the pieces and readSource(), which passes what arrives to keep() while
 * recording lasts. Seeks change position alone, so it may differ from sourcePosition until a read
 * needs the source. A failed allocation sets outOfMemory, which makes open, status and read return
 * 0 until finish() clears it.
 */
#include "host/files/HeaderCopyStream.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>

namespace qzhost {

HeaderCopyStream::~HeaderCopyStream() {
  finish();
}

bool HeaderCopyStream::start(ReadStream& input) {
  finish();
  if (input.open(0) == 0)
    return false;
  // Set only after open() succeeded, so finish() never closes an input that did not open. finish()
  // above has already zeroed both positions, which matches a source standing at its first byte.
  source = &input;
  recording = true;
  sizeAtStart = input.sizeBytes();
  sizeKnownAtStart = input.sizeKnown();
  return true;
}

void HeaderCopyStream::finish() {
  if (source != nullptr)
    source->close();
  source = nullptr;
  pieces.clear();
  recording = false;
  position = 0;
  sourcePosition = 0;
  outOfMemory = false;
}

uint64_t HeaderCopyStream::copiedBytes() const {
  uint64_t total = 0;
  for (const Piece& piece : pieces)
    total += piece.bytes.size();
  return total;
}

int HeaderCopyStream::open(int) {
  position = 0;
  return source != nullptr && !outOfMemory ? 1 : 0;
}

int HeaderCopyStream::status() {
  return source != nullptr && !outOfMemory ? source->status() : 0;
}

void HeaderCopyStream::notify() {
  if (source != nullptr)
    source->notify();
}

std::string HeaderCopyStream::errorText() const {
  if (outOfMemory)
    return "not enough memory to copy the headers";
  return source != nullptr ? source->errorText() : std::string();
}

int HeaderCopyStream::seek(unsigned offset, int origin) {
  // The sum is 64-bit: a relative seek of 10 from 4294967290 gives 4294967300 instead of wrapping
  // to 4.
  position = origin == 1 ? position + offset : uint64_t{offset};
  return source != nullptr ? 1 : 0;
}

int HeaderCopyStream::readSource(uint8_t* into, uint64_t want) {
  if (sourcePosition != position) {
    // Stream offsets are 32-bit: nothing past them can be asked for.
    if (position > UINT32_MAX ||
        source->seek(static_cast<unsigned>(position), 0) == 0)
      return 0;
    sourcePosition = position;
  }
  // read() caps its request at INT_MAX, so the narrowing of want loses nothing.
  const int got = source->read(into, static_cast<unsigned>(want));
  const size_t arrived = got > 0 ? static_cast<size_t>(got) : 0;
  if (recording && arrived > 0)
    keep(position, into, arrived);
  sourcePosition += arrived;
  position += arrived;
  return static_cast<int>(arrived);
}

// Adds bytes that lie in no piece yet, merging with the pieces they touch.
void HeaderCopyStream::keep(uint64_t first,
                            const uint8_t* bytes,
                            size_t count) {
  try {
    // after is the first piece starting beyond first, so only the piece just before it can end at
    // first.
    auto after = std::upper_bound(
        pieces.begin(), pieces.end(), first,
        [](uint64_t at, const Piece& piece) { return at < piece.first; });
    if (after != pieces.begin() && std::prev(after)->end() == first) {
      Piece& before = *std::prev(after);
      before.bytes.insert(before.bytes.end(), bytes, bytes + count);
      // With pieces 0..9 and 20..29, keeping 10..19 extends the first to 0..19, which now touches
      // the second; joining them leaves one piece, 0..29.
      if (after != pieces.end() && after->first == before.end()) {
        before.bytes.insert(before.bytes.end(), after->bytes.begin(),
                            after->bytes.end());
        pieces.erase(after);
      }
      return;
    }
    if (after != pieces.end() && after->first == first + count) {
      after->bytes.insert(after->bytes.begin(), bytes, bytes + count);
      after->first = first;
      return;
    }
    Piece piece;
    piece.first = first;
    piece.bytes.assign(bytes, bytes + count);
    pieces.insert(after, std::move(piece));
  } catch (const std::bad_alloc&) {
    outOfMemory = true;
  } catch (const std::length_error&) {
    outOfMemory = true;
  }
}

int HeaderCopyStream::read(void* buffer, unsigned count) {
  if (source == nullptr || outOfMemory)
    return 0;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  // The result is an int: never promise more than it can carry.
  const uint64_t want = std::min<uint64_t>(count, INT_MAX);
  uint64_t got = 0;
  while (got < want) {
    // The first piece that ends past the position holds it or lies after it.
    auto piece = std::upper_bound(
        pieces.begin(), pieces.end(), position,
        [](uint64_t at, const Piece& p) { return at < p.end(); });
    // The search is repeated on each pass because keep() may have changed pieces and invalidated
    // the iterator. With 0..99 and 200..299 held, a read of 250 at 50 takes 50 bytes from the
    // copy, 100 from the source, then 100 from the copy.
    if (piece != pieces.end() && piece->first <= position) {
      const size_t at = static_cast<size_t>(position - piece->first);
      const size_t n = static_cast<size_t>(
          std::min<uint64_t>(want - got, piece->bytes.size() - at));
      std::memcpy(out + got, piece->bytes.data() + at, n);
      got += n;
      position += n;
      continue;
    }
    // From the source, up to the next piece: copied bytes always come from
    // the copy.
    uint64_t part = want - got;
    if (piece != pieces.end())
      part = std::min(part, piece->first - position);
    const int arrived = readSource(out + got, part);
    got += static_cast<uint64_t>(arrived);
    // A short source read ends the request. Bytes that arrived but could not be kept still count
    // in this result; the next read returns 0.
    if (static_cast<uint64_t>(arrived) < part || outOfMemory)
      break;
  }
  return static_cast<int>(got);
}

}  // namespace qzhost
