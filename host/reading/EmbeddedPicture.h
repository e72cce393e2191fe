// Pictures a bitmap holds whole in another format: compression 4 is a JPEG
// and 5 a PNG file stored where the pixel data would be. They are decoded
// by the distribution's libraries (libjpeg-turbo, libpng), row by row into
// a Picture, so memory follows the rows decoded; a build without them
// refuses these files with that reason.
#ifndef HOST_READING_EMBEDDEDPICTURE_H_
#define HOST_READING_EMBEDDEDPICTURE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/reading/Picture.h"

namespace qzhost {

enum class EmbeddedFormat : uint8_t { kJpeg, kPng };

enum class EmbeddedEnd : uint8_t {
  kWhole,     // every row decoded
  kCut,       // the data ends early: the rows from the first not decoded
              // on are missing (out holds the rows before them)
  kRefused,   // not a picture of this format, or not one of this size
  kNoMemory,  // a row or the library's workspace could not be had
};

// Whether this build decodes embedded pictures of the format.
bool decodesEmbedded(EmbeddedFormat format);

// Decodes size bytes at data as a picture of width × height pixels into
// out (reset here: kRgb, or kRgba for a PNG with transparency; top row
// first); why says what was refused or cut.
EmbeddedEnd decodeEmbedded(EmbeddedFormat format,
                           const uint8_t* data,
                           size_t size,
                           uint32_t width,
                           uint32_t height,
                           Picture& out,
                           std::string& why);

}  // namespace qzhost

#endif  // HOST_READING_EMBEDDEDPICTURE_H_
