// One small bitmap per header kind, bit count and compression, built with
// BmpBuilder: the inputs of the cut-and-flip sweeps and the fuzz seeds.
#ifndef TESTS_SUPPORT_BMPFIXTURES_H_
#define TESTS_SUPPORT_BMPFIXTURES_H_

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/BmpBuilder.h"
#include "tests/support/Formats.h"

namespace qztest {

struct BmpFixture {
  std::string name;
  BmpOptions options;
  Picture picture;
  std::vector<uint8_t> file;
};

// GoogleTest shows a case by its name, not by a dump of its bytes (heap
// addresses among them), in test lists and failure messages.
inline void PrintTo(const BmpFixture& fixture, std::ostream* os) {
  *os << fixture.name;
}

inline BmpFixture makeFixture(std::string name,
                              BmpOptions options,
                              uint32_t width,
                              uint32_t height,
                              uint32_t seed) {
  BmpFixture f;
  f.name = std::move(name);
  f.options = std::move(options);
  const uint32_t bits = f.options.bitCount;
  uint32_t colours = 0;
  if (bits <= 8) {
    colours = static_cast<uint32_t>(paletteOf(f.options).size());
    if (f.options.colorsUsed && *f.options.colorsUsed > 0 &&
        *f.options.colorsUsed < colours)
      colours = *f.options.colorsUsed;
  }
  const bool runs = f.options.compression == 1 || f.options.compression == 2;
  f.picture = runs ? makeRunPicture(width, height, colours, seed)
                   : makePicture(width, height, colours, seed);
  f.file = buildBmp(f.options, f.picture);
  return f;
}

// Small enough that every stored pixel fits one chunk of the reader.
inline std::vector<BmpFixture> standardFixtures() {
  std::vector<BmpFixture> out;
  auto add = [&](const char* name, BmpOptions o, uint32_t w, uint32_t h) {
    out.push_back(
        makeFixture(name, o, w, h, static_cast<uint32_t>(out.size() + 1)));
  };
  BmpOptions o;

  for (uint16_t bits : {1, 2, 4, 8, 24}) {
    o = BmpOptions{};
    o.core = true;
    o.bitCount = bits;
    add(("core-" + std::to_string(bits)).c_str(), o, bits == 1 ? 13 : 7, 4);
  }
  for (uint16_t bits : {1, 2, 4, 8, 16, 24, 32}) {
    o = BmpOptions{};
    o.bitCount = bits;
    add(("info-" + std::to_string(bits)).c_str(), o, bits == 1 ? 13 : 7, 4);
  }

  o = BmpOptions{};
  o.bitCount = 8;
  o.palette = std::vector<uint32_t>(16);
  for (uint32_t i = 0; i < 16; ++i)
    o.palette[i] = i * 0x0F0F0F;
  add("info-8-short-palette", o, 6, 3);

  add("rle8", rleOptions(8), 23, 5);
  add("rle4", rleOptions(4), 23, 5);

  add("bitfields-555", bitFieldOptions(16, 0x7C00, 0x3E0, 0x1F), 5, 4);
  add("bitfields-565", bitFieldOptions(16, 0xF800, 0x7E0, 0x1F), 5, 4);
  add("bitfields-32", bitFieldOptions(32, 0xFF0000, 0xFF00, 0xFF), 4, 4);
  add("bitfields-32-masks", bitFieldOptions(32, 0x3FF00000, 0xFF00, 0x3F), 4,
      4);

  o = BmpOptions{};
  o.bitCount = 8;
  o.topDown = true;
  add("topdown-8", o, 7, 4);
  o.bitCount = 24;
  add("topdown-24", o, 7, 4);
  o = bitFieldOptions(32, 0xFF0000, 0xFF00, 0xFF);
  o.topDown = true;
  add("topdown-bitfields-32", o, 4, 4);

  o = BmpOptions{};
  o.headerSize = 108;
  o.bitCount = 8;
  add("v4-8", o, 5, 3);
  o = BmpOptions{};
  o.headerSize = 124;
  o.bitCount = 4;
  add("v5-4", o, 5, 3);
  o = bitFieldOptions(16, 0xF800, 0x7E0, 0x1F);
  o.headerSize = 124;
  add("v5-bitfields-565", o, 5, 3);
  return out;
}

}  // namespace qztest

#endif  // TESTS_SUPPORT_BMPFIXTURES_H_
