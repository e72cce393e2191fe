// RLE8 rows: (count, value) pairs where a count of 0 starts an escape. Rows
// come out in stored order, bottom row first. A run that does not fit in the
// row is carried into the next call; deltas are skipped, not applied.
#include <cstring>

#include "qzfiler/qzbmprd/BmpFileReader.h"

namespace qzbmp {

int BmpFileReader::rle8Row(uint8_t* out) {
  uint8_t* const rowStart = out;
  refillForward();
  uint32_t r = width;

  if (pendingCount > 0) {
    const uint32_t n = pendingCount < width ? pendingCount : width;
    pendingCount -= n;
    r -= n;
    if (pendingIsFill != 0) {
      fillBytes(out, n, static_cast<uint8_t>(pendingValue));
    } else {
      // The pad byte of a literal run follows its last byte.
      const uint32_t pad = pendingCount == 0 ? pendingValue : 0;
      if (available < n || available - n < pad)
        return 0;
      copyBytes(out, cursor, n);
      cursor += n + pad;
      available -= n + pad;
    }
    out += n;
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
        pendingCount = n - r;
        pendingValue = v;
        pendingIsFill = 1;
        n = r;
      }
      fillBytes(out, n, static_cast<uint8_t>(v));
      out += n;
      r -= n;
    } else if (v >= 3) {
      uint32_t n = v;
      bool carried = false;
      if (n > r) {
        pendingCount = v - r;
        pendingValue = v & 1;
        pendingIsFill = 0;
        n = r;
        carried = true;
      }
      if (available < n + (n & 1))
        break;
      copyBytes(out, cursor, n);
      cursor += n;
      available -= n;
      out += n;
      r -= n;
      if ((n & 1) != 0 && !carried) {
        cursor += 1;
        available -= 1;
      }
    } else if (v == 0) {
      // End of line. When exactly the row's padding was written so far, it
      // was the previous row's padding: start this row again.
      if (r == 2 * width - outRowBytes) {
        out = rowStart;
        r = width;
      } else if (r != width) {
        return 1;
      }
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
