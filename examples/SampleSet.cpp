/*
 * Draws a set of small pictures in code and pairs each with the bitmap options it is to be stored
 * with. In palette samples the pixels are palette indices, in direct-colour ones they are 0xRRGGBB
 * values, and the bit count in the options tells the two apart. From such a pair encode() gets the
 * file bytes, while expectedRgba() works out the decoded picture without looking at those bytes.
 * Pixels and options must therefore agree: an index needs an entry in the sample's palette.
 */
#include "examples/SampleSet.h"

#include <algorithm>
#include <cmath>

#include "tests/support/Formats.h"

namespace qzsamples {
namespace {

constexpr uint32_t kWidth = 47;  // odd, so every row carries padding
constexpr uint32_t kHeight = 32;

// Packs the channels as 0xRRGGBB, the layout expectedRgba() takes apart again for palettes.
// Capping at 255 keeps a large value out of its neighbour's byte: rgb(300, 0, 0) gives 0xFF0000.
uint32_t rgb(uint32_t r, uint32_t g, uint32_t b) {
  return (std::min(r, 255u) << 16) | (std::min(g, 255u) << 8) |
         std::min(b, 255u);
}

// Measures from the pixel's centre, hence the 0.5, and compares squares to spare a square root. A
// centre exactly on the rim counts as inside.
bool inDisc(uint32_t x, uint32_t y, double cx, double cy, double radius) {
  const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
  return dx * dx + dy * dy <= radius * radius;
}

// Ground line of a hill: rows below it are grass.
bool belowHill(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  // The ground line is a parabola with its crest 30% across. With 32 rows it lies at 0.62 * 32 =
  // 19.84 there and sinks towards both sides.
  const double u = (x + 0.5) / width - 0.3;
  return y + 0.5 > height * (0.62 + 0.5 * u * u);
}

// What a landscape pixel shows, for palette scenes.
enum Part : uint32_t { kSky, kSun, kHill, kHouse, kRoof, kDoor, kCloud };

// The first shape that matches wins, so the order of the tests is the depth order: house and roof
// in front, then sun, hill and clouds, with sky as the rest. The unsigned arithmetic needs a
// picture large enough that mid is at least 1 and the roof fits above wallTop.
Part landscapePart(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  // A house on the hill, roof a triangle above its walls.
  const uint32_t left = w / 8, right = w / 8 + w / 4;
  const uint32_t wallTop = h / 2, wallBottom = h * 3 / 4;
  const uint32_t mid = (left + right) / 2;
  if (x >= left && x < right && y >= wallTop && y < wallBottom) {
    if (x >= mid - 1 && x <= mid + 1 && y >= wallBottom - h / 8)
      return kDoor;
    return kHouse;
  }
  // At 47 by 32, left is 5, right is 16 and wallTop is 16, so the roof starts at row 16 - 11 / 2 =
  // 11.
  const uint32_t roofTop = wallTop - (right - left) / 2;
  if (y >= roofTop && y < wallTop) {
    const uint32_t half = y - roofTop;
    // Each row down widens the roof by one pixel on both sides of mid. Adding half to x, instead
    // of taking it from mid, avoids unsigned wrap-around.
    if (x + half >= mid && x <= mid + half)
      return kRoof;
  }
  if (inDisc(x, y, w * 0.75, h * 0.28, h * 0.16))
    return kSun;
  if (belowHill(x, y, w, h))
    return kHill;
  if (inDisc(x, y, w * 0.45, h * 0.18, h * 0.1) ||
      inDisc(x, y, w * 0.52, h * 0.2, h * 0.12))
    return kCloud;
  return kSky;
}

// A direct-colour landscape with gradients in the sky and on the hill.
qztest::Picture colourLandscape(uint32_t w, uint32_t h) {
  qztest::Picture p(w, h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // t runs from 0 to 255 down the picture and s across it. Both sides must be at least 2
      // pixels, or this divides by zero.
      const uint32_t t = y * 255 / (h - 1), s = x * 255 / (w - 1);
      uint32_t c = 0;
      switch (landscapePart(x, y, w, h)) {
        case kSky:
          c = rgb(30 + t / 2, 80 + t / 2, 200 + t / 5);
          break;
        case kSun:
          c = rgb(255, 200 + s / 8, 40);
          break;
        case kHill:
          c = rgb(20 + s / 6, 120 + t / 3, 30);
          break;
        case kHouse:
          c = rgb(230, 220, 190);
          break;
        case kRoof:
          c = rgb(180, 40, 30);
          break;
        case kDoor:
          c = rgb(90, 50, 20);
          break;
        case kCloud:
          c = rgb(245, 245, 250);
          break;
      }
      p.at(x, y) = c;
    }
  }
  return p;
}

// A palette landscape: each part is one index of a flat-colour palette.
qztest::Picture indexLandscape(uint32_t w, uint32_t h) {
  qztest::Picture p(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      p.at(x, y) = landscapePart(x, y, w, h);
  return p;
}

// Indexed by Part, so the entries must keep the enum's order. Like kSixteen this is a vector
// filled during static initialisation, so allSamples() must not be called from another file's
// static initialiser.
const std::vector<uint32_t> kLandscapePalette = {
    rgb(90, 150, 230), rgb(255, 210, 40), rgb(40, 150, 50),  rgb(230, 220, 190),
    rgb(180, 40, 30),  rgb(90, 50, 20),   rgb(245, 245, 250)};

// The sixteen colours of the classic 4-bit displays.
const std::vector<uint32_t> kSixteen = {0x000000, 0x800000, 0x008000, 0x808000,
                                        0x000080, 0x800080, 0x008080, 0xC0C0C0,
                                        0x808080, 0xFF0000, 0x00FF00, 0xFFFF00,
                                        0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};

// Takes everything by value and moves it into the Sample; a caller passing a named picture keeps
// its own copy.
Sample make(std::string name,
            std::string description,
            qztest::BmpOptions options,
            qztest::Picture picture) {
  return Sample{std::move(name), std::move(description), std::move(options),
                std::move(picture)};
}

}  // namespace

std::vector<Sample> allSamples() {
  const uint32_t w = kWidth, h = kHeight;
  std::vector<Sample> out;

  {
    // A 12-byte core header with a 256-entry warm ramp; a radial gradient.
    qztest::BmpOptions o;
    o.core = true;
    o.bitCount = 8;
    // Green follows the square of i and lags behind red: entry 128 has red 128 but green 64. The
    // ramp ends in yellow.
    for (uint32_t i = 0; i < 256; ++i)
      o.palette.push_back(rgb(i, i * i / 255, (255 - i) / 3));
    qztest::Picture p(w, h);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const double dx = x - w / 2.0, dy = (y - h / 2.0) * 1.4;
        // The index drops by 9 per pixel of distance. The nearest pixel is 0.5 away and gets 255 -
        // 4 = 251; the cap makes far corners 0 instead of wrapping.
        p.at(x, y) =
            255 -
            std::min<uint32_t>(
                255, static_cast<uint32_t>(std::sqrt(dx * dx + dy * dy) * 9));
      }
    out.push_back(make("core-8bit", "core header, 8-bit palette", o, p));
  }
  {
    // Black and white: a ring inside a checkered border.
    qztest::BmpOptions o;
    o.bitCount = 1;
    o.palette = {0x000000, 0xFFFFFF};
    qztest::Picture p(w, h);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const bool border = x < 3 || y < 3 || x >= w - 3 || y >= h - 3;
        const bool ring = inDisc(x, y, w / 2.0, h / 2.0, h * 0.4) &&
                          !inDisc(x, y, w / 2.0, h / 2.0, h * 0.25);
        p.at(x, y) = border ? ((x / 3 + y / 3) & 1) : (ring ? 0 : 1);
      }
    out.push_back(make("pal-1bit", "1-bit, black and white", o, p));
  }
  {
    qztest::BmpOptions o;
    o.bitCount = 2;
    o.palette = {rgb(20, 30, 90), rgb(90, 150, 230), rgb(40, 150, 50),
                 rgb(255, 210, 40)};
    qztest::Picture p(w, h);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const Part part = landscapePart(x, y, w, h);
        // Four entries cannot hold every part, so house, roof, door and clouds merge into the sky,
        // which is dark in the top quarter.
        p.at(x, y) = part == kSun ? 3 : part == kHill ? 2 : y < h / 4 ? 0 : 1;
      }
    out.push_back(make("pal-2bit", "2-bit, 4 colours", o, p));
  }
  {
    // Colour bars of the sixteen colours with a white disc.
    qztest::BmpOptions o;
    o.bitCount = 4;
    o.palette = kSixteen;
    qztest::Picture p(w, h);
    // x * 8 / w numbers the bars 0 to 7 and the lower half adds 8, so all indices stay within the
    // sixteen colours.
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        p.at(x, y) = inDisc(x, y, w / 2.0, h / 2.0, h * 0.22)
                         ? 15
                         : (x * 8 / w) + (y < h / 2 ? 0 : 8);
    out.push_back(make("pal-4bit", "4-bit, 16 colours", o, p));
  }
  {
    // A 6 × 6 × 6 colour cube plus greys; a red-green sweep with a grey
    // disc.
    qztest::BmpOptions o;
    o.bitCount = 8;
    // Red changes slowest and blue fastest, in steps of 51, so entry r * 36 + g * 6 + b has those
    // levels; 215 is white.
    for (uint32_t i = 0; i < 216; ++i)
      o.palette.push_back(rgb(i / 36 * 51, i / 6 % 6 * 51, i % 6 * 51));
    for (uint32_t i = 0; i < 40; ++i)
      o.palette.push_back(rgb(i * 255 / 39, i * 255 / 39, i * 255 / 39));
    qztest::Picture p(w, h);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        if (inDisc(x, y, w * 0.7, h * 0.5, h * 0.3)) {
          // Greys start after the 216 cube entries. The last column would give 216 + 39 = 255, the
          // final entry.
          p.at(x, y) = 216 + x * 39 / (w - 1);
        } else {
          // Each level stays within 0 to 5. For blue, x + y is at most 77 of 79, and 77 * 6 / 79
          // is 5, so the subtraction cannot go below 0.
          const uint32_t r = x * 6 / w, g = y * 6 / h,
                         b = 5 - (x + y) * 6 / (w + h);
          p.at(x, y) = r * 36 + g * 6 + b;
        }
      }
    out.push_back(make("pal-8bit", "8-bit, 256 colours", o, p));
  }
  {
    qztest::BmpOptions o;
    o.bitCount = 8;
    o.compression = 1;
    o.palette = kLandscapePalette;
    out.push_back(
        make("rle8", "8-bit run-length (RLE8)", o, indexLandscape(w, h)));
  }
  {
    qztest::BmpOptions o;
    o.bitCount = 4;
    o.compression = 2;
    o.palette = kLandscapePalette;
    out.push_back(
        make("rle4", "4-bit run-length (RLE4)", o, indexLandscape(w, h)));
  }
  // Shared by the direct-colour samples below, so that they differ in storage format and not in
  // what was drawn.
  const qztest::Picture landscape = colourLandscape(w, h);
  {
    qztest::BmpOptions o;
    o.bitCount = 16;
    out.push_back(make("rgb555", "16-bit 5-5-5", o, landscape));
  }
  {
    const qztest::BmpOptions o =
        qztest::bitFieldOptions(16, 0xF800, 0x07E0, 0x001F);
    out.push_back(make("rgb565", "16-bit 5-6-5 bit fields", o, landscape));
  }
  {
    qztest::BmpOptions o;
    o.bitCount = 24;
    out.push_back(make("rgb24", "24-bit", o, landscape));
  }
  {
    qztest::BmpOptions o;
    o.bitCount = 32;
    out.push_back(make("rgb32", "32-bit", o, landscape));
  }
  {
    const qztest::BmpOptions o =
        qztest::bitFieldOptions(32, 0xFF0000, 0x00FF00, 0x0000FF);
    out.push_back(make("bitfields32", "32-bit bit fields", o, landscape));
  }
  {
    // Red and blue swapped in the masks: each channel comes from its own.
    const qztest::BmpOptions o =
        qztest::bitFieldOptions(32, 0x0000FF, 0x00FF00, 0xFF0000);
    out.push_back(
        make("bitfields32-bgr", "32-bit bit fields, blue high", o, landscape));
  }
  {
    qztest::BmpOptions o;
    o.bitCount = 24;
    o.topDown = true;
    out.push_back(
        make("topdown-24bit", "24-bit, top row stored first", o, landscape));
  }
  {
    qztest::BmpOptions o;
    o.bitCount = 8;
    o.topDown = true;
    o.palette = kLandscapePalette;
    out.push_back(make("topdown-8bit", "8-bit, top row stored first", o,
                       indexLandscape(w, h)));
  }
  return out;
}

std::vector<uint8_t> encode(const Sample& sample) {
  return qztest::buildBmp(sample.options, sample.picture);
}

std::vector<uint8_t> expectedRgba(const Sample& s) {
  const qztest::Picture& p = s.picture;
  // Widening before the multiplication keeps the byte count out of 32-bit arithmetic. The loop
  // relies on pixels holding width * height entries.
  std::vector<uint8_t> out(size_t{p.width} * p.height * 4);
  const std::vector<uint32_t> palette = qztest::paletteOf(s.options);
  for (size_t i = 0; i < p.pixels.size(); ++i) {
    uint8_t* px = &out[4 * i];
    if (s.options.bitCount <= 8) {
      // at() throws on an index outside the palette, so a badly drawn sample fails here instead of
      // yielding a stray colour.
      const uint32_t c = palette.at(p.pixels[i]);
      px[0] = static_cast<uint8_t>(c >> 16);
      px[1] = static_cast<uint8_t>(c >> 8);
      px[2] = static_cast<uint8_t>(c);
      px[3] = 255;
    } else {
      qztest::expectedRgba(s.options, p.pixels[i], px);
      if (s.options.bitCount == 16) {
        // The host scales 5- and 6-bit channels to full range, rounding.
        const bool sixBitGreen = s.options.greenMask == 0x7E0;
        for (int c = 0; c < 3; ++c) {
          const uint32_t bits = c == 1 && sixBitGreen ? 6 : 5;
          const uint32_t top = (1u << bits) - 1;
          // The top bits of the 8-bit value are the stored level, whatever filled the low bits.
          const uint32_t level = px[c] >> (8 - bits);
          // Computes level * 255 / top to the nearest integer; doubling both sides lets top serve
          // as the half. Level 16 of 31 gives (8160 + 31) / 62 = 132. Alpha is left as it was.
          px[c] = static_cast<uint8_t>((level * 510 + top) / (2 * top));
        }
      }
    }
  }
  return out;
}

}  // namespace qzsamples
