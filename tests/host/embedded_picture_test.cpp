// Pictures stored inside bitmaps as PNG or JPEG files, decoded row by row:
// every PNG form to RGB or RGBA, JPEG pixels as libjpeg decodes them, data
// that ends early as the rows before the end, and refusals with reasons.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include "host/reading/EmbeddedPicture.h"
#include "tests/host/EmbeddedFiles.h"

namespace {

using qzhost::EmbeddedEnd;
using qzhost::EmbeddedFormat;
using qzhost::PixelKind;

// bitDepth has to be 8 or 16, since makePng derives whole bytes per sample from it. Set
// transparentIndex only with a palette colour type: it makes makePng expect four channels whatever
// the colour type is.
struct PngForm {
  int colourType;
  int bitDepth;
  bool interlaced;
  bool transparentIndex;  // a tRNS chunk for a palette picture
};

// Sample value of channel c at x, y: varied so rows and channels differ.
uint8_t sampleAt(uint32_t x, uint32_t y, int c) {
  // The sum wraps modulo 256: x 36, y 22, c 2 gives 252 + 286 + 142 = 680, stored as 168.
  return static_cast<uint8_t>(x * 7 + y * 13 + c * 71);
}

// libpng's write callback. The io pointer is the vector handed to png_set_write_fn, so the file
// grows in memory as libpng emits it.
void appendBytes(png_structp png, png_bytep data, size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// A PNG of the form whose pixels, read as 8-bit RGB(A), are expectedRgba.
std::vector<uint8_t> makePng(const PngForm& form,
                             uint32_t width,
                             uint32_t height,
                             std::vector<uint8_t>& expectedRgba) {
  std::vector<uint8_t> file;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &file, appendBytes, nullptr);
  png_set_IHDR(png, info, width, height, form.bitDepth, form.colourType,
               form.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Full 256-entry tables, so an 8-bit index can never fall outside them.
  std::vector<png_color> palette(256);
  std::vector<png_byte> alphas(256);
  // 7 is odd, so the reds 7i mod 256 are all different and a wrong index shows in the colour.
  // Alpha runs from opaque at index 0 to fully transparent at 255.
  for (int i = 0; i < 256; ++i) {
    palette[i] = {sampleAt(i, 0, 0), sampleAt(i, 0, 1), sampleAt(i, 0, 2)};
    alphas[i] = static_cast<png_byte>(255 - i);
  }
  if (form.colourType == PNG_COLOR_TYPE_PALETTE) {
    png_set_PLTE(png, info, palette.data(), 256);
    if (form.transparentIndex)
      png_set_tRNS(png, info, alphas.data(), 256, nullptr);
  }
  png_write_info(png, info);
  // Channels as stored in the file: 1 for grey or palette, 2 for grey with alpha, 3 or 4 for
  // colour. outChannels below counts those expected after decoding, which differ for grey and
  // palette.
  const int channels = png_get_channels(png, info);
  const int sampleBytes = form.bitDepth / 8;
  const bool alpha =
      (form.colourType & PNG_COLOR_MASK_ALPHA) != 0 || form.transparentIndex;
  const int outChannels = alpha ? 4 : 3;
  std::vector<std::vector<uint8_t>> rows(height);
  expectedRgba.assign(size_t{width} * height * outChannels, 0);
  for (uint32_t y = 0; y < height; ++y) {
    rows[y].assign(size_t{width} * channels * sampleBytes, 0);
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* e = &expectedRgba[(size_t{y} * width + x) * outChannels];
      if (form.colourType == PNG_COLOR_TYPE_PALETTE) {
        // The index comes from channel 3, the colours from palette channels 0 to 2. At 0, 0 the
        // index is 213, which gives red 211, green 26, blue 97 and, with tRNS, alpha 42.
        const uint8_t index = sampleAt(x, y, 3);
        rows[y][x] = index;
        e[0] = palette[index].red;
        e[1] = palette[index].green;
        e[2] = palette[index].blue;
        if (alpha)
          e[3] = alphas[index];
        // The stored byte is an index, not a colour, so the direct sample code below must not run
        // for it.
        continue;
      }
      for (int c = 0; c < channels; ++c) {
        const uint8_t v = sampleAt(x, y, c);
        // 16-bit samples v × 257, which scale to 8 bits as exactly v.
        rows[y][(size_t{x} * channels + c) * sampleBytes] = v;
        // High and low byte are equal, so the order in which they are stored cannot matter.
        if (sampleBytes == 2)
          rows[y][(size_t{x} * channels + c) * 2 + 1] = v;
      }
      // Grey is expected spread over red, green and blue. Its alpha is then stored channel 1,
      // where colour pictures have it in channel 3.
      const bool grey = (form.colourType & PNG_COLOR_MASK_COLOR) == 0;
      for (int c = 0; c < 3; ++c)
        e[c] = sampleAt(x, y, grey ? 0 : c);
      if (alpha)
        e[3] = sampleAt(x, y, grey ? 1 : 3);
    }
  }
  // An interlaced write goes over the picture once per Adam7 pass, so all rows must stay in memory
  // until png_write_image returns.
  std::vector<png_bytep> pointers;
  for (auto& row : rows)
    pointers.push_back(row.data());
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return file;
}

// Joins the rows without gaps and stops at the first null one, so a cut picture yields just its
// leading rows.
std::vector<uint8_t> keptPixels(const qzhost::Picture& picture) {
  std::vector<uint8_t> all;
  for (uint32_t y = 0; y < picture.height(); ++y) {
    const uint8_t* row = picture.row(y);
    if (row == nullptr)
      break;
    all.insert(all.end(), row, row + picture.rowBytes());
  }
  return all;
}

TEST(EmbeddedPng, EveryFormReadsAsItsPixels) {
  if (!qzhost::decodesEmbedded(EmbeddedFormat::kPng))
    GTEST_SKIP() << "built without embedded pictures";
  const struct {
    const char* name;
    PngForm form;
  } cases[] = {
      {"rgb8", {PNG_COLOR_TYPE_RGB, 8, false, false}},
      {"rgba8", {PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false}},
      {"rgb16", {PNG_COLOR_TYPE_RGB, 16, false, false}},
      {"grey8", {PNG_COLOR_TYPE_GRAY, 8, false, false}},
      {"grey-alpha16", {PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, false}},
      {"palette", {PNG_COLOR_TYPE_PALETTE, 8, false, false}},
      {"palette-trns", {PNG_COLOR_TYPE_PALETTE, 8, false, true}},
      {"rgb8-interlaced", {PNG_COLOR_TYPE_RGB, 8, true, false}},
      {"rgba8-interlaced", {PNG_COLOR_TYPE_RGB_ALPHA, 8, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> expected;
    // 37 × 23 is no multiple of Adam7's 8 × 8 cell, so the interlaced forms also have partly
    // filled cells at the right and bottom edges.
    const std::vector<uint8_t> png = makePng(c.form, 37, 23, expected);
    qzhost::Picture out;
    std::string why;
    ASSERT_EQ(qzhost::decodeEmbedded(EmbeddedFormat::kPng, png.data(),
                                     png.size(), 37, 23, out, why),
              EmbeddedEnd::kWhole)
        << why;
    // The same rule as in makePng, which sized the expected pixels by it; the two have to change
    // together.
    const bool alpha = (c.form.colourType & PNG_COLOR_MASK_ALPHA) != 0 ||
                       c.form.transparentIndex;
    EXPECT_EQ(out.kind(), alpha ? PixelKind::kRgba : PixelKind::kRgb);
    EXPECT_TRUE(out.isComplete());
    EXPECT_EQ(keptPixels(out), expected);
  }
}

TEST(EmbeddedPng, DataEndingEarlyKeepsTheWholeRowsBeforeIt) {
  if (!qzhost::decodesEmbedded(EmbeddedFormat::kPng))
    GTEST_SKIP() << "built without embedded pictures";
  std::vector<uint8_t> expected;
  const std::vector<uint8_t> png =
      makePng({PNG_COLOR_TYPE_RGB, 8, false, false}, 64, 40, expected);
  // The last 20 bytes are the 12-byte IEND chunk, the 4-byte CRC of the last IDAT and the 4-byte
  // checksum ending its zlib stream. The second cut thus loses no deflated row data, yet the
  // picture must still count as cut, with fewer than 40 rows.
  for (const size_t kept : {png.size() / 2, png.size() - 20}) {
    SCOPED_TRACE(kept);
    qzhost::Picture out;
    std::string why;
    ASSERT_EQ(qzhost::decodeEmbedded(EmbeddedFormat::kPng, png.data(), kept, 64,
                                     40, out, why),
              EmbeddedEnd::kCut);
    EXPECT_NE(why.find("ends early"), std::string::npos) << why;
    EXPECT_LT(out.rowsPresent(), 40u);
    const std::vector<uint8_t> rows = keptPixels(out);
    EXPECT_EQ(rows.size(), size_t{out.rowsPresent()} * 64 * 3);
    // The expected pixels cover all 40 rows, 7680 bytes, so only the part as long as the kept rows
    // is compared.
    EXPECT_TRUE(std::equal(rows.begin(), rows.end(), expected.begin()));
  }
  // An interlaced picture cut early shows nothing rather than a pass.
  const std::vector<uint8_t> interlaced =
      makePng({PNG_COLOR_TYPE_RGB, 8, true, false}, 64, 40, expected);
  qzhost::Picture out;
  std::string why;
  EXPECT_EQ(qzhost::decodeEmbedded(EmbeddedFormat::kPng, interlaced.data(),
                                   interlaced.size() / 2, 64, 40, out, why),
            EmbeddedEnd::kCut);
  // Adam7 fills the odd rows only in its seventh and last pass, so half the file cannot complete
  // the picture from the top down.
  EXPECT_EQ(out.rowsPresent(), 0u);
}

TEST(EmbeddedPictures, RefusedWithTheirReasons) {
  if (!qzhost::decodesEmbedded(EmbeddedFormat::kPng))
    GTEST_SKIP() << "built without embedded pictures";
  std::vector<uint8_t> expected;
  const std::vector<uint8_t> png =
      makePng({PNG_COLOR_TYPE_RGB, 8, false, false}, 16, 8, expected);
  // 0x5A starts neither a PNG signature nor a JPEG, so both decoders meet data they cannot
  // recognise.
  const std::vector<uint8_t> junk(200, 0x5A);
  const struct {
    const char* name;
    EmbeddedFormat format;
    // A reference, so the table shares the vectors above, which must outlive it.
    const std::vector<uint8_t>& data;
    uint32_t width, height;
    const char* reason;
  } cases[] = {
      {"png of another size", EmbeddedFormat::kPng, png, 16, 9,
       "the embedded PNG is 16 × 8 pixels; the header says 16 × 9"},
      {"not a png", EmbeddedFormat::kPng, junk, 16, 8,
       "the embedded PNG cannot be decoded: "},
      {"not a jpeg", EmbeddedFormat::kJpeg, junk, 16, 8,
       "the embedded JPEG cannot be decoded: "},
      {"png where a jpeg is said", EmbeddedFormat::kJpeg, png, 16, 8,
       "the embedded JPEG cannot be decoded: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qzhost::Picture out;
    std::string why;
    EXPECT_EQ(qzhost::decodeEmbedded(c.format, c.data.data(), c.data.size(),
                                     c.width, c.height, out, why),
              EmbeddedEnd::kRefused);
    // rfind from position 0 can match only at the start, so this is a prefix test: the text that
    // follows the colon is left open.
    EXPECT_EQ(why.rfind(c.reason, 0), 0u) << why;
    EXPECT_EQ(out.rowsPresent(), 0u);
  }
}

// ----------------------------------------------------------------- JPEG

// Smooth samples, so JPEG's losses stay small.
std::vector<uint8_t> jpegSamples(uint32_t width,
                                 uint32_t height,
                                 int components) {
  // The x below counts samples, not pixels. With 3 components, x 7 is column 2, channel 1, so on
  // row 4 it gets 2 + 8 + 30 = 40. Values stay below 256 at 70 × 45 (at most 217) but wrap in the
  // 256-row picture.
  std::vector<uint8_t> samples(size_t{width} * height * components);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width * components; ++x)
      samples[size_t{y} * width * components + x] =
          static_cast<uint8_t>(x / components + y * 2 + x % components * 30);
  return samples;
}

std::vector<uint8_t> makeJpeg(uint32_t width,
                              uint32_t height,
                              int components,
                              bool progressive,
                              std::vector<uint8_t>& samples) {
  // The samples go back to the caller too, who needs them to measure how far the lossy result
  // strays.
  samples = jpegSamples(width, height, components);
  return qzhosttest::jpegOf(samples, width, height, components, progressive);
}

TEST(EmbeddedJpeg, ReadsAsLibjpegDecodesIt) {
  if (!qzhost::decodesEmbedded(EmbeddedFormat::kJpeg))
    GTEST_SKIP() << "built without embedded pictures";
  for (const int components : {3, 1}) {
    for (const bool progressive : {false, true}) {
      SCOPED_TRACE(std::to_string(components) +
                   (progressive ? " progressive" : " baseline"));
      std::vector<uint8_t> samples;
      // Neither 70 nor 45 is a multiple of 8, so the blocks at the right and bottom edges are only
      // partly picture.
      const std::vector<uint8_t> jpeg =
          makeJpeg(70, 45, components, progressive, samples);
      qzhost::Picture out;
      std::string why;
      ASSERT_EQ(qzhost::decodeEmbedded(EmbeddedFormat::kJpeg, jpeg.data(),
                                       jpeg.size(), 70, 45, out, why),
                EmbeddedEnd::kWhole)
          << why;
      // One-component files must come out as RGB too; there is no separate expectation for grey.
      EXPECT_EQ(out.kind(), PixelKind::kRgb);
      const std::vector<uint8_t> rgb = keptPixels(out);
      EXPECT_EQ(rgb, qzhosttest::rgbOfJpeg(jpeg));
      // And near the samples encoded, so the colours are not swapped.
      int worst = 0;
      // A grey file has one sample per pixel, which all three decoded channels are held against.
      // For pixel 10, channel 2, rgb[32] is compared with samples[32] in colour and samples[10] in
      // grey.
      for (size_t i = 0; i < size_t{70} * 45; ++i)
        for (int c = 0; c < 3; ++c)
          worst = std::max(
              worst,
              std::abs(rgb[i * 3 + c] -
                       samples[i * components + (components == 3 ? c : 0)]));
      // A pixel's channels were encoded 30 or 60 apart, so a limit of 24 allows for loss but not
      // for exchanged channels.
      EXPECT_LT(worst, 24);
    }
  }
}

TEST(EmbeddedJpeg, DataEndingEarlyKeepsTheRowsBeforeIt) {
  if (!qzhost::decodesEmbedded(EmbeddedFormat::kJpeg))
    GTEST_SKIP() << "built without embedded pictures";
  std::vector<uint8_t> samples;
  // Baseline, because its data runs from the top of the picture down: half the bytes hold the
  // upper rows. Progressive scans each refine the whole picture instead.
  const std::vector<uint8_t> jpeg = makeJpeg(64, 256, 3, false, samples);
  // The reference is the decoded full file, not the samples, as JPEG loss would rule out an exact
  // comparison.
  const std::vector<uint8_t> whole = qzhosttest::rgbOfJpeg(jpeg);
  qzhost::Picture out;
  std::string why;
  ASSERT_EQ(qzhost::decodeEmbedded(EmbeddedFormat::kJpeg, jpeg.data(),
                                   jpeg.size() / 2, 64, 256, out, why),
            EmbeddedEnd::kCut);
  EXPECT_NE(why.find("ends early"), std::string::npos) << why;
  EXPECT_GT(out.rowsPresent(), 0u);
  EXPECT_LT(out.rowsPresent(), 256u);
  // The rows kept are the picture's own, not the grey the library makes
  // up past the end.
  const std::vector<uint8_t> rows = keptPixels(out);
  EXPECT_TRUE(std::equal(rows.begin(), rows.end(), whole.begin()));
}

// A small file whose header declares a huge picture does not make the
// decoder take memory for the declared size.
TEST(EmbeddedJpeg, WorkspaceFollowsTheFileNotTheDeclaredSize) {
  if (!qzhost::decodesEmbedded(EmbeddedFormat::kJpeg))
    GTEST_SKIP() << "built without embedded pictures";
  std::vector<uint8_t> samples;
  // Progressive, because the search below looks for 0xC2, the progressive frame marker; a baseline
  // file has another one.
  std::vector<uint8_t> jpeg = makeJpeg(16, 16, 3, true, samples);
  // The frame header's height and width, big-endian after the precision.
  size_t sof = 0;
  for (size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC2) {
      sof = i;
      break;
    }
  // Zero means the marker was not found, as a JPEG starts with 0xFF 0xD8. Stopping here keeps the
  // patch from overwriting unrelated bytes.
  ASSERT_GT(sof, 0u);
  // After the marker come two length bytes and one of precision, so height starts at offset 5 and
  // width at 7. 0xEA60 is 234 × 256 + 96 = 60000.
  jpeg[sof + 5] = 0xEA;  // 60000
  jpeg[sof + 6] = 0x60;
  jpeg[sof + 7] = 0xEA;
  jpeg[sof + 8] = 0x60;
  qzhost::Picture out;
  std::string why;
  // The caller's size matches the patched header, so the refusal cannot come from a size mismatch.
  // As RGB the picture would take 10.8 billion bytes.
  const EmbeddedEnd end = qzhost::decodeEmbedded(
      EmbeddedFormat::kJpeg, jpeg.data(), jpeg.size(), 60000, 60000, out, why);
  EXPECT_EQ(end, EmbeddedEnd::kRefused);
  // The whole message is compared, including the file's byte count, so the refusal has to rest on
  // the file's length.
  EXPECT_EQ(why,
            "the embedded JPEG declares 60000 × 60000 pixels, more than its " +
                std::to_string(jpeg.size()) + " bytes can hold");
  EXPECT_EQ(out.rowsPresent(), 0u);
}

}  // namespace
