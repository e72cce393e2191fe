// What the reader asks of the decoder it picked for an image.
#ifndef QZFILER_QZBMPRD_ROWDECODER_H_
#define QZFILER_QZBMPRD_ROWDECODER_H_

#include <cstdint>

namespace qzbmp {

class RowDecoder {
 public:
  // Row 0: the input has just restarted; forget what the last row left.
  virtual void restart() {}
  // Decodes the next row into out (outRowBytes bytes, never more); 1 when
  // it was delivered, 0 when it failed. row is the number the host asked
  // for, which may size the input's reads.
  virtual int decodeRow(uint32_t row, uint8_t* out) = 0;

 protected:
  ~RowDecoder() = default;
};

}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_ROWDECODER_H_
