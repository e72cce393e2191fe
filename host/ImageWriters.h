// Writes pictures as PNG (libpng), binary PPM or PAM, to a stream or to a
// path by the output rules of OutputFile. PNGs fit the source: 1-bit
// sources as 1-bit grey, palette sources as indexed PNG at the smallest
// depth that holds the palette, deeper sources as 8-bit RGB.
#ifndef HOST_IMAGEWRITERS_H_
#define HOST_IMAGEWRITERS_H_

#include <cstdio>
#include <string>

#include "host/OutputFile.h"
#include "host/Picture.h"

namespace qzhost {

enum class ImageFormat { kPng, kPpm, kPam };

// The format a file name's extension names (.png, .ppm, .pam, any case);
// false for any other name.
bool formatFromName(const std::string& name, ImageFormat& format);
const char* extensionOf(ImageFormat format);

// The PNG colour type (PNG_COLOR_TYPE_*) and bit depth a picture is
// written with.
struct PngKind {
  int colorType = 0;
  int bitDepth = 0;
};
PngKind pngKindOf(const Picture& picture);

// Writes to an open stdio stream and flushes it; false with error set on
// any failure. Missing rows are written as zero samples.
bool writeImage(const Picture& picture,
                ImageFormat format,
                std::FILE* out,
                std::string& error);

// Writes to path through OutputFile: a failed write leaves no new file and
// an old one as it was. input, when valid, is the file the picture came
// from; path must not lead to it.
bool writeImageFile(const Picture& picture,
                    ImageFormat format,
                    const std::string& path,
                    std::string& error,
                    const FileIdentity& input = FileIdentity());

}  // namespace qzhost

#endif  // HOST_IMAGEWRITERS_H_
