// RLE8 and RLE4 rows: (count, value) pairs where a count of 0 starts an
// escape. Rows come out in stored order, bottom row first; deltas are
// skipped, not applied. One engine serves both, over the codec's
// description in RunWriters.h: RLE8 carries a run that overflows its row
// into the next call, RLE4 cuts it within the row's slack or fails.
//
// Rows up to kScratchRowLimitBytes are decoded into the scratch row, where
// runs are written in 32-pixel steps whatever their length, and the written
// part is then copied to the caller's row; wider rows, and rows after rows
// of long runs, are written to the caller's row run by run, byte exact,
// long fills in clamped 32-byte stores where the processor has AVX2, 64-byte
// ones where it has AVX-512. Rows of short fills (ImageMagick's dithered
// photos) go sixteen fills at a time where the processor has AVX-512, four
// of 1 to 4 pixels to a byte shuffle where it has SSSE3.
#include <cstddef>
#include <cstring>

#include "qzfiler/qzbmprd/Rle4Rows.h"
#include "qzfiler/qzbmprd/Rle8Rows.h"
#include "qzfiler/qzbmprd/RunWriters.h"
#include "qzfiler/qzbmprd/VectorPaths.h"

namespace qzbmp {

RunLoops runLoopsForTests = RunLoops::kAll;

namespace {

constexpr uint32_t kLongestRun = 255;
// Runs up to this long are one expand32 in the scratch row.
constexpr uint32_t kShortRun = 32;
// A block: this many fills of 1 to kBlockRun pixels, one expand32 each at
// an offset that is the sum of the counts before it, so no store waits for
// the code before it. ImageMagick writes fills only; on its RLE8 of dithered
// photos (the bench's rle8_im_*) blocks take most codes.
constexpr uint32_t kBlockCodes = 8;
constexpr uint32_t kBlockRun = 28;
// A narrow block's fills are all this short: one 16-byte store each, half
// the stores, as on dithered photos whose fills are mostly of one pixel.
constexpr uint32_t kNarrowRun = 16;
static_assert((kShuffledRun & (kShuffledRun - 1)) == 0 &&
                  4 * kShuffledRun <= 16 && 16 <= Rle4Codec::kLongestCode,
              "four shuffled fills fit one store; their codes are buffered");
static_assert(8 * 16 <= kLongestRun,
              "a block of eight fills of up to 16 pixels ends inside the row");

// The fast loop runs while the row has room for the longest run and the
// buffer holds the longest code: no code then needs a check but its kind.
// What that bound covers:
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
// Past that bound, runs are cut to the row and codes checked against the
// buffer; the wide writers' steps beyond a run are covered by slack:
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

// The unread codes of a row. A row never fails for want of bytes the
// stream still has: the buffer is topped up in mid-row, but only after the
// row got further than at its last top-up, so codes that write nothing
// cannot make a row read on without end.
struct RowInput {
  StoredRows& input;
  const uint8_t* cursor;
  uint32_t available;
  // Pixels left to write when the row last topped up (width at its start).
  uint32_t mark;
  // Bytes used before the last top-up.
  uint32_t usedBefore = 0;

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
    usedBefore += used;
    mark = r - pending;
    cursor = input.data();
    available = input.available();
    return available >= bytes;
  }
  void take(uint32_t bytes) {
    cursor += bytes;
    available -= bytes;
  }
};

// 1 when the eight codes at in are all fills of 1 to kBlockRun pixels.
inline bool isFillBlock(const uint8_t* in) {
#if defined(QZBMP_HAVE_SSE2)
  // 16-bit lanes, the count byte low (x86 is little-endian).
  const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i c = _mm_and_si128(w, _mm_set1_epi16(0x00FF));
  const __m128i ok =
      _mm_and_si128(_mm_cmpgt_epi16(c, _mm_setzero_si128()),
                    _mm_cmplt_epi16(c, _mm_set1_epi16(kBlockRun + 1)));
  return _mm_movemask_epi8(ok) == 0xFFFF;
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
  const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i c = _mm_and_si128(w, _mm_set1_epi16(0x00FF));
  const __m128i narrow = _mm_cmplt_epi16(c, _mm_set1_epi16(kNarrowRun + 1));
  return _mm_movemask_epi8(narrow) == 0xFFFF;
#else
  for (uint32_t i = 0; i < kBlockCodes; ++i)
    if (in[2 * i] > kNarrowRun)
      return false;
  return true;
#endif
}

#if defined(QZBMP_HAVE_GROUPED_FILLS)
// Groups of sixteen fills while the row and the input hold them, at most
// 254 pixels each; returns the codes taken. Not kTail: while the row has
// room for 254 pixels more, which then needs no test per group.
template <class Codec, bool kTail>
__attribute__((target(QZBMP_GROUP_TARGET))) inline uint32_t writeFillGroups(
    const uint8_t*& cursor,
    uint8_t*& out,
    uint8_t* rowEnd,
    const uint8_t* inEnd) {
  const uint8_t* const start = cursor;
  uint8_t* const last = kTail || rowEnd - out < 254 ? out : rowEnd - 254;
  while (inEnd - cursor >= 32 && (kTail || out <= last)) {
    uint32_t room = 254;
    if (kTail) {
      room = static_cast<uint32_t>(rowEnd - out);
      room = room < 254 ? room : 254;
    }
    const uint32_t pixels = writeFillGroup<Codec>(cursor, out, room);
    if (pixels == 0)
      break;
    out += pixels;
    cursor += 32;
  }
  return static_cast<uint32_t>(cursor - start) / 2;
}
#endif

// Codes the fast loop took in a row, and how many of them differ in kind
// (fill or literal run) from the code before.
struct KindCounts {
  uint32_t codes = 0;
  uint32_t switches = 0;
  // Fours of fills shuffled.
  uint32_t shuffledFours = 0;
};

// The codes the fast loop's bound lets through, stopping at an escape or
// at the bound. Wide: into the scratch row, short runs and blocks of fills
// one expand32 each. kinds counts the codes whose kind differs from the
// code's before, for the choice of kMask in the next row.
template <class Codec,
          bool kWide,
          bool kMask,
          bool kShuffle = false,
          int kClampBits = 0,
          bool kGroups = false>
__attribute__((always_inline)) inline void fastCodes(RowInput& in,
                                                     uint8_t*& outRef,
                                                     uint32_t& r,
                                                     bool blocks,
                                                     KindCounts& kinds) {
  const bool roomy = r >= kLongestRun && in.available >= Codec::kLongestCode;
  if (!kShuffle && !roomy)
    return;
  const uint8_t* cursor = in.cursor;
  uint8_t* out = outRef;
  uint32_t codes = 0;
  uint32_t switches = 0;
  uint32_t lastLiteral = 0;
  const uint8_t* const inLast =
      roomy ? cursor + (in.available - Codec::kLongestCode) : nullptr;
  uint8_t* const outLast = roomy ? out + (r - kLongestRun) : nullptr;
  [[maybe_unused]] uint8_t* const rowEnd = outRef + r;
  [[maybe_unused]] const uint8_t* const inEnd = in.cursor + in.available;
  while (roomy && out <= outLast && cursor <= inLast) {
#if defined(QZBMP_HAVE_GROUPED_FILLS)
    if constexpr (kGroups) {
      const uint32_t took =
          writeFillGroups<Codec, false>(cursor, out, rowEnd, inEnd);
      if (took != 0) {
        codes += took;
        kinds.shuffledFours += took / 4;
        switches += lastLiteral;
        lastLiteral = 0;
        continue;
      }
    }
#endif
#if defined(QZBMP_HAVE_SHUFFLED_FILLS)
    if constexpr (kShuffle) {
      // Blocks of eight while the loop's bounds hold, each of 16 code
      // bytes and at most 128 pixels; with groups, one block before the
      // next group is tried.
      const uint8_t* const start = cursor;
      for (size_t blocks8 = kGroups ? 1 : (inLast - cursor) / 16 + 1;
           blocks8 > 0; --blocks8) {
        const uint32_t took = writeShuffledFills<Codec, false>(
            cursor, out, 0, kinds.shuffledFours);
        cursor += size_t{2} * took;
        if (took != 8 || out > outLast)
          break;
      }
      if (cursor != start) {
        codes += static_cast<uint32_t>(cursor - start) / 2;
        switches += lastLiteral;
        lastLiteral = 0;
        continue;
      }
    }
#endif
    // Two fills first: a stream of fills and literal runs in turn (the
    // project's encoder) would test every code for a block in vain.
    if (kWide && !kMask && blocks && cursor[0] != 0 && cursor[2] != 0 &&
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
      switches += lastLiteral;
      lastLiteral = 0;
      continue;
    }
    const uint32_t c = cursor[0];
    const uint32_t v = cursor[1];
    if (c == 0 && v < 3)
      break;
    const uint32_t isLiteral = c == 0 ? 1 : 0;
    ++codes;
    switches += isLiteral ^ lastLiteral;
    lastLiteral = isLiteral;
    if (kWide && kMask) {
      // Short runs of either kind told apart by mask, not by a branch:
      // chosen for rows whose kinds came in no order a predictor follows.
      const uint32_t literal = 0u - isLiteral;
      const uint32_t n = c | (v & literal);
      if (n <= kShortRun) {
        const uintptr_t fillSrc =
            reinterpret_cast<uintptr_t>(kRepeatedBytes.row[v]);
        const uintptr_t literalSrc = reinterpret_cast<uintptr_t>(cursor + 2);
        // The integer is the value of one of the two pointers.
        const uintptr_t srcBits =
            fillSrc ^ ((fillSrc ^ literalSrc) & (uintptr_t{0} - isLiteral));
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        const auto* const src = reinterpret_cast<const uint8_t*>(srcBits);
        Codec::expand32(out, src);
        out += n;
        cursor += 2 + (Codec::dataBytes(v) & literal);
        continue;
      }
    }
    // Fills and literal runs told apart by a branch: the encoders' files
    // measured (fills alone, or fills and literal runs in turn) keep it
    // predicted, so the next code's offset is known before this one's
    // bytes are.
    if (c != 0) {
#if defined(QZBMP_HAVE_AVX2_FILLS)
      if (kClampBits != 0 && !kWide && c >= 32) {
        const uint8_t* const pair = Codec::fillPixels(v);
#if defined(QZBMP_HAVE_GROUPED_FILLS)
        if (kClampBits == 512)
          fillClampedAvx512(out, c, pair[0], pair[1]);
        else
#endif
          fillClampedAvx2(out, c, pair[0], pair[1]);
        out += c;
        cursor += 2;
        continue;
      }
#endif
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
#if defined(QZBMP_HAVE_SHUFFLED_FILLS)
  // Short fills on to the row's end and the buffer's, whose bounds the
  // shuffles need alone: the last 255 pixels of a dithered row are ~180
  // codes, each a trip through the checked loop otherwise. The stores past
  // the row's end stay in the scratch row's slack.
  if constexpr (kShuffle) {
#if defined(QZBMP_HAVE_GROUPED_FILLS)
    if constexpr (kGroups) {
      const uint32_t took =
          writeFillGroups<Codec, true>(cursor, out, rowEnd, inEnd);
      codes += took;
      kinds.shuffledFours += took / 4;
    }
#endif
    while (inEnd - cursor >= 16) {
      const uint32_t took = writeShuffledFills<Codec, true>(
          cursor, out, static_cast<uint32_t>(rowEnd - out),
          kinds.shuffledFours);
      if (took == 0)
        break;
      cursor += size_t{2} * took;
      codes += took;
      switches += lastLiteral;
      lastLiteral = 0;
    }
  }
#endif
  kinds.codes += codes;
  kinds.switches += switches;
  in.take(static_cast<uint32_t>(cursor - in.cursor));
  r -= static_cast<uint32_t>(out - outRef);
  outRef = out;
}

#if defined(QZBMP_HAVE_SHUFFLED_FILLS)
// The fast loop with short fills shuffled, built for SSSE3 and taken only
// where the processor has it.
template <class Codec>
__attribute__((target("ssse3"), noinline)) void
fastCodesShuffled(RowInput& in, uint8_t*& out, uint32_t& r, KindCounts& kinds) {
  fastCodes<Codec, true, false, true>(in, out, r, true, kinds);
}

#if defined(QZBMP_HAVE_GROUPED_FILLS)
// The same with sixteen fills at a time first, built for AVX-512.
template <class Codec>
__attribute__((target(QZBMP_GROUP_TARGET), noinline)) void
fastCodesGrouped(RowInput& in, uint8_t*& out, uint32_t& r, KindCounts& kinds) {
  fastCodes<Codec, true, false, true, 0, true>(in, out, r, true, kinds);
}
#endif

// The fast loop into the caller's row with long fills in 32-byte stores,
// taken where the processor has AVX2.
template <class Codec>
__attribute__((target("avx2"), noinline)) void fastCodesExactAvx2(
    RowInput& in,
    uint8_t*& out,
    uint32_t& r,
    KindCounts& kinds) {
  fastCodes<Codec, false, false, false, 256>(in, out, r, false, kinds);
}
#endif

#if defined(QZBMP_HAVE_GROUPED_FILLS)
// The same in 64-byte stores, built for AVX-512.
template <class Codec>
__attribute__((target(QZBMP_GROUP_TARGET), noinline)) void fastCodesExactAvx512(
    RowInput& in,
    uint8_t*& out,
    uint32_t& r,
    KindCounts& kinds) {
  fastCodes<Codec, false, false, false, 512>(in, out, r, false, kinds);
}
#endif

// True when the processor shuffles short fills and the loops may: kAll
// after rows that earned it (waited 0), kShuffles and kGroups always.
inline bool shuffledFills(int waited) {
#if defined(QZBMP_HAVE_SHUFFLED_FILLS)
  static const bool kSsse3 = __builtin_cpu_supports("ssse3");
  const RunLoops loops = runLoopsForTests;
  return kSsse3 && ((loops == RunLoops::kAll && waited == 0) ||
                    loops == RunLoops::kShuffles || loops == RunLoops::kGroups);
#else
  (void)waited;
  return false;
#endif
}

// True when the AVX-512 paths may run: groups of sixteen fills first in
// rows that shuffle, long fills in 64-byte stores in exact rows.
inline bool avx512Paths() {
#if defined(QZBMP_HAVE_GROUPED_FILLS)
  static const bool kAvx512 = __builtin_cpu_supports("avx512f") &&
                              __builtin_cpu_supports("avx512bw") &&
                              __builtin_cpu_supports("avx512vl");
  return kAvx512 && runLoopsForTests != RunLoops::kShuffles;
#else
  return false;
#endif
}

template <class Codec, bool kWide>
void writeFill(uint8_t* out, uint32_t v, uint32_t n) {
  if (kWide)
    fillWide<Codec>(out, static_cast<uint8_t>(v), n);
  else
    Codec::fillExact(out, static_cast<uint8_t>(v), n);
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
// hold pixels since the row last started again.
template <class Codec, bool kWide>
int decodeCodes(RowInput& in,
                CarriedRun& carried,
                uint8_t* row,
                uint8_t* callerRow,
                uint32_t width,
                uint32_t outRowBytes,
                uint32_t& written,
                bool mask,
                bool shuffles,
                KindCounts& kinds) {
  const RunLoops loops = runLoopsForTests;
  const bool fast = loops != RunLoops::kChecked;
  const bool blocks =
      loops == RunLoops::kAll || loops == RunLoops::kNoShuffles ||
      loops == RunLoops::kShuffles || loops == RunLoops::kGroups;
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
    if (fast) {
      bool vectorLoop = false;
#if defined(QZBMP_HAVE_SHUFFLED_FILLS)
      if (kWide && shuffles && !mask) {
#if defined(QZBMP_HAVE_GROUPED_FILLS)
        if (avx512Paths())
          fastCodesGrouped<Codec>(in, out, r, kinds);
        else
#endif
          fastCodesShuffled<Codec>(in, out, r, kinds);
        vectorLoop = true;
      }
      static const bool kAvx2 = __builtin_cpu_supports("avx2");
      if (!kWide && kAvx2 && loops != RunLoops::kPlainExactRows) {
#if defined(QZBMP_HAVE_GROUPED_FILLS)
        if (avx512Paths())
          fastCodesExactAvx512<Codec>(in, out, r, kinds);
        else
#endif
          fastCodesExactAvx2<Codec>(in, out, r, kinds);
        vectorLoop = true;
      }
#else
      (void)shuffles;
#endif
      if (!vectorLoop) {
        if (kWide && mask)
          fastCodes<Codec, kWide, true>(in, out, r, blocks, kinds);
        else
          fastCodes<Codec, kWide, false>(in, out, r, blocks, kinds);
      }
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
                 CarriedRun& carried,
                 int& longRuns,
                 int& mixedKinds,
                 int& shuffleWait,
                 uint8_t* out) {
  input.refill();
  const uint32_t width = header.width;
  RowInput in{input, input.data(), input.available(), width};
  const bool exact = longRuns != 0 ||
                     runLoopsForTests == RunLoops::kExactRows ||
                     runLoopsForTests == RunLoops::kPlainExactRows;
  uint8_t* const scratch = exact ? nullptr : input.scratch();
  uint32_t written = 0;
  KindCounts kinds;
  const bool mask = runLoopsForTests == RunLoops::kMask ||
                    (runLoopsForTests == RunLoops::kAll && mixedKinds != 0);
  const bool shuffles =
      scratch != nullptr && !mask && shuffledFills(shuffleWait);
  int result;
  if (scratch != nullptr) {
    result = decodeCodes<Codec, true>(in, carried, scratch, out, width,
                                      header.outRowBytes, written, mask,
                                      shuffles, kinds);
    // After a restart the caller's row already holds the first pass; what
    // was written since goes over its start.
    std::memcpy(out, scratch, written);
  } else {
    result = decodeCodes<Codec, false>(in, carried, out, out, width,
                                       header.outRowBytes, written, false,
                                       false, kinds);
  }
  const uint32_t used = static_cast<uint32_t>(in.cursor - input.data());
  input.consume(used);
  // Runs averaging 64 pixels or more (two code bytes a run at least): few
  // enough that writing each exactly costs less than the scratch row's copy.
  const uint64_t usedBytes = uint64_t{in.usedBefore} + used;
  longRuns = usedBytes * 32 <= width ? 1 : 0;
  // Kinds changing at between a quarter and three quarters of the codes:
  // no order a branch predictor follows, as in noise coded greedily. Fills
  // alone, or fills and literal runs in turn, keep the branch.
  mixedKinds =
      kinds.switches * 4 > kinds.codes && kinds.switches * 4 < kinds.codes * 3
          ? 1
          : 0;
  // Shuffles pay where nearly every four of fills is short: each four that
  // is not costs a mispredicted branch, more than a shuffle saves
  // (ImageMagick's photos: ~92 % shuffled; its drawings and the garden
  // photo, fewer, ran slower). Rows that shuffled less than 90 % of their
  // codes stop for 64 rows, then try again.
  if (shuffles)
    shuffleWait =
        uint64_t{kinds.shuffledFours} * 4 * 10 >= uint64_t{kinds.codes} * 9
            ? 0
            : 64;
  else if (shuffleWait > 0)
    --shuffleWait;
  return result;
}

}  // namespace

int Rle8Rows::decodeRow(uint32_t, uint8_t* out) {
  return decodeRunRow<Rle8Codec>(header, input, carried, longRuns, mixedKinds,
                                 shuffleWait, out);
}

int Rle4Rows::decodeRow(uint32_t, uint8_t* out) {
  CarriedRun none;
  return decodeRunRow<Rle4Codec>(header, input, none, longRuns, mixedKinds,
                                 shuffleWait, out);
}

}  // namespace qzbmp
