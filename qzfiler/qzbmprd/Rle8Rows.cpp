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

#include "qzfiler/qzbmprd/RunKinds.h"
#include "qzfiler/qzbmprd/RunWriters.h"

namespace qzbmp {
namespace {

constexpr uint32_t kLongestRun = 255;
// Two code bytes, 255 literal bytes and their pad byte.
constexpr uint32_t kLongestCode = 2 + 256;

// Runs written into the caller's row: nothing beyond each run.
struct ExactRuns {
  static constexpr bool kWide = false;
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
  static constexpr bool kWide = true;
  uint8_t* callerRow;
  static void fill(uint8_t* out, uint32_t n, uint8_t v) { fillWide(out, n, v); }
  static void copy(uint8_t* out, const uint8_t* in, uint32_t n) {
    copyWide(out, in, n);
  }
  void restart(const uint8_t* row, uint32_t n) {
    std::memcpy(callerRow, row, n);
  }
};

// Short codes: fills of 1 to 30 pixels and literal runs of 3 to 32, each
// one 32-byte copy. kShortCode: the most bytes one uses (two code bytes and
// 32 literal bytes; an odd count has a pad byte, an even one does not).
constexpr uint32_t kShortRun = 32;
constexpr uint32_t kShortCode = 2 + kShortRun;

// Input bytes whose codes' steps are worked out ahead at a time.
constexpr uint32_t kStepSpan = 512;

// For the code at every even offset below span from in, as if a code
// started there: its input step at that offset of plan and its pixel count
// at the next, both 0 unless it is a short code (a fill of 1 to 30, a
// literal run of 3 to 32). The loop over the codes then finds the next
// code with one load and an add, and tells short codes from others by one
// byte. May read 15 bytes past span; entries for offsets that hold no code
// are never used.
inline void planShortCodes(const uint8_t* in, uint32_t span, uint8_t* plan) {
#if defined(QZBMP_HAVE_SSE2)
  // 16-bit lanes, the count byte low and the value byte high (x86 is
  // little-endian); the plan's step byte low and pixel byte high likewise.
  const __m128i low8 = _mm_set1_epi16(0x00FF);
  const __m128i one = _mm_set1_epi16(1);
  const __m128i even = _mm_set1_epi16(static_cast<short>(0xFFFE));
  const __m128i two = _mm_set1_epi16(2);
  const __m128i zero = _mm_setzero_si128();
  const __m128i thirty1 = _mm_set1_epi16(31);
  const __m128i thirty3 = _mm_set1_epi16(33);
  for (uint32_t i = 0; i < span; i += 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i c = _mm_and_si128(w, low8);
    const __m128i v = _mm_srli_epi16(w, 8);
    const __m128i literal = _mm_cmpeq_epi16(c, zero);
    // Fills: 1 <= c <= 30; literal runs: 3 <= v <= 32.
    const __m128i shortFill =
        _mm_andnot_si128(literal, _mm_cmplt_epi16(c, thirty1));
    const __m128i shortLiteral = _mm_and_si128(
        literal,
        _mm_and_si128(_mm_cmpgt_epi16(v, two), _mm_cmplt_epi16(v, thirty3)));
    const __m128i isShort = _mm_or_si128(shortFill, shortLiteral);
    const __m128i padded = _mm_and_si128(_mm_add_epi16(v, one), even);
    const __m128i step = _mm_add_epi16(_mm_and_si128(padded, literal), two);
    const __m128i n = _mm_or_si128(c, _mm_and_si128(v, literal));
    const __m128i entry =
        _mm_and_si128(_mm_or_si128(step, _mm_slli_epi16(n, 8)), isShort);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(plan + i), entry);
  }
#else
  for (uint32_t i = 0; i < span; i += 2) {
    const uint32_t c = in[i];
    const uint32_t v = in[i + 1];
    const bool isShort = c != 0 ? c <= 30 : (v >= 3 && v <= 32);
    plan[i] =
        static_cast<uint8_t>(isShort ? (c != 0 ? 2 : 2 + ((v + 1) & ~1u)) : 0);
    plan[i + 1] = static_cast<uint8_t>(isShort ? (c != 0 ? c : v) : 0);
  }
#endif
}

// Short codes from a plan worked out ahead, while out stays at or below
// outLast: one 32-byte copy each, from the literal bytes or from the fill
// value's repeated row, chosen without a branch on the kind. Returns where
// it stopped: at a code that is not short, or past the last offset planned
// with a whole short code after it.
inline const uint8_t* shortCodesAhead(const uint8_t* cursor,
                                      uint32_t span,
                                      uint8_t*& outRef,
                                      const uint8_t* outLast,
                                      const uint8_t* inEnd,
                                      const uint8_t* rowEnd) {
  alignas(16) uint8_t plan[kStepSpan + 16];
  planShortCodes(cursor, span, plan);
  uint8_t* out = outRef;
  size_t off = 0;
  const size_t last = span - kShortCode;
  while (off <= last && out <= outLast) {
    // planShortCodes wrote every even offset below span; off stays below.
    // NOLINTNEXTLINE(clang-analyzer-core.uninitialized.Assign)
    const uint32_t step = plan[off];
    if (step == 0) {
      // A long run that fits the row and whose bytes are buffered is
      // taken here, the plan staying good for the codes after it; an
      // escape or any other run is left.
      const uint32_t c = cursor[off];
      const uint32_t v = cursor[off + 1];
      if (c == 0 && v < 3)
        break;
      const uint32_t n = c != 0 ? c : v;
      const uint32_t codeStep = c != 0 ? 2 : 2 + v + (v & 1);
      if (n > static_cast<uint32_t>(rowEnd - out) ||
          codeStep > static_cast<uint32_t>(inEnd - (cursor + off)))
        break;
      if (c == 0)
        copyWide(out, cursor + off + 2, n);
      else
        fillWide(out, n, static_cast<uint8_t>(v));
      out += n;
      off += codeStep;
      continue;
    }
    const uint32_t n = plan[off + 1];
    const uint32_t c = cursor[off];
    const uint8_t* const fill = kRepeatedBytes.row[cursor[off + 1]];
    copy32(out, selectPointer(0u - ((c - 1) >> 31), cursor + off + 2, fill));
    out += n;
    off += step;
  }
  outRef = out;
  return cursor + off;
}

// Decodes the codes that need no check beyond two pointer bounds: fills and
// literal runs while the row has room for the longest short run and the
// buffer holds the longest short code, and long runs that fit the row and
// whose bytes are buffered. A short code is one 32-byte copy from its
// literal bytes or from its fill value's repeated row. Stops at the first
// escape, a run that does not fit, or a bound.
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
      if (kLoop == CodeLoop::kMeasure && (c != 0 || v >= 3))
        guesses.see(c == 0 ? 1 : 0);
      // Fills of up to 16, by far the most common in dithered pictures,
      // take one 16-byte copy.
      if (c - 1 < 16) {
        std::memcpy(out, kRepeatedBytes.row[v], 16);
        out += c;
        cursor += 2;
        continue;
      }
      if (c - 1 < 30) {
        copy32(out, kRepeatedBytes.row[v]);
        out += c;
        cursor += 2;
        continue;
      }
      if (c == 0 && v - 3 < 30) {
        copy32(out, cursor + 2);
        out += v;
        cursor += 2 + v + (v & 1);
        continue;
      }
    } else {
      // At least kShortCode: cursor is at or below inLast.
      const uint32_t span = static_cast<uint32_t>(inEnd - cursor) < kStepSpan
                                ? static_cast<uint32_t>(inEnd - cursor) & ~1u
                                : kStepSpan;
      const uint8_t* const stop =
          shortCodesAhead(cursor, span, out, outLast, inEnd, rowEnd);
      const bool spanDone = stop > cursor + (span - kShortCode);
      cursor = stop;
      if (spanDone || out > outLast)
        continue;
    }
    // A long run, or an escape.
    const uint32_t c = cursor[0];
    const uint32_t v = cursor[1];
    if (c == 0 && v < 3)
      break;
    const uint32_t n = c != 0 ? c : v;
    const uint32_t step = c != 0 ? 2 : 2 + v + (v & 1);
    if (n > static_cast<uint32_t>(rowEnd - out) ||
        step > static_cast<uint32_t>(inEnd - cursor))
      break;
    if (c == 0) {
      copyWide(out, cursor + 2, n);
    } else {
      fillWide(out, n, static_cast<uint8_t>(v));
    }
    out += n;
    cursor += step;
  }
  availableRef -= static_cast<uint32_t>(cursor - start);
  rRef -= static_cast<uint32_t>(out - outStart);
  cursorRef = cursor;
  outRef = out;
}

// shortCodes by the loop chosen for the row; returns the pixels left.
inline uint32_t shortCodesBy(CodeLoop loop,
                             const uint8_t*& cursor,
                             uint32_t& available,
                             uint8_t*& out,
                             uint32_t r,
                             KindGuesses& guesses) {
  if (loop == CodeLoop::kSelect)
    shortCodes<CodeLoop::kSelect>(cursor, available, out, r, guesses);
  else if (loop == CodeLoop::kBranch)
    shortCodes<CodeLoop::kBranch>(cursor, available, out, r, guesses);
  else
    shortCodes<CodeLoop::kMeasure>(cursor, available, out, r, guesses);
  return r;
}

// Decodes one row at rowStart and returns the row's result; written is the
// number of bytes from rowStart that hold decoded pixels since the last
// restart of the row.
template <class Runs>
int decodeCodes(RowInput& in,
                CarriedRun& carried,
                Runs& runs,
                uint8_t* rowStart,
                uint32_t width,
                uint32_t outRowBytes,
                uint32_t& written,
                CodeLoop loop,
                KindGuesses& guesses) {
  uint8_t* out = rowStart;
  uint32_t r = width;
  written = 0;

  if (carried.count > 0) {
    const uint32_t n = carried.count < width ? carried.count : width;
    carried.count -= n;
    if (carried.isFill != 0) {
      Runs::fill(out, n, static_cast<uint8_t>(carried.value));
    } else {
      // The pad byte of a literal run follows its last byte.
      const uint32_t pad = carried.count == 0 ? carried.value : 0;
      if (!in.has(n + pad, r, n))
        return 0;
      Runs::copy(out, in.cursor, n);
      in.take(n + pad);
    }
    r -= n;
    out += n;
  }

  int result = 0;
  // Only the first restart of a row gives the codes after it a top-up.
  bool restarted = false;

  // While the row has room for the longest run and the buffer holds the
  // longest literal run, nothing is carried and no input check is needed:
  // runs go straight through until an escape or the row's last 255 pixels.
  while (!Runs::kWide && r >= kLongestRun && in.available >= kLongestCode) {
    const uint32_t c = in.cursor[0];
    const uint32_t v = in.cursor[1];
    if (c > 0) {
      Runs::fill(out, c, static_cast<uint8_t>(v));
      in.take(2);
      out += c;
      r -= c;
    } else if (v >= 3) {
      Runs::copy(out, in.cursor + 2, v);
      in.take(2 + v + (v & 1));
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
      r = shortCodesBy(loop, in.cursor, in.available, out, r, guesses);
      if (r == 0)
        break;
    }
    if (!in.has(2, r, 0))
      break;
    const uint32_t c = in.cursor[0];
    const uint32_t v = in.cursor[1];
    in.take(2);

    if (c > 0) {
      uint32_t n = c;
      if (n > r) {
        carried.count = n - r;
        carried.value = v;
        carried.isFill = 1;
        n = r;
      }
      Runs::fill(out, n, static_cast<uint8_t>(v));
      out += n;
      r -= n;
    } else if (v >= 3) {
      uint32_t n = v;
      uint32_t pad = v & 1;
      if (n > r) {
        carried.count = v - r;
        carried.value = v & 1;
        carried.isFill = 0;
        n = r;
        pad = 0;
      }
      if (!in.has(n + (n & 1), r, n))
        break;
      Runs::copy(out, in.cursor, n);
      in.take(n + pad);
      out += n;
      r -= n;
    } else if (v == 0) {
      // End of line. When exactly the row's padding was written so far, it
      // was the previous row's padding: start this row again.
      if (r == 2 * width - outRowBytes) {
        runs.restart(rowStart, width - r);
        out = rowStart;
        r = width;
        if (!restarted)
          in.mark = width + 1;
        restarted = true;
      } else if (r != width) {
        result = 1;
        break;
      }
    } else if (v == 1) {
      result = 1;  // end of bitmap
      break;
    } else {
      if (!in.has(2, r, 0))
        break;
      in.take(2);  // delta offsets, skipped
    }
  }
  written = width - r;
  return r == 0 ? 1 : result;
}

}  // namespace

int Rle8Rows::decodeRow(uint32_t, uint8_t* out) {
  input.refill();
  const uint32_t width = header.width;
  RowInput in{input, input.data(), input.available(), width};
  uint32_t written = 0;
  int result;
  uint8_t* const scratch = longRuns != 0 ? nullptr : input.scratch();
  KindGuesses guesses;
  if (scratch != nullptr) {
    WideRuns runs{out};
    prefetchRow(out, width);
    const CodeLoop loop = kinds.next();
    result = decodeCodes(in, carried, runs, scratch, width, header.outRowBytes,
                         written, loop, guesses);
    kinds.done(loop, guesses);
    // After a restart the caller's row already holds the first pass; what
    // was written since goes over its start.
    std::memcpy(out, scratch, written);
  } else {
    ExactRuns runs;
    result = decodeCodes(in, carried, runs, out, width, header.outRowBytes,
                         written, CodeLoop::kBranch, guesses);
  }
  const uint32_t used = static_cast<uint32_t>(in.cursor - input.data());
  input.consume(used);
  longRuns = hasLongRuns(used, width);
  return result;
}

}  // namespace qzbmp
