// What the image writers keep beside the pixels: PNG resolution (pHYs) and
// colour profile (iCCP) read back through libpng, chunks in the order PNG
// demands, and alpha as PAM keeps it and PPM drops it.
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/encoding/ImageWriters.h"
#include "host/reading/Picture.h"
#include "tests/host/HostTestSupport.h"

namespace {

using qzhost::PixelKind;
using qzhosttest::ScratchDir;

// Pixels of every byte value; 1-bit and index rows take what they can.
qzhost::Picture makePicture(PixelKind kind,
                            uint32_t width,
                            uint32_t height,
                            const std::vector<uint8_t>& palette) {
  qzhost::Picture p;
  p.reset(width, height, kind, false);
  // The seed comes from the size and the kind, so a case gets the same pixels on every run and a
  // failure can be repeated.
  std::mt19937 random(width * 31u + height + static_cast<uint32_t>(kind));
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = p.appendRow(y);
    for (uint32_t i = 0; i < p.rowBytes(); ++i) {
      const uint32_t v = static_cast<uint32_t>(random());
      // An index is taken modulo the number of palette entries, three bytes each: the 12 bytes of
      // kFourColours give indexes 0 to 3. An indexed picture therefore needs a palette of at least
      // one entry, or this divides by zero. Other kinds keep the low byte of the random number.
      row[i] = static_cast<uint8_t>(
          kind == PixelKind::kIndexed ? v % (palette.size() / 3) : v);
    }
  }
  p.palette = palette;
  return p;
}

enum class Profile { kNone, kRgb, kGrey };

// An ICC profile libpng accepts: the header's length, 'acsp', a monitor
// class, XYZ connection space and D50 white, no tags; then bytes of noise
// (libpng refuses an iCCP chunk under 92 bytes, so not too few).
std::vector<uint8_t> makeProfile(Profile profile, size_t bytes) {
  // The profile is built by filling it with noise and then writing the header over it, so a header
  // field that is not set below stays random. Any kind but kNone needs at least 132 bytes, because
  // the last write covers bytes 128 to 131.
  std::vector<uint8_t> p;
  if (profile == Profile::kNone)
    return p;
  p.resize(bytes);
  std::mt19937 random(static_cast<uint32_t>(bytes));
  for (uint8_t& b : p)
    b = static_cast<uint8_t>(random());
  // ICC numbers are big-endian, highest byte first: a length of 3000, 0x0BB8, is stored as 00 00
  // 0B B8.
  const auto put32 = [&p](size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k)
      p[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
  };
  // Signatures are exactly four characters without a closing zero, which is why "RGB " and "XYZ "
  // carry a trailing space.
  const auto putText = [&p](size_t at, const char* text) {
    std::memcpy(&p[at], text, 4);
  };
  // libpng compares this field with the real size of the profile, so both must come from the same
  // number.
  put32(0, static_cast<uint32_t>(bytes));
  put32(4, 0);
  put32(8, 0x02100000);  // version 2.1
  putText(12, "mntr");
  // libpng refuses a grey profile on a colour PNG and an RGB one on a grey PNG, so this signature
  // has to suit the colour type the case expects.
  putText(16, profile == Profile::kGrey ? "GRAY" : "RGB ");
  putText(20, "XYZ ");
  std::fill(p.begin() + 24, p.begin() + 36, 0);
  putText(36, "acsp");
  std::fill(p.begin() + 40, p.begin() + 68, 0);
  put32(64, 0);  // perceptual
  // The white point is three 16.16 fixed-point numbers: 0xF6D6 / 65536 is 0.9642, 0x10000 is 1 and
  // 0xD32D / 65536 is 0.8249.
  put32(68, 0x0000F6D6);
  put32(72, 0x00010000);
  put32(76, 0x0000D32D);
  std::fill(p.begin() + 80, p.begin() + 128, 0);
  // With a count of zero the noise from byte 132 on is not taken for a tag table; a random count
  // would claim more tags than the profile can hold.
  put32(128, 0);  // no tags
  return p;
}

// The chunk types of a PNG in file order.
std::vector<std::string> chunkTypes(const std::vector<uint8_t>& bytes) {
  // Repeated types are kept, so that counting a type in the result shows a chunk written twice.
  std::vector<std::string> types;
  for (const qzhosttest::PngChunk& chunk : qzhosttest::pngChunks(bytes))
    types.push_back(chunk.type);
  return types;
}

// A type that is absent gives types.size(), which is greater than the position of any chunk
// present. The order checks below rely on that.
size_t firstOf(const std::vector<std::string>& types, const char* type) {
  return static_cast<size_t>(std::find(types.begin(), types.end(), type) -
                             types.begin());
}

const std::vector<uint8_t> kNoColours;
const std::vector<uint8_t> kColours = {200, 10, 30, 20, 220, 90};
// The same two colours a bilevel picture has with an empty palette, spelled out, so that both
// forms are tried for grey output.
const std::vector<uint8_t> kBlackWhite = {0, 0, 0, 255, 255, 255};
const std::vector<uint8_t> kFourColours = {1, 2, 3, 4,   5, 6,
                                           7, 8, 9, 250, 0, 7};

struct MetaCase {
  const char* name;
  PixelKind kind;
  std::vector<uint8_t> palette;
  uint32_t xPixelsPerMetre;
  uint32_t yPixelsPerMetre;
  Profile profile;
  size_t profileBytes;
  int level;
  int colorType;  // PNG_COLOR_TYPE_* written
  // True where both resolutions lie between 1 and 0x7FFFFFFF, the largest integer PNG stores. If
  // either one is zero or larger, no pHYs chunk is expected at all, not even for the other.
  bool wantResolution;
};

// The 2835 pixels per metre are 72 dots per inch: 72 / 0.0254 = 2834.6, rounded up.
const MetaCase kMetaCases[] = {
    {"nothing", PixelKind::kRgb, kNoColours, 0, 0, Profile::kNone, 0, 6,
     PNG_COLOR_TYPE_RGB, false},
    {"72 dpi", PixelKind::kRgb, kNoColours, 2835, 2835, Profile::kNone, 0, 6,
     PNG_COLOR_TYPE_RGB, true},
    {"x and y apart", PixelKind::kRgba, kNoColours, 3000, 1000, Profile::kNone,
     0, 6, PNG_COLOR_TYPE_RGB_ALPHA, true},
    {"largest resolution", PixelKind::kIndexed, kFourColours, 0x7FFFFFFF, 1,
     Profile::kNone, 0, 6, PNG_COLOR_TYPE_PALETTE, true},
    {"x zero", PixelKind::kRgb, kNoColours, 0, 2835, Profile::kNone, 0, 6,
     PNG_COLOR_TYPE_RGB, false},
    {"y zero", PixelKind::kRgb, kNoColours, 2835, 0, Profile::kNone, 0, 6,
     PNG_COLOR_TYPE_RGB, false},
    {"x past 31 bits", PixelKind::kRgb, kNoColours, 0x80000000u, 2835,
     Profile::kNone, 0, 6, PNG_COLOR_TYPE_RGB, false},
    {"y past 31 bits", PixelKind::kRgba, kNoColours, 2835, 0xFFFFFFFFu,
     Profile::kNone, 0, 6, PNG_COLOR_TYPE_RGB_ALPHA, false},
    {"profile on rgb", PixelKind::kRgb, kNoColours, 0, 0, Profile::kRgb, 3000,
     6, PNG_COLOR_TYPE_RGB, false},
    {"profile at level 0", PixelKind::kRgb, kNoColours, 2835, 2835,
     Profile::kRgb, 3000, 0, PNG_COLOR_TYPE_RGB, true},
    {"large profile", PixelKind::kRgba, kNoColours, 0, 0, Profile::kRgb, 300000,
     9, PNG_COLOR_TYPE_RGB_ALPHA, false},
    {"profile and palette", PixelKind::kIndexed, kFourColours, 2835, 2835,
     Profile::kRgb, 300, 1, PNG_COLOR_TYPE_PALETTE, true},
    {"profile on two colours", PixelKind::kBilevel, kColours, 100, 200,
     Profile::kRgb, 500, 6, PNG_COLOR_TYPE_PALETTE, true},
    // PNG allows no colour profile on grey: black and white with one goes
    // indexed, unless the profile is a grey one.
    {"colour profile on black and white", PixelKind::kBilevel, kNoColours, 0, 0,
     Profile::kRgb, 500, 6, PNG_COLOR_TYPE_PALETTE, false},
    {"grey profile on black and white", PixelKind::kBilevel, kBlackWhite, 0, 0,
     Profile::kGrey, 500, 6, PNG_COLOR_TYPE_GRAY, false},
    {"black and white with resolution", PixelKind::kBilevel, kNoColours, 5000,
     5000, Profile::kNone, 0, 6, PNG_COLOR_TYPE_GRAY, true},
};

TEST(PngMeta, ResolutionAndProfileReadBackThroughLibpng) {
  ScratchDir dir;
  for (const MetaCase& c : kMetaCases) {
    SCOPED_TRACE(c.name);
    // A width of 37 is no multiple of 8, so one-bit rows end partway through a byte, after four
    // full bytes and five pixels.
    qzhost::Picture p = makePicture(c.kind, 37, 11, c.palette);
    p.meta.xPixelsPerMetre = c.xPixelsPerMetre;
    p.meta.yPixelsPerMetre = c.yPixelsPerMetre;
    p.meta.iccProfile = makeProfile(c.profile, c.profileBytes);
    qzhost::WriteSettings settings;
    settings.pngLevel = c.level;
    const std::string path = dir.file("meta.png");
    std::string error;
    ASSERT_TRUE(qzhost::writeImageFile(p, qzhost::ImageFormat::kPng, path,
                                       error, qzhost::FileIdentity(), settings))
        << error;

    qzhosttest::PngHeader got;
    ASSERT_TRUE(qzhosttest::readPngHeader(path, got));
    // The message is evaluated only when the check fails, and then the list has a first element.
    // Warnings count as failures because libpng can drop a faulty optional chunk with a warning
    // and still read the image.
    EXPECT_TRUE(got.warnings.empty()) << got.warnings.front();
    EXPECT_EQ(got.colorType, c.colorType);
    // The type announced for the picture must match the one in the file. It is asked after the
    // metadata is set, since a profile can turn black and white from grey to indexed.
    EXPECT_EQ(qzhost::pngKindOf(p).colorType, c.colorType);
    EXPECT_EQ(got.hasResolution, c.wantResolution);
    if (c.wantResolution) {
      EXPECT_EQ(got.xPixelsPerUnit, c.xPixelsPerMetre);
      EXPECT_EQ(got.yPixelsPerUnit, c.yPixelsPerMetre);
      EXPECT_EQ(got.resolutionUnit, PNG_RESOLUTION_METER);
    }
    EXPECT_EQ(got.hasProfile, c.profile != Profile::kNone);
    if (c.profile != Profile::kNone) {
      EXPECT_EQ(got.profileName, "ICC profile");
      EXPECT_EQ(got.profileCompression, PNG_COMPRESSION_TYPE_BASE);
      EXPECT_TRUE(got.profile == p.meta.iccProfile) << "profile changed";
    }

    // iCCP before PLTE and the rows, pHYs before the rows, each once.
    const std::vector<std::string> types =
        chunkTypes(qzhosttest::readFile(path));
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), "IHDR");
    EXPECT_EQ(types.back(), "IEND");
    const size_t rows = firstOf(types, "IDAT");
    ASSERT_LT(rows, types.size());
    const size_t profileAt = firstOf(types, "iCCP");
    const size_t resolutionAt = firstOf(types, "pHYs");
    EXPECT_EQ(std::count(types.begin(), types.end(), "iCCP"),
              c.profile != Profile::kNone ? 1 : 0);
    EXPECT_EQ(std::count(types.begin(), types.end(), "pHYs"),
              c.wantResolution ? 1 : 0);
    if (profileAt < types.size()) {
      EXPECT_LT(profileAt, rows);
      // Without a palette chunk firstOf gives types.size(), so the check holds for the RGB and
      // RGBA cases too.
      EXPECT_LT(profileAt, firstOf(types, "PLTE"));
    }
    // Only the rows bound pHYs; PNG lets it stand on either side of PLTE.
    if (resolutionAt < types.size()) {
      EXPECT_LT(resolutionAt, rows);
    }

    // Whatever goes beside them, the pixels stay.
    qzhost::RgbaPicture pixels;
    ASSERT_TRUE(qzhosttest::readPng(path, pixels));
    // Comparing as RGBA makes the check independent of how the pixels were stored, so black and
    // white written as indexed must still show the same colours.
    EXPECT_TRUE(pixels.rgba == p.toRgba().rgba);
  }
}

// A Netpbm file's header and samples: P6 (width, height, 255, three bytes
// a pixel) or P7 (the tags the writer gives, four bytes a pixel).
struct Netpbm {
  std::string magic;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 0;
  uint32_t maxValue = 0;
  std::string tupleType;
  std::vector<uint8_t> samples;
};

// Reads the header line by line and takes all that follows as samples. Their number is not held
// against the width and height here; the test finds a short or long file when it compares the
// samples.
bool parseNetpbm(const std::vector<uint8_t>& bytes, Netpbm& out) {
  const std::string text(bytes.begin(), bytes.end());
  size_t at = 0;
  // Returns the next line without its newline and moves past it. When no newline is left it
  // returns an empty string and stays where it is.
  const auto line = [&]() {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos)
      return std::string();
    std::string got = text.substr(at, end - at);
    at = end + 1;
    return got;
  };
  out.magic = line();
  if (out.magic == "P6") {
    // The size line is read before the maximum because || evaluates from left to right. For "P6",
    // "13 5" and "255" the header takes 3 + 5 + 4 bytes, so the samples start at byte 12.
    if (std::sscanf(line().c_str(), "%u %u", &out.width, &out.height) != 2 ||
        std::sscanf(line().c_str(), "%u", &out.maxValue) != 1)
      return false;
    out.depth = 3;
  } else if (out.magic == "P7") {
    for (std::string tag = line(); tag != "ENDHDR"; tag = line()) {
      char word[32] = {};
      unsigned value = 0;
      if (tag.empty())
        return false;
      // This tag must be tried first: its value is a word, so the pattern with a number would
      // match one item and reject the header. The limit of 31 leaves room for the closing zero in
      // word.
      if (std::sscanf(tag.c_str(), "TUPLTYPE %31s", word) == 1)
        out.tupleType = word;
      else if (std::sscanf(tag.c_str(), "%31s %u", word, &value) != 2)
        return false;
      else if (std::strcmp(word, "WIDTH") == 0)
        out.width = value;
      else if (std::strcmp(word, "HEIGHT") == 0)
        out.height = value;
      else if (std::strcmp(word, "DEPTH") == 0)
        out.depth = value;
      else if (std::strcmp(word, "MAXVAL") == 0)
        out.maxValue = value;
      else
        return false;
    }
  } else {
    return false;
  }
  out.samples.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.end());
  return true;
}

struct NetpbmCase {
  const char* name;
  PixelKind kind;
  std::vector<uint8_t> palette;
  uint32_t width;
  uint32_t height;
};

// One-bit rows are noise, so with a single colour some bits can name an entry the palette lacks.
// The wanted samples come from toRgba, so such a case asks that the writers agree with it.
const NetpbmCase kNetpbmCases[] = {
    {"rgba", PixelKind::kRgba, kNoColours, 29, 7},
    {"rgba 1x1", PixelKind::kRgba, kNoColours, 1, 1},
    {"rgba wide", PixelKind::kRgba, kNoColours, 5001, 2},
    {"rgb", PixelKind::kRgb, kNoColours, 13, 5},
    {"indexed", PixelKind::kIndexed, kFourColours, 17, 3},
    {"two colours", PixelKind::kBilevel, kColours, 21, 4},
    {"one colour", PixelKind::kBilevel, {9, 99, 199}, 10, 3},
    {"black and white", PixelKind::kBilevel, kNoColours, 9, 9},
};

TEST(NetpbmWriters, PamKeepsAlphaAndPpmDropsIt) {
  ScratchDir dir;
  for (const NetpbmCase& c : kNetpbmCases) {
    SCOPED_TRACE(c.name);
    const qzhost::Picture p = makePicture(c.kind, c.width, c.height, c.palette);
    const qzhost::RgbaPicture want = p.toRgba();
    if (c.kind == PixelKind::kRgba) {
      // The noise must hold alpha other than opaque, or dropping it and
      // keeping it look alike.
      size_t seeThrough = 0;
      // Starts at the first alpha byte and steps a pixel at a time. The 1x1 case has a single
      // alpha byte, so a changed seed could make the assertion below fail there.
      for (size_t i = 3; i < want.rgba.size(); i += 4)
        seeThrough += want.rgba[i] != 255;
      ASSERT_GT(seeThrough, 0u);
    }
    for (const qzhost::ImageFormat format :
         {qzhost::ImageFormat::kPam, qzhost::ImageFormat::kPpm}) {
      const bool pam = format == qzhost::ImageFormat::kPam;
      SCOPED_TRACE(pam ? "pam" : "ppm");
      const std::string path = dir.file(pam ? "out.pam" : "out.ppm");
      std::string error;
      ASSERT_TRUE(qzhost::writeImageFile(p, format, path, error)) << error;
      Netpbm got;
      ASSERT_TRUE(parseNetpbm(qzhosttest::readFile(path), got));
      EXPECT_EQ(got.magic, pam ? "P7" : "P6");
      EXPECT_EQ(got.width, c.width);
      EXPECT_EQ(got.height, c.height);
      EXPECT_EQ(got.maxValue, 255u);
      EXPECT_EQ(got.depth, pam ? 4u : 3u);
      if (pam) {
        EXPECT_EQ(got.tupleType, "RGB_ALPHA");
      }
      std::vector<uint8_t> samples;
      // PPM expects each fourth byte left out and the colours as they are, not blended: 10 20 30
      // 128 becomes 10 20 30.
      for (size_t i = 0; i < want.rgba.size(); ++i)
        if (pam || i % 4 != 3)
          samples.push_back(want.rgba[i]);
      EXPECT_TRUE(got.samples == samples) << "samples differ";
    }
  }
}

}  // namespace
