// 64-bit pixels to 8-bit sRGB RGBA: the fixed point's 0 and 1.0, the sRGB
// curve's linear foot and power segment, values outside 0..1 clamped, the
// channel order, and alpha scaled without the curve.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "host/reading/WidePixels.h"

namespace {

std::vector<uint8_t> pixel(int16_t blue,
                           int16_t green,
                           int16_t red,
                           int16_t alpha) {
  std::vector<uint8_t> out;
  for (const int16_t v : {blue, green, red, alpha}) {
    const auto u = static_cast<uint16_t>(v);
    out.push_back(static_cast<uint8_t>(u));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

TEST(WidePixels, LinearLightToSrgbBytes) {
  const struct {
    const char* name;
    int16_t blue, green, red, alpha;
    uint8_t rgba[4];
  } cases[] = {
      {"black, transparent", 0, 0, 0, 0, {0, 0, 0, 0}},
      {"white, opaque", 8192, 8192, 8192, 8192, {255, 255, 255, 255}},
      // 0.5 linear is 0.7354 encoded; alpha 0.5 is 127.5, rounded up.
      {"half", 4096, 4096, 4096, 4096, {188, 188, 188, 128}},
      // The curve's linear foot: 12.92 × 20/8192 × 255 = 8.04.
      {"near black", 20, 20, 20, 8192, {8, 8, 8, 255}},
      {"channel order", 8192, 0, 4096, 8192, {188, 0, 255, 255}},
      {"out of range", -8192, 16000, -1, 30000, {0, 255, 0, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> stored = pixel(c.blue, c.green, c.red, c.alpha);
    uint8_t rgba[4] = {1, 2, 3, 4};
    qzhost::widePixelsToRgba(stored.data(), 1, rgba);
    EXPECT_EQ(std::vector<uint8_t>(rgba, rgba + 4),
              std::vector<uint8_t>(c.rgba, c.rgba + 4));
  }
}

TEST(WidePixels, ARowWritesItsWidthAndNoMore) {
  std::vector<uint8_t> stored;
  for (int x = 0; x < 5; ++x) {
    const std::vector<uint8_t> p = pixel(int16_t(x * 2000), 0, 8192, 8192);
    stored.insert(stored.end(), p.begin(), p.end());
  }
  std::vector<uint8_t> rgba(5 * 4 + 4, 0xEE);
  qzhost::widePixelsToRgba(stored.data(), 5, rgba.data());
  for (int x = 0; x < 5; ++x)
    EXPECT_EQ(rgba[x * 4], 255);
  EXPECT_EQ(rgba[2], 0);
  EXPECT_GT(rgba[4 * 4 + 2], rgba[1 * 4 + 2]);
  EXPECT_EQ(std::vector<uint8_t>(rgba.end() - 4, rgba.end()),
            std::vector<uint8_t>(4, 0xEE));
}

}  // namespace
