// What the reader asks of the decoder it picked for an image.
#ifndef QZFILER_QZBMPRD_ROWDECODER_H_
#define QZFILER_QZBMPRD_ROWDECODER_H_

#include <cstdint>

#include "qzfiler/qzbmprd/BmpHeader.h"
#include "qzfiler/qzbmprd/RowKernels.h"
#include "qzfiler/qzbmprd/StoredRows.h"

namespace qzbmp {

// A decoder knows its image only by the checked header, reads the stored
// rows only through the input unit and writes pixels through the image's
// kernels.
class RowDecoder {
 public:
  RowDecoder(const BmpHeader& header,
             StoredRows& input,
             const RowKernels& kernels)
      : header(header), input(input), kernels(kernels) {}

  // Row 0: the input has just restarted; forget what the last row left.
  virtual void restart() {}
  // Decodes the next row into out (outRowBytes bytes, never more); 1 when
  // it was delivered, 0 when it failed. row is the number the host asked
  // for, which may size the input's reads.
  virtual int decodeRow(uint32_t row, uint8_t* out) = 0;

 protected:
  ~RowDecoder() = default;

  const BmpHeader& header;
  StoredRows& input;
  const RowKernels& kernels;
};

}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_ROWDECODER_H_
