#include "host/ImageWriters.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <vector>

namespace qzhost {
namespace {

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

void pngWarning(png_structp, png_const_charp) {}

// Kept free of C++ objects with destructors: libpng leaves it by longjmp.
bool writePng(const RgbaPicture& picture,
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
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, out);
  png_set_IHDR(png, info, picture.width, picture.height, 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < picture.height; ++y)
    png_write_row(png, picture.rgba.data() + size_t{y} * picture.width * 4);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool writeNetpbm(const RgbaPicture& picture,
                 ImageFormat format,
                 std::FILE* out) {
  if (format == ImageFormat::kPam) {
    if (std::fprintf(out,
                     "P7\nWIDTH %u\nHEIGHT %u\nDEPTH 4\nMAXVAL 255\n"
                     "TUPLTYPE RGB_ALPHA\nENDHDR\n",
                     picture.width, picture.height) < 0)
      return false;
    return picture.rgba.empty() ||
           std::fwrite(picture.rgba.data(), picture.rgba.size(), 1, out) == 1;
  }
  if (std::fprintf(out, "P6\n%u %u\n255\n", picture.width, picture.height) < 0)
    return false;
  std::vector<uint8_t> row(size_t{picture.width} * 3);
  for (uint32_t y = 0; y < picture.height; ++y) {
    const uint8_t* in = picture.rgba.data() + size_t{y} * picture.width * 4;
    for (uint32_t x = 0; x < picture.width; ++x)
      std::memcpy(&row[size_t{3} * x], in + size_t{4} * x, 3);
    if (!row.empty() && std::fwrite(row.data(), row.size(), 1, out) != 1)
      return false;
  }
  return true;
}

}  // namespace

bool formatFromName(const std::string& name, ImageFormat& format) {
  const size_t dot = name.rfind('.');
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

bool writeImage(const RgbaPicture& picture,
                ImageFormat format,
                std::FILE* out,
                std::string& error) {
  bool ok;
  if (format == ImageFormat::kPng) {
    PngErrorState state;
    ok = writePng(picture, out, state);
    if (!ok) {
      error = std::string("PNG output failed: ") + state.message;
      return false;
    }
  } else {
    ok = writeNetpbm(picture, format, out);
  }
  if (ok && std::fflush(out) != 0)
    ok = false;
  if (!ok || std::ferror(out)) {
    error = std::string("write failed: ") + std::strerror(errno ? errno : EIO);
    return false;
  }
  return true;
}

bool writeImageFile(const RgbaPicture& picture,
                    ImageFormat format,
                    const std::string& path,
                    std::string& error) {
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(&temp[0]);
  if (fd < 0) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  // mkstemp makes the file private; give it the usual mode instead.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  std::FILE* out = fdopen(fd, "wb");
  if (out == nullptr) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    ::close(fd);
    unlink(temp.c_str());
    return false;
  }
  std::string why;
  bool ok = writeImage(picture, format, out, why);
  if (std::fclose(out) != 0 && ok) {
    why = std::string("write failed: ") + std::strerror(errno);
    ok = false;
  }
  if (ok && std::rename(temp.c_str(), path.c_str()) != 0) {
    why = std::string("cannot rename into place: ") + std::strerror(errno);
    ok = false;
  }
  if (!ok) {
    unlink(temp.c_str());
    error = path + ": " + why;
    return false;
  }
  return true;
}

}  // namespace qzhost
