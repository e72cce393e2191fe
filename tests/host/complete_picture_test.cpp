// What the toolkit completes of the reader's pictures so that they show as
// other decoders show them: pixels the file leaves undefined, the colours
// of 1-bit tables, alpha, full-range channels, masks the reader refuses,
// resolution and colour profiles, and the tool's messages about them.
#include <malloc.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include "host/files/MemoryStream.h"
#include "host/files/ModuleLoader.h"
#include "host/reading/BitmapDecoder.h"
#include "tests/host/HostTestSupport.h"
#include "tests/support/BmpBuilder.h"
#include "tests/support/Formats.h"

namespace {

using qzhost::Failure;
using qzhost::PixelKind;
using qzhost::ReadPath;
using qzhosttest::RunResult;
using qzhosttest::ScratchDir;
using Rgba = std::array<uint8_t, 4>;

const std::string kTool = QZBMP_TOOL_PATH;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Loads the module, and fills fresh heap blocks with a nonzero byte while
// a test runs, so that rows nobody wrote do not read as zeros by luck.
class Complete : public ::testing::Test {
 protected:
  // With this setting glibc fills new malloc blocks with the complement of the byte, 0x5A, and
  // freed ones with 0xA5. A failed load is a fatal failure here, so the test body does not run
  // without a module.
  void SetUp() override {
    ASSERT_TRUE(module.load(QZBMP_MODULE_PATH)) << module.error();
#ifdef M_PERTURB
    mallopt(M_PERTURB, 0xA5);
#endif
  }
  // The setting is process-wide, so it is switched off again for the tests that follow.
  void TearDown() override {
#ifdef M_PERTURB
    mallopt(M_PERTURB, 0);
#endif
  }

  // Decodes a file held in memory in one call. With partial set, a file that ends early still
  // gives a picture of full height, with its missing rows null.
  qzhost::DecodeResult decode(const std::vector<uint8_t>& bytes,
                              bool partial = false) {
    qzhost::MemoryStream stream(bytes);
    return qzhost::decodeBitmap(module, stream, partial);
  }

  qzhost::ModuleLoader module;
};

// The kept samples of a picture, top row first, rows that did not arrive as
// the zero samples the picture documents for them.
std::vector<uint8_t> keptSamples(const qzhost::Picture& p) {
  std::vector<uint8_t> out;
  for (uint32_t y = 0; y < p.height(); ++y) {
    const uint8_t* row = p.row(y);
    // Filling in a missing row keeps the later rows at y × rowBytes, where the expected lists have
    // them.
    if (row == nullptr)
      out.insert(out.end(), p.rowBytes(), 0);
    else
      out.insert(out.end(), row, row + p.rowBytes());
  }
  return out;
}

Rgba rgbaAt(const qzhost::RgbaPicture& p, uint32_t x, uint32_t y) {
  const uint8_t* px = p.pixel(x, y);
  return {px[0], px[1], px[2], px[3]};
}

// Takes 0xRRGGBB, the order the test tables use: 0x203040 gives 32, 48, 64, 255.
Rgba opaque(uint32_t rgb) {
  return {static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8),
          static_cast<uint8_t>(rgb), 255};
}

// Colours are compared as text so that a failure prints numbers; uint8_t values would print as
// characters.
std::string showRgba(const Rgba& c) {
  return "(" + std::to_string(c[0]) + ", " + std::to_string(c[1]) + ", " +
         std::to_string(c[2]) + ", " + std::to_string(c[3]) + ")";
}

// Every pixel of picture against want (top row first).
void expectPixels(const qzhost::RgbaPicture& got,
                  uint32_t width,
                  const std::vector<Rgba>& want) {
  // These two checks guard the indexing of want below. A fatal failure returns from this helper
  // alone, and the calling test goes on.
  ASSERT_EQ(got.width, width);
  ASSERT_EQ(size_t{got.width} * got.height, want.size());
  for (uint32_t y = 0; y < got.height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      EXPECT_EQ(showRgba(rgbaAt(got, x, y)),
                showRgba(want[size_t{y} * width + x]))
          << "pixel (" << x << ", " << y << ")";
}

// ------------------------------------------------- pixels the file leaves

// A colour map whose entry 0 is no zero sample, so that index 0 and black
// differ once expanded.
const std::vector<uint32_t> kRunPalette = {
    0x203040, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF,
    0xFF00FF, 0x808080, 0x400000, 0x004000, 0x000040, 0x404000,
    0x004040, 0x400040, 0xC0C0C0, 0xFFFFFF};

// Compression 2 is RLE4 with 4-bit indices, and the callers' other value, 1, is RLE8. The codes
// are passed on as the pixel data, so a case can end them early or leave pixels out.
std::vector<uint8_t> runLengthFile(uint32_t compression,
                                   uint32_t width,
                                   uint32_t height,
                                   const std::vector<uint8_t>& codes,
                                   const std::vector<uint32_t>& palette) {
  qztest::BmpOptions o;
  o.bitCount = compression == 2 ? 4 : 8;
  o.compression = compression;
  o.palette = palette;
  return qztest::buildBmp(o, width, height, codes);
}

// Index rows as they must come out, and each index through the table.
void expectIndexedPicture(const qzhost::Picture& picture,
                          const std::vector<uint8_t>& want,
                          const std::vector<uint32_t>& palette) {
  // Samples are compared before colours, so a wrong index shows even where two palette entries
  // look alike. Each index in want must have an entry in palette.
  ASSERT_EQ(picture.kind(), PixelKind::kIndexed);
  EXPECT_EQ(keptSamples(picture), want);
  const qzhost::RgbaPicture rgba = picture.toRgba();
  std::vector<Rgba> colours;
  for (const uint8_t index : want)
    colours.push_back(opaque(palette[index]));
  expectPixels(rgba, picture.width(), colours);
}

// The example of the rule: a top row of one green pixel and an end of
// line is green then index 0, not what the row below left there.
TEST_F(Complete, RowEndedEarlyIsPaletteEntryZero) {
  const std::vector<uint32_t> palette = {0x000000, 0xFF0000, 0x00FF00};
  // The codes run from the bottom row up: four pixels of index 1, end of line, one pixel of index
  // 2, end of line, end of bitmap. The top row is thus 2, 0, 0, 0 and the bottom row 1, 1, 1, 1.
  const std::vector<uint8_t> bytes =
      runLengthFile(1, 4, 2, {4, 1, 0, 0, 1, 2, 0, 0, 0, 1}, palette);
  const qzhost::DecodeResult done = decode(bytes);
  ASSERT_TRUE(done.isComplete()) << done.reason;
  expectIndexedPicture(done.picture, {2, 0, 0, 0, 1, 1, 1, 1}, palette);

  // The whole-image transfer zeroes its rows too.
  qzhost::MemoryStream stream(bytes);
  qzhost::BitmapDecoder decoder(module);
  ASSERT_TRUE(decoder.open(stream)) << decoder.message();
  qzhost::RgbaPicture image;
  ASSERT_TRUE(qzhosttest::readRgba(decoder, image, qzhost::Transfer::kImage))
      << decoder.message();
  expectPixels(
      image, 4,
      {opaque(0x00FF00), opaque(0), opaque(0), opaque(0), opaque(0xFF0000),
       opaque(0xFF0000), opaque(0xFF0000), opaque(0xFF0000)});
}

// The codes are byte pairs. A nonzero first byte repeats the second, and RLE4 alternates its two
// nibbles: 6, 0x12 draws 1 2 1 2 1 2. After a first byte of 0, 0 ends the line, 1 ends the bitmap,
// 2 moves by the next two bytes, and a larger number announces that many literal pixels, padded to
// an even byte count.
struct RunLengthCase {
  const char* name;
  uint32_t compression;
  uint32_t width;
  uint32_t height;
  std::vector<uint8_t> codes;  // bottom row first
  bool partial;
  Failure failure;
  std::vector<uint8_t> want;  // indices, top row first
};

// Takes each way a code stream can skip pixels. In "RLE8 delta right and up", two pixels of index
// 1 leave the position at x 2 of the bottom row; the delta 1, 1 moves it to x 3 of the top row,
// where two pixels of index 3 follow. The end of line then leads past the top row, so the six
// pixels of index 2 are dropped. The top row is 0 0 0 3 3 0 and the bottom row 1 1 0 0 0 0.
TEST_F(Complete, RunLengthPixelsTheCodesLeaveOutAreIndexZero) {
  const RunLengthCase cases[] = {
      {"RLE8 end of line in mid-row, every row",
       1,
       5,
       3,
       {5, 3, 0, 0, 2, 1, 0, 0, 0, 3, 4, 4, 4, 0, 0, 1},
       false,
       Failure::kNone,
       {4, 4, 4, 0, 0, 1, 1, 0, 0, 0, 3, 3, 3, 3, 3}},
      {"RLE4 end of line after a fill run",
       2,
       6,
       2,
       {6, 0x12, 0, 0, 3, 0x34, 0, 0, 0, 1},
       false,
       Failure::kNone,
       {3, 4, 3, 0, 0, 0, 1, 2, 1, 2, 1, 2}},
      {"RLE4 end of line after an absolute run",
       2,
       7,
       2,
       {0, 3, 0x56, 0x70, 0, 0, 7, 0x11, 0, 1},
       false,
       Failure::kNone,
       {1, 1, 1, 1, 1, 1, 1, 5, 6, 7, 0, 0, 0, 0}},
      {"RLE8 end of bitmap in mid-row, later rows missing, partial",
       1,
       4,
       3,
       {4, 1, 0, 0, 2, 2, 0, 1},
       true,
       Failure::kPixelsEnded,
       {0, 0, 0, 0, 2, 2, 0, 0, 1, 1, 1, 1}},
      {"RLE8 end of bitmap in mid-row, later rows missing",
       1,
       4,
       3,
       {4, 1, 0, 0, 2, 2, 0, 1},
       false,
       Failure::kPixelsEnded,
       {0, 0, 0, 0, 2, 2, 0, 0, 1, 1, 1, 1}},
      {"RLE4 end of bitmap in mid-row, later rows missing, partial",
       2,
       5,
       3,
       {5, 0x99, 0, 0, 2, 0xAB, 0, 1},
       true,
       Failure::kPixelsEnded,
       {0, 0, 0, 0, 0, 10, 11, 0, 0, 0, 9, 9, 9, 9, 9}},
      // A delta moves the drawing position as the file says: the pixels
      // it skips are entry 0, and codes past the last row are not drawn.
      {"RLE8 delta right",
       1,
       6,
       2,
       {2, 1, 0, 2, 2, 0, 2, 3, 0, 0, 6, 2, 0, 1},
       false,
       Failure::kNone,
       {2, 2, 2, 2, 2, 2, 1, 1, 0, 0, 3, 3}},
      {"RLE8 delta right and up",
       1,
       6,
       2,
       {2, 1, 0, 2, 1, 1, 2, 3, 0, 0, 6, 2, 0, 1},
       false,
       Failure::kNone,
       {0, 0, 0, 3, 3, 0, 1, 1, 0, 0, 0, 0}},
      {"RLE4 delta right",
       2,
       8,
       2,
       {2, 0x55, 0, 2, 3, 0, 2, 0x66, 0, 0, 8, 0x77, 0, 1},
       false,
       Failure::kNone,
       {7, 7, 7, 7, 7, 7, 7, 7, 5, 5, 0, 0, 0, 6, 6, 0}},
      {"RLE8 delta up past the last row, then an end of bitmap",
       1,
       3,
       3,
       {3, 4, 0, 2, 0, 5, 9, 9, 0, 1},
       false,
       Failure::kNone,
       {0, 0, 0, 0, 0, 0, 4, 4, 4}},
      {"RLE4 delta up two rows, an absolute run",
       2,
       4,
       3,
       {0, 2, 1, 2, 0, 3, 0x12, 0x30, 0, 1},
       false,
       Failure::kNone,
       {0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"RLE8 delta, then the codes stop in mid-row, partial",
       1,
       4,
       3,
       {0, 2, 1, 1, 2, 6},
       true,
       Failure::kPixelsEnded,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      // Cut after a whole row: the rows above it never arrive.
      {"RLE8 cut after the bottom row, partial",
       1,
       4,
       3,
       {4, 1, 0, 0},
       true,
       Failure::kPixelsEnded,
       {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1}},
      {"RLE4 cut after the bottom row, partial",
       2,
       5,
       2,
       {5, 0x23, 0, 0},
       true,
       Failure::kPixelsEnded,
       {0, 0, 0, 0, 0, 2, 3, 2, 3, 2}},
  };
  // An end of bitmap code before the last row counts as missing pixels when no delta led there:
  // with partial the rows drawn so far are kept, without it there is no picture.
  for (const RunLengthCase& c : cases) {
    SCOPED_TRACE(c.name);
    const qzhost::DecodeResult done = decode(
        runLengthFile(c.compression, c.width, c.height, c.codes, kRunPalette),
        c.partial);
    EXPECT_EQ(done.failure, c.failure) << done.reason;
    if (!c.partial && c.failure != Failure::kNone) {
      // Without partial a picture with rows missing is not handed out.
      EXPECT_EQ(done.picture.height(), 0u);
      EXPECT_TRUE(contains(done.reason, "run-length data stops early"))
          << done.reason;
      continue;
    }
    ASSERT_EQ(done.picture.width(), c.width);
    ASSERT_EQ(done.picture.height(), c.height);
    expectIndexedPicture(done.picture, c.want, kRunPalette);
  }
}

// Rows cut off in the middle, by file kind: what arrived is what the whole
// file gives, the rest zero samples (index 0, black, transparent black, a
// 0 bit).
struct CutCase {
  const char* name;
  // Options and encoded pixels are kept apart because the test works out the row size and the
  // pixel offset from the options.
  qztest::BmpOptions options;
  std::vector<uint8_t> pixelData;
  PixelKind kind;
  Rgba zero;
};

// The pixel data is encoded for 6 × 5, and the test that uses these cases repeats that size;
// change both together. Entry 0 of each table is not black, so a missing row cannot pass by being
// filled with black.
std::vector<CutCase> cutCases() {
  std::vector<CutCase> cases;
  const uint32_t w = 6;
  const uint32_t h = 5;
  {
    qztest::BmpOptions o;
    o.bitCount = 8;
    o.palette = kRunPalette;
    cases.push_back({"8-bit", o,
                     qztest::encodePixels(o, qztest::makePicture(w, h, 16, 3)),
                     PixelKind::kIndexed, opaque(0x203040)});
    // The case above holds its own copy of o, so this affects the second case alone.
    o.topDown = true;
    cases.push_back({"8-bit top-down", o,
                     qztest::encodePixels(o, qztest::makePicture(w, h, 16, 4)),
                     PixelKind::kIndexed, opaque(0x203040)});
  }
  {
    qztest::BmpOptions o;
    o.bitCount = 1;
    o.palette = {0x0000FF, 0x00FF00};
    cases.push_back({"1-bit blue/green", o,
                     qztest::encodePixels(o, qztest::makePicture(w, h, 2, 5)),
                     PixelKind::kBilevel, opaque(0x0000FF)});
  }
  {
    qztest::BmpOptions o;
    o.bitCount = 24;
    cases.push_back({"24-bit", o,
                     qztest::encodePixels(o, qztest::makePicture(w, h, 0, 6)),
                     PixelKind::kRgb, opaque(0)});
  }
  {
    qztest::BmpOptions o;
    o.bitCount = 16;
    o.compression = 3;
    o.redMask = 0xF800;
    o.greenMask = 0x7E0;
    o.blueMask = 0x1F;
    cases.push_back({"16-bit 5-6-5", o,
                     qztest::encodePixels(o, qztest::makePicture(w, h, 0, 7)),
                     PixelKind::kRgb, opaque(0)});
  }
  // The top byte is i × 37 % 255 + 1, which lies between 1 and 255, so each pixel has some alpha
  // and the rows that survive a cut keep the picture RGBA. The colour part reaches at most 29 ×
  // 0x030507 = 0x5791CB and so does not carry into the top byte.
  std::vector<uint32_t> words(w * h);
  for (uint32_t i = 0; i < words.size(); ++i)
    words[i] = 0x01000000u * (i * 37 % 255 + 1) + i * 0x030507;
  {
    const qztest::BmpOptions o = qztest::alphaBitFieldOptions();
    cases.push_back({"32-bit with alpha", o,
                     qztest::encodeWords(o, w, h, words), PixelKind::kRgba,
                     Rgba{0, 0, 0, 0}});
  }
  {
    // These masks use the three upper bytes and ignore the lowest. pathCases() has the same layout
    // as one that the toolkit reads, so this case cuts rows on that path too.
    qztest::BmpOptions o;
    o.bitCount = 32;
    o.compression = 3;
    o.redMask = 0xFF000000;
    o.greenMask = 0xFF0000;
    o.blueMask = 0xFF00;
    cases.push_back({"32-bit masks the reader refuses", o,
                     qztest::encodeWords(o, w, h, words), PixelKind::kRgb,
                     opaque(0)});
  }
  return cases;
}

// The whole file is decoded first and serves as the reference: rows that survive the cut must
// match it pixel for pixel, and the others must show the case's zero colour.
TEST_F(Complete, RowsCutOffUnderPartialAreZeroSamples) {
  for (const CutCase& c : cutCases()) {
    const uint32_t w = 6;
    const uint32_t h = 5;
    const std::vector<uint8_t> whole =
        qztest::buildBmp(c.options, w, h, c.pixelData);
    const qzhost::DecodeResult full = decode(whole);
    ASSERT_TRUE(full.isComplete()) << c.name << ": " << full.reason;
    ASSERT_EQ(full.picture.kind(), c.kind) << c.name;
    const qzhost::RgbaPicture fullRgba = full.picture.toRgba();
    const uint32_t rowBytes = qztest::storedRowBytes(w, c.options.bitCount);
    const size_t pixelsAt = qztest::pixelOffsetOf(c.options);
    // Two whole rows and part of a third are there.
    for (const uint32_t cutInRow : {0u, 1u, rowBytes - 1}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(cutInRow) +
                   " bytes into the third row");
      // The cuts fall on the row boundary, one byte into the third row and one byte short of its
      // end. A row counts as missing if any of its bytes is: the 1-bit rows hold their six pixels
      // in the first byte, yet the third is absent even when just padding is cut.
      const std::vector<uint8_t> bytes(
          whole.begin(), whole.begin() + pixelsAt + 2 * rowBytes + cutInRow);
      const qzhost::DecodeResult done = decode(bytes, true);
      EXPECT_EQ(done.failure, Failure::kPixelsEnded) << done.reason;
      ASSERT_EQ(done.picture.kind(), c.kind);
      ASSERT_EQ(done.picture.height(), h);
      const qzhost::RgbaPicture got = done.picture.toRgba();
      for (uint32_t y = 0; y < h; ++y) {
        // Converts a picture row to its place in the file. Bottom-up, rows 4 and 3 are stored
        // first and survive; top-down, rows 0 and 1 do.
        const uint32_t storedRow = c.options.topDown ? y : h - 1 - y;
        const bool present = storedRow < 2;
        EXPECT_EQ(done.picture.row(y) != nullptr, present) << "row " << y;
        for (uint32_t x = 0; x < w; ++x)
          EXPECT_EQ(showRgba(rgbaAt(got, x, y)),
                    showRgba(present ? rgbaAt(fullRgba, x, y) : c.zero))
              << "pixel (" << x << ", " << y << ")";
      }
    }
  }
}

// A run-length row the file ends inside is not delivered by the reader: it
// and the rows above it are missing, index 0.
TEST_F(Complete, RunLengthRowCutInsideUnderPartial) {
  // Both streams draw the bottom row, end it, then stop after two pixels of the next row with no
  // end code. Those two pixels are dropped. This differs from an explicit end of bitmap at the
  // same place, where the cases above expect the begun row to be kept as 2, 2, 0, 0.
  struct Case {
    const char* name;
    uint32_t compression;
    std::vector<uint8_t> codes;
    std::vector<uint8_t> want;
  } cases[] = {
      {"RLE8 fill run then the end",
       1,
       {4, 1, 0, 0, 2, 2},
       {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1}},
      {"RLE4 fill run then the end",
       2,
       {4, 0x11, 0, 0, 2, 0x23},
       {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qzhost::DecodeResult done =
        decode(runLengthFile(c.compression, 4, 3, c.codes, kRunPalette), true);
    EXPECT_EQ(done.failure, Failure::kPixelsEnded) << done.reason;
    ASSERT_EQ(done.picture.height(), 3u);
    expectIndexedPicture(done.picture, c.want, kRunPalette);
  }
}

// Rows of short runs ended early, wide enough that row buffers come from
// fresh heap blocks. No run is 3 pixels long: the reader takes an end of
// line after as many pixels as an 8-bit row of 301 has padding for the
// previous row's padding, and starts the row again.
std::vector<uint8_t> shortRunRows(bool fourBit,
                                  uint32_t width,
                                  uint32_t height) {
  // Each row takes four bytes: a run, then an end of line, or an end of bitmap for the last row.
  // The run is 4 + k % (width / 2) pixels, so at width 301 and height 40 it goes from 4 to 43 and
  // leaves the rest of the row undefined. Indices stay within 1 to 14, never the 0 that undefined
  // pixels must show; for RLE4, index 5 becomes 0x55 so both nibbles agree.
  std::vector<uint8_t> codes;
  for (uint32_t k = 0; k < height; ++k) {
    const uint8_t index = static_cast<uint8_t>(1 + k % 14);
    codes.push_back(static_cast<uint8_t>(4 + k % (width / 2)));
    codes.push_back(fourBit ? static_cast<uint8_t>(index * 0x11) : index);
    codes.push_back(0);
    codes.push_back(k + 1 == height ? 1 : 0);
  }
  return codes;
}

// The tool's PNG of pixels the file leaves undefined does not depend on
// what fresh memory holds.
TEST(CompleteTool, UndefinedPixelsDoNotFollowTheHeap) {
  ScratchDir dir;
  const uint32_t width = 301;
  const uint32_t height = 40;
  std::vector<uint8_t> rle4 = runLengthFile(
      2, width, height, shortRunRows(true, width, height), kRunPalette);
  // At four bytes a row, 2 × height = 80 bytes are 20 rows. The codes run bottom up, so it is the
  // top of the picture that goes.
  rle4.resize(rle4.size() - 2 * height);  // the top 20 rows cut off
  const std::vector<uint8_t> rle8 = runLengthFile(
      1, width, height, shortRunRows(false, width, height), kRunPalette);
  // Rows delivered top row first go to the writer as they come: cut in the
  // middle of row 10.
  qztest::BmpOptions topDown;
  topDown.bitCount = 8;
  topDown.topDown = true;
  topDown.palette = kRunPalette;
  qztest::Picture ones(width, height);
  std::fill(ones.pixels.begin(), ones.pixels.end(), 1u);
  std::vector<uint8_t> cutTopDown = qztest::buildBmp(topDown, ones);
  // Ten whole rows remain and seven bytes of the next. The probes expect row 9 to be drawn and row
  // 10 to be zero from its first pixel, although some of its bytes are there.
  cutTopDown.resize(qztest::pixelOffsetOf(topDown) +
                    10 * qztest::storedRowBytes(width, 8) + 7);
  // Bit fields the toolkit reads, the top 30 rows cut off.
  const qztest::BmpOptions alpha = qztest::alphaBitFieldOptions();
  std::vector<uint8_t> cutAlpha = qztest::buildBmp(
      alpha, width, height,
      qztest::encodeWords(alpha, width, height,
                          std::vector<uint32_t>(width * height, 0x80112233)));
  // Ten bottom rows remain and five bytes of the one above. The lowest missing row is therefore
  // height - 11, which must be transparent black, and height - 10 is the first to show 0x80112233.
  cutAlpha.resize(qztest::pixelOffsetOf(alpha) + 10 * width * 4 + 5);

  struct Probe {
    uint32_t x;
    uint32_t y;
    Rgba want;
  };
  const Rgba zero = opaque(kRunPalette[0]);
  const Rgba one = opaque(kRunPalette[1]);
  struct File {
    const char* name;
    std::vector<uint8_t> bytes;
    // The tool's exit status: 1 for the cut files even though --partial still writes their PNG, 0
    // for the run-length file that is complete but leaves pixels undefined.
    int status;
    std::vector<Probe> probes;
  } files[] = {
      {"cut-rle4",
       rle4,
       1,
       {{width - 1, 0, zero},
        {width - 1, height - 1, zero},
        {0, height - 1, one}}},
      {"rle8-eol",
       rle8,
       0,
       {{width - 1, 0, zero},
        {width - 1, height - 1, zero},
        {0, height - 1, one}}},
      {"cut-top-down-8bit",
       cutTopDown,
       1,
       {{0, 0, one},
        {width - 1, 9, one},
        {0, 10, zero},
        {3, height - 1, zero}}},
      {"cut-alpha-bit-fields",
       cutAlpha,
       1,
       {{0, 0, Rgba{0, 0, 0, 0}},
        {7, height - 11, Rgba{0, 0, 0, 0}},
        {7, height - 10, Rgba{0x11, 0x22, 0x33, 0x80}}}},
  };
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    const std::string bmp = dir.file(std::string(f.name) + ".bmp");
    qzhosttest::writeFile(bmp, f.bytes);
    std::vector<std::vector<uint8_t>> outputs;
    // The tool is another process, so glibc's environment variable takes the place of mallopt. 165
    // and 90 are 0xA5 and 0x5A, which differ in each bit, so a byte taken from unwritten memory
    // cannot agree in both runs. Adding 16 skips "MALLOC_PERTURB_=" and leaves the number for the
    // file name.
    for (const char* perturb : {"MALLOC_PERTURB_=165", "MALLOC_PERTURB_=90"}) {
      const std::string png =
          dir.file(std::string(f.name) + "-" + (perturb + 16) + ".png");
      const RunResult r = qzhosttest::runWithEnv(
          kTool, {"convert", "--partial", bmp, png}, {perturb});
      EXPECT_EQ(r.status, f.status) << r.err;
      outputs.push_back(qzhosttest::readFile(png));
      // Without this, two runs that wrote nothing would compare equal below.
      ASSERT_FALSE(outputs.back().empty()) << perturb << ": " << r.err;
    }
    EXPECT_EQ(outputs[0], outputs[1]);
    // And the pixels no row defined are zero samples.
    qzhost::RgbaPicture got;
    ASSERT_TRUE(
        qzhosttest::readPng(dir.file(std::string(f.name) + "-165.png"), got));
    ASSERT_EQ(got.width, width);
    ASSERT_EQ(got.height, height);
    // Equal outputs show that the heap has no influence, not that the pixels are right, so chosen
    // places on both sides of each gap are checked as well.
    for (const Probe& p : f.probes)
      EXPECT_EQ(showRgba(rgbaAt(got, p.x, p.y)), showRgba(p.want))
          << "pixel (" << p.x << ", " << p.y << ")";
  }
}

// ------------------------------------------------------- 1-bit colours

struct BilevelCase {
  const char* name;
  bool core;
  std::vector<uint32_t> table;
  // Six bytes: red, green and blue of the colour for bit 0, then for bit 1. A white then black
  // table is kept as black then white with its bits flipped, so the picture looks the same.
  std::vector<uint8_t> palette;  // as the picture keeps it
  bool inverted;                 // kept bits are the stored bits inverted
};

// Tables are 0xRRGGBB, so 0xFF8000 is kept as 255, 128, 0. The six near misses each move one
// channel of one entry, which catches a test for black and white that skips a channel or allows a
// tolerance.
const BilevelCase kBilevelCases[] = {
    {"black/white",
     false,
     {0x000000, 0xFFFFFF},
     {0, 0, 0, 255, 255, 255},
     false},
    {"white/black",
     false,
     {0xFFFFFF, 0x000000},
     {0, 0, 0, 255, 255, 255},
     true},
    // Only pure white then pure black is kept inverted: one channel off in
    // either entry keeps the table's colours.
    {"white/blue 9",
     false,
     {0xFFFFFF, 0x000009},
     {255, 255, 255, 0, 0, 9},
     false},
    {"white/green 9",
     false,
     {0xFFFFFF, 0x000900},
     {255, 255, 255, 0, 9, 0},
     false},
    {"white/red 9",
     false,
     {0xFFFFFF, 0x090000},
     {255, 255, 255, 9, 0, 0},
     false},
    {"blue 254/black",
     false,
     {0xFFFFFE, 0x000000},
     {255, 255, 254, 0, 0, 0},
     false},
    {"green 254/black",
     false,
     {0xFFFEFF, 0x000000},
     {255, 254, 255, 0, 0, 0},
     false},
    {"red 254/black",
     false,
     {0xFEFFFF, 0x000000},
     {254, 255, 255, 0, 0, 0},
     false},
    {"blue/green", false, {0x0000FF, 0x00FF00}, {0, 0, 255, 0, 255, 0}, false},
    {"one entry, orange", false, {0xFF8000}, {255, 128, 0, 0, 0, 0}, false},
    // Entry 1 missing reads black: white then black.
    {"one entry, white", false, {0xFFFFFF}, {0, 0, 0, 255, 255, 255}, true},
    {"core header, red/blue",
     true,
     {0xFF0000, 0x0000FF},
     {255, 0, 0, 0, 0, 255},
     false},
};

TEST_F(Complete, OneBitTablesKeepTheirColours) {
  // Thirteen pixels need a second byte that is only partly used, so the bit order within a byte is
  // tested past its first boundary.
  const qztest::Picture source = qztest::makePicture(13, 3, 2, 9);
  for (const BilevelCase& c : kBilevelCases) {
    SCOPED_TRACE(c.name);
    qztest::BmpOptions o;
    o.core = c.core;
    o.bitCount = 1;
    o.palette = c.table;
    const qzhost::DecodeResult done = decode(qztest::buildBmp(o, source));
    ASSERT_TRUE(done.isComplete()) << done.reason;
    const qzhost::Picture& p = done.picture;
    ASSERT_EQ(p.kind(), PixelKind::kBilevel);
    EXPECT_EQ(p.palette, c.palette);
    const qzhost::RgbaPicture rgba = p.toRgba();
    for (uint32_t y = 0; y < source.height; ++y) {
      for (uint32_t x = 0; x < source.width; ++x) {
        const uint32_t stored = source.at(x, y);
        // The leftmost pixel is the highest bit: x = 9 is in byte 1 and is shifted down by 6. The
        // kept bit may be inverted, but the colour checked below must be the file's own.
        const uint32_t bit = (p.row(y)[x / 8] >> (7 - x % 8)) & 1;
        EXPECT_EQ(bit, c.inverted ? 1 - stored : stored)
            << "pixel (" << x << ", " << y << ")";
        // An index beyond a one-entry table stands for black.
        const uint32_t colour = stored < c.table.size() ? c.table[stored] : 0;
        EXPECT_EQ(showRgba(rgbaAt(rgba, x, y)), showRgba(opaque(colour)))
            << "pixel (" << x << ", " << y << ")";
      }
    }
  }
}

// A greyscale PNG has no palette and shows bit 0 as black, so the white-black file comes out right
// only if its inverted bits are written. Other colour pairs need a palette. Both kinds stay at one
// bit a pixel, and reading the PNG back compares the final colours.
TEST(CompleteTool, OneBitColoursGiveAnIndexedPngAndBlackWhiteAGreyOne) {
  ScratchDir dir;
  const qztest::Picture source = qztest::makePicture(11, 4, 2, 10);
  struct Case {
    const char* name;
    std::vector<uint32_t> table;
    int colorType;
  } cases[] = {
      {"blue-green", {0x0000FF, 0x00FF00}, PNG_COLOR_TYPE_PALETTE},
      {"black-white", {0x000000, 0xFFFFFF}, PNG_COLOR_TYPE_GRAY},
      {"white-black", {0xFFFFFF, 0x000000}, PNG_COLOR_TYPE_GRAY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qztest::BmpOptions o;
    o.bitCount = 1;
    o.palette = c.table;
    const std::string bmp = dir.file(std::string(c.name) + ".bmp");
    const std::string png = dir.file(std::string(c.name) + ".png");
    qzhosttest::writeFile(bmp, qztest::buildBmp(o, source));
    const RunResult r = qzhosttest::run(kTool, {"convert", bmp, png});
    ASSERT_EQ(r.status, 0) << r.err;
    qzhosttest::PngHeader header;
    ASSERT_TRUE(qzhosttest::readPngHeader(png, header));
    EXPECT_EQ(header.colorType, c.colorType);
    EXPECT_EQ(header.bitDepth, 1);
    qzhost::RgbaPicture got;
    ASSERT_TRUE(qzhosttest::readPng(png, got));
    std::vector<Rgba> want;
    for (const uint32_t index : source.pixels)
      want.push_back(opaque(c.table[index]));
    expectPixels(got, source.width, want);
  }
}

// ------------------------------------------------- alpha, channels, masks

struct MaskCase {
  const char* name;
  uint16_t bitCount;
  uint32_t headerSize;
  uint32_t compression;
  std::array<uint32_t, 4> masks;  // red, green, blue, alpha
  bool topDown;
  std::vector<uint32_t> words;  // two a row, top row first
  PixelKind kind;
  // One colour per word, in the same order. The picture is two pixels wide, so both lists need an
  // even length.
  std::vector<Rgba> want;
};

std::vector<uint8_t> maskedFile(const MaskCase& c) {
  qztest::BmpOptions o;
  o.bitCount = c.bitCount;
  o.headerSize = c.headerSize;
  o.compression = c.compression;
  o.redMask = c.masks[0];
  o.greenMask = c.masks[1];
  o.blueMask = c.masks[2];
  o.alphaMask = c.masks[3];
  o.topDown = c.topDown;
  const uint32_t height = static_cast<uint32_t>(c.words.size() / 2);
  return qztest::buildBmp(o, 2, height,
                          qztest::encodeWords(o, 2, height, c.words));
}

// A failed decode returns from this helper, so the cases after it in the list are not tried.
void checkMaskCases(const std::vector<MaskCase>& cases,
                    const qzhost::ModuleLoader& module) {
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = maskedFile(c);
    qzhost::MemoryStream stream(bytes);
    const qzhost::DecodeResult done = qzhost::decodeBitmap(module, stream);
    ASSERT_TRUE(done.isComplete()) << done.reason;
    EXPECT_EQ(done.picture.kind(), c.kind);
    expectPixels(done.picture.toRgba(), 2, c.want);
  }
}

// Covers both ways to state an alpha mask, a longer header and compression 6, and both outcomes.
// One nonzero alpha makes the whole picture RGBA, and its pixels of alpha 0 stay transparent; if
// all are 0 the picture is opaque RGB. In the 10-10-10-2 case, 0x7FF00200 has alpha 1 of 3, which
// is 85, red 1023, which is 255, and blue 512 of 1023, which is 128.
std::vector<MaskCase> alphaCases() {
  const std::array<uint32_t, 4> argb8888 = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
  const std::array<uint32_t, 4> argb1555 = {0x7C00, 0x3E0, 0x1F, 0x8000};
  const std::vector<MaskCase> cases = {
      {"8-8-8-8, V5 header",
       32,
       124,
       3,
       argb8888,
       false,
       {0x80FF0000, 0x0000FF00, 0xFF0000FF, 0x40102030},
       PixelKind::kRgba,
       {{255, 0, 0, 128}, {0, 255, 0, 0}, {0, 0, 255, 255}, {16, 32, 48, 64}}},
      {"8-8-8-8, V3 header, top-down",
       32,
       56,
       3,
       argb8888,
       true,
       {0x01FFFFFF, 0xFF000000, 0x7F808080, 0x00000000},
       PixelKind::kRgba,
       {{255, 255, 255, 1},
        {0, 0, 0, 255},
        {128, 128, 128, 127},
        {0, 0, 0, 0}}},
      {"1-5-5-5, V4 header",
       16,
       108,
       3,
       argb1555,
       false,
       {0xFC00, 0x0200, 0x801F, 0x0421},
       PixelKind::kRgba,
       {{255, 0, 0, 255}, {0, 132, 0, 0}, {0, 0, 255, 255}, {8, 8, 8, 0}}},
      {"10-10-10-2, V5 header",
       32,
       124,
       3,
       {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000},
       false,
       {0x7FF00200, 0x800FFC01, 0xE0040000, 0x00100803},
       PixelKind::kRgba,
       {{255, 0, 128, 85}, {0, 255, 0, 170}, {128, 64, 0, 255}, {0, 0, 1, 0}}},
      {"4-4-4-4, V5 header",
       16,
       124,
       3,
       {0x0F00, 0x00F0, 0x000F, 0xF000},
       false,
       {0xF123, 0x0F00, 0x80F0, 0x1ABC},
       PixelKind::kRgba,
       {{17, 34, 51, 255},
        {255, 0, 0, 0},
        {0, 255, 0, 136},
        {170, 187, 204, 17}}},
      {"compression 6 after a 40-byte header, 32-bit",
       32,
       40,
       6,
       argb8888,
       false,
       {0x80FF0000, 0x0000FF00, 0xFF0000FF, 0x40102030},
       PixelKind::kRgba,
       {{255, 0, 0, 128}, {0, 255, 0, 0}, {0, 0, 255, 255}, {16, 32, 48, 64}}},
      {"compression 6 after a 40-byte header, 1-5-5-5",
       16,
       40,
       6,
       argb1555,
       false,
       {0xFC00, 0x0200, 0x801F, 0x0421},
       PixelKind::kRgba,
       {{255, 0, 0, 255}, {0, 132, 0, 0}, {0, 0, 255, 255}, {8, 8, 8, 0}}},
      {"compression 6 in a V3 header",
       32,
       56,
       6,
       {0xFF0000, 0xFF00, 0xFF, 0xFF000000},
       false,
       {0xFF000000, 0x01FFFFFF, 0x00000000, 0x80402010},
       PixelKind::kRgba,
       {{0, 0, 0, 255}, {255, 255, 255, 1}, {0, 0, 0, 0}, {64, 32, 16, 128}}},
      {"compression 6 in a V5 header",
       32,
       124,
       6,
       {0xFF, 0xFF00, 0xFF0000, 0xFF000000},
       false,
       {0x10FF0000, 0x2000FF00, 0x300000FF, 0x00000000},
       PixelKind::kRgba,
       {{0, 0, 255, 16}, {0, 255, 0, 32}, {255, 0, 0, 48}, {0, 0, 0, 0}}},
      // Writers that set the mask and store zeros mean an opaque picture.
      {"8-8-8-8, every alpha 0",
       32,
       124,
       3,
       argb8888,
       false,
       {0x00FF0000, 0x0000FF00, 0x000000FF, 0x00102030},
       PixelKind::kRgb,
       {{255, 0, 0, 255},
        {0, 255, 0, 255},
        {0, 0, 255, 255},
        {16, 32, 48, 255}}},
      {"compression 6, 1-5-5-5, every alpha 0",
       16,
       40,
       6,
       argb1555,
       false,
       {0x7C00, 0x0200, 0x001F, 0x0421},
       PixelKind::kRgb,
       {{255, 0, 0, 255}, {0, 132, 0, 255}, {0, 0, 255, 255}, {8, 8, 8, 255}}},
      // Without bit fields the header's alpha mask says nothing.
      {"alpha mask with compression 0, 32-bit",
       32,
       124,
       0,
       {0, 0, 0, 0xFF000000},
       false,
       {0x80FF0000, 0x0000FF00, 0xFF0000FF, 0x40102030},
       PixelKind::kRgb,
       {{255, 0, 0, 255},
        {0, 255, 0, 255},
        {0, 0, 255, 255},
        {16, 32, 48, 255}}},
      {"alpha mask with compression 0, 16-bit",
       16,
       124,
       0,
       {0, 0, 0, 0x8000},
       false,
       {0xFC00, 0x0200, 0x801F, 0x0421},
       PixelKind::kRgb,
       {{255, 0, 0, 255}, {0, 132, 0, 255}, {0, 0, 255, 255}, {8, 8, 8, 255}}},
  };
  return cases;
}

TEST_F(Complete, AlphaMasksGiveRgbaWhenSomeAlphaIsSet) {
  checkMaskCases(alphaCases(), module);
}

// round(x × 255 / (2^w − 1)), the rule for every channel.
uint8_t fullRange(uint32_t x, uint32_t bits) {
  // For a 5-bit channel 16 × 255 / 31 is 131.6, so 132; for a 6-bit one 32 × 255 / 63 is 129.5, so
  // 130. The largest value gives exactly 255, which a plain left shift would miss (31 << 3 is
  // 248).
  return static_cast<uint8_t>(
      std::lround(x * 255.0 / static_cast<double>((1u << bits) - 1)));
}

// The first two cases share words and colours: 16-bit pixels without masks are 5-5-5, so naming
// those masks must change nothing. In 5-6-5, green has 63 as its top value, and the same bits
// would mean other colours if read as 5-5-5.
std::vector<MaskCase> sixteenBitCases() {
  return {
      {"5-5-5 without masks",
       16,
       40,
       0,
       {0, 0, 0, 0},
       false,
       {31u << 10 | 16u << 5 | 1u, 31u << 5 | 16u, 1u << 10 | 31u,
        16u << 10 | 1u << 5},
       PixelKind::kRgb,
       {{255, 132, 8, 255},
        {0, 255, 132, 255},
        {8, 0, 255, 255},
        {132, 8, 0, 255}}},
      {"5-5-5 masks",
       16,
       40,
       3,
       {0x7C00, 0x3E0, 0x1F, 0},
       false,
       {31u << 10 | 16u << 5 | 1u, 31u << 5 | 16u, 1u << 10 | 31u,
        16u << 10 | 1u << 5},
       PixelKind::kRgb,
       {{255, 132, 8, 255},
        {0, 255, 132, 255},
        {8, 0, 255, 255},
        {132, 8, 0, 255}}},
      {"5-6-5 masks",
       16,
       40,
       3,
       {0xF800, 0x7E0, 0x1F, 0},
       false,
       {31u << 11 | 63u << 5 | 1u, 16u << 11 | 32u << 5 | 31u,
        1u << 11 | 1u << 5 | 16u, 0},
       PixelKind::kRgb,
       {{255, 255, 8, 255},
        {132, 130, 255, 255},
        {8, 4, 132, 255},
        {0, 0, 0, 255}}},
  };
}

TEST_F(Complete, SixteenBitChannelsComeOutFullRange) {
  checkMaskCases(sixteenBitCases(), module);

  // Every level of the 5- and 6-bit fields the reader reads.
  struct Layout {
    const char* name;
    std::array<uint32_t, 4> masks;
    uint32_t greenBits;
  } layouts[] = {{"5-5-5", {0x7C00, 0x3E0, 0x1F, 0}, 5},
                 {"5-6-5", {0xF800, 0x7E0, 0x1F, 0}, 6}};
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    // Green runs through all its levels, and red and blue go up and down through their 32 at the
    // same time, so a swap of channels shows. In 5-6-5, v = 40 gives red 8, green 40, blue 23,
    // with red shifted by 11. The 32 or 64 words fill rows of two with none left over.
    MaskCase sweep{l.name, 16, 40, 3, l.masks, false, {}, PixelKind::kRgb, {}};
    const uint32_t greenShift = 5;
    const uint32_t redShift = 5 + l.greenBits;
    for (uint32_t v = 0; v < (1u << l.greenBits); ++v) {
      const uint32_t r = v % 32;
      const uint32_t b = 31 - v % 32;
      sweep.words.push_back(r << redShift | v << greenShift | b);
      sweep.want.push_back(
          {fullRange(r, 5), fullRange(v, l.greenBits), fullRange(b, 5), 255});
    }
    qzhost::MemoryStream stream(maskedFile(sweep));
    const qzhost::DecodeResult done = qzhost::decodeBitmap(module, stream);
    ASSERT_TRUE(done.isComplete()) << done.reason;
    // Makes sure the module delivered these rows, so the full-range values were checked on its
    // path and not on the toolkit's.
    EXPECT_EQ(done.info.readPath, ReadPath::kModule);
    expectPixels(done.picture.toRgba(), 2, sweep.want);
  }
}

struct PathCase {
  MaskCase picture;
  // Which side must have read the pixels; the pixels themselves follow the same rule on both
  // paths.
  ReadPath path;
};

// The module takes the two 8-8-8 orders, and the toolkit takes the other contiguous layouts.
// Channels here go from 1 to 16 bits, which tests the rounding: in 16-8-8, 0x8000 × 255 / 65535 is
// just over 127.5 and gives 128, while 0x7FFF is just under and gives 127. Several words also set
// bits outside the masks, as 0xFFC0 does in 2-3-1, and these must not show.
std::vector<PathCase> pathCases() {
  return {
      {{"blue-green-red order",
        32,
        40,
        3,
        {0xFF, 0xFF00, 0xFF0000, 0},
        false,
        {0x00302010, 0x000000FF, 0x00FF0000, 0x0000FF00},
        PixelKind::kRgb,
        {{16, 32, 48, 255},
         {255, 0, 0, 255},
         {0, 0, 255, 255},
         {0, 255, 0, 255}}},
       ReadPath::kModule},
      {{"8-8-8 in the standard places",
        32,
        40,
        3,
        {0xFF0000, 0xFF00, 0xFF, 0},
        false,
        {0xAA102030, 0x00FF0000, 0x0000FF00, 0x000000FF},
        PixelKind::kRgb,
        {{16, 32, 48, 255},
         {255, 0, 0, 255},
         {0, 255, 0, 255},
         {0, 0, 255, 255}}},
       ReadPath::kModule},
      {{"FF000000/FF0000/FF00",
        32,
        40,
        3,
        {0xFF000000, 0xFF0000, 0xFF00, 0},
        false,
        {0x10203040, 0xFF000000, 0x00FF00AA, 0x0000FF55},
        PixelKind::kRgb,
        {{16, 32, 48, 255},
         {255, 0, 0, 255},
         {0, 255, 0, 255},
         {0, 0, 255, 255}}},
       ReadPath::kToolkit},
      {{"FF000000/FF0000/FF00, top-down",
        32,
        40,
        3,
        {0xFF000000, 0xFF0000, 0xFF00, 0},
        true,
        {0x10203040, 0xFF000000, 0x00FF00AA, 0x0000FF55, 0x80808000,
         0x01020300},
        PixelKind::kRgb,
        {{16, 32, 48, 255},
         {255, 0, 0, 255},
         {0, 255, 0, 255},
         {0, 0, 255, 255},
         {128, 128, 128, 255},
         {1, 2, 3, 255}}},
       ReadPath::kToolkit},
      {{"10-10-10",
        32,
        40,
        3,
        {0x3FF00000, 0xFFC00, 0x3FF, 0},
        false,
        {0x3FF00200, 0xC00FFC01, 0x20040000, 0x80100803},
        PixelKind::kRgb,
        {{255, 0, 128, 255},
         {0, 255, 0, 255},
         {128, 64, 0, 255},
         {0, 0, 1, 255}}},
       ReadPath::kToolkit},
      {{"11-11-10",
        32,
        40,
        3,
        {0xFFE00000, 0x1FFC00, 0x3FF, 0},
        false,
        {0xFFF00000, 0x001FFFFF, 0x00802405, 0x80000200},
        PixelKind::kRgb,
        {{255, 128, 0, 255},
         {0, 255, 255, 255},
         {0, 1, 1, 255},
         {128, 0, 128, 255}}},
       ReadPath::kToolkit},
      {{"16-8-8",
        32,
        40,
        3,
        {0xFFFF0000, 0xFF00, 0xFF, 0},
        false,
        {0xFFFF0000, 0x800001FE, 0x7FFF8000, 0x010100FF},
        PixelKind::kRgb,
        {{255, 0, 0, 255},
         {128, 1, 254, 255},
         {127, 128, 0, 255},
         {1, 0, 255, 255}}},
       ReadPath::kToolkit},
      {{"4-4-4",
        16,
        40,
        3,
        {0x0F00, 0x00F0, 0x000F, 0},
        false,
        {0x0123, 0xFF00, 0x00F0, 0x000F},
        PixelKind::kRgb,
        {{17, 34, 51, 255},
         {255, 0, 0, 255},
         {0, 255, 0, 255},
         {0, 0, 255, 255}}},
       ReadPath::kToolkit},
      {{"4-4-4, top-down",
        16,
        40,
        3,
        {0x0F00, 0x00F0, 0x000F, 0},
        true,
        {0x0123, 0xFF00, 0x00F0, 0x000F, 0x0888, 0x0FFF},
        PixelKind::kRgb,
        {{17, 34, 51, 255},
         {255, 0, 0, 255},
         {0, 255, 0, 255},
         {0, 0, 255, 255},
         {136, 136, 136, 255},
         {255, 255, 255, 255}}},
       ReadPath::kToolkit},
      {{"2-3-1",
        16,
        40,
        3,
        {0x30, 0x0E, 0x01, 0},
        false,
        {0x3F, 0x15, 0x2A, 0xFFC0},
        PixelKind::kRgb,
        {{255, 255, 255, 255},
         {85, 73, 255, 255},
         {170, 182, 0, 255},
         {0, 0, 0, 255}}},
       ReadPath::kToolkit},
      {{"1-9-2, four bits unused",
        16,
        40,
        3,
        {0x8000, 0x7FC0, 0x0030, 0},
        false,
        {0xC020, 0x7FF5, 0x8000, 0x009F},
        PixelKind::kRgb,
        {{255, 128, 170, 255},
         {0, 255, 255, 255},
         {255, 0, 0, 255},
         {0, 1, 85, 255}}},
       ReadPath::kToolkit},
  };
}

TEST_F(Complete, ContiguousMasksAreReadWhoeverReadsThem) {
  for (const PathCase& c : pathCases()) {
    SCOPED_TRACE(c.picture.name);
    checkMaskCases({c.picture}, module);
    // The helper does not return its result, so the file is decoded again to see who read it.
    const std::vector<uint8_t> bytes = maskedFile(c.picture);
    qzhost::MemoryStream stream(bytes);
    EXPECT_EQ(qzhost::decodeBitmap(module, stream).info.readPath, c.path);
  }
}

// The tool streams the rows the toolkit reads: the same pixels, RGBA only
// when some alpha is set.
TEST(CompleteTool, BitFieldPicturesAsPng) {
  std::vector<MaskCase> cases = alphaCases();
  for (const MaskCase& c : sixteenBitCases())
    cases.push_back(c);
  for (const PathCase& c : pathCases())
    cases.push_back(c.picture);
  ScratchDir dir;
  // Files are numbered because case names contain slashes and spaces. The number moves on after
  // the second name, so a BMP and its PNG share it.
  int n = 0;
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bmp = dir.file(std::to_string(n) + ".bmp");
    const std::string png = dir.file(std::to_string(n++) + ".png");
    qzhosttest::writeFile(bmp, maskedFile(c));
    const RunResult r = qzhosttest::run(kTool, {"convert", bmp, png});
    ASSERT_EQ(r.status, 0) << r.err;
    qzhosttest::PngHeader header;
    ASSERT_TRUE(qzhosttest::readPngHeader(png, header));
    // A file with an alpha mask whose values are all 0 must also come out as plain RGB here.
    EXPECT_EQ(header.colorType, c.kind == PixelKind::kRgba
                                    ? PNG_COLOR_TYPE_RGB_ALPHA
                                    : PNG_COLOR_TYPE_RGB);
    qzhost::RgbaPicture got;
    ASSERT_TRUE(qzhosttest::readPng(png, got));
    expectPixels(got, 2, c.want);
  }
}

// Each case has one mask made of two separate groups of bits. The three masks do not overlap, so
// the gap is the one thing to refuse. The message must name that mask in hexadecimal, which tells
// the user which one it was.
TEST_F(Complete, MasksWithGapsAreStillRefused) {
  struct Case {
    const char* name;
    uint16_t bitCount;
    std::array<uint32_t, 4> masks;
    const char* maskHex;
  } cases[] = {
      {"16-bit F0F0", 16, {0xF0F0, 0x0F00, 0x000F, 0}, "F0F0"},
      {"32-bit FF00FF", 32, {0xFF00FF, 0xFF00, 0xFF000000, 0}, "FF00FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MaskCase file{c.name, c.bitCount,      40, 3, c.masks, false,
                        {1, 2}, PixelKind::kRgb, {}};
    const qzhost::DecodeResult done = decode(maskedFile(file));
    EXPECT_EQ(done.failure, Failure::kHeaderRefused) << done.reason;
    EXPECT_TRUE(contains(done.reason, "masks")) << done.reason;
    EXPECT_TRUE(contains(done.reason, c.maskHex)) << done.reason;
    EXPECT_EQ(done.picture.height(), 0u);
  }
}

// ---------------------------------------------- resolution and profiles

// A profile libpng takes for an RGB picture: a 128-byte header with the
// fields it checks, a white point tag, and bytes that do not compress
// (libpng drops iCCP chunks of a few dozen bytes as too short).
std::vector<uint8_t> rgbProfile() {
  // 128 header bytes and a 4-byte tag count. The tag table then follows at 132, and libpng reads
  // all numbers in a profile with the high byte first.
  std::vector<uint8_t> p(132, 0);
  auto put = [&p](size_t at, const char* text) {
    for (size_t i = 0; text[i] != 0; ++i)
      p[at + i] = static_cast<uint8_t>(text[i]);
  };
  auto put32be = [&p](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
      p[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  const uint8_t d50[12] = {0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D};
  p[8] = 2;
  p[9] = 0x10;
  put(12, "mntr");
  put(16, "RGB ");
  put(20, "XYZ ");
  put(36, "acsp");
  std::copy(d50, d50 + 12, p.begin() + 68);
  put32be(128, 1);
  // The single tag entry takes bytes 132 to 143 and points to 20 bytes at 144: a type name, four
  // zeros and the white point at 152. They end at 164, where the 96 filler bytes begin, for 260 in
  // all.
  p.resize(164 + 96, 0);
  put(132, "wtpt");
  put32be(136, 144);
  put32be(140, 20);
  put(144, "XYZ ");
  std::copy(d50, d50 + 12, p.begin() + 152);
  // A fixed start value makes the filler the same on each call, so tests can compare a profile
  // with one built separately.
  uint32_t state = 7;
  for (size_t i = 164; i < p.size(); ++i) {
    state = state * 1103515245u + 12345u;
    p[i] = static_cast<uint8_t>(state >> 16);
  }
  // Written last, because the size field must match the final length or libpng rejects the
  // profile.
  put32be(0, static_cast<uint32_t>(p.size()));
  return p;
}

// The stored name ends in two zero bytes; the decoder must report the name without them.
std::vector<uint8_t> nameBytes(const std::string& name) {
  std::vector<uint8_t> bytes(name.begin(), name.end());
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

// Covers several pixel formats, since the values must survive whichever way the rows are read. The
// two axes differ, so a swap would show, and a file that states 0 must keep 0 and not get a
// default. The same options object is changed from case to case, so fields not reassigned carry
// over.
TEST_F(Complete, ResolutionIsTheHeaders) {
  struct Case {
    const char* name;
    qztest::BmpOptions options;
  };
  std::vector<Case> cases;
  qztest::BmpOptions o;
  o.xPelsPerMeter = 3780;
  o.yPelsPerMeter = 1181;
  cases.push_back({"24-bit", o});
  o.bitCount = 1;
  cases.push_back({"1-bit", o});
  o.bitCount = 8;
  o.compression = 1;
  cases.push_back({"RLE8", o});
  o.bitCount = 32;
  o.compression = 3;
  o.headerSize = 124;
  o.redMask = 0xFF0000;
  o.greenMask = 0xFF00;
  o.blueMask = 0xFF;
  o.alphaMask = 0xFF000000;
  o.pixelFiller = 0x80;
  cases.push_back({"32-bit with alpha", o});
  o.xPelsPerMeter = 0;
  o.yPelsPerMeter = 0;
  cases.push_back({"32-bit with alpha, no resolution", o});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 2 for 1-bit and 256 for 8-bit; 0 is passed for the formats without a palette.
    const uint32_t colours =
        c.options.bitCount <= 8 ? 1u << c.options.bitCount : 0;
    const qzhost::DecodeResult done = decode(
        qztest::buildBmp(c.options, qztest::makeRunPicture(9, 4, colours)));
    ASSERT_TRUE(done.isComplete()) << done.reason;
    EXPECT_EQ(done.picture.meta.xPixelsPerMetre, c.options.xPelsPerMeter);
    EXPECT_EQ(done.picture.meta.yPixelsPerMetre, c.options.yPelsPerMeter);
  }
}

struct ProfileCase {
  const char* name;
  uint16_t bitCount;
  uint32_t colourSpace;
  // The profile itself when embedded, the bytes of a file name when linked. beforePixels sets
  // where in the file they are placed, so the reader has to follow the stored offset.
  std::vector<uint8_t> data;
  bool beforePixels;
  bool embedded;
};

std::vector<ProfileCase> profileCases() {
  return {
      {"embedded after the pixels", 24, qztest::kColourSpaceEmbedded,
       rgbProfile(), false, true},
      {"embedded before the pixels", 24, qztest::kColourSpaceEmbedded,
       rgbProfile(), true, true},
      {"embedded, 8-bit", 8, qztest::kColourSpaceEmbedded, rgbProfile(), false,
       true},
      {"embedded, 32-bit with alpha", 32, qztest::kColourSpaceEmbedded,
       rgbProfile(), true, true},
      {"linked", 24, qztest::kColourSpaceLinked, nameBytes("Wide Gamut.icc"),
       false, false},
  };
}

// The 124-byte V5 header is the one with fields for a profile. A resolution is set as well, so the
// tests see that neither displaces the other, and 32-bit files get an alpha mask to take the RGBA
// path.
qztest::BmpOptions profileOptions(const ProfileCase& c) {
  qztest::BmpOptions o;
  o.headerSize = 124;
  o.bitCount = c.bitCount;
  o.xPelsPerMeter = 5906;
  o.yPelsPerMeter = 2953;
  o.colourSpaceType = c.colourSpace;
  o.profileData = c.data;
  o.profileBeforePixels = c.beforePixels;
  if (c.bitCount == 32) {
    o.compression = 3;
    o.redMask = 0xFF0000;
    o.greenMask = 0xFF00;
    o.blueMask = 0xFF;
    o.alphaMask = 0xFF000000;
    o.pixelFiller = 0x7F;
  }
  return o;
}

qztest::Picture profilePicture(const ProfileCase& c) {
  return qztest::makePicture(5, 3, c.bitCount <= 8 ? 256 : 0, 21);
}

TEST_F(Complete, EmbeddedProfilesAreKeptAndLinkedOnesNamed) {
  for (const ProfileCase& c : profileCases()) {
    SCOPED_TRACE(c.name);
    const qztest::BmpOptions o = profileOptions(c);
    const qztest::Picture source = profilePicture(c);
    const std::vector<uint8_t> bytes = qztest::buildBmp(o, source);
    const qzhost::DecodeResult done = decode(bytes);
    ASSERT_TRUE(done.isComplete()) << done.reason;
    // A linked profile leaves this empty: the file has a name and no profile bytes, and the name
    // is reported in info instead.
    EXPECT_EQ(done.picture.meta.iccProfile,
              c.embedded ? c.data : std::vector<uint8_t>());
    EXPECT_EQ(done.picture.meta.xPixelsPerMetre, 5906u);
    EXPECT_EQ(done.picture.meta.yPixelsPerMetre, 2953u);
    if (!c.embedded) {
      EXPECT_EQ(done.info.profile.kind, qzhost::ColourProfile::Kind::kLinked);
      EXPECT_EQ(done.info.profile.linkedName, "Wide Gamut.icc");
    }
    // The profile moves no pixel: the same picture without it.
    qztest::BmpOptions plain = o;
    // The header keeps its size and other fields, so the profile is the single difference between
    // the two files.
    plain.colourSpaceType = 0;
    plain.profileData.clear();
    const qzhost::DecodeResult without =
        decode(qztest::buildBmp(plain, source));
    ASSERT_TRUE(without.isComplete()) << without.reason;
    EXPECT_EQ(done.picture.toRgba().rgba, without.picture.toRgba().rgba);
    EXPECT_TRUE(without.picture.meta.iccProfile.empty());
  }
}

// An embedded profile must return from the PNG byte for byte after libpng has unpacked it, and a
// linked one must add no iCCP chunk. BMP and PNG both count pixels per metre, so the resolution
// needs no conversion and is compared exactly.
TEST(CompleteTool, PngCarriesTheProfileAndTheResolution) {
  ScratchDir dir;
  int n = 0;
  for (const ProfileCase& c : profileCases()) {
    SCOPED_TRACE(c.name);
    const std::string bmp = dir.file(std::to_string(n) + ".bmp");
    const std::string png = dir.file(std::to_string(n++) + ".png");
    qzhosttest::writeFile(
        bmp, qztest::buildBmp(profileOptions(c), profilePicture(c)));
    const RunResult r = qzhosttest::run(kTool, {"convert", bmp, png});
    ASSERT_EQ(r.status, 0) << r.err;
    qzhosttest::PngHeader extras;
    ASSERT_TRUE(qzhosttest::readPngHeader(png, extras));
    EXPECT_EQ(extras.hasProfile, c.embedded);
    if (c.embedded) {
      EXPECT_EQ(extras.profile, c.data);
    }
    ASSERT_TRUE(extras.hasResolution);
    EXPECT_EQ(extras.xPixelsPerUnit, 5906u);
    EXPECT_EQ(extras.yPixelsPerUnit, 2953u);
    EXPECT_EQ(extras.resolutionUnit, PNG_RESOLUTION_METER);
  }
}

// The data of every chunk of type in a PNG, in order.
std::vector<std::vector<uint8_t>> chunksOf(const std::vector<uint8_t>& png,
                                           const char* type) {
  std::vector<std::vector<uint8_t>> out;
  for (const qzhosttest::PngChunk& chunk : qzhosttest::pngChunks(png))
    if (chunk.type == type)
      out.push_back(chunk.data);
  return out;
}

// PNG stores numbers with the high byte first. The caller must make sure that four bytes follow
// at.
uint32_t be32(const std::vector<uint8_t>& d, size_t at) {
  return uint32_t{d[at]} << 24 | uint32_t{d[at + 1]} << 16 |
         uint32_t{d[at + 2]} << 8 | d[at + 3];
}

// A V4 or V5 header's colour space reaches the PNG as the chunk that says
// the same: sRGB (with the V5 intent mapped to PNG's), or cHRM from
// calibrated end points (the white point their sum) and gAMA where the
// three exponents agree. A calibrated space of zeros names nothing.
TEST(CompleteTool, ColourSpacesBecomePngChunks) {
  // sRGB's primaries in CIE XYZ, 2.30 fixed point.
  const auto fixed30 = [](double v) {
    // 1073741824 is 2 to the power 30, and adding 0.5 rounds to nearest where the cast would cut
    // off.
    return static_cast<uint32_t>(v * 1073741824.0 + 0.5);
  };
  // X, Y and Z for red, then green, then blue. The white point is their sum, 0.9505, 1.0, 1.089;
  // dividing X by the total 3.0395 gives x = 0.3127, which the cHRM check expects as 31271 within
  // its tolerance.
  const std::vector<uint32_t> srgbEnds = {
      fixed30(0.4124), fixed30(0.2126), fixed30(0.0193),
      fixed30(0.3576), fixed30(0.7152), fixed30(0.1192),
      fixed30(0.1805), fixed30(0.0722), fixed30(0.9505)};
  // Gammas are 16.16 fixed point, so 2.2 is stored as 144179. PNG writes the inverse times 100000,
  // and 100000 / 2.2 rounds to the 45455 expected below.
  const uint32_t g22 = static_cast<uint32_t>(2.2 * 65536 + 0.5);
  const uint32_t g18 = static_cast<uint32_t>(1.8 * 65536 + 0.5);
  struct Case {
    const char* name;
    uint32_t headerSize;
    uint32_t space;
    std::vector<uint32_t> ends;
    std::vector<uint32_t> gammas;
    // The header's intent, which numbers the choices differently from PNG: 4, 2, 1 and 8 must
    // become 0, 1, 2 and 3. A V4 header has no such field, and its sRGB case expects 0.
    uint32_t intent;
    int srgb;        // the sRGB chunk's intent, -1 for none
    uint32_t gamma;  // gAMA, 0 for none
    bool chrm;
    const char* infoSays;  // in the info line, "" for nothing
  } cases[] = {
      {"V5 sRGB, images",
       124,
       0x73524742,
       {},
       {},
       4,
       0,
       0,
       false,
       "sRGB colour space"},
      {"V5 sRGB, graphics", 124, 0x73524742, {}, {}, 2, 1, 0, false, "sRGB"},
      {"V5 sRGB, business", 124, 0x73524742, {}, {}, 1, 2, 0, false, "sRGB"},
      {"V5 sRGB, absolute", 124, 0x73524742, {}, {}, 8, 3, 0, false, "sRGB"},
      {"V4 Windows space",
       108,
       0x57696E20,
       {},
       {},
       0,
       0,
       0,
       false,
       "Windows (sRGB) colour space"},
      {"V4 calibrated, one gamma",
       108,
       0,
       srgbEnds,
       {g22, g22, g22},
       0,
       -1,
       45455,
       true,
       "calibrated RGB colour space, gamma 2.2"},
      {"V5 calibrated, gammas differ",
       124,
       0,
       srgbEnds,
       {g22, g18, g22},
       0,
       -1,
       0,
       true,
       "2.2/1.8/2.2 (red/green/blue differ: no gamma written)"},
      {"V4 calibrated of zeros", 108, 0, {}, {}, 0, -1, 0, false, ""},
  };
  ScratchDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qztest::BmpOptions o;
    o.headerSize = c.headerSize;
    o.colourSpaceType = c.space;
    std::vector<uint8_t> bytes =
        qztest::buildBmp(o, qztest::makePicture(5, 3, 0));
    // Patches the finished file with the low byte first, as BMP stores numbers. The offsets count
    // from the 14-byte file header: the nine end points are at 60 in the info header, the three
    // gammas at 96 and the intent at 108.
    const auto put = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    for (size_t i = 0; i < c.ends.size(); ++i)
      put(14 + 60 + 4 * i, c.ends[i]);
    for (size_t i = 0; i < c.gammas.size(); ++i)
      put(14 + 96 + 4 * i, c.gammas[i]);
    // A V4 header is 108 bytes long, so in such a file this offset would lie beyond the header.
    if (c.headerSize >= 124)
      put(14 + 108, c.intent);
    const std::string bmp = dir.file(std::to_string(n) + ".bmp");
    const std::string png = dir.file(std::to_string(n++) + ".png");
    qzhosttest::writeFile(bmp, bytes);
    const RunResult r = qzhosttest::run(kTool, {"convert", bmp, png});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> out = qzhosttest::readFile(png);
    const auto srgb = chunksOf(out, "sRGB");
    // Demands exactly one chunk or none, and keeps the element access below within bounds.
    ASSERT_EQ(srgb.size(), c.srgb >= 0 ? 1u : 0u);
    if (c.srgb >= 0) {
      EXPECT_EQ(srgb[0], std::vector<uint8_t>{static_cast<uint8_t>(c.srgb)});
    }
    const auto gama = chunksOf(out, "gAMA");
    ASSERT_EQ(gama.size(), c.gamma != 0 ? 1u : 0u);
    if (c.gamma != 0) {
      EXPECT_EQ(be32(gama[0], 0), c.gamma);
    }
    const auto chrm = chunksOf(out, "cHRM");
    ASSERT_EQ(chrm.size(), c.chrm ? 1u : 0u);
    if (c.chrm) {
      // D65 white and the sRGB primaries, within rounding of the inputs.
      const uint32_t want[8] = {31271, 32902, 64000, 33000,
                                30000, 60000, 15000, 6000};
      // The eight values are x and y of white, red, green and blue, each times 100000 and four
      // bytes long. The tolerance of 30 is 0.0003, enough for end points given to four decimals.
      for (int i = 0; i < 8; ++i)
        EXPECT_NEAR(static_cast<double>(be32(chrm[0], 4 * i)), want[i], 30)
            << "value " << i;
    }
    // Readers still take the file: libpng reads the chunks without a word.
    qzhosttest::PngHeader header;
    ASSERT_TRUE(qzhosttest::readPngHeader(png, header));
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(header.warnings.empty()) << header.warnings.front();
    const RunResult info = qzhosttest::run(kTool, {"info", bmp});
    EXPECT_EQ(info.status, 0);
    if (*c.infoSays != 0) {
      EXPECT_TRUE(contains(info.out, c.infoSays)) << info.out;
    } else {
      EXPECT_FALSE(contains(info.out, "colour space")) << info.out;
    }
  }
}

// info names a linked profile, which is never opened.
TEST(CompleteTool, InfoNamesALinkedProfile) {
  ScratchDir dir;
  for (const ProfileCase& c : profileCases()) {
    if (c.embedded)
      continue;
    SCOPED_TRACE(c.name);
    const std::string bmp = dir.file("linked.bmp");
    qzhosttest::writeFile(
        bmp, qztest::buildBmp(profileOptions(c), profilePicture(c)));
    const RunResult info = qzhosttest::run(kTool, {"info", bmp});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_TRUE(contains(info.out, "linked colour profile \"Wide Gamut.icc\""))
        << info.out;
  }
}

// ------------------------------------------------------------- messages

// Pictures with deltas are drawn by the toolkit, every way they are read,
// with no warning; the tool writes them as drawn.
TEST_F(Complete, DeltaCodesMoveTheDrawingPosition) {
  // The bottom row is two pixels of 1, a delta of two to the right and two pixels of 3, so the
  // skipped middle is index 0. The top row is six pixels of 2.
  const std::vector<uint8_t> bytes = runLengthFile(
      1, 6, 2, {2, 1, 0, 2, 2, 0, 2, 3, 0, 0, 6, 2, 0, 1}, kRunPalette);
  const std::vector<uint8_t> drawn = {2, 2, 2, 2, 2, 2, 1, 1, 0, 0, 3, 3};
  for (const qzhost::Transfer how :
       {qzhost::Transfer::kRows, qzhost::Transfer::kImage}) {
    qzhost::MemoryStream stream(bytes);
    qzhost::BitmapDecoder decoder(module);
    ASSERT_TRUE(decoder.open(stream)) << decoder.message();
    qzhost::RgbaPicture rgba;
    ASSERT_TRUE(qzhosttest::readRgba(decoder, rgba, how)) << decoder.message();
    EXPECT_TRUE(decoder.warnings().empty());
    // A second stream and decoder keep the samples, so this reading does not start where the first
    // one stopped. Both must agree on the colours for either transfer.
    qzhost::MemoryStream again(bytes);
    qzhost::BitmapDecoder kept(module);
    ASSERT_TRUE(kept.open(again));
    qzhost::Picture picture;
    ASSERT_TRUE(kept.readPicture(picture));
    EXPECT_EQ(keptSamples(picture), drawn);
    EXPECT_EQ(picture.toRgba().rgba, rgba.rgba);
  }
  ScratchDir dir;
  const std::string bmp = dir.file("delta.bmp");
  const std::string png = dir.file("delta.png");
  qzhosttest::writeFile(bmp, bytes);
  const RunResult r = qzhosttest::run(kTool, {"convert", bmp, png});
  EXPECT_EQ(r.status, 0) << r.err;
  // Success alone is not enough: the tool must also print nothing, since a drawn delta deserves no
  // warning.
  EXPECT_EQ(r.err, "");
  qzhost::RgbaPicture back;
  ASSERT_TRUE(qzhosttest::readPng(png, back));
  qzhost::MemoryStream stream(bytes);
  qzhost::BitmapDecoder decoder(module);
  ASSERT_TRUE(decoder.open(stream));
  qzhost::RgbaPicture want;
  ASSERT_TRUE(qzhosttest::readRgba(decoder, want));
  // Ties the tool to the library: its PNG must hold the same pixels as a direct decode with the
  // default transfer.
  EXPECT_EQ(back.rgba, want.rgba);
}

// A 64-byte header marks an OS/2 file, where compression 3 with 1-bit pixels means Huffman coding
// and not bit fields. The refusal must say so in info, in convert and in a direct decode, instead
// of complaining about masks.
TEST(CompleteTool, OsTwoHuffmanIsRefusedByName) {
  ScratchDir dir;
  qztest::BmpOptions o;
  o.headerSize = 64;
  o.bitCount = 1;
  o.compression = 3;
  o.palette = {0x000000, 0xFFFFFF};
  const std::string bmp = dir.file("huffman.bmp");
  const std::string png = dir.file("huffman.png");
  qzhosttest::writeFile(bmp,
                        qztest::buildBmp(o, qztest::makePicture(16, 4, 2)));
  const RunResult info = qzhosttest::run(kTool, {"info", bmp});
  EXPECT_NE(info.status, 0);
  // Both streams are joined because the test fixes the wording and not where info prints it.
  EXPECT_TRUE(contains(info.out + info.err, "OS/2 Huffman 1D is not read"))
      << info.out << info.err;
  const RunResult convert = qzhosttest::run(kTool, {"convert", bmp, png});
  EXPECT_EQ(convert.status, 1);
  EXPECT_TRUE(contains(convert.err, "OS/2 Huffman 1D is not read"))
      << convert.err;
  // A refused file must not leave an output behind.
  EXPECT_FALSE(qzhosttest::exists(png));

  qzhost::ModuleLoader module;
  // This test does not use the Complete fixture, so it loads the module itself before the direct
  // decode.
  ASSERT_TRUE(module.load(QZBMP_MODULE_PATH)) << module.error();
  qzhost::MemoryStream stream(qzhosttest::readFile(bmp));
  const qzhost::DecodeResult done = qzhost::decodeBitmap(module, stream);
  EXPECT_EQ(done.failure, Failure::kHeaderRefused);
  EXPECT_TRUE(contains(done.reason, "OS/2 Huffman 1D is not read"))
      << done.reason;
}

}  // namespace
