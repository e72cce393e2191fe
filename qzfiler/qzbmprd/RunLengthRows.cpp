// RLE8 and RLE4 rows: (count, value) pairs where a count of 0 starts an
// escape. Rows come out in stored order, bottom row first; deltas are
// skipped, not applied. One grammar serves both, over the codec's
// description in RunWriters.h: RLE8 carries a run that overflows its row
// into the next call, RLE4 cuts it within the row's slack or fails.
//
// Before each code of the checked loop, a fast loop from the image's kernel
// table takes what its precondition lets through. Rows up to
// kScratchRowLimitBytes are decoded into the scratch row, where runs are
// written in 32-pixel steps whatever their length, and the written part is
// then copied to the caller's row; wider rows are written to the caller's
// row run by run, byte exact.
#include <cstddef>
#include <cstring>

#include "qzfiler/qzbmprd/Rle4Rows.h"
#include "qzfiler/qzbmprd/Rle8Rows.h"
#include "qzfiler/qzbmprd/RowKernels.h"
#include "qzfiler/qzbmprd/RunLoops.h"
#include "qzfiler/qzbmprd/RunWriters.h"

namespace qzbmp {
namespace {

// A row of short fills keeps its kind while its short-fill writers take at
// least this many tenths of its codes, else the next kShortFillsRetry rows
// are plain: a dithered photo keeps it, codes of fills and literal runs in
// turn do not.
constexpr uint64_t kShortFillsTenths = 9;
constexpr int kShortFillsRetry = 64;

// The unread codes of a row. A row never fails for want of bytes the
// stream still has: the buffer is topped up in mid-row, but only after the
// row got further than at its last top-up, so codes that write nothing
// cannot make a row read on without end.
struct RowInput : RunCodes {
  RowInput(StoredRows& rows, uint32_t width) : input(rows), mark(width) {
    cursor = rows.data();
    available = rows.available();
  }

  StoredRows& input;
  // Pixels left to write when the row last topped up (width at its start).
  uint32_t mark;

  // True when bytes are buffered, topping up once if r - pending (the
  // pixels left once the code at hand is written) is below the mark.
  bool has(uint32_t bytes, uint32_t r, uint32_t pending) {
    if (available >= bytes)
      return true;
    if (r - pending >= mark)
      return false;
    const uint32_t used = static_cast<uint32_t>(cursor - input.data());
    input.consume(used);
    if (!input.topUp())
      return false;
    mark = r - pending;
    cursor = input.data();
    available = input.available();
    return available >= bytes;
  }
};

template <class Codec, bool kWide>
void writeFill(uint8_t* out, uint32_t v, uint32_t n) {
  const auto value = static_cast<uint8_t>(v);
  if (kWide)
    fillWide<Codec>(out, value, n);
  else
    Codec::fillExact(out, value, n);
}

template <class Codec, bool kWide>
void writeLiteral(uint8_t* out, const uint8_t* src, uint32_t n) {
  if (kWide)
    runWide<Codec>(out, src, n, Codec::kSourceBytes32);
  else
    runExact<Codec>(out, src, n, Codec::kSourceBytes32);
}

// Decodes one row into row (the scratch row, or callerRow itself when not
// kWide) and returns the row's result; written: the bytes from row that
// hold pixels since the row last started again. kernel's loop, when set,
// runs before each code taken here.
template <class Codec, bool kWide>
int decodeCodes(RowInput& in,
                CarriedRun& carried,
                const RunRowKernel& kernel,
                uint8_t* row,
                uint8_t* callerRow,
                uint32_t width,
                uint32_t outRowBytes,
                uint32_t& written,
                RunCounts& counts) {
  uint8_t* out = row;
  uint32_t r = width;
  written = 0;

  if (Codec::kCarries && carried.count > 0) {
    const uint32_t n = carried.count < width ? carried.count : width;
    carried.count -= n;
    if (carried.isFill != 0) {
      writeFill<Codec, kWide>(out, carried.value, n);
    } else {
      // The pad byte of a literal run follows its last byte.
      const uint32_t pad = carried.count == 0 ? carried.value : 0;
      if (!in.has(n + pad, r, n))
        return 0;
      writeLiteral<Codec, kWide>(out, in.cursor, n);
      in.take(n + pad);
    }
    r -= n;
    out += n;
  }

  int result = 0;
  // Only the first restart of a row gives the codes after it a top-up.
  bool restarted = false;
  while (r > 0) {
    // Back to the fast loop after every code taken here, the end of line
    // that starts a row included.
    if (kernel.loop != nullptr &&
        (kernel.toRowEnd || fastLoopHolds<Codec>(r, in.available))) {
      kernel.loop(in, out, r, counts);
      if (r == 0)
        break;
    }
    if (!in.has(2, r, 0))
      break;
    const uint32_t c = in.cursor[0];
    const uint32_t v = in.cursor[1];
    in.take(2);

    if (c > 0 || v >= 3) {
      uint32_t n = c > 0 ? c : v;
      uint32_t pad = 0;
      if (n > r) {
        if (Codec::kCarries) {
          carried.count = n - r;
          carried.value = c > 0 ? v : v & 1;
          carried.isFill = c > 0 ? 1 : 0;
        } else if (n > r + (outRowBytes - width)) {
          break;  // past the row's slack
        }
        n = r;
      }
      if (c > 0) {
        writeFill<Codec, kWide>(out, v, n);
      } else {
        // RLE8 asks for a pad byte after an odd count even when the run is
        // carried, and skips it only after the run's last byte.
        uint32_t need = Codec::dataBytes(v);
        if (Codec::kCarries) {
          need = n + (n & 1);
          pad = n == v ? v & 1 : 0;
        }
        if (!in.has(need, r, n))
          break;
        writeLiteral<Codec, kWide>(out, in.cursor, n);
        in.take(Codec::kCarries ? n + pad : need);
      }
      out += n;
      r -= n;
    } else if (v == 0) {
      // End of line. RLE8: when exactly the row's padding was written so
      // far, it was the previous row's padding: start this row again.
      if (Codec::kCarries && r == 2 * width - outRowBytes) {
        if (kWide)
          std::memcpy(callerRow, row, width - r);
        out = row;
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

template <class Codec>
int decodeRunRow(const BmpHeader& header,
                 StoredRows& input,
                 const RunKernels& kernels,
                 CarriedRun& carried,
                 RunRowHistory& history,
                 uint8_t* out) {
  input.refill();
  const uint32_t width = header.width;
  RowInput in(input, width);
  const RunRow kind = history.shortFillsWait == 0 ? kShortFillsRow : kPlainRow;
  const RunRowKernel& kernel = kernels.rows[kind];
  uint8_t* const scratch =
      kernel.target == RunTarget::kWide ? input.scratch() : nullptr;
  uint32_t written = 0;
  RunCounts counts;
  int result;
  if (scratch != nullptr) {
    result = decodeCodes<Codec, true>(in, carried, kernel, scratch, out, width,
                                      header.outRowBytes, written, counts);
    // After a restart the caller's row already holds the first pass; what
    // was written since goes over its start.
    std::memcpy(out, scratch, written);
  } else {
    // A row too wide for the scratch row takes the exact rows' kernel, or
    // the checked loop alone if that one is not exact.
    const RunRowKernel& exact =
        kernel.target == RunTarget::kExact ? kernel : kernels.rows[kExactRow];
    const RunRowKernel checked{nullptr, RunTarget::kExact, false};
    result = decodeCodes<Codec, false>(
        in, carried, exact.target == RunTarget::kExact ? exact : checked, out,
        out, width, header.outRowBytes, written, counts);
  }
  const uint32_t used = static_cast<uint32_t>(in.cursor - input.data());
  input.consume(used);
  // Short-fill writers pay only where nearly every four of fills is short:
  // each four that is not costs a mispredicted branch.
  if (kind == kShortFillsRow)
    history.shortFillsWait = uint64_t{counts.shuffledFours} * 4 * 10 >=
                                     uint64_t{counts.codes} * kShortFillsTenths
                                 ? 0
                                 : kShortFillsRetry;
  else if (history.shortFillsWait > 0)
    --history.shortFillsWait;
  return result;
}

}  // namespace

int Rle8Rows::decodeRow(uint32_t, uint8_t* out) {
  return decodeRunRow<Rle8Codec>(header, input, kernels.runs, carried, history,
                                 out);
}

int Rle4Rows::decodeRow(uint32_t, uint8_t* out) {
  CarriedRun none;
  return decodeRunRow<Rle4Codec>(header, input, kernels.runs, none, history,
                                 out);
}

}  // namespace qzbmp
