// RLE4 rows: (count, value) pairs of nibbles where a count of 0 starts an
// escape. Rows come out in stored order, bottom row first. Nothing carries
// over: a run reaching past the row is cut, tolerated only as far as the
// row's slack (the decoded row's bytes beyond its pixels).
//
// Rows up to kScratchRowLimitBytes are decoded into the scratch row, where
// every short run is one 32-byte store whatever its length, and the written
// part is then copied to the caller's row; wider rows are written to the
// caller's row run by run, byte exact.
#include "qzfiler/qzbmprd/Rle4Rows.h"

#include <cstring>

#include "qzfiler/qzbmprd/RunWriters.h"

namespace qzbmp {
namespace {

constexpr uint32_t kLongestRun = 255;
// Two code bytes, then 128 data bytes with no pad or 127 with one.
constexpr uint32_t kLongestCode = 2 + 128;

// Runs written into the caller's row: nothing beyond each run.
struct ExactRuns {
  static void fill(uint8_t* out, uint32_t n, uint8_t first, uint8_t second) {
    fillAlternating(out, n, first, second);
  }
  static void expand(const uint8_t* in, uint8_t* out, uint32_t n) {
    expandNibbles(in, out, n);
  }
};

// Runs written into the scratch row, with room and input slack after every
// run.
struct WideRuns {
  static void fill(uint8_t* out, uint32_t n, uint8_t first, uint8_t second) {
    fillAlternatingWide(out, n, first, second);
  }
  static void expand(const uint8_t* in, uint8_t* out, uint32_t n) {
    expandNibblesWide(in, out, n);
  }
};

// Decodes one row at rowStart from the codes at cursor and returns the
// row's result; written is the number of decoded bytes from rowStart.
template <class Runs>
int decodeCodes(const uint8_t*& cursorRef,
                uint32_t& availableRef,
                uint8_t* rowStart,
                uint32_t width,
                uint32_t slack,
                uint32_t& written) {
  const uint8_t* cursor = cursorRef;
  uint32_t available = availableRef;
  uint8_t* out = rowStart;
  uint32_t r = width;
  int result = 0;

  // While the row has room for the longest run and the buffer holds the
  // longest absolute run, no run needs cutting and no input check: runs
  // go straight through until an escape or the row's last 255 pixels.
  while (r >= kLongestRun && available >= kLongestCode) {
    const uint32_t c = cursor[0];
    const uint32_t v = cursor[1];
    if (c > 0) {
      Runs::fill(out, c, static_cast<uint8_t>(v >> 4),
                 static_cast<uint8_t>(v & 0x0F));
      cursor += 2;
      available -= 2;
      out += c;
      r -= c;
    } else if (v >= 3) {
      const uint32_t dataBytes = (v + 1) / 2;
      const uint32_t step = 2 + dataBytes + (dataBytes & 1);
      Runs::expand(cursor + 2, out, v);
      cursor += step;
      available -= step;
      out += v;
      r -= v;
    } else {
      break;
    }
  }

  while (r > 0) {
    if (available <= 1)
      break;
    const uint32_t c = cursor[0];
    const uint32_t v = cursor[1];
    cursor += 2;
    available -= 2;

    if (c > 0) {
      uint32_t n = c;
      if (n > r) {
        if (n > r + slack)
          break;
        n = r;
      }
      Runs::fill(out, n, static_cast<uint8_t>(v >> 4),
                 static_cast<uint8_t>(v & 0x0F));
      out += n;
      r -= n;
    } else if (v >= 3) {
      const uint32_t dataBytes = (v + 1) / 2;
      const uint32_t pad = dataBytes & 1;  // v % 4 is 1 or 2
      uint32_t k = v;
      if (k > r) {
        if (k > r + slack)
          break;
        k = r;
      }
      if (available < dataBytes + pad)
        break;
      Runs::expand(cursor, out, k);
      cursor += dataBytes + pad;
      available -= dataBytes + pad;
      out += k;
      r -= k;
    } else if (v == 0) {
      // End of line: skipped before the first pixel, else it ends the row.
      if (r != width) {
        result = 1;
        break;
      }
    } else if (v == 1) {
      result = 1;  // end of bitmap
      break;
    } else {
      if (available < 2)
        break;
      cursor += 2;  // delta offsets, skipped
      available -= 2;
    }
  }
  cursorRef = cursor;
  availableRef = available;
  written = width - r;
  return r == 0 ? 1 : result;
}

}  // namespace

int Rle4Rows::decodeRow(uint32_t, uint8_t* out) {
  input.refill();
  const uint8_t* start = input.data();
  const uint8_t* cursor = start;
  uint32_t available = input.available();
  const uint32_t slack = header.outRowBytes - header.width;
  uint32_t written = 0;
  int result;
  if (uint8_t* scratch = input.scratch()) {
    result = decodeCodes<WideRuns>(cursor, available, scratch, header.width,
                                   slack, written);
    std::memcpy(out, scratch, written);
  } else {
    result = decodeCodes<ExactRuns>(cursor, available, out, header.width, slack,
                                    written);
  }
  input.consume(static_cast<uint32_t>(cursor - start));
  return result;
}

}  // namespace qzbmp
