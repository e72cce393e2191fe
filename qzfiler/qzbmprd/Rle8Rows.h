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
  // 1 when the last row's runs were long: the next one is written straight
  // into the caller's row, byte exact, with no scratch row and no copy.
  int longRuns = 0;
  // 1 when the last row's fills and literal runs came in random order: the
  // next one tells them apart by mask.
  int mixedKinds = 0;
  // Rows to wait before short fills are shuffled again: 0 while rows
  // shuffle nearly all their codes.
  int shuffleWait = 0;
};

}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_RLE8ROWS_H_
