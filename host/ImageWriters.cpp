/*
 * Turns a finished Picture into PNG through libpng, or into binary PPM or PAM, and maps file
 * extensions to formats. Control runs from writeImageFile, which opens an OutputFile, through
 * writeImage to writePng or writeNetpbm, and back to a commit or an abandon. A libpng error leaves
 * pngError by longjmp, lands at the setjmp in writePng and leaves its text in the PngErrorState
 * that writeImage owns. Stream errors are told apart from libpng's own by ferror and reported with
 * errno.
 */
#include "host/ImageWriters.h"

#include <png.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <vector>

namespace qzhost {
namespace {

// Shared by writePng and pngError: the place to jump back to and the text to report. The text
// lives here because the jump discards the frames of libpng that produced it.
struct PngErrorState {
  std::jmp_buf jump;
  char message[200] = {};
};

void pngError(png_structp png, png_const_charp text) {
  auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
  // NOLINTNEXTLINE(cert-err33-c): a message cut short is still a message.
  std::snprintf(state->message, sizeof state->message, "%s", text);
  // libpng's error protocol: its handler must not return to it.
  std::longjmp(state->jump, 1);  // NOLINT(cert-err52-cpp)
}

// Warnings are dropped; without a handler of our own libpng would print them to stderr.
void pngWarning(png_structp, png_const_charp) {}

// Smallest PNG index depth that can number the entries: 2 entries give 1 bit, 3 give 2, 5 give 4
// and 17 give 8.
int indexDepth(uint32_t entries) {
  if (entries <= 2)
    return 1;
  if (entries <= 4)
    return 2;
  return entries <= 16 ? 4 : 8;
}

// Kept free of C++ objects with destructors: libpng leaves it by longjmp.
// zeroRow holds the picture's row bytes of zero samples, for missing rows.
bool writePng(const Picture& picture,
              const png_color* plte,
              const uint8_t* zeroRow,
              std::FILE* out,
              PngErrorState& state) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state,
                                            pngError, pngWarning);
  if (png == nullptr) {
    // NOLINTNEXTLINE(cert-err33-c): the text fits the buffer.
    std::snprintf(state.message, sizeof state.message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    // NOLINTNEXTLINE(cert-err33-c): the text fits the buffer.
    std::snprintf(state.message, sizeof state.message, "out of memory");
    return false;
  }
  // libpng reports errors by longjmp back here.
  if (setjmp(state.jump)) {  // NOLINT(cert-err52-cpp)
    // Both structs exist before setjmp and the pointers don't change afterwards, so their values
    // are still good after a jump.
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, out);
  const PngKind kind = pngKindOf(picture);
  png_set_IHDR(png, info, picture.width(), picture.height(), kind.bitDepth,
               kind.colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // The palette must be set before png_write_info, which writes the chunks that precede the pixel
  // data.
  if (kind.colorType == PNG_COLOR_TYPE_PALETTE)
    png_set_PLTE(png, info, plte, static_cast<int>(picture.paletteEntries()));
  png_write_info(png, info);
  // Indices are kept one a byte; libpng packs them to the depth.
  if (kind.colorType == PNG_COLOR_TYPE_PALETTE && kind.bitDepth < 8)
    png_set_packing(png);
  for (uint32_t y = 0; y < picture.height(); ++y) {
    const uint8_t* row = picture.row(y);
    // For an indexed picture a zero sample means entry 0, so a missing row shows the first palette
    // colour.
    png_write_row(png, row != nullptr ? row : zeroRow);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// PAM takes the expanded RGBA row as it is; PPM first drops every fourth byte into a second
// buffer.
bool writeNetpbm(const Picture& picture, ImageFormat format, std::FILE* out) {
  const bool pam = format == ImageFormat::kPam;
  if (pam) {
    if (std::fprintf(out,
                     "P7\nWIDTH %u\nHEIGHT %u\nDEPTH 4\nMAXVAL 255\n"
                     "TUPLTYPE RGB_ALPHA\nENDHDR\n",
                     picture.width(), picture.height()) < 0)
      return false;
  } else if (std::fprintf(out, "P6\n%u %u\n255\n", picture.width(),
                          picture.height()) < 0) {
    return false;
  }
  const size_t width = picture.width();
  std::vector<uint8_t> rgba(width * 4);
  std::vector<uint8_t> rgb(pam ? 0 : width * 3);
  for (uint32_t y = 0; y < picture.height(); ++y) {
    picture.expandRow(y, rgba.data());
    const std::vector<uint8_t>* row = &rgba;
    if (!pam) {
      for (size_t x = 0; x < width; ++x)
        std::memcpy(&rgb[3 * x], &rgba[4 * x], 3);
      row = &rgb;
    }
    // The whole row is one fwrite item, so anything but 1 is a short write. An empty row is
    // skipped because fwrite returns 0 for a size of zero, which would look like a failure.
    if (!row->empty() && std::fwrite(row->data(), row->size(), 1, out) != 1)
      return false;
  }
  return true;
}

}  // namespace

PngKind pngKindOf(const Picture& picture) {
  switch (picture.kind()) {
    case PixelKind::kGrey1:
      return PngKind{PNG_COLOR_TYPE_GRAY, 1};
    case PixelKind::kIndexed:
      return PngKind{PNG_COLOR_TYPE_PALETTE,
                     indexDepth(picture.paletteEntries())};
    case PixelKind::kRgb:
      break;
  }
  return PngKind{PNG_COLOR_TYPE_RGB, 8};
}

bool formatFromName(const std::string& name, ImageFormat& format) {
  const size_t dot = name.rfind('.');
  // A slash after the last dot means the dot belongs to a directory, as in "out.d/picture". On
  // false, format is left untouched.
  if (dot == std::string::npos || name.find('/', dot) != std::string::npos)
    return false;
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (ext == "png")
    format = ImageFormat::kPng;
  else if (ext == "ppm")
    format = ImageFormat::kPpm;
  else if (ext == "pam")
    format = ImageFormat::kPam;
  else
    return false;
  return true;
}

const char* extensionOf(ImageFormat format) {
  switch (format) {
    case ImageFormat::kPng:
      return "png";
    case ImageFormat::kPpm:
      return "ppm";
    case ImageFormat::kPam:
      return "pam";
  }
  return "png";
}

bool writeImage(const Picture& picture,
                ImageFormat format,
                std::FILE* out,
                std::string& error) {
  // Cleared so that a value left by an earlier call isn't reported as the cause of a failure here.
  errno = 0;
  bool ok;
  if (format == ImageFormat::kPng) {
    if (picture.kind() == PixelKind::kIndexed &&
        (picture.paletteEntries() == 0 || picture.paletteEntries() > 256)) {
      error = "PNG output failed: a palette of " +
              std::to_string(picture.paletteEntries()) + " entries";
      return false;
    }
    std::vector<png_color> plte(picture.paletteEntries());
    for (size_t i = 0; i < plte.size(); ++i)
      plte[i] = png_color{picture.palette[3 * i], picture.palette[3 * i + 1],
                          picture.palette[3 * i + 2]};
    // The extra byte keeps the vector from being empty, so data() can't be null, which writePng
    // would pass on as a row.
    const std::vector<uint8_t> zeroRow(picture.rowBytes() + 1, 0);
    PngErrorState state;
    ok = writePng(picture, plte.data(), zeroRow.data(), out, state);
    // With the stream's error flag set, the cause is the file rather than libpng, so control falls
    // through to the errno text below.
    if (!ok && !std::ferror(out)) {
      error = std::string("PNG output failed: ") + state.message;
      return false;
    }
  } else {
    ok = writeNetpbm(picture, format, out);
  }
  // Buffered bytes may reach the file only now, so a full disk can first show up in this flush.
  if (ok && std::fflush(out) != 0)
    ok = false;
  if (!ok || std::ferror(out)) {
    error = std::string("write failed: ") + std::strerror(errno ? errno : EIO);
    return false;
  }
  return true;
}

bool writeImageFile(const Picture& picture,
                    ImageFormat format,
                    const std::string& path,
                    std::string& error,
                    const FileIdentity& input) {
  OutputFile file;
  if (!file.open(path, input, error))
    return false;
  std::string why;
  if (!writeImage(picture, format, file.stream(), why)) {
    // error is built from why only after the output is given up; writeImage knows no path, so the
    // target is put in front here.
    file.abandon();
    error = file.target() + ": " + why;
    return false;
  }
  return file.commit(error);
}

}  // namespace qzhost
