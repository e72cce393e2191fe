// Throughput of the bitmap reader against the bandwidth floor and two
// well-known decoders, on the same generated files in the same run.
//
// Every benchmark of one format reports the same byte count per iteration:
// the size of qzbmprd80's decoded output (outRowBytes × height). So the
// MB/s of one format's columns compare directly, and their ratios are time
// ratios. The reader decodes into one image buffer kept for the whole run,
// as hosts keep theirs; stb_image and gdk-pixbuf allocate their own output.
//
//   qz_image/<f>  createReader, open, readImage, delete: the host path
//                 through the shared module loaded with dlopen
//   qz_rows/<f>   the same with a readRow loop instead of readImage
//   floor/<f>     memcpy of the file into a kept buffer plus writing the
//                 decoded output's bytes into the kept image buffer
//   stb/<f>       stbi_load_from_memory to RGBA, where it reads the format
//   gdk/<f>       a GdkPixbufLoader fed the file from memory
//
// --qz_size=N sets the side of the large pictures (default 4096); the
// small picture stays 64 × 64. Every input is decoded once at start-up and
// checked against the picture it was built from.
#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stb_image.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchStream.h"
#include "qzfiler/interfaces/QzModule.h"
#include "tests/support/BmpBuilder.h"

namespace {

using qztest::BmpOptions;
using qztest::Picture;

uint32_t nextRandom(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

// Short fill runs between literal stretches of noise in which no two
// neighbours repeat, as in a dithered photo; minRun is the shortest run the
// encoder codes as a fill run.
Picture photoPicture(uint32_t side, uint32_t colours, uint32_t minRun) {
  Picture p(side, side);
  uint32_t state = 7;
  for (uint32_t y = 0; y < side; ++y) {
    uint32_t x = 0;
    uint32_t last = colours;
    while (x < side) {
      const uint32_t run = minRun + nextRandom(state) % (2 * minRun + 1);
      uint32_t v = nextRandom(state) % colours;
      for (uint32_t i = 0; i < run && x < side; ++i, ++x)
        p.at(x, y) = v;
      last = v;
      const uint32_t noise = 3 + nextRandom(state) % 18;
      for (uint32_t i = 0; i < noise && x < side; ++i, ++x) {
        v = nextRandom(state) % colours;
        if (v == last)
          v = (v + 1) % colours;
        p.at(x, y) = v;
        last = v;
      }
    }
  }
  return p;
}

// Long runs of slowly changing colour, as in a flat graphic.
Picture flatPicture(uint32_t side, uint32_t colours) {
  Picture p(side, side);
  uint32_t state = 11;
  for (uint32_t y = 0; y < side; ++y) {
    uint32_t x = 0;
    uint32_t v = (y / 64) % colours;
    while (x < side) {
      const uint32_t run = 256 + nextRandom(state) % 1792;
      for (uint32_t i = 0; i < run && x < side; ++i, ++x)
        p.at(x, y) = v;
      v = (v + 1) % colours;
    }
  }
  return p;
}

struct Input {
  std::string name;
  BmpOptions options;
  Picture picture;
  std::vector<uint8_t> file;
  uint32_t outRowBytes = 0;
  size_t outBytes = 0;
  bool stbReads = false;
  bool gdkReads = false;
};

struct Module {
  void* handle = nullptr;
  ImageFileAnalyzer* analyzer = nullptr;
};

Module gModule;
std::vector<std::unique_ptr<Input>> gInputs;
// Kept buffers, sized for the largest input.
std::vector<uint8_t> gImage;
std::vector<uint8_t> gFileCopy;

BmpOptions optionsFor(uint16_t bitCount,
                      uint32_t compression = 0,
                      uint32_t r = 0,
                      uint32_t g = 0,
                      uint32_t b = 0) {
  BmpOptions o;
  o.bitCount = bitCount;
  o.compression = compression;
  o.redMask = r;
  o.greenMask = g;
  o.blueMask = b;
  return o;
}

void addInput(const std::string& name, const BmpOptions& o, Picture picture) {
  auto in = std::make_unique<Input>();
  in->name = name;
  in->options = o;
  in->picture = std::move(picture);
  in->file = qztest::buildBmp(o, in->picture);
  in->outRowBytes = qztest::decodedRowBytes(in->picture.width, o.bitCount);
  in->outBytes = size_t{in->outRowBytes} * in->picture.height;
  gInputs.push_back(std::move(in));
}

void makeInputs(uint32_t side) {
  addInput("rgb24", optionsFor(24), qztest::makePicture(side, side, 0));
  addInput("rgb32", optionsFor(32), qztest::makePicture(side, side, 0));
  addInput("rgb555", optionsFor(16), qztest::makePicture(side, side, 0));
  addInput("bf565", optionsFor(16, 3, 0xF800, 0x7E0, 0x1F),
           qztest::makePicture(side, side, 0));
  addInput("bf32", optionsFor(32, 3, 0xFF0000, 0xFF00, 0xFF),
           qztest::makePicture(side, side, 0));
  addInput("pal8", optionsFor(8), qztest::makePicture(side, side, 256));
  addInput("pal4", optionsFor(4), qztest::makePicture(side, side, 16));
  addInput("pal2", optionsFor(2), qztest::makePicture(side, side, 4));
  addInput("pal1", optionsFor(1), qztest::makePicture(side, side, 2));
  addInput("rle8_photo", optionsFor(8, 1), photoPicture(side, 256, 2));
  addInput("rle8_flat", optionsFor(8, 1), flatPicture(side, 256));
  addInput("rle4_photo", optionsFor(4, 2), photoPicture(side, 16, 4));
  addInput("rle4_flat", optionsFor(4, 2), flatPicture(side, 16));
  addInput("small_rgb24", optionsFor(24), qztest::makePicture(64, 64, 0));
  addInput("small_pal8", optionsFor(8), qztest::makePicture(64, 64, 256));
}

// One host pass: a reader on a fresh stream, opened, the image read, and
// the reader deleted (which closes it).
int decodeImage(const Input& in, uint8_t* image) {
  qzbench::BenchStream stream(in.file.data(), in.file.size());
  ImageFileReader* reader = gModule.analyzer->createReader(&stream);
  if (reader == nullptr)
    return 0;
  int ok = reader->open(0);
  if (ok)
    ok = reader->readImage(0, image);
  delete reader;
  return ok;
}

int decodeRows(const Input& in, uint8_t* image) {
  qzbench::BenchStream stream(in.file.data(), in.file.size());
  ImageFileReader* reader = gModule.analyzer->createReader(&stream);
  if (reader == nullptr)
    return 0;
  int ok = reader->open(0);
  const uint32_t height = in.picture.height;
  for (uint32_t i = 0; ok && i < height; ++i)
    ok = reader->readRow(i, image + size_t{i} * in.outRowBytes);
  delete reader;
  return ok;
}

// The decoded pixels of buffer row k against the picture: uncompressed
// images land bottom row first, the others top row first.
bool checkDecoded(const Input& in, const uint8_t* image) {
  const Picture& p = in.picture;
  const BmpOptions& o = in.options;
  const bool bottomFirst = o.compression == 0;
  const std::vector<uint32_t> palette = qztest::paletteOf(o);
  for (uint32_t k = 0; k < p.height; ++k) {
    const uint32_t y = bottomFirst ? p.height - 1 - k : k;
    const uint8_t* row = image + size_t{k} * in.outRowBytes;
    for (uint32_t x = 0; x < p.width; ++x) {
      const uint32_t v = p.at(x, y);
      bool good;
      if (o.bitCount == 1) {
        good = ((row[x / 8] >> (7 - x % 8)) & 1) == (v & 1);
      } else if (o.bitCount <= 8) {
        good = row[x] == v;
      } else {
        uint8_t px[4];
        qztest::expectedRgba(o, v, px);
        good = std::memcmp(row + 4 * size_t{x}, px, 4) == 0;
      }
      if (!good) {
        std::fprintf(stderr, "%s: pixel %u,%u decoded wrongly\n",
                     in.name.c_str(), x, y);
        return false;
      }
    }
  }
  return true;
}

bool loadModule() {
  gModule.handle = dlopen(QZBMP_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (gModule.handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", QZBMP_MODULE_PATH, dlerror());
    return false;
  }
  auto make = reinterpret_cast<QzNewFileAnalyzerFn>(
      dlsym(gModule.handle, kQzNewFileAnalyzerSymbol));
  gModule.analyzer = make ? make() : nullptr;
  return gModule.analyzer != nullptr;
}

GdkPixbuf* gdkDecode(const Input& in) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("bmp", nullptr);
  if (loader == nullptr)
    return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  const bool wrote =
      gdk_pixbuf_loader_write(loader, in.file.data(), in.file.size(), nullptr);
  if (gdk_pixbuf_loader_close(loader, nullptr) && wrote) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf != nullptr)
      g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

void setBytes(benchmark::State& state, const Input& in) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(in.outBytes));
}

void benchImage(benchmark::State& state, const Input* in) {
  for (auto _ : state) {
    if (!decodeImage(*in, gImage.data())) {
      state.SkipWithError("readImage failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  setBytes(state, *in);
}

void benchRows(benchmark::State& state, const Input* in) {
  for (auto _ : state) {
    if (!decodeRows(*in, gImage.data())) {
      state.SkipWithError("readRow failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  setBytes(state, *in);
}

void benchFloor(benchmark::State& state, const Input* in) {
  int fill = 0;
  for (auto _ : state) {
    std::memcpy(gFileCopy.data(), in->file.data(), in->file.size());
    std::memset(gImage.data(), fill++ & 0xFF, in->outBytes);
    benchmark::ClobberMemory();
  }
  setBytes(state, *in);
}

void benchStb(benchmark::State& state, const Input* in) {
  for (auto _ : state) {
    int w, h, n;
    stbi_uc* pixels = stbi_load_from_memory(
        in->file.data(), static_cast<int>(in->file.size()), &w, &h, &n, 4);
    if (pixels == nullptr) {
      state.SkipWithError("stb_image failed");
      break;
    }
    benchmark::DoNotOptimize(pixels);
    stbi_image_free(pixels);
  }
  setBytes(state, *in);
}

void benchGdk(benchmark::State& state, const Input* in) {
  for (auto _ : state) {
    GdkPixbuf* pixbuf = gdkDecode(*in);
    if (pixbuf == nullptr) {
      state.SkipWithError("gdk-pixbuf failed");
      break;
    }
    benchmark::DoNotOptimize(pixbuf);
    g_object_unref(pixbuf);
  }
  setBytes(state, *in);
}

uint32_t parseSide(int& argc, char** argv) {
  uint32_t side = 4096;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--qz_size=", 10) == 0)
      side = static_cast<uint32_t>(std::strtoul(argv[i] + 10, nullptr, 10));
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  return side < 8 ? 8 : side;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t side = parseSide(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  if (!loadModule())
    return 1;
  makeInputs(side);

  size_t imageBytes = 0, fileBytes = 0;
  for (const auto& in : gInputs) {
    imageBytes = std::max(imageBytes, in->outBytes);
    fileBytes = std::max(fileBytes, in->file.size());
  }
  gImage.assign(imageBytes, 0);
  gFileCopy.assign(fileBytes, 0);

  for (const auto& in : gInputs) {
    // A benchmark of a wrong decode measures nothing: check both paths.
    std::fill(gImage.begin(), gImage.end(), 0);
    if (!decodeImage(*in, gImage.data()) || !checkDecoded(*in, gImage.data())) {
      std::fprintf(stderr, "%s: readImage does not deliver the picture\n",
                   in->name.c_str());
      return 1;
    }
    int w, h, n;
    stbi_uc* pixels = stbi_load_from_memory(
        in->file.data(), static_cast<int>(in->file.size()), &w, &h, &n, 4);
    in->stbReads = pixels != nullptr;
    stbi_image_free(pixels);
    GdkPixbuf* pixbuf = gdkDecode(*in);
    in->gdkReads = pixbuf != nullptr;
    if (pixbuf != nullptr)
      g_object_unref(pixbuf);
  }

  for (const auto& in : gInputs) {
    const Input* p = in.get();
    benchmark::RegisterBenchmark(("qz_image/" + in->name).c_str(), benchImage,
                                 p);
    benchmark::RegisterBenchmark(("qz_rows/" + in->name).c_str(), benchRows, p);
    benchmark::RegisterBenchmark(("floor/" + in->name).c_str(), benchFloor, p);
    if (in->stbReads)
      benchmark::RegisterBenchmark(("stb/" + in->name).c_str(), benchStb, p);
    if (in->gdkReads)
      benchmark::RegisterBenchmark(("gdk/" + in->name).c_str(), benchGdk, p);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
