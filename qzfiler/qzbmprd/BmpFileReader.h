// The bitmap reader: open and close, tags, and the row decoders.
#ifndef QZFILER_QZBMPRD_BMPFILEREADER_H_
#define QZFILER_QZBMPRD_BMPFILEREADER_H_

#include <cstddef>
#include <cstdint>

#include "qzfiler/interfaces/HostStream.h"
#include "qzfiler/interfaces/ImageFileReader.h"
#include "qzfiler/qzbmprd/PixelConvert.h"

namespace qzbmp {

enum class Compression : uint32_t {
  kNone = 0,
  kRle8 = 1,
  kRle4 = 2,
  kBitFields = 3,
};

// The colour table always holds 256 entries of 3 bytes, blue first.
constexpr uint32_t kColorTableBytes = 768;
// The chunk buffer holds as many whole stored rows as fit in this many bytes
// (at least one row, never more rows than the image has).
constexpr uint32_t kChunkLimitBytes = 65500;
// Run-length rows up to this many decoded bytes go through a scratch row.
constexpr uint32_t kScratchRowLimitBytes = 1u << 20;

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

 private:
  bool readHeaders();
  bool deriveLayout(uint32_t pixelOffset);
  bool readColorTable(uint32_t headerSize, bool coreHeader);
  bool readMasks();
  void releaseBuffers();

  // Row decoders; each writes at most outRowBytes bytes of the row.
  int uncompressedRow(unsigned row, uint8_t* out);
  int bitFieldRow(unsigned row, uint8_t* out);
  int rle8Row(uint8_t* out);
  int rle4Row(uint8_t* out);

  // Stored rows read backwards from position in whole chunks; returns the
  // stored row or null when the stream came back short.
  const uint8_t* previousStoredRow(unsigned row);
  // Stored rows read forward through the refilled chunk buffer.
  const uint8_t* nextStoredRow();
  void refillForward();
  bool isTopDown() const { return topDown; }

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
  // Bytes of one stored row, 4-byte aligned.
  uint32_t fileRowBytes = 0;
  // Bytes of one decoded row, 4-byte aligned, never below fileRowBytes.
  uint32_t outRowBytes = 0;
  // Size of chunk: whole stored rows.
  uint32_t chunkBytes = 0;
  // Bytes of chunk the forward refill may fill: chunkBytes, or twice that
  // so that unread bytes are moved to the front only now and then.
  size_t chunkCapacity = 0;
  uint8_t* chunk = nullptr;
  // Read position inside chunk; cursor + available never passes
  // chunk + chunkCapacity.
  const uint8_t* cursor = nullptr;
  // Run-length rows are decoded here, outRowBytes plus kRunSlack bytes
  // inside chunk's allocation, then copied to the caller's row; null when
  // rows are too wide for it and are written to the caller's row directly.
  uint8_t* rowScratch = nullptr;
  // Unread bytes at cursor.
  uint32_t available = 0;
  // 1 while the forward refill may still get bytes.
  int moreInput = 0;
  uint32_t width = 0;
  // Number of rows; the magnitude of the stored value for top-down files.
  uint32_t height = 0;
  // Plane count from the header; stored, never used.
  uint32_t planes = 0;
  uint32_t bitCount = 0;
  uint32_t xPelsPerMeter = 0;
  uint32_t yPelsPerMeter = 0;
  uint32_t colorsUsed = 0;
  // Stream offset from which row 0 is read: the end of the stored pixels
  // for rows read backwards, their start for rows read forward.
  uint32_t dataStart = 0;
  // Stream offset of the uncompressed decoders and of raw transfer.
  uint32_t position = 0;
  // Nonzero after a raw-transfer request.
  int rawTransfer = 0;
  // 0 none, 1 RLE8, 2 RLE4, 3 bit fields.
  uint32_t compression = 0;
  // RLE8 carried run: the fill byte, or for a literal run 1 when its pad
  // byte is still to be skipped.
  uint32_t pendingValue = 0;
  // RLE8 carried run: pixels still owed to the next row.
  uint32_t pendingCount = 0;
  // RLE8 carried run: 1 fill run, 0 literal run.
  int pendingIsFill = 0;
  // 0 none, 1 for 5-5-5, 2 for 5-6-5, 3 for 8-8-8.
  uint32_t bitFieldLayout = 0;

  // True once open got as far as calling the stream; open is not repeated.
  bool openAttempted = false;
  // True between a successful open and close.
  bool ready = false;
  // True once row 0 restarted the image since open.
  bool restarted = false;
  // Row calls since the last restart, row 0 included; the stored data holds
  // no more than height rows, so further calls fail.
  uint32_t rowsRequested = 0;
  // Stream offset of the first stored pixel byte, where raw transfer reads.
  uint32_t pixelStart = 0;
  // Rows stored top row first (a negative stored height).
  bool topDown = false;
  // Conversion of 16-, 24- and 32-bit stored pixels, chosen at open.
  PixelFormat pixelFormat = PixelFormat::kNone;
  ChannelMasks masks;
};

}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_BMPFILEREADER_H_
