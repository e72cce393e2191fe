// Bit-field rows: 5-5-5, 5-6-5 and 32-bit pixels read forward through the
// refilled chunk buffer, bottom row first, each channel by its mask.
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

// Exercises bit-field decoding from whole files down to single stream reads, starting from this
// list of mask layouts. The round-trip and cut-short tests run each layout through a built bitmap,
// an opened reader and successive readRow calls, comparing with rows computed by the test helpers.
// The hand-written cases pin down the channel arithmetic with literal bytes instead. Rows are
// requested in ascending order because the reader walks the stream forward: call i delivers stored
// row i, which is picture row height - 1 - i. Guarded buffers catch writes outside a row.
std::vector<FormatCase> bitFieldFormats() {
  return {
      {"5-5-5", bitFieldOptions(16, 0x7C00, 0x3E0, 0x1F)},
      {"5-6-5", bitFieldOptions(16, 0xF800, 0x7E0, 0x1F)},
      {"5-6-5, high red bits set",
       bitFieldOptions(16, 0xFFFFF800, 0x7E0, 0x1F)},
      {"8-8-8", bitFieldOptions(32, 0xFF0000, 0xFF00, 0xFF)},
      {"swapped red and blue", bitFieldOptions(32, 0xFF, 0xFF00, 0xFF0000)},
      {"red in the top byte", bitFieldOptions(32, 0xFF000000, 0xFF00, 0xFF)},
      {"12-bit red, 4-bit blue", bitFieldOptions(32, 0xFFF00000, 0xFF00, 0xF)},
      {"6-bit green, 10-bit blue",
       bitFieldOptions(32, 0xFF0000, 0xFC00, 0x3FF)},
      {"no blue", bitFieldOptions(32, 0xFF0000, 0xFF00, 0)},
      {"1-bit red", bitFieldOptions(32, 0x80000000, 0xFF00, 0xFF)},
  };
}

TEST(BitFieldRows, PicturesRoundTripBottomRowFirst) {
  for (const FormatCase& f : bitFieldFormats()) {
    // Odd widths make 16-bit rows carry padding: at width 3 a row has 6 bytes of pixels stored as
    // 8. The padding must be stepped over without reaching the 12 output bytes.
    for (uint32_t width : {1u, 2u, 3u, 7u, 64u}) {
      for (uint32_t height : {1u, 2u, 9u}) {
        SCOPED_TRACE(f.name + " " + std::to_string(width) + "x" +
                     std::to_string(height));
        const Picture p = makePicture(width, height, 0, width + 3 * height);
        auto h = openedReader(buildBmp(f.options, p));
        ASSERT_TRUE(h);
        for (uint32_t i = 0; i < height; ++i) {
          // A fresh buffer for each call, so a row left over from the call before cannot pass for
          // a decoded one.
          GuardedBuffer row(4 * width);
          ASSERT_EQ(1, h->reader->readRow(i, row.data()));
          ASSERT_TRUE(row.guardsIntact());
          ASSERT_EQ(expectedRow(f.options, p, height - 1 - i), row.contents())
              << "call " << i;
        }
      }
    }
  }
}

// Stored pixels written by hand; rows listed in stored order, which is the
// order of delivery.
struct HandCase {
  const char* name;
  BmpOptions options;
  uint32_t width;
  std::vector<std::vector<uint8_t>> storedRows;
  std::vector<std::vector<uint8_t>> decodedRows;
};

TEST(BitFieldRows, HandWrittenPixelsDecode) {
  // A narrow field is shifted up with zeros below it, not scaled to 255: in 5-6-5 the pixel 0xFFFF
  // gives 31 << 3 = 248 and 63 << 2 = 252, and 0x0020 gives green 1 << 2 = 4. A wide field loses
  // its low bits: the bytes 0F 33 00 AB form 0xAB00330F, whose 12-bit red 0xAB0 becomes 0xAB,
  // while its 4-bit blue 0xF becomes 0xF0. A channel with a zero mask stays 0, and the fourth
  // output byte is 255 whatever the stored pixel holds.
  const HandCase cases[] = {
      {"8-8-8, first row stored is delivered first",
       bitFieldOptions(32, 0xFF0000, 0xFF00, 0xFF),
       1,
       {{10, 20, 30, 0}, {40, 50, 60, 0xFF}},
       {{30, 20, 10, 255}, {60, 50, 40, 255}}},
      {"5-6-5 all bits, green only",
       bitFieldOptions(16, 0xF800, 0x7E0, 0x1F),
       2,
       {{0xFF, 0xFF, 0xE0, 0x07}},
       {{248, 252, 248, 255, 0, 252, 0, 255}}},
      {"5-6-5 red only, blue only",
       bitFieldOptions(16, 0xF800, 0x7E0, 0x1F),
       2,
       {{0x00, 0xF8, 0x1F, 0x00}},
       {{248, 0, 0, 255, 0, 0, 248, 255}}},
      {"5-6-5 lowest green bit",
       bitFieldOptions(16, 0xF800, 0x7E0, 0x1F),
       1,
       {{0x20, 0x00, 0, 0}},
       {{0, 4, 0, 255}}},
      {"5-5-5 all bits, top bit ignored",
       bitFieldOptions(16, 0x7C00, 0x3E0, 0x1F),
       2,
       {{0xFF, 0x7F, 0x00, 0x80}},
       {{248, 248, 248, 255, 0, 0, 0, 255}}},
      {"swapped: red from the low byte",
       bitFieldOptions(32, 0xFF, 0xFF00, 0xFF0000),
       1,
       {{10, 20, 30, 40}},
       {{10, 20, 30, 255}}},
      // (pixel & mask) shifted down to the mask's lowest bit, then the top 8
      // bits of a wider field, or shifted left from a narrower one.
      {"12-bit red, 4-bit blue",
       bitFieldOptions(32, 0xFFF00000, 0xFF00, 0xF),
       2,
       {{0x0F, 0x33, 0x00, 0xAB, 0x09, 0x00, 0x0F, 0x00}},
       {{0xAB, 0x33, 0xF0, 255, 0x00, 0x00, 0x90, 255}}},
      {"6-bit green, 10-bit blue",
       bitFieldOptions(32, 0xFF0000, 0xFC00, 0x3FF),
       1,
       {{0xFF, 0x07, 0x12, 0x00}},
       {{0x12, 0x04, 0xFF, 255}}},
      {"zero blue mask",
       bitFieldOptions(32, 0xFF0000, 0xFF00, 0),
       1,
       {{0xFF, 0x01, 0x02, 0xFF}},
       {{0x02, 0x01, 0x00, 255}}},
      {"1-bit red in the top bit",
       bitFieldOptions(32, 0x80000000, 0xFF00, 0xFF),
       2,
       {{0, 0, 0, 0x80, 0, 0, 0, 0x7F}},
       {{0x80, 0, 0, 255, 0, 0, 0, 255}}},
  };
  for (const HandCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> data;
    for (const auto& r : c.storedRows)
      data.insert(data.end(), r.begin(), r.end());
    const uint32_t height = static_cast<uint32_t>(c.storedRows.size());
    // Stored rows must be written with their padding to a multiple of four bytes; a one-pixel
    // 16-bit row needs 4 bytes, not 2. This stops a mistyped case before it is blamed on the
    // decoder.
    ASSERT_EQ(storedRowBytes(c.width, c.options.bitCount) * height,
              data.size());
    auto h = openedReader(buildBmp(c.options, c.width, height, data));
    ASSERT_TRUE(h);
    for (uint32_t i = 0; i < height; ++i) {
      GuardedBuffer row(4 * c.width);
      ASSERT_EQ(1, h->reader->readRow(i, row.data()));
      EXPECT_TRUE(row.guardsIntact());
      EXPECT_EQ(c.decodedRows[i], row.contents()) << "row " << i;
    }
  }
}

// 24-bit bit fields pass open but no row of them decodes.
TEST(BitFieldRows, TwentyFourBitRowsAllFail) {
  const BmpOptions o = bitFieldOptions(24, 0xFF0000, 0xFF00, 0xFF);
  // Three 24-bit pixels take 9 bytes, padded to 12, so the file holds three complete rows and the
  // failures below cannot come from missing data.
  auto h = openedReader(buildBmp(o, 3, 3, std::vector<uint8_t>(12 * 3, 0x44)));
  ASSERT_TRUE(h);
  for (uint32_t i = 0; i < 3; ++i) {
    GuardedBuffer row(12);
    EXPECT_EQ(0, h->reader->readRow(i, row.data())) << "row " << i;
    EXPECT_TRUE(row.untouched());
    EXPECT_TRUE(row.guardsIntact());
  }
  // Decoding the whole image at once must fail the same way, without writing part of it.
  GuardedBuffer image(12 * 3);
  EXPECT_EQ(0, h->reader->readImage(0, image.data()));
  EXPECT_TRUE(image.untouched());
  EXPECT_TRUE(image.guardsIntact());
}

// The stream is read forward in large pieces: a full buffer first, then a
// top-up only once no more than two stored rows of bytes remain unread.
TEST(BitFieldRows, RefillsReadForwardOnlyWhenTwoRowsOrFewerRemain) {
  // One expected stream read: the readRow call that triggers it, the bytes requested and the bytes
  // the stream then returns.
  struct Read {
    uint32_t row;
    uint32_t asked;
    uint32_t delivered;
  };
  struct Case {
    const char* name;
    uint32_t width;
    uint32_t height;
    std::vector<Read> reads;
  };
  // A top-up asks for the chunk size less the unread bytes. With 4000-byte rows, 65500 bytes hold
  // 16 whole rows, or 64000. Before row 14 two rows are left, so 64000 - 8000 = 56000 are asked
  // for; before row 28 the same request gets only the last 40000 of the file's 160000. That short
  // read marks the end, so row 38 triggers no further read. In the small case the first read is
  // complete, so the end shows only when row 8 asks for 40 - 8 = 32 and gets 0.
  const Case cases[] = {
      // fileRowBytes 4, chunkBytes 40: 8 bytes left before row 8.
      {"width 1, height 10", 1, 10, {{0, 40, 40}, {8, 32, 0}}},
      // fileRowBytes 4000, 16 rows a chunk.
      {"width 1000, height 40",
       1000,
       40,
       {{0, 64000, 64000}, {14, 56000, 56000}, {28, 56000, 40000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BmpOptions o = bitFieldOptions(32, 0xFF0000, 0xFF00, 0xFF);
    const Picture p = makePicture(c.width, c.height, 0, 77);
    auto h = openedReader(buildBmp(o, p));
    ASSERT_TRUE(h);
    size_t next = 0;
    for (uint32_t i = 0; i < c.height; ++i) {
      // Empties the log for each row, so the reads and seeks found below belong to this readRow
      // call alone.
      h->stream.clearCalls();
      GuardedBuffer row(4 * c.width);
      ASSERT_EQ(1, h->reader->readRow(i, row.data())) << "row " << i;
      ASSERT_EQ(expectedRow(o, p, c.height - 1 - i), row.contents());
      const auto reads = h->stream.callsOf(StreamCall::kRead);
      // Only row 0 seeks: to the start of the pixel data.
      const auto seeks = h->stream.callsOf(StreamCall::kSeek);
      if (i == 0) {
        ASSERT_EQ(1u, seeks.size());
        EXPECT_EQ(pixelOffsetOf(o), seeks[0].a);
      } else {
        EXPECT_TRUE(seeks.empty()) << "row " << i;
      }
      // The expected reads are listed in row order, so a single index follows them; a row that is
      // not next in the list must be served from the buffer.
      if (next < c.reads.size() && c.reads[next].row == i) {
        ASSERT_EQ(1u, reads.size()) << "row " << i;
        EXPECT_EQ(c.reads[next].asked, reads[0].a) << "row " << i;
        EXPECT_EQ(static_cast<int32_t>(c.reads[next].delivered), reads[0].b);
        ++next;
      } else {
        EXPECT_TRUE(reads.empty()) << "row " << i;
      }
    }
    // Catches a listed read that never happened.
    EXPECT_EQ(c.reads.size(), next);
  }
}

TEST(BitFieldRows, CutShortImagesFailFromTheFirstIncompleteRow) {
  for (const FormatCase& f : bitFieldFormats()) {
    const uint32_t width = 3, height = 6;
    const Picture p = makePicture(width, height, 0, 5);
    const std::vector<uint8_t> full = buildBmp(f.options, p);
    const uint32_t fileBytes = storedRowBytes(width, f.options.bitCount);
    for (uint32_t kept = 0; kept < height; ++kept) {
      // The last value leaves a row one byte short. For 16-bit pixels at width 3 that is 7 of 8
      // bytes: all three pixels are there and only padding is missing, yet the row must fail,
      // since a row counts only when its stored bytes are complete.
      for (uint32_t extra : {0u, 1u, fileBytes - 1}) {
        SCOPED_TRACE(f.name + ", rows kept " + std::to_string(kept) + " + " +
                     std::to_string(extra));
        std::vector<uint8_t> cut(
            full.begin(),
            full.begin() + pixelOffsetOf(f.options) + kept * fileBytes + extra);
        auto h = openedReader(cut);
        // Open succeeds even with no pixel bytes at all; missing data shows only when a row is
        // read.
        ASSERT_TRUE(h);
        for (uint32_t i = 0; i < height; ++i) {
          GuardedBuffer row(4 * width);
          const int got = h->reader->readRow(i, row.data());
          EXPECT_TRUE(row.guardsIntact());
          // The loop goes on after the first failure: later rows must fail too, and a failed call
          // leaves the caller's buffer as it was.
          if (i < kept) {
            EXPECT_EQ(1, got) << "row " << i;
            EXPECT_EQ(expectedRow(f.options, p, height - 1 - i),
                      row.contents());
          } else {
            EXPECT_EQ(0, got) << "row " << i;
            EXPECT_TRUE(row.untouched()) << "row " << i;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace qztest
