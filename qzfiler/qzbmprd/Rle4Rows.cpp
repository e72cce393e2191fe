// RLE4 rows: (count, value) pairs of nibbles where a count of 0 starts an
// escape. Rows come out in stored order, bottom row first. Nothing carries
// over: a run reaching past the row is cut, tolerated only as far as the
// row's slack (the decoded row's bytes beyond its pixels).
#include "qzfiler/qzbmprd/BmpFileReader.h"

namespace qzbmp {

int BmpFileReader::rle4Row(uint8_t* out) {
  refillForward();
  const uint32_t slack = outRowBytes - width;
  uint32_t r = width;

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
          return 0;
        n = r;
      }
      fillAlternating(out, n, static_cast<uint8_t>(v >> 4),
                      static_cast<uint8_t>(v & 0x0F));
      out += n;
      r -= n;
    } else if (v >= 3) {
      const uint32_t dataBytes = (v + 1) / 2;
      const uint32_t pad = (v % 4 == 1 || v % 4 == 2) ? 1 : 0;
      uint32_t k = v;
      if (k > r) {
        if (k > r + slack)
          return 0;
        k = r;
      }
      if (available < dataBytes + pad)
        break;
      expandNibbles(cursor, out, k);
      cursor += dataBytes + pad;
      available -= dataBytes + pad;
      out += k;
      r -= k;
    } else if (v == 0) {
      // End of line: skipped before the first pixel, else it ends the row.
      if (r != width)
        return 1;
    } else if (v == 1) {
      return 1;  // end of bitmap
    } else {
      if (available < 2)
        break;
      cursor += 2;  // delta offsets, skipped
      available -= 2;
    }
  }
  return r == 0 ? 1 : 0;
}

}  // namespace qzbmp
