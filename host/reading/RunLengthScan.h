// A walk over RLE8 or RLE4 codes that decodes nothing: it counts the
// escapes the reader treats otherwise than viewers do, so the toolkit can
// say so.
#ifndef HOST_RUNLENGTHSCAN_H_
#define HOST_RUNLENGTHSCAN_H_

#include <cstddef>
#include <cstdint>

#include "host/files/ReadStream.h"
#include "host/reading/HeaderReading.h"

namespace qzhost {

struct RunLengthCodes {
  // Delta escapes (00 02 dx dy), which the reader steps over without
  // moving: the pixels after one land where the delta would have skipped.
  uint32_t deltas = 0;
  // Bytes walked, from the pixel-data offset: up to the end of the last
  // whole code, so a code cut short by the data's end or maxBytes is left out.
  uint64_t bytesWalked = 0;
};

// The walk reads the codes this many bytes at a time, one stream read each.
constexpr size_t kRunLengthScanBlockBytes = size_t{64} << 10;

// Walks the codes from header.pixelOffset through stream (already open)
// until the data ends, reading at most maxBytes; the stream's position is
// left anywhere (the reader seeks before its first row). False when the
// stream reports an error; codes cut short end the walk without one.
// Bitmaps that are not run-length have no codes: nothing is read.
bool scanRunLength(ReadStream& stream,
                   const BitmapHeaders& header,
                   uint64_t maxBytes,
                   RunLengthCodes& out);

}  // namespace qzhost

#endif  // HOST_RUNLENGTHSCAN_H_
