// The row conversions against a per-pixel statement of the conversion
// table, for every width up to a few vector blocks so that the block loops
// and every tail length are covered, with guard bytes after the output.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "qzfiler/qzbmprd/PixelConvert.h"

namespace {

using qzbmp::PixelFormat;

struct FormatCase {
  const char* name;
  PixelFormat format;
  uint32_t step;  // stored bytes a pixel
};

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

TEST(PixelConvertTest, EveryWidthMatchesTheConversionTable) {
  const FormatCase cases[] = {
      {"5-5-5", PixelFormat::kRgb555, 2},
      {"5-6-5", PixelFormat::kRgb565, 2},
      {"24-bit", PixelFormat::kBgr24, 3},
      {"32-bit", PixelFormat::kBgrx32, 4},
      {"32-bit masks", PixelFormat::kMasks32, 4},
  };
  qzbmp::ChannelMasks masks;
  masks.red = qzbmp::makeChannelMask(0x3FF00000);
  masks.green = qzbmp::makeChannelMask(0x000FFC00);
  masks.blue = qzbmp::makeChannelMask(0x0000003F);
  uint32_t state = 12345;
  for (const FormatCase& f : cases) {
    for (uint32_t width = 0; width <= 70; ++width) {
      SCOPED_TRACE(testing::Message() << f.name << " width " << width);
      // Exactly the stored pixels, so a read past them shows in ASan runs.
      std::vector<uint8_t> in(width * f.step);
      for (uint8_t& b : in) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(state >> 24);
      }
      std::vector<uint8_t> out(4 * width + 16, 0xCD);
      qzbmp::convertRow(f.format, masks, in.data(), out.data(), width);
      for (uint32_t x = 0; x < width; ++x) {
        uint8_t want[4];
        reference(f, masks, in.data() + x * f.step, want);
        for (int c = 0; c < 4; ++c)
          ASSERT_EQ(out[4 * x + c], want[c]) << "pixel " << x << " byte " << c;
      }
      for (size_t k = 4 * width; k < out.size(); ++k)
        ASSERT_EQ(out[k], 0xCD) << "written past the row at " << k;
    }
  }
}

TEST(PixelConvertTest, NoFormatWritesNothing) {
  uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t out[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  qzbmp::convertRow(PixelFormat::kNone, qzbmp::ChannelMasks{}, in, out, 2);
  for (uint8_t b : out)
    EXPECT_EQ(b, 9);
}

}  // namespace
