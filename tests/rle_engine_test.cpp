// The run-length engine's loops on the same inputs: the checked loop alone,
// the fast loop without blocks of fills, and every entry of the kernel
// table at every level of the processor's features, in the rows the engine
// picks it for and in every row, must give the same rows, byte for byte,
// and the same stream calls, and the rows the codes say.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "qzfiler/qzbmprd/BmpFileReader.h"
#include "qzfiler/qzbmprd/RowKernels.h"
#include "qzfiler/qzbmprd/RunLoops.h"
#include "tests/support/BmpBuilder.h"
#include "tests/support/FeatureLevels.h"
#include "tests/support/Formats.h"
#include "tests/support/Guarded.h"
#include "tests/support/ReaderHarness.h"

namespace qztest {
namespace {

using qzbmp::RunKernels;
using qzbmp::RunRowKernel;
using qzbmp::RunTarget;

// One way of decoding: the run-length kernels every image gets at open.
struct Loops {
  std::string name;
  RunKernels kernels;
};

bool sameKernels(const RunKernels& a, const RunKernels& b) {
  for (int i = 0; i < qzbmp::kRunRows; ++i)
    if (a.rows[i].loop != b.rows[i].loop ||
        a.rows[i].target != b.rows[i].target ||
        a.rows[i].toRowEnd != b.rows[i].toRowEnd)
      return false;
  return true;
}

// The checked loop alone; the baseline's fast loop without blocks of
// fills; then at every level of the processor's features the kernels as
// chosen, and each entry of them in every row. Repeats are left out.
std::vector<Loops> everyLoop(uint16_t bitCount) {
  std::vector<Loops> all;
  const auto add = [&all](const std::string& name, const RunKernels& k) {
    for (const Loops& l : all)
      if (sameKernels(l.kernels, k))
        return;
    all.push_back({name, k});
  };
  RunKernels checked;
  for (RunRowKernel& row : checked.rows)
    row = {nullptr, RunTarget::kWide};
  add("checked loop", checked);
  RunKernels noBlocks = checked;
  for (RunRowKernel& row : noBlocks.rows)
    row.loop =
        bitCount == 4
            ? qzbmp::baselineLoop<qzbmp::Rle4Codec, RunTarget::kWide, false>
            : qzbmp::baselineLoop<qzbmp::Rle8Codec, RunTarget::kWide, false>;
  add("fast loop without blocks", noBlocks);
  for (const FeatureLevel& level : featureLevels()) {
    const RunKernels chosen = qzbmp::chooseRunKernels(bitCount, level.features);
    add(level.name + " kernels as chosen", chosen);
    for (int kind = 0; kind < qzbmp::kRunRows; ++kind) {
      RunKernels every = chosen;
      for (RunRowKernel& row : every.rows)
        row = chosen.rows[kind];
      add(level.name + " " + runRowName(kind) + " loop in every row", every);
    }
  }
  return all;
}

struct Decoded {
  std::vector<int> results;
  std::vector<std::vector<uint8_t>> rows;
  std::vector<std::string> calls;
};

// Every row twice (row 0 restarts the image), with the stream calls.
Decoded decodeWith(const Loops& loops,
                   uint16_t bitCount,
                   uint32_t width,
                   uint32_t height,
                   const std::vector<uint8_t>& codes) {
  Decoded d;
  ReaderHarness h(buildBmp(rleOptions(bitCount), width, height, codes));
  EXPECT_EQ(1, h.open());
  static_cast<qzbmp::BmpFileReader*>(h.reader.get())->rowKernels().runs =
      loops.kernels;
  for (int pass = 0; pass < 2; ++pass) {
    for (uint32_t y = 0; y < height; ++y) {
      GuardedBuffer row(decodedRowBytes(width, bitCount));
      d.results.push_back(h.reader->readRow(y, row.data()));
      EXPECT_TRUE(row.guardsIntact()) << loops.name << " row " << y;
      d.rows.push_back(row.contents());
    }
  }
  d.calls = h.calls();
  return d;
}

// Decodes with every loop and checks that they agree; returns the result.
Decoded decodeOnEveryLoop(uint16_t bitCount,
                          uint32_t width,
                          uint32_t height,
                          const std::vector<uint8_t>& codes) {
  const std::vector<Loops> all = everyLoop(bitCount);
  const Decoded first = decodeWith(all[0], bitCount, width, height, codes);
  for (const Loops& loops : all) {
    SCOPED_TRACE(loops.name);
    const Decoded d = decodeWith(loops, bitCount, width, height, codes);
    EXPECT_EQ(first.results, d.results);
    EXPECT_EQ(first.rows, d.rows);
    EXPECT_EQ(first.calls, d.calls);
  }
  return first;
}

// Builds the codes of rows and the pixels they give.
struct RowWriter {
  RowWriter(uint16_t bitCount, uint32_t width)
      : bitCount(bitCount), width(width) {}
  uint16_t bitCount;
  uint32_t width;
  std::vector<uint8_t> codes;
  std::vector<uint8_t> row;
  uint32_t state = 99;

  uint8_t next() {
    state = state * 1664525u + 1013904223u;
    return static_cast<uint8_t>(state >> 24);
  }
  uint8_t pixelOf(uint8_t packed, uint32_t i) const {
    if (bitCount == 8)
      return packed;
    return static_cast<uint8_t>((i & 1) ? packed & 0x0F : packed >> 4);
  }
  void fill(uint32_t n) {
    const uint8_t v = next();
    codes.push_back(static_cast<uint8_t>(n));
    codes.push_back(v);
    for (uint32_t i = 0; i < n; ++i)
      row.push_back(pixelOf(v, i));
  }
  void literal(uint32_t n) {
    codes.push_back(0);
    codes.push_back(static_cast<uint8_t>(n));
    const uint32_t dataBytes = bitCount == 8 ? n : (n + 1) / 2;
    std::vector<uint8_t> data(dataBytes + (dataBytes & 1));
    for (uint32_t i = 0; i < dataBytes; ++i)
      data[i] = next();
    codes.insert(codes.end(), data.begin(), data.end());
    for (uint32_t i = 0; i < n; ++i)
      row.push_back(pixelOf(data[bitCount == 8 ? i : i / 2], i));
  }
  // Fills up to the row's end (one-pixel fills when short is set), then
  // the row as the reader delivers it.
  std::vector<uint8_t> finish(bool shortFills = false) {
    while (row.size() < width)
      fill(std::min<uint32_t>(shortFills ? 1 : 255,
                              width - static_cast<uint32_t>(row.size())));
    std::vector<uint8_t> out = row;
    out.resize(decodedRowBytes(width, bitCount), kSentinel);
    row.clear();
    return out;
  }
};

// Fills and literal runs of every length, starting where the fast loop's
// bound (room for 255 pixels) holds with room to spare, exactly, and one
// pixel short of it, and after a short run.
TEST(RleEngine, RunsOfEveryLengthAroundTheFastLoopsBound) {
  const uint32_t width = 600;
  for (uint16_t bitCount : {uint16_t{8}, uint16_t{4}}) {
    for (int isLiteral = 0; isLiteral < 2; ++isLiteral) {
      for (uint32_t n = isLiteral ? 3 : 1; n <= 255; ++n) {
        SCOPED_TRACE(std::to_string(bitCount) + " bits, " +
                     (isLiteral ? "literal of " : "fill of ") +
                     std::to_string(n));
        RowWriter w(bitCount, width);
        std::vector<std::vector<uint8_t>> rows;
        for (uint32_t before :
             {0u, 3u, width - 256, width - 255, width - 254}) {
          if (before + n > width)
            continue;
          if (before > 0)
            w.fill(std::min(before, 255u));
          for (uint32_t x = std::min(before, 255u); x < before; x += 255)
            w.fill(std::min(before - x, 255u));
          isLiteral ? w.literal(n) : w.fill(n);
          rows.push_back(w.finish());
        }
        const uint32_t height = static_cast<uint32_t>(rows.size());
        const Decoded d = decodeOnEveryLoop(bitCount, width, height, w.codes);
        for (uint32_t y = 0; y < 2 * height; ++y) {
          ASSERT_EQ(1, d.results[y]) << "row " << y;
          ASSERT_EQ(rows[y % height], d.rows[y]) << "row " << y;
        }
      }
    }
  }
}

// Runs of 255 reaching past the row's end from where the fast loop's bound
// holds (255 pixels left) and from just short of it: RLE8 carries the rest
// into the next row, RLE4 cuts it within the row's slack of 3 or fails.
TEST(RleEngine, LongestRunsPastTheRowsEnd) {
  for (uint16_t bitCount : {uint16_t{8}, uint16_t{4}}) {
    const uint32_t width = 601;
    for (uint32_t left : {251u, 252u, 253u, 254u, 255u, 256u}) {
      for (int isLiteral = 0; isLiteral < 2; ++isLiteral) {
        SCOPED_TRACE(std::to_string(bitCount) + " bits, " +
                     std::to_string(left) + " pixels left, " +
                     (isLiteral ? "literal run" : "fill"));
        RowWriter w(bitCount, width);
        w.fill(255);
        w.fill(width - left - 255);
        isLiteral ? w.literal(255) : w.fill(255);
        // The pixels delivered, row after row: RLE4 drops what is cut.
        std::vector<uint8_t> pixels = w.row;
        if (bitCount == 4 && pixels.size() > width)
          pixels.resize(width);
        w.row.clear();
        // Fills to the end of each row, none reaching past it.
        for (size_t end : {size_t{width}, size_t{2} * width}) {
          while (pixels.size() + w.row.size() < end)
            w.fill(static_cast<uint32_t>(
                std::min<size_t>(255, end - pixels.size() - w.row.size())));
        }
        pixels.insert(pixels.end(), w.row.begin(), w.row.end());
        const Decoded d = decodeOnEveryLoop(bitCount, width, 2, w.codes);
        const bool refused = bitCount == 4 && left + 3 < 255;
        EXPECT_EQ(refused ? 0 : 1, d.results[0]);
        if (refused)
          continue;
        std::vector<uint8_t> first(pixels.begin(), pixels.begin() + width);
        first.resize(decodedRowBytes(width, bitCount), kSentinel);
        EXPECT_EQ(first, d.rows[0]);
        std::vector<uint8_t> second(pixels.begin() + width,
                                    pixels.begin() + 2 * width);
        second.resize(decodedRowBytes(width, bitCount), kSentinel);
        EXPECT_EQ(1, d.results[1]);
        EXPECT_EQ(second, d.rows[1]);
      }
    }
  }
}

// Rows of one-pixel fills (blocks of fills all the way), of fills of 1 to
// 30 in blocks broken by literal runs, and ending on every alignment.
TEST(RleEngine, BlocksOfFills) {
  for (uint16_t bitCount : {uint16_t{8}, uint16_t{4}}) {
    for (uint32_t width : {255u, 256u, 300u, 301u, 1000u}) {
      SCOPED_TRACE(std::to_string(bitCount) + " bits, width " +
                   std::to_string(width));
      RowWriter w(bitCount, width);
      std::vector<std::vector<uint8_t>> rows;
      rows.push_back(w.finish(true));
      for (uint32_t k = 0; k < 6; ++k) {
        uint32_t x = 0;
        while (x + 40 < width) {
          const uint32_t n = 1 + w.next() % 30;
          if (w.next() % 16 == 0)
            w.literal(n + 2);
          else
            w.fill(n);
          x = static_cast<uint32_t>(w.row.size());
        }
        rows.push_back(w.finish(k % 2 == 0));
        // Skipped at the start of the next row.
        w.codes.insert(w.codes.end(), {0, 0});
      }
      const uint32_t height = static_cast<uint32_t>(rows.size());
      const Decoded d = decodeOnEveryLoop(bitCount, width, height, w.codes);
      for (uint32_t y = 0; y < 2 * height; ++y) {
        ASSERT_EQ(1, d.results[y]) << "row " << y;
        ASSERT_EQ(rows[y % height], d.rows[y]) << "row " << y;
      }
    }
  }
}

// The longest code ending at the end of the buffered bytes, two bytes
// before it or two after (the stream has more, so the row reads on), and
// at the end of the input, cut one byte short, or followed by a byte.
TEST(RleEngine, LongestCodeAtTheBufferEnd) {
  for (uint16_t bitCount : {uint16_t{8}, uint16_t{4}}) {
    // One row of 1000 (RLE8) or 1600 (RLE4) pixels: a chunk of 800 or
    // 1000 bytes, ended by one-pixel fills before the longest literal run.
    const uint32_t width = bitCount == 8 ? 1000 : 1600;
    const uint32_t chunkBytes = storedRowBytes(width, bitCount);
    const uint32_t longestCode = bitCount == 8 ? 258 : 130;
    for (int32_t past : {-4, -2, 0, 2, 4}) {
      SCOPED_TRACE(std::to_string(bitCount) + " bits, code ends " +
                   std::to_string(past) + " bytes past the chunk");
      RowWriter w(bitCount, width);
      const uint32_t fills = (chunkBytes + past - longestCode) / 2;
      for (uint32_t i = 0; i < fills; ++i)
        w.fill(1);
      w.literal(255);
      const std::vector<uint8_t> row = w.finish();
      const Decoded d = decodeOnEveryLoop(bitCount, width, 1, w.codes);
      EXPECT_EQ((std::vector<int>{1, 1}), d.results);
      EXPECT_EQ(row, d.rows[0]);
      EXPECT_EQ(row, d.rows[1]);
    }
    struct End {
      const char* label;
      int bytes;
      int result;
    };
    for (const End& e :
         {End{"at the end of the input", 0, 1}, End{"one byte short", -1, 0},
          End{"one byte before the end", 1, 1}}) {
      SCOPED_TRACE(std::to_string(bitCount) + " bits, " + e.label);
      // Two rows: the chunk holds the whole input.
      RowWriter w(bitCount, 255 + 40);
      for (uint32_t i = 0; i < 40; ++i)
        w.fill(1);
      w.literal(255);
      const std::vector<uint8_t> row = w.finish();
      if (e.bytes < 0)
        w.codes.pop_back();
      else if (e.bytes > 0)
        w.codes.push_back(0);
      const Decoded d = decodeOnEveryLoop(bitCount, 295, 2, w.codes);
      EXPECT_EQ(e.result, d.results[0]);
      EXPECT_EQ(e.result, d.results[2]);
      if (e.result == 1) {
        EXPECT_EQ(row, d.rows[0]);
      }
    }
  }
}

// A literal run carried into the next row skips its pad byte after its last
// byte; when that pad byte is missing at the end of the input the row
// fails, and so does every later one.
TEST(RleEngine, CarriedLiteralPad) {
  const uint8_t a = 0xA1, b = 0xA2, c = 0xA3;
  struct Case {
    const char* label;
    std::vector<uint8_t> codes;
    std::vector<int> results;
    // The second pixel of the second row.
    uint8_t second;
  };
  const Case cases[] = {
      {"pad, then a fill", {0, 3, a, b, c, 0, 1, 9}, {1, 1, 0}, 9},
      {"pad missing", {0, 3, a, b, c}, {1, 0, 0}, 0},
      {"even run, no pad", {0, 4, a, b, c, a, 2, 9}, {1, 1, 1}, a},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    // Rows of 2 pixels.
    const Decoded d = decodeOnEveryLoop(8, 2, 3, k.codes);
    EXPECT_EQ(k.results,
              std::vector<int>(d.results.begin(), d.results.begin() + 3));
    EXPECT_EQ(a, d.rows[0][0]);
    EXPECT_EQ(b, d.rows[0][1]);
    if (k.results[1] == 1) {
      EXPECT_EQ(c, d.rows[1][0]);
      EXPECT_EQ(k.second, d.rows[1][1]);
    }
  }
  // Rows of 300: a literal run of 255 from pixel 100 carries 55 pixels and
  // its pad into the next row, which the fast loop then finishes.
  for (int odd = 0; odd < 2; ++odd) {
    SCOPED_TRACE(odd ? "odd run" : "even run");
    RowWriter w(8, 300);
    w.fill(100);
    w.literal(odd ? 255 : 254);
    std::vector<uint8_t> all = w.row;
    w.row.clear();
    w.fill(255);
    w.fill(255);
    all.insert(all.end(), w.row.begin(), w.row.end());
    w.row.clear();
    const Decoded d = decodeOnEveryLoop(8, 300, 2, w.codes);
    for (uint32_t y = 0; y < 2; ++y) {
      ASSERT_EQ(1, d.results[y]);
      std::vector<uint8_t> want(all.begin() + 300 * y,
                                all.begin() + 300 * (y + 1));
      want.resize(300, kSentinel);
      EXPECT_EQ(want, d.rows[y]) << "row " << y;
    }
  }
}

// Fills of 1 to 4 pixels (shuffled four at a time), some of 5 and 6 or of
// 16 and 17 among them (a four of fills up to 16 stays in the shuffles'
// loop), with no end of line, so that fills reach the row's end exactly,
// one pixel short and one past it (RLE8 carries, RLE4 cuts within the
// slack or fails); the input cut so that eight or sixteen codes end
// exactly at its end, one byte short, or one past. Blocks after a longer
// fill start at every phase.
TEST(RleEngine, ShuffledShortFills) {
  struct Case {
    const char* label;
    uint32_t width;
    // One in this many fills is of longer to longer + spread - 1 pixels;
    // 0: none.
    uint32_t longOneIn;
    uint32_t longer;
    uint32_t spread;
  };
  const Case cases[] = {
      {"narrow rows, fills of 1 to 4", 13, 0, 0, 1},
      {"narrow rows, some fills of 5 and 6", 40, 6, 5, 2},
      {"wide rows, fills of 1 to 4", 301, 0, 0, 1},
      {"wide rows, some fills of 5 and 6", 300, 9, 5, 2},
      {"wide rows, some fills of 16 and 17", 300, 7, 16, 2},
      {"rows of 256, a fill of 5 or 6 in every other block", 256, 16, 5, 2},
      {"rows of 1000, a fill of 16 or 17 in every other block", 1000, 16, 16,
       2},
      // Blocks of 128 pixels, the last one starting 127 pixels before the
      // row's end.
      {"rows of 1023, fills of 16 alone", 1023, 1, 16, 1},
  };
  for (uint16_t bitCount : {uint16_t{8}, uint16_t{4}}) {
    for (const Case& k : cases) {
      const uint32_t height = 6;
      RowWriter w(bitCount, k.width);
      while (w.row.size() < size_t{k.width} * height) {
        const uint32_t pick = w.next();
        uint32_t n = 1 + pick % 4;
        if (k.longOneIn != 0 && (pick >> 4) % k.longOneIn == 0)
          n = k.longer + (pick >> 2) % k.spread;
        w.fill(n);
      }
      // Up to 33: sixteen codes (32 bytes) ending at the input's end too.
      for (uint32_t cut = 0; cut <= 33; ++cut) {
        SCOPED_TRACE(std::to_string(bitCount) + " bits, " + k.label +
                     ", input cut by " + std::to_string(cut));
        std::vector<uint8_t> codes(w.codes.begin(), w.codes.end() - cut);
        const Decoded d = decodeOnEveryLoop(bitCount, k.width, height, codes);
        if (bitCount != 8 || cut != 0)
          continue;
        // RLE8 carries what reaches past a row: the pixels run on.
        for (uint32_t y = 0; y < 2 * height; ++y) {
          const auto from = w.row.begin() + size_t{k.width} * (y % height);
          std::vector<uint8_t> want(from, from + k.width);
          want.resize(decodedRowBytes(k.width, 8), kSentinel);
          ASSERT_EQ(1, d.results[y]) << "row " << y;
          ASSERT_EQ(want, d.rows[y]) << "row " << y;
        }
      }
    }
  }
}

// Sixteen fills whose counts come to each side of every 64-pixel step of
// a group (64, 65, 128, 129, 192, 193), to 254 (a group's most), 255, and
// past 255 by what wraps to a count a group holds (1, 64) unless the sum
// saturates; a skipped delta at every place among sixteen fills; rows that
// end where a group ends, one pixel before and one after.
TEST(RleEngine, GroupsOfSixteenFills) {
  struct Case {
    const char* label;
    uint32_t width;
    std::vector<uint32_t> counts;  // repeated; 0 stands for a delta
  };
  // Sixteen fills of base pixels, the last one longer by extra.
  const auto sixteen = [](uint32_t base, uint32_t extra) {
    std::vector<uint32_t> counts(16, base);
    counts[15] += extra;
    return counts;
  };
  std::vector<Case> cases = {
      {"sixteen fills of 64 pixels", 1000, sixteen(4, 0)},
      {"sixteen fills of 65 pixels", 1000, sixteen(4, 1)},
      {"sixteen fills of 128 pixels", 1000, sixteen(8, 0)},
      {"sixteen fills of 129 pixels", 1000, sixteen(8, 1)},
      {"sixteen fills of 192 pixels", 1000, sixteen(12, 0)},
      {"sixteen fills of 193 pixels", 1000, sixteen(12, 1)},
      {"sixteen fills of 254 pixels", 1000, sixteen(15, 14)},
      {"sixteen fills of 255 pixels", 1000, sixteen(15, 15)},
      {"sixteen fills of 257 pixels", 1000, sixteen(16, 1)},
      {"sixteen fills of 320 pixels", 1000, sixteen(20, 0)},
      {"rows of one group's 64 pixels", 64, sixteen(4, 0)},
      {"rows of 63", 63, sixteen(4, 0)},
      {"rows of 65", 65, sixteen(4, 0)},
      {"rows of 640", 640, sixteen(4, 0)},
      {"rows of 641", 641, sixteen(4, 0)},
      {"rows of 254", 254, sixteen(15, 14)},
      {"rows of 253", 253, sixteen(15, 14)},
      {"rows of 508", 508, sixteen(15, 14)},
      {"rows of 509", 509, sixteen(15, 14)},
      // The second group starts 253 pixels before the row's end.
      {"rows of 507", 507, sixteen(15, 14)},
  };
  for (uint32_t at = 0; at < 17; ++at) {
    std::vector<uint32_t> counts(17, 1);
    counts[at] = 0;
    cases.push_back({"a delta among sixteen fills", 700, counts});
  }
  for (uint16_t bitCount : {uint16_t{8}, uint16_t{4}}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::to_string(bitCount) + " bits, " + k.label + ", width " +
                   std::to_string(k.width));
      const uint32_t height = 5;
      RowWriter w(bitCount, k.width);
      for (size_t i = 0; w.row.size() < size_t{k.width} * height; ++i) {
        const uint32_t n = k.counts[i % k.counts.size()];
        if (n == 0)
          w.codes.insert(w.codes.end(), {0, 2, 1, 0});
        else
          w.fill(n);
      }
      const Decoded d = decodeOnEveryLoop(bitCount, k.width, height, w.codes);
      if (bitCount != 8)
        continue;
      // RLE8 carries what reaches past a row: the pixels run on.
      for (uint32_t y = 0; y < height; ++y) {
        const auto from = w.row.begin() + size_t{k.width} * y;
        std::vector<uint8_t> want(from, from + k.width);
        want.resize(decodedRowBytes(k.width, 8), kSentinel);
        ASSERT_EQ(1, d.results[y]) << "row " << y;
        ASSERT_EQ(want, d.rows[y]) << "row " << y;
      }
    }
  }
}

// Rows written in 32-byte steps, in the scratch row and its copy or in
// clamped stores straight into the caller's row: widths and partly written
// rows (an end of bitmap after a fill) around every step, so a step that
// starts before the row or writes past what was decoded shows against the
// other loops.
TEST(RleEngine, PartRowsAroundEveryStoreStep) {
  for (uint16_t bitCount : {uint16_t{8}, uint16_t{4}}) {
    for (uint32_t width : {1u, 2u, 31u, 32u, 33u, 63u, 64u, 65u, 97u, 600u}) {
      SCOPED_TRACE(std::to_string(bitCount) + " bits, width " +
                   std::to_string(width));
      RowWriter w(bitCount, width);
      std::vector<std::vector<uint8_t>> rows;
      rows.push_back(w.finish());
      w.fill(std::min(width, 7u));
      rows.push_back(w.finish());
      for (uint32_t n : {31u, 32u, 33u, 64u, 65u}) {
        if (n >= width)
          continue;
        // n pixels, then the end of the bitmap: the rest stays as it was.
        w.fill(n);
        w.codes.insert(w.codes.end(), {0, 1});
        const uint32_t height = static_cast<uint32_t>(rows.size()) + 1;
        std::vector<uint8_t> codes = w.codes;
        const Decoded d = decodeOnEveryLoop(bitCount, width, height, codes);
        for (uint32_t y = 0; y + 1 < height; ++y)
          ASSERT_EQ(rows[y], d.rows[y]) << "row " << y;
        std::vector<uint8_t> partial = w.row;
        partial.resize(decodedRowBytes(width, bitCount), kSentinel);
        EXPECT_EQ(partial, d.rows[height - 1]) << "fill of " << n;
        w.codes.resize(w.codes.size() - 2 - 2);
        w.row.clear();
      }
      const uint32_t height = static_cast<uint32_t>(rows.size());
      const Decoded d = decodeOnEveryLoop(bitCount, width, height, w.codes);
      for (uint32_t y = 0; y < 2 * height; ++y) {
        ASSERT_EQ(1, d.results[y]) << "row " << y;
        ASSERT_EQ(rows[y % height], d.rows[y]) << "row " << y;
      }
    }
  }
}

// readImage of a large image whose rows of long runs go straight into the
// caller's rows, among rows of shorter runs that go through the scratch
// row: the same rows as readRow gives, each in its place.
TEST(RleEngine, LargeImageRowsOfLongAndShortRuns) {
  const uint32_t width = 4096;
  const uint32_t height = 2048;
  for (uint16_t bitCount : {uint16_t{8}, uint16_t{4}}) {
    SCOPED_TRACE(std::to_string(bitCount) + " bits");
    RowWriter w(bitCount, width);
    std::vector<std::vector<uint8_t>> rows;
    for (uint32_t y = 0; y < height; ++y) {
      // Runs of 255 (flat), of 100, and of 8 pixels.
      const uint32_t run = y % 3 == 0 ? 255 : y % 3 == 1 ? 100 : 8;
      while (w.row.size() + run <= width)
        w.fill(run);
      rows.push_back(w.finish());
    }
    const std::vector<uint8_t> file =
        buildBmp(rleOptions(bitCount), width, height, w.codes);
    ReaderHarness image(file);
    ASSERT_EQ(1, image.open());
    const uint32_t outRowBytes = decodedRowBytes(width, bitCount);
    std::vector<uint8_t> pixels(size_t{outRowBytes} * height, kSentinel);
    ASSERT_EQ(1, image.reader->readImage(0, pixels.data()));
    for (uint32_t y = 0; y < height; ++y) {
      const uint8_t* at = pixels.data() + size_t{height - 1 - y} * outRowBytes;
      ASSERT_EQ(rows[y], std::vector<uint8_t>(at, at + outRowBytes))
          << "row " << y;
    }
  }
}

// The chunk holds min(65500 / fileRowBytes, height) stored rows: the first
// row's read asks for exactly that, around the height where the two meet.
TEST(RleEngine, ChunkSizing) {
  for (uint16_t bitCount : {uint16_t{8}, uint16_t{4}}) {
    for (uint32_t width : {100u, 999u, 40000u}) {
      const uint32_t fileRowBytes = storedRowBytes(width, bitCount);
      const uint32_t fit = std::max(1u, 65500 / fileRowBytes);
      for (uint32_t height : {fit - 1, fit, fit + 1, 1u, 2u}) {
        if (height == 0)
          continue;
        SCOPED_TRACE(std::to_string(bitCount) + " bits, width " +
                     std::to_string(width) + ", height " +
                     std::to_string(height));
        RowWriter w(bitCount, width);
        w.finish();
        w.codes.insert(w.codes.end(), {0, 1});
        ReaderHarness h(buildBmp(rleOptions(bitCount), width, height, w.codes));
        ASSERT_EQ(1, h.open());
        h.stream.clearCalls();
        GuardedBuffer row(decodedRowBytes(width, bitCount));
        ASSERT_EQ(1, h.reader->readRow(0, row.data()));
        const auto reads = h.stream.callsOf(StreamCall::kRead);
        ASSERT_FALSE(reads.empty());
        EXPECT_EQ(std::min(fit, height) * fileRowBytes, reads[0].a);
      }
    }
  }
}

}  // namespace
}  // namespace qztest
