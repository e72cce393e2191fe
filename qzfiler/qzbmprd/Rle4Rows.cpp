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

#include "qzfiler/qzbmprd/RunKinds.h"
#include "qzfiler/qzbmprd/RunWriters.h"

namespace qzbmp {
namespace {

constexpr uint32_t kLongestRun = 255;
// Two code bytes, then 128 data bytes with no pad or 127 with one.
constexpr uint32_t kLongestCode = 2 + 128;

// Runs written into the caller's row: nothing beyond each run.
struct ExactRuns {
  static constexpr bool kWide = false;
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
  static constexpr bool kWide = true;
  static void fill(uint8_t* out, uint32_t n, uint8_t first, uint8_t second) {
    fillAlternatingWide(out, n, first, second);
  }
  static void expand(const uint8_t* in, uint8_t* out, uint32_t n) {
    expandNibblesWide(in, out, n);
  }
};

// Short codes: fills of 1 to 30 pixels and literal runs of 3 to 32, each
// one 32-pixel expansion of 16 packed bytes. kShortCode: the most input
// bytes one reads (two code bytes and 16 literal bytes, whose pad byte, if
// any, is among them).
constexpr uint32_t kShortRun = 32;
constexpr uint32_t kShortCode = 2 + kShortRun / 2;

// One short code by mask, with no branch on its kind: the 16 packed bytes
// expanded are its literal bytes or its fill byte repeated (whose nibbles
// alternate as a fill's do), the input and output steps computed from the
// code. False, with nothing done, for any other code.
inline bool selectShort(const uint8_t*& cursor, uint8_t*& out) {
  const uint32_t c = cursor[0];
  const uint32_t v = cursor[1];
  // All ones for a literal run (c is 0), else 0.
  const uint32_t literal = 0u - ((c - 1) >> 31);
  const uint32_t n = c + (v & literal);
  // A literal run's packed bytes, (v + 1) / 2, padded to an even count.
  const uint32_t packed = ((v + 3) >> 2) << 1;
  const uint8_t* const from =
      selectPointer(literal, cursor + 2, kRepeatedBytes.row[v]);
  // Fills of 1 to 30 (n - 1 below 30) and literal runs of 3 to 32 (n - 3
  // below 30); escapes and long runs are left.
  if (n - 1 - (literal & 2) >= 30)
    return false;
  expandNibbles32(from, out);
  out += n;
  cursor += 2 + (packed & literal);
  return true;
}

// Decodes the codes that need no check beyond two pointer bounds: fills and
// literal runs while the row has room for the longest short run and the
// buffer holds the longest short code, and long runs that fit the row and
// whose bytes are buffered. Stops at the first escape, a run that does not
// fit (cut at the row's end or refused, as the checked loop decides), or a
// bound.
template <CodeLoop kLoop>
void shortCodes(const uint8_t*& cursorRef,
                uint32_t& availableRef,
                uint8_t*& outRef,
                uint32_t& rRef,
                KindGuesses& guesses) {
  if (rRef < kShortRun || availableRef < kShortCode)
    return;
  const uint8_t* const start = cursorRef;
  uint8_t* const outStart = outRef;
  const uint8_t* const inEnd = start + availableRef;
  const uint8_t* const inLast = inEnd - kShortCode;
  uint8_t* const rowEnd = outStart + rRef;
  uint8_t* const outLast = rowEnd - kShortRun;
  const uint8_t* cursor = start;
  uint8_t* out = outStart;
  while (out <= outLast && cursor <= inLast) {
    if (kLoop != CodeLoop::kSelect) {
      const uint32_t c = cursor[0];
      const uint32_t v = cursor[1];
      if (kLoop == CodeLoop::kMeasure)
        guesses.see(c == 0 ? 1 : 0);
      if (c - 1 < 30) {
        expandNibbles32(kRepeatedBytes.row[v], out);
        out += c;
        cursor += 2;
        continue;
      }
      if (c == 0 && v - 3 < 30) {
        expandNibbles32(cursor + 2, out);
        out += v;
        cursor += 2 + (((v + 3) >> 2) << 1);
        continue;
      }
    } else if (selectShort(cursor, out)) {
      continue;
    }
    // A long run, or an escape.
    const uint32_t c = cursor[0];
    const uint32_t v = cursor[1];
    if (c == 0 && v < 3)
      break;
    const uint32_t n = c != 0 ? c : v;
    const uint32_t step = c != 0 ? 2 : 2 + (((v + 3) >> 2) << 1);
    if (n > static_cast<uint32_t>(rowEnd - out) ||
        step > static_cast<uint32_t>(inEnd - cursor))
      break;
    if (c == 0)
      expandNibblesWide(cursor + 2, out, n);
    else
      fillAlternatingWide(out, n, static_cast<uint8_t>(v >> 4),
                          static_cast<uint8_t>(v & 0x0F));
    out += n;
    cursor += step;
  }
  availableRef -= static_cast<uint32_t>(cursor - start);
  rRef -= static_cast<uint32_t>(out - outStart);
  cursorRef = cursor;
  outRef = out;
}

// Decodes one row at rowStart from the codes at cursor and returns the
// row's result; written is the number of decoded bytes from rowStart.
template <class Runs>
int decodeCodes(const uint8_t*& cursorRef,
                uint32_t& availableRef,
                uint8_t* rowStart,
                uint32_t width,
                uint32_t slack,
                uint32_t& written,
                CodeLoop loop,
                KindGuesses& guesses) {
  const uint8_t* cursor = cursorRef;
  uint32_t available = availableRef;
  uint8_t* out = rowStart;
  uint32_t r = width;
  int result = 0;

  // While the row has room for the longest run and the buffer holds the
  // longest absolute run, no run needs cutting and no input check: runs
  // go straight through until an escape or the row's last 255 pixels.
  while (!Runs::kWide && r >= kLongestRun && available >= kLongestCode) {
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
    // Back to the short-code loop after every code taken here, the end of
    // line that starts a row included.
    if (Runs::kWide) {
      if (loop == CodeLoop::kSelect)
        shortCodes<CodeLoop::kSelect>(cursor, available, out, r, guesses);
      else if (loop == CodeLoop::kBranch)
        shortCodes<CodeLoop::kBranch>(cursor, available, out, r, guesses);
      else
        shortCodes<CodeLoop::kMeasure>(cursor, available, out, r, guesses);
      if (r == 0)
        break;
    }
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
  KindGuesses guesses;
  if (uint8_t* scratch = input.scratch()) {
    prefetchRow(out, header.width);
    const CodeLoop loop = kinds.next();
    result = decodeCodes<WideRuns>(cursor, available, scratch, header.width,
                                   slack, written, loop, guesses);
    kinds.done(loop, guesses);
    std::memcpy(out, scratch, written);
  } else {
    result = decodeCodes<ExactRuns>(cursor, available, out, header.width, slack,
                                    written, CodeLoop::kBranch, guesses);
  }
  input.consume(static_cast<uint32_t>(cursor - start));
  return result;
}

}  // namespace qzbmp
