// Run-length rows whose codes reach past the bytes buffered at the row's
// start: the buffer is topped up in mid-row while the stream has more, so
// only a row cut by the end of the input fails, and codes that write no
// pixels never make a row read on for ever.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qzfiler/qzbmprd/BmpFileAnalyzer.h"
#include "tests/support/BmpBuilder.h"
#include "tests/support/CodeCases.h"
#include "tests/support/Formats.h"
#include "tests/support/Guarded.h"

namespace qztest {
namespace {

// Codes of rows of one-pixel fills (the most code bytes a row can take
// without literal runs), each row ended by an end of line, and the rows
// they give, bottom row first.
struct FillRows {
  std::vector<uint8_t> codes;
  std::vector<std::vector<uint8_t>> rows;
};

FillRows noiseFills(uint16_t bitCount, uint32_t width, uint32_t height) {
  FillRows f;
  uint32_t state = width * 7919u + height;
  for (uint32_t y = 0; y < height; ++y) {
    std::vector<uint8_t> row(decodedRowBytes(width, bitCount), kSentinel);
    for (uint32_t x = 0; x < width; ++x) {
      state = state * 1664525u + 1013904223u;
      const uint8_t v = static_cast<uint8_t>(state >> 24);
      f.codes.push_back(1);
      f.codes.push_back(v);
      row[x] = bitCount == 8 ? v : static_cast<uint8_t>(v >> 4);
    }
    f.codes.push_back(0);
    f.codes.push_back(0);
    f.rows.push_back(row);
  }
  return f;
}

TEST(RleMidRow, NoiseRowsLongerThanTheChunkDecode) {
  for (uint16_t bitCount : {uint16_t{8}, uint16_t{4}}) {
    // Narrow rows, rows wide enough for the unchecked loops, and rows so
    // wide that the chunk holds one stored row.
    for (uint32_t width : {1u, 2u, 3u, 5u, 31u, 64u, 300u, 1000u, 40000u}) {
      for (uint32_t height : {1u, 2u, 3u, 7u}) {
        SCOPED_TRACE(std::to_string(bitCount) + " bits, " +
                     std::to_string(width) + "x" + std::to_string(height));
        const FillRows f = noiseFills(bitCount, width, height);
        auto h = openedReader(
            buildBmp(rleOptions(bitCount), width, height, f.codes));
        ASSERT_TRUE(h);
        for (int pass = 0; pass < 2; ++pass) {
          for (uint32_t y = 0; y < height; ++y) {
            GuardedBuffer row(decodedRowBytes(width, bitCount));
            ASSERT_EQ(1, h->reader->readRow(y, row.data())) << "row " << y;
            ASSERT_TRUE(row.guardsIntact());
            ASSERT_EQ(f.rows[y], row.contents()) << "row " << y;
          }
        }
      }
    }
  }
}

// Rows the old single refill refused, and rows cut by the end of the input
// that still fail.
TEST(RleMidRow, HandWrittenCodes) {
  const CodeCase cases8[] = {
      // One row of 3: a 4-byte chunk, shorter than the literal run's code.
      {"3x1 literal run of 3",
       3,
       1,
       {0x00, 0x03, 0x02, 0x02, 0x00, 0x00, 0x00, 0x01},
       {{1, {2, 2, 0}}}},
      {"fills past an 8-byte chunk",
       5,
       1,
       {0x01, 0x01, 0x01, 0x02, 0x01, 0x03, 0x01, 0x04, 0x01, 0x05},
       {{1, {1, 2, 3, 4, 5}}}},
      {"a delta's offsets past the chunk",
       5,
       1,
       {0x02, 0x01, 0x01, 0x02, 0x01, 0x03, 0x00, 0x02, 0x05, 0x05, 0x01, 0x04},
       {{1, {1, 1, 2, 3, 4}}}},
      {"fills past the chunk, cut by the end of the input",
       5,
       1,
       {0x01, 0x01, 0x01, 0x02, 0x01, 0x03, 0x01, 0x04, 0x01},
       {{0, {}}}},
      {"literal run's bytes past the chunk, cut by the end of the input",
       5,
       1,
       {0x01, 0x01, 0x01, 0x02, 0x00, 0x03, 0x03, 0x04},
       {{0, {}}}},
      // 20 end-of-line escapes fill a 32-byte chunk: nothing was written,
      // so the row does not read on and fails.
      {"20 skipped end-of-lines beyond a 32-byte chunk",
       5,
       4,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x07},
       {{0, {}}, {1, {7, 7, 7, 7, 7}}}},
      // 14 skipped ends of line, then exactly the padding and an end of
      // line at the chunk's end: the row starts again and reads on.
      {"padding restart at the chunk's end",
       5,
       4,
       {0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
        0,    0,    0,    0,    0,    0,    0x03, 0x06, 0x00, 0x00, 0x01,
        0x02, 0x01, 0x03, 0x01, 0x04, 0x01, 0x05, 0x01, 0x06},
       {{1, {2, 3, 4, 5, 6}}}},
  };
  for (const CodeCase& k : cases8)
    runCodeCase(8, k);
  const CodeCase cases4[] = {
      {"fills past a 4-byte chunk",
       5,
       1,
       {0x01, 0x10, 0x01, 0x20, 0x01, 0x30, 0x01, 0x40, 0x01, 0x50},
       {{1, {1, 2, 3, 4, 5}}}},
      {"absolute run's bytes past the chunk",
       7,
       1,
       {0x01, 0x10, 0x00, 0x06, 0x23, 0x45, 0x67, 0x00},
       {{1, {1, 2, 3, 4, 5, 6, 7}}}},
      {"absolute run cut by the end of the input",
       7,
       1,
       {0x01, 0x10, 0x00, 0x06, 0x23, 0x45},
       {{0, {}}}},
  };
  for (const CodeCase& k : cases4)
    runCodeCase(4, k);
}

// A stream that gives the file's bytes and then a pattern for ever: every
// read is whole, so the input never ends.
class EndlessStream : public HostStream {
 public:
  EndlessStream(std::vector<uint8_t> file, std::vector<uint8_t> tail)
      : file(std::move(file)), tail(std::move(tail)) {}
  int open(int) override { return 1; }
  int read(void* buffer, unsigned count) override {
    auto* out = static_cast<uint8_t*>(buffer);
    for (unsigned i = 0; i < count; ++i, ++pos)
      out[i] = pos < file.size() ? file[pos]
                                 : tail[(pos - file.size()) % tail.size()];
    bytesRead += count;
    return static_cast<int>(count);
  }
  int seek(unsigned offset, int origin) override {
    pos = origin == 0 ? offset : pos + offset;
    return 1;
  }
  void close() override {}
  uint64_t bytesRead = 0;

 private:
  std::vector<uint8_t> file;
  std::vector<uint8_t> tail;
  uint64_t pos = 0;
};

TEST(RleMidRow, EndlessCodesThatWriteNothingStillEndEveryRow) {
  struct Tail {
    const char* label;
    uint16_t bitCount;
    std::vector<uint8_t> codes;
  };
  const Tail tails[] = {
      {"zeros: ends of line", 8, {0x00}},
      {"zeros: ends of line", 4, {0x00}},
      {"deltas", 8, {0x00, 0x02, 0x01, 0x01}},
      {"deltas", 4, {0x00, 0x02, 0x01, 0x01}},
      // Exactly the padding of a row of 5, then an end of line: the row
      // starts again for ever.
      {"padding restarts", 8, {0x03, 0x06, 0x00, 0x00}},
      {"literal padding restarts",
       8,
       {0x00, 0x03, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00}},
  };
  for (const Tail& t : tails) {
    SCOPED_TRACE(std::string(t.label) + ", " + std::to_string(t.bitCount));
    for (uint32_t height : {1u, 4u}) {
      EndlessStream stream(buildBmp(rleOptions(t.bitCount), 5, height, {}),
                           t.codes);
      qzbmp::BmpFileAnalyzer analyzer;
      std::unique_ptr<ImageFileReader> reader(analyzer.createReader(&stream));
      ASSERT_EQ(1, reader->open(0));
      for (uint32_t y = 0; y < height; ++y) {
        GuardedBuffer row(8);
        EXPECT_EQ(0, reader->readRow(y, row.data()));
        EXPECT_TRUE(row.guardsIntact());
      }
      // A few chunks at most, never an endless read.
      EXPECT_LT(stream.bytesRead, 4096u);
    }
  }
}

}  // namespace
}  // namespace qztest
