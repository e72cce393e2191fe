// Bit-field pixels: judging the masks, the exact scaling of a field to 8
// bits, and the row loops (tables for fields of 16 bits or fewer, byte
// copies where every field is a whole aligned byte).
#include "host/reading/MaskedPixels.h"

#include <new>

namespace qzhost {

namespace {

bool fitsPixel(uint32_t bitCount, uint32_t mask) {
  return bitCount == 32 || (mask >> bitCount) == 0;
}

bool contiguous(uint32_t mask) {
  if (mask == 0)
    return true;
  uint32_t run = mask;
  while ((run & 1) == 0)
    run >>= 1;
  // A run of ones plus one is a power of two (0 for all 32 bits).
  return (run & (run + 1)) == 0;
}

PixelField describeField(uint32_t mask) {
  PixelField field;
  field.mask = mask;
  if (mask == 0)
    return field;
  while (((mask >> field.shift) & 1) == 0)
    ++field.shift;
  while (field.shift + field.bits < 32 &&
         ((mask >> (field.shift + field.bits)) & 1) != 0)
    ++field.bits;
  return field;
}

uint32_t fieldMaxOf(uint32_t bits) {
  return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
}

// How a row loop reads one channel: (pixel >> shift) & valueMask, then the
// table, or scaleField where the field is too wide for one.
struct Channel {
  uint32_t shift;
  uint32_t valueMask;
  uint32_t bits;
  const uint8_t* table;  // null for fields wider than 16 bits
};

template <unsigned kBytes>
inline uint32_t loadPixel(const uint8_t* p) {
  if (kBytes == 2)
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

template <bool kWide>
inline uint8_t readChannel(uint32_t pixel, const Channel& c) {
  const uint32_t value = (pixel >> c.shift) & c.valueMask;
  if (kWide && c.table == nullptr)
    return scaleField(value, c.bits);
  return c.table[value];
}

template <unsigned kBytes, unsigned kOut, bool kWide>
void convertWithTables(const Channel (&channels)[4],
                       const uint8_t* stored,
                       uint32_t width,
                       uint8_t* out) {
  const Channel red = channels[0];
  const Channel green = channels[1];
  const Channel blue = channels[2];
  const Channel alpha = channels[3];
  for (uint32_t x = 0; x < width; ++x, stored += kBytes, out += kOut) {
    const uint32_t pixel = loadPixel<kBytes>(stored);
    out[0] = readChannel<kWide>(pixel, red);
    out[1] = readChannel<kWide>(pixel, green);
    out[2] = readChannel<kWide>(pixel, blue);
    if (kOut == 4)
      out[3] = readChannel<kWide>(pixel, alpha);
  }
}

// Every colour field 8 bits on a byte boundary, alpha too or absent: the
// channels are the stored bytes themselves (scaleField(x, 8) == x).
template <unsigned kBytes, unsigned kOut>
void convertBytes(const uint32_t (&bytePos)[4],
                  bool hasAlpha,
                  const uint8_t* stored,
                  uint32_t width,
                  uint8_t* out) {
  const uint32_t r = bytePos[0], g = bytePos[1], b = bytePos[2];
  const uint32_t a = bytePos[3];
  for (uint32_t x = 0; x < width; ++x, stored += kBytes, out += kOut) {
    out[0] = stored[r];
    out[1] = stored[g];
    out[2] = stored[b];
    if (kOut == 4)
      out[3] = hasAlpha ? stored[a] : 255;
  }
}

bool byteAligned(const PixelField& field) {
  return field.bits == 8 && field.shift % 8 == 0;
}

}  // namespace

MaskVerdict makePixelMasks(uint32_t bitCount,
                           uint32_t red,
                           uint32_t green,
                           uint32_t blue,
                           uint32_t alpha,
                           PixelMasks& out) {
  out = PixelMasks();
  if (bitCount != 16 && bitCount != 32)
    return MaskVerdict::kBitCount;
  const uint32_t masks[4] = {red, green, blue, alpha};
  for (uint32_t mask : masks)
    if (!fitsPixel(bitCount, mask))
      return MaskVerdict::kOutsidePixel;
  for (uint32_t mask : masks)
    if (!contiguous(mask))
      return MaskVerdict::kNotContiguous;
  if ((red | green | blue) == 0)
    return MaskVerdict::kNoColour;
  out.bitCount = bitCount;
  out.red = describeField(red);
  out.green = describeField(green);
  out.blue = describeField(blue);
  out.alpha = describeField(alpha);
  return MaskVerdict::kOk;
}

uint8_t scaleField(uint32_t value, uint32_t bits) {
  if (bits == 0 || bits > 32)
    return 0;
  const uint64_t fieldMax = fieldMaxOf(bits);
  const uint64_t x = value & fieldMax;
  // fieldMax is odd, so x * 255 / fieldMax never falls exactly on a half;
  // adding half the divisor in doubled units rounds to nearest.
  return static_cast<uint8_t>((x * 510 + fieldMax) / (2 * fieldMax));
}

bool MaskedRowConverter::init(const PixelMasks& masks) {
  for (std::vector<uint8_t>& table : tables)
    std::vector<uint8_t>().swap(table);
  fields = PixelMasks();
  // The fields are derived again from the masks, so a hand-filled
  // PixelMasks cannot send a row loop outside its tables.
  PixelMasks checked;
  if (makePixelMasks(masks.bitCount, masks.red.mask, masks.green.mask,
                     masks.blue.mask, masks.alpha.mask,
                     checked) != MaskVerdict::kOk)
    return false;
  const PixelField* byChannel[4] = {&checked.red, &checked.green, &checked.blue,
                                    &checked.alpha};
  try {
    for (int c = 0; c < 4; ++c) {
      const PixelField& field = *byChannel[c];
      if (field.bits > 16)
        continue;
      if (field.bits == 0) {
        // An absent field reads as value 0 through a one-entry table.
        tables[c].assign(1, c == 3 ? 255 : 0);
        continue;
      }
      const uint32_t entries = 1u << field.bits;
      tables[c].resize(entries);
      for (uint32_t value = 0; value < entries; ++value)
        tables[c][value] = scaleField(value, field.bits);
    }
  } catch (const std::bad_alloc&) {
    for (std::vector<uint8_t>& table : tables)
      std::vector<uint8_t>().swap(table);
    return false;
  }
  fields = checked;
  return true;
}

namespace {

// The row loop for a converter's fields, chosen once per row.
template <unsigned kOut>
void convertRow(const PixelMasks& fields,
                const std::vector<uint8_t> (&tables)[4],
                const uint8_t* stored,
                uint32_t width,
                uint8_t* out) {
  const PixelField* byChannel[4] = {&fields.red, &fields.green, &fields.blue,
                                    &fields.alpha};
  const bool hasAlpha = fields.alpha.bits != 0;
  if (byteAligned(fields.red) && byteAligned(fields.green) &&
      byteAligned(fields.blue) && (!hasAlpha || byteAligned(fields.alpha))) {
    const uint32_t bytePos[4] = {fields.red.shift / 8, fields.green.shift / 8,
                                 fields.blue.shift / 8, fields.alpha.shift / 8};
    if (fields.bitCount == 16)
      convertBytes<2, kOut>(bytePos, hasAlpha, stored, width, out);
    else
      convertBytes<4, kOut>(bytePos, hasAlpha, stored, width, out);
    return;
  }
  Channel channels[4];
  bool wide = false;
  for (int c = 0; c < 4; ++c) {
    const PixelField& field = *byChannel[c];
    channels[c].shift = field.shift;
    channels[c].valueMask = field.bits == 0 ? 0 : fieldMaxOf(field.bits);
    channels[c].bits = field.bits;
    channels[c].table = tables[c].empty() ? nullptr : tables[c].data();
    wide = wide || channels[c].table == nullptr;
  }
  if (fields.bitCount == 16)
    convertWithTables<2, kOut, false>(channels, stored, width, out);
  else if (wide)
    convertWithTables<4, kOut, true>(channels, stored, width, out);
  else
    convertWithTables<4, kOut, false>(channels, stored, width, out);
}

}  // namespace

void MaskedRowConverter::toRgb(const uint8_t* stored,
                               uint32_t width,
                               uint8_t* rgb) const {
  if (fields.bitCount == 0) {
    // Not initialised: black rather than reads through missing tables.
    for (uint64_t i = 0; i < uint64_t{width} * 3; ++i)
      rgb[i] = 0;
    return;
  }
  convertRow<3>(fields, tables, stored, width, rgb);
}

void MaskedRowConverter::toRgba(const uint8_t* stored,
                                uint32_t width,
                                uint8_t* rgba) const {
  if (fields.bitCount == 0) {
    for (uint64_t i = 0; i < uint64_t{width} * 4; ++i)
      rgba[i] = (i % 4 == 3) ? 255 : 0;
    return;
  }
  convertRow<4>(fields, tables, stored, width, rgba);
}

bool MaskedRowConverter::anyAlpha(const uint8_t* stored, uint32_t width) const {
  const uint32_t mask = fields.alpha.mask;
  if (mask == 0)
    return false;
  if (fields.bitCount == 16) {
    for (uint32_t x = 0; x < width; ++x, stored += 2)
      if ((loadPixel<2>(stored) & mask) != 0)
        return true;
    return false;
  }
  for (uint32_t x = 0; x < width; ++x, stored += 4)
    if ((loadPixel<4>(stored) & mask) != 0)
      return true;
  return false;
}

}  // namespace qzhost
