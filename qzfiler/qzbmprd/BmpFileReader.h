// The bitmap reader: open and close, tags, and the row front end that hands
// each row to the decoder picked for the image.
#ifndef QZFILER_QZBMPRD_BMPFILEREADER_H_
#define QZFILER_QZBMPRD_BMPFILEREADER_H_

#include <cstdint>

#include "qzfiler/interfaces/HostStream.h"
#include "qzfiler/interfaces/ImageFileReader.h"
#include "qzfiler/qzbmprd/BitFieldRows.h"
#include "qzfiler/qzbmprd/BmpHeader.h"
#include "qzfiler/qzbmprd/Rle4Rows.h"
#include "qzfiler/qzbmprd/Rle8Rows.h"
#include "qzfiler/qzbmprd/RowKernels.h"
#include "qzfiler/qzbmprd/StoredRows.h"
#include "qzfiler/qzbmprd/UncompressedRows.h"

namespace qzbmp {

// The colour table always holds 256 entries of 3 bytes, blue first.
constexpr uint32_t kColorTableBytes = 768;

class BmpFileReader final : public ImageFileReader {
 public:
  explicit BmpFileReader(HostStream* stream);
  ~BmpFileReader() override;

  BmpFileReader(const BmpFileReader&) = delete;
  BmpFileReader& operator=(const BmpFileReader&) = delete;

  int open(int mode) override;
  void close() override;
  int streamStatus() override;
  void streamNotify() override;
  int readRow(unsigned row, unsigned char* buffer) override;
  int readImage(int ignored, unsigned char* buffer) override;
  int getTag(unsigned tag, TagValue* value) override;
  int setTag(unsigned tag, const TagValue* value) override;

  // The image's row kernels, chosen at open; a test sets an entry after
  // open to force a kernel.
  RowKernels& rowKernels() { return kernels; }

 private:
  bool readHeaders();
  bool readColorTable();
  void releaseBuffers();

  // Result of the stream's open; nonzero while the stream is open.
  int streamOpened = 0;
  // 0 when compression is 0, else 2; kept for hosts that inspect it.
  int rowOrder = 0;
  // 768 zero-filled bytes, entries as read; null for 1-bit and >8-bit.
  uint8_t* colorTable = nullptr;
  // The host's stream; never owned, kept for the reader's life.
  HostStream* stream;
  // Colour model: 0 white is zero, 1 black is zero, 2 RGB, 3 palette.
  int photometric = 0;
  // Nonzero after a raw-transfer request.
  int rawTransfer = 0;
  // The checked headers; valid once open succeeded.
  BmpHeader header;
  // Stream offset from which row 0 is read: the end of the stored pixels
  // for rows read backwards, their start for rows read forward.
  uint32_t dataStart = 0;
  // The stored rows and the decoders that read them; decoder is the one
  // picked for the image at open, null before.
  StoredRows input;
  RowKernels kernels;
  UncompressedRows uncompressedRows{header, input, kernels};
  BitFieldRows bitFieldRows{header, input, kernels};
  Rle8Rows rle8Rows{header, input, kernels};
  Rle4Rows rle4Rows{header, input, kernels};
  RowDecoder* decoder = nullptr;

  // True once open got as far as calling the stream; open is not repeated.
  bool openAttempted = false;
  // True between a successful open and close.
  bool ready = false;
  // True once row 0 restarted the image since open.
  bool restarted = false;
  // Row calls since the last restart, row 0 included; the stored data holds
  // no more than height rows, so further calls fail.
  uint32_t rowsRequested = 0;
};

}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_BMPFILEREADER_H_
