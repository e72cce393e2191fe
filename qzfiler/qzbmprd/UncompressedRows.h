// Uncompressed rows, delivered top row first.
#ifndef QZFILER_QZBMPRD_UNCOMPRESSEDROWS_H_
#define QZFILER_QZBMPRD_UNCOMPRESSEDROWS_H_

#include "qzfiler/qzbmprd/BmpHeader.h"
#include "qzfiler/qzbmprd/RowDecoder.h"
#include "qzfiler/qzbmprd/StoredRows.h"

namespace qzbmp {

class UncompressedRows final : public RowDecoder {
 public:
  UncompressedRows(const BmpHeader& header, StoredRows& input)
      : header(header), input(input) {}
  int decodeRow(uint32_t row, uint8_t* out) override;

 private:
  const BmpHeader& header;
  StoredRows& input;
};

}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_UNCOMPRESSEDROWS_H_
