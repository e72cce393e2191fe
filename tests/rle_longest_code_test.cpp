// The longest run code at the very end of the input: the decoders take
// codes without input checks only while the buffer holds the longest code
// whole, so a longest run cut by one byte must fail its row, not be taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/BmpBuilder.h"
#include "tests/support/Formats.h"
#include "tests/support/Guarded.h"
#include "tests/support/ReaderHarness.h"

namespace qztest {
namespace {

struct LongestRunCase {
  const char* label;
  uint16_t bitCount;
  // Data bytes of the longest absolute run (255 pixels) and the pad that
  // follows them: RLE8 255 bytes and a pad byte, RLE4 128 bytes and none.
  uint32_t dataBytes;
  uint32_t padBytes;
  // Bytes dropped from the end of the code.
  uint32_t cut;
  int expected;
};

TEST(RleLongestCode, LongestLiteralRunAtTheEndOfTheInput) {
  const LongestRunCase cases[] = {
      {"RLE8 whole", 8, 255, 1, 0, 1},
      {"RLE8 without its pad byte", 8, 255, 1, 1, 0},
      {"RLE8 two bytes short", 8, 255, 1, 2, 0},
      {"RLE4 whole", 4, 128, 0, 0, 1},
      {"RLE4 one data byte short", 4, 128, 0, 1, 0},
  };
  for (const LongestRunCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Two rows of 255 pixels, so the chunk holds more than the longest
    // code; the row starts right at the run, with no end of line before it.
    std::vector<uint8_t> codes = {0x00, 0xFF};
    std::vector<uint8_t> pixels;
    for (uint32_t i = 0; i < c.dataBytes; ++i)
      codes.push_back(static_cast<uint8_t>(c.bitCount == 8 ? i : 0x1E));
    codes.insert(codes.end(), c.padBytes, 0);
    codes.resize(codes.size() - c.cut);
    ReaderHarness h(buildBmp(rleOptions(c.bitCount), 255, 2, codes));
    ASSERT_EQ(h.open(), 1);
    GuardedBuffer row(256);
    EXPECT_EQ(h.reader->readRow(0, row.data()), c.expected);
    EXPECT_TRUE(row.guardsIntact());
    if (c.expected == 1) {
      for (uint32_t x = 0; x < 255; ++x) {
        const uint8_t want =
            c.bitCount == 8 ? static_cast<uint8_t>(x) : (x & 1 ? 0x0E : 0x01);
        ASSERT_EQ(row.contents()[x], want) << x;
      }
    }
    // Whatever the row gave, the next one stays inside its row.
    h.reader->readRow(1, row.data());
    EXPECT_TRUE(row.guardsIntact());
  }
}

}  // namespace
}  // namespace qztest
