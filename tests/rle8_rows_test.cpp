// RLE8 rows: fill and literal runs carried across rows, the escapes, the
// end-of-line padding rule and hostile codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/BmpBuilder.h"
#include "tests/support/CodeCases.h"
#include "tests/support/Formats.h"
#include "tests/support/Guarded.h"

namespace qztest {
namespace {

// Decodes RLE8 rows from short codes with known pixels, from encoded pictures and from oversized
// or random runs. A run that passes the row's end is carried into the next call, so a row's pixels
// can depend on codes read several calls earlier and rows must be read in order. An end of line
// closes a row, but is skipped when it comes before any pixel or after just as many pixels as pad
// the row to a multiple of four. S marks a pixel that a call must leave as it was.
constexpr int S = kUntouched;
// Each literal byte has its own value, so an expected row such as f, g, 5, 5, 5 shows exactly
// which bytes of the run were carried over.
constexpr uint8_t a = 0xA1, b = 0xA2, c = 0xA3, d = 0xA4, e = 0xA5, f = 0xA6,
                  g = 0xA7;

// Width 5 (decoded rows of 8 bytes) unless a case says otherwise; 4 rows,
// so the chunk buffer of 32 bytes holds all the codes.
TEST(Rle8Rows, HandWrittenCodes) {
  // Fill 0x0C at width 5 gives 5 + 5 + 2 pixels, and the next code completes the third row. The
  // padding rule compares counts: width 5 pads by 3, so three 6s between a full row and an end of
  // line vanish, while two 6s are delivered as a row of their own. An odd literal run needs its
  // pad byte even when its pixels already fill the row; without it the call fails. The call that
  // meets the end of the bitmap still returns 1, and later calls return 0 once no codes are left.
  const CodeCase cases[] = {
      {"fill, then the end of line is skipped by the next call",
       5,
       4,
       {0x05, 0x07, 0x00, 0x00, 0x05, 0x01, 0x00, 0x01},
       {{1, {7, 7, 7, 7, 7}}, {1, {1, 1, 1, 1, 1}}, {1, {}}, {0, {}}}},
      {"fill run carried into the next row",
       5,
       4,
       {0x07, 0x09, 0x03, 0x02, 0x00, 0x01},
       {{1, {9, 9, 9, 9, 9}}, {1, {9, 9, 2, 2, 2}}, {1, {}}, {0, {}}}},
      {"fill run carried over two rows",
       5,
       4,
       {0x0C, 0x09, 0x03, 0x04, 0x00, 0x01},
       {{1, {9, 9, 9, 9, 9}},
        {1, {9, 9, 9, 9, 9}},
        {1, {9, 9, 4, 4, 4}},
        {1, {}}}},
      {"odd literal run followed by its pad byte",
       5,
       4,
       {0x00, 0x03, 0x01, 0x02, 0x03, 0x00, 0x02, 0x04},
       {{1, {1, 2, 3, 4, 4}}}},
      {"odd literal run carried: pad skipped after its last byte",
       5,
       4,
       {0x00, 0x07, a, b, c, d, e, f, g, 0x00, 0x03, 0x05},
       {{1, {a, b, c, d, e}}, {1, {f, g, 5, 5, 5}}}},
      {"even literal run carried: no pad",
       5,
       4,
       {0x00, 0x06, a, b, c, d, e, f, 0x02, 0x05, 0x02, 0x06},
       {{1, {a, b, c, d, e}}, {1, {f, 5, 5, 6, 6}}}},
      {"end of line in mid-row ends the row",
       5,
       4,
       {0x02, 0x01, 0x00, 0x00, 0x05, 0x03},
       {{1, {1, 1, S, S, S}}, {1, {3, 3, 3, 3, 3}}}},
      {"pixels that match the row padding are discarded",
       5,
       4,
       {0x05, 0x01, 0x03, 0x06, 0x00, 0x00, 0x05, 0x02},
       {{1, {1, 1, 1, 1, 1}}, {1, {2, 2, 2, 2, 2}}}},
      {"a carried run that matches the row padding is discarded",
       5,
       4,
       {0x08, 0x04, 0x00, 0x00, 0x05, 0x02},
       {{1, {4, 4, 4, 4, 4}}, {1, {2, 2, 2, 2, 2}}}},
      {"other pixel counts before an end of line end the row",
       5,
       4,
       {0x05, 0x01, 0x02, 0x06, 0x00, 0x00, 0x05, 0x02},
       {{1, {1, 1, 1, 1, 1}}, {1, {6, 6, S, S, S}}, {1, {2, 2, 2, 2, 2}}}},
      {"padding rule at width 3",
       3,
       4,
       {0x03, 0x01, 0x01, 0x07, 0x00, 0x00, 0x03, 0x02},
       {{1, {1, 1, 1}}, {1, {2, 2, 2}}}},
      {"end of line first in a row of width 4 is skipped",
       4,
       4,
       {0x00, 0x00, 0x04, 0x05},
       {{1, {5, 5, 5, 5}}}},
      {"delta ignored",
       5,
       4,
       {0x00, 0x02, 0x05, 0x01, 0x05, 0x08},
       {{1, {8, 8, 8, 8, 8}}}},
      {"delta without its offsets", 5, 4, {0x02, 0x01, 0x00, 0x02}, {{0, {}}}},
      {"end of bitmap, then every row fails",
       5,
       4,
       {0x00, 0x01},
       {{1, {}}, {0, {}}, {0, {}}, {0, {}}}},
      {"end of bitmap after a row",
       5,
       4,
       {0x05, 0x01, 0x00, 0x01},
       {{1, {1, 1, 1, 1, 1}}, {1, {}}, {0, {}}, {0, {}}}},
      {"codes after an end of bitmap are read by the next call",
       5,
       4,
       {0x02, 0x03, 0x00, 0x01, 0x05, 0x04},
       {{1, {3, 3, S, S, S}}, {1, {4, 4, 4, 4, 4}}}},
      {"codes ending early", 5, 4, {0x02, 0x04}, {{0, {}}}},
      {"literal run whose bytes are missing",
       5,
       4,
       {0x00, 0x05, 0x01, 0x02},
       {{0, {}}}},
      {"odd literal run whose pad byte is missing",
       5,
       4,
       {0x02, 0x09, 0x00, 0x03, 0x01, 0x02, 0x03},
       {{0, {}}, {0, {}}}},
      {"carried literal run whose bytes are missing",
       5,
       4,
       {0x00, 0x07, a, b, c, d, e, f},
       {{1, {a, b, c, d, e}}, {0, {}}}},
      {"literal run carried over three rows of width 2",
       2,
       4,
       {0x00, 0x05, a, b, c, d, e, 0x00, 0x01, 0x09, 0x00, 0x01},
       {{1, {a, b}}, {1, {c, d}}, {1, {e, 9}}, {1, {}}}},
      {"no codes at all", 5, 4, {}, {{0, {}}, {0, {}}}},
  };
  for (const CodeCase& k : cases)
    runCodeCase(8, k);
}

// Codes of one row that need more bytes than the chunk buffer holds read on
// in mid-row; only the end of the input fails the row.
TEST(Rle8Rows, RowCodesLongerThanTheChunkBufferReadOn) {
  // Five one-pixel fills take ten bytes, so the fifth one starts just past an 8-byte buffer and
  // needs a second read.
  std::vector<uint8_t> codes = {0x01, 0x01, 0x01, 0x02, 0x01,
                                0x03, 0x01, 0x04, 0x01, 0x05};
  // One row of width 5: an 8-byte buffer.
  runCodeCase(8, {"one row", 5, 1, codes, {{1, {1, 2, 3, 4, 5}}}});
  // Drops the last fill's value but keeps its count, so the input ends inside a code and the row
  // fails with four of its five pixels decoded.
  codes.pop_back();
  runCodeCase(8, {"one row cut short", 5, 1, codes, {{0, {}}}});
  // Puts the value back, so the codes are whole again for the next case.
  codes.push_back(0x05);
  // Two rows: a 16-byte buffer holds them.
  runCodeCase(8, {"two rows", 5, 2, codes, {{1, {1, 2, 3, 4, 5}}}});
}

TEST(Rle8Rows, EncodedPicturesRoundTrip) {
  const BmpOptions o = rleOptions(8);
  // A single fill can cover a row of 255, the most a count byte holds; a row of 300 needs at least
  // two codes.
  for (uint32_t width : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 13u, 40u, 255u, 300u}) {
    for (uint32_t height : {3u, 8u, 150u}) {
      for (int runs = 0; runs < 2; ++runs) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) +
                     (runs ? " runs" : " noise"));
        const Picture p = runs ? makeRunPicture(width, height, 256, width)
                               : makePicture(width, height, 256, height);
        auto h = openedReader(buildBmp(o, p));
        // Ends the test here, as the loop below reads through h.
        ASSERT_TRUE(h);
        for (uint32_t i = 0; i < height; ++i) {
          // The buffer has the size of the padded row, 8 bytes at width 5, so the comparison below
          // also covers the bytes after the last pixel.
          GuardedBuffer row(decodedRowBytes(width, 8));
          ASSERT_EQ(1, h->reader->readRow(i, row.data())) << "call " << i;
          ASSERT_TRUE(row.guardsIntact());
          ASSERT_EQ(expectedRow(o, p, height - 1 - i), row.contents())
              << "call " << i;
        }
      }
    }
  }
}

// Whatever the codes say, nothing lands outside the row's pixels.
TEST(Rle8Rows, HostileCodesStayInsideTheRow) {
  for (uint32_t width = 1; width <= 12; ++width) {
    SCOPED_TRACE("width " + std::to_string(width));
    // Huge fill runs and literal runs far longer than the row.
    std::vector<uint8_t> fills = {0xFF, 0x11, 0xFF, 0x22,
                                  0x00, 0x00, 0xFF, 0x33};
    // Four rows of at most 12 pixels need no more than 48, so the first run of 255 covers the
    // whole image and each row after the first begins inside a carried run.
    decodeHostileCodes(8, width, 4, fills);
    std::vector<uint8_t> literal = {0x00, 0xFF};
    // 255 data bytes, then the pad that an odd count needs; the last byte pushed, 0xFF, is that
    // pad and must not become a pixel.
    for (int i = 0; i < 256; ++i)
      literal.push_back(static_cast<uint8_t>(i));
    literal.insert(literal.end(), {0x00, 0xFE});
    // 254 is even, so this run has no pad and its data ends the input.
    for (int i = 0; i < 254; ++i)
      literal.push_back(static_cast<uint8_t>(i));
    decodeHostileCodes(8, width, 3, literal);
    // The two runs hold 255 + 254 = 509 pixels. From width 2 up, 200 rows reach the second run,
    // and from width 3 up they need 600 pixels or more, so the input runs out while rows are still
    // being asked for.
    decodeHostileCodes(8, width, 200, literal);
    // Adding 100 for each width keeps the 60 seeds of one width apart from those of the next: 100
    // to 159, then 200 to 259.
    for (uint32_t seed = 0; seed < 60; ++seed) {
      // The same codes meet chunk buffers of one, four and forty stored rows, so a buffer's end
      // falls at different places among them.
      for (uint32_t height : {1u, 4u, 40u})
        decodeHostileCodes(8, width, height,
                           randomCodes(seed + 100 * width, 4 + seed * 7));
    }
  }
}

}  // namespace
}  // namespace qztest
