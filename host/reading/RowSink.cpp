/*
 * Copies a kept picture into a sink row by row; the first call that fails stops it, and end() is
 * then not reached.
 */
#include "host/reading/RowSink.h"

#include <cstring>

namespace qzhost {

bool sendRows(const Picture& picture, RowSink& sink) {
  if (!sink.begin(picture.width(), picture.height(), picture.kind(),
                  picture.palette, picture.meta))
    return false;
  const size_t rowBytes = picture.rowBytes();
  for (uint32_t y = 0; y < picture.height(); ++y) {
    uint8_t* into = sink.rowBuffer();
    if (into == nullptr)
      return false;
    // Null marks a missing row, whose buffer is cleared so no old bytes show.
    const uint8_t* row = picture.row(y);
    if (row != nullptr)
      std::memcpy(into, row, rowBytes);
    else
      std::memset(into, 0, rowBytes);
    if (!sink.rowDone())
      return false;
  }
  return sink.end();
}

}  // namespace qzhost
