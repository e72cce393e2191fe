// The colour table open reads: how many entries, from where, how they are
// stored, and the colour model that 1-bit tables give.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qzfiler/interfaces/Tags.h"
#include "tests/support/BmpBuilder.h"
#include "tests/support/Formats.h"
#include "tests/support/MemoryStream.h"
#include "tests/support/ReaderHarness.h"

namespace {

using qztest::bitFieldOptions;
using qztest::BmpOptions;
using qztest::formatOptions;
using qztest::ReaderHarness;
using qztest::StreamCall;

// A palette whose every byte differs from its neighbours and from zero.
std::vector<uint32_t> distinctPalette(uint32_t entries) {
  std::vector<uint32_t> palette;
  for (uint32_t i = 0; i < entries; ++i) {
    const uint32_t b = (i * 3 + 1) & 0xFF, g = (i * 3 + 2) & 0xFF,
                   r = (i * 3 + 3) & 0xFF;
    palette.push_back((r << 16) | (g << 8) | (b ? b : 0x80));
  }
  return palette;
}

std::vector<uint8_t> build(const BmpOptions& o) {
  const uint32_t colours = o.bitCount <= 8 ? 1u << o.bitCount : 0;
  return qztest::buildBmp(o, qztest::makePicture(5, 2, colours));
}

// The 768 bytes ColorMap should hold: the first entries of the palette,
// blue first, 3 bytes each, and zeros after them.
std::vector<uint8_t> expectedTable(const std::vector<uint32_t>& palette,
                                   uint32_t entries) {
  std::vector<uint8_t> table(768, 0);
  for (uint32_t i = 0; i < entries; ++i) {
    table[3 * i] = static_cast<uint8_t>(palette[i]);
    table[3 * i + 1] = static_cast<uint8_t>(palette[i] >> 8);
    table[3 * i + 2] = static_cast<uint8_t>(palette[i] >> 16);
  }
  return table;
}

std::vector<uint8_t> colorMapOf(ImageFileReader& reader) {
  TagValue value{};
  EXPECT_EQ(reader.getTag(qztag::ColorMap, &value), 1);
  if (value.pointer == nullptr)
    return {};
  const auto* bytes = static_cast<const uint8_t*>(value.pointer);
  return std::vector<uint8_t>(bytes, bytes + 768);
}

int photometricOf(ImageFileReader& reader) {
  TagValue value{};
  EXPECT_EQ(reader.getTag(qztag::PhotometricInterpretation, &value), 1);
  return value.intValue;
}

// The entry count is colorsUsed when it is in 1 .. 2^bitCount and the full
// 2^bitCount otherwise; three times colorsUsed wrapping to a small number
// does not shorten the table.
TEST(BmpColorTable, EntryCountFollowsColorsUsed) {
  struct Case {
    uint16_t bitCount;
    uint32_t colorsUsed;
    uint32_t entries;
  };
  const Case cases[] = {
      {8, 0, 256},
      {8, 1, 1},
      {8, 2, 2},
      {8, 255, 255},
      {8, 256, 256},
      {8, 257, 256},
      {8, 300, 256},
      {8, 0xFFFFFFFF, 256},
      {8, 0x55555556, 256},
      {8, 0x80000000, 256},
      {8, 0x80000001, 256},
      {4, 0, 16},
      {4, 3, 3},
      {4, 16, 16},
      {4, 17, 16},
      {4, 0x55555556, 16},
      {2, 0, 4},
      {2, 3, 3},
      {2, 5, 4},
      {1, 0, 2},
      {1, 2, 2},
      {1, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bitCount) + "-bit, colorsUsed " +
                 std::to_string(c.colorsUsed));
    BmpOptions o = formatOptions(c.bitCount);
    o.palette = distinctPalette(1u << c.bitCount);
    o.colorsUsed = c.colorsUsed;
    ReaderHarness h(build(o));
    ASSERT_EQ(h.open(), 1);
    int entryReads = 0;
    int stepsOver = 0;
    for (const StreamCall& call : h.stream.calls()) {
      entryReads += call.kind == StreamCall::kRead && call.a == 3;
      stepsOver += call.kind == StreamCall::kSeek && call.a == 1 && call.b == 1;
    }
    EXPECT_EQ(entryReads, int(c.entries));
    EXPECT_EQ(stepsOver, int(c.entries));
    if (c.bitCount > 1) {
      EXPECT_EQ(colorMapOf(*h.reader), expectedTable(o.palette, c.entries));
    }
  }
}

// Entries are kept as blue, green, red; the fourth byte of each info-header
// entry is stepped over, and a table shorter than 256 entries is followed by
// zeros even where the file holds more entries.
TEST(BmpColorTable, ColorMapHoldsTheEntriesReadAndZeros) {
  struct Case {
    const char* label;
    uint16_t bitCount;
    bool core;
    std::optional<uint32_t> colorsUsed;
    uint32_t entries;
  };
  const Case cases[] = {
      {"8-bit full table", 8, false, std::nullopt, 256},
      {"8-bit, colorsUsed 2", 8, false, 2u, 2},
      {"4-bit", 4, false, std::nullopt, 16},
      {"4-bit, colorsUsed 5", 4, false, 5u, 5},
      {"2-bit", 2, false, std::nullopt, 4},
      {"core 8-bit", 8, true, std::nullopt, 256},
      {"core 4-bit", 4, true, std::nullopt, 16},
      {"core 2-bit", 2, true, std::nullopt, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    BmpOptions o = formatOptions(c.bitCount);
    o.core = c.core;
    o.palette = distinctPalette(1u << c.bitCount);
    o.colorsUsed = c.colorsUsed;
    std::vector<uint8_t> bytes = build(o);
    if (!c.core) {
      // Mark every entry's fourth byte; none of them may reach the table.
      for (uint32_t i = 0; i < o.palette.size(); ++i)
        bytes[54 + 4 * i + 3] = 0xEE;
    }
    ReaderHarness h(bytes);
    ASSERT_EQ(h.open(), 1);
    EXPECT_EQ(photometricOf(*h.reader), qztag::kPhotometricPalette);
    EXPECT_EQ(colorMapOf(*h.reader), expectedTable(o.palette, c.entries));
  }
}

// A 1-bit table is reduced to a colour model by comparing the first (blue)
// bytes of entries 0 and 1, and is not kept.
TEST(BmpColorTable, OneBitTablesGiveAPhotometricAndNoColorMap) {
  struct Case {
    const char* label;
    std::vector<uint32_t> palette;
    std::optional<uint32_t> colorsUsed;
    bool core;
    int photometric;
  };
  const Case cases[] = {
      {"black, white", {0x000000, 0xFFFFFF}, std::nullopt, false, 1},
      {"white, black", {0xFFFFFF, 0x000000}, std::nullopt, false, 0},
      {"blue bytes decide, 0x10 < 0x20",
       {0xFFFF10, 0x000020},
       std::nullopt,
       false,
       1},
      {"blue bytes decide, 0xFF > 0",
       {0x0000FF, 0xFFFF00},
       std::nullopt,
       false,
       0},
      {"equal blue bytes", {0x100005, 0x200005}, std::nullopt, false, 0},
      {"blue bytes 0x7F < 0x80", {0x00007F, 0x000080}, std::nullopt, false, 1},
      {"core black, white", {0x000000, 0xFFFFFF}, std::nullopt, true, 1},
      {"core white, black", {0xFFFFFF, 0x000000}, std::nullopt, true, 0},
      // Only entry 0 is read; entry 1 of the zero-filled table is 0.
      {"colorsUsed 1, black", {0x000000, 0xFFFFFF}, 1u, false, 0},
      {"colorsUsed 1, blue 5", {0x000005, 0xFFFFFF}, 1u, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    BmpOptions o = formatOptions(1);
    o.core = c.core;
    o.palette = c.palette;
    o.colorsUsed = c.colorsUsed;
    ReaderHarness h(build(o));
    ASSERT_EQ(h.open(), 1);
    EXPECT_EQ(photometricOf(*h.reader), c.photometric);
    TagValue value = qztest::sentinelCell();
    ASSERT_EQ(h.reader->getTag(qztag::ColorMap, &value), 1);
    EXPECT_EQ(value.pointer, nullptr);
  }
}

// After the larger known info headers the table follows the whole header;
// after other sizes it is read from offset 54, right after the 40 bytes
// that are used.
TEST(BmpColorTable, LargerHeadersKeepTheirTableAfterTheHeader) {
  struct Case {
    uint32_t headerSize;
    uint16_t bitCount;
    uint32_t compression;
  };
  const Case cases[] = {
      {52, 8, 0},  {56, 8, 0},  {64, 4, 0},  {108, 8, 0},
      {108, 4, 0}, {108, 2, 0}, {124, 8, 0}, {124, 4, 0},
      {108, 8, 1}, {124, 4, 2}, {124, 8, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.headerSize) + " bytes, " +
                 std::to_string(c.bitCount) + "-bit, compression " +
                 std::to_string(c.compression));
    BmpOptions o = formatOptions(c.bitCount, c.compression);
    o.headerSize = c.headerSize;
    o.palette = distinctPalette(1u << c.bitCount);
    const qztest::Picture picture =
        c.compression == 1 || c.compression == 2
            ? qztest::makeRunPicture(5, 4, 1u << c.bitCount)
            : qztest::makePicture(5, 4, 1u << c.bitCount);
    std::vector<uint8_t> bytes = qztest::buildBmp(o, picture);
    // Bytes of the header past its first 40 that a table read from offset
    // 54 would take for colours.
    for (uint32_t at = 54; at < 14 + c.headerSize; ++at)
      bytes[at] = 0x5A;
    ReaderHarness h(bytes);
    ASSERT_EQ(h.open(), 1);
    EXPECT_EQ(colorMapOf(*h.reader),
              expectedTable(o.palette, 1u << c.bitCount));
  }

  // Short OS/2 2.x headers and sizes no writer we know uses: the table
  // follows the header as well, never a fixed offset inside it.
  for (uint32_t headerSize :
       {16u, 20u, 24u, 36u, 39u, 41u, 44u, 48u, 100u, 128u}) {
    SCOPED_TRACE(std::to_string(headerSize) + " bytes");
    BmpOptions o = formatOptions(4);
    o.headerSize = headerSize;
    o.palette = distinctPalette(16);
    std::vector<uint8_t> bytes = build(o);
    // Whatever lies at 54 is not the table unless the header ends there.
    for (uint32_t at = 54; at < 14 + headerSize; ++at)
      bytes[at] = 0x5A;
    ReaderHarness h(bytes);
    ASSERT_EQ(h.open(), 1);
    EXPECT_EQ(colorMapOf(*h.reader), expectedTable(o.palette, 16));
  }
}

// A table is read whatever the compression, so palette images with
// compression 3 read a table and no masks.
TEST(BmpColorTable, BitFieldCompressionWithAPaletteReadsTheTable) {
  BmpOptions o = formatOptions(8, 3);
  o.palette = distinctPalette(256);
  o.colorsUsed = 3;
  ReaderHarness h(build(o));
  ASSERT_EQ(h.open(), 1);
  EXPECT_EQ(photometricOf(*h.reader), qztag::kPhotometricPalette);
  EXPECT_EQ(colorMapOf(*h.reader), expectedTable(o.palette, 3));
  EXPECT_EQ(h.calls().size(), 5u + 2 * 3 + 1);
}

}  // namespace
