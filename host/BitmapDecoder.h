// What a host does with a bitmap reader: identify the stream, open it, ask
// the tags, read the rows and turn them into a top-row-first RGBA picture.
// The module reports no reasons, so the failures here are the host's own
// reading of where things stopped.
#ifndef HOST_BITMAPDECODER_H_
#define HOST_BITMAPDECODER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "host/ModuleLoader.h"
#include "host/Picture.h"
#include "host/ReadStream.h"
#include "qzfiler/interfaces/ImageFileReader.h"

namespace qzhost {

// The headers as the host reads them itself, for reports only: decoding
// follows the reader's tags.
struct HeaderFields {
  // Bytes of the file (0 when the stream cannot tell).
  uint64_t fileBytes = 0;
  // Bytes of the file and bitmap headers that were present.
  uint32_t bytesPresent = 0;
  uint32_t pixelOffset = 0;
  uint32_t headerBytes = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool topDown = false;
  uint32_t bitCount = 0;
  uint32_t compression = 0;
  uint32_t colorsUsed = 0;
  // The headers end before the fields above could all be read.
  bool isTruncated() const;
};

struct BitmapInfo {
  // From the reader's tags.
  uint32_t width = 0;
  uint32_t height = 0;
  int bitsPerSample = 0;
  int samplesPerPixel = 0;
  int photometric = 0;
  std::string compression;
  float xResolution = 0;  // pixels per centimetre
  float yResolution = 0;
  bool hasColorMap = false;
  // Compressed and bit-field rows come bottom row first, uncompressed rows
  // top row first.
  bool rowsBottomUp = false;
  // Bytes the reader writes per row.
  uint32_t decodedRowBytes = 0;
  HeaderFields header;
};

enum class Failure {
  kNone,
  kModule,         // no analyzer or reader from the module
  kStream,         // the stream could not be opened or read
  kNotBitmap,      // no "BM" signature
  kHeaderRefused,  // the reader's open returned 0
  kPixelsEnded,    // a row could not be delivered
  kTooLarge,       // the picture exceeds the host's pixel limit
};

enum class Transfer { kRows, kImage };

class BitmapDecoder {
 public:
  // The module must outlive the decoder.
  explicit BitmapDecoder(const ModuleLoader& module);
  ~BitmapDecoder();
  BitmapDecoder(const BitmapDecoder&) = delete;
  BitmapDecoder& operator=(const BitmapDecoder&) = delete;

  // Identifies the stream and opens a reader on it. The stream must outlive
  // the decoder or the next close().
  bool open(ReadStream& input);
  const BitmapInfo& info() const { return bitmap; }
  // The open reader, for hosts that want the raw interface.
  ImageFileReader* reader() const { return current.get(); }

  // Reads every row into a top-row-first RGBA picture.
  bool readPicture(RgbaPicture& out, Transfer how = Transfer::kRows);
  // Closes and deletes the reader.
  void close();

  Failure failure() const { return failed; }
  // One line saying what failed; empty on success.
  const std::string& message() const { return failText; }
  // For kPixelsEnded: the row (1-based, in delivery order) that failed.
  uint32_t failedRow() const { return failRow; }

  // Pictures with more pixels are refused before any allocation.
  uint64_t maxPixels = uint64_t{1} << 28;

 private:
  bool fail(Failure kind, std::string text);
  bool readTags();
  void expandRow(const uint8_t* row, uint8_t* rgba) const;
  std::string rowFailureText(uint32_t row) const;

  const ModuleLoader& module;
  std::unique_ptr<ImageFileAnalyzer> analyzer;
  std::unique_ptr<ImageFileReader> current;
  ReadStream* stream = nullptr;
  const uint8_t* colorMap = nullptr;
  BitmapInfo bitmap;
  Failure failed = Failure::kNone;
  std::string failText;
  uint32_t failRow = 0;
};

// Reads the headers' fields from the stream's first bytes, leaving the
// stream positioned at its first byte. The stream must be open.
HeaderFields peekHeader(ReadStream& stream);

// Human names for reports.
const char* colourModelName(int photometric);

}  // namespace qzhost

#endif  // HOST_BITMAPDECODER_H_
