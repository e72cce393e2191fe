// Bit-field rows (16-bit 5-5-5 and 5-6-5, 32-bit masks), delivered bottom
// row first.
#ifndef QZFILER_QZBMPRD_BITFIELDROWS_H_
#define QZFILER_QZBMPRD_BITFIELDROWS_H_

#include "qzfiler/qzbmprd/BmpHeader.h"
#include "qzfiler/qzbmprd/RowDecoder.h"
#include "qzfiler/qzbmprd/StoredRows.h"

namespace qzbmp {

class BitFieldRows final : public RowDecoder {
 public:
  BitFieldRows(const BmpHeader& header, StoredRows& input)
      : header(header), input(input) {}
  int decodeRow(uint32_t row, uint8_t* out) override;

 private:
  const BmpHeader& header;
  StoredRows& input;
};

}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_BITFIELDROWS_H_
