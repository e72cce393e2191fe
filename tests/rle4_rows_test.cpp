// RLE4 rows: nibble runs cut at the row's end within its slack, absolute
// runs and their pad bytes, the escapes and hostile codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/BmpBuilder.h"
#include "tests/support/CodeCases.h"
#include "tests/support/Formats.h"
#include "tests/support/Guarded.h"

namespace qztest {
namespace {

// Decodes RLE4 rows from short codes with known pixels, from encoded pictures and from oversized
// or random runs. The codes carry no row number, so rows are read in order and each call goes on
// where the one before stopped. A run that passes the row's end is cut, not carried on as in RLE8,
// and one that passes the slack as well fails the call. S marks a pixel that a call must leave as
// it was.
constexpr int S = kUntouched;

// Width 5 (decoded rows of 8 bytes, a slack of 3) unless a case says
// otherwise; 4 rows, so the chunk buffer of 16 bytes holds all the codes.
// How many bytes a run consumed shows in what the next code decodes.
TEST(Rle4Rows, HandWrittenCodes) {
  // Each case holds a label, the width, the height, the codes, and the result and pixels of the
  // first calls in order. Absolute data fills an even number of bytes: 5 nibbles take 3 bytes and
  // a pad, 3 nibbles take 2 bytes and no pad. With 2 pixels written at width 5, 8 - 2 = 6 still
  // fit, so a run of 6 gives 2, 3, 2 and drops the rest, while a run of 7 fails.
  const CodeCase cases[] = {
      {"encoded run, then the end of line is skipped by the next call",
       5,
       4,
       {0x05, 0x12, 0x00, 0x00, 0x05, 0x34},
       {{1, {1, 2, 1, 2, 1}}, {1, {3, 4, 3, 4, 3}}}},
      {"absolute run of 5: three data bytes and a pad",
       5,
       4,
       {0x00, 0x05, 0x12, 0x34, 0x50, 0x00, 0x05, 0x77},
       {{1, {1, 2, 3, 4, 5}}, {1, {7, 7, 7, 7, 7}}}},
      {"absolute run of 3: two data bytes, no pad",
       5,
       4,
       {0x00, 0x03, 0x12, 0x30, 0x02, 0x77},
       {{1, {1, 2, 3, 7, 7}}}},
      {"absolute run of 4: two data bytes, no pad",
       5,
       4,
       {0x00, 0x04, 0x12, 0x34, 0x01, 0x70},
       {{1, {1, 2, 3, 4, 7}}}},
      {"absolute run of 6: three data bytes and a pad",
       8,
       4,
       {0x00, 0x06, 0x12, 0x34, 0x56, 0x00, 0x02, 0x77},
       {{1, {1, 2, 3, 4, 5, 6, 7, 7}}}},
      {"absolute run of 6 cut at width 5",
       5,
       4,
       {0x00, 0x06, 0x12, 0x34, 0x56, 0x00, 0x05, 0x88},
       {{1, {1, 2, 3, 4, 5}}, {1, {8, 8, 8, 8, 8}}}},
      {"absolute run of 7: four data bytes, no pad",
       8,
       4,
       {0x00, 0x07, 0x12, 0x34, 0x56, 0x70, 0x01, 0x90},
       {{1, {1, 2, 3, 4, 5, 6, 7, 9}}}},
      {"encoded run within the slack is cut to the row",
       5,
       4,
       {0x02, 0x11, 0x06, 0x23, 0x05, 0x44},
       {{1, {1, 1, 2, 3, 2}}, {1, {4, 4, 4, 4, 4}}}},
      {"encoded run beyond the slack fails",
       5,
       4,
       {0x02, 0x11, 0x07, 0x23},
       {{0, {}}}},
      {"absolute run of 8 on width 5 uses all four data bytes",
       5,
       4,
       {0x00, 0x08, 0x12, 0x34, 0x56, 0x78, 0x05, 0x99},
       {{1, {1, 2, 3, 4, 5}}, {1, {9, 9, 9, 9, 9}}}},
      {"absolute run beyond the slack fails",
       5,
       4,
       {0x00, 0x09, 0x12, 0x34, 0x56, 0x78, 0x90, 0x00},
       {{0, {}}}},
      {"no slack at width 8", 8, 4, {0x09, 0x11}, {{0, {}}}},
      {"delta ignored",
       5,
       4,
       {0x00, 0x02, 0x07, 0x09, 0x05, 0x44},
       {{1, {4, 4, 4, 4, 4}}}},
      {"end of line after some pixels ends the row",
       5,
       4,
       {0x02, 0x11, 0x00, 0x00, 0x05, 0x22},
       {{1, {1, 1, S, S, S}}, {1, {2, 2, 2, 2, 2}}}},
      {"end of line before any pixel is skipped",
       5,
       4,
       {0x00, 0x00, 0x05, 0x33},
       {{1, {3, 3, 3, 3, 3}}}},
      {"end of bitmap, then every row fails",
       5,
       4,
       {0x05, 0x11, 0x00, 0x01},
       {{1, {1, 1, 1, 1, 1}}, {1, {}}, {0, {}}, {0, {}}}},
      {"codes after an end of bitmap are read by the next call",
       5,
       4,
       {0x01, 0x50, 0x00, 0x01, 0x05, 0x66},
       {{1, {5, S, S, S, S}}, {1, {6, 6, 6, 6, 6}}}},
      {"absolute run whose bytes are missing",
       5,
       4,
       {0x00, 0x05, 0x12, 0x34, 0x50},
       {{0, {}}}},
      {"codes ending early", 5, 4, {0x02, 0x11}, {{0, {}}}},
  };
  for (const CodeCase& k : cases)
    runCodeCase(4, k);
}

TEST(Rle4Rows, EncodedPicturesRoundTrip) {
  const BmpOptions o = rleOptions(4);
  // Widths 1 to 4 already give each slack from 3 down to 0. A count byte stops at 255, so a row of
  // 301 needs at least two codes.
  for (uint32_t width : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 13u, 40u, 301u}) {
    for (uint32_t height : {3u, 8u, 150u}) {
      for (int runs = 0; runs < 2; ++runs) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) +
                     (runs ? " runs" : " noise"));
        const Picture p = runs ? makeRunPicture(width, height, 16, width)
                               : makePicture(width, height, 16, height);
        auto h = openedReader(buildBmp(o, p));
        ASSERT_TRUE(h);
        // The calls must go up from 0 without gaps, since row 0 restarts the image and each later
        // row depends on the codes used before it.
        for (uint32_t i = 0; i < height; ++i) {
          // A fresh buffer for each row, so a pixel the reader fails to write cannot pass by
          // holding the last row's value.
          GuardedBuffer row(decodedRowBytes(width, 4));
          ASSERT_EQ(1, h->reader->readRow(i, row.data())) << "call " << i;
          ASSERT_TRUE(row.guardsIntact());
          // The file stores its bottom row first: at height 3, calls 0, 1 and 2 give picture rows
          // 2, 1 and 0.
          ASSERT_EQ(expectedRow(o, p, height - 1 - i), row.contents())
              << "call " << i;
        }
      }
    }
  }
}

// Whatever the codes say, nothing lands outside the row's pixels, whatever
// the row's slack (0 to 3 bytes).
TEST(Rle4Rows, HostileCodesStayInsideTheRow) {
  for (uint32_t width = 1; width <= 12; ++width) {
    SCOPED_TRACE("width " + std::to_string(width));
    // The widest decoded row here is 12 bytes, so runs of 1 to 16 go from inside the row to beyond
    // its slack at every width.
    for (uint32_t run = 1; run <= 16; ++run) {
      decodeHostileCodes(4, width, 4,
                         {static_cast<uint8_t>(run), 0xAB, 0x00, 0x00,
                          static_cast<uint8_t>(run), 0xCD});
      // After a zero byte the counts 0, 1 and 2 are escapes, so absolute runs start at 3; run + 2
      // gives 3 to 18.
      std::vector<uint8_t> absolute = {0x00, static_cast<uint8_t>(run + 2)};
      // Ten bytes are enough for the longest run: 18 nibbles take 9 bytes and a pad. After a
      // shorter run the bytes left over are read as codes.
      for (uint32_t i = 0; i < 10; ++i)
        absolute.push_back(static_cast<uint8_t>(0x12 * i));
      decodeHostileCodes(4, width, 4, absolute);
    }
    std::vector<uint8_t> longest = {0xFF, 0x12, 0x00, 0xFF};
    // The absolute run of 255 takes 128 bytes, an even number and so without a pad; the last two
    // bytes form one more code.
    for (int i = 0; i < 130; ++i)
      longest.push_back(static_cast<uint8_t>(i));
    // Four stored rows make a chunk buffer of 16 or 32 bytes, too small for these 134 bytes of
    // codes; a hundred rows make one that holds them all.
    decodeHostileCodes(4, width, 4, longest);
    decodeHostileCodes(4, width, 100, longest);
    for (uint32_t seed = 0; seed < 60; ++seed) {
      for (uint32_t height : {1u, 4u, 40u})
        decodeHostileCodes(4, width, height,
                           randomCodes(seed + 100 * width, 4 + seed * 7));
    }
  }
}

}  // namespace
}  // namespace qztest
