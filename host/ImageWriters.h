// Writes RGBA pictures as PNG (libpng), binary PPM or PAM, to a stream or to
// a file that appears only when it was written completely.
#ifndef HOST_IMAGEWRITERS_H_
#define HOST_IMAGEWRITERS_H_

#include <cstdio>
#include <string>

#include "host/Picture.h"

namespace qzhost {

enum class ImageFormat { kPng, kPpm, kPam };

// The format a file name's extension names (.png, .ppm, .pam, any case);
// false for any other name.
bool formatFromName(const std::string& name, ImageFormat& format);
const char* extensionOf(ImageFormat format);

// Writes to an open stdio stream; false with error set on any failure.
bool writeImage(const RgbaPicture& picture,
                ImageFormat format,
                std::FILE* out,
                std::string& error);

// Writes to a temporary file beside path and renames it into place, so a
// failed write leaves no file at path (and an existing one untouched).
bool writeImageFile(const RgbaPicture& picture,
                    ImageFormat format,
                    const std::string& path,
                    std::string& error);

}  // namespace qzhost

#endif  // HOST_IMAGEWRITERS_H_
