// The row conversions against a per-pixel statement of the conversion
// table, for every width up to a few vector blocks so that the block loops
// and every tail length are covered, with guard bytes after the output.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "qzfiler/qzbmprd/IndexExpand.h"
#include "qzfiler/qzbmprd/PixelConvert.h"
#include "qzfiler/qzbmprd/RowKernels.h"
#include "qzfiler/qzbmprd/RunWriters.h"
#include "tests/support/ConvertCases.h"
#include "tests/support/FeatureLevels.h"

namespace {

using qzbmp::PixelFormat;

using FormatCase = qztest::ConvertCase;

// The RGBA pixel of the stored pixel at p, as the conversion table says.
void reference(const FormatCase& f,
               const qzbmp::ChannelMasks& masks,
               const uint8_t* p,
               uint8_t* rgba) {
  const uint32_t w = p[0] | (p[1] << 8);
  switch (f.format) {
    case PixelFormat::kRgb555:
      rgba[0] = (w >> 7) & 0xF8;
      rgba[1] = (w >> 2) & 0xF8;
      rgba[2] = (w & 0x1F) << 3;
      break;
    case PixelFormat::kRgb565:
      rgba[0] = (w >> 8) & 0xF8;
      rgba[1] = (w >> 3) & 0xFC;
      rgba[2] = (w & 0x1F) << 3;
      break;
    case PixelFormat::kBgr24:
    case PixelFormat::kBgrx32:
      rgba[0] = p[2];
      rgba[1] = p[1];
      rgba[2] = p[0];
      break;
    case PixelFormat::kMasks32: {
      const uint32_t px =
          p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
      const qzbmp::ChannelMask* ch[3] = {&masks.red, &masks.green, &masks.blue};
      for (int c = 0; c < 3; ++c) {
        const uint32_t v = (px & ch[c]->mask) >> ch[c]->shift;
        rgba[c] = ch[c]->mask == 0  ? 0
                  : ch[c]->bits > 8 ? v >> (ch[c]->bits - 8)
                                    : v << (8 - ch[c]->bits);
      }
      break;
    }
    case PixelFormat::kNone:
      break;
  }
  rgba[3] = 255;
}

// Every level's kernels, cached and around the cache (from the start of a
// vector's allocation, so aligned).
TEST(PixelConvertTest, EveryWidthMatchesTheConversionTable) {
  const std::vector<qztest::ConvertCase> cases = qztest::convertCases();
  const qzbmp::ChannelMasks masks = qztest::oddChannelMasks();
  uint32_t state = 12345;
  for (const qztest::FeatureLevel& level : qztest::featureLevels()) {
    for (const qzbmp::RowStores stores :
         {qzbmp::RowStores::kCached, qzbmp::RowStores::kWriteAround}) {
      for (const FormatCase& f : cases) {
        for (uint32_t width = 0; width <= 70; ++width) {
          SCOPED_TRACE(
              testing::Message()
              << level.name << " " << f.name << " width " << width
              << (stores == qzbmp::RowStores::kCached ? " cached" : " around"));
          // Exactly the stored pixels, so a read past them shows in ASan runs.
          std::vector<uint8_t> in(width * f.step);
          for (uint8_t& b : in) {
            state = state * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(state >> 24);
          }
          std::vector<uint8_t> out(4 * width + 16, 0xCD);
          qztest::writeRowAt(level.features, static_cast<uint16_t>(8 * f.step),
                             f.format, stores, masks, in.data(), out.data(),
                             width);
          for (uint32_t x = 0; x < width; ++x) {
            uint8_t want[4];
            reference(f, masks, in.data() + x * f.step, want);
            for (int c = 0; c < 4; ++c)
              ASSERT_EQ(out[4 * x + c], want[c])
                  << "pixel " << x << " byte " << c;
          }
          for (size_t k = 4 * width; k < out.size(); ++k)
            ASSERT_EQ(out[k], 0xCD) << "written past the row at " << k;
        }
      }
    }
  }
}

TEST(PixelConvertTest, NoFormatWritesNothing) {
  uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t out[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  qztest::writeRowAt(qzbmp::CpuFeatures{}, 24, PixelFormat::kNone,
                     qzbmp::RowStores::kCached, qzbmp::ChannelMasks{}, in, out,
                     2);
  for (uint8_t b : out)
    EXPECT_EQ(b, 9);
}

uint8_t nextByte(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return static_cast<uint8_t>(state >> 24);
}

// Index x of a packed row of bits-wide indices, leftmost in the top bits.
uint8_t packedIndex(const std::vector<uint8_t>& row, uint32_t x, int bits) {
  const uint32_t perByte = 8 / bits;
  const uint32_t shift = 8 - bits * (1 + x % perByte);
  return (row[x / perByte] >> shift) & ((1 << bits) - 1);
}

// Packs random indices, expands them into a row followed by a marker and
// checks every index against packedIndex and that nothing past the row was
// written; the packed bytes are exactly their vector, so a read past them
// shows in ASan runs.
// Every level's kernels.
void checkExpansion(int bits, uint32_t width, uint32_t& state) {
  std::vector<uint8_t> packed((width * bits + 7) / 8);
  for (uint8_t& b : packed)
    b = nextByte(state);
  for (const qztest::FeatureLevel& level : qztest::featureLevels()) {
    SCOPED_TRACE(level.name);
    std::vector<uint8_t> row(width + 8, 0xCD);
    qztest::writeRowAt(level.features, static_cast<uint16_t>(bits),
                       PixelFormat::kNone, qzbmp::RowStores::kCached,
                       qzbmp::ChannelMasks{}, packed.data(), row.data(), width);
    for (uint32_t x = 0; x < width; ++x)
      ASSERT_EQ(row[x], packedIndex(packed, x, bits)) << "pixel " << x;
    for (size_t k = width; k < row.size(); ++k)
      ASSERT_EQ(row[k], 0xCD) << "written past the row at " << k;
  }
}

TEST(PixelConvertTest, ExpansionGivesOneIndexAByte) {
  uint32_t state = 99;
  for (int bits : {2, 4}) {
    for (uint32_t width = 0; width <= 70; ++width) {
      SCOPED_TRACE(testing::Message() << bits << "-bit width " << width);
      checkExpansion(bits, width, state);
    }
  }
}

TEST(PixelConvertTest, NibbleExpansionReadsOnlyItsBytes) {
  uint32_t state = 5;
  for (uint32_t count = 0; count <= 70; ++count) {
    SCOPED_TRACE(testing::Message() << "count " << count);
    std::vector<uint8_t> in((count + 1) / 2);
    for (uint8_t& b : in)
      b = nextByte(state);
    std::vector<uint8_t> out(count + 8, 0xCD);
    qzbmp::expandNibbles(in.data(), out.data(), count);
    for (uint32_t x = 0; x < count; ++x)
      ASSERT_EQ(out[x], packedIndex(in, x, 4)) << "pixel " << x;
    for (size_t k = count; k < out.size(); ++k)
      ASSERT_EQ(out[k], 0xCD) << "written past the run at " << k;
  }
}

TEST(PixelConvertTest, RunFillsAndCopiesWriteExactlyTheirBytes) {
  uint32_t state = 17;
  for (uint32_t count = 0; count <= 100; ++count) {
    SCOPED_TRACE(testing::Message() << "count " << count);
    std::vector<uint8_t> in(count);
    for (uint8_t& b : in)
      b = nextByte(state);
    std::vector<uint8_t> alt(count + 16, 0xCD), fill(count + 16, 0xCD),
        copy(count + 16, 0xCD);
    // An RLE4 fill of 0x1A, an RLE8 fill of 0x3C and an RLE8 literal run.
    qzbmp::Rle4Codec::fillExact(alt.data() + 8, 0x1A, count);
    qzbmp::Rle8Codec::fillExact(fill.data() + 8, 0x3C, count);
    qzbmp::runExact<qzbmp::Rle8Codec>(copy.data() + 8, in.data(), count, 32);
    for (uint32_t k = 0; k < count + 16; ++k) {
      const bool inside = k >= 8 && k < count + 8;
      ASSERT_EQ(alt[k], !inside ? 0xCD : ((k - 8) & 1) ? 0x0A : 0x01) << k;
      ASSERT_EQ(fill[k], inside ? 0x3C : 0xCD) << k;
      ASSERT_EQ(copy[k], inside ? in[k - 8] : 0xCD) << k;
    }
  }
}

// The long fills of exact rows: 32 to 255 pixels, alternating, nothing
// written outside them.
TEST(PixelConvertTest, LongFillsWriteExactlyTheirBytes) {
  for (uint32_t count = 32; count <= 255; ++count) {
    SCOPED_TRACE(testing::Message() << "count " << count);
    std::vector<uint8_t> out(count + 16, 0xCD);
    qzbmp::fillSteps(out.data() + 8, count, 0x01, 0x0A);
    for (uint32_t k = 0; k < count + 16; ++k) {
      const bool inside = k >= 8 && k < count + 8;
      ASSERT_EQ(out[k], !inside ? 0xCD : ((k - 8) & 1) ? 0x0A : 0x01) << k;
    }
  }
}

// Rows long enough for several vector blocks of every size and every tail.
TEST(PixelConvertTest, ExpansionOfLongRows) {
  uint32_t state = 1234;
  for (int bits : {2, 4}) {
    for (uint32_t width : {127u, 128u, 129u, 191u, 192u, 200u, 255u, 256u, 300u,
                           1000u, 4096u, 4111u}) {
      SCOPED_TRACE(testing::Message() << bits << "-bit width " << width);
      checkExpansion(bits, width, state);
    }
  }
}

}  // namespace
