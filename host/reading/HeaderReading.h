// The bitmap's headers as the toolkit knows them: the fields stored and
// derived, and the verdict on them. They are read by the module's header
// unit as this toolkit was built with it; HeaderReading.cpp is the one unit
// of the toolkit that links module code, so no header the tool or an
// adapter includes depends on the module's internals. A module loaded at
// run time that reads the same headers otherwise is refused before any row
// is read (BitmapDecoder: "the reader answers ...").
#ifndef HOST_READING_HEADERREADING_H_
#define HOST_READING_HEADERREADING_H_

#include <cstdint>

#include "qzfiler/interfaces/HostStream.h"

namespace qzhost {

// The compression field's values the toolkit tells apart.
constexpr uint32_t kCompressionNone = 0;
constexpr uint32_t kCompressionRle8 = 1;
constexpr uint32_t kCompressionRle4 = 2;
// Red, green and blue masks; in an OS/2 2.x header, Huffman 1D.
constexpr uint32_t kCompressionBitFields = 3;
// A JPEG file where the pixels would be; in an OS/2 2.x header, RLE24.
constexpr uint32_t kCompressionJpeg = 4;
constexpr uint32_t kCompressionPng = 5;
// Red, green, blue and alpha masks.
constexpr uint32_t kCompressionAlphaBitFields = 6;

// Which bitmap header the file carries, told by its size.
enum class HeaderKind : uint8_t {
  kCore,      // 12 bytes: OS/2 1.x and Windows 2.x
  kOs2Short,  // 16 to 39 bytes: OS/2 2.x with trailing fields left out
  kInfo,      // 40 bytes
  kV2,        // 52 bytes: info plus red, green, blue masks
  kV3,        // 56 bytes: plus the alpha mask
  kOs2,       // 64 bytes: the whole OS/2 2.x header
  kV4,        // 108 bytes
  kV5,        // 124 bytes
  kOther,     // any other size above 40; its first 40 bytes are read
  kInvalid,   // below 16 and not 12: it cannot hold the fields
};

// Why the headers are refused, or kOk.
enum class HeaderVerdict : uint8_t {
  kOk,
  kFileHeaderCut,      // the stream ended inside the 14-byte file header
  kBitmapHeaderCut,    // ... inside the bitmap header
  kHeaderSizeInvalid,  // headerSize below 16 (not 12), or too large to seek
  kWidthZero,
  kHeightZero,
  kCompressionUnknown,     // compression above 3 (JPEG, PNG, OS/2 RLE24...)
  kBitCountUnsupported,    // not 1, 2, 4, 8, 16, 24 or 32
  kTopDownRunLength,       // RLE data with a negative height
  kRunLengthDeepPixels,    // RLE8 or RLE4 on a bit count above 8
  kRunLengthNarrowPixels,  // RLE on 1-bit rows narrower than a byte a pixel
  kSizeOverflow,           // row or image sizes wrap 32 bits
  kMasksCut,               // the stream ended inside the bit-field masks
  kMasksUnsupported,       // masks the reader does not take
  kAlphaBitFields,  // compression 6 on 16 or 32 bits: all four masks read
};

// The file and bitmap headers, as stored and as derived. Fields the header
// kind lacks, or that a refusal left unread, are 0.
struct BitmapHeaders {
  // File header: offset of the first stored pixel byte.
  uint32_t pixelOffset = 0;
  // Bitmap header as stored.
  uint32_t headerSize = 0;
  HeaderKind kind = HeaderKind::kInvalid;
  uint32_t storedWidth = 0;
  uint32_t storedHeight = 0;
  uint32_t bitCount = 0;
  uint32_t compression = 0;
  uint32_t xPelsPerMeter = 0;
  uint32_t yPelsPerMeter = 0;

  // Pixels per row, and rows: the magnitude of a negative stored height,
  // which marks rows stored top row first.
  uint32_t width = 0;
  uint32_t height = 0;
  bool topDown = false;

  // Bytes of one stored row and of one row as the reader delivers it, both
  // 4-byte aligned; the stream offset just past the stored pixels.
  uint32_t fileRowBytes = 0;
  uint32_t outRowBytes = 0;
  uint32_t pixelEnd = 0;

  // Colour table, for bit counts up to 8: entries, bytes an entry in the
  // file (3 after a core header, else 4), and where the first one starts.
  uint32_t colorEntries = 0;
  uint32_t colorEntryBytes = 0;
  uint32_t colorTableOffset = 0;

  // Bit-field masks (compression 3 or 6 above 8 bits) and their stream
  // offset; the alpha mask is read here only for compression 6.
  bool hasMasks = false;
  uint32_t maskOffset = 0;
  uint32_t redMask = 0;
  uint32_t greenMask = 0;
  uint32_t blueMask = 0;
  uint32_t alphaMask = 0;
  // 16-bit masks the reader takes: 5-5-5 or 5-6-5; for other bit counts
  // and masks, both false.
  bool masks555 = false;
  bool masks565 = false;

  bool isRunLength() const {
    return compression == kCompressionRle8 || compression == kCompressionRle4;
  }
  bool isCore() const { return kind == HeaderKind::kCore; }
  bool isOs2() const {
    return kind == HeaderKind::kOs2 || kind == HeaderKind::kOs2Short;
  }
};

// Reads the file header, the bitmap header and, for bit fields, the masks
// from the stream's current position (the file's first byte), and judges
// them. Stops at the first refusal with out filled as far as it was read;
// the colour table is left for the caller.
HeaderVerdict readHeaders(HostStream* stream, BitmapHeaders& out);

// Verdicts after which every field is read: the reader opens such headers,
// or the toolkit reads their bit fields itself.
bool headersReadThrough(HeaderVerdict verdict);

}  // namespace qzhost

#endif  // HOST_READING_HEADERREADING_H_
