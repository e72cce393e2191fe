// Rows stored around the cache (readImage of large images) against rows
// stored through it: the same bytes at every width and output alignment,
// nothing written outside the row, and the same stream calls.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qzfiler/qzbmprd/PixelConvert.h"
#include "tests/support/BmpBuilder.h"
#include "tests/support/ConvertCases.h"
#include "tests/support/FeatureLevels.h"
#include "tests/support/Formats.h"
#include "tests/support/Guarded.h"
#include "tests/support/ReaderHarness.h"

namespace qztest {
namespace {

using qzbmp::PixelFormat;
using qzbmp::RowStores;

// Both ways of storing give the same row, whichever of the caller's bytes
// the row starts at: aligned blocks, a lead of 1 to 7 pixels before the
// first 32-byte boundary, and starts off any 4-byte boundary, which go
// through the cache throughout.
TEST(RowStores, WriteAroundGivesTheCachedRowAtEveryWidthAndOffset) {
  const std::vector<ConvertCase> cases = convertCases();
  const qzbmp::ChannelMasks masks = oddChannelMasks();
  uint32_t state = 777;
  for (const FeatureLevel& level : featureLevels()) {
    for (const ConvertCase& c : cases) {
      const auto bitCount = static_cast<uint16_t>(8 * c.step);
      for (uint32_t width = 0; width <= 70; ++width) {
        std::vector<uint8_t> in(width * c.step);
        for (uint8_t& b : in) {
          state = state * 1664525u + 1013904223u;
          b = static_cast<uint8_t>(state >> 24);
        }
        for (uint32_t offset = 0; offset < 32; ++offset) {
          SCOPED_TRACE(testing::Message()
                       << level.name << " " << c.name << " width " << width
                       << " offset " << offset);
          // 32-byte aligned storage, the row placed offset bytes into it.
          alignas(32) uint8_t cached[4 * 70 + 96];
          alignas(32) uint8_t around[4 * 70 + 96];
          std::fill(std::begin(cached), std::end(cached), 0xCD);
          std::fill(std::begin(around), std::end(around), 0xCD);
          writeRowAt(level.features, bitCount, c.format, RowStores::kCached,
                     masks, in.data(), cached + 32 + offset, width);
          writeRowAt(level.features, bitCount, c.format,
                     RowStores::kWriteAround, masks, in.data(),
                     around + 32 + offset, width);
          for (size_t k = 0; k < sizeof around; ++k) {
            const bool inRow = k >= 32 + offset && k < 32 + offset + 4 * width;
            if (inRow)
              ASSERT_EQ(around[k], cached[k]) << "byte " << k;
            else
              ASSERT_EQ(around[k], 0xCD) << "written outside the row at " << k;
          }
        }
      }
    }
  }
}

// Palette rows expanded from the chunk into the caller's row: the indices a
// plain reading of the packed bits gives, both ways of storing, at every width
// up to a few 128-index blocks and every start from a 32-byte boundary (heads
// of 0 to 28 indices, or starts off any 4-byte boundary), and at widths around
// the 4096 indices a large image's rows are expanded by at a time; nothing
// outside the row written, and only the packed bytes read (their vector is
// exactly that long).
TEST(RowStores, PaletteRowsExpandFromTheChunkAsPacked) {
  std::vector<uint32_t> widths;
  for (uint32_t width = 0; width <= 300; ++width)
    widths.push_back(width);
  for (const uint32_t width :
       {4095u, 4096u, 4097u, 4224u, 8191u, 8192u, 8193u, 8447u, 12289u})
    widths.push_back(width);
  const uint32_t widest = widths.back();
  // 32-byte aligned storage, the row placed offset bytes past its start.
  std::vector<uint8_t> storage(32 + 32 + widest + 64);
  uint8_t* const base =
      storage.data() + (32 - reinterpret_cast<uintptr_t>(storage.data()) % 32);
  const size_t outBytes = 32 + widest + 64;
  uint32_t state = 4242;
  for (const FeatureLevel& level : featureLevels()) {
    for (const int bits : {2, 4}) {
      for (const uint32_t width : widths) {
        const uint32_t packedBytes = (width * bits + 7) / 8;
        std::vector<uint8_t> packed(packedBytes);
        for (uint8_t& b : packed) {
          state = state * 1664525u + 1013904223u;
          b = static_cast<uint8_t>(state >> 24);
        }
        // Pixel x is in the top bits first of byte x / (8 / bits).
        std::vector<uint8_t> expected(width);
        const uint32_t perByte = 8 / bits;
        for (uint32_t x = 0; x < width; ++x)
          expected[x] = static_cast<uint8_t>(
              (packed[x / perByte] >> (8 - bits * (1 + x % perByte))) &
              ((1u << bits) - 1));
        for (const RowStores stores :
             {RowStores::kCached, RowStores::kWriteAround}) {
          for (uint32_t offset = 0; offset < 32; ++offset) {
            if (width > 300 && offset % 4 != 0 && offset != 1)
              continue;
            SCOPED_TRACE(
                testing::Message()
                << level.name << " " << bits << "-bit width " << width
                << " offset " << offset
                << (stores == RowStores::kCached ? " cached" : " around"));
            std::fill(base, base + outBytes, 0xCD);
            uint8_t* row = base + 32 + offset;
            writeRowAt(level.features, static_cast<uint16_t>(bits),
                       PixelFormat::kNone, stores, qzbmp::ChannelMasks{},
                       packed.data(), row, width);
            for (size_t k = 0; k < outBytes; ++k) {
              const bool inRow = k >= 32 + offset && k < 32 + offset + width;
              if (inRow)
                ASSERT_EQ(base[k], expected[k - 32 - offset]) << "byte " << k;
              else
                ASSERT_EQ(base[k], 0xCD) << "written outside the row at " << k;
            }
          }
        }
      }
    }
  }
}

// Images whose stored and decoded rows reach 32 MiB together go around the
// cache in readImage;
// the rows must be those of stacked readRow calls (which keep them cached),
// with the same stream calls, in both row orders and for bit fields.
TEST(RowStores, LargeImagesReadWholeMatchTheirRows) {
  BmpOptions topDown24 = uncompressedOptions(24);
  topDown24.topDown = true;
  BmpOptions topDownFields = bitFieldOptions(32, 0xFF0000, 0xFF00, 0xFF);
  topDownFields.topDown = true;
  BmpOptions topDown4 = uncompressedOptions(4);
  topDown4.topDown = true;
  BmpOptions topDown2 = uncompressedOptions(2);
  topDown2.topDown = true;
  const FormatCase cases[] = {
      {"uncompressed24", uncompressedOptions(24)},
      {"uncompressed24 top-down", topDown24},
      {"uncompressed32", uncompressedOptions(32)},
      {"bitFields565", bitFieldOptions(16, 0xF800, 0x7E0, 0x1F)},
      {"bitFields32 top-down", topDownFields},
      {"uncompressed4", uncompressedOptions(4)},
      {"uncompressed2", uncompressedOptions(2)},
      {"uncompressed4 top-down", topDown4},
      {"uncompressed2 top-down", topDown2},
  };
  for (const FormatCase& f : cases) {
    SCOPED_TRACE(f.name);
    // Just over 32 MiB of stored and decoded rows; an odd width so that the
    // last pixels of each row fall outside the vector blocks, and for
    // palette rows a width of 4 mod 32 so that their starts take every head.
    const bool palette = f.options.bitCount <= 8;
    const uint32_t width = palette ? 8196 : 2051;
    const uint32_t storedRowBytes = (width * f.options.bitCount + 31) / 32 * 4;
    const uint32_t height =
        (32u << 20) /
            (storedRowBytes + decodedRowBytes(width, f.options.bitCount)) +
        1;
    const Picture p = makePicture(width, height, pictureColours(f.options), 41);
    const std::vector<uint8_t> file = buildBmp(f.options, p);
    const uint32_t outRowBytes = decodedRowBytes(width, f.options.bitCount);
    ASSERT_GE(size_t{outRowBytes + storedRowBytes} * height, size_t{32} << 20);

    auto byRow = openedReader(file);
    ASSERT_TRUE(byRow);
    std::vector<uint8_t> rows(size_t{outRowBytes} * height);
    for (uint32_t i = 0; i < height; ++i)
      ASSERT_EQ(1, byRow->reader->readRow(
                       i, rows.data() + size_t{height - 1 - i} * outRowBytes));

    auto whole = openedReader(file);
    ASSERT_TRUE(whole);
    // Offset by 4 bytes from the allocation's alignment, so every row takes
    // the lead pixels before its aligned blocks.
    GuardedBuffer image(size_t{outRowBytes} * height + 4);
    ASSERT_EQ(1, whole->reader->readImage(0, image.data() + 4));
    EXPECT_TRUE(image.guardsIntact());
    EXPECT_TRUE(image.slice(0, 4) == std::vector<uint8_t>(4, kSentinel))
        << "written before the image";
    EXPECT_TRUE(image.slice(4, rows.size()) == rows);
    EXPECT_EQ(byRow->calls(), whole->calls());
  }
}

}  // namespace
}  // namespace qztest
