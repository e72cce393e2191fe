#include "host/reading/RunLengthScan.h"

#include <cstdint>
#include <memory>
#include <new>

namespace qzhost {

namespace {

// Every code is an even number of bytes (absolute runs are padded), so with
// an even block size only a code's data, never its first two bytes, can
// cross from one block into the next.
static_assert(kRunLengthScanBlockBytes % 2 == 0, "codes start at even offsets");

// Bytes of the code whose first two bytes are count and value.
inline size_t codeBytes(uint8_t count, uint8_t value, bool rle4) {
  if (count != 0 || value < 2)
    return 2;
  if (value == 2)
    return 4;
  size_t dataBytes = rle4 ? (size_t{value} + 1) / 2 : size_t{value};
  return 2 + dataBytes + (dataBytes & 1);
}

}  // namespace

bool scanRunLength(ReadStream& stream,
                   const BitmapHeaders& header,
                   uint64_t maxBytes,
                   RunLengthCodes& out) {
  out = RunLengthCodes();
  if (!header.isRunLength() || maxBytes == 0)
    return true;
  const bool rle4 = header.compression == kCompressionRle4;

  // Without the heap the walk still runs, a small block at a time.
  uint8_t fallback[256];
  std::unique_ptr<uint8_t[]> owned(new (std::nothrow)
                                       uint8_t[kRunLengthScanBlockBytes]);
  uint8_t* block = owned ? owned.get() : fallback;
  const size_t blockBytes = owned ? kRunLengthScanBlockBytes : sizeof(fallback);

  stream.seek(header.pixelOffset, 0);
  uint64_t deltas = 0;
  // Offsets from the pixel data: where the block starts, where the next
  // code starts (it may lie in a later block), and whether the code that
  // crosses into the next block is a delta.
  uint64_t blockStart = 0;
  uint64_t codeStart = 0;
  bool crossingDelta = false;
  for (;;) {
    uint64_t wantBytes = maxBytes - blockStart;
    if (wantBytes > blockBytes)
      wantBytes = blockBytes;
    int got = stream.read(block, static_cast<unsigned>(wantBytes));
    if (!stream.errorText().empty())
      return false;
    const size_t gotBytes = got > 0 ? static_cast<size_t>(got) : 0;
    const uint64_t blockEnd = blockStart + gotBytes;

    if (codeStart <= blockEnd) {
      // The code crossing in from the last block ends here: it is whole.
      deltas += crossingDelta;
      crossingDelta = false;
      size_t at = static_cast<size_t>(codeStart - blockStart);
      for (;;) {
        if (at + 2 > gotBytes) {
          codeStart = blockStart + at;
          break;
        }
        const bool delta = block[at] == 0 && block[at + 1] == 2;
        const size_t end = at + codeBytes(block[at], block[at + 1], rle4);
        if (end > gotBytes) {
          crossingDelta = delta;
          codeStart = blockStart + end;
          break;
        }
        deltas += delta;
        at = end;
      }
      out.bytesWalked = blockStart + at;
    }
    // A short read is the end of the data; a code left crossing it is cut.
    if (gotBytes < wantBytes || blockEnd >= maxBytes)
      break;
    blockStart = blockEnd;
  }
  out.deltas = deltas > UINT32_MAX ? UINT32_MAX : uint32_t(deltas);
  return true;
}

}  // namespace qzhost
