// Reader open and close: which headers are accepted, what open asks of the
// stream, the row sizes it derives, and when the stream is closed.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qzfiler/interfaces/Tags.h"
#include "tests/support/BmpBuilder.h"
#include "tests/support/Formats.h"
#include "tests/support/MemoryStream.h"
#include "tests/support/ReaderHarness.h"

namespace {

using qztest::bitFieldOptions;
using qztest::BmpOptions;
using qztest::formatOptions;
using qztest::Picture;
using qztest::ReaderHarness;
using qztest::StreamCall;
using Calls = std::vector<std::string>;

BmpOptions core(uint16_t bitCount) {
  BmpOptions o;
  o.core = true;
  o.bitCount = bitCount;
  return o;
}

BmpOptions header(BmpOptions o, uint32_t headerSize) {
  o.headerSize = headerSize;
  return o;
}

BmpOptions topDown(BmpOptions o) {
  o.topDown = true;
  return o;
}

// Colour entries open reads: colorsUsed when it is in 1 .. 2^bitCount, else
// the full 2^bitCount (core headers have no colorsUsed).
uint32_t tableEntries(const BmpOptions& o) {
  const uint32_t full = 1u << o.bitCount;
  if (o.core)
    return full;
  const size_t paletteSize = qztest::paletteOf(o).size();
  const uint32_t used = o.colorsUsed.value_or(
      paletteSize == full ? 0 : static_cast<uint32_t>(paletteSize));
  return used > 0 && used <= full ? used : full;
}

// The stream calls of a successful open of a file built with o, in order:
// the file header, the header start, the whole info header, then the colour
// table or the masks, and notify last.
Calls expectedOpenCalls(const BmpOptions& o) {
  Calls calls = {"open(0)", "read(14)=14", "read(12)=12"};
  if (!o.core) {
    // A short header is read as far as it goes, a longer one to byte 40.
    const std::string n = std::to_string(std::min<uint32_t>(o.headerSize, 40));
    calls.push_back("seek(14,0)");
    calls.push_back("read(" + n + ")=" + n);
  }
  if (o.bitCount <= 8) {
    const uint32_t entries = tableEntries(o);
    if (o.core) {
      const std::string n = std::to_string(3 * entries);
      calls.push_back("read(" + n + ")=" + n);
    } else {
      if (o.headerSize > 40)
        calls.push_back("seek(" + std::to_string(14 + o.headerSize) + ",0)");
      for (uint32_t i = 0; i < entries; ++i) {
        calls.push_back("read(3)=3");
        calls.push_back("seek(1,1)");
      }
    }
  } else if (o.compression == 3) {
    calls.push_back("read(12)=12");
  }
  calls.push_back("notify()");
  return calls;
}

// The decoded bytes of picture row y that a row holds: the packed stored
// row for 1-bit, one index a byte for other palette images and for
// run-length data, RGBA for the rest.
std::vector<uint8_t> decodedPixels(const BmpOptions& o,
                                   const Picture& p,
                                   uint32_t y) {
  std::vector<uint8_t> out;
  if (o.compression == 1 || o.compression == 2 ||
      (o.bitCount > 1 && o.bitCount <= 8)) {
    for (uint32_t x = 0; x < p.width; ++x)
      out.push_back(static_cast<uint8_t>(p.at(x, y)));
  } else if (o.bitCount == 1) {
    out.assign((p.width + 7) / 8, 0);
    for (uint32_t x = 0; x < p.width; ++x)
      out[x / 8] |= static_cast<uint8_t>((p.at(x, y) & 1) << (7 - x % 8));
  } else {
    for (uint32_t x = 0; x < p.width; ++x) {
      uint8_t px[4];
      qztest::expectedRgba(o, p.at(x, y), px);
      out.insert(out.end(), px, px + 4);
    }
  }
  return out;
}

struct AcceptedCase {
  const char* label;
  BmpOptions options;
  uint32_t width;
  uint32_t height;
  // Worked out by hand from the header.
  uint32_t fileRowBytes;
  uint32_t outRowBytes;
  // Decode the image to check the row sizes; off where the header is only
  // there to show that open accepts it.
  bool decode = true;
};

std::vector<AcceptedCase> acceptedCases() {
  return {
      {"core 1-bit", core(1), 9, 3, 4, 4},
      {"core 2-bit", core(2), 5, 2, 4, 8},
      {"core 4-bit", core(4), 3, 2, 4, 4},
      {"core 8-bit", core(8), 5, 2, 8, 8},
      {"core 16-bit", core(16), 5, 2, 12, 20},
      {"core 24-bit", core(24), 1, 2, 4, 4},
      {"core 32-bit", core(32), 3, 2, 12, 12},
      {"info 1-bit", formatOptions(1), 33, 3, 8, 8},
      {"info 2-bit", formatOptions(2), 7, 3, 4, 8},
      {"info 4-bit width 3", formatOptions(4), 3, 3, 4, 4},
      {"info 4-bit width 9", formatOptions(4), 9, 2, 8, 12},
      {"info 8-bit", formatOptions(8), 7, 3, 8, 8},
      {"info 16-bit", formatOptions(16), 5, 3, 12, 20},
      {"info 24-bit width 1", formatOptions(24), 1, 1, 4, 4},
      {"info 24-bit width 5", formatOptions(24), 5, 3, 16, 20},
      {"info 32-bit", formatOptions(32), 3, 2, 12, 12},
      {"RLE8 width 5", formatOptions(8, 1), 5, 4, 8, 8},
      {"RLE8 width 13", formatOptions(8, 1), 13, 3, 16, 16},
      {"RLE4 width 5", formatOptions(4, 2), 5, 4, 4, 8},
      {"RLE4 width 13", formatOptions(4, 2), 13, 3, 8, 16},
      // One byte a pixel still fits the 4-byte row of four 1-bit pixels.
      {"RLE8 on 1-bit, width 4", formatOptions(1, 1), 4, 2, 4, 4, false},
      {"bit fields 5-5-5", bitFieldOptions(16, 0x7C00, 0x3E0, 0x1F), 5, 3, 12,
       20},
      {"bit fields 5-6-5", bitFieldOptions(16, 0xF800, 0x7E0, 0x1F), 5, 3, 12,
       20},
      {"bit fields 5-6-5, red high bits set",
       bitFieldOptions(16, 0xFFFFF800, 0x7E0, 0x1F), 5, 3, 12, 20},
      {"bit fields 32-bit", bitFieldOptions(32, 0xFF0000, 0xFF00, 0xFF), 3, 2,
       12, 12},
      {"bit fields 32-bit, only green matches",
       bitFieldOptions(32, 0xFF, 0xFF00, 0xFF0000), 3, 2, 12, 12, false},
      {"bit fields 32-bit, only red matches",
       bitFieldOptions(32, 0xFF0000, 0xF0, 0xF00), 3, 2, 12, 12, false},
      {"bit fields 32-bit, only blue matches",
       bitFieldOptions(32, 0x3FF, 0xFFC00, 0xFF), 3, 2, 12, 12, false},
      {"bit fields 24-bit, green matches", bitFieldOptions(24, 0, 0xFF00, 0), 3,
       2, 12, 12, false},
      {"bit fields 24-bit, blue matches", bitFieldOptions(24, 0xFF, 0, 0xFF), 3,
       2, 12, 12, false},
      {"compression 3 with a colour table", formatOptions(8, 3), 5, 2, 8, 8,
       false},
      {"header 52, 8-bit", header(formatOptions(8), 52), 5, 2, 8, 8},
      {"header 56, 8-bit", header(formatOptions(8), 56), 5, 2, 8, 8},
      {"header 64, 4-bit", header(formatOptions(4), 64), 5, 2, 4, 8},
      {"header 108, 8-bit", header(formatOptions(8), 108), 5, 2, 8, 8},
      {"header 124, 1-bit", header(formatOptions(1), 124), 9, 2, 4, 4},
      {"header 124, 2-bit", header(formatOptions(2), 124), 9, 2, 4, 12},
      {"header 108, 24-bit", header(formatOptions(24), 108), 5, 2, 16, 20},
      {"header 124, 5-6-5",
       header(bitFieldOptions(16, 0xF800, 0x7E0, 0x1F), 124), 5, 2, 12, 20},
      {"header 108, RLE8", header(formatOptions(8, 1), 108), 6, 4, 8, 8},
      {"header 48, 8-bit", header(formatOptions(8), 48), 5, 2, 8, 8},
      {"header 16, 8-bit", header(formatOptions(8), 16), 5, 2, 8, 8},
      {"header 20, 24-bit", header(formatOptions(24), 20), 5, 2, 16, 20},
      {"header 36, 4-bit", header(formatOptions(4), 36), 5, 2, 4, 8},
      {"header size field 40000, 24-bit", header(formatOptions(24), 40000), 2,
       2, 8, 8, false},
  };
}

// Open accepts each header, asks exactly for the headers and the colour
// table or masks, and derives rows of the sizes worked out by hand: readImage
// lays rows outRowBytes apart and never writes past the image, and
// uncompressed rows are read fileRowBytes at a time.
TEST(BmpFileReaderOpen, AcceptsHeaderVariants) {
  for (const AcceptedCase& c : acceptedCases()) {
    SCOPED_TRACE(c.label);
    const BmpOptions& o = c.options;
    const uint32_t colours = o.bitCount <= 8 ? tableEntries(o) : 0;
    const Picture picture =
        o.compression == 1 || o.compression == 2
            ? qztest::makeRunPicture(c.width, c.height, colours)
            : qztest::makePicture(c.width, c.height, colours);
    ReaderHarness h(qztest::buildBmp(o, picture));
    ASSERT_EQ(h.open(), 1);
    EXPECT_EQ(h.calls(), expectedOpenCalls(o));

    TagValue value{};
    ASSERT_EQ(h.reader->getTag(qztag::ImageWidth, &value), 1);
    EXPECT_EQ(uint32_t(value.intValue), c.width);
    ASSERT_EQ(h.reader->getTag(qztag::ImageLength, &value), 1);
    EXPECT_EQ(uint32_t(value.intValue), c.height);
    TagValue rowBytes = qztest::sentinelCell();
    if (o.compression != 0) {
      ASSERT_EQ(h.reader->getTag(qztag::DecodedRowBytesTag, &rowBytes), 1);
      EXPECT_EQ(uint32_t(rowBytes.intValue), c.outRowBytes);
    } else {
      EXPECT_EQ(h.reader->getTag(qztag::DecodedRowBytesTag, &rowBytes), 0);
    }
    if (!c.decode)
      continue;

    const size_t opened = h.stream.calls().size();
    const size_t imageBytes = size_t{c.outRowBytes} * c.height;
    constexpr size_t kGuard = 64;
    std::vector<uint8_t> image(imageBytes + kGuard, 0xEE);
    ASSERT_EQ(h.reader->readImage(0, image.data()), 1);
    for (uint32_t slot = 0; slot < c.height; ++slot) {
      SCOPED_TRACE("row slot " + std::to_string(slot));
      // Uncompressed images land bottom row first, the others top row first.
      const uint32_t y = o.compression == 0 ? c.height - 1 - slot : slot;
      const std::vector<uint8_t> want = decodedPixels(o, picture, y);
      const uint8_t* got = image.data() + size_t{slot} * c.outRowBytes;
      EXPECT_EQ(std::vector<uint8_t>(got, got + want.size()), want);
    }
    EXPECT_TRUE(std::all_of(image.begin() + imageBytes, image.end(),
                            [](uint8_t b) { return b == 0xEE; }));

    if (o.compression == 0) {
      uint64_t readBytes = 0;
      const std::vector<StreamCall>& calls = h.stream.calls();
      for (size_t i = opened; i < calls.size(); ++i) {
        if (calls[i].kind != StreamCall::kRead)
          continue;
        readBytes += calls[i].a;
        if (o.bitCount <= 8)
          EXPECT_EQ(calls[i].a, c.fileRowBytes);
        else
          EXPECT_EQ(calls[i].a % c.fileRowBytes, 0u);
      }
      EXPECT_EQ(readBytes, uint64_t{c.fileRowBytes} * c.height);
    }
  }
}

// Headers near the 32-bit limits that do not wrap are still accepted.
TEST(BmpFileReaderOpen, AcceptsLargeSizesThatDoNotWrap) {
  struct Case {
    const char* label;
    BmpOptions options;
    uint32_t width;
    uint32_t height;
  };
  // 65536 × 65535 stored bytes end below 2^32 after a 1078-byte prefix.
  BmpOptions tall = formatOptions(8);
  tall.storedWidth = 0x10000;
  tall.storedHeight = 0xFFFF;
  BmpOptions wideCore = core(8);
  wideCore.storedWidth = 0xFFFF;
  wideCore.storedHeight = 0xFFFF;
  // A core header's 16-bit height is never negative.
  BmpOptions coreHigh = core(8);
  coreHigh.storedHeight = 0x8000;
  const Case cases[] = {
      {"8-bit 65536 x 65535", tall, 0x10000, 0xFFFF},
      {"core 8-bit 65535 x 65535", wideCore, 0xFFFF, 0xFFFF},
      {"core height 0x8000", coreHigh, 1, 0x8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ReaderHarness h(qztest::buildBmp(c.options, qztest::makePicture(1, 1, 2)));
    ASSERT_EQ(h.open(), 1);
    EXPECT_EQ(h.calls(), expectedOpenCalls(c.options));
    TagValue value{};
    ASSERT_EQ(h.reader->getTag(qztag::ImageWidth, &value), 1);
    EXPECT_EQ(uint32_t(value.intValue), c.width);
    ASSERT_EQ(h.reader->getTag(qztag::ImageLength, &value), 1);
    EXPECT_EQ(uint32_t(value.intValue), c.height);
  }
}

// A negative stored height marks rows stored top row first; the height is
// its magnitude.
TEST(BmpFileReaderOpen, TopDownHeadersGiveTheHeightsMagnitude) {
  struct Case {
    const char* label;
    BmpOptions options;
    uint32_t height;
  };
  BmpOptions large = topDown(formatOptions(24));
  large.storedHeight = 0u - 1000u;
  const Case cases[] = {
      {"24-bit", topDown(formatOptions(24)), 3},
      {"8-bit", topDown(formatOptions(8)), 3},
      {"1-bit", topDown(formatOptions(1)), 3},
      {"5-5-5 bit fields", topDown(bitFieldOptions(16, 0x7C00, 0x3E0, 0x1F)),
       3},
      {"32-bit bit fields",
       topDown(bitFieldOptions(32, 0xFF0000, 0xFF00, 0xFF)), 3},
      {"height -1000", large, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const BmpOptions& o = c.options;
    ReaderHarness h(qztest::buildBmp(
        o, qztest::makePicture(4, 3, o.bitCount <= 8 ? 1u << o.bitCount : 0)));
    ASSERT_EQ(h.open(), 1);
    EXPECT_EQ(h.calls(), expectedOpenCalls(o));
    TagValue value{};
    ASSERT_EQ(h.reader->getTag(qztag::ImageLength, &value), 1);
    EXPECT_EQ(uint32_t(value.intValue), c.height);
  }
}

// How a refused header's open ends, as seen from the stream.
enum class Seen {
  // Exactly these calls: open stops at the failing step.
  kExactly,
  // These calls first, and no notify: the header was read and refused.
  kStartsWith,
};

struct RefusedCase {
  std::string label;
  std::vector<uint8_t> bytes;
  Calls calls;
  Seen seen = Seen::kExactly;
  int failReadFrom = -1;
};

std::vector<uint8_t> build(const BmpOptions& o,
                           uint32_t width = 5,
                           uint32_t height = 2) {
  const uint32_t colours = o.bitCount <= 8 ? 1u << o.bitCount : 0;
  return qztest::buildBmp(o, qztest::makePicture(width, height, colours));
}

std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t length) {
  bytes.resize(length);
  return bytes;
}

// The file with its bit-count field overwritten (the builder only writes
// bit counts it can encode).
std::vector<uint8_t> withBitCount(std::vector<uint8_t> bytes,
                                  bool coreHeader,
                                  uint16_t bitCount) {
  const size_t at = coreHeader ? 24 : 28;
  bytes[at] = static_cast<uint8_t>(bitCount);
  bytes[at + 1] = static_cast<uint8_t>(bitCount >> 8);
  return bytes;
}

BmpOptions stored(BmpOptions o, uint32_t width, uint32_t height) {
  o.storedWidth = width;
  o.storedHeight = height;
  return o;
}

const Calls kInfoRead = {"open(0)", "read(14)=14", "read(12)=12", "seek(14,0)",
                         "read(40)=40"};
const Calls kCoreRead = {"open(0)", "read(14)=14", "read(12)=12"};

Calls plus(Calls calls, const Calls& more) {
  calls.insert(calls.end(), more.begin(), more.end());
  return calls;
}

Calls entries(int n) {
  Calls calls;
  for (int i = 0; i < n; ++i) {
    calls.push_back("read(3)=3");
    calls.push_back("seek(1,1)");
  }
  return calls;
}

std::vector<RefusedCase> refusedCases() {
  std::vector<RefusedCase> cases;
  const BmpOptions fourBit = formatOptions(4);  // 16 entries, table at 54
  const std::vector<uint8_t> fourBitFile = build(fourBit);
  const BmpOptions fields = bitFieldOptions(16, 0x7C00, 0x3E0, 0x1F);
  const std::vector<uint8_t> fieldsFile = build(fields);

  // Short reads at every step, from files cut short and from a stream that
  // stops delivering.
  cases.push_back({"empty file", {}, {"open(0)", "read(14)=0"}});
  cases.push_back(
      {"file header cut", cut(fourBitFile, 10), {"open(0)", "read(14)=10"}});
  cases.push_back({"header start cut",
                   cut(fourBitFile, 20),
                   {"open(0)", "read(14)=14", "read(12)=6"}});
  cases.push_back(
      {"info header cut",
       cut(fourBitFile, 30),
       {"open(0)", "read(14)=14", "read(12)=12", "seek(14,0)", "read(40)=16"}});
  cases.push_back({"colour table cut in its fourth entry",
                   cut(fourBitFile, 54 + 3 * 4 + 2),
                   plus(kInfoRead, plus(entries(3), {"read(3)=2"}))});
  cases.push_back({"core colour table cut", cut(build(core(8)), 26 + 100),
                   plus(kCoreRead, {"read(768)=100"})});
  cases.push_back(
      {"masks cut", cut(fieldsFile, 54 + 8), plus(kInfoRead, {"read(12)=8"})});
  cases.push_back({"file header read fails",
                   fourBitFile,
                   {"open(0)", "read(14)=0"},
                   Seen::kExactly,
                   0});
  cases.push_back({"header start read fails",
                   fourBitFile,
                   {"open(0)", "read(14)=14", "read(12)=0"},
                   Seen::kExactly,
                   1});
  cases.push_back(
      {"info header read fails",
       fourBitFile,
       {"open(0)", "read(14)=14", "read(12)=12", "seek(14,0)", "read(40)=0"},
       Seen::kExactly,
       2});
  cases.push_back({"first colour entry read fails", fourBitFile,
                   plus(kInfoRead, {"read(3)=0"}), Seen::kExactly, 3});
  cases.push_back({"sixth colour entry read fails", fourBitFile,
                   plus(kInfoRead, plus(entries(5), {"read(3)=0"})),
                   Seen::kExactly, 8});
  cases.push_back({"core colour table read fails", build(core(4)),
                   plus(kCoreRead, {"read(48)=0"}), Seen::kExactly, 2});
  cases.push_back({"masks read fails", fieldsFile,
                   plus(kInfoRead, {"read(12)=0"}), Seen::kExactly, 3});

  // Sizes and compressions refused once the header is in.
  cases.push_back(
      {"width 0", build(stored(formatOptions(8), 0, 2)), kInfoRead});
  cases.push_back(
      {"height 0", build(stored(formatOptions(8), 5, 0)), kInfoRead});
  cases.push_back({"core width 0", build(stored(core(24), 0, 2)), kCoreRead});
  cases.push_back({"core height 0", build(stored(core(8), 5, 0)), kCoreRead});
  for (uint32_t compression : {4u, 5u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    for (uint16_t bitCount : {8, 24}) {
      cases.push_back({"compression " + std::to_string(compression) + ", " +
                           std::to_string(bitCount) + "-bit",
                       build(formatOptions(bitCount, compression)), kInfoRead});
    }
  }

  // Bit counts the decoders cannot serve.
  for (uint16_t bitCount :
       {0, 3, 5, 6, 7, 9, 12, 15, 17, 31, 33, 48, 64, 0xFFFF}) {
    cases.push_back({"bit count " + std::to_string(bitCount),
                     withBitCount(build(formatOptions(8)), false, bitCount),
                     kInfoRead, Seen::kStartsWith});
  }
  for (uint16_t bitCount : {0, 3, 15, 33}) {
    cases.push_back({"core bit count " + std::to_string(bitCount),
                     withBitCount(build(core(8)), true, bitCount), kCoreRead,
                     Seen::kStartsWith});
  }

  // Sizes that wrap around 32 bits.
  cases.push_back({"width x bitCount + 31 wraps",
                   build(stored(formatOptions(1), 0xFFFFFFF0u, 1)), kInfoRead,
                   Seen::kStartsWith});
  cases.push_back({"width x bitCount wraps",
                   build(stored(formatOptions(32), 0x08000000u, 1)), kInfoRead,
                   Seen::kStartsWith});
  cases.push_back({"4-bit decoded row size wraps",
                   build(stored(formatOptions(4), 0x20000000u, 1)), kInfoRead,
                   Seen::kStartsWith});
  cases.push_back({"24-bit decoded row size wraps",
                   build(stored(formatOptions(24), 0x08000000u, 1)), kInfoRead,
                   Seen::kStartsWith});
  cases.push_back({"fileRowBytes x height wraps",
                   build(stored(formatOptions(8), 0x10000, 0x10000)), kInfoRead,
                   Seen::kStartsWith});
  cases.push_back({"height 0x7FFFFFFF of 4-byte rows",
                   build(stored(formatOptions(8), 1, 0x7FFFFFFF)), kInfoRead,
                   Seen::kStartsWith});
  cases.push_back({"top-down height 0x80000000",
                   build(stored(formatOptions(24), 1, 0x80000000u)), kInfoRead,
                   Seen::kStartsWith});
  {
    // 65536 × 65535 bytes end exactly at 2^32 after a 65536-byte prefix.
    BmpOptions o = stored(formatOptions(32), 0x4000, 0xFFFF);
    o.pixelOffset = 0x10000;
    cases.push_back(
        {"pixel end wraps", build(o, 1, 1), kInfoRead, Seen::kStartsWith});
  }

  // Run-length data the decoders cannot write soundly.
  cases.push_back({"RLE8 on 1-bit, width 5", build(formatOptions(1, 1)),
                   kInfoRead, Seen::kStartsWith});
  cases.push_back({"RLE4 on 1-bit, width 64", build(formatOptions(1, 2), 64, 2),
                   kInfoRead, Seen::kStartsWith});
  cases.push_back({"top-down RLE8", build(topDown(formatOptions(8, 1))),
                   kInfoRead, Seen::kStartsWith});
  cases.push_back({"top-down RLE4", build(topDown(formatOptions(4, 2))),
                   kInfoRead, Seen::kStartsWith});

  // Masks the bit-field decoder does not know.
  struct MaskCase {
    const char* label;
    uint16_t bitCount;
    uint32_t red, green, blue;
  };
  const MaskCase badMasks[] = {
      {"5-6-5 red with 5-5-5 green", 16, 0xF800, 0x3E0, 0x1F},
      {"5-5-5 red with 5-6-5 green", 16, 0x7C00, 0x7E0, 0x1F},
      {"5-5-5 with blue 0x1E", 16, 0x7C00, 0x3E0, 0x1E},
      {"5-6-5 with blue 0x3F", 16, 0xF800, 0x7E0, 0x3F},
      {"5-5-5 with blue 0", 16, 0x7C00, 0x3E0, 0},
      {"blue 0x1F alone", 16, 0, 0, 0x1F},
      {"5-5-5 red high bits set", 16, 0x17C00, 0x3E0, 0x1F},
      {"16-bit 8-8-8", 16, 0xFF0000, 0xFF00, 0xFF},
      {"32-bit none matching", 32, 0xFF00, 0xFF0000, 0xFF000000},
      {"32-bit all zero", 32, 0, 0, 0},
      {"24-bit red 0xFF0000 only", 24, 0xFF0000, 0xF0, 0xF00},
  };
  for (const MaskCase& m : badMasks) {
    cases.push_back({std::string("masks ") + m.label,
                     build(bitFieldOptions(m.bitCount, m.red, m.green, m.blue)),
                     plus(kInfoRead, {"read(12)=12"})});
  }
  return cases;
}

// Every refused header fails open, reports no tags, and leaves the stream
// open until close, which closes it exactly once.
TEST(BmpFileReaderOpen, RefusesHeaders) {
  for (const RefusedCase& c : refusedCases()) {
    SCOPED_TRACE(c.label);
    ReaderHarness h(c.bytes);
    h.stream.failReadFrom = c.failReadFrom;
    EXPECT_EQ(h.open(), 0);
    const Calls seen = h.calls();
    if (c.seen == Seen::kExactly) {
      EXPECT_EQ(seen, c.calls);
    } else {
      ASSERT_GE(seen.size(), c.calls.size());
      EXPECT_EQ(Calls(seen.begin(), seen.begin() + c.calls.size()), c.calls);
      EXPECT_EQ(h.stream.count(StreamCall::kNotify), 0);
      EXPECT_EQ(h.stream.count(StreamCall::kClose), 0);
    }

    TagValue cell = qztest::sentinelCell();
    EXPECT_EQ(h.reader->getTag(qztag::ImageWidth, &cell), 0);
    EXPECT_TRUE(qztest::isSentinel(cell));
    const size_t before = h.stream.calls().size();
    h.reader->close();
    EXPECT_EQ(h.stream.calls().size(), before + 1);
    EXPECT_EQ(h.stream.count(StreamCall::kClose), 1);
    h.reader.reset();
    EXPECT_EQ(h.stream.count(StreamCall::kClose), 1);
  }
}

TEST(BmpFileReaderOpen, RefusesANonzeroModeWithoutTouchingTheStream) {
  for (int mode : {1, 2, -1, 0x7FFFFFFF}) {
    SCOPED_TRACE(mode);
    ReaderHarness h(build(formatOptions(24)));
    EXPECT_EQ(h.reader->open(mode), 0);
    EXPECT_TRUE(h.stream.calls().empty());
    TagValue cell = qztest::sentinelCell();
    EXPECT_EQ(h.reader->getTag(qztag::ImageWidth, &cell), 0);
    EXPECT_TRUE(qztest::isSentinel(cell));
    h.reader->close();
    h.reader.reset();
    EXPECT_TRUE(h.stream.calls().empty());
  }
}

TEST(BmpFileReaderOpen, FailsWhenTheStreamDoesNotOpenAndNeverClosesIt) {
  ReaderHarness h(build(formatOptions(24)));
  h.stream.openResult = 0;
  EXPECT_EQ(h.open(), 0);
  EXPECT_EQ(h.calls(), Calls{"open(0)"});
  TagValue cell = qztest::sentinelCell();
  EXPECT_EQ(h.reader->getTag(qztag::ImageWidth, &cell), 0);
  EXPECT_TRUE(qztest::isSentinel(cell));
  h.reader->close();
  h.reader->close();
  h.reader.reset();
  EXPECT_EQ(h.calls(), Calls{"open(0)"});
}

TEST(BmpFileReaderOpen, AnyNonzeroStreamOpenResultCountsAsOpen) {
  for (int result : {1, 2, -1}) {
    SCOPED_TRACE(result);
    ReaderHarness h(build(formatOptions(24)));
    h.stream.openResult = result;
    EXPECT_EQ(h.open(), 1);
    h.reader.reset();
    EXPECT_EQ(h.stream.count(StreamCall::kClose), 1);
  }
}

// A second open, after a successful or a failed first one, is refused and
// changes nothing.
TEST(BmpFileReaderOpen, SecondOpenIsRefusedAndChangesNothing) {
  struct Case {
    const char* label;
    std::vector<uint8_t> bytes;
    int firstResult;
  };
  const Case cases[] = {
      {"after success", build(formatOptions(8)), 1},
      {"after a refused header", build(stored(formatOptions(8), 0, 2)), 0},
      {"after a short read", cut(build(formatOptions(8)), 40), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ReaderHarness h(c.bytes);
    ASSERT_EQ(h.open(), c.firstResult);
    const size_t calls = h.stream.calls().size();
    EXPECT_EQ(h.open(), 0);
    EXPECT_EQ(h.stream.calls().size(), calls);
    TagValue value = qztest::sentinelCell();
    EXPECT_EQ(h.reader->getTag(qztag::ImageWidth, &value), c.firstResult);
    if (c.firstResult == 1) {
      EXPECT_EQ(value.intValue, 5);
      ASSERT_EQ(h.reader->getTag(qztag::ColorMap, &value), 1);
      EXPECT_NE(value.pointer, nullptr);
      // Rows still come from the first open.
      std::vector<uint8_t> row(8);
      EXPECT_EQ(h.reader->readRow(0, row.data()), 1);
    }
    h.reader.reset();
    EXPECT_EQ(h.stream.count(StreamCall::kClose), 1);
  }
  // Closing does not make the reader open again.
  ReaderHarness h(build(formatOptions(8)));
  ASSERT_EQ(h.open(), 1);
  h.reader->close();
  const size_t calls = h.stream.calls().size();
  EXPECT_EQ(h.open(), 0);
  EXPECT_EQ(h.stream.calls().size(), calls);
}

// close reaches the stream exactly once for every stream open that
// succeeded, however often it is called and whether or not the reader is
// closed before it is deleted.
TEST(BmpFileReaderClose, ClosesTheStreamExactlyOnce) {
  struct Case {
    const char* label;
    std::vector<uint8_t> bytes;
    int closeCalls;  // explicit close calls before deletion
  };
  const Case cases[] = {
      {"opened, closed once", build(formatOptions(8)), 1},
      {"opened, closed twice", build(formatOptions(8)), 2},
      {"opened, deleted without close", build(formatOptions(24)), 0},
      {"refused header, closed twice", build(stored(formatOptions(8), 0, 2)),
       2},
      {"refused header, deleted", build(stored(formatOptions(8), 5, 0)), 0},
      {"short read, deleted", cut(build(formatOptions(8)), 60), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ReaderHarness h(c.bytes);
    h.open();
    EXPECT_EQ(h.stream.count(StreamCall::kClose), 0);
    for (int i = 0; i < c.closeCalls; ++i) {
      h.reader->close();
      EXPECT_EQ(h.stream.count(StreamCall::kClose), 1);
      // close is the last thing that reached the stream.
      EXPECT_EQ(h.calls().back(), "close()");
    }
    h.reader.reset();
    EXPECT_EQ(h.stream.count(StreamCall::kClose), 1);
  }
  // A reader that was never opened touches nothing.
  ReaderHarness idle(build(formatOptions(8)));
  idle.reader->close();
  idle.reader.reset();
  EXPECT_TRUE(idle.stream.calls().empty());
}

TEST(BmpFileReaderClose, ReleasesTheImageTagsAndRows) {
  ReaderHarness h(build(formatOptions(8)));
  ASSERT_EQ(h.open(), 1);
  h.reader->close();
  TagValue cell = qztest::sentinelCell();
  for (unsigned tag :
       {qztag::ImageWidth, qztag::ColorMap, qztag::Compression}) {
    EXPECT_EQ(h.reader->getTag(tag, &cell), 0) << tag;
    EXPECT_TRUE(qztest::isSentinel(cell)) << tag;
  }
  const TagValue request = [] {
    TagValue v;
    v.intValue = qztag::kRawTransferRequest;
    return v;
  }();
  EXPECT_EQ(h.reader->setTag(qztag::RawTransferTag, &request), 0);
  const size_t calls = h.stream.calls().size();
  std::vector<uint8_t> row(8, 0xEE);
  EXPECT_EQ(h.reader->readRow(0, row.data()), 0);
  EXPECT_EQ(h.stream.calls().size(), calls);
  EXPECT_EQ(row, std::vector<uint8_t>(8, 0xEE));
}

// The two stream-forwarding operations reach the stream once each and hand
// its status back unchanged.
TEST(BmpFileReaderStream, ForwardsStatusAndNotify) {
  for (int status : {0, 1, 7, -3, 0x7FFFFFFF}) {
    SCOPED_TRACE(status);
    ReaderHarness h(build(formatOptions(24)));
    h.stream.statusResult = status;
    ASSERT_EQ(h.open(), 1);
    // open itself never asks for the status.
    EXPECT_EQ(h.stream.count(StreamCall::kStatus), 0);
    h.stream.clearCalls();
    EXPECT_EQ(h.reader->streamStatus(), status);
    EXPECT_EQ(h.calls(), Calls{"status()"});
    h.stream.clearCalls();
    h.reader->streamNotify();
    h.reader->streamNotify();
    EXPECT_EQ(h.calls(), (Calls{"notify()", "notify()"}));
  }
}

}  // namespace
