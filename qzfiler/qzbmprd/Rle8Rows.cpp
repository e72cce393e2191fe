// RLE8 rows: (count, value) pairs where a count of 0 starts an escape. Rows
// come out in stored order, bottom row first. A run that does not fit in the
// row is carried into the next call; deltas are skipped, not applied.
//
// Rows up to kScratchRowLimitBytes are decoded into the scratch row, where
// every short run is one 32-byte store whatever its length, and the written
// part is then copied to the caller's row; wider rows are written to the
// caller's row run by run, byte exact.
#include "qzfiler/qzbmprd/Rle8Rows.h"

#include <cstring>

#include "qzfiler/qzbmprd/RunWriters.h"

namespace qzbmp {
namespace {

constexpr uint32_t kLongestRun = 255;
// Two code bytes, 255 literal bytes and their pad byte.
constexpr uint32_t kLongestCode = 2 + 256;

// The input and the carried run, held in locals while a row decodes.
struct Rle8State {
  const uint8_t* cursor;
  uint32_t available;
  CarriedRun carried;
};

// Runs written into the caller's row: nothing beyond each run.
struct ExactRuns {
  static void fill(uint8_t* out, uint32_t n, uint8_t v) {
    fillBytes(out, n, v);
  }
  static void copy(uint8_t* out, const uint8_t* in, uint32_t n) {
    copyBytes(out, in, n);
  }
  void restart(const uint8_t*, uint32_t) {}
};

// Runs written into the scratch row, with room and input slack after every
// run. The caller's row receives the scratch row's first bytes on a
// restart, as it would have when written directly: later runs may leave
// bytes past their end in the scratch row.
struct WideRuns {
  uint8_t* callerRow;
  static void fill(uint8_t* out, uint32_t n, uint8_t v) { fillWide(out, n, v); }
  static void copy(uint8_t* out, const uint8_t* in, uint32_t n) {
    copyWide(out, in, n);
  }
  void restart(const uint8_t* row, uint32_t n) {
    std::memcpy(callerRow, row, n);
  }
};

// Decodes one row at rowStart and returns the row's result; written is the
// number of bytes from rowStart that hold decoded pixels since the last
// restart of the row.
template <class Runs>
int decodeCodes(Rle8State& s,
                Runs& runs,
                uint8_t* rowStart,
                uint32_t width,
                uint32_t outRowBytes,
                uint32_t& written) {
  uint8_t* out = rowStart;
  uint32_t r = width;
  written = 0;

  if (s.carried.count > 0) {
    const uint32_t n = s.carried.count < width ? s.carried.count : width;
    s.carried.count -= n;
    if (s.carried.isFill != 0) {
      Runs::fill(out, n, static_cast<uint8_t>(s.carried.value));
    } else {
      // The pad byte of a literal run follows its last byte.
      const uint32_t pad = s.carried.count == 0 ? s.carried.value : 0;
      if (s.available < n || s.available - n < pad)
        return 0;
      Runs::copy(out, s.cursor, n);
      s.cursor += n + pad;
      s.available -= n + pad;
    }
    r -= n;
    out += n;
  }

  const uint8_t* cursor = s.cursor;
  uint32_t available = s.available;
  int result = 0;

  // While the row has room for the longest run and the buffer holds the
  // longest literal run, nothing is carried and no input check is needed:
  // runs go straight through until an escape or the row's last 255 pixels.
  while (r >= kLongestRun && available >= kLongestCode) {
    const uint32_t c = cursor[0];
    const uint32_t v = cursor[1];
    if (c > 0) {
      Runs::fill(out, c, static_cast<uint8_t>(v));
      cursor += 2;
      available -= 2;
      out += c;
      r -= c;
    } else if (v >= 3) {
      const uint32_t step = 2 + v + (v & 1);
      Runs::copy(out, cursor + 2, v);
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
        s.carried.count = n - r;
        s.carried.value = v;
        s.carried.isFill = 1;
        n = r;
      }
      Runs::fill(out, n, static_cast<uint8_t>(v));
      out += n;
      r -= n;
    } else if (v >= 3) {
      uint32_t n = v;
      uint32_t pad = v & 1;
      if (n > r) {
        s.carried.count = v - r;
        s.carried.value = v & 1;
        s.carried.isFill = 0;
        n = r;
        pad = 0;
      }
      if (available < n + (n & 1))
        break;
      Runs::copy(out, cursor, n);
      cursor += n + pad;
      available -= n + pad;
      out += n;
      r -= n;
    } else if (v == 0) {
      // End of line. When exactly the row's padding was written so far, it
      // was the previous row's padding: start this row again.
      if (r == 2 * width - outRowBytes) {
        runs.restart(rowStart, width - r);
        out = rowStart;
        r = width;
      } else if (r != width) {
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
  s.cursor = cursor;
  s.available = available;
  written = width - r;
  return r == 0 ? 1 : result;
}

}  // namespace

int Rle8Rows::decodeRow(uint32_t, uint8_t* out) {
  input.refill();
  const uint8_t* start = input.data();
  Rle8State s{start, input.available(), carried};
  uint32_t written = 0;
  int result;
  const uint32_t width = header.width;
  if (uint8_t* scratch = input.scratch()) {
    WideRuns runs{out};
    result = decodeCodes(s, runs, scratch, width, header.outRowBytes, written);
    // After a restart the caller's row already holds the first pass; what
    // was written since goes over its start.
    std::memcpy(out, scratch, written);
  } else {
    ExactRuns runs;
    result = decodeCodes(s, runs, out, width, header.outRowBytes, written);
  }
  input.consume(static_cast<uint32_t>(s.cursor - start));
  carried = s.carried;
  return result;
}

}  // namespace qzbmp
