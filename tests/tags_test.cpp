// Tag queries and the raw-transfer setting.
#include <cstring>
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
using qztest::ReaderHarness;
using qztest::StreamCall;

// Builds the bytes of a bitmap file for the given options, 5x3 unless a test says otherwise.
// Run-length options (compression 1 or 2) get their picture from makeRunPicture and the rest from
// makePicture, so the caller needs to choose the options alone.
std::vector<uint8_t> build(const BmpOptions& o,
                           uint32_t width = 5,
                           uint32_t height = 3) {
  // The number of palette indices the picture may use: 4 bits give 1 << 4 = 16 and 8 bits give
  // 256. Deeper formats have no indices and pass 0.
  const uint32_t colours = o.bitCount <= 8 ? 1u << o.bitCount : 0;
  const qztest::Picture picture =
      o.compression == 1 || o.compression == 2
          ? qztest::makeRunPicture(width, height, colours)
          : qztest::makePicture(width, height, colours);
  return qztest::buildBmp(o, picture);
}

// Makes the cell that setTag is given. The whole cell is zeroed first, so bytes of it that lie
// outside intValue have a known value too.
TagValue intCell(int32_t v) {
  TagValue cell;
  std::memset(&cell, 0, sizeof cell);
  cell.intValue = v;
  return cell;
}

// Every tag that an opened bitmap answers, and the tags around them that it
// does not.
constexpr const auto& kAnsweredTags = qztag::kQueryTags;
// Mostly the direct neighbours of answered tags, such as 273 and 275 around Orientation, so a
// range check that is off by one shows up. 16885 is here because the raw-transfer tag can be set
// but not queried. DecodedRowBytesTag is left out, as its answer depends on the image kind.
const unsigned kUnansweredTags[] = {
    0,     1,     255,   260,   261,   263,   273,         275,
    276,   281,   284,   297,   319,   321,   16649,       16651,
    16885, 16887, 16889, 32768, 65535, 65536, 0x80000000u, 0xFFFFFFFFu,
};

// One image kind and the answers expected for it. The sample fields describe the rows as decoded,
// not as stored: a 4-bit image expects 8 bits per sample because its indices are expanded to a
// byte.
struct KindCase {
  const char* label;
  BmpOptions options;
  uint32_t width;
  uint32_t height;
  int bitsPerSample;
  const char* compression;
  int photometric;
  int samplesPerPixel;
  bool colorMap;
  // DecodedRowBytesTag: the decoded row size, or 0 when not answered.
  uint32_t decodedRowBytes;
};

// In this table the decoded row size is nonzero exactly where the compression field is nonzero,
// even if the compression text is "UNCOMPRESSED". Index rows round up to a multiple of four, so
// width 5 gives 8 and width 13 gives 16; bit-field rows take four bytes a pixel, so width 5 gives
// 20.
std::vector<KindCase> kindCases() {
  BmpOptions oneBit = formatOptions(1);
  // Black then white is set explicitly, since this row's expectations, photometric 1 and no colour
  // map, are stated for that palette.
  oneBit.palette = {0x000000, 0xFFFFFF};
  BmpOptions topDown24 = formatOptions(24);
  topDown24.topDown = true;
  BmpOptions core8 = formatOptions(8);
  core8.core = true;
  return {
      {"1-bit", oneBit, 9, 3, 1, "UNCOMPRESSED", 1, 1, false, 0},
      {"2-bit", formatOptions(2), 5, 3, 8, "UNCOMPRESSED", 3, 1, true, 0},
      {"4-bit", formatOptions(4), 5, 3, 8, "UNCOMPRESSED", 3, 1, true, 0},
      {"8-bit", formatOptions(8), 5, 3, 8, "UNCOMPRESSED", 3, 1, true, 0},
      {"core 8-bit", core8, 5, 3, 8, "UNCOMPRESSED", 3, 1, true, 0},
      {"16-bit", formatOptions(16), 5, 3, 8, "UNCOMPRESSED", 2, 3, false, 0},
      {"24-bit", formatOptions(24), 5, 3, 8, "UNCOMPRESSED", 2, 3, false, 0},
      {"top-down 24-bit", topDown24, 5, 3, 8, "UNCOMPRESSED", 2, 3, false, 0},
      {"32-bit", formatOptions(32), 5, 3, 8, "UNCOMPRESSED", 2, 3, false, 0},
      {"RLE8", formatOptions(8, 1), 5, 4, 8, "BI_RLE8", 3, 1, true, 8},
      {"RLE4", formatOptions(4, 2), 5, 4, 8, "BI_RLE4", 3, 1, true, 8},
      {"RLE4 width 13", formatOptions(4, 2), 13, 4, 8, "BI_RLE4", 3, 1, true,
       16},
      {"5-5-5 bit fields", bitFieldOptions(16, 0x7C00, 0x3E0, 0x1F), 5, 3, 8,
       "UNCOMPRESSED", 2, 3, false, 20},
      {"5-6-5 bit fields", bitFieldOptions(16, 0xF800, 0x7E0, 0x1F), 5, 3, 8,
       "UNCOMPRESSED", 2, 3, false, 20},
      {"32-bit bit fields", bitFieldOptions(32, 0xFF0000, 0xFF00, 0xFF), 5, 3,
       8, "UNCOMPRESSED", 2, 3, false, 20},
      {"8-bit with compression 3", formatOptions(8, 3), 5, 3, 8, "UNCOMPRESSED",
       3, 1, true, 8},
  };
}

TEST(BmpFileReaderTags, AnswerEveryTagForEveryImageKind) {
  for (const KindCase& c : kindCases()) {
    SCOPED_TRACE(c.label);
    BmpOptions o = c.options;
    // The two axes get different values, 37.8 and 2.54 pixels per centimetre once converted, so
    // answers with the axes swapped would fail.
    o.xPelsPerMeter = 3780;
    o.yPelsPerMeter = 254;
    ReaderHarness h(build(o, c.width, c.height));
    ASSERT_EQ(h.open(), 1);
    // Taken after open has done its reading; the count is compared again once the last query of
    // this case has been made.
    const size_t opened = h.stream.calls().size();
    ImageFileReader& reader = *h.reader;

    // EXPECT is used here because ASSERT returns without a value and cannot stand in a lambda that
    // returns one. If a tag goes unanswered, the sentinel's integer comes back and the comparison
    // is still made.
    auto intTag = [&](unsigned tag) {
      TagValue cell = qztest::sentinelCell();
      EXPECT_EQ(reader.getTag(tag, &cell), 1) << tag;
      return cell.intValue;
    };
    EXPECT_EQ(uint32_t(intTag(qztag::ImageWidth)), c.width);
    EXPECT_EQ(uint32_t(intTag(qztag::ImageLength)), c.height);
    EXPECT_EQ(intTag(qztag::BitsPerSample), c.bitsPerSample);
    EXPECT_EQ(intTag(qztag::PhotometricInterpretation), c.photometric);
    EXPECT_EQ(intTag(qztag::Orientation), 0);
    EXPECT_EQ(intTag(qztag::SamplesPerPixel), c.samplesPerPixel);
    EXPECT_EQ(intTag(qztag::ResolutionUnit), 3);
    EXPECT_EQ(intTag(qztag::PrivateTag16650), 2);

    TagValue cell = qztest::sentinelCell();
    ASSERT_EQ(reader.getTag(qztag::Compression, &cell), 1);
    ASSERT_NE(cell.pointer, nullptr);
    EXPECT_STREQ(static_cast<const char*>(cell.pointer), c.compression);
    // Asking twice must give the same address, not just equal text, so a caller may compare or
    // keep the pointer between queries while the image is open.
    const void* text = cell.pointer;
    ASSERT_EQ(reader.getTag(qztag::Compression, &cell), 1);
    EXPECT_EQ(cell.pointer, text);

    // The cell is refilled before the next query so that a value left by the previous one cannot
    // pass for an answer.
    cell = qztest::sentinelCell();
    ASSERT_EQ(reader.getTag(qztag::XResolution, &cell), 1);
    // Core headers carry no resolution.
    EXPECT_EQ(cell.floatValue, o.core ? 0.0f : static_cast<float>(3780 * 0.01));
    cell = qztest::sentinelCell();
    ASSERT_EQ(reader.getTag(qztag::YResolution, &cell), 1);
    EXPECT_EQ(cell.floatValue, o.core ? 0.0f : 2.54f);

    cell = qztest::sentinelCell();
    ASSERT_EQ(reader.getTag(qztag::ColorMap, &cell), 1);
    // The query succeeds for images without a map as well; the null pointer, not the return value,
    // is what tells the caller there is none.
    EXPECT_EQ(cell.pointer != nullptr, c.colorMap);
    if (c.colorMap) {
      // The map is the table read, blue first: check its first entries.
      const std::vector<uint32_t> palette = qztest::paletteOf(o);
      // Map entries are three bytes apart for core and longer headers alike. A palette value of
      // 0x112233 must appear as 0x33, 0x22, 0x11.
      const auto* map = static_cast<const uint8_t*>(cell.pointer);
      for (size_t i = 0; i < palette.size(); ++i) {
        EXPECT_EQ(map[3 * i], palette[i] & 0xFF) << i;
        EXPECT_EQ(map[3 * i + 1], (palette[i] >> 8) & 0xFF) << i;
        EXPECT_EQ(map[3 * i + 2], (palette[i] >> 16) & 0xFF) << i;
      }
    }

    cell = qztest::sentinelCell();
    if (c.decodedRowBytes != 0) {
      ASSERT_EQ(reader.getTag(qztag::DecodedRowBytesTag, &cell), 1);
      EXPECT_EQ(uint32_t(cell.intValue), c.decodedRowBytes);
    } else {
      EXPECT_EQ(reader.getTag(qztag::DecodedRowBytesTag, &cell), 0);
      // An unanswered query must leave the caller's cell exactly as it was, besides returning 0.
      EXPECT_TRUE(qztest::isSentinel(cell));
    }

    for (unsigned tag : kUnansweredTags) {
      TagValue untouched = qztest::sentinelCell();
      EXPECT_EQ(reader.getTag(tag, &untouched), 0) << tag;
      EXPECT_TRUE(qztest::isSentinel(untouched)) << tag;
    }
    // Queries are answered from what open read; none reaches the stream.
    EXPECT_EQ(h.stream.calls().size(), opened);
  }
}

// The resolutions are the stored pixels per metre, taken as unsigned, times
// 0.01 in double precision, rounded to a float.
TEST(BmpFileReaderTags, ResolutionsArePixelsPerCentimetre) {
  struct Case {
    uint32_t pelsPerMeter;
    float expected;
  };
  const Case cases[] = {
      {0, 0.0f},
      {1, static_cast<float>(0.01)},
      {254, 2.54f},
      {2835, static_cast<float>(2835 * 0.01)},
      {100, 1.0f},
      {0x7FFFFFFF, static_cast<float>(2147483647.0 * 0.01)},
      {0x80000000, static_cast<float>(2147483648.0 * 0.01)},
      {0xFFFFFFFF, static_cast<float>(4294967295.0 * 0.01)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pelsPerMeter);
    BmpOptions o = formatOptions(24);
    o.xPelsPerMeter = c.pelsPerMeter;
    // The complement gives the other axis a different value and covers the opposite end of the
    // range: 0 pairs with 0xFFFFFFFF, and 0x7FFFFFFF with 0x80000000.
    o.yPelsPerMeter = ~c.pelsPerMeter;
    ReaderHarness h(build(o));
    ASSERT_EQ(h.open(), 1);
    TagValue x{}, y{};
    ASSERT_EQ(h.reader->getTag(qztag::XResolution, &x), 1);
    ASSERT_EQ(h.reader->getTag(qztag::YResolution, &y), 1);
    EXPECT_EQ(x.floatValue, c.expected);
    EXPECT_EQ(y.floatValue,
              static_cast<float>(static_cast<double>(~c.pelsPerMeter) * 0.01));
    EXPECT_GE(x.floatValue, 0.0f);
    EXPECT_GE(y.floatValue, 0.0f);
    // Read as signed, 0x80000000 would give about -21474836; read as unsigned it gives about
    // +21474836, which is above this bound.
    if (c.pelsPerMeter >= 0x80000000u) {
      EXPECT_GT(x.floatValue, 2.1e7f);
    }
  }
  // Core headers have no resolution fields.
  BmpOptions o = formatOptions(24);
  o.core = true;
  ReaderHarness h(build(o));
  ASSERT_EQ(h.open(), 1);
  TagValue x{};
  // Starts from a nonzero value, so the 0.0 checked below must have been written by getTag.
  x.floatValue = 5.0f;
  ASSERT_EQ(h.reader->getTag(qztag::XResolution, &x), 1);
  EXPECT_EQ(x.floatValue, 0.0f);
}

// Before a successful open, after a failed one and after close, no tag is
// answered, no cell is touched and no setting is taken.
TEST(BmpFileReaderTags, NothingIsAnsweredWithoutAnOpenImage) {
  struct Case {
    const char* label;
    std::vector<uint8_t> bytes;
    int openResult;  // what the stream's open returns
    bool open;       // open the reader first
    bool close;      // close it after opening
  };
  BmpOptions zeroWidth = formatOptions(8);
  // Changes the width stored in the header, while the picture is still built 5 pixels wide.
  zeroWidth.storedWidth = 0;
  const Case cases[] = {
      {"never opened", build(formatOptions(8)), 1, false, false},
      {"stream did not open", build(formatOptions(8)), 0, true, false},
      {"refused header", build(zeroWidth), 1, true, false},
      {"short file",
       [] {
         std::vector<uint8_t> b = build(formatOptions(8));
         b.resize(100);
         return b;
       }(),
       1, true, false},
      {"closed", build(formatOptions(8)), 1, true, true},
      {"closed 24-bit", build(formatOptions(24)), 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ReaderHarness h(c.bytes);
    h.stream.openResult = c.openResult;
    // The result of open is not checked, because some cases are meant to fail and others to
    // succeed before being closed. What counts is the state left behind.
    if (c.open)
      h.open();
    if (c.close)
      h.reader->close();
    const size_t calls = h.stream.calls().size();
    for (unsigned tag : kAnsweredTags) {
      TagValue cell = qztest::sentinelCell();
      EXPECT_EQ(h.reader->getTag(tag, &cell), 0) << tag;
      EXPECT_TRUE(qztest::isSentinel(cell)) << tag;
    }
    // This is the request that open 8-bit and 24-bit bottom-up images accept, so a refusal here
    // comes from the reader's state and not from the value or the format.
    const TagValue request = intCell(qztag::kRawTransferRequest);
    EXPECT_EQ(h.reader->setTag(qztag::RawTransferTag, &request), 0);
    EXPECT_EQ(h.stream.calls().size(), calls);
  }

  // A request before open is not remembered: the image still comes row by
  // row, one stored row a read.
  ReaderHarness h(build(formatOptions(8)));
  const TagValue request = intCell(qztag::kRawTransferRequest);
  EXPECT_EQ(h.reader->setTag(qztag::RawTransferTag, &request), 0);
  ASSERT_EQ(h.open(), 1);
  const size_t opened = h.stream.calls().size();
  // Five one-byte indices are padded to 8 bytes a row, for 3 rows. A raw transfer would show up
  // below as a single read of 24 bytes instead of three reads of 8.
  std::vector<uint8_t> image(8 * 3);
  ASSERT_EQ(h.reader->readImage(0, image.data()), 1);
  int reads = 0;
  for (size_t i = opened; i < h.stream.calls().size(); ++i) {
    const StreamCall& call = h.stream.calls()[i];
    if (call.kind == StreamCall::kRead) {
      ++reads;
      EXPECT_EQ(call.a, 8u);
    }
  }
  EXPECT_EQ(reads, 3);
}

// Raw transfer is taken only for bottom-up uncompressed images whose stored
// rows need no expansion, and only as tag 16885 with the value 2. Once
// taken, readImage hands over the stored rows in one read from the start of
// the pixel data; a refused request leaves readImage as it was.
TEST(BmpFileReaderTags, RawTransferOnlyForPlainStoredRows) {
  struct Case {
    const char* label;
    BmpOptions options;
    unsigned tag;
    int32_t value;
    int expected;
  };
  BmpOptions topDown24 = formatOptions(24);
  topDown24.topDown = true;
  BmpOptions topDown8 = formatOptions(8);
  topDown8.topDown = true;
  BmpOptions core24 = formatOptions(24);
  core24.core = true;
  const unsigned raw = qztag::RawTransferTag;
  // The first group varies the format under a valid request. The rest keep the 24-bit format,
  // which does accept raw transfer, and vary the value or the tag, so each refusal there has a
  // single cause.
  const Case cases[] = {
      {"1-bit", formatOptions(1), raw, 2, 1},
      {"8-bit", formatOptions(8), raw, 2, 1},
      {"16-bit", formatOptions(16), raw, 2, 1},
      {"24-bit", formatOptions(24), raw, 2, 1},
      {"32-bit", formatOptions(32), raw, 2, 1},
      {"core 24-bit", core24, raw, 2, 1},
      {"4-bit", formatOptions(4), raw, 2, 0},
      {"2-bit", formatOptions(2), raw, 2, 0},
      {"top-down 24-bit", topDown24, raw, 2, 0},
      {"top-down 8-bit", topDown8, raw, 2, 0},
      {"RLE8", formatOptions(8, 1), raw, 2, 0},
      {"RLE4", formatOptions(4, 2), raw, 2, 0},
      {"5-5-5 bit fields", bitFieldOptions(16, 0x7C00, 0x3E0, 0x1F), raw, 2, 0},
      {"32-bit bit fields", bitFieldOptions(32, 0xFF0000, 0xFF00, 0xFF), raw, 2,
       0},
      {"value 1", formatOptions(24), raw, 1, 0},
      {"value 0", formatOptions(24), raw, 0, 0},
      {"value 3", formatOptions(24), raw, 3, 0},
      {"value -2", formatOptions(24), raw, -2, 0},
      {"tag 16884", formatOptions(24), 16884, 2, 0},
      {"tag 16886", formatOptions(24), 16886, 2, 0},
      {"tag DecodedRowBytesTag", formatOptions(24), qztag::DecodedRowBytesTag,
       2, 0},
      {"tag ImageWidth", formatOptions(24), qztag::ImageWidth, 2, 0},
      {"tag 0", formatOptions(24), 0, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const BmpOptions& o = c.options;
    const uint32_t width = 5, height = 3;
    const std::vector<uint8_t> bytes = build(o, width, height);
    ReaderHarness h(bytes);
    // The control: a second reader on the same bytes that is not sent any setTag. A refused
    // request must leave the first reader behaving just like it.
    ReaderHarness twin(bytes);
    ASSERT_EQ(h.open(), 1);
    ASSERT_EQ(twin.open(), 1);
    const TagValue cell = intCell(c.value);
    EXPECT_EQ(h.reader->setTag(c.tag, &cell), c.expected);
    // The repeat shows that an accepted request may be made again and that a refused one is not
    // accepted on the second try.
    EXPECT_EQ(h.reader->setTag(c.tag, &cell), c.expected);
    if (c.expected == 1) {
      // A later request of another value changes nothing either.
      const TagValue other = intCell(1);
      // The refusal must not undo the accepted request either: readImage below is still expected
      // to transfer raw rows.
      EXPECT_EQ(h.reader->setTag(c.tag, &other), 0);
    }

    TagValue rowBytes{};
    // Compressed kinds report their own decoded row size. With compression 0 the query is skipped
    // by the short circuit and the size is worked out from width and depth.
    const uint32_t outRowBytes =
        o.compression != 0 &&
                h.reader->getTag(qztag::DecodedRowBytesTag, &rowBytes) == 1
            ? uint32_t(rowBytes.intValue)
            : qztest::decodedRowBytes(width, o.bitCount);
    // The 64 spare bytes make room for the check just past the raw data. At 32 bits the stored and
    // decoded images are both 5 * 4 * 3 = 60 bytes, so image[60] would otherwise lie outside the
    // buffer.
    const size_t imageBytes = size_t{outRowBytes} * height + 64;
    std::vector<uint8_t> image(imageBytes, 0xEE);
    std::vector<uint8_t> twinImage(imageBytes, 0xEE);
    const size_t opened = h.stream.calls().size();
    const size_t twinOpened = twin.stream.calls().size();
    const int result = h.reader->readImage(0, image.data());
    const int twinResult = twin.reader->readImage(0, twinImage.data());
    std::vector<std::string> calls = h.calls();
    // Drops the calls made by open, leaving those of readImage. This relies on the count being
    // taken before readImage runs.
    calls.erase(calls.begin(), calls.begin() + opened);
    std::vector<std::string> twinCalls = twin.calls();
    twinCalls.erase(twinCalls.begin(), twinCalls.begin() + twinOpened);

    if (c.expected == 1) {
      const uint32_t pixelOffset = qztest::pixelOffsetOf(o);
      // For the 24-bit case a row is 15 bytes padded to 16, so 3 rows make 48 and the expected
      // calls are one seek to the pixel offset and one read of 48.
      const uint32_t storedBytes =
          qztest::storedRowBytes(width, o.bitCount) * height;
      ASSERT_EQ(result, 1);
      const std::string n = std::to_string(storedBytes);
      EXPECT_EQ(calls, (std::vector<std::string>{
                           "seek(" + std::to_string(pixelOffset) + ",0)",
                           "read(" + n + ")=" + n}));
      // The bytes must arrive in file order, bottom row first, with padding and channel order
      // untouched. The file ends with its pixel data, so both ranges have the same length.
      EXPECT_EQ(
          std::vector<uint8_t>(image.begin(), image.begin() + storedBytes),
          std::vector<uint8_t>(bytes.begin() + pixelOffset, bytes.end()));
      // The first byte after the stored rows still holds the fill value, so the transfer stopped
      // at their end.
      EXPECT_EQ(image[storedBytes], 0xEE);
    } else {
      // Result, stream calls and the whole buffer, spare bytes included, must match the control.
      EXPECT_EQ(result, twinResult);
      EXPECT_EQ(calls, twinCalls);
      EXPECT_EQ(image, twinImage);
    }
  }
}

}  // namespace
