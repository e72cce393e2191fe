/*
 * Turns a picture and a set of header options into the bytes of a whole bitmap file, and works out
 * the pixels a decoder should give back. Pixels are encoded first, as padded rows or run-length
 * codes, and the file is then assembled around them. The layout helpers build on each other: mask
 * bytes give the end of the colour table, that gives the pixel offset, and that gives the profile
 * offset. Assembly uses the same helpers, so a layout change belongs there. No state is kept
 * between calls; equal arguments give equal bytes.
 */
#include "tests/support/BmpBuilder.h"

#include <algorithm>

namespace qztest {
namespace {

// Low byte first, as bitmap files store numbers; bits above the sixteenth are dropped, and out
// must already reach past at + 1.
void put16(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A linear congruential step that relies on unsigned wrap-around. The low 8 bits, the least random
// in such a generator, are dropped, which leaves 24 bits: enough for one 0xRRGGBB colour. Changing
// a constant changes every generated picture.
uint32_t nextRandom(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

// Places an 8-bit channel into the field of a 32-bit mask.
uint32_t intoMask(uint32_t value, uint32_t mask) {
  // An empty mask has no lowest set bit, so the scan below would run on to shifts of 32 and more.
  if (mask == 0)
    return 0;
  uint32_t low = 0;
  while (((mask >> low) & 1) == 0)
    ++low;
  uint32_t high = 31;
  while (((mask >> high) & 1) == 0)
    --high;
  const uint32_t bits = high - low + 1;
  // Narrow fields keep the channel's top bits, wide ones get zeros below. With mask 0x7C00, low is
  // 10 and bits is 5, so 0xFF becomes 31 and lands as 0x7C00; in a 10-bit field 0xFF becomes
  // 0x3FC.
  const uint32_t field = bits >= 8 ? value << (bits - 8) : value >> (8 - bits);
  return (field << low) & mask;
}

uint32_t channelFromMask(uint32_t pixel, uint32_t mask) {
  if (mask == 0)
    return 0;
  uint32_t low = 0;
  while (((mask >> low) & 1) == 0)
    ++low;
  uint32_t high = 31;
  while (((mask >> high) & 1) == 0)
    --high;
  const uint32_t bits = high - low + 1;
  const uint32_t v = (pixel & mask) >> low;
  // Undoes intoMask by shifting, without scaling: a full 5-bit field gives 31 << 3 = 0xF8, not
  // 0xFF, and 0x3FC in a 10-bit field gives 0xFF again.
  return (bits > 8 ? v >> (bits - 8) : v << (8 - bits)) & 0xFF;
}

bool isStandard32(const BmpOptions& o) {
  return o.compression != 3 ||
         (o.redMask == 0xFF0000 && o.greenMask == 0xFF00 && o.blueMask == 0xFF);
}

// The green mask alone decides; encodeRow packs other 16-bit pixels as 5-5-5.
bool is565(const BmpOptions& o) {
  return o.compression == 3 && o.greenMask == 0x7E0;
}

// The row must arrive zeroed: pixels below 8 bits are ORed into their byte, and the padding at the
// row's end is not written here.
void encodeRow(const BmpOptions& o,
               const Picture& p,
               uint32_t y,
               uint8_t* row) {
  const uint32_t bc = o.bitCount;
  for (uint32_t x = 0; x < p.width; ++x) {
    const uint32_t v = p.at(x, y);
    if (bc < 8) {
      const uint32_t perByte = 8 / bc;
      // The leftmost pixel takes the highest bits. At 4 bits, x = 0 shifts by 4 and x = 1 by 0; at
      // 1 bit, x = 0 shifts by 7.
      const uint32_t shift = 8 - bc * (1 + x % perByte);
      row[x / perByte] |= static_cast<uint8_t>((v & ((1u << bc) - 1)) << shift);
    } else if (bc == 8) {
      row[x] = static_cast<uint8_t>(v);
    } else {
      const uint32_t r = (v >> 16) & 0xFF, g = (v >> 8) & 0xFF, b = v & 0xFF;
      if (bc == 16) {
        const uint32_t w = is565(o)
                               ? ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3)
                               : ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
        row[2 * x] = static_cast<uint8_t>(w);
        row[2 * x + 1] = static_cast<uint8_t>(w >> 8);
      } else if (bc == 24) {
        row[3 * x] = static_cast<uint8_t>(b);
        row[3 * x + 1] = static_cast<uint8_t>(g);
        row[3 * x + 2] = static_cast<uint8_t>(r);
      } else {
        uint32_t w;
        if (isStandard32(o))
          w = b | (g << 8) | (r << 16) | (uint32_t{o.pixelFiller} << 24);
        else
          w = intoMask(r, o.redMask) | intoMask(g, o.greenMask) |
              intoMask(b, o.blueMask);
        for (int i = 0; i < 4; ++i)
          row[4 * x + i] = static_cast<uint8_t>(w >> (8 * i));
      }
    }
  }
}

// Run-length codes: fill runs for repeats, absolute runs of 3 or more for
// the rest, an end of line after each row and an end of bitmap at the end.
std::vector<uint8_t> encodeRle(const BmpOptions& o, const Picture& p) {
  const bool four = o.compression == 2;
  std::vector<uint8_t> out;
  for (uint32_t k = 0; k < p.height; ++k) {
    // Rows go out bottom first whatever topDown says.
    const uint32_t y = p.height - 1 - k;
    // RLE4 fill runs cost a byte a pixel at worst, so short runs go into
    // absolute runs there.
    const uint32_t minFill = four ? 4 : 2;
    // Counts equal pixels from at onwards. It stops at 255, the largest count a byte holds, and at
    // the row's end, so no run crosses into another row.
    auto runAt = [&](uint32_t at) {
      uint32_t run = 1;
      while (at + run < p.width && run < 255 &&
             p.at(at + run, y) == p.at(at, y))
        ++run;
      return run;
    };
    uint32_t x = 0;
    while (x < p.width) {
      const uint32_t run = runAt(x);
      // With fewer than 3 pixels left a fill run is the only choice, even for a single pixel:
      // after a zero byte, the counts 0, 1 and 2 are escape codes, not absolute runs.
      if (run >= minFill || p.width - x < 3) {
        const uint32_t v = p.at(x, y) & (four ? 0x0F : 0xFF);
        out.push_back(static_cast<uint8_t>(run));
        // An RLE4 fill alternates between the two nibbles of its byte, so both hold the index: 5
        // is written as 0x55.
        out.push_back(static_cast<uint8_t>(four ? (v << 4) | v : v));
        x += run;
        continue;
      }
      // Absolute run up to the next run worth a fill code.
      uint32_t n = 0;
      while (x + n < p.width && n < 255 && runAt(x + n) < minFill)
        ++n;
      // Takes in pixels of the following run to reach the shortest legal absolute run. In RLE8,
      // the row 1 2 2 2 gives n = 1, raised to 3; the last 2 then becomes a fill run of one. At
      // least 3 pixels are left here, so the row is not overrun.
      if (n < 3)
        n = std::min<uint32_t>(3, p.width - x);
      out.push_back(0);
      out.push_back(static_cast<uint8_t>(n));
      if (four) {
        // Two pixels a byte, rounded up: n = 5 takes 3 bytes with the last low nibble zero, and
        // one more byte pads the run to the 16-bit boundary the format requires.
        const uint32_t dataBytes = (n + 1) / 2;
        for (uint32_t j = 0; j < dataBytes; ++j) {
          uint32_t hi = p.at(x + 2 * j, y) & 0x0F;
          uint32_t lo = 2 * j + 1 < n ? p.at(x + 2 * j + 1, y) & 0x0F : 0;
          out.push_back(static_cast<uint8_t>((hi << 4) | lo));
        }
        if (dataBytes & 1)
          out.push_back(0);
      } else {
        for (uint32_t j = 0; j < n; ++j)
          out.push_back(static_cast<uint8_t>(p.at(x + j, y)));
        if (n & 1)
          out.push_back(0);
      }
      x += n;
    }
    out.push_back(0);
    // 0 0 ends a line and 0 1 ends the bitmap, so the last row gets only the latter.
    out.push_back(k + 1 == p.height ? 1 : 0);
  }
  return out;
}

bool writesMasks(const BmpOptions& o) {
  return !o.core && (o.compression == 3 || o.compression == 6) &&
         o.bitCount > 8;
}

// Mask bytes between the header and the colour table: the masks that do
// not fit in the header (three, or four for compression 6).
uint32_t maskBytesAfterHeader(const BmpOptions& o) {
  if (!writesMasks(o))
    return 0;
  // Below 52 bytes the header holds no masks, so all four follow it; from 52 to 55 only the alpha
  // mask is left over; from 56 on all four lie inside.
  if (o.compression == 6)
    return o.headerSize < 52 ? 16 : o.headerSize < 56 ? 4 : 0;
  return o.headerSize < 52 ? 12 : 0;
}

bool writesProfile(const BmpOptions& o) {
  return !o.core && o.headerSize >= 124 && !o.profileData.empty();
}

// End of the headers, masks and colour table.
uint32_t tableEndOf(const BmpOptions& o) {
  const uint32_t header = o.core ? 12 : o.headerSize;
  // 14 is the file header. An 8-bit image with a 40-byte header and a full table ends at 14 + 40 +
  // 256 * 4 = 1078; core tables use 3 bytes an entry.
  return 14 + header + maskBytesAfterHeader(o) +
         static_cast<uint32_t>(paletteOf(o).size()) * (o.core ? 3 : 4);
}

}  // namespace

Picture makePicture(uint32_t width,
                    uint32_t height,
                    uint32_t colours,
                    uint32_t seed) {
  Picture p(width, height);
  uint32_t state = seed;
  for (uint32_t& v : p.pixels) {
    const uint32_t r = nextRandom(state);
    v = colours ? r % colours : r & 0xFFFFFF;
  }
  return p;
}

Picture makeRunPicture(uint32_t width,
                       uint32_t height,
                       uint32_t colours,
                       uint32_t seed) {
  Picture p(width, height);
  uint32_t state = seed;
  for (uint32_t y = 0; y < height; ++y) {
    uint32_t x = 0;
    while (x < width) {
      // Runs are 1 to 40 pixels, cut at the row's end. Neighbouring runs can draw the same value,
      // so a longer run can occur.
      const uint32_t len = 1 + nextRandom(state) % 40;
      const uint32_t r = nextRandom(state);
      const uint32_t v = colours ? r % colours : r & 0xFFFFFF;
      for (uint32_t i = 0; i < len && x < width; ++i, ++x)
        p.at(x, y) = v;
    }
  }
  return p;
}

uint32_t storedRowBytes(uint32_t width, uint32_t bitCount) {
  // Rounds the row's bits up to whole 32-bit words: 100 pixels at 24 bits are 2400 + 31 = 2431, >>
  // 5 is 75 words, 300 bytes. The 64-bit product keeps wide rows from overflowing.
  return static_cast<uint32_t>(((uint64_t{width} * bitCount + 31) >> 5) << 2);
}

uint32_t decodedRowBytes(uint32_t width, uint32_t bitCount) {
  // 2- and 4-bit pixels decode to a byte each, 16- and 24-bit ones to four bytes; other depths
  // keep their size. 100 pixels at 24 bits decode to 400 bytes.
  uint32_t b = bitCount;
  if (bitCount == 2 || bitCount == 4)
    b = 8;
  else if (bitCount == 16 || bitCount == 24)
    b = 32;
  return storedRowBytes(width, b);
}

std::vector<uint32_t> paletteOf(const BmpOptions& o) {
  if (!o.palette.empty() || o.bitCount > 8)
    return o.palette;
  const uint32_t n = 1u << o.bitCount;
  std::vector<uint32_t> pal(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t g = n == 1 ? 0 : (i * 255) / (n - 1);
    // Red rises, blue falls and green wraps, so the channels differ and a swap shows. At 1 bit the
    // entries are 0x0000FF and 0xFFF900.
    pal[i] = (g << 16) | (((g * 7) & 0xFF) << 8) | (255 - g);
  }
  return pal;
}

uint32_t pixelOffsetOf(const BmpOptions& o) {
  // Tests whether an override is present, not its value, so an explicit 0 is used too.
  if (o.pixelOffset)
    return *o.pixelOffset;
  uint32_t offset = tableEndOf(o);
  if (writesProfile(o) && o.profileBeforePixels)
    offset += static_cast<uint32_t>(o.profileData.size());
  return offset;
}

uint32_t profileOffsetOf(const BmpOptions& o, uint32_t pixelBytes) {
  if (!writesProfile(o))
    return 0;
  return o.profileBeforePixels ? tableEndOf(o) : pixelOffsetOf(o) + pixelBytes;
}

std::vector<uint8_t> encodeWords(const BmpOptions& o,
                                 uint32_t width,
                                 uint32_t height,
                                 const std::vector<uint32_t>& words) {
  const uint32_t pixelBytes = o.bitCount / 8;
  const uint32_t rowBytes = storedRowBytes(width, o.bitCount);
  std::vector<uint8_t> out(size_t{rowBytes} * height, 0);
  for (uint32_t k = 0; k < height; ++k) {
    const uint32_t y = o.topDown ? k : height - 1 - k;
    for (uint32_t x = 0; x < width; ++x) {
      // words needs width * height entries without row padding; the padding in the output stays
      // zero from the allocation.
      const uint32_t w = words[size_t{y} * width + x];
      for (uint32_t i = 0; i < pixelBytes; ++i)
        out[size_t{k} * rowBytes + x * pixelBytes + i] =
            static_cast<uint8_t>(w >> (8 * i));
    }
  }
  return out;
}

std::vector<uint8_t> encodePixels(const BmpOptions& o, const Picture& p) {
  if (o.compression == 1 || o.compression == 2)
    return encodeRle(o, p);
  const uint32_t rowBytes = storedRowBytes(p.width, o.bitCount);
  std::vector<uint8_t> out(size_t{rowBytes} * p.height, 0);
  for (uint32_t k = 0; k < p.height; ++k) {
    const uint32_t y = o.topDown ? k : p.height - 1 - k;
    encodeRow(o, p, y, out.data() + size_t{k} * rowBytes);
  }
  return out;
}

std::vector<uint8_t> buildBmp(const BmpOptions& o, const Picture& p) {
  return buildBmp(o, p.width, p.height, encodePixels(o, p));
}

std::vector<uint8_t> buildBmp(const BmpOptions& o,
                              uint32_t width,
                              uint32_t height,
                              const std::vector<uint8_t>& pixelData) {
  const std::vector<uint32_t> palette = paletteOf(o);
  // A short (OS/2 2.x) header holds the fields that fit in its size, and
  // the masks or the table follow it directly.
  const bool shortHeader = !o.core && o.headerSize >= 16 && o.headerSize < 40;
  const uint32_t header =
      o.core
          ? 12
          : (shortHeader ? o.headerSize : std::max<uint32_t>(o.headerSize, 40));
  // For long headers this is file offset 54: directly after a 40-byte header, or inside one of 52
  // bytes or more.
  const uint32_t masksAt = 14 + (shortHeader ? o.headerSize : 40);
  const bool writeMasks = writesMasks(o);
  const uint32_t tableAt = 14 + header + maskBytesAfterHeader(o);
  const uint32_t offset = pixelOffsetOf(o);
  const size_t tableEnd = tableAt + palette.size() * (o.core ? 3 : 4);
  // Large enough for each header, mask and table write below, even when an overridden pixel offset
  // lies before their end; the resize further down cuts the surplus.
  std::vector<uint8_t> out(
      std::max<size_t>(std::max<size_t>(offset, tableEnd), masksAt + 16), 0);

  out[0] = 'B';
  out[1] = 'M';
  put32(out, 10, offset);
  // The overrides change only what the header says; the pixel data stays as given. A top-down
  // height is stored negated: 2 becomes 0xFFFFFFFE.
  const uint32_t w = o.storedWidth.value_or(width);
  const uint32_t h = o.storedHeight.value_or(o.topDown ? 0u - height : height);
  if (o.core) {
    put32(out, 14, 12);
    put16(out, 18, w);
    put16(out, 20, h);
    put16(out, 22, o.planes);
    put16(out, 24, o.bitCount);
  } else {
    put32(out, 14, o.headerSize);
    put32(out, 18, w);
    put32(out, 22, h);
    put16(out, 26, o.planes);
    put16(out, 28, o.bitCount);
    // A full table is announced as 0 colours, which readers take as 2^bitCount.
    const bool fullTable =
        o.bitCount <= 8 && palette.size() == (size_t{1} << o.bitCount);
    const uint32_t fields[] = {
        o.compression, static_cast<uint32_t>(pixelData.size()), o.xPelsPerMeter,
        o.yPelsPerMeter,
        o.colorsUsed.value_or(
            fullTable ? 0 : static_cast<uint32_t>(palette.size()))};
    for (uint32_t i = 0; i < 5; ++i) {
      const uint32_t at = 16 + 4 * i;
      // A short header takes a field only if it fits whole: at 20 bytes just the compression, at
      // 16 none. Writing further would run into the masks or the table.
      if (!shortHeader || at + 4 <= o.headerSize)
        put32(out, 14 + at, fields[i]);
    }
  }
  if (writeMasks) {
    put32(out, masksAt, o.redMask);
    put32(out, masksAt + 4, o.greenMask);
    put32(out, masksAt + 8, o.blueMask);
  }
  // A V3 or later header holds the alpha mask whatever the compression;
  // compression 6 puts it after the other three otherwise.
  const bool longHeader = !o.core && !shortHeader;
  if ((longHeader && header >= 56) || (writeMasks && o.compression == 6))
    put32(out, masksAt + 12, o.alphaMask);
  if (longHeader && header >= 60)
    put32(out, 14 + 56, o.colourSpaceType);
  const uint32_t profileAt =
      profileOffsetOf(o, static_cast<uint32_t>(pixelData.size()));
  if (profileAt != 0) {
    // The header counts the profile's offset from its own start, 14 bytes into the file.
    put32(out, 14 + 112, profileAt - 14);
    put32(out, 14 + 116, static_cast<uint32_t>(o.profileData.size()));
  }
  for (size_t i = 0; i < palette.size(); ++i) {
    const size_t at = tableAt + i * (o.core ? 3 : 4);
    // Entries are stored blue, green, red; in 4-byte entries the last byte stays zero.
    out[at] = static_cast<uint8_t>(palette[i]);
    out[at + 1] = static_cast<uint8_t>(palette[i] >> 8);
    out[at + 2] = static_cast<uint8_t>(palette[i] >> 16);
  }
  // Cuts or zero-fills to exactly the pixel offset, so the data appended next starts there. This
  // must come after the table writes, which may reach further.
  out.resize(offset);
  // An overridden pixel offset must leave room for the profile here, since out now ends at that
  // offset.
  if (profileAt != 0 && o.profileBeforePixels)
    std::copy(o.profileData.begin(), o.profileData.end(),
              out.begin() + profileAt);
  out.insert(out.end(), pixelData.begin(), pixelData.end());
  if (profileAt != 0 && !o.profileBeforePixels)
    out.insert(out.end(), o.profileData.begin(), o.profileData.end());
  // Written last, once the total length is known.
  put32(out, 2, static_cast<uint32_t>(out.size()));
  return out;
}

void expectedRgba(const BmpOptions& o, uint32_t rgb, uint8_t px[4]) {
  uint32_t r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  if (o.bitCount == 16) {
    // Clears the bits encodeRow drops: 0xFF comes back as 0xF8, or as 0xFC for a 6-bit green.
    r &= 0xF8;
    g &= is565(o) ? 0xFC : 0xF8;
    b &= 0xF8;
  } else if (o.bitCount == 32 && !isStandard32(o)) {
    // Sends the colour through the same packing as encodeRow and back, so a 3-bit field turns 0xFF
    // into 7 and then 0xE0, and a channel with an empty mask gives 0.
    const uint32_t w = intoMask(r, o.redMask) | intoMask(g, o.greenMask) |
                       intoMask(b, o.blueMask);
    r = channelFromMask(w, o.redMask);
    g = channelFromMask(w, o.greenMask);
    b = channelFromMask(w, o.blueMask);
  }
  px[0] = static_cast<uint8_t>(r);
  px[1] = static_cast<uint8_t>(g);
  px[2] = static_cast<uint8_t>(b);
  // Opaque whatever the filler byte or alpha mask holds.
  px[3] = 255;
}

}  // namespace qztest
