#include "qzfiler/qzbmprd/BmpFileReader.h"

#include <cstddef>
#include <new>

#include "qzfiler/interfaces/Tags.h"
#include "qzfiler/qzbmprd/StreamReader.h"

namespace qzbmp {

static_assert(kColorTableBytes == 256 * 3,
              "the colour table holds the largest palette, 3 bytes an entry");

// A common last-level cache: an image filling it evicts its own first rows.
constexpr size_t kWriteAroundBytes = size_t{32} << 20;

BmpFileReader::BmpFileReader(HostStream* stream)
    : stream(stream), input(stream) {}

BmpFileReader::~BmpFileReader() {
  close();
  // A reader whose stream never opened holds no buffers; this is defensive.
  releaseBuffers();
}

void BmpFileReader::releaseBuffers() {
  input.release();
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
  if (readBmpHeader(stream, header) != HeaderResult::kOk)
    return false;
  rowOrder = header.compression != 0 ? 2 : 0;
  if (header.bitCount <= 8) {
    if (!readColorTable())
      return false;
  } else {
    photometric = 2;
  }

  // Bottom-up uncompressed rows and top-down bit-field rows are delivered
  // in reverse stored order, so they are read backwards from the end.
  const bool uncompressed = header.compression == 0;
  const bool backwards = uncompressed != header.topDown;
  dataStart = backwards ? header.pixelEnd : header.pixelOffset;
  const bool forward =
      header.isRunLength() || (header.bitCount > 8 && !backwards);
  if (!input.allocate(header, forward, header.isRunLength()))
    return false;
  kernels = chooseRowKernels(header, cpuFeatures());

  switch (static_cast<Compression>(header.compression)) {
    case Compression::kNone:
      decoder = &uncompressedRows;
      break;
    case Compression::kRle8:
      decoder = &rle8Rows;
      break;
    case Compression::kRle4:
      decoder = &rle4Rows;
      break;
    case Compression::kBitFields:
      decoder = &bitFieldRows;
      break;
  }
  return true;
}

bool BmpFileReader::readColorTable() {
  colorTable = new (std::nothrow) uint8_t[kColorTableBytes]();
  if (colorTable == nullptr)
    return false;

  const uint32_t tableBytes = 3 * header.colorEntries;
  if (header.isCore()) {
    if (!readExact(stream, colorTable, tableBytes))
      return false;
  } else {
    if (header.seekToColorTable)
      stream->seek(header.colorTableOffset, 0);
    for (uint32_t offset = 0; offset < tableBytes; offset += 3) {
      if (!readExact(stream, colorTable + offset, 3))
        return false;
      stream->seek(1, 1);
    }
  }

  if (header.bitCount == 1) {
    // A table of one entry compares it with the zero-filled second entry.
    photometric = colorTable[0] < colorTable[3] ? 1 : 0;
    delete[] colorTable;
    colorTable = nullptr;
  } else {
    photometric = 3;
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
  if (!ready || buffer == nullptr || row >= header.height)
    return 0;
  if (row == 0) {
    restarted = true;
    rowsRequested = 0;
    input.restart(dataStart);
    decoder->restart();
  } else if (!restarted) {
    // Nothing is positioned until row 0 has restarted the image.
    return 0;
  }
  // Repeated row numbers still step through the stored rows; once height
  // rows were asked for, the next ones would come from outside the pixels.
  if (rowsRequested >= header.height)
    return 0;
  ++rowsRequested;
  return decoder->decodeRow(row, buffer);
}

int BmpFileReader::readImage(int, unsigned char* buffer) {
  if (!ready || buffer == nullptr)
    return 0;
  if (rawTransfer != 0) {
    // The stored rows as they lie in the file, wherever row reads have
    // left position. open checked that fileRowBytes × height does not wrap.
    stream->seek(header.pixelOffset, 0);
    return readExact(stream, buffer, header.pixelBytes) ? 1 : 0;
  }
  const uint32_t height = header.height;
  const size_t imageBytes =
      size_t{header.outRowBytes} * height + header.pixelBytes;
  const RowStores stores = imageBytes >= kWriteAroundBytes
                               ? RowStores::kWriteAround
                               : RowStores::kCached;
  uncompressedRows.setRowStores(stores);
  bitFieldRows.setRowStores(stores);
  int ok = 1;
  for (uint32_t i = 0; ok != 0 && i < height; ++i) {
    unsigned char* row = buffer + size_t{height - 1 - i} * header.outRowBytes;
    ok = readRow(i, row);
  }
  // readRow calls of the host's own keep their rows in cache.
  uncompressedRows.setRowStores(RowStores::kCached);
  bitFieldRows.setRowStores(RowStores::kCached);
  return ok;
}

int BmpFileReader::getTag(unsigned tag, TagValue* value) {
  if (!ready || value == nullptr)
    return 0;
  switch (tag) {
    case qztag::ImageWidth:
      value->intValue = static_cast<int32_t>(header.width);
      return 1;
    case qztag::ImageLength:
      value->intValue = static_cast<int32_t>(header.height);
      return 1;
    case qztag::BitsPerSample:
      value->intValue = header.bitCount == 1 ? 1 : 8;
      return 1;
    case qztag::Compression:
      value->pointer = header.compression == 1   ? "BI_RLE8"
                       : header.compression == 2 ? "BI_RLE4"
                       : header.compression == 4 ? "BI_JPEG"
                                                 : "UNCOMPRESSED";
      return 1;
    case qztag::PhotometricInterpretation:
      value->intValue = photometric;
      return 1;
    case qztag::Orientation:
      value->intValue = 0;
      return 1;
    case qztag::SamplesPerPixel:
      value->intValue = header.bitCount < 16 ? 1 : 3;
      return 1;
    case qztag::XResolution:
      value->floatValue =
          static_cast<float>(static_cast<double>(header.xPelsPerMeter) * 0.01);
      return 1;
    case qztag::YResolution:
      value->floatValue =
          static_cast<float>(static_cast<double>(header.yPelsPerMeter) * 0.01);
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
      if (header.compression == 0)
        return 0;
      value->intValue = static_cast<int32_t>(header.outRowBytes);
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
      value->intValue != qztag::kRawTransferRequest ||
      header.compression != 0 || header.bitCount == 2 || header.bitCount == 4 ||
      header.topDown)
    return 0;
  rawTransfer = 1;
  return 1;
}

}  // namespace qzbmp
