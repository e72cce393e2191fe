// Committed inputs of faults once found, each with what it must give now;
// see tests/regressions/README.md.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qzfiler/interfaces/Tags.h"
#include "tests/support/BmpBuilder.h"
#include "tests/support/Guarded.h"
#include "tests/support/ReaderHarness.h"

#ifndef QZBMP_REGRESSIONS_DIR
#error "QZBMP_REGRESSIONS_DIR names tests/regressions"
#endif

namespace qztest {
namespace {

std::vector<uint8_t> readFile(const std::string& name) {
  std::ifstream in(std::string(QZBMP_REGRESSIONS_DIR) + "/" + name,
                   std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

// A 24-bit bitmap of 20 one-pixel rows cut after 10 of its stored rows
// (picture row y is blue y, green 2y, red 3y). The short backward chunk
// read used to make rows 7-19 come back from the file header's bytes.
TEST(Regressions, ShortChunkRowsKeepTheirOwnNumbers) {
  const std::vector<uint8_t> file = readFile("faults/short-chunk-24bit.bmp");
  ASSERT_EQ(file.size(), 94u);
  ReaderHarness h(file);
  ASSERT_EQ(h.open(), 1);
  for (uint32_t y = 0; y < 20; ++y) {
    SCOPED_TRACE("row " + std::to_string(y));
    GuardedBuffer row(4);
    const int got = h.reader->readRow(y, row.data());
    ASSERT_TRUE(row.guardsIntact());
    if (y < 10) {
      EXPECT_EQ(got, 0);
      EXPECT_EQ(row.contents(), std::vector<uint8_t>(4, kSentinel));
    } else {
      EXPECT_EQ(got, 1);
      EXPECT_EQ(row.contents(),
                (std::vector<uint8_t>{uint8_t(3 * y), uint8_t(2 * y),
                                      uint8_t(y), 255}));
    }
  }
}

// An OS/2 2.x bitmap with a 16-byte header, 4-bit, 4 x 2: its colour
// table follows the header at byte 30. It used to be read as a 40-byte
// header, taking compression and colours from the table.
TEST(Regressions, ShortOs2HeaderTakesItsTableFromAfterTheHeader) {
  ReaderHarness h(readFile("faults/os2-16-byte-header-4bit.bmp"));
  ASSERT_EQ(h.open(), 1);
  TagValue map{};
  ASSERT_EQ(h.reader->getTag(qztag::ColorMap, &map), 1);
  const uint8_t* table = static_cast<const uint8_t*>(map.pointer);
  for (uint32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(table[3 * i], uint8_t(16 * i)) << i;
    EXPECT_EQ(table[3 * i + 1], uint8_t(255 - 16 * i)) << i;
    EXPECT_EQ(table[3 * i + 2], uint8_t(i)) << i;
  }
  GuardedBuffer image(8);
  ASSERT_EQ(h.reader->readImage(0, image.data()), 1);
  // Bottom row first at the lowest address, as for every uncompressed file.
  EXPECT_EQ(image.contents(),
            (std::vector<uint8_t>{15, 14, 13, 12, 1, 2, 3, 4}));
}

// RLE8 codes on a 24-bit header used to open as RGB and deliver palette
// indices one byte a pixel.
TEST(Regressions, RunLengthOnA24BitHeaderIsRefused) {
  ReaderHarness h(readFile("faults/rle8-on-24bit-header.bmp"));
  EXPECT_EQ(h.open(), 0);
}

// RLE8 codes on a 4-bit header are RLE8 codes: the row kernels follow the
// compression, not the bit count (the RLE4 kernels wrote each fill as two
// nibbles, and read on past what the checked loop would).
TEST(Regressions, RunLengthKernelsFollowTheCompression) {
  std::vector<uint8_t> codes;
  for (uint32_t y = 0; y < 4; ++y) {
    for (uint32_t i = 0; i < 100; ++i)
      codes.insert(codes.end(), {3, static_cast<uint8_t>(0x21 + y + i % 7)});
    codes.insert(codes.end(), {0, 0});
  }
  codes.insert(codes.end(), {0, 1});
  BmpOptions eight;
  eight.bitCount = 8;
  eight.compression = 1;
  BmpOptions four = eight;
  four.bitCount = 4;
  ReaderHarness want(buildBmp(eight, 300, 4, codes));
  ReaderHarness got(buildBmp(four, 300, 4, codes));
  ASSERT_EQ(want.open(), 1);
  ASSERT_EQ(got.open(), 1);
  for (uint32_t row = 0; row < 4; ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    std::vector<uint8_t> a(300), b(300);
    ASSERT_EQ(want.reader->readRow(row, a.data()), 1);
    ASSERT_EQ(got.reader->readRow(row, b.data()), 1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a[0], 0x21 + row);
  }
}

}  // namespace
}  // namespace qztest
