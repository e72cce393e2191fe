// Run-length pictures drawn as their files draw them. The reader steps over
// delta codes (00 02 dx dy) without moving; viewers move the drawing
// position by them, leaving the pixels they skip at palette entry 0. Only
// pictures whose codes hold deltas are drawn here, one scalar pass over the
// codes; every other run-length picture keeps the reader's rows.
#ifndef HOST_RUNLENGTHDRAWING_H_
#define HOST_RUNLENGTHDRAWING_H_

#include <cstdint>

#include "host/files/ReadStream.h"
#include "host/reading/HeaderReading.h"
#include "host/reading/Picture.h"

namespace qzhost {

enum class DrawnEnd : uint8_t {
  kWhole,        // an end of bitmap, or every row drawn
  kCodesEnded,   // the codes ran out first: the rows from the one being
                 // drawn on are missing
  kStreamError,  // the stream reported an error
  kNoMemory,     // a row could not be kept
};

// Draws the RLE8 or RLE4 codes from header.pixelOffset, reading at most
// maxBytes, into out (reset here: kIndexed, bottom row first), and sets
// highestIndex to the highest index drawn. Runs that reach past a row's
// end go on at the start of the next row, as in viewers that draw into one
// block of rows; nothing is drawn past the last row.
DrawnEnd drawRunLength(ReadStream& stream,
                       const BitmapHeaders& header,
                       uint64_t maxBytes,
                       Picture& out,
                       uint32_t& highestIndex);

// OS/2's 24-bit run-length codes, the same grammar with blue, green and red
// in place of an index: drawn into out as kRgb, bottom row first; skipped
// pixels are black.
DrawnEnd drawRunLength24(ReadStream& stream,
                         const BitmapHeaders& header,
                         uint64_t maxBytes,
                         Picture& out);

}  // namespace qzhost

#endif  // HOST_RUNLENGTHDRAWING_H_
