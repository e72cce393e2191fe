// Throughput of the bitmap reader against a bandwidth floor and other
// decoders, on the same files in the same run.
//
// Every benchmark of one file reports the same byte count per iteration:
// the size of qzbmprd80's decoded output (outRowBytes × height). So the
// MB/s of one file's columns compare directly, and their ratios are time
// ratios. One buffer policy holds for every decoder of a run
// (--qz_buffers):
//   kept   the reader and peers that take a buffer decode into one kept for
//          the whole run; the allocator is told never to map big blocks
//          separately nor to give freed memory back, so the decoders that
//          allocate their own output get the pages freed by their last
//          iteration, already mapped
//   fresh  every decoder gets a newly mapped output buffer each iteration
//          (blocks of 128 KiB and more are mapped and unmapped one by one),
//          the reader's and the floor's included
//
//   qz_image/<f>  createReader, open, readImage, delete: the host path
//                 through the shared module loaded with dlopen
//   qz_rows/<f>   the same with a readRow loop instead of readImage
//   copy_fill/<f> the floor: memcpy of the file into a kept buffer plus
//                 memset of the decoded output's bytes in the output buffer
//   stb/<f>       stbi_load_from_memory to RGBA, where it reads the format
//   gdk/<f>       a GdkPixbufLoader fed the file from memory
//   peer/<f>      a decoder loaded from --qz_peer=LIB.so (qzbench_peer_name,
//                 qzbench_peer_decode: see PeerDecodeFn), where it reads it
//   base_image/<f> qz_image through another build of the module
//                 (--qz_baseline=PATH), for before-and-after figures taken
//                 in the same run
//
// --qz_module=PATH times another build of the module as qz_image and
// qz_rows instead of the one built beside the benchmark: with
// --qz_baseline, two variants of a kernel in one run.
// --qz_dump=DIR writes every input file there, for profiling one alone.
// --qz_size=N sets the side of the large pictures (default 4096); the
// small picture stays 64 × 64. --qz_files=DIR adds every .bmp file there
// (bench/photo_forms.py writes photographs in every form). Every input is
// decoded once at start-up and checked: the generated ones against the
// picture they were built from, the files against a plain pixel-by-pixel
// reading of their stored rows. The im_ pictures are written by
// ImageMagick's BMP encoder at start-up (--qz_convert=PATH, default
// /usr/bin/convert); without it they are left out, and the benchmark says
// so.
#include <dirent.h>
#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <malloc.h>
#include <stb_image.h>

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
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

// A gradient with noise: each pixel repeats its left neighbour with
// probability repeatPercent, else takes the gradient's value plus a random
// step. Encoded greedily, fill runs and literal stretches of every length
// follow one another at random.
Picture mixedPicture(uint32_t side, uint32_t colours, uint32_t repeatPercent) {
  Picture p(side, side);
  uint32_t state = 13;
  for (uint32_t y = 0; y < side; ++y) {
    uint32_t v = 0;
    for (uint32_t x = 0; x < side; ++x) {
      if (x == 0 || nextRandom(state) % 100 >= repeatPercent) {
        const uint32_t gradient =
            static_cast<uint32_t>((uint64_t{x} + y) * colours / (2 * side));
        const uint32_t step = nextRandom(state) % 4;
        const uint32_t next = (gradient + step) % colours;
        // A new value differs from the last, so repeats are exactly the
        // ones drawn above.
        v = next == v && x > 0 ? (next + 1) % colours : next;
      }
      p.at(x, y) = v;
    }
  }
  return p;
}

struct Input {
  std::string name;
  BmpOptions options;
  Picture picture;
  std::vector<uint8_t> file;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t outRowBytes = 0;
  size_t outBytes = 0;
  bool stbReads = false;
  bool gdkReads = false;
  bool peerReads = false;
  // Read from --qz_files: checked against its own stored rows, no picture.
  bool external = false;
  // Files written by another encoder: their palette may list the picture's
  // colours in another order, so decoded indices are compared by colour.
  std::vector<uint32_t> filePalette;
  std::vector<uint32_t> picturePalette;
};

struct Module {
  void* handle = nullptr;
  ImageFileAnalyzer* analyzer = nullptr;
};

Module gModule;
Module gBaseline;

// A decoder timed beside the reader from a library of its own: decodes
// the file into out (capacity bytes), RGBA for direct-colour files; for
// palette files (indexed set) one index a byte where it can, else RGBA;
// returns the bytes written, 0 when it cannot.
using PeerDecodeFn = size_t (*)(const uint8_t* file,
                                size_t fileBytes,
                                uint8_t* out,
                                size_t capacity,
                                int indexed);
using PeerNameFn = const char* (*)();
struct Peer {
  PeerDecodeFn decode = nullptr;
  std::string name;
};
Peer gPeer;

// Whether every decoder gets a newly mapped output buffer each iteration.
bool gFresh = false;
std::vector<std::unique_ptr<Input>> gInputs;
// Kept buffers, sized for the largest input.
std::vector<uint8_t> gImage;
std::vector<uint8_t> gFileCopy;
std::vector<uint8_t> gPeerImage;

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
  in->width = in->picture.width;
  in->height = in->picture.height;
  in->outRowBytes = qztest::decodedRowBytes(in->picture.width, o.bitCount);
  in->outBytes = size_t{in->outRowBytes} * in->picture.height;
  gInputs.push_back(std::move(in));
}

// ImageMagick's pictures, written at start-up into a scratch directory.
struct Converter {
  std::string path = "/usr/bin/convert";
  std::string dir;
  bool usable = false;
};
Converter gConvert;

bool runConvert(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(gConvert.path.c_str()));
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0)
    return false;
  if (pid == 0) {
    execv(gConvert.path.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid)
    return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f),
                              std::istreambuf_iterator<char>());
}

uint32_t le16(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (uint32_t{b[at + 1]} << 8);
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
         (static_cast<uint32_t>(b[at + 3]) << 24);
}

// The palette of a BMP file with an info header, as 0xRRGGBB entries.
std::vector<uint32_t> filePaletteOf(const std::vector<uint8_t>& f) {
  const uint32_t headerSize = le32(f, 14);
  const uint32_t bits = le16(f, 28);
  uint32_t n = le32(f, 46);
  if (n == 0)
    n = 1u << bits;
  std::vector<uint32_t> pal;
  for (uint32_t i = 0; i < n; ++i) {
    const size_t at = 14 + headerSize + 4 * size_t{i};
    pal.push_back((uint32_t{f[at + 2]} << 16) | (uint32_t{f[at + 1]} << 8) |
                  f[at]);
  }
  return pal;
}

// The indices of an uncompressed 4- or 8-bit file with an info header and
// bottom-up rows; an empty picture when it is anything else.
Picture pictureOfFile(const std::vector<uint8_t>& f, uint32_t bits) {
  if (f.size() < 54 || f[0] != 'B' || f[1] != 'M' || le16(f, 28) != bits ||
      le32(f, 30) != 0 || static_cast<int32_t>(le32(f, 22)) <= 0)
    return Picture();
  const uint32_t w = le32(f, 18);
  const uint32_t h = le32(f, 22);
  const size_t stride = (size_t{w} * bits + 31) / 32 * 4;
  const size_t offset = le32(f, 10);
  if (offset + stride * h > f.size())
    return Picture();
  Picture p(w, h);
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = f.data() + offset + stride * (h - 1 - y);
    for (uint32_t x = 0; x < w; ++x)
      p.at(x, y) =
          bits == 8 ? row[x] : (x & 1 ? row[x / 2] & 0x0F : row[x / 2] >> 4);
  }
  return p;
}

// One source picture through ImageMagick: quantised to colours with
// Floyd-Steinberg dithering, written uncompressed (to check against) and,
// for 256 colours, with ImageMagick's own RLE8 encoder. For 16 colours the
// RLE4 file comes from the project's encoder.
bool addConverted(const std::string& name,
                  const std::string& source,
                  uint32_t side,
                  uint32_t colours) {
  const std::string plain = gConvert.dir + "/" + name + "-plain.bmp";
  const std::string rle = gConvert.dir + "/" + name + "-rle.bmp";
  const std::string size =
      std::to_string(side) + "x" + std::to_string(side) + "!";
  const uint32_t bits = colours > 16 ? 8 : 4;
  if (!runConvert({source, "-resize", size, "-dither", "FloydSteinberg",
                   "-colors", std::to_string(colours), "-type", "Palette",
                   "-compress", "None", "BMP3:" + plain})) {
    std::fprintf(stderr, "%s: ImageMagick could not write %s\n", name.c_str(),
                 plain.c_str());
    return false;
  }
  const std::vector<uint8_t> plainFile = readFile(plain);
  Picture picture = pictureOfFile(plainFile, bits);
  if (picture.width != side || picture.height != side) {
    std::fprintf(stderr, "%s: %s is not a %u-bit %u x %u bitmap\n",
                 name.c_str(), plain.c_str(), bits, side, side);
    return false;
  }
  const std::vector<uint32_t> palette = filePaletteOf(plainFile);
  if (bits == 4) {
    BmpOptions o = optionsFor(4, 2);
    o.palette = palette;
    addInput(name, o, std::move(picture));
    return true;
  }
  if (!runConvert(
          {plain, "-type", "Palette", "-compress", "RLE", "BMP3:" + rle})) {
    std::fprintf(stderr, "%s: ImageMagick could not write %s\n", name.c_str(),
                 rle.c_str());
    return false;
  }
  const std::vector<uint8_t> rleFile = readFile(rle);
  if (rleFile.size() < 54 || le16(rleFile, 28) != 8 || le32(rleFile, 30) != 1) {
    std::fprintf(stderr, "%s: %s is not an RLE8 bitmap\n", name.c_str(),
                 rle.c_str());
    return false;
  }
  auto in = std::make_unique<Input>();
  in->name = name;
  in->options = optionsFor(8, 1);
  in->picture = std::move(picture);
  in->file = rleFile;
  in->width = side;
  in->height = side;
  in->outRowBytes = qztest::decodedRowBytes(side, 8);
  in->outBytes = size_t{in->outRowBytes} * side;
  in->filePalette = filePaletteOf(rleFile);
  in->picturePalette = palette;
  gInputs.push_back(std::move(in));
  return true;
}

void addImageMagickInputs(uint32_t side) {
  if (access(gConvert.path.c_str(), X_OK) != 0) {
    std::fprintf(stderr,
                 "ImageMagick's %s is missing: the rle8_im_* and rle4_im_* "
                 "pictures are left out (install imagemagick)\n",
                 gConvert.path.c_str());
    return;
  }
  char dir[] = "/tmp/qzbmp-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    std::perror("mkdtemp");
    return;
  }
  gConvert.dir = dir;
  gConvert.usable = true;
  // A dithered photo and a smooth drawing, both ImageMagick's built-in
  // pictures scaled up.
  const bool ok = addConverted("rle8_im_photo", "rose:", side, 256) &&
                  addConverted("rle8_im_drawing", "logo:", side, 256) &&
                  addConverted("rle4_im_photo", "rose:", side, 16) &&
                  addConverted("rle4_im_drawing", "logo:", side, 16);
  if (!ok)
    std::fprintf(stderr, "the ImageMagick pictures are incomplete\n");
  // Real photos where a desktop wallpaper package put them, through
  // ImageMagick's RLE8 encoder; left out when absent.
  const struct {
    const char* name;
    const char* path;
  } photos[] = {
      {"rle8_im_garden", "/usr/share/backgrounds/mate/nature/Garden.jpg"},
      {"rle8_im_dune", "/usr/share/backgrounds/mate/nature/Dune.jpg"},
      {"rle4_im_garden", "/usr/share/backgrounds/mate/nature/Garden.jpg"},
      {"rle4_im_dune", "/usr/share/backgrounds/mate/nature/Dune.jpg"},
  };
  for (const auto& photo : photos) {
    if (access(photo.path, R_OK) != 0) {
      std::fprintf(stderr, "%s is missing: %s is left out\n", photo.path,
                   photo.name);
      continue;
    }
    addConverted(photo.name, photo.path, side,
                 std::strncmp(photo.name, "rle4", 4) == 0 ? 16 : 256);
  }
}

void removeImageMagickFiles() {
  if (gConvert.dir.empty())
    return;
  for (const char* name :
       {"rle8_im_photo", "rle8_im_drawing", "rle4_im_photo", "rle4_im_drawing",
        "rle8_im_garden", "rle8_im_dune", "rle4_im_garden", "rle4_im_dune"})
    for (const char* kind : {"-plain.bmp", "-rle.bmp"})
      std::remove((gConvert.dir + "/" + name + kind).c_str());
  rmdir(gConvert.dir.c_str());
}

// What the reader delivers for a file with an info header, read plainly
// pixel by pixel from its stored rows: palette rows as stored (4-bit ones
// one index a byte), direct-colour pixels as RGBA with 5- and 6-bit
// channels shifted into place. readImage leaves uncompressed bottom-up and
// bit-field top-down rows in stored order, the other two reversed.
// RLE8 and RLE4 files as other encoders write them, read plainly code by
// code, one index a byte, the first stored row last in the buffer as the
// reader delivers them: runs that fit their row, deltas skipped, pixels no
// code reached left 0.
bool referenceRunLength(const std::vector<uint8_t>& f,
                        size_t at,
                        uint32_t width,
                        uint32_t height,
                        uint16_t bits,
                        std::vector<uint8_t>& out) {
  const uint32_t outRowBytes = qztest::decodedRowBytes(width, bits);
  out.assign(size_t{outRowBytes} * height, 0);
  uint32_t y = 0, x = 0;
  const auto put = [&](uint32_t v) {
    if (x < width && y < height)
      out[size_t{outRowBytes} * (height - 1 - y) + x] = static_cast<uint8_t>(v);
    ++x;
  };
  while (at + 2 <= f.size() && y < height) {
    const uint32_t c = f[at], v = f[at + 1];
    at += 2;
    if (c > 0) {
      for (uint32_t i = 0; i < c; ++i)
        put(bits == 8 ? v : (i % 2 ? v & 0x0F : v >> 4));
    } else if (v == 0) {
      ++y;
      x = 0;
    } else if (v == 1) {
      break;
    } else if (v == 2) {
      at += 2;
    } else {
      const size_t bytes = bits == 8 ? v : (size_t{v} + 1) / 2;
      if (at + bytes > f.size())
        return false;
      for (uint32_t i = 0; i < v; ++i)
        put(bits == 8 ? f[at + i]
                      : (i % 2 ? f[at + i / 2] & 0x0F : f[at + i / 2] >> 4));
      at += bytes + (bytes & 1);
    }
  }
  return true;
}

bool referenceRows(const std::vector<uint8_t>& f,
                   std::vector<uint8_t>& out,
                   uint32_t& width,
                   uint32_t& height,
                   uint16_t& bits) {
  if (f.size() < 54 || f[0] != 'B' || f[1] != 'M')
    return false;
  const uint32_t offset = le32(f, 10);
  const uint32_t headerBytes = le32(f, 14);
  const int32_t signedHeight = static_cast<int32_t>(le32(f, 22));
  width = le32(f, 18);
  height = signedHeight < 0 ? 0u - static_cast<uint32_t>(signedHeight)
                            : static_cast<uint32_t>(signedHeight);
  bits = static_cast<uint16_t>(le16(f, 28));
  const uint32_t compression = le32(f, 30);
  const bool topDown = signedHeight < 0;
  if ((compression == 1 && bits == 8) || (compression == 2 && bits == 4))
    return referenceRunLength(f, offset, width, height, bits, out);
  if (compression != 0 && compression != 3)
    return false;
  // Only the depths the loop below writes rows of.
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 &&
      bits != 24 && bits != 32)
    return false;
  uint32_t masks[3] = {0x7C00, 0x3E0, 0x1F};
  if (compression == 3) {
    const size_t at = headerBytes >= 52 ? 54 : 14 + headerBytes;
    for (int c = 0; c < 3; ++c)
      masks[c] = le32(f, at + 4 * size_t(c));
  }
  const size_t stride = (size_t{width} * bits + 31) / 32 * 4;
  if (offset + stride * height > f.size())
    return false;
  const uint32_t outRowBytes = qztest::decodedRowBytes(width, bits);
  out.assign(size_t{outRowBytes} * height, 0);
  const bool storedOrder = (compression == 0) != topDown;
  for (uint32_t k = 0; k < height; ++k) {
    const uint8_t* in =
        f.data() + offset + stride * (storedOrder ? k : height - 1 - k);
    uint8_t* row = out.data() + size_t{outRowBytes} * k;
    for (uint32_t x = 0; x < width; ++x) {
      if (bits == 1) {
        row[x / 8] = in[x / 8];
      } else if (bits == 2) {
        row[x] = (in[x / 4] >> (6 - 2 * (x % 4))) & 0x03;
      } else if (bits == 4) {
        row[x] = x % 2 ? in[x / 2] & 0x0F : in[x / 2] >> 4;
      } else if (bits == 8) {
        row[x] = in[x];
      } else {
        uint32_t r, g, b;
        if (bits == 16) {
          const uint32_t w = in[2 * x] | (uint32_t{in[2 * x + 1]} << 8);
          const bool six = masks[1] == 0x7E0;
          r = (w >> (six ? 8 : 7)) & 0xF8;
          g = (w >> (six ? 3 : 2)) & (six ? 0xFC : 0xF8);
          b = (w & 0x1F) << 3;
        } else {
          const uint8_t* px = in + size_t{x} * (bits / 8);
          r = px[2];
          g = px[1];
          b = px[0];
        }
        uint8_t* o = row + 4 * size_t{x};
        o[0] = static_cast<uint8_t>(r);
        o[1] = static_cast<uint8_t>(g);
        o[2] = static_cast<uint8_t>(b);
        o[3] = 255;
      }
    }
  }
  return true;
}

// Every .bmp file of dir, in name order.
bool addFiles(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    std::perror(dir.c_str());
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bmp") == 0)
      names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    auto in = std::make_unique<Input>();
    in->name = name.substr(0, name.size() - 4);
    in->file = readFile(dir + "/" + name);
    std::vector<uint8_t> unused;
    uint16_t bits = 0;
    if (!referenceRows(in->file, unused, in->width, in->height, bits)) {
      std::fprintf(stderr, "%s: not a bitmap the benchmark reads\n",
                   name.c_str());
      return false;
    }
    in->options.bitCount = bits;
    in->options.compression = le32(in->file, 30);
    in->external = true;
    in->outRowBytes = qztest::decodedRowBytes(in->width, bits);
    in->outBytes = size_t{in->outRowBytes} * in->height;
    gInputs.push_back(std::move(in));
  }
  return true;
}

void makeInputs(uint32_t side) {
  addInput("rgb24", optionsFor(24), qztest::makePicture(side, side, 0));
  BmpOptions topDown = optionsFor(24);
  topDown.topDown = true;
  addInput("rgb24_td", topDown, qztest::makePicture(side, side, 0));
  addInput("rgb32", optionsFor(32), qztest::makePicture(side, side, 0));
  addInput("rgb555", optionsFor(16), qztest::makePicture(side, side, 0));
  addInput("bf565", optionsFor(16, 3, 0xF800, 0x7E0, 0x1F),
           qztest::makePicture(side, side, 0));
  addInput("bf32", optionsFor(32, 3, 0xFF0000, 0xFF00, 0xFF),
           qztest::makePicture(side, side, 0));
  topDown = optionsFor(32, 3, 0xFF0000, 0xFF00, 0xFF);
  topDown.topDown = true;
  addInput("bf32_td", topDown, qztest::makePicture(side, side, 0));
  addInput("pal8", optionsFor(8), qztest::makePicture(side, side, 256));
  addInput("pal4", optionsFor(4), qztest::makePicture(side, side, 16));
  addInput("pal2", optionsFor(2), qztest::makePicture(side, side, 4));
  addInput("pal1", optionsFor(1), qztest::makePicture(side, side, 2));
  addInput("rle8_photo", optionsFor(8, 1), photoPicture(side, 256, 2));
  addInput("rle8_flat", optionsFor(8, 1), flatPicture(side, 256));
  addInput("rle4_photo", optionsFor(4, 2), photoPicture(side, 16, 4));
  addInput("rle4_flat", optionsFor(4, 2), flatPicture(side, 16));
  addInput("rle8_mixed", optionsFor(8, 1), mixedPicture(side, 256, 45));
  addInput("rle4_mixed", optionsFor(4, 2), mixedPicture(side, 16, 70));
  addImageMagickInputs(side);
  addInput("small_rgb24", optionsFor(24), qztest::makePicture(64, 64, 0));
  addInput("small_pal8", optionsFor(8), qztest::makePicture(64, 64, 256));
}

// One host pass: a reader on a fresh stream, opened, the image read, and
// the reader deleted (which closes it).
int decodeImage(const Input& in, uint8_t* image, const Module& module) {
  qzbench::BenchStream stream(in.file.data(), in.file.size());
  ImageFileReader* reader = module.analyzer->createReader(&stream);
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
  const uint32_t height = in.height;
  for (uint32_t i = 0; ok && i < height; ++i)
    ok = reader->readRow(i, image + size_t{i} * in.outRowBytes);
  delete reader;
  return ok;
}

// Bytes of a decoded row that hold pixels.
size_t pixelBytes(const Input& in) {
  const uint32_t bits = in.options.bitCount;
  if (bits == 1)
    return (size_t{in.width} + 7) / 8;
  return bits <= 8 ? in.width : size_t{4} * in.width;
}

// A file of --qz_files against the plain reading of its stored rows.
bool checkFile(const Input& in, const uint8_t* image) {
  std::vector<uint8_t> expected;
  uint32_t width, height;
  uint16_t bits;
  referenceRows(in.file, expected, width, height, bits);
  const size_t used = pixelBytes(in);
  for (uint32_t k = 0; k < height; ++k) {
    const size_t at = size_t{k} * in.outRowBytes;
    if (std::memcmp(image + at, expected.data() + at, used) != 0) {
      std::fprintf(stderr, "%s: buffer row %u decoded wrongly\n",
                   in.name.c_str(), k);
      return false;
    }
  }
  return true;
}

// The decoded pixels of buffer row k against the picture: uncompressed
// images land bottom row first, the others top row first.
bool checkDecoded(const Input& in, const uint8_t* image) {
  if (in.external)
    return checkFile(in, image);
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
      if (!in.filePalette.empty()) {
        good = row[x] < in.filePalette.size() &&
               in.filePalette[row[x]] == in.picturePalette[v];
      } else if (o.bitCount == 1) {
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

bool loadModule(Module& module, const char* path) {
  module.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module.handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return false;
  }
  auto make = reinterpret_cast<QzNewFileAnalyzerFn>(
      dlsym(module.handle, kQzNewFileAnalyzerSymbol));
  module.analyzer = make ? make() : nullptr;
  return module.analyzer != nullptr;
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

bool loadPeer(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return false;
  }
  auto name = reinterpret_cast<PeerNameFn>(dlsym(handle, "qzbench_peer_name"));
  gPeer.decode =
      reinterpret_cast<PeerDecodeFn>(dlsym(handle, "qzbench_peer_decode"));
  if (name == nullptr || gPeer.decode == nullptr) {
    std::fprintf(stderr, "%s lacks qzbench_peer_name or qzbench_peer_decode\n",
                 path);
    return false;
  }
  gPeer.name = name();
  return true;
}

// Room for what a peer writes: RGBA pixels (palette files too, when the
// peer cannot give their indices).
size_t peerOutBytes(const Input& in) {
  return size_t{4} * in.width * in.height;
}

size_t peerDecode(const Input& in, uint8_t* out) {
  return gPeer.decode(in.file.data(), in.file.size(), out, peerOutBytes(in),
                      in.options.bitCount <= 8 ? 1 : 0);
}

// The output buffer of one iteration: the kept one, or under the fresh
// policy a new one (not zero-filled: the pages come mapped, not written).
class OutBuffer {
 public:
  OutBuffer(std::vector<uint8_t>& kept, size_t bytes)
      : fresh(gFresh ? new uint8_t[bytes] : nullptr),
        bytes(gFresh ? fresh.get() : kept.data()) {}
  uint8_t* data() const { return bytes; }

 private:
  std::unique_ptr<uint8_t[]> fresh;
  uint8_t* bytes;
};

void setBytes(benchmark::State& state, const Input& in) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(in.outBytes));
}

void benchImage(benchmark::State& state, const Input* in) {
  for (auto _ : state) {
    OutBuffer image(gImage, in->outBytes);
    if (!decodeImage(*in, image.data(), gModule)) {
      state.SkipWithError("readImage failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  setBytes(state, *in);
}

void benchBaseline(benchmark::State& state, const Input* in) {
  for (auto _ : state) {
    OutBuffer image(gImage, in->outBytes);
    if (!decodeImage(*in, image.data(), gBaseline)) {
      state.SkipWithError("readImage failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  setBytes(state, *in);
}

void benchRows(benchmark::State& state, const Input* in) {
  for (auto _ : state) {
    OutBuffer image(gImage, in->outBytes);
    if (!decodeRows(*in, image.data())) {
      state.SkipWithError("readRow failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  setBytes(state, *in);
}

// The file copy stays in a kept buffer under both policies: a decoder need
// not copy the file at all, only the output follows the policy.
void benchCopyFill(benchmark::State& state, const Input* in) {
  int fill = 0;
  for (auto _ : state) {
    OutBuffer image(gImage, in->outBytes);
    std::memcpy(gFileCopy.data(), in->file.data(), in->file.size());
    std::memset(image.data(), fill++ & 0xFF, in->outBytes);
    benchmark::ClobberMemory();
  }
  setBytes(state, *in);
}

void benchPeer(benchmark::State& state, const Input* in) {
  for (auto _ : state) {
    OutBuffer image(gPeerImage, peerOutBytes(*in));
    if (peerDecode(*in, image.data()) == 0) {
      state.SkipWithError("the peer failed");
      break;
    }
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

struct Options {
  uint32_t side = 4096;
  const char* baseline = nullptr;
  const char* module = QZBMP_MODULE_PATH;
  // Where to write every input, for profiling one of them alone.
  const char* dump = nullptr;
  const char* files = nullptr;
  const char* peer = nullptr;
  bool generated = true;
  bool badBuffers = false;
};

Options parseOptions(int& argc, char** argv) {
  Options o;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--qz_size=", 10) == 0)
      o.side = static_cast<uint32_t>(std::strtoul(argv[i] + 10, nullptr, 10));
    else if (std::strncmp(argv[i], "--qz_module=", 12) == 0)
      o.module = argv[i] + 12;
    else if (std::strncmp(argv[i], "--qz_baseline=", 14) == 0)
      o.baseline = argv[i] + 14;
    else if (std::strncmp(argv[i], "--qz_dump=", 10) == 0)
      o.dump = argv[i] + 10;
    else if (std::strncmp(argv[i], "--qz_convert=", 13) == 0)
      gConvert.path = argv[i] + 13;
    else if (std::strncmp(argv[i], "--qz_files=", 11) == 0)
      o.files = argv[i] + 11;
    else if (std::strncmp(argv[i], "--qz_peer=", 10) == 0)
      o.peer = argv[i] + 10;
    else if (std::strcmp(argv[i], "--qz_files_only") == 0)
      o.generated = false;
    else if (std::strcmp(argv[i], "--qz_buffers=fresh") == 0)
      gFresh = true;
    else if (std::strcmp(argv[i], "--qz_buffers=kept") == 0)
      gFresh = false;
    else if (std::strncmp(argv[i], "--qz_buffers=", 13) == 0)
      o.badBuffers = true;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  if (o.side < 8)
    o.side = 8;
  return o;
}

// The allocator settings behind the buffer policy, made before anything
// is allocated.
void setBufferPolicy() {
  if (gFresh) {
    // A fixed threshold also stops glibc from raising it after the first
    // free, which would let later blocks come from the heap again.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  } else {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, -1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  if (options.badBuffers) {
    std::fprintf(stderr, "--qz_buffers takes kept or fresh\n");
    return 1;
  }
  setBufferPolicy();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::AddCustomContext("buffers", gFresh ? "fresh" : "kept");
  if (!loadModule(gModule, options.module))
    return 1;
  if (options.baseline != nullptr && !loadModule(gBaseline, options.baseline))
    return 1;
  if (options.peer != nullptr) {
    if (!loadPeer(options.peer))
      return 1;
    benchmark::AddCustomContext("peer", gPeer.name);
  }
  if (options.generated) {
    makeInputs(options.side);
    removeImageMagickFiles();
  }
  if (options.files != nullptr && !addFiles(options.files))
    return 1;
  if (options.dump != nullptr) {
    for (const auto& in : gInputs) {
      const std::string path =
          std::string(options.dump) + "/" + in->name + ".bmp";
      std::ofstream f(path, std::ios::binary);
      f.write(reinterpret_cast<const char*>(in->file.data()),
              static_cast<std::streamsize>(in->file.size()));
      if (!f) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
      }
    }
  }

  size_t imageBytes = 0, fileBytes = 0, peerBytes = 0;
  for (const auto& in : gInputs) {
    imageBytes = std::max(imageBytes, in->outBytes);
    fileBytes = std::max(fileBytes, in->file.size());
    peerBytes = std::max(peerBytes, peerOutBytes(*in));
  }
  gImage.assign(imageBytes, 0);
  gFileCopy.assign(fileBytes, 0);
  if (gPeer.decode != nullptr)
    gPeerImage.assign(peerBytes, 0);

  for (const auto& in : gInputs) {
    // A benchmark of a wrong decode measures nothing: check both paths.
    std::fill(gImage.begin(), gImage.end(), 0);
    if (!decodeImage(*in, gImage.data(), gModule) ||
        !checkDecoded(*in, gImage.data())) {
      std::fprintf(stderr, "%s: readImage does not deliver the picture\n",
                   in->name.c_str());
      return 1;
    }
    if (gBaseline.analyzer != nullptr) {
      std::fill(gImage.begin(), gImage.end(), 0);
      if (!decodeImage(*in, gImage.data(), gBaseline) ||
          !checkDecoded(*in, gImage.data())) {
        std::fprintf(stderr, "%s: the baseline module does not deliver it\n",
                     in->name.c_str());
        return 1;
      }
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
    // The peer's 1-bit output (an index a byte) is not comparable with the
    // reader's stored rows, so 1-bit files are not timed for it.
    if (gPeer.decode != nullptr && in->options.bitCount != 1)
      in->peerReads = peerDecode(*in, gPeerImage.data()) != 0;
  }

  for (const auto& in : gInputs) {
    const Input* p = in.get();
    benchmark::RegisterBenchmark(("qz_image/" + in->name).c_str(), benchImage,
                                 p);
    benchmark::RegisterBenchmark(("qz_rows/" + in->name).c_str(), benchRows, p);
    benchmark::RegisterBenchmark(("copy_fill/" + in->name).c_str(),
                                 benchCopyFill, p);
    if (gBaseline.analyzer != nullptr)
      benchmark::RegisterBenchmark(("base_image/" + in->name).c_str(),
                                   benchBaseline, p);
    if (in->stbReads)
      benchmark::RegisterBenchmark(("stb/" + in->name).c_str(), benchStb, p);
    if (in->gdkReads)
      benchmark::RegisterBenchmark(("gdk/" + in->name).c_str(), benchGdk, p);
    if (in->peerReads)
      benchmark::RegisterBenchmark(("peer/" + in->name).c_str(), benchPeer, p);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
