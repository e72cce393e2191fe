// Writes the seed corpora of the fuzz targets: every standard fixture, a
// few larger images that span several chunks, and for the stream target the
// same files behind scripts of stream misbehaviour.
// Usage: qzbmp_make_corpus <dir>   (fills <dir>/reader, <dir>/stream and
// <dir>/convert)
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/host/EmbeddedFiles.h"
#include "tests/support/BmpBuilder.h"
#include "tests/support/BmpFixtures.h"
#include "tests/support/Formats.h"

namespace {

bool writeFile(const std::filesystem::path& path,
               const std::vector<uint8_t>& prefix,
               const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(prefix.data()),
            static_cast<std::streamsize>(prefix.size()));
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus-dir>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root(argv[1]);
  const std::filesystem::path readerDir = root / "reader";
  const std::filesystem::path streamDir = root / "stream";
  const std::filesystem::path convertDir = root / "convert";
  std::filesystem::create_directories(readerDir);
  std::filesystem::create_directories(streamDir);
  std::filesystem::create_directories(convertDir);

  std::vector<qztest::BmpFixture> fixtures = qztest::standardFixtures();
  // Pixel data over one chunk (65500 bytes), read in several.
  qztest::BmpOptions big;
  big.bitCount = 24;
  fixtures.push_back(qztest::makeFixture("big-24", big, 100, 230, 91));
  big = qztest::bitFieldOptions(32, 0xFF0000, 0xFF00, 0xFF);
  big.topDown = true;
  fixtures.push_back(qztest::makeFixture("big-topdown-32", big, 60, 280, 92));
  // 24-bit bit fields: accepted by open, no row decodes.
  const qztest::BmpOptions bits24 =
      qztest::bitFieldOptions(24, 0xFF0000, 0xFF00, 0xFF);
  fixtures.push_back(qztest::makeFixture("bitfields-24", bits24, 5, 3, 94));
  // Run-length rows over 1 MiB, which the decoders write run by run.
  for (uint16_t bits : {8, 4}) {
    qztest::BmpOptions wide;
    wide.bitCount = bits;
    wide.compression = bits == 8 ? 1 : 2;
    const uint32_t colours = bits == 8 ? 256 : 16;
    qztest::Picture p(1100000, 2);
    for (uint32_t y = 0; y < p.height; ++y)
      for (uint32_t x = 0; x < p.width; ++x)
        p.at(x, y) = x % 1000 < 990 ? (x / 250 + y) % colours : x % colours;
    qztest::BmpFixture f;
    f.name = bits == 8 ? "wide-rle8" : "wide-rle4";
    f.options = wide;
    f.file = qztest::buildBmp(wide, p);
    fixtures.push_back(std::move(f));
  }
  qztest::BmpOptions bigRle;
  bigRle.bitCount = 8;
  bigRle.compression = 1;
  fixtures.push_back(qztest::makeFixture("big-rle8", bigRle, 300, 240, 93));
  // The forms the toolkit reads whole: a PNG and a JPEG inside, 64-bit
  // pixels, OS/2's 24-bit run-length codes.
  const auto addRaw = [&](const char* name, const qztest::BmpOptions& o,
                          uint32_t width, uint32_t height,
                          const std::vector<uint8_t>& data) {
    qztest::BmpFixture f;
    f.name = name;
    f.options = o;
    f.file = qztest::buildBmp(o, width, height, data);
    fixtures.push_back(std::move(f));
  };
  {
    std::vector<uint8_t> samples(size_t{24} * 16 * 4);
    for (size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<uint8_t>(i * 7 + i / 96);
    qztest::BmpOptions o;
    o.headerSize = 124;
    o.bitCount = 0;
    o.compression = 5;
    addRaw("embedded-png", o, 24, 16, qzhosttest::pngOf(samples, 24, 16, 4));
    samples.resize(size_t{24} * 16 * 3);
    o.headerSize = 40;
    o.compression = 4;
    addRaw("embedded-jpeg", o, 24, 16,
           qzhosttest::jpegOf(samples, 24, 16, 3, true));
    o.bitCount = 64;
    o.compression = 0;
    std::vector<uint8_t> wide(size_t{5} * 3 * 8);
    for (size_t i = 0; i < wide.size(); ++i)
      wide[i] = static_cast<uint8_t>(i * 29);
    addRaw("wide-64", o, 5, 3, wide);
    o.headerSize = 64;
    o.bitCount = 24;
    o.compression = 4;
    addRaw("os2-rle24", o, 6, 2,
           {3,  1, 2, 3, 0, 3, 10, 20, 30, 40, 50, 60, 70, 80,
            90, 0, 0, 0, 0, 2, 2,  0,  2,  9,  8,  7,  0,  1});
  }

  // Reader options byte: 0 plain; 0x0F probes, second open, rows out of
  // order and random row numbers.
  const uint8_t readerOptions[] = {0x00, 0x0F, 0x50};
  // Stream scripts: open result, flags, plan length, then (action, amount)
  // pairs; see stream_fuzzer.cpp.
  const std::vector<std::vector<uint8_t>> scripts = {
      {1, 0x00, 0},                          // well-behaved
      {0, 0x00, 0},                          // open fails
      {2, 0x04, 0},                          // open returns -1; delete only
      {1, 0x08, 3, 0, 0, 0, 0, 1, 5},        // short header read; close twice
      {1, 0x01, 4, 0, 0, 0, 0, 0, 0, 4, 9},  // over-report; clamp seeks
      {1, 0x02, 5, 0, 0, 0, 0, 0, 0, 0, 0, 3, 1},  // negative; ignore seeks
      {1, 0x10, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 40},
  };

  int written = 0;
  for (const qztest::BmpFixture& f : fixtures) {
    // The convert target takes the file alone.
    written += writeFile(convertDir / f.name, {}, f.file);
    for (uint8_t opt : readerOptions) {
      char name[64];
      std::snprintf(name, sizeof name, "%s-o%02x", f.name.c_str(), opt);
      written += writeFile(readerDir / name, {opt}, f.file);
    }
    for (size_t i = 0; i < scripts.size(); ++i) {
      if (f.file.size() > 20000 && i > 0)
        continue;
      char name[64];
      std::snprintf(name, sizeof name, "%s-s%zu", f.name.c_str(), i);
      written += writeFile(streamDir / name, scripts[i], f.file);
    }
  }
  // For the convert target: RGB rows over two PNG strips, which helper
  // threads deflate apart.
  qztest::BmpOptions strips;
  strips.bitCount = 24;
  written +=
      writeFile(convertDir / "strips-24", {},
                qztest::makeFixture("strips-24", strips, 240, 200, 95).file);
  std::printf("%d seed files in %s\n", written, root.c_str());
  return 0;
}
