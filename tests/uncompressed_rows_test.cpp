// Uncompressed rows: palette rows as stored or expanded to one index a byte,
// deeper pixels converted to RGBA, the backward chunk reads and short files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/BmpBuilder.h"
#include "tests/support/Formats.h"
#include "tests/support/Guarded.h"
#include "tests/support/MemoryStream.h"
#include "tests/support/ReaderHarness.h"

namespace qztest {
namespace {

TEST(UncompressedRows, PicturesRoundTripAtEveryWidth) {
  for (uint16_t bitCount : {1, 2, 4, 8, 16, 24, 32}) {
    for (uint32_t width = 1; width <= 17; ++width) {
      for (uint32_t height : {1u, 2u, 5u}) {
        SCOPED_TRACE("bitCount " + std::to_string(bitCount) + " " +
                     std::to_string(width) + "x" + std::to_string(height));
        const BmpOptions o = uncompressedOptions(bitCount);
        const Picture p =
            makePicture(width, height, pictureColours(o), width * 31 + height);
        auto h = openedReader(buildBmp(o, p));
        ASSERT_TRUE(h);
        for (uint32_t y = 0; y < height; ++y) {
          GuardedBuffer row(decodedRowBytes(width, bitCount));
          ASSERT_EQ(1, h->reader->readRow(y, row.data()));
          ASSERT_TRUE(row.guardsIntact());
          ASSERT_EQ(expectedRow(o, p, y), row.contents()) << "row " << y;
        }
      }
    }
  }
}

// 2- and 4-bit rows are read into the chunk and expanded from there: widths
// on either side of every block the expansion takes (16, 32 and 64
// indices), in both row orders, through readRow and through readImage, with
// the same stream calls either way.
TEST(UncompressedRows, PaletteRowsExpandAtWidthsAroundTheirBlocks) {
  for (uint16_t bitCount : {2, 4}) {
    for (bool topDown : {false, true}) {
      for (uint32_t width : {15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 95u,
                             127u, 128u, 129u, 130u, 131u, 200u}) {
        SCOPED_TRACE(testing::Message() << bitCount << "-bit width " << width
                                        << (topDown ? " top-down" : ""));
        BmpOptions o = uncompressedOptions(bitCount);
        o.topDown = topDown;
        const uint32_t height = 3;
        const Picture p = makePicture(width, height, pictureColours(o), width);
        const std::vector<uint8_t> file = buildBmp(o, p);
        const uint32_t outRowBytes = decodedRowBytes(width, bitCount);
        auto byRow = openedReader(file);
        ASSERT_TRUE(byRow);
        std::vector<uint8_t> rows;
        for (uint32_t y = 0; y < height; ++y) {
          GuardedBuffer row(outRowBytes);
          ASSERT_EQ(1, byRow->reader->readRow(y, row.data()));
          ASSERT_TRUE(row.guardsIntact());
          const std::vector<uint8_t> got = row.contents();
          ASSERT_EQ(expectedRow(o, p, y), got) << "row " << y;
          rows.insert(rows.begin(), got.begin(), got.end());
        }
        auto whole = openedReader(file);
        ASSERT_TRUE(whole);
        GuardedBuffer image(size_t{outRowBytes} * height);
        ASSERT_EQ(1, whole->reader->readImage(0, image.data()));
        EXPECT_TRUE(image.guardsIntact());
        EXPECT_TRUE(image.contents() == rows);
        EXPECT_EQ(byRow->calls(), whole->calls());
      }
    }
  }
}

// Stored bytes written by hand, and what the decoded row must begin with.
struct HandRow {
  const char* name;
  uint16_t bitCount;
  uint32_t width;
  std::vector<uint8_t> stored;
  std::vector<uint8_t> decoded;
};

TEST(UncompressedRows, HandWrittenRowsDecode) {
  const HandRow cases[] = {
      {"4-bit, odd width", 4, 3, {0x12, 0x30, 0x00, 0x00}, {1, 2, 3}},
      {"4-bit, even width", 4, 4, {0xAB, 0xCD, 0x00, 0x00}, {10, 11, 12, 13}},
      {"4-bit, width 1", 4, 1, {0xF0, 0x00, 0x00, 0x00}, {15}},
      {"2-bit", 2, 5, {0x1B, 0xC0, 0x00, 0x00}, {0, 1, 2, 3, 3}},
      {"2-bit, width 1", 2, 1, {0x80, 0x00, 0x00, 0x00}, {2}},
      {"1-bit stays packed",
       1,
       9,
       {0xA5, 0x80, 0x00, 0x00},
       {0xA5, 0x80, 0x00, 0x00}},
      {"8-bit", 8, 3, {7, 200, 255, 0}, {7, 200, 255}},
      // 5-5-5: channels shifted into place, the top bit ignored.
      {"16-bit, all colour bits",
       16,
       1,
       {0xFF, 0x7F, 0, 0},
       {248, 248, 248, 255}},
      {"16-bit, blue bits", 16, 1, {0x1F, 0x00, 0, 0}, {0, 0, 248, 255}},
      {"16-bit, red bits", 16, 1, {0x00, 0x7C, 0, 0}, {248, 0, 0, 255}},
      {"16-bit, green bits", 16, 1, {0xE0, 0x03, 0, 0}, {0, 248, 0, 255}},
      {"16-bit, top bit only", 16, 1, {0x00, 0x80, 0, 0}, {0, 0, 0, 255}},
      {"16-bit, lowest bit of each",
       16,
       2,
       {0x21, 0x04, 0x00, 0x00},
       {8, 8, 8, 255, 0, 0, 0, 255}},
      {"24-bit", 24, 1, {1, 2, 3, 0}, {3, 2, 1, 255}},
      {"24-bit, two pixels",
       24,
       2,
       {1, 2, 3, 4, 5, 6, 0, 0},
       {3, 2, 1, 255, 6, 5, 4, 255}},
      {"32-bit, fourth byte ignored",
       32,
       2,
       {1, 2, 3, 0x77, 9, 8, 7, 0xFF},
       {3, 2, 1, 255, 7, 8, 9, 255}},
  };
  for (const HandRow& c : cases) {
    SCOPED_TRACE(c.name);
    const BmpOptions o = uncompressedOptions(c.bitCount);
    ASSERT_EQ(storedRowBytes(c.width, c.bitCount), c.stored.size());
    auto h = openedReader(buildBmp(o, c.width, 1, c.stored));
    ASSERT_TRUE(h);
    const uint32_t outBytes = decodedRowBytes(c.width, c.bitCount);
    GuardedBuffer row(outBytes);
    ASSERT_EQ(1, h->reader->readRow(0, row.data()));
    EXPECT_TRUE(row.guardsIntact());
    // Palette rows first receive the whole stored row; deeper rows leave
    // everything beyond their pixels alone.
    std::vector<uint8_t> expected(outBytes, kSentinel);
    if (c.bitCount <= 8)
      std::copy(c.stored.begin(), c.stored.end(), expected.begin());
    std::copy(c.decoded.begin(), c.decoded.end(), expected.begin());
    EXPECT_EQ(expected, row.contents());
  }
}

TEST(UncompressedRows, OneRowImageIsReadFromItsPixelOffset) {
  const BmpOptions o = uncompressedOptions(24);
  auto h = openedReader(buildBmp(o, 1, 1, {1, 2, 3, 0}));
  ASSERT_TRUE(h);
  ASSERT_EQ(54u, pixelOffsetOf(o));
  h->stream.clearCalls();
  GuardedBuffer row(4);
  ASSERT_EQ(1, h->reader->readRow(0, row.data()));
  const auto reads = h->stream.callsOf(StreamCall::kRead);
  const auto seeks = h->stream.callsOf(StreamCall::kSeek);
  ASSERT_EQ(1u, reads.size());
  EXPECT_EQ(4u, reads[0].a);
  ASSERT_FALSE(seeks.empty());
  EXPECT_EQ(54u, seeks.back().a);
  EXPECT_EQ(0, seeks.back().b);
  EXPECT_EQ((std::vector<uint8_t>{3, 2, 1, 255}), row.contents());
}

// Palette rows cost one seek to the stored row and one read each, from the
// last stored row backwards.
TEST(UncompressedRows, PaletteRowsSeekToEachStoredRow) {
  for (uint16_t bitCount : {1, 2, 4, 8}) {
    SCOPED_TRACE("bitCount " + std::to_string(bitCount));
    const BmpOptions o = uncompressedOptions(bitCount);
    const uint32_t width = 37, height = 6;
    const Picture p = makePicture(width, height, pictureColours(o), 6);
    auto h = openedReader(buildBmp(o, p));
    ASSERT_TRUE(h);
    const uint32_t fileBytes = storedRowBytes(width, bitCount);
    for (uint32_t i = 0; i < height; ++i) {
      h->stream.clearCalls();
      GuardedBuffer row(decodedRowBytes(width, bitCount));
      ASSERT_EQ(1, h->reader->readRow(i, row.data()));
      const uint32_t stored = height - 1 - i;
      std::vector<std::string> expected;
      if (i == 0)
        expected.push_back(
            "seek(" + std::to_string(pixelOffsetOf(o) + fileBytes * height) +
            ",0)");
      expected.push_back("seek(" +
                         std::to_string(pixelOffsetOf(o) + fileBytes * stored) +
                         ",0)");
      expected.push_back("read(" + std::to_string(fileBytes) +
                         ")=" + std::to_string(fileBytes));
      EXPECT_EQ(expected, describeAll(h->stream.calls())) << "row " << i;
      EXPECT_EQ(expectedRow(o, p, i), row.contents());
    }
  }
}

// Deeper rows are read backwards in whole chunks: a full chunk while the
// stream offset exceeds the chunk size, then exactly the rows left.
struct ChunkCase {
  const char* name;
  uint32_t pixelOffset;
  uint32_t height;
  // Rows whose call reads, with the offset and size of each read.
  std::vector<uint32_t> readingRows;
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> sizes;
};

TEST(UncompressedRows, ChunksAreReadBackwardsFromTheEnd) {
  // Width 100 at 24 bits: 300 bytes a stored row, 218 rows a chunk.
  const uint32_t kChunk = 218 * 300;
  const ChunkCase cases[] = {
      {"pixel data at 54",
       54,
       500,
       {0, 218, 436},
       {54 + 500 * 300 - kChunk, 54 + 500 * 300 - 2 * kChunk, 54},
       {kChunk, kChunk, 64 * 300}},
      // The stream offset still exceeds the chunk size when fewer rows than
      // a chunk remain: a full chunk is read, its leading bytes lying before
      // the pixel data.
      {"pixel data at 70000",
       70000,
       300,
       {0, 218},
       {70000 + 300 * 300 - kChunk, 70000 + 300 * 300 - 2 * kChunk},
       {kChunk, kChunk}},
  };
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(c.name);
    BmpOptions o = uncompressedOptions(24);
    o.pixelOffset = c.pixelOffset;
    const Picture p = makePicture(100, c.height, 0, c.height);
    auto h = openedReader(buildBmp(o, p));
    ASSERT_TRUE(h);
    size_t next = 0;
    for (uint32_t i = 0; i < c.height; ++i) {
      h->stream.clearCalls();
      GuardedBuffer row(400);
      ASSERT_EQ(1, h->reader->readRow(i, row.data())) << "row " << i;
      ASSERT_TRUE(row.guardsIntact());
      ASSERT_EQ(expectedRow(o, p, i), row.contents()) << "row " << i;
      const auto reads = h->stream.callsOf(StreamCall::kRead);
      if (next < c.readingRows.size() && c.readingRows[next] == i) {
        ASSERT_EQ(1u, reads.size()) << "row " << i;
        EXPECT_EQ(c.sizes[next], reads[0].a);
        const auto seeks = h->stream.callsOf(StreamCall::kSeek);
        ASSERT_FALSE(seeks.empty());
        EXPECT_EQ(c.offsets[next], seeks.back().a) << "row " << i;
        EXPECT_EQ(0, seeks.back().b);
        ++next;
      } else {
        ASSERT_TRUE(reads.empty()) << "row " << i;
      }
    }
    EXPECT_EQ(c.readingRows.size(), next);
  }
}

// A file cut short: bottom-up rows are read from the end, so the first row
// delivered is the first to miss its bytes; a top-down file fails at the
// first row that is not fully present.
TEST(UncompressedRows, FilesCutShortFailAtTheRightRow) {
  struct Case {
    uint16_t bitCount;
    bool topDown;
    uint32_t width;
  };
  const Case cases[] = {{1, false, 9},  {4, false, 5},  {8, false, 6},
                        {16, false, 3}, {24, false, 3}, {32, false, 2},
                        {1, true, 9},   {4, true, 5},   {8, true, 6},
                        {16, true, 3},  {24, true, 3},  {32, true, 2}};
  const uint32_t height = 5;
  for (const Case& c : cases) {
    BmpOptions o = uncompressedOptions(c.bitCount);
    o.topDown = c.topDown;
    const Picture p = makePicture(c.width, height, pictureColours(o), 8);
    const std::vector<uint8_t> full = buildBmp(o, p);
    const uint32_t fileBytes = storedRowBytes(c.width, c.bitCount);
    const uint32_t outBytes = decodedRowBytes(c.width, c.bitCount);
    // Keep whole stored rows plus part of the next one.
    for (uint32_t kept = 0; kept < height; ++kept) {
      SCOPED_TRACE("bitCount " + std::to_string(c.bitCount) +
                   (c.topDown ? " top-down" : " bottom-up") + ", rows kept " +
                   std::to_string(kept));
      std::vector<uint8_t> cut(
          full.begin(),
          full.begin() + pixelOffsetOf(o) + kept * fileBytes + fileBytes / 2);
      auto h = openedReader(cut);
      ASSERT_TRUE(h);
      const uint32_t firstFailing = c.topDown ? kept : 0;
      for (uint32_t i = 0; i < height; ++i) {
        GuardedBuffer row(outBytes);
        const int got = h->reader->readRow(i, row.data());
        EXPECT_TRUE(row.guardsIntact());
        if (i < firstFailing) {
          EXPECT_EQ(1, got) << "row " << i;
          EXPECT_EQ(expectedRow(o, p, i), row.contents()) << "row " << i;
        } else if (i == firstFailing) {
          EXPECT_EQ(0, got) << "row " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qztest
