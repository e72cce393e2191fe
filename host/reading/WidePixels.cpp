/*
 * Converts rows of linear fixed-point pixels by clamping each sample and, for colours, looking up
 * its sRGB code in a table shared by both output depths. Alpha skips the table and is only scaled.
 */
#include "host/reading/WidePixels.h"

#include <array>
#include <cmath>

namespace qzhost {
namespace {

constexpr int kOne = 8192;  // 1.0 in the stored fixed point

// Every value from 0 to 1.0, sRGB-encoded to 8 and to 16 bits.
struct EncodeTable {
  std::array<uint8_t, kOne + 1> value;
  std::array<uint16_t, kOne + 1> wide;
  EncodeTable() {
    for (int i = 0; i <= kOne; ++i) {
      // Entries 0 to 25 fall on the curve's straight part; entry 4096 (0.5) encodes to about
      // 0.7354, so 188 in 8 bits.
      const double linear = double(i) / kOne;
      const double encoded = linear <= 0.0031308
                                 ? 12.92 * linear
                                 : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
      value[i] = static_cast<uint8_t>(std::lround(encoded * 255));
      wide[i] = static_cast<uint16_t>(std::lround(encoded * 65535));
    }
  }
};

// Built on the first call and kept, so later rows pay only for lookups.
const EncodeTable& encodeTable() {
  static const EncodeTable table;
  return table;
}

void putWide(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}

// Low byte first. The clamp also keeps the result a valid table index: bytes 00 40 (16384) give
// 8192, and 00 E0 (-8192) give 0.
int clampedSample(const uint8_t* at) {
  const auto v = static_cast<int16_t>(at[0] | at[1] << 8);
  return v < 0 ? 0 : v > kOne ? kOne : v;
}

}  // namespace

void widePixelsToRgba16(const uint8_t* stored,
                        uint32_t width,
                        uint8_t* rgba16) {
  const EncodeTable& table = encodeTable();
  for (uint32_t x = 0; x < width; ++x, stored += 8, rgba16 += 8) {
    putWide(rgba16, table.wide[clampedSample(stored + 4)]);
    putWide(rgba16 + 2, table.wide[clampedSample(stored + 2)]);
    putWide(rgba16 + 4, table.wide[clampedSample(stored)]);
    // Adding half of kOne rounds to nearest: 4096 gives 32768. The largest product, 8192 * 65535,
    // still fits an int.
    putWide(rgba16 + 6,
            static_cast<uint32_t>(
                (clampedSample(stored + 6) * 65535 + kOne / 2) / kOne));
  }
}

void widePixelsToRgba(const uint8_t* stored, uint32_t width, uint8_t* rgba) {
  const EncodeTable& table = encodeTable();
  for (uint32_t x = 0; x < width; ++x, stored += 8, rgba += 4) {
    rgba[0] = table.value[clampedSample(stored + 4)];
    rgba[1] = table.value[clampedSample(stored + 2)];
    rgba[2] = table.value[clampedSample(stored)];
    rgba[3] = static_cast<uint8_t>(
        (clampedSample(stored + 6) * 255 + kOne / 2) / kOne);
  }
}

}  // namespace qzhost
