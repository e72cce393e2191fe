// The row shaper the adapters share: each kept form (1-bit, palette, RGB,
// RGBA) in each shaped form, the bytes, the samples a pixel, and whether
// the kept row is written in place.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "host/reading/RowShaper.h"

namespace {

using qzhost::PixelKind;
using qzhost::RowForm;
using Bytes = std::vector<uint8_t>;

// Three pixels: 1-bit rows 1, 0, 1 (packed 0xA0); palette rows 2, 0, 1.
const Bytes kPalette = {10, 20, 30, 40, 50, 60, 70, 80, 90};
// 0xA0 is 1010 0000 in binary: the leftmost pixel is the highest bit, and the five low bits are
// unused in a row of three pixels.
const Bytes kBits = {0xA0};
const Bytes kIndices = {2, 0, 1};
const Bytes kRgb = {1, 2, 3, 4, 5, 6, 7, 8, 9};
const Bytes kRgba = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
// 16-bit samples, high byte first: 0, 65535, 32767 (to 127), 32896 (128),
// 257 × k (exactly k).
const Bytes kRgba16 = {0, 0, 255, 255, 127, 255, 128, 128, 1, 1, 2,   2,
                       3, 3, 4,   4,   250, 250, 0,   128, 9, 9, 255, 0};

// One conversion and what it must report. The palette and kept row are held by reference, so the
// vectors behind them must outlive the table; the expected bytes are a copy of their own.
struct Case {
  const char* name;
  PixelKind kind;
  const Bytes& palette;
  const Bytes& kept;
  RowForm form;
  int channels;
  // True when the kept bytes are already the shaped bytes, so the caller's output buffer can
  // receive them directly.
  bool inPlace;
  Bytes shaped;
};

TEST(RowShaper, ShapesEveryKeptFormIntoEveryForm) {
  const Bytes none;
  // With the palette, bits 1, 0, 1 pick entries 1, 0, 1, giving 40 50 60, 10 20 30, 40 50 60;
  // without one, a set bit is white and a clear bit black. The 16-bit rows tell rounding from
  // taking the high byte: 255, 0 is 65280, and 65280 / 257 rounds to 254, not 255.
  const Case cases[] = {
      {"1-bit as samples",
       PixelKind::kBilevel,
       kPalette,
       kBits,
       RowForm::kSamples,
       3,
       false,
       {40, 50, 60, 10, 20, 30, 40, 50, 60}},
      {"1-bit as RGB",
       PixelKind::kBilevel,
       kPalette,
       kBits,
       RowForm::kRgb,
       3,
       false,
       {40, 50, 60, 10, 20, 30, 40, 50, 60}},
      {"1-bit, no table, as RGB",
       PixelKind::kBilevel,
       none,
       kBits,
       RowForm::kRgb,
       3,
       false,
       {255, 255, 255, 0, 0, 0, 255, 255, 255}},
      {"1-bit as indices",
       PixelKind::kBilevel,
       kPalette,
       kBits,
       RowForm::kIndices,
       1,
       false,
       {1, 0, 1}},
      {"1-bit packed", PixelKind::kBilevel, kPalette, kBits, RowForm::kPacked,
       1, true, kBits},
      {"palette as samples",
       PixelKind::kIndexed,
       kPalette,
       kIndices,
       RowForm::kSamples,
       3,
       false,
       {70, 80, 90, 10, 20, 30, 40, 50, 60}},
      {"palette as RGB",
       PixelKind::kIndexed,
       kPalette,
       kIndices,
       RowForm::kRgb,
       3,
       false,
       {70, 80, 90, 10, 20, 30, 40, 50, 60}},
      {"palette as indices", PixelKind::kIndexed, kPalette, kIndices,
       RowForm::kIndices, 1, true, kIndices},
      {"palette packed", PixelKind::kIndexed, kPalette, kIndices,
       RowForm::kPacked, 1, true, kIndices},
      {"RGB as samples", PixelKind::kRgb, none, kRgb, RowForm::kSamples, 3,
       true, kRgb},
      {"RGB as RGB", PixelKind::kRgb, none, kRgb, RowForm::kRgb, 3, true, kRgb},
      {"RGB as indices", PixelKind::kRgb, none, kRgb, RowForm::kIndices, 3,
       true, kRgb},
      {"RGBA as samples", PixelKind::kRgba, none, kRgba, RowForm::kSamples, 4,
       true, kRgba},
      {"RGBA as RGB",
       PixelKind::kRgba,
       none,
       kRgba,
       RowForm::kRgb,
       3,
       false,
       {1, 2, 3, 5, 6, 7, 9, 10, 11}},
      {"RGBA packed", PixelKind::kRgba, none, kRgba, RowForm::kPacked, 4, true,
       kRgba},
      {"16-bit RGBA as samples",
       PixelKind::kRgba16,
       none,
       kRgba16,
       RowForm::kSamples,
       4,
       false,
       {0, 255, 127, 128, 1, 2, 3, 4, 250, 0, 9, 254}},
      {"16-bit RGBA as RGB",
       PixelKind::kRgba16,
       none,
       kRgba16,
       RowForm::kRgb,
       3,
       false,
       {0, 255, 127, 1, 2, 3, 250, 0, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qzhost::RowShaper shaper;
    // The width is 3 to match the kept rows above. A failed start ends the whole test, because the
    // calls below need a started shaper.
    ASSERT_TRUE(shaper.start(3, c.kind, c.palette, c.form));
    EXPECT_EQ(shaper.channels(), c.channels);
    EXPECT_EQ(shaper.rowBytes(), c.shaped.size());
    // Only a 1-bit row stays packed. Palette and RGBA rows asked for in packed form keep their
    // whole bytes and report false.
    EXPECT_EQ(shaper.packed(),
              c.form == RowForm::kPacked && c.kind == PixelKind::kBilevel);
    // A byte past the row stays as it was.
    Bytes out(c.shaped.size() + 1, 0xEE);
    // Ask for the kept row before filling it. It cannot always be the output: a 16-bit RGBA row
    // keeps 24 bytes but shapes to 12, so writing it into this buffer would run past the end.
    uint8_t* kept = shaper.keptRow(out.data());
    EXPECT_EQ(kept == out.data(), c.inPlace);
    std::copy(c.kept.begin(), c.kept.end(), kept);
    // Takes the same output pointer as keptRow, once the kept bytes are complete. Rows kept in
    // place must come through unchanged.
    shaper.finish(out.data());
    EXPECT_EQ(Bytes(out.begin(), out.end() - 1), c.shaped);
    EXPECT_EQ(out.back(), 0xEE);
  }
}

}  // namespace
