// The run-length engine's fast loop: the codes of a row while its
// precondition (fastLoopHolds) leaves nothing to check but each code's
// kind. The engine (RunLengthRows.cpp) runs one of its kernels, from the
// kernel table, before each code of its checked loop; the loop takes what
// the instruction set adds through a Fills policy (arch/x86/).
#ifndef QZFILER_QZBMPRD_RUNLOOPS_H_
#define QZFILER_QZBMPRD_RUNLOOPS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qzfiler/qzbmprd/RunWriters.h"
#include "qzfiler/qzbmprd/VectorPaths.h"

#if defined(QZBMP_HAVE_SSE2)
#include "qzfiler/qzbmprd/arch/x86/Sse2Codes.h"
#endif

namespace qzbmp {

// The unread codes of a row, as the fast loop sees them.
struct RunCodes {
  const uint8_t* cursor = nullptr;
  uint32_t available = 0;

  void take(uint32_t bytes) {
    cursor += bytes;
    available -= bytes;
  }
};

// What the fast loop tells the engine's choice of loop for the next row.
struct RunCounts {
  // Codes the fast loop took.
  uint32_t codes = 0;
  // Fours of fills shuffled (a group of sixteen counts four).
  uint32_t shuffledFours = 0;
};

// A fast loop: codes from in into out, r pixels left in the row, both
// moved on by what it took.
using RunLoop = void (*)(RunCodes& in,
                         uint8_t*& out,
                         uint32_t& r,
                         RunCounts& counts);

constexpr uint32_t kLongestRun = 255;

// The fast loop's precondition: room in the row for the longest run, and
// the longest code buffered. Every code then needs no check but its kind.
template <class Codec>
constexpr bool fastLoopHolds(uint32_t room, uint32_t available) {
  return room >= kLongestRun && available >= Codec::kLongestCode;
}

// Runs up to this long are one expand32 in the scratch row.
constexpr uint32_t kShortRun = 32;
// A block: this many fills of 1 to kBlockRun pixels, one expand32 each at
// an offset that is the sum of the counts before it, so no store waits for
// the code before it (ImageMagick's RLE8 of dithered photos, fills only).
constexpr uint32_t kBlockCodes = 8;
constexpr uint32_t kBlockRun = 28;
// A narrow block's fills are all this short: one 16-byte store each.
constexpr uint32_t kNarrowRun = 16;

// What fastLoopHolds covers:
static_assert(kShortRun + 2 <= Rle4Codec::kLongestCode &&
                  Rle8Codec::kSourceBytes32 + 2 <= Rle8Codec::kLongestCode,
              "a short run's one expand32 reads inside the longest code");
static_assert(kShortRun <= kLongestRun,
              "a short run's one expand32 writes inside the row");
static_assert(2 * kBlockCodes <= Rle4Codec::kLongestCode,
              "a block's codes are buffered");
static_assert((kBlockCodes - 1) * kBlockRun + kShortRun <= kLongestRun,
              "a block's last expand32 ends inside the row");
static_assert(kNarrowRun <= kBlockRun && kNarrowRun <= kRunSlack,
              "a narrow block's stores stay inside a block's");
static_assert(8 * 16 <= kLongestRun,
              "eight fills of up to 16 pixels, one 16-byte store each, end "
              "inside the row");
static_assert(16 <= Rle4Codec::kLongestCode,
              "eight fills' codes, read as one 16-byte vector, are buffered");
// Past it, runs are cut to the row and codes checked against the buffer;
// the wide writers' steps beyond a run are covered by slack:
static_assert(kRunSlack >= 31, "runWide writes up to 31 bytes past a run");
static_assert(kRunSlack >= Rle8Codec::kSourceBytes32 - 1 &&
                  kRunSlack >= Rle4Codec::kSourceBytes32 - 1,
              "runWide reads a literal run's source up to a step past it");
static_assert(kRunSlack >= 64 - 1,
              "a group of fills' last 64-byte step ends up to 63 bytes past "
              "its pixels");
static_assert(kRunSlack >= 256 - 254,
              "a group of 254 pixels at most starts 254 before the row's end "
              "and writes four 64-byte steps");
static_assert(kRunSlack >= 16 - 1,
              "shuffled fills on to the row's end store 15 bytes past it");

// 1 when the eight codes at in are all fills of 1 to kBlockRun pixels.
inline bool isFillBlock(const uint8_t* in) {
#if defined(QZBMP_HAVE_SSE2)
  static_assert(kBlockCodes == 8, "a block's codes are one 16-byte vector");
  return x86::countsWithin(in, kBlockRun);
#else
  for (uint32_t i = 0; i < kBlockCodes; ++i)
    if (in[2 * i] - 1u >= kBlockRun)
      return false;
  return true;
#endif
}

// For a block: 1 when its fills are all of kNarrowRun pixels or fewer.
inline bool isNarrowBlock(const uint8_t* in) {
#if defined(QZBMP_HAVE_SSE2)
  return x86::countsAtMost(in, kNarrowRun);
#else
  for (uint32_t i = 0; i < kBlockCodes; ++i)
    if (in[2 * i] > kNarrowRun)
      return false;
  return true;
#endif
}

// The baseline's Fills: nothing beyond the loop's own writers. A Fills
// with kShortFills has takeShortFills, taking short fills in the loop, and
// shortFillsToEnd, taking them on to the row's and the buffer's end.
struct BaselineFills {
  static constexpr bool kShortFills = false;
};

// Where a row's pixels go: the scratch row, written in 32-pixel steps past
// a run's end (kWide), or the caller's row, byte exact.
enum class RunTarget : uint8_t { kWide, kExact };

// The codes the precondition lets through, stopping at an escape. Wide:
// short runs and blocks of fills (kBlocks) one expand32 each. Fills with
// kShortFills also takes short fills on to the row's and the buffer's end,
// whose bounds its writers check themselves.
template <class Codec,
          RunTarget kTarget,
          bool kBlocks,
          class Fills = BaselineFills>
__attribute__((always_inline)) inline void fastCodes(RunCodes& in,
                                                     uint8_t*& outRef,
                                                     uint32_t& r,
                                                     RunCounts& counts) {
  constexpr bool kWide = kTarget == RunTarget::kWide;
  const uint8_t* cursor = in.cursor;
  uint8_t* out = outRef;
  uint8_t* const rowEnd = outRef + r;
  const uint8_t* const inEnd = in.cursor + in.available;
  uint32_t codes = 0;
  while (fastLoopHolds<Codec>(static_cast<uint32_t>(rowEnd - out),
                              static_cast<uint32_t>(inEnd - cursor))) {
    if constexpr (Fills::kShortFills) {
      const uint32_t took = Fills::template takeShortFills<Codec>(
          cursor, out, rowEnd, inEnd, counts);
      if (took != 0) {
        codes += took;
        continue;
      }
    }
    // Two fills first: a stream of fills and literal runs in turn (the
    // project's encoder) would test every code for a block in vain.
    if (kWide && kBlocks && cursor[0] != 0 && cursor[2] != 0 &&
        isFillBlock(cursor)) {
      if (isNarrowBlock(cursor)) {
        for (uint32_t i = 0; i < 2 * kBlockCodes; i += 2) {
          std::memcpy(out, Codec::fillPixels(cursor[i + 1]), kNarrowRun);
          out += cursor[i];
        }
      } else {
        for (uint32_t i = 0; i < 2 * kBlockCodes; i += 2) {
          std::memcpy(out, Codec::fillPixels(cursor[i + 1]), 32);
          out += cursor[i];
        }
      }
      cursor += size_t{2} * kBlockCodes;
      codes += kBlockCodes;
      continue;
    }
    const uint32_t c = cursor[0];
    const uint32_t v = cursor[1];
    if (c == 0 && v < 3)
      break;
    ++codes;
    if (c != 0) {
      if (!kWide)
        Codec::fillExact(out, static_cast<uint8_t>(v), c);
      else if (c <= kShortRun)
        std::memcpy(out, Codec::fillPixels(v), 32);
      else
        fillWide<Codec>(out, static_cast<uint8_t>(v), c);
      out += c;
      cursor += 2;
      continue;
    }
    if (!kWide)
      runExact<Codec>(out, cursor + 2, v, Codec::kSourceBytes32);
    else if (v <= kShortRun)
      Codec::expand32(out, cursor + 2);
    else
      runWide<Codec>(out, cursor + 2, v, Codec::kSourceBytes32);
    out += v;
    cursor += 2 + Codec::dataBytes(v);
  }
  if constexpr (Fills::kShortFills) {
    const uint32_t took = Fills::template shortFillsToEnd<Codec>(
        cursor, out, rowEnd, inEnd, counts);
    codes += took;
  }
  counts.codes += codes;
  in.take(static_cast<uint32_t>(cursor - in.cursor));
  r -= static_cast<uint32_t>(out - outRef);
  outRef = out;
}

// The baseline's fast loops, one function each for the kernel table.
template <class Codec, RunTarget kTarget, bool kBlocks>
void baselineLoop(RunCodes& in, uint8_t*& out, uint32_t& r, RunCounts& counts) {
  fastCodes<Codec, kTarget, kBlocks>(in, out, r, counts);
}

}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_RUNLOOPS_H_
