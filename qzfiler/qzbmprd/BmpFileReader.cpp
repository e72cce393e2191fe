#include "qzfiler/qzbmprd/BmpFileReader.h"

#include <cstddef>
#include <new>

#include "qzfiler/interfaces/Tags.h"
#include "qzfiler/qzbmprd/CheckedMath.h"
#include "qzfiler/qzbmprd/StreamReader.h"

namespace qzbmp {
namespace {

constexpr uint32_t kFileHeaderBytes = 14;
constexpr uint32_t kCoreHeaderBytes = 12;
constexpr uint32_t kInfoHeaderBytes = 40;
constexpr uint32_t kMaskBytes = 12;

static_assert(kColorTableBytes == 256 * 3,
              "the colour table holds the largest palette, 3 bytes an entry");

// Info headers whose colour table follows the whole header rather than its
// first 40 bytes.
bool isLargerKnownHeader(uint32_t headerSize) {
  return headerSize == 52 || headerSize == 56 || headerSize == 64 ||
         headerSize == 108 || headerSize == 124;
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

}  // namespace

BmpFileReader::BmpFileReader(HostStream* stream) : stream(stream) {}

BmpFileReader::~BmpFileReader() {
  close();
  // A reader whose stream never opened holds no buffers; this is defensive.
  releaseBuffers();
}

void BmpFileReader::releaseBuffers() {
  delete[] chunk;
  chunk = nullptr;
  cursor = nullptr;
  rowScratch = nullptr;
  delete[] colorTable;
  colorTable = nullptr;
}

int BmpFileReader::open(int mode) {
  if (mode != 0 || openAttempted)
    return 0;
  openAttempted = true;
  streamOpened = stream->open(0);
  if (streamOpened == 0)
    return 0;
  if (!readHeaders())
    return 0;
  streamNotify();
  ready = true;
  return 1;
}

bool BmpFileReader::readHeaders() {
  uint8_t fileHeader[kFileHeaderBytes];
  if (!readExact(stream, fileHeader, kFileHeaderBytes))
    return false;
  const uint32_t pixelOffset = loadU32(fileHeader + 10);

  uint8_t info[kInfoHeaderBytes];
  if (!readExact(stream, info, kCoreHeaderBytes))
    return false;
  const uint32_t headerSize = loadU32(info);
  const bool coreHeader = headerSize == kCoreHeaderBytes;
  uint32_t storedHeight = 0;
  if (coreHeader) {
    width = loadU16(info + 4);
    storedHeight = loadU16(info + 6);
    planes = loadU16(info + 8);
    bitCount = loadU16(info + 10);
    compression = 0;
    xPelsPerMeter = 0;
    yPelsPerMeter = 0;
    colorsUsed = 0;
  } else {
    // Only the first 40 bytes of any other header size are used.
    stream->seek(kFileHeaderBytes, 0);
    if (!readExact(stream, info, kInfoHeaderBytes))
      return false;
    width = loadU32(info + 4);
    storedHeight = loadU32(info + 8);
    planes = loadU16(info + 12);
    bitCount = loadU16(info + 14);
    compression = loadU32(info + 16);
    xPelsPerMeter = loadU32(info + 24);
    yPelsPerMeter = loadU32(info + 28);
    colorsUsed = loadU32(info + 32);
  }

  // A negative stored height marks rows stored top row first. Only the
  // uncompressed and bit-field decoders can walk such data; RLE data is
  // always bottom-up, so a top-down RLE header is refused.
  height = storedHeight;
  if (!coreHeader && (storedHeight & 0x80000000u) != 0) {
    if (compression != 0 && compression != 3)
      return false;
    topDown = true;
    height = 0u - storedHeight;
  }

  if (width == 0 || height == 0 || compression > 3)
    return false;
  if (!isSupportedBitCount(bitCount))
    return false;
  rowOrder = compression != 0 ? 2 : 0;

  if (!deriveLayout(pixelOffset))
    return false;

  bitFieldLayout = 0;
  if (bitCount <= 8) {
    if (!readColorTable(headerSize, coreHeader))
      return false;
  } else {
    photometric = 2;
    if (compression == 3 && !readMasks())
      return false;
  }

  uint32_t rows = kChunkLimitBytes / fileRowBytes;
  if (rows == 0)
    rows = 1;
  else if (rows > height)
    rows = height;
  chunkBytes = rows * fileRowBytes;

  // One allocation holds the chunk, room for the forward refill to read
  // behind unread bytes instead of moving them, and the run-length scratch
  // row. Very wide rows get the chunk alone, as sized above.
  const bool forward = compression == 1 || compression == 2 ||
                       (bitCount > 8 && (compression == 3) != topDown);
  chunkCapacity = chunkBytes;
  size_t bytes = chunkBytes;
  if (forward && chunkBytes <= kChunkLimitBytes) {
    chunkCapacity = size_t{2} * chunkBytes;
    bytes = chunkCapacity + kRunSlack;
  }
  const bool scratch = (compression == 1 || compression == 2) &&
                       outRowBytes <= kScratchRowLimitBytes;
  if (scratch)
    bytes = chunkCapacity + kRunSlack + outRowBytes + kRunSlack;
  // Zero-filled: wide run copies may load slack bytes past the input they
  // use (never delivering them), and those bytes are then defined.
  chunk = new (std::nothrow) uint8_t[bytes]();
  if (chunk == nullptr)
    return false;
  rowScratch = scratch ? chunk + chunkCapacity + kRunSlack : nullptr;
  return true;
}

bool BmpFileReader::deriveLayout(uint32_t pixelOffset) {
  if (!alignedRowBytes(width, bitCount, fileRowBytes))
    return false;
  // Palette rows of 2 and 4 bits are expanded to one index a byte; 16- and
  // 24-bit pixels become 4-byte RGBA pixels.
  uint32_t outBits = bitCount;
  if (bitCount == 2 || bitCount == 4)
    outBits = 8;
  else if (bitCount == 16 || bitCount == 24)
    outBits = 32;
  if (!alignedRowBytes(width, outBits, outRowBytes))
    return false;
  // The run-length decoders write one byte a pixel.
  if ((compression == 1 || compression == 2) && outRowBytes < width)
    return false;

  uint32_t pixelBytes = 0;
  uint32_t pixelEnd = 0;
  if (!mulU32(fileRowBytes, height, pixelBytes) ||
      !addU32(pixelOffset, pixelBytes, pixelEnd))
    return false;

  // Bottom-up uncompressed rows and top-down bit-field rows are delivered
  // in reverse stored order, so they are read backwards from the end.
  position = pixelOffset;
  pixelStart = pixelOffset;
  const bool backwards = (compression == 0) != topDown;
  dataStart = backwards ? pixelEnd : pixelOffset;

  if (bitCount == 16)
    pixelFormat = PixelFormat::kRgb555;
  else if (bitCount == 24)
    pixelFormat = PixelFormat::kBgr24;
  else if (bitCount == 32)
    pixelFormat = PixelFormat::kBgrx32;
  return true;
}

bool BmpFileReader::readColorTable(uint32_t headerSize, bool coreHeader) {
  // Writers may leave colorsUsed at 0 to mean a full table; a count above
  // the bit depth's is not trusted either.
  const uint32_t maxEntries = 1u << bitCount;
  const uint32_t entries =
      (colorsUsed > 0 && colorsUsed <= maxEntries) ? colorsUsed : maxEntries;
  const uint32_t tableBytes = 3 * entries;

  colorTable = new (std::nothrow) uint8_t[kColorTableBytes]();
  if (colorTable == nullptr)
    return false;

  if (coreHeader) {
    if (!readExact(stream, colorTable, tableBytes))
      return false;
  } else {
    if (isLargerKnownHeader(headerSize))
      stream->seek(kFileHeaderBytes + headerSize, 0);
    for (uint32_t offset = 0; offset < tableBytes; offset += 3) {
      if (!readExact(stream, colorTable + offset, 3))
        return false;
      stream->seek(1, 1);
    }
  }

  if (bitCount == 1) {
    // A table of one entry compares it with the zero-filled second entry.
    photometric = colorTable[0] < colorTable[3] ? 1 : 0;
    delete[] colorTable;
    colorTable = nullptr;
  } else {
    photometric = 3;
  }
  return true;
}

bool BmpFileReader::readMasks() {
  uint8_t bytes[kMaskBytes];
  if (!readExact(stream, bytes, kMaskBytes))
    return false;
  const uint32_t red = loadU32(bytes);
  const uint32_t green = loadU32(bytes + 4);
  const uint32_t blue = loadU32(bytes + 8);

  if (bitCount == 16) {
    if (blue != 0x1F)
      return false;
    if (green == 0x3E0 && red == 0x7C00) {
      bitFieldLayout = 1;
      pixelFormat = PixelFormat::kRgb555;
    } else if (green == 0x7E0 && (red & 0xFFFF) == 0xF800) {
      bitFieldLayout = 2;
      pixelFormat = PixelFormat::kRgb565;
    } else {
      return false;
    }
    return true;
  }

  // One matching mask is enough to accept the header.
  if (!((bitCount == 32 && red == 0xFF0000) || green == 0xFF00 || blue == 0xFF))
    return false;
  bitFieldLayout = 3;
  if (bitCount != 32) {
    // 24-bit bit fields are accepted here, but no row of them decodes.
    pixelFormat = PixelFormat::kNone;
  } else if (red == 0xFF0000 && green == 0xFF00 && blue == 0xFF) {
    pixelFormat = PixelFormat::kBgrx32;
  } else {
    pixelFormat = PixelFormat::kMasks32;
    masks.red = makeChannelMask(red);
    masks.green = makeChannelMask(green);
    masks.blue = makeChannelMask(blue);
  }
  return true;
}

void BmpFileReader::close() {
  ready = false;
  if (streamOpened == 0)
    return;
  stream->close();
  streamOpened = 0;
  releaseBuffers();
}

int BmpFileReader::streamStatus() {
  return stream->status();
}

void BmpFileReader::streamNotify() {
  stream->notify();
}

int BmpFileReader::readRow(unsigned row, unsigned char* buffer) {
  if (!ready || buffer == nullptr || row >= height)
    return 0;
  if (row == 0) {
    restarted = true;
    rowsRequested = 0;
    position = dataStart;
    available = 0;
    cursor = chunk;
    pendingCount = 0;
    moreInput = 1;
    stream->seek(dataStart, 0);
  } else if (!restarted) {
    // Nothing is positioned until row 0 has restarted the image.
    return 0;
  }
  // Repeated row numbers still step through the stored rows; once height
  // rows were asked for, the next ones would come from outside the pixels.
  if (rowsRequested >= height)
    return 0;
  ++rowsRequested;
  switch (compression) {
    case 0:
      return uncompressedRow(row, buffer);
    case 1:
      return rle8Row(buffer);
    case 2:
      return rle4Row(buffer);
    case 3:
      return bitFieldRow(row, buffer);
    default:
      return 0;
  }
}

int BmpFileReader::readImage(int, unsigned char* buffer) {
  if (!ready || buffer == nullptr)
    return 0;
  if (rawTransfer != 0) {
    // The stored rows as they lie in the file, wherever row reads have
    // left position. open checked that fileRowBytes × height does not wrap.
    stream->seek(pixelStart, 0);
    return readExact(stream, buffer, fileRowBytes * height) ? 1 : 0;
  }
  for (uint32_t i = 0; i < height; ++i) {
    unsigned char* row = buffer + size_t{height - 1 - i} * outRowBytes;
    if (readRow(i, row) == 0)
      return 0;
  }
  return 1;
}

int BmpFileReader::getTag(unsigned tag, TagValue* value) {
  if (!ready || value == nullptr)
    return 0;
  switch (tag) {
    case qztag::ImageWidth:
      value->intValue = static_cast<int32_t>(width);
      return 1;
    case qztag::ImageLength:
      value->intValue = static_cast<int32_t>(height);
      return 1;
    case qztag::BitsPerSample:
      value->intValue = bitCount == 1 ? 1 : 8;
      return 1;
    case qztag::Compression:
      value->pointer = compression == 1   ? "BI_RLE8"
                       : compression == 2 ? "BI_RLE4"
                       : compression == 4 ? "BI_JPEG"
                                          : "UNCOMPRESSED";
      return 1;
    case qztag::PhotometricInterpretation:
      value->intValue = photometric;
      return 1;
    case qztag::Orientation:
      value->intValue = 0;
      return 1;
    case qztag::SamplesPerPixel:
      value->intValue = bitCount < 16 ? 1 : 3;
      return 1;
    case qztag::XResolution:
      value->floatValue =
          static_cast<float>(static_cast<double>(xPelsPerMeter) * 0.01);
      return 1;
    case qztag::YResolution:
      value->floatValue =
          static_cast<float>(static_cast<double>(yPelsPerMeter) * 0.01);
      return 1;
    case qztag::ResolutionUnit:
      value->intValue = qztag::kResolutionUnitCentimetre;
      return 1;
    case qztag::ColorMap:
      value->pointer = colorTable;
      return 1;
    case qztag::PrivateTag16650:
      value->intValue = 2;
      return 1;
    case qztag::DecodedRowBytesTag:
      if (compression == 0)
        return 0;
      value->intValue = static_cast<int32_t>(outRowBytes);
      return 1;
    default:
      return 0;
  }
}

int BmpFileReader::setTag(unsigned tag, const TagValue* value) {
  if (!ready || value == nullptr)
    return 0;
  // Raw transfer hands over the stored rows as they lie in the file, which
  // only makes sense for bottom-up uncompressed rows that need no expansion.
  if (tag != qztag::RawTransferTag ||
      value->intValue != qztag::kRawTransferRequest || compression != 0 ||
      bitCount == 2 || bitCount == 4 || topDown)
    return 0;
  rawTransfer = 1;
  return 1;
}

}  // namespace qzbmp
