// Fuzz target: the input is a bitmap, converted as `qzbmp convert
// --partial` converts it. The toolkit decodes it into a Picture, and again
// straight into a PNG in memory at several thread counts; libpng's decode
// of one thread's PNG and of two threads', expanded to RGBA, must match the
// Picture's toRgba() pixel for pixel, missing rows too, and the PNGs of two
// and four threads must be byte for byte the same (one thread deflates in
// one call, so its bytes may differ).
#include <png.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "host/encoding/ImageWriters.h"
#include "host/files/MemoryStream.h"
#include "host/files/ModuleLoader.h"
#include "host/files/WorkPool.h"
#include "host/reading/BitmapDecoder.h"
#include "host/reading/Picture.h"
#include "qzfiler/interfaces/QzModule.h"

namespace qzfuzz {
namespace {

// Larger pictures are skipped: a few of them would take the whole run.
constexpr uint64_t kMaxPixels = uint64_t{3} << 20;
// -j N as qzbmp runs it: N - 1 helpers deflate strips beside this thread.
// The first two are decoded; the last must be the bytes of the one before.
constexpr unsigned kJobCounts[] = {1, 2, 4};
// The most threads kJobCounts asks for: one pool is kept for each count.
constexpr unsigned kMostJobs = 4;

// The module is linked into this program, instrumented, and exported from
// it: the loader opens the program itself (dlopen of ""), so the toolkit
// drives the module through the same entry points a host resolves.
const qzhost::ModuleLoader& module() {
  static qzhost::ModuleLoader* const loader = [] {
    auto* m = new qzhost::ModuleLoader;
    if (!m->load("")) {
      std::fprintf(stderr, "%s\n", m->error().c_str());
      std::abort();
    }
    // The entry point found must be the one linked in.
    QZ_FUZZ_CHECK(m->identify(0) == moduleIdentify(0));
    return m;
  }();
  return *loader;
}

// One pool per thread count, kept for the whole run.
qzhost::WorkPool* helpersFor(unsigned jobs) {
  static qzhost::WorkPool* pools[kMostJobs + 1] = {};
  QZ_FUZZ_CHECK(jobs <= kMostJobs);
  if (jobs <= 1)
    return nullptr;
  if (pools[jobs] == nullptr)
    pools[jobs] = new qzhost::WorkPool(jobs - 1);
  return pools[jobs];
}

struct Converted {
  qzhost::Failure failure = qzhost::Failure::kNone;
  std::string message;
  std::vector<uint8_t> png;
};

// Streams the bitmap through ImageRowWriter into memory, as qzbmp writes a
// regular output file.
Converted convert(const uint8_t* data, size_t size, unsigned jobs) {
  Converted result;
  qzhost::MemoryStream input(data, size);
  qzhost::BitmapDecoder decoder(module());
  decoder.maxPixels = kMaxPixels;
  // As the tool writes a PNG: 64-bit pixels as 16-bit samples.
  decoder.sixteenBitSamples = true;
  QZ_FUZZ_CHECK(decoder.open(input));
  char* bytes = nullptr;
  size_t byteCount = 0;
  std::FILE* out = open_memstream(&bytes, &byteCount);
  QZ_FUZZ_CHECK(out != nullptr);
  qzhost::WriteSettings settings;
  settings.pool = helpersFor(jobs);
  settings.poolForStrips = true;
  {
    qzhost::ImageRowWriter writer(qzhost::ImageFormat::kPng, out, settings);
    if (!decoder.readPicture(writer, true) &&
        decoder.failure() == qzhost::Failure::kNone) {
      std::fprintf(stderr, "PNG writer failed: %s\n", writer.error().c_str());
      std::abort();
    }
  }
  QZ_FUZZ_CHECK(std::fclose(out) == 0);
  result.failure = decoder.failure();
  result.message = decoder.message();
  result.png.assign(bytes, bytes + byteCount);
  std::free(bytes);
  return result;
}

struct PngInput {
  const std::vector<uint8_t>* bytes;
  size_t at;
};

void readFromMemory(png_structp png, png_bytep out, png_size_t count) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  if (count > in->bytes->size() - in->at)
    png_error(png, "read past the end of the PNG");
  std::memcpy(out, in->bytes->data() + in->at, count);
  in->at += count;
}

// Any libpng error on the toolkit's own PNG is a finding.
[[noreturn]] void pngError(png_structp, png_const_charp text) {
  std::fprintf(stderr, "libpng cannot read the PNG: %s\n", text);
  std::abort();
}

void pngWarning(png_structp, png_const_charp) {}

// The PNG decoded by libpng and expanded to 8-bit RGBA, whatever its
// colour type and depth.
qzhost::RgbaPicture decodePng(const std::vector<uint8_t>& bytes) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr,
                                           pngError, pngWarning);
  QZ_FUZZ_CHECK(png != nullptr);
  png_infop info = png_create_info_struct(png);
  QZ_FUZZ_CHECK(info != nullptr);
  png_set_benign_errors(png, 1);
  // libpng refuses rows over a million pixels by default; the toolkit
  // writes whatever width the bitmap has.
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  PngInput input{&bytes, 0};
  png_set_read_fn(png, &input, readFromMemory);
  png_read_info(png, info);
  png_set_expand(png);
  // Rounded to 8 bits as the toolkit rounds its 16-bit samples.
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_read_update_info(png, info);
  qzhost::RgbaPicture out;
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  QZ_FUZZ_CHECK(png_get_rowbytes(png, info) == size_t{out.width} * 4);
  out.rgba.resize(size_t{out.width} * out.height * 4);
  std::vector<png_bytep> rows(out.height);
  for (uint32_t y = 0; y < out.height; ++y)
    rows[y] = out.rgba.data() + size_t{y} * out.width * 4;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return out;
}

}  // namespace
}  // namespace qzfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qzfuzz;
  qzhost::Picture picture;
  qzhost::Failure failure;
  std::string message;
  {
    qzhost::MemoryStream input(data, size);
    qzhost::BitmapDecoder decoder(module());
    decoder.maxPixels = kMaxPixels;
    decoder.sixteenBitSamples = true;
    if (!decoder.open(input))
      return 0;
    const qzhost::BitmapInfo& info = decoder.info();
    if (uint64_t{info.width} * info.height > kMaxPixels)
      return 0;
    decoder.readPicture(picture, true);
    failure = decoder.failure();
    message = decoder.message();
  }
  // Only a picture with every row, or with some rows missing, is written.
  if (failure != qzhost::Failure::kNone &&
      failure != qzhost::Failure::kPixelsEnded)
    return 0;
  const qzhost::RgbaPicture expected = picture.toRgba();
  QZ_FUZZ_CHECK(expected.width == picture.width());
  QZ_FUZZ_CHECK(expected.height == picture.height());

  const auto samePixels = [&](const std::vector<uint8_t>& png) {
    const qzhost::RgbaPicture decoded = decodePng(png);
    QZ_FUZZ_CHECK(decoded.width == expected.width);
    QZ_FUZZ_CHECK(decoded.height == expected.height);
    for (uint32_t y = 0; y < decoded.height; ++y) {
      const size_t rowBytes = size_t{decoded.width} * 4;
      if (std::memcmp(decoded.pixel(0, y), expected.pixel(0, y), rowBytes) !=
          0) {
        for (uint32_t x = 0; x < decoded.width; ++x) {
          const uint8_t* got = decoded.pixel(x, y);
          const uint8_t* want = expected.pixel(x, y);
          if (std::memcmp(got, want, 4) != 0) {
            std::fprintf(stderr,
                         "pixel %u,%u: PNG %02x%02x%02x%02x, picture "
                         "%02x%02x%02x%02x\n",
                         x, y, got[0], got[1], got[2], got[3], want[0], want[1],
                         want[2], want[3]);
            break;
          }
        }
        std::abort();
      }
    }
  };
  std::vector<uint8_t> before;
  for (size_t k = 0; k < sizeof kJobCounts / sizeof kJobCounts[0]; ++k) {
    const unsigned jobs = kJobCounts[k];
    const Converted converted = convert(data, size, jobs);
    QZ_FUZZ_CHECK(converted.failure == failure);
    QZ_FUZZ_CHECK(converted.message == message);
    if (k < 2) {
      samePixels(converted.png);
    } else if (converted.png != before) {
      std::fprintf(stderr, "-j %u wrote another PNG than -j %u\n", jobs,
                   kJobCounts[k - 1]);
      std::abort();
    }
    before = converted.png;
  }
  return 0;
}
