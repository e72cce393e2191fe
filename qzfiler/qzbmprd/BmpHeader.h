// The file and bitmap headers, read from the stream once and judged in one
// pass into a plain struct that the reader opens from and the host toolkit
// uses to explain a refusal.
#ifndef QZFILER_QZBMPRD_BMPHEADER_H_
#define QZFILER_QZBMPRD_BMPHEADER_H_

#include <cstdint>

#include "qzfiler/interfaces/HostStream.h"
#include "qzfiler/qzbmprd/PixelConvert.h"

namespace qzbmp {

enum class Compression : uint32_t {
  kNone = 0,
  kRle8 = 1,
  kRle4 = 2,
  kBitFields = 3,
};
// Red, green, blue and alpha masks: judged like bit fields so that hosts
// can read them, and refused by the reader.
constexpr uint32_t kAlphaBitFieldsCompression = 6;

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

// Why a header is refused, or kOk. The module has no texts; hosts turn
// these into their own, naming the fields the struct holds.
enum class HeaderResult : uint8_t {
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
  kMasksUnsupported,       // masks the decoders do not take
  kAlphaBitFields,  // compression 6 on 16 or 32 bits: all four masks read
};

// Everything open needs, as stored and as derived. Fields the header kind
// lacks are 0.
struct BmpHeader {
  // File header: offset of the first stored pixel byte.
  uint32_t pixelOffset = 0;
  // Bitmap header as stored.
  uint32_t headerSize = 0;
  HeaderKind kind = HeaderKind::kInvalid;
  uint32_t storedWidth = 0;
  uint32_t storedHeight = 0;
  uint32_t planes = 0;
  uint32_t bitCount = 0;
  uint32_t compression = 0;
  uint32_t xPelsPerMeter = 0;
  uint32_t yPelsPerMeter = 0;
  uint32_t colorsUsed = 0;

  // Pixels per row, as stored.
  uint32_t width = 0;
  // Number of rows: the magnitude of a negative stored height.
  uint32_t height = 0;
  // Rows stored top row first (negative stored height in an info header).
  bool topDown = false;

  // Bytes of one stored row and of one decoded row, both 4-byte aligned;
  // outRowBytes is never below fileRowBytes.
  uint32_t fileRowBytes = 0;
  uint32_t outRowBytes = 0;
  // fileRowBytes × height, and the stream offset just past the pixels.
  uint32_t pixelBytes = 0;
  uint32_t pixelEnd = 0;

  // Colour table, for bit counts up to 8: entries to read, bytes an entry
  // in the file (3 after a core header, else 4), and where the first one
  // starts. The stream is there after readBmpHeader unless
  // seekToColorTable says the reader has to seek first.
  uint32_t colorEntries = 0;
  uint32_t colorEntryBytes = 0;
  uint32_t colorTableOffset = 0;
  bool seekToColorTable = false;

  // Bit-field masks (compression 3 or 6 above 8 bits), their stream offset
  // and what they select: 0 none, 1 for 5-5-5, 2 for 5-6-5, 3 for 8-8-8.
  // The alpha mask is read only for compression 6.
  bool hasMasks = false;
  uint32_t maskOffset = 0;
  uint32_t redMask = 0;
  uint32_t greenMask = 0;
  uint32_t blueMask = 0;
  uint32_t alphaMask = 0;
  uint32_t bitFieldLayout = 0;

  // Conversion of 16-, 24- and 32-bit stored pixels.
  PixelFormat pixelFormat = PixelFormat::kNone;
  ChannelMasks channelMasks;

  bool isRunLength() const {
    return compression == uint32_t(Compression::kRle8) ||
           compression == uint32_t(Compression::kRle4);
  }
  bool isCore() const { return kind == HeaderKind::kCore; }
};

// Reads the file header, the bitmap header and, for bit-field images, the
// masks from the stream's current position (the file's first byte), and
// judges them. Stops at the first refusal with header filled as far as it
// was read; the colour table is left for the caller.
HeaderResult readBmpHeader(HostStream* stream, BmpHeader& header);

}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_BMPHEADER_H_
