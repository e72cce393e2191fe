// The pictures the toolkit reads whole where the reader refuses them: a PNG
// or JPEG file inside the bitmap, 64-bit pixels and OS/2's 24-bit
// run-length codes, through the decoder and through qzbmp as a user runs
// it, whole, cut short and refused.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include "host/files/MemoryStream.h"
#include "host/files/ModuleLoader.h"
#include "host/reading/BitmapDecoder.h"
#include "tests/host/EmbeddedFiles.h"
#include "tests/host/HostTestSupport.h"
#include "tests/support/BmpBuilder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qzhost::PixelKind;
using qzhosttest::RunResult;
using qzhosttest::ScratchDir;

const std::string kTool = QZBMP_TOOL_PATH;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Noise: samples no encoder can shorten much, so a cut file's rows end
// near where its bytes do.
Bytes samplesOf(uint32_t width, uint32_t height, int channels) {
  Bytes out(size_t{width} * height * channels);
  uint32_t state = 12345;
  for (uint8_t& v : out) {
    state = state * 1103515245u + 12345u;
    v = static_cast<uint8_t>(state >> 24);
  }
  return out;
}

// Samples of a picture's kept rows (kRgb or kRgba), top row first.
Bytes keptSamples(const qzhost::Picture& p) {
  Bytes out;
  for (uint32_t y = 0; y < p.height(); ++y) {
    const uint8_t* row = p.row(y);
    if (row == nullptr)
      out.insert(out.end(), p.rowBytes(), 0);
    else
      out.insert(out.end(), row, row + p.rowBytes());
  }
  return out;
}

Bytes toRgba(const Bytes& samples, int channels) {
  if (channels == 4)
    return samples;
  Bytes out;
  for (size_t i = 0; i < samples.size(); i += 3)
    out.insert(out.end(), {samples[i], samples[i + 1], samples[i + 2], 255});
  return out;
}

Bytes embedding(uint32_t compression,
                uint32_t width,
                uint32_t height,
                const Bytes& file,
                uint32_t headerSize = 124) {
  qztest::BmpOptions o;
  o.headerSize = headerSize;
  o.bitCount = 0;
  o.compression = compression;
  return qztest::buildBmp(o, width, height, file);
}

// One 64-bit pixel: blue, green, red, alpha in 16-bit fixed point.
void putWide(Bytes& out, int16_t b, int16_t g, int16_t r, int16_t a) {
  for (const int16_t v : {b, g, r, a}) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
  }
}

struct FormCase {
  std::string name;
  Bytes bmp;
  PixelKind kind;
  Bytes samples;  // the kept rows, top row first
  std::string reason;
};

std::vector<FormCase> formCases() {
  std::vector<FormCase> cases;
  for (const int channels : {3, 4}) {
    const Bytes samples = samplesOf(7, 5, channels);
    cases.push_back(
        {channels == 3 ? "PNG, RGB" : "PNG, RGBA",
         embedding(5, 7, 5, qzhosttest::pngOf(samples, 7, 5, channels)),
         channels == 3 ? PixelKind::kRgb : PixelKind::kRgba, samples,
         "PNG inside the bitmap"});
  }
  {
    Bytes smooth(size_t{16} * 9 * 3);
    for (size_t i = 0; i < smooth.size(); ++i)
      smooth[i] = static_cast<uint8_t>(i / 3 % 16 * 8 + i % 3 * 40);
    const Bytes jpeg = qzhosttest::jpegOf(smooth, 16, 9, 3, false);
    cases.push_back({"JPEG", embedding(4, 16, 9, jpeg, 40), PixelKind::kRgb,
                     qzhosttest::rgbOfJpeg(jpeg), "JPEG inside the bitmap"});
  }
  for (const bool topDown : {false, true}) {
    // Rows of 3 pixels: 0, 1.0 and 0.5 in turn (0.5 linear is 188 sRGB),
    // alpha 1.0, 0.5, 0.
    qztest::BmpOptions o;
    o.bitCount = 64;
    o.topDown = topDown;
    Bytes stored;
    const Bytes top = {0, 0, 0, 255, 255, 255, 255, 128, 188, 0, 0, 0};
    const Bytes bottom = {188, 188, 188, 255, 255, 0, 0, 255, 0, 255, 0, 128};
    const auto topRow = [&] {
      putWide(stored, 0, 0, 0, 8192);
      putWide(stored, 8192, 8192, 8192, 4096);
      putWide(stored, 0, 0, 4096, 0);
    };
    const auto bottomRow = [&] {
      putWide(stored, 4096, 4096, 4096, 8192);
      putWide(stored, 0, 0, 8192, 8192);
      putWide(stored, 0, 8192, -100, 4096);
    };
    if (topDown) {
      topRow();
      bottomRow();
    } else {
      bottomRow();
      topRow();
    }
    Bytes samples = top;
    samples.insert(samples.end(), bottom.begin(), bottom.end());
    cases.push_back({topDown ? "64-bit, top-down" : "64-bit, bottom-up",
                     qztest::buildBmp(o, 3, 2, stored), PixelKind::kRgba,
                     samples, "64-bit pixels"});
  }
  {
    // Bottom row: a run of 3 of (red 3, green 2, blue 1), then 3 pixels as
    // they are and a pad byte; end of line. Top row: a delta 2 right, a run
    // of 2, end of bitmap; the skipped and unwritten pixels are black.
    const Bytes codes = {3,  1, 2, 3, 0, 3, 10, 20, 30, 40, 50, 60, 70, 80,
                         90, 0, 0, 0, 0, 2, 2,  0,  2,  9,  8,  7,  0,  1};
    qztest::BmpOptions o;
    o.headerSize = 64;
    o.bitCount = 24;
    o.compression = 4;
    const Bytes samples = {0, 0, 0, 0,  0,  0,  7,  8,  9,  7,  8,  9,
                           0, 0, 0, 0,  0,  0,  3,  2,  1,  3,  2,  1,
                           3, 2, 1, 30, 20, 10, 60, 50, 40, 90, 80, 70};
    cases.push_back({"OS/2 RLE24", qztest::buildBmp(o, 6, 2, codes),
                     PixelKind::kRgb, samples, "OS/2 RLE24"});
  }
  return cases;
}

class ToolkitForms : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module.load(QZBMP_MODULE_PATH)) << module.error();
  }
  qzhost::ModuleLoader module;
};

TEST_F(ToolkitForms, ReadAsTheirFilesDrawThem) {
  ScratchDir dir;
  for (const FormCase& c : formCases()) {
    SCOPED_TRACE(c.name);
    qzhost::MemoryStream stream(c.bmp);
    qzhost::BitmapDecoder decoder(module);
    ASSERT_TRUE(decoder.open(stream)) << decoder.message();
    EXPECT_EQ(decoder.info().readPathReason, c.reason);
    qzhost::Picture picture;
    ASSERT_TRUE(decoder.readPicture(picture)) << decoder.message();
    EXPECT_EQ(picture.kind(), c.kind);
    EXPECT_EQ(keptSamples(picture), c.samples);

    // The tool writes the same pixels, and info names who read them.
    const std::string bmp = dir.file("in.bmp");
    const std::string png = dir.file("out.png");
    qzhosttest::writeFile(bmp, c.bmp);
    const RunResult r = qzhosttest::run(kTool, {"convert", bmp, png});
    ASSERT_EQ(r.status, 0) << r.err;
    qzhost::RgbaPicture back;
    ASSERT_TRUE(qzhosttest::readPng(png, back));
    EXPECT_EQ(back.rgba, toRgba(c.samples, c.kind == PixelKind::kRgba ? 4 : 3));
    const RunResult info = qzhosttest::run(kTool, {"info", bmp});
    EXPECT_TRUE(contains(info.out, "read by the toolkit (" + c.reason + ")"))
        << info.out;
    // An embedded file's bit count, 0, is not shown as a depth.
    EXPECT_FALSE(contains(info.out, " 0-bit")) << info.out;
  }
}

// A PNG's samples as stored, 16-bit ones as numbers, rows top first.
std::vector<uint32_t> storedSamples(const std::string& path) {
  std::vector<uint32_t> out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr)
    return out;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, f);
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    const png_bytepp rows = png_get_rows(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    const bool wide = png_get_bit_depth(png, info) == 16;
    for (uint32_t y = 0; y < png_get_image_height(png, info); ++y)
      for (size_t i = 0; i < rowBytes; i += wide ? 2 : 1)
        out.push_back(wide ? uint32_t{rows[y][i]} << 8 | rows[y][i + 1]
                           : rows[y][i]);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return out;
}

// 64-bit pixels reach a PNG as 16-bit sRGB samples, and say so (readers
// take 16-bit samples without an sRGB chunk for linear light); PAM, which
// the tool writes 8 bits a sample, and the decoder's 8-bit rows round them.
TEST_F(ToolkitForms, WidePixelsKeepSixteenBitsInAPng) {
  ScratchDir dir;
  const std::vector<FormCase> cases = formCases();
  const FormCase& wide = cases[3];
  ASSERT_EQ(wide.name, "64-bit, bottom-up");
  const std::string bmp = dir.file("wide.bmp");
  qzhosttest::writeFile(bmp, wide.bmp);
  const std::string png = dir.file("wide.png");
  ASSERT_EQ(qzhosttest::run(kTool, {"convert", bmp, png}).status, 0);
  qzhosttest::PngHeader header;
  ASSERT_TRUE(qzhosttest::readPngHeader(png, header));
  EXPECT_EQ(header.colorType, PNG_COLOR_TYPE_RGB_ALPHA);
  EXPECT_EQ(header.bitDepth, 16);
  bool srgb = false;
  for (const qzhosttest::PngChunk& chunk :
       qzhosttest::pngChunks(qzhosttest::readFile(png)))
    srgb = srgb || chunk.type == "sRGB";
  EXPECT_TRUE(srgb);
  // 0.5 linear is 48192 of 65535 encoded; alpha 0.5 is 32768.
  const std::vector<uint32_t> samples = {
      0,     0, 0, 65535, 65535, 65535, 65535, 32768,
      48192, 0, 0, 0,     48192, 48192, 48192, 65535,
      65535, 0, 0, 65535, 0,     65535, 0,     32768};
  EXPECT_EQ(storedSamples(png), samples);
  const std::string pam = dir.file("wide.pam");
  ASSERT_EQ(qzhosttest::run(kTool, {"convert", bmp, pam}).status, 0);
  const Bytes pamBytes = qzhosttest::readFile(pam);
  ASSERT_GE(pamBytes.size(), wide.samples.size());
  EXPECT_EQ(Bytes(pamBytes.end() - wide.samples.size(), pamBytes.end()),
            wide.samples);
}

// Pieces that do not fit the file are refused with the reason, and data
// that ends early gives the rows before the end with --partial only.
TEST_F(ToolkitForms, CutShortOrNotFittingTheHeader) {
  ScratchDir dir;
  const Bytes samples = samplesOf(40, 30, 3);
  const Bytes png = qzhosttest::pngOf(samples, 40, 30, 3);
  const Bytes jpeg =
      qzhosttest::jpegOf(samplesOf(128, 128, 3), 128, 128, 3, false);
  Bytes cutPng = embedding(5, 40, 30, png);
  cutPng.resize(cutPng.size() - png.size() / 2);
  Bytes cutJpeg = embedding(4, 128, 128, jpeg, 40);
  cutJpeg.resize(cutJpeg.size() - jpeg.size() / 3);
  FormCase rle24 = formCases().back();
  Bytes cutRle24 = rle24.bmp;
  cutRle24.resize(cutRle24.size() - 12);
  qztest::BmpOptions wide;
  wide.bitCount = 64;
  Bytes cutWide = qztest::buildBmp(wide, 4, 4, Bytes(4 * 4 * 8, 0));
  cutWide.resize(cutWide.size() - 40);
  const struct {
    const char* name;
    Bytes bmp;
    const char* reason;
    bool partialWrites;  // --partial gives a picture
  } cases[] = {
      {"PNG of another size", embedding(5, 40, 31, png),
       "the embedded PNG is 40 × 30 pixels; the header says 40 × 31", false},
      {"not a PNG", embedding(5, 40, 30, Bytes(300, 7)),
       "the embedded PNG cannot be decoded", false},
      {"PNG cut", cutPng, "the PNG data ends early", true},
      {"JPEG cut", cutJpeg, "the embedded JPEG's data ends early", true},
      {"RLE24 cut", cutRle24, "run-length data stops early", true},
      {"64-bit cut", cutWide, "pixel data ends early", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bmp = dir.file("in.bmp");
    const std::string out = dir.file("out.png");
    qzhosttest::writeFile(bmp, c.bmp);
    const RunResult r = qzhosttest::run(kTool, {"convert", bmp, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, c.reason)) << r.err;
    EXPECT_FALSE(qzhosttest::exists(out));
    const RunResult partial =
        qzhosttest::run(kTool, {"convert", "--partial", bmp, out});
    EXPECT_EQ(qzhosttest::exists(out), c.partialWrites) << partial.err;
    if (c.partialWrites) {
      qzhost::RgbaPicture back;
      EXPECT_TRUE(qzhosttest::readPng(out, back));
      EXPECT_TRUE(contains(partial.err, c.reason)) << partial.err;
    }
    unlink(out.c_str());
  }
}

}  // namespace
