// RLE8 rows, delivered bottom row first, with the run carried from one row
// into the next.
#ifndef QZFILER_QZBMPRD_RLE8ROWS_H_
#define QZFILER_QZBMPRD_RLE8ROWS_H_

#include "qzfiler/qzbmprd/RowDecoder.h"
#include "qzfiler/qzbmprd/RunLengthRows.h"

namespace qzbmp {

class Rle8Rows final : public RowDecoder {
 public:
  using RowDecoder::RowDecoder;
  void restart() override { carried.count = 0; }
  int decodeRow(uint32_t row, uint8_t* out) override;

 private:
  CarriedRun carried;
  RunRowHistory history;
};

}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_RLE8ROWS_H_
