#include "qzfiler/qzbmprd/PixelConvert.h"

namespace qzbmp {
namespace {

// Channels are shifted into place, not scaled: a 5-bit 31 becomes 248.
void convert555(const uint8_t* in, uint8_t* out, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i, in += 2, out += 4) {
    const uint32_t w = uint32_t{in[0]} | (uint32_t{in[1]} << 8);
    out[0] = static_cast<uint8_t>((w >> 7) & 0xF8);
    out[1] = static_cast<uint8_t>((w >> 2) & 0xF8);
    out[2] = static_cast<uint8_t>((w & 0x1F) << 3);
    out[3] = 255;
  }
}

void convert565(const uint8_t* in, uint8_t* out, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i, in += 2, out += 4) {
    const uint32_t w = uint32_t{in[0]} | (uint32_t{in[1]} << 8);
    out[0] = static_cast<uint8_t>((w >> 8) & 0xF8);
    out[1] = static_cast<uint8_t>((w >> 3) & 0xFC);
    out[2] = static_cast<uint8_t>((w & 0x1F) << 3);
    out[3] = 255;
  }
}

void convertBgr(const uint8_t* in, uint8_t* out, uint32_t width, int step) {
  for (uint32_t i = 0; i < width; ++i, in += step, out += 4) {
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
    out[3] = 255;
  }
}

inline uint8_t extract(const ChannelMask& c, uint32_t pixel) {
  if (c.mask == 0)
    return 0;
  const uint32_t value = (pixel & c.mask) >> c.shift;
  if (c.bits > 8)
    return static_cast<uint8_t>(value >> (c.bits - 8));
  return static_cast<uint8_t>(value << (8 - c.bits));
}

void convertMasks(const ChannelMasks& masks,
                  const uint8_t* in,
                  uint8_t* out,
                  uint32_t width) {
  for (uint32_t i = 0; i < width; ++i, in += 4, out += 4) {
    const uint32_t pixel = uint32_t{in[0]} | (uint32_t{in[1]} << 8) |
                           (uint32_t{in[2]} << 16) | (uint32_t{in[3]} << 24);
    out[0] = extract(masks.red, pixel);
    out[1] = extract(masks.green, pixel);
    out[2] = extract(masks.blue, pixel);
    out[3] = 255;
  }
}

}  // namespace

ChannelMask makeChannelMask(uint32_t mask) {
  ChannelMask c;
  c.mask = mask;
  if (mask == 0)
    return c;
  uint32_t low = 0;
  while (((mask >> low) & 1) == 0)
    ++low;
  uint32_t high = 31;
  while (((mask >> high) & 1) == 0)
    --high;
  c.shift = low;
  c.bits = high - low + 1;
  return c;
}

void convertRow(PixelFormat format,
                const ChannelMasks& masks,
                const uint8_t* in,
                uint8_t* out,
                uint32_t width) {
  switch (format) {
    case PixelFormat::kRgb555:
      convert555(in, out, width);
      break;
    case PixelFormat::kRgb565:
      convert565(in, out, width);
      break;
    case PixelFormat::kBgr24:
      convertBgr(in, out, width, 3);
      break;
    case PixelFormat::kBgrx32:
      convertBgr(in, out, width, 4);
      break;
    case PixelFormat::kMasks32:
      convertMasks(masks, in, out, width);
      break;
    case PixelFormat::kNone:
      break;
  }
}

}  // namespace qzbmp
