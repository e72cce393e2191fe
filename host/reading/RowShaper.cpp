#include "host/reading/RowShaper.h"

#include <cstring>
#include <new>

namespace qzhost {

bool RowShaper::start(uint32_t pictureWidth,
                      PixelKind pictureKind,
                      const std::vector<uint8_t>& palette,
                      RowForm form) {
  const bool indices = form == RowForm::kIndices || form == RowForm::kPacked;
  const bool wide = pictureKind == PixelKind::kRgba16;
  const bool alpha =
      (pictureKind == PixelKind::kRgba || wide) && form != RowForm::kRgb;
  const bool colours =
      pictureKind == PixelKind::kRgb || pictureKind == PixelKind::kRgba || wide;
  const bool bits = pictureKind == PixelKind::kBilevel;
  const int samples = alpha ? 4 : colours || !indices ? 3 : 1;
  const size_t pixels = pictureWidth;
  width = pictureWidth;
  kind = pictureKind;
  channelsOut = samples;
  packedOut = form == RowForm::kPacked && bits;
  shapedRowBytes =
      packedOut ? (pixels + 7) / 8 : pixels * static_cast<size_t>(samples);
  // Rows already in the shaped form are written in place.
  direct = pictureKind == PixelKind::kRgb || (alpha && !wide) ||
           (pictureKind == PixelKind::kIndexed && indices) || packedOut;
  scratch.reset();
  if (direct)
    return true;
  if (!indices)
    fillColourTable(pictureKind, palette, table);
  // Room for the widest kept row, four bytes a pixel (eight for 16-bit
  // samples).
  scratch.reset(new (std::nothrow) uint8_t[pixels * (wide ? 8 : 4) + 16]);
  return scratch != nullptr;
}

void RowShaper::finish(uint8_t* out) const {
  if (direct)
    return;
  const uint8_t* kept = scratch.get();
  const auto bit = [kept](size_t x) {
    return (kept[x >> 3] >> (7 - (x & 7))) & 1;
  };
  if (kind == PixelKind::kRgba16) {
    // 16-bit samples to 8 bits, alpha kept or dropped.
    const size_t channels = static_cast<size_t>(channelsOut);
    for (size_t x = 0; x < width; ++x)
      for (size_t c = 0; c < channels; ++c)
        out[x * channels + c] = sampleTo8(kept + 8 * x + 2 * c);
    return;
  }
  if (channelsOut == 1) {
    // 1-bit rows as one 0 or 1 a pixel.
    for (size_t x = 0; x < width; ++x)
      out[x] = static_cast<uint8_t>(bit(x));
    return;
  }
  // To RGB: a palette entry's colour, or RGBA with its alpha dropped.
  switch (kind) {
    case PixelKind::kBilevel:
      for (size_t x = 0; x < width; ++x)
        std::memcpy(out + 3 * x, &table[bit(x)], 3);
      break;
    case PixelKind::kIndexed:
      for (size_t x = 0; x < width; ++x)
        std::memcpy(out + 3 * x, &table[kept[x]], 3);
      break;
    case PixelKind::kRgba:
      for (size_t x = 0; x < width; ++x)
        std::memcpy(out + 3 * x, kept + 4 * x, 3);
      break;
    case PixelKind::kRgb:
    case PixelKind::kRgba16:
      break;
  }
}

}  // namespace qzhost
