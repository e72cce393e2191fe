// Rows in a picture's kept form (packed bits, one index a byte, RGB or
// RGBA, as a RowSink gets them) shaped into the rows a front end hands on:
// a pixbuf's RGB or RGBA rows, or the arrays of the Python package. Rows
// already in that form are written in place; the others go through one
// scratch row.
#ifndef HOST_READING_ROWSHAPER_H_
#define HOST_READING_ROWSHAPER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/reading/Picture.h"

namespace qzhost {

enum class RowForm : uint8_t {
  // RGB and RGBA rows as they are; palette and 1-bit rows as RGB.
  kSamples,
  // RGB always: alpha dropped, palette and 1-bit rows as their colours.
  kRgb,
  // RGB and RGBA rows as they are, palette rows as indices, 1-bit rows as
  // one 0 or 1 a pixel.
  kIndices,
  // As kIndices, but 1-bit rows stay packed, 8 pixels a byte.
  kPacked,
};

class RowShaper {
 public:
  // For rows of width pixels of kind, palette as RowSink::begin gives it.
  // False when the scratch row does not fit in memory.
  bool start(uint32_t width,
             PixelKind kind,
             const std::vector<uint8_t>& palette,
             RowForm form);

  // Bytes of a shaped row (with no padding), and its samples a pixel (1,
  // 3 or 4; packed rows count 1).
  size_t rowBytes() const { return shapedRowBytes; }
  int channels() const { return channelsOut; }
  bool packed() const { return packedOut; }

  // Where the kept row bound for out is to be written: out itself when the
  // kept form is the shaped one.
  uint8_t* keptRow(uint8_t* out) { return direct ? out : scratch.get(); }
  // Shapes the row into out once its kept form is written.
  void finish(uint8_t* out) const;

 private:
  uint32_t width = 0;
  PixelKind kind = PixelKind::kRgb;
  int channelsOut = 3;
  bool packedOut = false;
  bool direct = true;
  size_t shapedRowBytes = 0;
  uint32_t table[256] = {};
  std::unique_ptr<uint8_t[]> scratch;
};

}  // namespace qzhost

#endif  // HOST_READING_ROWSHAPER_H_
