// The header unit: why each refused header is refused, the header kinds,
// and short OS/2 2.x headers read as far as they go.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qzfiler/interfaces/Tags.h"
#include "qzfiler/qzbmprd/BmpHeader.h"
#include "tests/support/BmpBuilder.h"
#include "tests/support/Formats.h"
#include "tests/support/Guarded.h"
#include "tests/support/MemoryStream.h"
#include "tests/support/ReaderHarness.h"

namespace qztest {
namespace {

using qzbmp::HeaderKind;
using qzbmp::HeaderResult;

// Runs only the header unit over the bytes in memory, so a result here doesn't depend on the
// reader built on top of it.
qzbmp::HeaderResult parse(const std::vector<uint8_t>& bytes,
                          qzbmp::BmpHeader& header) {
  MemoryStream stream(bytes);
  return qzbmp::readBmpHeader(&stream, header);
}

// Keeps the first length bytes. The callers pass a length below the file's size; a larger one
// would pad the file with zeros instead.
std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t length) {
  bytes.resize(length);
  return bytes;
}

// Sets the height field in the header apart from the picture's real height. The field is unsigned
// here, so a top-down height is passed wrapped: 0u - 3 is 0xFFFFFFFD, which reads as -3 when
// signed.
BmpOptions withHeight(BmpOptions o, uint32_t stored) {
  o.storedHeight = stored;
  return o;
}

// The width counterpart of withHeight: the rows still come from the picture, and only the stored
// field differs.
BmpOptions withWidth(BmpOptions o, uint32_t stored) {
  o.storedWidth = stored;
  return o;
}

// A file with one little-endian field overwritten.
std::vector<uint8_t> patched(std::vector<uint8_t> bytes,
                             size_t at,
                             uint32_t value,
                             size_t width = 4) {
  // Low byte first: value 3 with width 2 writes 03 00. The width matters for the bit count at
  // offset 28, because a 4-byte write there would also overwrite the compression field at 30.
  for (size_t i = 0; i < width; ++i)
    bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

// Each refusal with the reason the header unit gives, and the reader
// refusing the same file.
TEST(BmpHeader, RefusalsSayWhy) {
  // The 4 x 3 picture without a palette serves the deep formats; the 16-colour one is for the RLE8
  // case, which needs indices.
  const Picture p = makePicture(4, 3, 0);
  const Picture pal = makePicture(4, 3, 16);
  struct Case {
    const char* label;
    std::vector<uint8_t> file;
    HeaderResult expected;
  };
  // The 24-bit file has 14 + 40 = 54 bytes of headers, so cutting it to 13 or 53 bytes stops one
  // byte short of the file header or of the info header.
  const std::vector<uint8_t> rgb = buildBmp(formatOptions(24), p);
  // Three 4-byte masks follow the 40-byte header, at 54 to 65. A cut at 60 therefore ends in the
  // middle of the second one.
  const std::vector<uint8_t> bf =
      buildBmp(bitFieldOptions(16, 0xF800, 0x7E0, 0x1F), p);
  // Patched offsets count from the start of the file: 14 is the header size, 28 the bit count, 30
  // the compression. Some values probe 32-bit wrapping: 14 + 0xFFFFFFF8 would wrap to 6, and
  // 100000 x 100000 pixels at 3 bytes need 30,000,000,000 bytes, far above 4,294,967,296.
  const Case cases[] = {
      {"file header cut", cut(rgb, 13), HeaderResult::kFileHeaderCut},
      {"bitmap header start cut", cut(rgb, 20), HeaderResult::kBitmapHeaderCut},
      {"info header cut", cut(rgb, 53), HeaderResult::kBitmapHeaderCut},
      {"header size 0", patched(rgb, 14, 0), HeaderResult::kHeaderSizeInvalid},
      {"header size 15", patched(rgb, 14, 15),
       HeaderResult::kHeaderSizeInvalid},
      {"header size past 4 GB", patched(rgb, 14, 0xFFFFFFF8u),
       HeaderResult::kHeaderSizeInvalid},
      {"width 0", buildBmp(withWidth(formatOptions(24), 0), p),
       HeaderResult::kWidthZero},
      {"height 0", buildBmp(withHeight(formatOptions(24), 0), p),
       HeaderResult::kHeightZero},
      {"compression 4 (JPEG)", buildBmp(formatOptions(24, 4), p),
       HeaderResult::kCompressionUnknown},
      {"compression 5 (PNG)", buildBmp(formatOptions(24, 5), p),
       HeaderResult::kCompressionUnknown},
      {"OS/2 RLE24",
       buildBmp(
           [] {
             // With a 64-byte OS/2 header compression 4 means RLE24, not JPEG, so the same number
             // is tried under both header sizes.
             BmpOptions o = formatOptions(24, 4);
             o.headerSize = 64;
             return o;
           }(),
           p),
       HeaderResult::kCompressionUnknown},
      {"bit count 3", patched(rgb, 28, 3, 2),
       HeaderResult::kBitCountUnsupported},
      {"bit count 0", patched(rgb, 28, 0, 2),
       HeaderResult::kBitCountUnsupported},
      {"top-down RLE8", buildBmp(withHeight(rleOptions(8), 0u - 3), pal),
       HeaderResult::kTopDownRunLength},
      {"RLE8 on 24-bit", patched(rgb, 30, 1),
       HeaderResult::kRunLengthDeepPixels},
      {"RLE4 on 24-bit", patched(rgb, 30, 2),
       HeaderResult::kRunLengthDeepPixels},
      {"RLE8 on 1-bit rows", buildBmp(formatOptions(1, 1), 9, 2, {0, 1}),
       HeaderResult::kRunLengthNarrowPixels},
      {"negative width", buildBmp(withWidth(formatOptions(24), 0u - 64), p),
       HeaderResult::kSizeOverflow},
      {"100000 x 100000",
       buildBmp(withHeight(withWidth(formatOptions(24), 100000), 100000), p),
       HeaderResult::kSizeOverflow},
      {"masks cut", cut(bf, 60), HeaderResult::kMasksCut},
      {"16-bit masks 4-4-4", buildBmp(bitFieldOptions(16, 0xF00, 0xF0, 0xF), p),
       HeaderResult::kMasksUnsupported},
      {"32-bit masks none standard",
       buildBmp(bitFieldOptions(32, 0xFF000000, 0xFF0000, 0xFF00), p),
       HeaderResult::kMasksUnsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new header for each case, so that no field carries over from the file before.
    qzbmp::BmpHeader header;
    EXPECT_EQ(parse(c.file, header), c.expected);
    ReaderHarness h(c.file);
    // open gives 0 for a refused file and 1 for an accepted one.
    EXPECT_EQ(h.open(), 0);
  }
}

// Compression 6 carries a fourth, alpha, mask after the other three. The
// header unit judges it like bit fields, so hosts learn its layout and
// masks, and the reader still refuses it; on palette pixels it means
// nothing and is refused as an unknown compression.
TEST(BmpHeader, AlphaBitFieldsAreJudgedAndRefusedByTheReader) {
  const Picture p = makePicture(4, 3, 0);
  std::vector<uint8_t> file =
      buildBmp(bitFieldOptions(32, 0xFF0000, 0xFF00, 0xFF), p);
  // 0xFF000000 as stored, low byte first.
  const uint8_t alpha[4] = {0x00, 0x00, 0x00, 0xFF};
  // The first three masks fill 54 to 65, so the alpha mask goes in at 66 and moves the pixels from
  // 66 to 70.
  file.insert(file.begin() + 66, alpha, alpha + 4);
  // The pixel offset at 10 must follow the inserted bytes, and the compression at 30 becomes 6.
  file = patched(patched(file, 10, 70), 30, 6);
  qzbmp::BmpHeader header;
  EXPECT_EQ(parse(file, header), HeaderResult::kAlphaBitFields);
  EXPECT_TRUE(header.hasMasks);
  EXPECT_EQ(header.redMask, 0xFF0000u);
  EXPECT_EQ(header.greenMask, 0xFF00u);
  EXPECT_EQ(header.blueMask, 0xFFu);
  EXPECT_EQ(header.alphaMask, 0xFF000000u);
  // Four pixels of 4 bytes make a 16-byte row, and three rows make the 48 bytes that end at 118.
  EXPECT_EQ(header.fileRowBytes, 16u);
  EXPECT_EQ(header.pixelEnd, 70u + 48u);
  ReaderHarness h(file);
  EXPECT_EQ(h.open(), 0);

  // 68 bytes leave the three colour masks whole and only half of the alpha mask, which is enough
  // to refuse the file.
  EXPECT_EQ(parse(cut(file, 68), header), HeaderResult::kMasksCut);
  const std::vector<uint8_t> pal8 =
      patched(buildBmp(formatOptions(8), makePicture(4, 3, 16)), 30, 6);
  EXPECT_EQ(parse(pal8, header), HeaderResult::kCompressionUnknown);
}

// RLE data on a header with more than 8 bits a pixel has no palette to
// index: refused, where it used to open as RGB and deliver indices.
TEST(BmpHeader, RunLengthOnDeepPixelsIsRefusedBeforeAnyPixelRead) {
  for (uint16_t bits : {16, 24, 32}) {
    for (uint32_t compression : {1u, 2u}) {
      SCOPED_TRACE(std::to_string(bits) + "-bit, compression " +
                   std::to_string(compression));
      BmpOptions o = formatOptions(bits, compression);
      // Well-formed run data for two rows of 8 pixels, so the refusal must come from the bit depth
      // and not from broken runs.
      ReaderHarness h(buildBmp(o, 8, 2, {0x08, 0x01, 0x00, 0x00, 0x08, 0x02}));
      EXPECT_EQ(h.open(), 0);
      // The exact call list proves the point of the test: after the 14-byte file header, a 12-byte
      // first look and the 40-byte header read again from offset 14, nothing more is touched.
      EXPECT_EQ(h.calls(), (std::vector<std::string>{
                               "open(0)", "read(14)=14", "read(12)=12",
                               "seek(14,0)", "read(40)=40"}));
    }
  }
}

TEST(BmpHeader, KindsAndDerivedSizes) {
  struct Case {
    uint32_t headerSize;
    bool core;
    HeaderKind kind;
  };
  // The sizes sit on both sides of a boundary where there is one: 39 is still a short OS/2 header
  // and 40 is the info header. A size with no kind of its own, 200, is accepted as kOther.
  const Case cases[] = {
      {12, true, HeaderKind::kCore},      {16, false, HeaderKind::kOs2Short},
      {39, false, HeaderKind::kOs2Short}, {40, false, HeaderKind::kInfo},
      {52, false, HeaderKind::kV2},       {56, false, HeaderKind::kV3},
      {64, false, HeaderKind::kOs2},      {108, false, HeaderKind::kV4},
      {124, false, HeaderKind::kV5},      {200, false, HeaderKind::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.headerSize));
    BmpOptions o = formatOptions(8);
    o.core = c.core;
    o.headerSize = c.headerSize;
    const Picture p = makePicture(5, 3, 256);
    const std::vector<uint8_t> file = buildBmp(o, p);
    qzbmp::BmpHeader h;
    ASSERT_EQ(parse(file, h), HeaderResult::kOk);
    EXPECT_EQ(h.kind, c.kind);
    EXPECT_EQ(h.width, 5u);
    EXPECT_EQ(h.height, 3u);
    // Five 8-bit pixels take 5 bytes, padded to a multiple of 4: 8 a row, 24 for three rows. These
    // stay the same whatever the header size.
    EXPECT_EQ(h.fileRowBytes, 8u);
    EXPECT_EQ(h.pixelBytes, 24u);
    EXPECT_EQ(h.pixelOffset, pixelOffsetOf(o));
    EXPECT_EQ(h.pixelEnd, pixelOffsetOf(o) + 24u);
    EXPECT_EQ(h.colorEntries, 256u);
    // The table begins right where the header ends, for example at 26 after the 12-byte core
    // header and at 138 after the 124-byte one.
    EXPECT_EQ(h.colorTableOffset, 14u + c.headerSize);
  }
}

// Short OS/2 2.x headers give the pixels and colours of their 40-byte twin,
// the fields they leave out read as 0; so do longer headers of any size.
TEST(BmpHeader, Os2HeadersOfEverySizeDecodeLikeTheirInfoTwin) {
  for (uint16_t bits : {1, 4, 8, 24}) {
    const uint32_t colours = bits <= 8 ? (1u << bits) : 0;
    const Picture p = makePicture(7, 3, colours, bits);
    BmpOptions twin = formatOptions(bits);
    if (bits <= 8) {
      // Distinct colours make a table read from the wrong offset show up in the comparison; entry
      // 0 is 0x010305 and entry 1 is 0x12060A.
      twin.palette.clear();
      for (uint32_t i = 0; i < colours; ++i)
        twin.palette.push_back(0x10305 * (i + 1) + (i << 20));
    }
    ReaderHarness reference(buildBmp(twin, p));
    ASSERT_EQ(reference.open(), 1);
    // The range runs through the short sizes, the 40-byte twin itself and the longer sizes up to
    // the full 64-byte OS/2 header.
    for (uint32_t size = 16; size <= 64; ++size) {
      SCOPED_TRACE(std::to_string(bits) + "-bit, header " +
                   std::to_string(size));
      BmpOptions o = twin;
      o.headerSize = size;
      ReaderHarness h(buildBmp(o, p));
      ASSERT_EQ(h.open(), 1);
      for (unsigned tag : {qztag::PhotometricInterpretation,
                           qztag::SamplesPerPixel, qztag::BitsPerSample}) {
        TagValue a{}, b{};
        ASSERT_EQ(h.reader->getTag(tag, &a), 1);
        ASSERT_EQ(reference.reader->getTag(tag, &b), 1);
        EXPECT_EQ(a.intValue, b.intValue) << tag;
      }
      TagValue mapA{}, mapB{};
      h.reader->getTag(qztag::ColorMap, &mapA);
      reference.reader->getTag(qztag::ColorMap, &mapB);
      // Some formats give no colour map, so both pointers must be null together before the bytes
      // are compared.
      ASSERT_EQ(mapA.pointer == nullptr, mapB.pointer == nullptr);
      if (mapA.pointer != nullptr) {
        // Three bytes an entry, and only the entries the format has: 48 bytes for 4-bit pixels.
        EXPECT_EQ(std::memcmp(mapA.pointer, mapB.pointer, 3 * size_t{colours}),
                  0);
      }
      // Resolution fields a short header leaves out are 0.
      TagValue xres{};
      ASSERT_EQ(h.reader->getTag(qztag::XResolution, &xres), 1);
      // The horizontal resolution fills header bytes 24 to 27, so it takes a header of at least 28
      // bytes. Sizes 25 to 27 hold only part of the field, and that part counts as 0 too.
      EXPECT_EQ(xres.floatValue, size >= 28 ? 28.35f : 0.0f);

      const uint32_t rowBytes = decodedRowBytes(7, bits);
      // Sized for exactly the three decoded rows, one buffer for each reader.
      GuardedBuffer a(rowBytes * 3), b(rowBytes * 3);
      ASSERT_EQ(h.reader->readImage(0, a.data()), 1);
      ASSERT_EQ(reference.reader->readImage(0, b.data()), 1);
      EXPECT_EQ(a.contents(), b.contents());
    }
  }
}

}  // namespace
}  // namespace qztest
