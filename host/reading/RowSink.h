// What a picture's rows are handed to as they are decoded (BitmapDecoder's
// readPicture): the writers, a pixbuf, an array.
#ifndef HOST_READING_ROWSINK_H_
#define HOST_READING_ROWSINK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "host/reading/Picture.h"

namespace qzhost {

// Takes a picture's rows top row first, in the kept form of Picture (packed
// bits, one index a byte, or RGB), as they are decoded.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // Before the first row: the shape, for kIndexed and kBilevel the final
  // palette (red, green, blue an entry), and what the file says beside its
  // pixels.
  virtual bool begin(uint32_t width,
                     uint32_t height,
                     PixelKind kind,
                     const std::vector<uint8_t>& palette,
                     const PictureMeta& meta) = 0;
  // Room for the next row; rowDone() once it is there.
  virtual uint8_t* rowBuffer() = 0;
  virtual bool rowDone() = 0;
  // Sinks that hold the whole picture (a pixbuf, an array) may take rows
  // in any order: rows the reader delivers bottom row first then go
  // straight to their place, through rowBufferAt(y) (top row 0) and
  // rowDone(), each row once, instead of a kept copy of the picture.
  virtual bool takesRowsInAnyOrder() const { return false; }
  virtual uint8_t* rowBufferAt(uint32_t y) {
    (void)y;
    return nullptr;
  }
  // After the last row.
  virtual bool end() = 0;
  // What failed when a call returned false.
  virtual std::string error() const = 0;
};

// Hands every row of picture to sink, top row first (rows that did not
// arrive as zero samples), from begin() to end(); false when the sink
// failed.
bool sendRows(const Picture& picture, RowSink& sink);

}  // namespace qzhost

#endif  // HOST_READING_ROWSINK_H_
