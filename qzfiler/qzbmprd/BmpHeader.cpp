#include "qzfiler/qzbmprd/BmpHeader.h"

#include "qzfiler/qzbmprd/CheckedMath.h"
#include "qzfiler/qzbmprd/StreamReader.h"

namespace qzbmp {
namespace {

constexpr uint32_t kFileHeaderBytes = 14;
constexpr uint32_t kCoreHeaderBytes = 12;
constexpr uint32_t kShortestHeaderBytes = 16;
constexpr uint32_t kInfoHeaderBytes = 40;
constexpr uint32_t kMaskBytes = 12;
constexpr uint32_t kAlphaMaskBytes = 16;

HeaderKind kindOf(uint32_t headerSize) {
  if (headerSize == kCoreHeaderBytes)
    return HeaderKind::kCore;
  if (headerSize < kShortestHeaderBytes)
    return HeaderKind::kInvalid;
  if (headerSize < kInfoHeaderBytes)
    return HeaderKind::kOs2Short;
  switch (headerSize) {
    case 40:
      return HeaderKind::kInfo;
    case 52:
      return HeaderKind::kV2;
    case 56:
      return HeaderKind::kV3;
    case 64:
      return HeaderKind::kOs2;
    case 108:
      return HeaderKind::kV4;
    case 124:
      return HeaderKind::kV5;
    default:
      return HeaderKind::kOther;
  }
}

bool isSupportedBitCount(uint32_t bitCount) {
  return bitCount == 1 || bitCount == 2 || bitCount == 4 || bitCount == 8 ||
         bitCount == 16 || bitCount == 24 || bitCount == 32;
}

// ((bits + 31) >> 5) << 2 with every step checked.
bool alignedRowBytes(uint32_t width, uint32_t bitsPerPixel, uint32_t& out) {
  uint32_t bits = 0;
  if (!mulU32(width, bitsPerPixel, bits) || !addU32(bits, 31, bits))
    return false;
  out = (bits >> 5) << 2;
  return true;
}

// Row and image sizes, the pixel format of deep pixels and the colour
// table's place; false when a size wraps 32 bits.
bool deriveLayout(BmpHeader& h) {
  if (!alignedRowBytes(h.width, h.bitCount, h.fileRowBytes))
    return false;
  // Palette rows of 2 and 4 bits are expanded to one index a byte; 16- and
  // 24-bit pixels become 4-byte RGBA pixels.
  uint32_t outBits = h.bitCount;
  if (h.bitCount == 2 || h.bitCount == 4)
    outBits = 8;
  else if (h.bitCount == 16 || h.bitCount == 24)
    outBits = 32;
  if (!alignedRowBytes(h.width, outBits, h.outRowBytes))
    return false;
  if (!mulU32(h.fileRowBytes, h.height, h.pixelBytes) ||
      !addU32(h.pixelOffset, h.pixelBytes, h.pixelEnd))
    return false;

  if (h.bitCount == 16)
    h.pixelFormat = PixelFormat::kRgb555;
  else if (h.bitCount == 24)
    h.pixelFormat = PixelFormat::kBgr24;
  else if (h.bitCount == 32)
    h.pixelFormat = PixelFormat::kBgrx32;
  return true;
}

// Writers may leave colorsUsed at 0 to mean a full table; a count above
// the bit depth's is not trusted either.
void placeColorTable(BmpHeader& h) {
  const uint32_t maxEntries = 1u << h.bitCount;
  h.colorEntries = (h.colorsUsed > 0 && h.colorsUsed <= maxEntries)
                       ? h.colorsUsed
                       : maxEntries;
  if (h.isCore()) {
    h.colorEntryBytes = 3;
    h.colorTableOffset = kFileHeaderBytes + kCoreHeaderBytes;
    return;
  }
  h.colorEntryBytes = 4;
  // The table follows the whole header: the stream is already there after
  // a header of 40 bytes or less, a longer one is stepped over.
  h.colorTableOffset = kFileHeaderBytes + h.headerSize;
  h.seekToColorTable = h.headerSize > kInfoHeaderBytes;
}

// The red, green and blue masks, and for alpha bit fields the alpha mask
// after them.
bool readMaskWords(HostStream* stream, BmpHeader& h, bool withAlpha) {
  uint8_t bytes[kAlphaMaskBytes];
  if (!readExact(stream, bytes, withAlpha ? kAlphaMaskBytes : kMaskBytes))
    return false;
  h.redMask = loadU32(bytes);
  h.greenMask = loadU32(bytes + 4);
  h.blueMask = loadU32(bytes + 8);
  if (withAlpha)
    h.alphaMask = loadU32(bytes + 12);
  return true;
}

HeaderResult readMasks(HostStream* stream, BmpHeader& h) {
  if (!readMaskWords(stream, h, false))
    return HeaderResult::kMasksCut;
  const uint32_t red = h.redMask;
  const uint32_t green = h.greenMask;
  const uint32_t blue = h.blueMask;

  if (h.bitCount == 16) {
    if (blue != 0x1F)
      return HeaderResult::kMasksUnsupported;
    if (green == 0x3E0 && red == 0x7C00) {
      h.bitFieldLayout = 1;
      h.pixelFormat = PixelFormat::kRgb555;
    } else if (green == 0x7E0 && (red & 0xFFFF) == 0xF800) {
      h.bitFieldLayout = 2;
      h.pixelFormat = PixelFormat::kRgb565;
    } else {
      return HeaderResult::kMasksUnsupported;
    }
    return HeaderResult::kOk;
  }

  // One matching mask is enough to accept the header.
  if (!((h.bitCount == 32 && red == 0xFF0000) || green == 0xFF00 ||
        blue == 0xFF))
    return HeaderResult::kMasksUnsupported;
  h.bitFieldLayout = 3;
  if (h.bitCount != 32) {
    // 24-bit bit fields are accepted here, but no row of them decodes.
    h.pixelFormat = PixelFormat::kNone;
  } else if (red == 0xFF0000 && green == 0xFF00 && blue == 0xFF) {
    h.pixelFormat = PixelFormat::kBgrx32;
  } else {
    h.pixelFormat = PixelFormat::kMasks32;
    h.channelMasks.red = makeChannelMask(red);
    h.channelMasks.green = makeChannelMask(green);
    h.channelMasks.blue = makeChannelMask(blue);
  }
  return HeaderResult::kOk;
}

}  // namespace

HeaderResult readBmpHeader(HostStream* stream, BmpHeader& h) {
  h = BmpHeader();
  uint8_t fileHeader[kFileHeaderBytes];
  if (!readExact(stream, fileHeader, kFileHeaderBytes))
    return HeaderResult::kFileHeaderCut;
  h.pixelOffset = loadU32(fileHeader + 10);

  // Zero-filled: fields a short OS/2 2.x header leaves out read as 0.
  uint8_t info[kInfoHeaderBytes] = {};
  if (!readExact(stream, info, kCoreHeaderBytes))
    return HeaderResult::kBitmapHeaderCut;
  h.headerSize = loadU32(info);
  h.kind = kindOf(h.headerSize);
  if (h.kind == HeaderKind::kInvalid)
    return HeaderResult::kHeaderSizeInvalid;

  if (h.isCore()) {
    h.storedWidth = loadU16(info + 4);
    h.storedHeight = loadU16(info + 6);
    h.planes = loadU16(info + 8);
    h.bitCount = loadU16(info + 10);
  } else {
    // The table or masks follow the whole header; it must be addressable.
    uint32_t headerEnd = 0;
    if (!addU32(kFileHeaderBytes, h.headerSize, headerEnd))
      return HeaderResult::kHeaderSizeInvalid;
    // Only the first 40 bytes of a longer header are used; a shorter one is
    // read as far as it goes.
    const uint32_t bytes =
        h.headerSize < kInfoHeaderBytes ? h.headerSize : kInfoHeaderBytes;
    stream->seek(kFileHeaderBytes, 0);
    if (!readExact(stream, info, bytes))
      return HeaderResult::kBitmapHeaderCut;
    h.storedWidth = loadU32(info + 4);
    h.storedHeight = loadU32(info + 8);
    h.planes = loadU16(info + 12);
    h.bitCount = loadU16(info + 14);
    h.compression = loadU32(info + 16);
    h.xPelsPerMeter = loadU32(info + 24);
    h.yPelsPerMeter = loadU32(info + 28);
    h.colorsUsed = loadU32(info + 32);
  }

  h.width = h.storedWidth;
  h.height = h.storedHeight;
  // Alpha bit fields are judged like bit fields, so hosts that read them
  // get the layout; the reader refuses them at the end.
  const bool alphaBitFields = h.compression == kAlphaBitFieldsCompression;
  if (h.compression > uint32_t(Compression::kBitFields) && !alphaBitFields)
    return HeaderResult::kCompressionUnknown;
  // A negative stored height marks rows stored top row first. Only the
  // uncompressed and bit-field decoders can walk such data; RLE data is
  // always bottom-up.
  if (!h.isCore() && (h.storedHeight & 0x80000000u) != 0) {
    if (h.isRunLength())
      return HeaderResult::kTopDownRunLength;
    h.topDown = true;
    h.height = 0u - h.storedHeight;
  }
  if (h.width == 0)
    return HeaderResult::kWidthZero;
  if (h.height == 0)
    return HeaderResult::kHeightZero;
  if (!isSupportedBitCount(h.bitCount))
    return HeaderResult::kBitCountUnsupported;
  // The run-length decoders write one palette index a byte: deeper pixels
  // have no palette, and most 1-bit rows are too narrow for the indices.
  if (h.isRunLength() && h.bitCount > 8)
    return HeaderResult::kRunLengthDeepPixels;
  if (!deriveLayout(h))
    return HeaderResult::kSizeOverflow;
  if (h.isRunLength() && h.outRowBytes < h.width)
    return HeaderResult::kRunLengthNarrowPixels;

  if (alphaBitFields && h.bitCount != 16 && h.bitCount != 32)
    return HeaderResult::kCompressionUnknown;
  if (h.bitCount <= 8) {
    placeColorTable(h);
    return HeaderResult::kOk;
  }
  if (h.compression == uint32_t(Compression::kBitFields) || alphaBitFields) {
    h.hasMasks = true;
    h.maskOffset =
        kFileHeaderBytes +
        (h.headerSize < kInfoHeaderBytes ? h.headerSize : kInfoHeaderBytes);
  }
  if (alphaBitFields)
    return readMaskWords(stream, h, true) ? HeaderResult::kAlphaBitFields
                                          : HeaderResult::kMasksCut;
  if (h.hasMasks)
    return readMasks(stream, h);
  return HeaderResult::kOk;
}

}  // namespace qzbmp
