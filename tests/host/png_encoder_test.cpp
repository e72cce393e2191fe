// The toolkit's PNG encoder and the buffered file stream: PNGs written in
// strips or, on one worker, in one call, read back through libpng to the
// exact pixels of every kind, size and level, the same bytes on any pool;
// random reads and seeks of a file give the file's bytes.
#include <cstdlib>
#include <cstring>
#include <random>

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include "host/encoding/ImageWriters.h"
#include "host/encoding/PngEncoder.h"
#include "host/files/FileStream.h"
#include "host/files/WorkPool.h"
#include "tests/host/HostTestSupport.h"

namespace {

using qzhosttest::ScratchDir;

enum class Content { kNoise, kSmooth };

// A picture of the kind with noise (runs and literals win) or gradients
// (matches win), so both ways a strip is coded are met.
// entries: of the palette, made up, for kIndexed and kBilevel (none: a
// 1-bit picture's black and white); blackWhite gives a 1-bit picture an
// explicit black and white palette instead.
qzhost::Picture makePicture(qzhost::PixelKind kind,
                            uint32_t width,
                            uint32_t height,
                            uint32_t entries,
                            bool blackWhite,
                            Content content) {
  qzhost::Picture p;
  p.reset(width, height, kind, false);
  std::mt19937 random(width * 7919u + height);
  const uint32_t channels = kind == qzhost::PixelKind::kRgba ? 4 : 3;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = p.appendRow(y);
    for (uint32_t i = 0; i < p.rowBytes(); ++i) {
      const uint32_t v = content == Content::kNoise
                             ? static_cast<uint32_t>(random())
                             : (i / channels + y * 2 + (i % channels) * 50) / 4;
      row[i] = static_cast<uint8_t>(
          kind == qzhost::PixelKind::kIndexed ? v % entries : v);
    }
  }
  p.palette.resize(size_t{entries} * 3);
  for (size_t i = 0; i < p.palette.size(); ++i)
    p.palette[i] = static_cast<uint8_t>(i * 37 + 11);
  if (blackWhite)
    p.palette = {0, 0, 0, 255, 255, 255};
  return p;
}

struct Shape {
  const char* name;
  qzhost::PixelKind kind;
  int colorType;     // PNG_COLOR_TYPE_* it is written with
  uint32_t entries;  // palette entries: the PNG depth follows them
  uint32_t width;
  uint32_t height;
  bool blackWhite = false;  // a 1-bit picture's palette given as such
};

// 1 × 1; a row shorter than a vector; heights that strips of 128 KiB do
// not divide (RGB rows of 3001 bytes: 43 a strip); rows longer than a
// strip; a picture a strip of its own. 1-bit pictures with colours become
// 1-bit indexed PNGs (one colour: the other is black).
const Shape kShapes[] = {
    {"rgb 1x1", qzhost::PixelKind::kRgb, PNG_COLOR_TYPE_RGB, 0, 1, 1},
    {"rgb 5x3", qzhost::PixelKind::kRgb, PNG_COLOR_TYPE_RGB, 0, 5, 3},
    {"rgb 1000x100", qzhost::PixelKind::kRgb, PNG_COLOR_TYPE_RGB, 0, 1000, 100},
    {"rgb 50000x7", qzhost::PixelKind::kRgb, PNG_COLOR_TYPE_RGB, 0, 50000, 7},
    {"rgb 333x777", qzhost::PixelKind::kRgb, PNG_COLOR_TYPE_RGB, 0, 333, 777},
    {"grey1 1x1", qzhost::PixelKind::kBilevel, PNG_COLOR_TYPE_GRAY, 0, 1, 1},
    {"grey1 1001x300", qzhost::PixelKind::kBilevel, PNG_COLOR_TYPE_GRAY, 0,
     1001, 300},
    {"grey1 palette 77x5", qzhost::PixelKind::kBilevel, PNG_COLOR_TYPE_GRAY, 2,
     77, 5, true},
    {"bilevel colours 1x1", qzhost::PixelKind::kBilevel, PNG_COLOR_TYPE_PALETTE,
     2, 1, 1},
    {"bilevel colours 1001x300", qzhost::PixelKind::kBilevel,
     PNG_COLOR_TYPE_PALETTE, 2, 1001, 300},
    {"bilevel one colour 9x4", qzhost::PixelKind::kBilevel,
     PNG_COLOR_TYPE_PALETTE, 1, 9, 4},
    {"rgba 1x1", qzhost::PixelKind::kRgba, PNG_COLOR_TYPE_RGB_ALPHA, 0, 1, 1},
    {"rgba 3x3", qzhost::PixelKind::kRgba, PNG_COLOR_TYPE_RGB_ALPHA, 0, 3, 3},
    {"rgba 1000x100", qzhost::PixelKind::kRgba, PNG_COLOR_TYPE_RGB_ALPHA, 0,
     1000, 100},
    {"rgba 40000x7", qzhost::PixelKind::kRgba, PNG_COLOR_TYPE_RGB_ALPHA, 0,
     40000, 7},
    {"rgba 333x777", qzhost::PixelKind::kRgba, PNG_COLOR_TYPE_RGB_ALPHA, 0, 333,
     777},
    {"index1 13x9", qzhost::PixelKind::kIndexed, PNG_COLOR_TYPE_PALETTE, 2, 13,
     9},
    {"index2 1x1", qzhost::PixelKind::kIndexed, PNG_COLOR_TYPE_PALETTE, 3, 1,
     1},
    {"index2 999x101", qzhost::PixelKind::kIndexed, PNG_COLOR_TYPE_PALETTE, 4,
     999, 101},
    {"index4 7x1000", qzhost::PixelKind::kIndexed, PNG_COLOR_TYPE_PALETTE, 16,
     7, 1000},
    {"index8 2049x200", qzhost::PixelKind::kIndexed, PNG_COLOR_TYPE_PALETTE,
     256, 2049, 200},
    {"index8 40000x9", qzhost::PixelKind::kIndexed, PNG_COLOR_TYPE_PALETTE, 200,
     40000, 9},
};

// How a PNG is deflated: by the caller's thread alone and by pools of 2
// and 4 threads, whose bytes must all agree.
struct Way {
  const char* name;
  qzhost::WorkPool* pool;
};

// Writes p at level the given way to path and reads it back through
// libpng: the pixels of want.
void writeReadBack(const qzhost::Picture& p,
                   int level,
                   const Way& way,
                   const std::string& path,
                   const qzhost::RgbaPicture& want) {
  qzhost::WriteSettings settings;
  settings.pngLevel = level;
  settings.pool = way.pool;
  std::string error;
  ASSERT_TRUE(qzhost::writeImageFile(p, qzhost::ImageFormat::kPng, path, error,
                                     qzhost::FileIdentity(), settings))
      << error;
  qzhost::RgbaPicture got;
  ASSERT_TRUE(qzhosttest::readPng(path, got));
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
  EXPECT_TRUE(got.rgba == want.rgba);
}

TEST(PngStrips, ReadBackThroughLibpngAsTheSamePixelsOnEveryWay) {
  ScratchDir dir;
  qzhost::WorkPool pool2(2);
  qzhost::WorkPool pool4(4);
  const Way kWays[] = {
      {"one thread", nullptr}, {"2 threads", &pool2}, {"4 threads", &pool4}};
  for (const Shape& shape : kShapes) {
    for (const Content content : {Content::kNoise, Content::kSmooth}) {
      const qzhost::Picture p =
          makePicture(shape.kind, shape.width, shape.height, shape.entries,
                      shape.blackWhite, content);
      const qzhost::RgbaPicture want = p.toRgba();
      for (const int level : {0, 1, 4, 6, 9}) {
        SCOPED_TRACE(std::string(shape.name) +
                     (content == Content::kNoise ? " noise" : " smooth") +
                     ", level " + std::to_string(level));
        std::vector<uint8_t> before;
        for (const Way& way : kWays) {
          SCOPED_TRACE(way.name);
          const std::string path = dir.file("out.png");
          ASSERT_NO_FATAL_FAILURE(writeReadBack(p, level, way, path, want));
          qzhosttest::PngHeader header;
          ASSERT_TRUE(qzhosttest::readPngHeader(path, header));
          EXPECT_EQ(header.colorType, qzhost::pngKindOf(p).colorType);
          EXPECT_EQ(header.bitDepth, qzhost::pngKindOf(p).bitDepth);
          EXPECT_EQ(header.colorType, shape.colorType);
          const int wantEntries = header.colorType != PNG_COLOR_TYPE_PALETTE ? 0
                                  : shape.kind == qzhost::PixelKind::kBilevel
                                      ? 2
                                      : static_cast<int>(shape.entries);
          EXPECT_EQ(header.paletteEntries, wantEntries);
          const std::vector<uint8_t> bytes = qzhosttest::readFile(path);
          if (!before.empty()) {
            EXPECT_TRUE(bytes == before) << "threads changed the file";
          }
          before = bytes;
        }
      }
    }
  }
}

// Higher levels never give larger files on pictures that matches suit,
// and every level beats storing.
TEST(PngStrips, LevelsTradeSizeForSpeed) {
  ScratchDir dir;
  const qzhost::Picture p = makePicture(qzhost::PixelKind::kRgb, 640, 480, 0,
                                        false, Content::kSmooth);
  size_t sizes[10];
  for (int level = 0; level <= 9; ++level) {
    qzhost::WriteSettings settings;
    settings.pngLevel = level;
    std::string error;
    ASSERT_TRUE(qzhost::writeImageFile(p, qzhost::ImageFormat::kPng,
                                       dir.file("l.png"), error,
                                       qzhost::FileIdentity(), settings));
    sizes[level] = qzhosttest::readFile(dir.file("l.png")).size();
  }
  EXPECT_GT(sizes[0], size_t{640} * 480 * 3);
  for (int level = 1; level <= 9; ++level)
    EXPECT_LT(sizes[level], sizes[0] / 4) << "level " << level;
  EXPECT_LE(sizes[9], sizes[1]);
}

// Index and grey rows whose strips go filtered or not as their first rows
// deflate: flat areas with ramps that shift from row to row (filters win),
// few colours at random (filters lose), and bands of each, so strips
// filtered and strips not follow one another and each one's dictionary
// repeats the lines the one before chose.
enum class Pattern { kRamps, kSpeckle, kBands };

qzhost::Picture makeIndexPicture(qzhost::PixelKind kind,
                                 uint32_t width,
                                 uint32_t height,
                                 uint32_t entries,
                                 Pattern pattern) {
  qzhost::Picture p;
  p.reset(width, height, kind, false);
  std::mt19937 random(width * 31u + height);
  const bool bilevel = kind == qzhost::PixelKind::kBilevel;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = p.appendRow(y);
    const bool speckle = pattern == Pattern::kSpeckle ||
                         (pattern == Pattern::kBands && (y / 50) % 2 == 1);
    std::memset(row, 0, p.rowBytes());
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t v;
      if (speckle)
        v = static_cast<uint32_t>(random()) % 4;
      else if (x < width / 3)
        v = 1;  // a flat area
      else
        v = x * x / 7 + y;  // a ramp one step on from the row above
      if (bilevel)
        row[x / 8] =
            static_cast<uint8_t>(row[x / 8] | ((v & 1) << (7 - x % 8)));
      else
        row[x] = static_cast<uint8_t>(v % entries);
    }
  }
  p.palette.resize(size_t{entries} * 3);
  for (size_t i = 0; i < p.palette.size(); ++i)
    p.palette[i] = static_cast<uint8_t>(i * 53 + 7);
  if (bilevel)
    p.palette = {0, 0, 0, 255, 255, 255};
  return p;
}

struct IndexCase {
  const char* name;
  qzhost::PixelKind kind;
  uint32_t entries;  // 2 for 1-bit pictures (grey, black and white)
  uint32_t width;
  uint32_t height;  // one strip, a few, many (128 KiB of lines each)
};

const IndexCase kIndexCases[] = {
    {"index8 one strip", qzhost::PixelKind::kIndexed, 256, 1000, 100},
    {"index8 three strips", qzhost::PixelKind::kIndexed, 256, 1000, 300},
    {"index8 eight strips", qzhost::PixelKind::kIndexed, 200, 1000, 1000},
    {"index8 rows wider than the window", qzhost::PixelKind::kIndexed, 256,
     40000, 12},
    {"index4 five strips", qzhost::PixelKind::kIndexed, 16, 1001, 1300},
    {"index1 two strips", qzhost::PixelKind::kIndexed, 2, 2001, 600},
    {"grey1 one strip", qzhost::PixelKind::kBilevel, 2, 1000, 400},
    {"grey1 four strips", qzhost::PixelKind::kBilevel, 2, 1000, 4000},
};

TEST(PngStrips, IndexAndGreyRowsFilteredOrNotReadBackTheSame) {
  ScratchDir dir;
  qzhost::WorkPool pool2(2);
  qzhost::WorkPool pool4(4);
  const Way kWays[] = {
      {"one thread", nullptr}, {"2 threads", &pool2}, {"4 threads", &pool4}};
  for (const IndexCase& c : kIndexCases) {
    for (const Pattern pattern :
         {Pattern::kRamps, Pattern::kSpeckle, Pattern::kBands}) {
      const qzhost::Picture p =
          makeIndexPicture(c.kind, c.width, c.height, c.entries, pattern);
      const qzhost::RgbaPicture want = p.toRgba();
      for (const int level : {1, 6, 9}) {
        SCOPED_TRACE(std::string(c.name) + ", pattern " +
                     std::to_string(static_cast<int>(pattern)) + ", level " +
                     std::to_string(level));
        std::vector<uint8_t> before;
        for (const Way& way : kWays) {
          SCOPED_TRACE(way.name);
          const std::string path = dir.file("out.png");
          ASSERT_NO_FATAL_FAILURE(writeReadBack(p, level, way, path, want));
          const std::vector<uint8_t> bytes = qzhosttest::readFile(path);
          if (!before.empty()) {
            EXPECT_TRUE(bytes == before) << "threads changed the file";
          }
          before = bytes;
        }
      }
    }
  }
}

// The IDAT chunks' data of a PNG, joined: one zlib stream.
std::vector<uint8_t> idatStream(const std::vector<uint8_t>& png) {
  std::vector<uint8_t> stream;
  size_t at = 8;
  while (at + 12 <= png.size()) {
    const size_t bytes = size_t{png[at]} << 24 | size_t{png[at + 1]} << 16 |
                         size_t{png[at + 2]} << 8 | png[at + 3];
    if (std::memcmp(png.data() + at + 4, "IDAT", 4) == 0)
      stream.insert(stream.end(), png.begin() + at + 8,
                    png.begin() + at + 8 + bytes);
    at += 12 + bytes;
  }
  return stream;
}

// A flat or speckled index picture's rows come out no larger than zlib
// makes at the same level of its lines unfiltered, as Pillow writes palette
// rows: filters are chosen where they pay and left where they cost.
TEST(PngStrips, IndexRowsNoLargerThanZlibOnTheLinesUnfiltered) {
  ScratchDir dir;
  struct SizeCase {
    const char* name;
    qzhost::PixelKind kind;
    uint32_t entries;
    Pattern pattern;
    double slack;  // over the reference, for strips' own block headers
  };
  // Ramps: filters win by far, and must be chosen. Speckle: filters lose,
  // and must not be chosen.
  const SizeCase kCases[] = {
      {"index8 ramps", qzhost::PixelKind::kIndexed, 256, Pattern::kRamps, 1.0},
      {"index8 bands", qzhost::PixelKind::kIndexed, 256, Pattern::kBands, 1.0},
      {"index8 speckle", qzhost::PixelKind::kIndexed, 256, Pattern::kSpeckle,
       1.02},
      {"index4 speckle", qzhost::PixelKind::kIndexed, 16, Pattern::kSpeckle,
       1.02},
      {"grey1 speckle", qzhost::PixelKind::kBilevel, 2, Pattern::kSpeckle,
       1.02},
  };
  for (const SizeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const qzhost::Picture p =
        makeIndexPicture(c.kind, 1500, 1200, c.entries, c.pattern);
    std::string error;
    const std::string path = dir.file("size.png");
    ASSERT_TRUE(qzhost::writeImageFile(p, qzhost::ImageFormat::kPng, path,
                                       error, qzhost::FileIdentity(),
                                       qzhost::WriteSettings()))
        << error;
    const std::vector<uint8_t> stream = idatStream(qzhosttest::readFile(path));
    // The lines as written, their filter bytes set to none again.
    std::vector<uint8_t> lines(size_t{64} << 20);
    uLongf linesBytes = static_cast<uLongf>(lines.size());
    ASSERT_EQ(uncompress(lines.data(), &linesBytes, stream.data(),
                         static_cast<uLong>(stream.size())),
              Z_OK);
    lines.resize(linesBytes);
    const size_t lineBytes = lines.size() / p.height();
    // Unfilter: undo each line's filter (Sub, Up, Average, Paeth; one
    // byte a pixel or less, so the left neighbour is one byte back).
    std::vector<uint8_t> above(lineBytes, 0);
    for (size_t y = 0; y < p.height(); ++y) {
      uint8_t* line = lines.data() + y * lineBytes;
      const int type = line[0];
      line[0] = 0;
      for (size_t i = 1; i < lineBytes; ++i) {
        const int a = i > 1 ? line[i - 1] : 0;
        const int b = above[i];
        const int cc = i > 1 ? above[i - 1] : 0;
        int predict = 0;
        if (type == 1)
          predict = a;
        else if (type == 2)
          predict = b;
        else if (type == 3)
          predict = (a + b) / 2;
        else if (type == 4) {
          const int pa = std::abs(b - cc);
          const int pb = std::abs(a - cc);
          const int pc = std::abs(a + b - 2 * cc);
          predict = pa <= pb && pa <= pc ? a : (pb <= pc ? b : cc);
        }
        line[i] = static_cast<uint8_t>(line[i] + predict);
      }
      std::memcpy(above.data(), line, lineBytes);
    }
    std::vector<uint8_t> reference(compressBound(linesBytes));
    uLongf referenceBytes = static_cast<uLongf>(reference.size());
    ASSERT_EQ(compress2(reference.data(), &referenceBytes, lines.data(),
                        linesBytes, qzhost::kDefaultPngLevel),
              Z_OK);
    EXPECT_LE(static_cast<double>(stream.size()),
              static_cast<double>(referenceBytes) * c.slack)
        << "reference " << referenceBytes;
  }
}

// Index pictures of 64 MiB of filtered lines and one row more, more than
// the strips in flight hold at once, inflate to the rows given.
TEST(PngStrips, LargeIndexPicturesInflateToTheirRows) {
  constexpr uint32_t kWidth = 8191;  // lines of 8192 bytes
  const uint32_t limitRows =
      static_cast<uint32_t>((size_t{64} << 20) / (kWidth + 1));
  const auto rowOf = [](uint32_t y, std::vector<uint8_t>& row) {
    for (uint32_t x = 0; x < row.size(); ++x)
      row[x] = static_cast<uint8_t>(x < 3000 ? 7 : (x * 3 + y) / 5);
  };
  for (const uint32_t height : {limitRows, limitRows + 1}) {
    SCOPED_TRACE(height);
    char* bytes = nullptr;
    size_t byteCount = 0;
    std::FILE* out = open_memstream(&bytes, &byteCount);
    ASSERT_NE(out, nullptr);
    std::vector<uint8_t> palette(768, 5);
    qzhost::PngInfo info;
    info.palette = palette.data();
    info.paletteEntries = 256;
    {
      qzhost::PngSettings settings;
      settings.level = 1;
      qzhost::PngEncoder encoder(out, settings);
      ASSERT_TRUE(
          encoder.begin(kWidth, height, qzhost::PngEncoder::kPalette, 8, info));
      std::vector<uint8_t> row(kWidth);
      for (uint32_t y = 0; y < height; ++y) {
        rowOf(y, row);
        ASSERT_TRUE(encoder.addRow(row.data())) << encoder.error();
      }
      ASSERT_TRUE(encoder.finish()) << encoder.error();
    }
    ASSERT_EQ(std::fclose(out), 0);
    const std::vector<uint8_t> png(bytes, bytes + byteCount);
    std::free(bytes);
    const std::vector<uint8_t> stream = idatStream(png);
    z_stream z;
    std::memset(&z, 0, sizeof z);
    ASSERT_EQ(inflateInit(&z), Z_OK);
    z.next_in = const_cast<uint8_t*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    std::vector<uint8_t> line(kWidth + 1), above(kWidth + 1, 0), want(kWidth);
    int result = Z_OK;
    uint32_t y = 0;
    for (; y < height && result == Z_OK; ++y) {
      z.next_out = line.data();
      z.avail_out = static_cast<uInt>(line.size());
      result = inflate(&z, Z_SYNC_FLUSH);
      ASSERT_EQ(z.avail_out, 0u) << "row " << y;
      // Index rows: one byte a pixel, the left neighbour one byte back.
      const int type = line[0];
      for (size_t i = 1; i < line.size(); ++i) {
        const int a = i > 1 ? line[i - 1] : 0;
        const int b = above[i];
        const int c = i > 1 ? above[i - 1] : 0;
        const int pa = std::abs(b - c), pb = std::abs(a - c),
                  pc = std::abs(a + b - 2 * c);
        const int predict = type == 1   ? a
                            : type == 2 ? b
                            : type == 3 ? (a + b) / 2
                            : type == 4 ? (pa <= pb && pa <= pc ? a
                                           : pb <= pc           ? b
                                                                : c)
                                        : 0;
        line[i] = static_cast<uint8_t>(line[i] + predict);
      }
      rowOf(y, want);
      ASSERT_EQ(std::memcmp(line.data() + 1, want.data(), kWidth), 0)
          << "row " << y;
      above = line;
    }
    EXPECT_EQ(y, height);
    EXPECT_EQ(result, Z_STREAM_END);
    inflateEnd(&z);
  }
}

// Reads and seeks in a random order, small and large, forwards and
// backwards, as the reader's colour-table and row walks make them.
TEST(BufferedFile, RandomReadsAndSeeksGiveTheFilesBytes) {
  ScratchDir dir;
  std::vector<uint8_t> bytes(300000);
  std::mt19937 random(5);
  for (uint8_t& b : bytes)
    b = static_cast<uint8_t>(random());
  qzhosttest::writeFile(dir.file("data"), bytes);
  qzhost::FileStream file(dir.file("data"));
  ASSERT_EQ(file.open(0), 1);
  uint64_t at = 0;
  std::vector<uint8_t> got(70000);
  for (int step = 0; step < 4000; ++step) {
    const uint32_t pick = static_cast<uint32_t>(random());
    if (pick % 3 == 0) {
      at = pick % (bytes.size() + 100);
      ASSERT_EQ(file.seek(static_cast<unsigned>(at), 0), 1);
    } else if (pick % 3 == 1) {
      const uint64_t back = at > 4096 ? at - 4096 : 0;
      at = back;
      ASSERT_EQ(file.seek(static_cast<unsigned>(at), 0), 1);
    } else {
      at += pick % 7;
      ASSERT_EQ(file.seek(pick % 7, 1), 1);
    }
    const size_t want =
        (pick >> 8) % 5 == 0 ? (pick >> 12) % 70000 : (pick >> 12) % 700;
    const size_t expect =
        at >= bytes.size() ? 0 : std::min<size_t>(want, bytes.size() - at);
    ASSERT_EQ(file.read(got.data(), static_cast<unsigned>(want)),
              static_cast<int>(expect))
        << "step " << step;
    ASSERT_EQ(0, std::memcmp(got.data(), bytes.data() + at, expect))
        << "step " << step;
    at += expect;
  }
  EXPECT_EQ(file.errorText(), "");
  file.close();
}

}  // namespace
