/*
 * Converts one stored row to one output row: packed 2- and 4-bit indices become a byte each,
 * deeper pixels four bytes. baselinePixelRows picks the kernel from bit count and pixel format and
 * records the pixel sizes; writePixelRow runs it, giving the aligned rest of the row to the around
 * kernel when one is set and wanted. Free-form 32-bit masks must first go through makeChannelMask,
 * whose shift and width the extraction relies on.
 */
#include "qzfiler/qzbmprd/PixelConvert.h"

#include <cstddef>
#include <cstring>

#include "qzfiler/qzbmprd/IndexExpand.h"
#include "qzfiler/qzbmprd/PixelWords.h"

namespace qzbmp {
namespace {

inline uint8_t extract(const ChannelMask& c, uint32_t pixel) {
  if (c.mask == 0)
    return 0;
  const uint32_t value = (pixel & c.mask) >> c.shift;
  if (c.bits > 8)
    return static_cast<uint8_t>(value >> (c.bits - 8));
  // Narrow channels are shifted up without repeating their bits, so a full 5-bit value of 31 gives
  // 248, not 255.
  return static_cast<uint8_t>(value << (8 - c.bits));
}

// The kernels, one signature for the table; every store goes through the
// cache.
template <int kRedShift, int kGreenShift, int kGreenMask>
void rowSixteen(const ChannelMasks&,
                const uint8_t* in,
                uint8_t* out,
                uint32_t width) {
  for (uint32_t i = 0; i < width; ++i, in += 2, out += 4)
    pixelSixteen<kRedShift, kGreenShift, kGreenMask>(in, out);
}

void rowBgrx(const ChannelMasks&,
             const uint8_t* in,
             uint8_t* out,
             uint32_t width) {
  for (uint32_t i = 0; i < width; ++i, in += 4, out += 4)
    storeLe32(out, swapRedBlue(load32(in)));
}

void rowBgr(const ChannelMasks&,
            const uint8_t* in,
            uint8_t* out,
            uint32_t width) {
  convertBgrWords(in, out, width);
}

void rowMasks(const ChannelMasks& masks,
              const uint8_t* in,
              uint8_t* out,
              uint32_t width) {
  for (uint32_t i = 0; i < width; ++i, in += 4, out += 4) {
    const uint32_t pixel = load32(in);
    storeRgba(out, extract(masks.red, pixel), extract(masks.green, pixel),
              extract(masks.blue, pixel));
  }
}

// Leaves the output row untouched.
void rowNone(const ChannelMasks&, const uint8_t*, uint8_t*, uint32_t) {}

void rowExpand4(const ChannelMasks&,
                const uint8_t* in,
                uint8_t* out,
                uint32_t width) {
  expand4(in, out, width);
}

void rowExpand2(const ChannelMasks&,
                const uint8_t* in,
                uint8_t* out,
                uint32_t width) {
  expand2(in, out, width);
}

}  // namespace

// Measures the span from lowest to highest set bit; gaps inside count as part of the channel.
// 0x000FFC00 gives shift 10 and 10 bits, so extract drops the low two.
ChannelMask makeChannelMask(uint32_t mask) {
  ChannelMask c;
  c.mask = mask;
  // Without a set bit the scans below would have nothing to stop them.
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

PixelRows baselinePixelRows(uint16_t bitCount, PixelFormat format) {
  PixelRows rows;
  rows.outPixelBytes = bitCount <= 8 ? 1 : 4;
  rows.inPixelBits = bitCount;
  if (bitCount == 4) {
    rows.cached = rowExpand4;
    return rows;
  }
  if (bitCount == 2) {
    rows.cached = rowExpand2;
    return rows;
  }
  // For 1 and 8 bits, cached keeps its default.
  if (bitCount <= 8)
    return rows;
  switch (format) {
    case PixelFormat::kRgb555:
      rows.inPixelBits = 16;
      // 5-5-5 red, 0x7C00, shifted right by 7 is 0xF8: the top of a byte.
      rows.cached = rowSixteen<7, 2, 0xF8>;
      break;
    case PixelFormat::kRgb565:
      rows.inPixelBits = 16;
      rows.cached = rowSixteen<8, 3, 0xFC>;
      break;
    case PixelFormat::kBgr24:
      rows.inPixelBits = 24;
      rows.cached = rowBgr;
      break;
    case PixelFormat::kBgrx32:
      rows.inPixelBits = 32;
      rows.cached = rowBgrx;
      break;
    case PixelFormat::kMasks32:
      rows.inPixelBits = 32;
      rows.cached = rowMasks;
      break;
    case PixelFormat::kNone:
      rows.cached = rowNone;
      break;
  }
  return rows;
}

void writePixelRow(const PixelRows& rows,
                   RowStores stores,
                   const ChannelMasks& masks,
                   const uint8_t* in,
                   uint8_t* out,
                   uint32_t width) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(out);
  // Whole 4-byte pixels can't bring an address that is off a 4-byte boundary to an aligned one.
  if (stores == RowStores::kCached || rows.around == nullptr || (at & 3) != 0) {
    rows.cached(masks, in, out, width);
    return;
  }
  // The mask needs aroundAlign to be a power of two. With 32 and an address 20 past a boundary,
  // lead is 12 indices or 3 RGBA pixels.
  const uint32_t misalign = static_cast<uint32_t>(at & (rows.aroundAlign - 1));
  const uint32_t lead =
      misalign == 0 ? 0 : (rows.aroundAlign - misalign) / rows.outPixelBytes;
  // Also keeps width - lead from wrapping below.
  if (lead >= width) {
    rows.cached(masks, in, out, width);
    return;
  }
  // lead is a multiple of 4 for indices: whole packed bytes before it.
  rows.cached(masks, in, out, lead);
  rows.around(masks, in + size_t{lead} * rows.inPixelBits / 8,
              out + size_t{lead} * rows.outPixelBytes, width - lead);
}

}  // namespace qzbmp
