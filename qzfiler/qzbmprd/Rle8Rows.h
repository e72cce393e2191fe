// RLE8 rows, delivered bottom row first, with the run carried from one row
// into the next.
#ifndef QZFILER_QZBMPRD_RLE8ROWS_H_
#define QZFILER_QZBMPRD_RLE8ROWS_H_

#include "qzfiler/qzbmprd/RowDecoder.h"
#include "qzfiler/qzbmprd/RunKinds.h"

namespace qzbmp {

// A run that did not fit in its row, owed to the next one.
struct CarriedRun {
  // Pixels still owed; 0 when nothing is carried.
  uint32_t count = 0;
  // The fill byte of a fill run; for a literal run, 1 when its pad byte is
  // still to be skipped after its last byte.
  uint32_t value = 0;
  // 1 fill run, 0 literal run.
  int isFill = 0;
};

class Rle8Rows final : public RowDecoder {
 public:
  using RowDecoder::RowDecoder;
  void restart() override { carried.count = 0; }
  int decodeRow(uint32_t row, uint8_t* out) override;

 private:
  CarriedRun carried;
  // How the short codes are decoded (never what is delivered).
  KindChoice kinds;
  // 1 when the last row's runs were long: the next one is written straight
  // into the caller's row, byte exact, with no scratch row and no copy.
  int longRuns = 0;
};

}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_RLE8ROWS_H_
