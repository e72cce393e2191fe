// Bit-field rows (16-bit 5-5-5 and 5-6-5, 32-bit masks), delivered bottom
// row first.
#ifndef QZFILER_QZBMPRD_BITFIELDROWS_H_
#define QZFILER_QZBMPRD_BITFIELDROWS_H_

#include "qzfiler/qzbmprd/PixelConvert.h"
#include "qzfiler/qzbmprd/RowDecoder.h"

namespace qzbmp {

class BitFieldRows final : public RowDecoder {
 public:
  using RowDecoder::RowDecoder;
  int decodeRow(uint32_t row, uint8_t* out) override;
  // Set by readImage for the rows of one whole large image.
  void setRowStores(RowStores rowStores) { stores = rowStores; }

 private:
  // How converted rows are written; kCached outside readImage.
  RowStores stores = RowStores::kCached;
};

}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_BITFIELDROWS_H_
