// Each choice the PNG encoder makes between ways of writing the same rows,
// pinned by pictures for which it must go one way and pictures for which it
// must go the other: the size the file must reach against libpng's and
// zlib's own coding of the same rows or lines. A choice made the wrong way
// round, or not made, misses the size.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/encoding/PngEncoder.h"
#include "host/files/WorkPool.h"
#include "tests/host/HostTestSupport.h"

namespace {

using qzhost::PngEncoder;

// Rows as PNG lays them out, one after the other.
struct Rows {
  uint32_t width = 0;
  uint32_t height = 0;
  int colorType = PngEncoder::kRgb;
  size_t rowBytes = 0;
  std::vector<uint8_t> bytes;
  const uint8_t* row(uint32_t y) const { return bytes.data() + y * rowBytes; }
  uint8_t* row(uint32_t y) { return bytes.data() + y * rowBytes; }
};

Rows makeRows(uint32_t width, uint32_t height, int colorType) {
  Rows r;
  r.width = width;
  r.height = height;
  r.colorType = colorType;
  r.rowBytes = size_t{width} * (colorType == PngEncoder::kRgb ? 3 : 1);
  r.bytes.assign(r.rowBytes * height, 0);
  return r;
}

// The encoder's PNG of rows at level; index rows take a grey palette.
std::vector<uint8_t> encode(const Rows& r,
                            int level,
                            qzhost::WorkPool* pool = nullptr) {
  char* bytes = nullptr;
  size_t byteCount = 0;
  std::FILE* out = open_memstream(&bytes, &byteCount);
  EXPECT_NE(out, nullptr);
  if (out == nullptr)
    return {};
  std::vector<uint8_t> palette(768);
  for (size_t i = 0; i < palette.size(); ++i)
    palette[i] = static_cast<uint8_t>(i / 3);
  qzhost::PngInfo info;
  info.palette = palette.data();
  info.paletteEntries = 256;
  bool ok = false;
  {
    qzhost::PngSettings settings;
    settings.level = level;
    settings.pool = pool;
    PngEncoder encoder(out, settings);
    ok = encoder.begin(r.width, r.height, r.colorType, 8, info);
    for (uint32_t y = 0; ok && y < r.height; ++y)
      ok = encoder.addRow(r.row(y));
    ok = ok && encoder.finish();
    EXPECT_TRUE(ok) << encoder.error();
  }
  std::fclose(out);
  std::vector<uint8_t> png(bytes, bytes + byteCount);
  std::free(bytes);
  return ok ? png : std::vector<uint8_t>();
}

// The IDAT chunks' data joined (one zlib stream), and how many there were.
std::vector<uint8_t> idatStream(const std::vector<uint8_t>& png,
                                size_t* chunks = nullptr) {
  std::vector<uint8_t> stream;
  size_t count = 0;
  for (const qzhosttest::PngChunk& chunk : qzhosttest::pngChunks(png)) {
    if (chunk.type != "IDAT")
      continue;
    stream.insert(stream.end(), chunk.data.begin(), chunk.data.end());
    ++count;
  }
  if (chunks != nullptr)
    *chunks = count;
  return stream;
}

// The filtered lines a zlib stream holds.
std::vector<uint8_t> inflated(const std::vector<uint8_t>& stream,
                              size_t lineBytes) {
  std::vector<uint8_t> lines(lineBytes * 4096 + 64);
  for (;;) {
    uLongf bytes = static_cast<uLongf>(lines.size());
    const int result = uncompress(lines.data(), &bytes, stream.data(),
                                  static_cast<uLong>(stream.size()));
    if (result == Z_OK) {
      lines.resize(bytes);
      return lines;
    }
    if (result != Z_BUF_ERROR)
      return {};
    lines.resize(lines.size() * 2);
  }
}

// zlib's deflate of bytes in one stream: its size.
struct Zlib {
  int level = qzhost::kDefaultPngLevel;
  int strategy = Z_DEFAULT_STRATEGY;
  int memLevel = 8;
  bool weighEveryMatch = false;
};

size_t zlibSize(const std::vector<uint8_t>& bytes, const Zlib& how) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (deflateInit2(&z, how.level, Z_DEFLATED, 15, how.memLevel, how.strategy) !=
      Z_OK)
    return 0;
  if (how.weighEveryMatch)
    deflateTune(&z, 4, 258, 258, 192);
  std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(bytes.size())));
  z.next_in = const_cast<uint8_t*>(bytes.data());
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&z, Z_FINISH);
  const size_t size = result == Z_STREAM_END ? z.total_out : 0;
  deflateEnd(&z);
  return size;
}

// libpng's IDAT bytes for rows with only the filters of filterMask (
// PNG_FILTER_SUB, ...), at level with zlib's default strategy.
size_t libpngIdatSize(const Rows& r, int filterMask, int level) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<uint8_t> file;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return 0;
  }
  png_set_write_fn(
      png, &file,
      [](png_structp p, png_bytep data, png_size_t bytes) {
        auto* into = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        into->insert(into->end(), data, data + bytes);
      },
      nullptr);
  png_set_IHDR(png, info, r.width, r.height, 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filterMask);
  png_set_compression_level(png, level);
  png_set_compression_strategy(png, Z_DEFAULT_STRATEGY);
  png_write_info(png, info);
  for (uint32_t y = 0; y < r.height; ++y)
    png_write_row(png, r.row(y));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return idatStream(file).size();
}

uint8_t randomByte(std::mt19937& random) {
  return static_cast<uint8_t>(random());
}

// ------------------------------------------------- each row's own filter

// Rows in threes: noise; the noise again, each byte 0 or 1 brighter (Up
// makes it small); one colour (Sub makes it zeros). No one filter suits
// all three kinds, and Paeth on every row spoils the colour after the
// noise: each row must take the filter of the smallest sums, as libpng's.
Rows rowsForEachFilter(uint32_t width, uint32_t height) {
  Rows r = makeRows(width, height, PngEncoder::kRgb);
  std::mt19937 random(7);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = r.row(y);
    if (y % 3 == 0) {
      for (size_t i = 0; i < r.rowBytes; ++i)
        row[i] = randomByte(random);
    } else if (y % 3 == 1) {
      for (size_t i = 0; i < r.rowBytes; ++i)
        row[i] = static_cast<uint8_t>(r.row(y - 1)[i] + random() % 2);
    } else {
      const uint8_t colour[3] = {randomByte(random), randomByte(random),
                                 randomByte(random)};
      for (size_t i = 0; i < r.rowBytes; ++i)
        row[i] = colour[i % 3];
    }
  }
  return r;
}

TEST(PngChoices, EachRowTakesTheFilterOfTheSmallestSums) {
  const Rows r = rowsForEachFilter(1000, 600);
  for (const int level : {1, 6, 9}) {
    SCOPED_TRACE("level " + std::to_string(level));
    const size_t ours = idatStream(encode(r, level)).size();
    const size_t adaptive = libpngIdatSize(r, PNG_ALL_FILTERS, level);
    size_t single = SIZE_MAX;
    for (const int filter : {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP,
                             PNG_FILTER_AVG, PNG_FILTER_PAETH})
      single = std::min(single, libpngIdatSize(r, filter, level));
    // The picture is one where the choice matters: the best single filter
    // takes over 1.3 times libpng's bytes.
    ASSERT_GT(single * 10, adaptive * 13);
    EXPECT_LE(ours * 100, adaptive * 101)
        << "libpng " << adaptive << ", one filter " << single;
  }
}

// ----------------------------------------------- Paeth on every row or not

// Few levels a channel, as 5-6-5 pictures have: a smooth field cut to 32
// levels and widened to 8 bits as a reader widens 5 bits.
// Few levels a channel, as 5-6-5 pictures have: a smooth field cut to
// levels, with a grain of noise (in levels) before the cut.
Rows fewLevelsAChannel(uint32_t width,
                       uint32_t height,
                       double noise,
                       int levels) {
  Rows r = makeRows(width, height, PngEncoder::kRgb);
  std::mt19937 random(19);
  std::normal_distribution<double> grain(0.0, noise);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = r.row(y);
    for (uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        const double f = std::sin(x / (31.0 + 7 * c)) +
                         std::cos(y / (23.0 + 5 * c)) +
                         std::sin((x + y) / (53.0 + 11 * c));
        int v = static_cast<int>((f + 3) / 6 * (levels - 0.01) + grain(random));
        v = std::min(std::max(v, 0), levels - 1);
        row[size_t{x} * 3 + c] = static_cast<uint8_t>(v * 255 / (levels - 1));
      }
    }
  }
  return r;
}

// RGB strips go all Paeth where their first lines deflate smaller so: a
// smooth field cut to 32 levels under a grain of half a level, where Paeth
// on every row takes a fifth fewer bytes than each row's own filter, and
// the rows for each filter, where it takes twice as many.
TEST(PngChoices, PaethOnEveryRowWhereItDeflatesSmaller) {
  struct Case {
    const char* name;
    Rows rows;
    bool paeth;  // whether Paeth on every row deflates smaller
  } cases[] = {
      {"few levels a channel", fewLevelsAChannel(1000, 600, 0.5, 32), true},
      {"rows for each filter", rowsForEachFilter(1000, 600), false},
  };
  for (const Case& c : cases) {
    for (const int level : {1, 6, 9}) {
      SCOPED_TRACE(std::string(c.name) + ", level " + std::to_string(level));
      const size_t ours = idatStream(encode(c.rows, level)).size();
      const size_t paeth = libpngIdatSize(c.rows, PNG_FILTER_PAETH, level);
      const size_t adaptive = libpngIdatSize(c.rows, PNG_ALL_FILTERS, level);
      if (c.paeth) {
        ASSERT_LT(paeth * 100, adaptive * 85);
        EXPECT_LE(ours, paeth) << "libpng's own filters " << adaptive;
      } else {
        ASSERT_GT(paeth * 2, adaptive * 3);
        EXPECT_LE(ours * 100, adaptive * 101) << "libpng's Paeth " << paeth;
      }
    }
  }
}

// ------------------------------------------------------ runs or matches

// Noise of three levels over a gradient, as a photograph's grain: filtered,
// a few small values, which matches code worse than literals.
Rows gradientGrain(uint32_t width, uint32_t height, std::mt19937& random) {
  Rows r = makeRows(width, height, PngEncoder::kRgb);
  for (uint32_t y = 0; y < height; ++y)
    for (size_t i = 0; i < r.rowBytes; ++i)
      r.row(y)[i] = static_cast<uint8_t>((i / 3 + 2 * y) / 8 + random() % 3);
  return r;
}

// Each strip is coded as runs or with matches as its first lines deflate
// smaller: the file comes within 3 % of zlib's own stream of the same lines
// coded the better way, on pictures where the other way takes 7 % more.
TEST(PngChoices, RunsOrMatchesAsTheyDeflateSmaller) {
  const uint32_t w = 1000;
  const uint32_t h = 600;
  std::mt19937 random(11);
  const Rows lowNoise = gradientGrain(w, h, random);
  // A random pattern one pixel further on each row: every line repeats
  // the one before, one byte off.
  std::vector<uint8_t> pattern(4 * w);
  for (uint8_t& b : pattern)
    b = randomByte(random);
  Rows shiftedIndex = makeRows(w, h, PngEncoder::kPalette);
  Rows shiftedRgb = makeRows(w, h, PngEncoder::kRgb);
  for (uint32_t y = 0; y < h; ++y) {
    for (size_t i = 0; i < shiftedIndex.rowBytes; ++i)
      shiftedIndex.row(y)[i] = pattern[(i + y) % pattern.size()];
    for (size_t i = 0; i < shiftedRgb.rowBytes; ++i)
      shiftedRgb.row(y)[i] = pattern[(i + 3 * y) % pattern.size()];
  }
  struct Case {
    const char* name;
    const Rows& rows;
    int wins;  // the strategy that must be chosen
  } cases[] = {
      {"low noise", lowNoise, Z_RLE},
      {"shifting index pattern", shiftedIndex, Z_DEFAULT_STRATEGY},
      {"shifting RGB pattern", shiftedRgb, Z_DEFAULT_STRATEGY},
  };
  for (const Case& c : cases) {
    for (const int level : {1, 6, 9}) {
      SCOPED_TRACE(std::string(c.name) + ", level " + std::to_string(level));
      const std::vector<uint8_t> stream = idatStream(encode(c.rows, level));
      const std::vector<uint8_t> lines = inflated(stream, c.rows.rowBytes + 1);
      ASSERT_EQ(lines.size(), (c.rows.rowBytes + 1) * c.rows.height);
      const size_t runs = zlibSize(lines, {level, Z_RLE});
      const size_t matches = zlibSize(lines, {level, Z_DEFAULT_STRATEGY});
      const size_t want = c.wins == Z_RLE ? runs : matches;
      const size_t other = c.wins == Z_RLE ? matches : runs;
      // The picture is one where the choice matters.
      ASSERT_GT(other * 100, want * 107);
      EXPECT_LE(stream.size() * 100, want * 103)
          << "runs " << runs << ", matches " << matches;
    }
  }
}

// ------------------------------------------------- the strips' dictionary

// Each strip's deflate is primed with the window's end of the lines before
// it, so strips code as one stream would: index rows of noise in pairs (A B
// A B, every line the one two before), and index rows wider than the window
// (never filtered, primed with bytes) of 1,000 bytes of noise over and over.
// Unprimed, each strip would code its first noise anew.
TEST(PngChoices, EachStripPrimedWithTheLinesBefore) {
  std::mt19937 random(13);
  Rows pairs = makeRows(1000, 1300, PngEncoder::kPalette);
  for (size_t i = 0; i < 2 * pairs.rowBytes; ++i)
    pairs.bytes[i] = randomByte(random);
  for (uint32_t y = 2; y < pairs.height; ++y)
    std::memcpy(pairs.row(y), pairs.row(y - 2), pairs.rowBytes);
  Rows wide = makeRows(40000, 60, PngEncoder::kPalette);
  for (size_t i = 0; i < 1000; ++i)
    wide.bytes[i] = randomByte(random);
  for (size_t i = 1000; i < wide.bytes.size(); ++i)
    wide.bytes[i] = wide.bytes[i - 1000];
  struct Case {
    const char* name;
    const Rows& rows;
    size_t strips;
  } cases[] = {{"pairs of noise rows", pairs, 10},
               {"rows wider than the window", wide, 20}};
  for (const Case& c : cases) {
    for (const int level : {1, 6, 9}) {
      SCOPED_TRACE(std::string(c.name) + ", level " + std::to_string(level));
      const std::vector<uint8_t> stream = idatStream(encode(c.rows, level));
      const std::vector<uint8_t> lines = inflated(stream, c.rows.rowBytes + 1);
      const size_t whole = zlibSize(lines, {level, Z_DEFAULT_STRATEGY});
      // Within an eighth of one stream; unprimed, the strips would take
      // 1,000 bytes of noise each beyond it.
      EXPECT_LE(stream.size(), whole + whole / 8) << "one stream " << whole;
      ASSERT_LT(whole / 8, c.strips * 1000);
    }
  }
}

// ----------------------------------------------- strips that grow

// A flat quantised artwork (rectangles of one colour each on a plain
// ground, as a drawing cut to a palette): its strips deflate to a few
// dozen bytes each, so strips of the first size would be mostly flushes
// and block headers. Later strips grow with what the first ones deflate
// to: the file is within a tenth of zlib's one stream of its lines, with
// one thread or a pool, the bytes the same.
Rows flatArtwork(uint32_t width, uint32_t height) {
  Rows r = makeRows(width, height, PngEncoder::kPalette);
  std::fill(r.bytes.begin(), r.bytes.end(), 17);
  std::mt19937 random(41);
  for (int k = 0; k < 12; ++k) {
    const uint32_t x0 = static_cast<uint32_t>(random() % width);
    const uint32_t y0 = static_cast<uint32_t>(random() % height);
    const uint32_t x1 = std::min<uint32_t>(width, x0 + 100 + random() % 1500);
    const uint32_t y1 = std::min<uint32_t>(height, y0 + 100 + random() % 1500);
    const uint8_t colour = randomByte(random);
    for (uint32_t y = y0; y < y1; ++y)
      std::fill(r.row(y) + x0, r.row(y) + x1, colour);
  }
  return r;
}

TEST(PngChoices, StripsGrowWhereTheFirstDeflateToLittle) {
  const Rows art = flatArtwork(4096, 3072);
  qzhost::WorkPool pool(3);
  // Level 1 codes a flat row in many short matches, which outweigh the
  // headers.
  for (const int level : {6, 9}) {
    SCOPED_TRACE("level " + std::to_string(level));
    const std::vector<uint8_t> png = encode(art, level);
    const std::vector<uint8_t> stream = idatStream(png);
    const std::vector<uint8_t> lines = inflated(stream, art.rowBytes + 1);
    ASSERT_EQ(lines.size(), (art.rowBytes + 1) * art.height);
    const size_t whole =
        zlibSize(lines, {level, Z_DEFAULT_STRATEGY, 9, level == 6});
    // The picture is one where strips of the first size would be mostly
    // flushes and headers: fewer than 250 bytes each in one stream.
    const size_t firstStrips = lines.size() / qzhost::kStripBytes;
    ASSERT_LT(whole, firstStrips * 250);
    EXPECT_LE(stream.size() * 10, whole * 11) << "one stream " << whole;
    EXPECT_EQ(encode(art, level, &pool), png);
  }
}

// --------------------------------------------- small strips in one chunk

// Strips that deflate small share an IDAT chunk up to kHeldIdatBytes, so a
// flat picture of 23 strips is one chunk, and noise of 3 MB a few.
TEST(PngChoices, SmallStripsShareAnIdatChunk) {
  Rows flat = makeRows(1000, 1000, PngEncoder::kRgb);
  std::fill(flat.bytes.begin(), flat.bytes.end(), 90);
  Rows noise = makeRows(1000, 1000, PngEncoder::kRgb);
  std::mt19937 random(17);
  for (uint8_t& b : noise.bytes)
    b = randomByte(random);
  size_t chunks = 0;
  idatStream(encode(flat, 6), &chunks);
  EXPECT_EQ(chunks, 1u);
  const std::vector<uint8_t> png = encode(noise, 6);
  std::vector<size_t> sizes;
  for (const qzhosttest::PngChunk& chunk : qzhosttest::pngChunks(png))
    if (chunk.type == "IDAT")
      sizes.push_back(chunk.data.size());
  // A strip that would overfill the held chunk goes in one of its own.
  size_t total = 0;
  for (const size_t size : sizes) {
    EXPECT_LE(size, qzhost::kHeldIdatBytes);
    total += size;
  }
  EXPECT_LE(sizes.size(), 2 * (total / qzhost::kHeldIdatBytes + 1));
}

// Index rows coded with matches at level 6 weigh every match to its end:
// rectangles of two-colour checks (which go unfiltered), whose long
// matches zlib's level 6 cuts short, come out smaller than zlib's own
// level 6 makes of the same lines in one stream.
TEST(PngChoices, IndexRowsWeighEveryMatchAtLevel6) {
  std::mt19937 random(23);
  Rows rects = makeRows(1200, 900, PngEncoder::kPalette);
  for (int k = 0; k < 400; ++k) {
    const uint32_t x0 = random() % 1200;
    const uint32_t y0 = random() % 900;
    const uint32_t w = 20 + random() % 200;
    const uint32_t h = 20 + random() % 200;
    const uint8_t colour[2] = {randomByte(random), randomByte(random)};
    for (uint32_t y = y0; y < std::min(900u, y0 + h); ++y)
      for (uint32_t x = x0; x < std::min(1200u, x0 + w); ++x)
        rects.row(y)[x] = colour[(x + y) % 2];
  }
  const std::vector<uint8_t> stream = idatStream(encode(rects, 6));
  std::vector<uint8_t> lines;
  for (uint32_t y = 0; y < rects.height; ++y) {
    lines.push_back(0);
    lines.insert(lines.end(), rects.row(y), rects.row(y) + rects.rowBytes);
  }
  const size_t plain = zlibSize(lines, {6, Z_DEFAULT_STRATEGY, 9, false});
  const size_t weighed = zlibSize(lines, {6, Z_DEFAULT_STRATEGY, 9, true});
  // The picture is one where weighing matters.
  ASSERT_LT(weighed * 100, plain * 90);
  EXPECT_LT(stream.size(), plain) << "weighed " << weighed;
}

// zlib's memory level 9 holds twice the symbols in a block that its default
// does, so fewer blocks carry their code tables: photographs' lines, coded
// as runs, come out smaller than zlib's default makes them in one stream.
TEST(PngChoices, BlocksHoldTwiceZlibsDefaultSymbols) {
  std::mt19937 random(29);
  const Rows grain = gradientGrain(1000, 600, random);
  for (const int level : {1, 6, 9}) {
    const std::vector<uint8_t> stream = idatStream(encode(grain, level));
    const std::vector<uint8_t> lines = inflated(stream, grain.rowBytes + 1);
    const size_t ml8 = zlibSize(lines, {level, Z_RLE, 8});
    const size_t ml9 = zlibSize(lines, {level, Z_RLE, 9});
    SCOPED_TRACE("level " + std::to_string(level));
    // The picture is one where the blocks' size matters.
    ASSERT_LT(ml9 * 1000, ml8 * 999);
    EXPECT_LT(stream.size(), ml8) << "memory level 9 " << ml9;
  }
}

// Index strips go filtered only where filtered lines coded as runs beat
// unfiltered ones by an eighth: a smooth field cut to 256 levels numbered
// in no order (as a quantiser without dithering numbers its colours),
// where filters win the runs' trial by a little and lose the strip, comes
// out no larger than zlib makes of its lines unfiltered, as Pillow writes
// palette rows.
TEST(PngChoices, IndexStripsFilteredOnlyWhereFiltersClearlyPay) {
  std::mt19937 random(37);
  std::vector<uint8_t> order(256);
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = static_cast<uint8_t>(i);
  std::shuffle(order.begin(), order.end(), random);
  Rows field = makeRows(1200, 1000, PngEncoder::kPalette);
  std::vector<uint8_t> lines;
  for (uint32_t y = 0; y < field.height; ++y) {
    for (uint32_t x = 0; x < field.width; ++x) {
      const double f = 128 + 50 * std::sin(x / 37.0) * std::cos(y / 53.0) +
                       60 * std::sin((x + y) / 200.0);
      field.row(y)[x] = order[static_cast<size_t>(f) % 256];
    }
    lines.push_back(0);
    lines.insert(lines.end(), field.row(y), field.row(y) + field.rowBytes);
  }
  const size_t ours = idatStream(encode(field, 6)).size();
  const size_t unfiltered = zlibSize(lines, {6, Z_DEFAULT_STRATEGY});
  EXPECT_LE(ours * 100, unfiltered * 101);
}

}  // namespace
