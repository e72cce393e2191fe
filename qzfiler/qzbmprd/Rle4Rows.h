// RLE4 rows, delivered bottom row first; nothing carries between rows.
#ifndef QZFILER_QZBMPRD_RLE4ROWS_H_
#define QZFILER_QZBMPRD_RLE4ROWS_H_

#include "qzfiler/qzbmprd/RowDecoder.h"
#include "qzfiler/qzbmprd/RunLengthRows.h"

namespace qzbmp {

class Rle4Rows final : public RowDecoder {
 public:
  using RowDecoder::RowDecoder;
  int decodeRow(uint32_t row, uint8_t* out) override;

 private:
  RunRowHistory history;
};

}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_RLE4ROWS_H_
