// Bit-field pixels read by the toolkit: the mask verdicts, the rounding of
// a field of any width to 8 bits, and the row conversion, which must read
// no byte past the row's last pixel.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/reading/MaskedPixels.h"

namespace {

using qzhost::makePixelMasks;
using qzhost::MaskedRowConverter;
using qzhost::MaskVerdict;
using qzhost::PixelField;
using qzhost::PixelMasks;
using qzhost::scaleField;

// The masks are given as positions within the pixel's value, not within its stored bytes. A mask
// of zero means the channel is absent.
struct MaskSet {
  uint32_t bitCount;
  uint32_t red, green, blue, alpha;
};

// Stores each pixel lowest byte first, so 0x7A51 in 16 bits becomes 51 7A. No padding follows, so
// the vector ends with the last pixel's last byte.
std::vector<uint8_t> storeRow(uint32_t bitCount,
                              const std::vector<uint32_t>& pixels) {
  std::vector<uint8_t> row;
  for (uint32_t pixel : pixels)
    for (uint32_t i = 0; i < bitCount / 8; ++i)
      row.push_back(static_cast<uint8_t>(pixel >> (8 * i)));
  return row;
}

// EXPECT is used because the ASSERT macros return without a value and do not compile in a function
// that returns one. A refused set is thus recorded as a failure, and the caller carries on with
// what makePixelMasks left.
PixelMasks masksOf(const MaskSet& set) {
  PixelMasks masks;
  EXPECT_EQ(makePixelMasks(set.bitCount, set.red, set.green, set.blue,
                           set.alpha, masks),
            MaskVerdict::kOk);
  return masks;
}

// ------------------------------------------------------------ verdicts

TEST(MaskedPixels, JudgesMasks) {
  // Only 16 and 32 bits a pixel are accepted. A mask must be one unbroken run of ones: 0x5 is
  // binary 101 and has a gap, as has 0xF0F with four zeros in the middle. Alpha alone is not
  // enough, but one colour is, and masks may overlap.
  struct Case {
    MaskSet set;
    MaskVerdict verdict;
  } cases[] = {
      {{24, 0xFF0000, 0xFF00, 0xFF, 0}, MaskVerdict::kBitCount},
      {{8, 0xE0, 0x1C, 0x3, 0}, MaskVerdict::kBitCount},
      {{0, 0xF800, 0x7E0, 0x1F, 0}, MaskVerdict::kBitCount},
      {{64, 0xFF0000, 0xFF00, 0xFF, 0}, MaskVerdict::kBitCount},
      // A gap in each of the four masks in turn, next to and far from the
      // field's ends.
      {{16, 0x5, 0x7E0, 0x1F, 0}, MaskVerdict::kNotContiguous},
      {{16, 0xF800, 0xF0F, 0x1F, 0}, MaskVerdict::kNotContiguous},
      {{16, 0xF800, 0x7E0, 0xD, 0}, MaskVerdict::kNotContiguous},
      {{16, 0x7C00, 0x3E0, 0x1F, 0xA000}, MaskVerdict::kNotContiguous},
      {{32, 0x80000001, 0xFF00, 0xFF, 0}, MaskVerdict::kNotContiguous},
      {{32, 0xFF0000, 0xFF00, 0xB, 0}, MaskVerdict::kNotContiguous},
      {{32, 0xFFFEFFFF, 0, 0, 0}, MaskVerdict::kNotContiguous},
      {{32, 0xFF0000, 0xFF00, 0xFF, 0x7F000000 | 0x100000},
       MaskVerdict::kNotContiguous},
      // Bits at or above bit 16 of a 16-bit pixel, in each mask.
      {{16, 0x10000, 0x7E0, 0x1F, 0}, MaskVerdict::kOutsidePixel},
      {{16, 0xF800, 0x18000, 0x1F, 0}, MaskVerdict::kOutsidePixel},
      {{16, 0xF800, 0x7E0, 0xFFFF0000, 0}, MaskVerdict::kOutsidePixel},
      {{16, 0x7C00, 0x3E0, 0x1F, 0x10000}, MaskVerdict::kOutsidePixel},
      {{16, 0x7C00, 0x3E0, 0x1F, 0x80000000}, MaskVerdict::kOutsidePixel},
      {{16, 0, 0, 0, 0xF000}, MaskVerdict::kNoColour},
      {{32, 0, 0, 0, 0}, MaskVerdict::kNoColour},
      {{32, 0, 0, 0, 0xFF000000}, MaskVerdict::kNoColour},
      // Taken: fields at the pixel's edges, overlapping fields, one colour.
      {{16, 0xFFFF, 0, 0, 0}, MaskVerdict::kOk},
      {{16, 0, 0, 0x1, 0x8000}, MaskVerdict::kOk},
      {{16, 0x6, 0x6, 0x6, 0}, MaskVerdict::kOk},
      {{16, 0xFF00, 0xFF0, 0xFF, 0xF000}, MaskVerdict::kOk},
      {{32, 0xFFFFFFFF, 0, 0, 0}, MaskVerdict::kOk},
      {{32, 0, 0x80000000, 0, 0x1}, MaskVerdict::kOk},
      {{32, 0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000}, MaskVerdict::kOk},
  };
  for (const Case& c : cases) {
    const MaskSet& s = c.set;
    SCOPED_TRACE(testing::Message()
                 << s.bitCount << "-bit " << std::hex << s.red << " " << s.green
                 << " " << s.blue << " " << s.alpha);
    PixelMasks out;
    // A value that no case uses as its bit count, so the zero expected after a refusal must have
    // been written by makePixelMasks and cannot be left over.
    out.bitCount = 99;
    EXPECT_EQ(makePixelMasks(s.bitCount, s.red, s.green, s.blue, s.alpha, out),
              c.verdict);
    if (c.verdict == MaskVerdict::kOk) {
      EXPECT_EQ(out.bitCount, s.bitCount);
      EXPECT_EQ(out.red.mask, s.red);
      EXPECT_EQ(out.alpha.mask, s.alpha);
    } else {
      EXPECT_EQ(out.bitCount, 0u);
    }
  }
}

// The shift is the position of the mask's lowest set bit and bits is the length of the run: 0x7FC0
// covers bits 6 to 14, so shift 6 and 9 bits. An absent field has both at zero.
TEST(MaskedPixels, DescribesFields) {
  struct Case {
    uint32_t mask;
    uint32_t shift;
    uint32_t bits;
  } cases[] = {
      {0, 0, 0},
      {0x1, 0, 1},
      {0x8000, 15, 1},
      {0x7FC0, 6, 9},
      {0xFFFF, 0, 16},
      {0x3FF00000, 20, 10},
      {0xFFE00000, 21, 11},
      {0x80000000, 31, 1},
      {0xFFFFFFFF, 0, 32},
      {0xFFFFFF00, 8, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.mask);
    PixelMasks out;
    // The mask as green, so that red keeps the set coloured.
    ASSERT_EQ(makePixelMasks(32, 0x1, c.mask, 0, 0, out), MaskVerdict::kOk);
    EXPECT_EQ(out.green.mask, c.mask);
    EXPECT_EQ(out.green.shift, c.shift);
    EXPECT_EQ(out.green.bits, c.bits);
  }
}

// ------------------------------------------------------------ scaling

TEST(MaskedPixels, ScalesFieldEdges) {
  // A field of no bits gives 0 whatever value is passed. The opaque alpha of a set without an
  // alpha mask therefore has to come from the converter, not from scaleField.
  EXPECT_EQ(scaleField(0, 0), 0);
  EXPECT_EQ(scaleField(12345, 0), 0);
  for (uint32_t bits = 1; bits <= 32; ++bits) {
    SCOPED_TRACE(bits);
    // Shifting a 32-bit number by 32 is undefined, so the widest field gets its maximum as a
    // constant.
    const uint32_t fieldMax =
        bits == 32 ? 0xFFFFFFFFu : (uint32_t{1} << bits) - 1;
    EXPECT_EQ(scaleField(0, bits), 0);
    EXPECT_EQ(scaleField(fieldMax, bits), 255);
  }
}

TEST(MaskedPixels, ScalesFieldPoints) {
  // The expected byte is value × 255 / (2^bits - 1), rounded to the nearest. For 16 in 5 bits that
  // is 4080 / 31 = 131.61, so 132; the comments beside the cases give the quotient before
  // rounding.
  struct Case {
    uint32_t value;
    uint32_t bits;
    uint8_t expected;
  } cases[] = {
      {16, 5, 132},           // 131.61
      {15, 5, 123},           // 123.39
      {1, 5, 8},              // 8.23
      {32, 6, 130},           // 129.52
      {1, 2, 85},             // exact
      {1, 1, 255},            // exact
      {5, 3, 182},            // 182.14
      {1, 9, 0},              // 0.499
      {3, 9, 1},              // 1.497
      {512, 10, 128},         // 127.63
      {2, 10, 0},             // 0.499
      {128, 16, 0},           // 0.498: below the half
      {129, 16, 1},           // 0.502: above it
      {0x80000000, 32, 128},  // 127.50000003
      {0x7FFFFFFF, 32, 127},  // 127.49999997
      {0xFF000000, 32, 254},  // 254.004: not the top byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " in " << c.bits);
    EXPECT_EQ(scaleField(c.value, c.bits), c.expected);
  }
}

// The nearest integer to value × 255 / fieldMax, checked by the distance
// alone (the quotient never falls exactly on a half, fieldMax being odd).
bool isNearest(uint64_t value, uint64_t fieldMax, uint64_t result) {
  // Works without division, so it shares no rounding with the code under test. For value 16 and
  // maximum 31, result 132 gives 4080 against 4092, a distance of 12, and 24 < 31 holds; result
  // 131 gives 4061, a distance of 19, and 38 < 31 fails. The arguments are 64-bit because a 32-bit
  // value times 255 needs up to 40 bits.
  const uint64_t scaled = value * 255;
  const uint64_t at = result * fieldMax;
  // The numbers are unsigned, so the smaller is taken from the larger; the other way round would
  // wrap.
  const uint64_t distance = scaled > at ? scaled - at : at - scaled;
  return 2 * distance < fieldMax;
}

// Trying all values is affordable up to 16 bits, 131070 in total. For wider fields it is enough to
// look where the result steps from one byte value to the next, since an error in rounding shows
// there first.
TEST(MaskedPixels, ScalesEveryFieldToTheNearest) {
  // Every value of fields up to 16 bits.
  for (uint32_t bits = 1; bits <= 16; ++bits) {
    const uint32_t fieldMax = (1u << bits) - 1;
    for (uint32_t value = 0; value <= fieldMax; ++value)
      ASSERT_TRUE(isNearest(value, fieldMax, scaleField(value, bits)))
          << value << " in " << bits << " bits gives "
          << int{scaleField(value, bits)};
  }
  // Wider fields on both sides of every rounding boundary.
  for (uint32_t bits = 9; bits <= 32; ++bits) {
    const uint64_t fieldMax =
        bits == 32 ? 0xFFFFFFFFull : (uint64_t{1} << bits) - 1;
    for (uint64_t r = 0; r < 255; ++r) {
      // The result steps from r to r + 1 where value × 255 / fieldMax is r + 1/2, which is value =
      // (2r + 1) × fieldMax / 510. That product is odd, so the division is never exact: the floor
      // lies just below the step and the next integer just above. With 9 bits and r = 0, 511 / 510
      // gives 1, which scales to 0, while 2 scales to 1.
      const uint64_t boundary = ((2 * r + 1) * fieldMax) / 510;
      for (uint64_t value : {boundary, boundary + 1}) {
        ASSERT_TRUE(isNearest(value, fieldMax,
                              scaleField(static_cast<uint32_t>(value), bits)))
            << value << " in " << bits << " bits gives "
            << int{scaleField(static_cast<uint32_t>(value), bits)};
      }
    }
  }
}

// ------------------------------------------------------------ rows

struct RowCase {
  const char* name;
  MaskSet set;
  std::vector<uint32_t> pixels;
  std::vector<uint8_t> rgba;  // four bytes a pixel
};

// Shared by the test of exact bytes and the one with random pixels. In the first case 0x7A51
// splits into alpha 7, red 10, green 5 and blue 1; a 4-bit field scales by 255 / 15 = 17, which
// gives 170, 85, 17 and 119 in RGBA order. In the second, the low six bits of 0xFFEB are 10, 101
// and 1, so red is 2 of 3, green 5 of 7 and blue 1 of 1: 170, 182, 255.
const std::vector<RowCase>& rowCases() {
  static const std::vector<RowCase> cases = {
      {"16-bit 4-4-4-4",
       {16, 0xF00, 0xF0, 0xF, 0xF000},
       {0x7A51, 0xF0FF},
       {170, 85, 17, 119, 0, 255, 255, 255}},
      {"16-bit 2-3-1, high bits ignored",
       {16, 0x30, 0xE, 0x1, 0},
       {0xFFEB, 0x0010},
       {170, 182, 255, 255, 85, 0, 0, 255}},
      {"16-bit 1-9-2-4",
       {16, 0x8000, 0x7FC0, 0x30, 0xF},
       {0xC013, 0x00C0},
       {255, 128, 85, 51, 0, 1, 0, 0}},
      {"16-bit 5-5-5-1",
       {16, 0x7C00, 0x3E0, 0x1F, 0x8000},
       {0xFE01, 0x01FE},
       {255, 132, 8, 255, 0, 123, 247, 0}},
      {"16-bit 5-6-5",
       {16, 0xF800, 0x7E0, 0x1F, 0},
       {0xFFF0, 0x8420},
       {255, 255, 132, 255, 132, 134, 0, 255}},
      {"16-bit one 16-bit field",
       {16, 0xFFFF, 0, 0, 0},
       {0x0080, 0x0081, 0xFFFF},
       {0, 0, 0, 255, 1, 0, 0, 255, 255, 0, 0, 255}},
      {"16-bit 1-bit fields",
       {16, 0x1, 0x2, 0x4, 0},
       {0x0005, 0xFFFA},
       {255, 0, 255, 255, 0, 255, 0, 255}},
      {"16-bit overlapping bytes",
       {16, 0xFF00, 0xFF, 0xFF00, 0},
       {0x1234},
       {0x12, 0x34, 0x12, 255}},
      {"16-bit 8-bit field off a byte boundary",
       {16, 0xFF0, 0xFF, 0xFF00, 0},
       {0x1234},
       {0x23, 0x34, 0x12, 255}},
      {"16-bit grey with overlapping alpha",
       {16, 0xFF00, 0xFF00, 0xFF00, 0x0F00},
       {0x5A00},
       {0x5A, 0x5A, 0x5A, 170}},
      {"32-bit red in the low byte",
       {32, 0xFF, 0xFF00, 0xFF0000, 0},
       {0xAA332211},
       {0x11, 0x22, 0x33, 255}},
      {"32-bit 8-8-8-8",
       {32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000},
       {0x80402010, 0x00FFFFFF},
       {0x40, 0x20, 0x10, 0x80, 255, 255, 255, 0}},
      {"32-bit red in the top byte",
       {32, 0xFF000000, 0xFF0000, 0xFF00, 0xFF},
       {0x11223344},
       {0x11, 0x22, 0x33, 0x44}},
      {"32-bit absent colours read 0",
       {32, 0xFF0000, 0, 0xFF, 0},
       {0xFFFFFFFF},
       {255, 0, 255, 255}},
      {"32-bit one colour",
       {32, 0, 0xFF00, 0, 0},
       {0xFFFF12FF},
       {0, 0x12, 0, 255}},
      {"32-bit 10-10-10-2",
       {32, 0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000},
       {0x7FF80003, 0x802005FF},
       {255, 128, 1, 85, 0, 0, 127, 170}},
      {"32-bit 11-11-10",
       {32, 0xFFE00000, 0x1FFC00, 0x3FF, 0},
       {0xFFF00004},
       {255, 128, 1, 255}},
      {"32-bit 32-bit field",
       {32, 0xFFFFFFFF, 0xFF00, 0xFF, 0},
       {0x80000000, 0xFF000000, 0xFFFFFFFF, 0x00000001},
       {128, 0, 0, 255, 254, 0, 0, 255, 255, 255, 255, 255, 0, 0, 1, 255}},
      {"32-bit 24-bit field",
       {32, 0xFFFFFF00, 0xF0, 0xF, 0},
       {0x80000012},
       {128, 17, 34, 255}},
      {"32-bit 15- and 17-bit fields",
       {32, 0xFFFE0000, 0x1FFFF, 0, 0},
       {0x8000FFFF},
       {128, 127, 0, 255}},
      {"32-bit 16-bit alpha",
       {32, 0xFF, 0xFF00, 0, 0xFFFF0000},
       {0x00810000, 0x00800000},
       {0, 0, 0, 1, 0, 0, 0, 0}},
  };
  return cases;
}

TEST(MaskedPixels, ConvertsRows) {
  for (const RowCase& c : rowCases()) {
    SCOPED_TRACE(c.name);
    const uint32_t width = static_cast<uint32_t>(c.pixels.size());
    // Catches a table entry whose pixels and expected bytes disagree in number, before the loop
    // below indexes rgba by pixel.
    ASSERT_EQ(c.rgba.size(), 4u * width);
    const std::vector<uint8_t> stored = storeRow(c.set.bitCount, c.pixels);
    MaskedRowConverter converter;
    ASSERT_TRUE(converter.init(masksOf(c.set)));

    // The buffer starts as 0xC3, a byte that no case expects, so an output byte the converter
    // skips shows up in the comparison.
    std::vector<uint8_t> rgba(4 * width, 0xC3);
    converter.toRgba(stored.data(), width, rgba.data());
    EXPECT_EQ(rgba, c.rgba);

    std::vector<uint8_t> rgb(3 * width, 0xC3), expectedRgb;
    // The RGB row is the RGBA row without its alpha bytes: colours are not multiplied by alpha, so
    // a pixel with alpha 0 keeps them. The second pointer is the end of the range and is not
    // copied itself.
    for (uint32_t x = 0; x < width; ++x)
      expectedRgb.insert(expectedRgb.end(), &c.rgba[4 * x], &c.rgba[4 * x + 3]);
    converter.toRgb(stored.data(), width, rgb.data());
    EXPECT_EQ(rgb, expectedRgb);
  }
}

// Every channel of random pixels as scaleField gives it, whichever loop
// (whole bytes, tables or arithmetic) the converter picks for the set.
TEST(MaskedPixels, RowsAgreeWithScaleField) {
  std::mt19937 random(20240601);
  for (const RowCase& c : rowCases()) {
    SCOPED_TRACE(c.name);
    const PixelMasks masks = masksOf(c.set);
    MaskedRowConverter converter;
    ASSERT_TRUE(converter.init(masks));
    std::vector<uint32_t> pixels(257);
    // storeRow would drop the upper 16 bits anyway; clearing them here keeps the pixel printed on
    // a failure equal to the one stored.
    for (uint32_t& pixel : pixels)
      pixel = c.set.bitCount == 16 ? random() & 0xFFFF : random();
    const std::vector<uint8_t> stored = storeRow(c.set.bitCount, pixels);
    std::vector<uint8_t> rgba(4 * pixels.size());
    converter.toRgba(stored.data(), static_cast<uint32_t>(pixels.size()),
                     rgba.data());
    // In the order of the output bytes, so that ch is both the index of the field and the offset
    // within the pixel.
    const PixelField* fields[4] = {&masks.red, &masks.green, &masks.blue,
                                   &masks.alpha};
    for (size_t x = 0; x < pixels.size(); ++x) {
      for (int ch = 0; ch < 4; ++ch) {
        const PixelField& f = *fields[ch];
        // An absent alpha reads as opaque, whereas an absent colour goes through scaleField with 0
        // bits and reads 0. The mask is applied before the shift because it is given in the
        // pixel's own bit positions.
        const uint8_t expected =
            ch == 3 && f.bits == 0
                ? 255
                : scaleField((pixels[x] & f.mask) >> f.shift, f.bits);
        ASSERT_EQ(rgba[4 * x + ch], expected)
            << "pixel " << std::hex << pixels[x] << " channel " << ch;
      }
    }
  }
}

TEST(MaskedPixels, InitRefusesMasksMakePixelMasksRefuses) {
  // Filled in by hand, without makePixelMasks, so init has to judge the masks itself and cannot
  // count on a set checked earlier.
  PixelMasks masks;
  masks.bitCount = 24;
  masks.red.mask = 0xFF0000;
  masks.green.mask = 0xFF00;
  masks.blue.mask = 0xFF;
  MaskedRowConverter converter;
  EXPECT_FALSE(converter.init(masks));
  // A converter that took a set before and then refused one keeps nothing.
  ASSERT_TRUE(converter.init(masksOf({32, 0xFF0000, 0xFF00, 0xFF, 0})));
  // Green 0xFF00 and blue 0xFF are valid in 16 bits, so the gap in red is the sole reason for this
  // refusal.
  masks.bitCount = 16;
  masks.red.mask = 0xF0F;
  EXPECT_FALSE(converter.init(masks));
  // With the earlier 32-bit set still in place this pixel would come out as 255 in all four bytes.
  // An emptied converter has no colours and no alpha mask, hence 0, 0, 0, 255. The output starts
  // as 1 to 4 so that writing nothing fails too.
  const uint8_t stored[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  uint8_t rgba[4] = {1, 2, 3, 4};
  converter.toRgba(stored, 1, rgba);
  EXPECT_EQ(std::vector<uint8_t>(rgba, rgba + 4),
            (std::vector<uint8_t>{0, 0, 0, 255}));
}

TEST(MaskedPixels, FindsAnyAlpha) {
  // Colour bits must not count as alpha, and a set bit must be found at either end of the row. In
  // the 2-bit field 0x40000000 sets the lower bit alone, an alpha of 1 of 3, which counts as well.
  struct Case {
    const char* name;
    MaskSet set;
    std::vector<uint32_t> pixels;
    bool anyAlpha;
  } cases[] = {
      {"colour bits set, alpha clear",
       {16, 0xF00, 0xF0, 0xF, 0xF000},
       {0x0FFF, 0x0FFF, 0x0FFF, 0x0FFF, 0x0FFF},
       false},
      {"only the last pixel",
       {16, 0xF00, 0xF0, 0xF, 0xF000},
       {0x0FFF, 0x0FFF, 0x0FFF, 0x0FFF, 0x1000},
       true},
      {"only the first pixel",
       {16, 0x7C00, 0x3E0, 0x1F, 0x8000},
       {0x8000, 0x7FFF, 0x7FFF},
       true},
      {"no alpha mask", {16, 0x7C00, 0x3E0, 0x1F, 0}, {0xFFFF, 0xFFFF}, false},
      {"32-bit, alpha clear",
       {32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000},
       {0x00FFFFFF, 0x00FFFFFF, 0x00FFFFFF},
       false},
      {"32-bit, only the last pixel",
       {32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000},
       {0x00FFFFFF, 0x00FFFFFF, 0x01000000},
       true},
      {"32-bit, lowest alpha bit of a 2-bit field",
       {32, 0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000},
       {0x3FFFFFFF, 0x40000000},
       true},
      {"no pixels", {32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MaskedRowConverter converter;
    ASSERT_TRUE(converter.init(masksOf(c.set)));
    // With no pixels the vector is empty and data() may be null, so anyAlpha has to answer false
    // from the width alone.
    const std::vector<uint8_t> stored = storeRow(c.set.bitCount, c.pixels);
    EXPECT_EQ(converter.anyAlpha(stored.data(),
                                 static_cast<uint32_t>(c.pixels.size())),
              c.anyAlpha);
  }
}

// A page that ends where the next, inaccessible one begins: a read past
// the row's last pixel faults.
class FencedPage {
 public:
  FencedPage() : pageBytes(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    // Both pages come from one mapping, which guarantees that they are adjacent.
    void* p = mmap(nullptr, 2 * pageBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // MAP_FAILED is not a null pointer. Returning before base is set leaves it null, which is what
    // ready() and the destructor test.
    if (p == MAP_FAILED)
      return;
    base = static_cast<uint8_t*>(p);
    // If the second page cannot be closed off, the fence would not work, so the mapping is given
    // back and base is cleared to keep the destructor from unmapping it again.
    if (mprotect(base + pageBytes, pageBytes, PROT_NONE) != 0) {
      munmap(base, 2 * pageBytes);
      base = nullptr;
    }
  }
  ~FencedPage() {
    if (base != nullptr)
      munmap(base, 2 * pageBytes);
  }
  // A copy would hold the same address, and the pages would be unmapped twice.
  FencedPage(const FencedPage&) = delete;
  FencedPage& operator=(const FencedPage&) = delete;

  bool ready() const { return base != nullptr; }
  // bytes copied so that their last byte is the page's last.
  const uint8_t* atEnd(const std::vector<uint8_t>& bytes) {
    // Needs ready() to be true and no more bytes than a page holds. With 4096-byte pages, nine
    // 32-bit pixels take 36 bytes and start at offset 4060. An empty row gives the first address
    // of the closed page, so reading even one byte faults. Each call overwrites the end of the
    // page, so the row of an earlier call is gone.
    uint8_t* at = base + pageBytes - bytes.size();
    // An empty vector may have a null data(), which memcpy must not be given even for a length of
    // zero.
    if (!bytes.empty())
      std::memcpy(at, bytes.data(), bytes.size());
    return at;
  }

 private:
  size_t pageBytes;
  uint8_t* base = nullptr;
};

TEST(MaskedPixels, ReadsAndWritesOnlyTheRow) {
  FencedPage page;
  ASSERT_TRUE(page.ready());
  constexpr uint8_t kUntouched = 0xC3;
  // One set for each loop: whole bytes, tables, arithmetic, in both sizes.
  const MaskSet sets[] = {
      {16, 0xFF00, 0xFF, 0xFF00, 0},
      {16, 0xF00, 0xF0, 0xF, 0xF000},
      {32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000},
      {32, 0xFF0000, 0xFF00, 0xFF, 0},
      {32, 0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000},
      {32, 0xFFFFFFFF, 0xFF00, 0xFF, 0},
  };
  for (const MaskSet& set : sets) {
    MaskedRowConverter converter;
    ASSERT_TRUE(converter.init(masksOf(set)));
    // Width 0 checks that nothing is read or written at all; the widths after it move the start of
    // the row, since its end is fixed at the fence.
    for (uint32_t width = 0; width <= 9; ++width) {
      SCOPED_TRACE(testing::Message() << set.bitCount << "-bit " << std::hex
                                      << set.red << " width " << width);
      // Colour bits set, alpha clear, so anyAlpha walks the whole row.
      const uint32_t colour = set.red | set.green | set.blue;
      // None of these sets has alpha overlapping a colour, but clearing the alpha bits keeps the
      // expected answer false if one is added that does.
      std::vector<uint32_t> pixels(width, colour & ~set.alpha);
      const uint8_t* stored = page.atEnd(storeRow(set.bitCount, pixels));
      EXPECT_FALSE(converter.anyAlpha(stored, width));

      // The 16 spare bytes behind the row must keep their fill. They catch a converter that writes
      // whole blocks beyond the last pixel, which the fence cannot, as it guards the input.
      std::vector<uint8_t> rgb(3 * width + 16, kUntouched);
      converter.toRgb(stored, width, rgb.data());
      for (size_t i = 3 * width; i < rgb.size(); ++i)
        ASSERT_EQ(rgb[i], kUntouched) << "rgb byte " << i;

      std::vector<uint8_t> rgba(4 * width + 16, kUntouched);
      converter.toRgba(stored, width, rgba.data());
      for (size_t i = 4 * width; i < rgba.size(); ++i)
        ASSERT_EQ(rgba[i], kUntouched) << "rgba byte " << i;
      // The pixels have their alpha bits clear, so alpha is 0 where the set has a mask for it and
      // 255 where it has none.
      for (uint32_t x = 0; x < width; ++x)
        ASSERT_EQ(rgba[4 * x + 3], set.alpha == 0 ? 255 : 0);
    }
  }
}

}  // namespace
