// Uncompressed rows, delivered top row first.
#ifndef QZFILER_QZBMPRD_UNCOMPRESSEDROWS_H_
#define QZFILER_QZBMPRD_UNCOMPRESSEDROWS_H_

#include "qzfiler/qzbmprd/RowDecoder.h"

namespace qzbmp {

class UncompressedRows final : public RowDecoder {
 public:
  using RowDecoder::RowDecoder;
  int decodeRow(uint32_t row, uint8_t* out) override;
};

}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_UNCOMPRESSEDROWS_H_
