#include "host/BitmapDecoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "qzfiler/interfaces/Tags.h"

namespace qzhost {
namespace {

constexpr uint32_t kFileHeaderBytes = 14;
constexpr uint32_t kPeekBytes = kFileHeaderBytes + 40;

uint32_t load16(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8;
}

uint32_t load32(const uint8_t* p) {
  return load16(p) | load16(p + 2) << 16;
}

// Row bytes as bitmaps align them: whole 32-bit words.
uint64_t alignedRowBytes(uint64_t width, uint64_t bitsPerPixel) {
  return ((width * bitsPerPixel + 31) >> 5) << 2;
}

bool isReadBitCount(uint32_t bitCount) {
  return bitCount == 1 || bitCount == 2 || bitCount == 4 || bitCount == 8 ||
         bitCount == 16 || bitCount == 24 || bitCount == 32;
}

// The host's guess at why the reader refused a header; empty when the
// fields it can see look fine.
std::string refusalHint(const HeaderFields& h) {
  if (h.isTruncated())
    return "the file ends inside the headers";
  if (h.width == 0 || h.height == 0)
    return "the picture has no pixels";
  if (h.compression == 4)
    return "JPEG-compressed bitmaps are not read";
  if (h.compression == 5)
    return "PNG-compressed bitmaps are not read";
  if (h.compression > 5)
    return "compression " + std::to_string(h.compression) + " is unknown";
  if (!isReadBitCount(h.bitCount))
    return "bit count " + std::to_string(h.bitCount) + " is not read";
  if (h.topDown && (h.compression == 1 || h.compression == 2))
    return "run-length data cannot be stored top-down";
  if (h.bitCount <= 8 && h.fileBytes > 0) {
    const uint64_t entries =
        h.colorsUsed > 0 && h.colorsUsed <= (1u << h.bitCount)
            ? h.colorsUsed
            : (1u << h.bitCount);
    const uint64_t entryBytes = h.headerBytes == 12 ? 3 : 4;
    if (kFileHeaderBytes + uint64_t{h.headerBytes} + entries * entryBytes >
        h.fileBytes)
      return "the file ends inside the colour table";
  }
  return {};
}

const char* tagText(ImageFileReader& reader, unsigned tag) {
  TagValue value;
  value.pointer = nullptr;
  return reader.getTag(tag, &value) ? static_cast<const char*>(value.pointer)
                                    : nullptr;
}

int tagInt(ImageFileReader& reader, unsigned tag, bool* answered = nullptr) {
  TagValue value;
  value.intValue = 0;
  const int ok = reader.getTag(tag, &value);
  if (answered != nullptr)
    *answered = ok != 0;
  return ok ? value.intValue : 0;
}

float tagFloat(ImageFileReader& reader, unsigned tag) {
  TagValue value;
  value.floatValue = 0;
  return reader.getTag(tag, &value) ? value.floatValue : 0.0f;
}

}  // namespace

bool HeaderFields::isTruncated() const {
  const uint32_t need = headerBytes == 12 ? kFileHeaderBytes + 12 : kPeekBytes;
  return bytesPresent < kFileHeaderBytes + 4 || bytesPresent < need;
}

HeaderFields peekHeader(ReadStream& stream) {
  HeaderFields h;
  h.fileBytes = stream.sizeBytes();
  uint8_t bytes[kPeekBytes] = {};
  const int got = stream.read(bytes, kPeekBytes);
  h.bytesPresent = got > 0 ? static_cast<uint32_t>(got) : 0;
  stream.seek(0, 0);
  h.pixelOffset = load32(bytes + 10);
  h.headerBytes = load32(bytes + 14);
  if (h.headerBytes == 12) {
    h.width = load16(bytes + 18);
    h.height = load16(bytes + 20);
    h.bitCount = load16(bytes + 24);
  } else {
    h.width = load32(bytes + 18);
    h.height = load32(bytes + 22);
    if (h.height & 0x80000000u) {
      h.topDown = true;
      h.height = 0u - h.height;
    }
    h.bitCount = load16(bytes + 28);
    h.compression = load32(bytes + 30);
    h.colorsUsed = load32(bytes + 46);
  }
  return h;
}

const char* colourModelName(int photometric) {
  switch (photometric) {
    case qztag::kPhotometricWhiteIsZero:
      return "grey (white is zero)";
    case qztag::kPhotometricBlackIsZero:
      return "grey (black is zero)";
    case qztag::kPhotometricRgb:
      return "RGB";
    case qztag::kPhotometricPalette:
      return "palette";
    default:
      return "unknown";
  }
}

BitmapDecoder::BitmapDecoder(const ModuleLoader& module) : module(module) {}

BitmapDecoder::~BitmapDecoder() {
  close();
}

bool BitmapDecoder::fail(Failure kind, std::string text) {
  failed = kind;
  failText = std::move(text);
  return false;
}

void BitmapDecoder::close() {
  if (current)
    current->close();
  current.reset();
  stream = nullptr;
  colorMap = nullptr;
}

bool BitmapDecoder::open(ReadStream& input) {
  close();
  bitmap = BitmapInfo();
  failed = Failure::kNone;
  failText.clear();
  failRow = 0;

  if (!analyzer)
    analyzer = module.newAnalyzer();
  if (!analyzer)
    return fail(Failure::kModule, "the module made no analyzer");

  // The analyzer reads the signature from wherever the stream stands, so
  // the host opens the stream at its first byte for it and closes it again;
  // the reader opens it on its own.
  if (input.open(0) == 0)
    return fail(Failure::kStream, input.errorText().empty()
                                      ? "the stream did not open"
                                      : input.errorText());
  bitmap.header = peekHeader(input);
  const int isBitmap = analyzer->identify(&input, "BMP");
  input.close();
  if (!input.errorText().empty())
    return fail(Failure::kStream, input.errorText());
  if (isBitmap == 0) {
    std::string text = "not a bitmap (no \"BM\" signature)";
    if (bitmap.header.bytesPresent == 0)
      text += ": the file is empty";
    return fail(Failure::kNotBitmap, text);
  }

  current.reset(analyzer->createReader(&input));
  if (!current)
    return fail(Failure::kModule, "the module made no reader");
  stream = &input;
  if (current->open(0) == 0) {
    const std::string streamError = input.errorText();
    close();
    if (!streamError.empty())
      return fail(Failure::kStream, streamError);
    const std::string hint = refusalHint(bitmap.header);
    return fail(Failure::kHeaderRefused,
                "header refused by the reader" +
                    (hint.empty() ? std::string() : " (" + hint + ")"));
  }
  if (!readTags()) {
    close();
    return false;
  }
  return true;
}

bool BitmapDecoder::readTags() {
  ImageFileReader& reader = *current;
  BitmapInfo& b = bitmap;
  b.width = static_cast<uint32_t>(tagInt(reader, qztag::ImageWidth));
  b.height = static_cast<uint32_t>(tagInt(reader, qztag::ImageLength));
  b.bitsPerSample = tagInt(reader, qztag::BitsPerSample);
  b.samplesPerPixel = tagInt(reader, qztag::SamplesPerPixel);
  b.photometric = tagInt(reader, qztag::PhotometricInterpretation);
  const char* compression = tagText(reader, qztag::Compression);
  b.compression = compression != nullptr ? compression : "";
  b.xResolution = tagFloat(reader, qztag::XResolution);
  b.yResolution = tagFloat(reader, qztag::YResolution);
  TagValue map;
  map.pointer = nullptr;
  reader.getTag(qztag::ColorMap, &map);
  colorMap = static_cast<const uint8_t*>(map.pointer);
  b.hasColorMap = colorMap != nullptr;

  // Only compressed and bit-field images answer the decoded row size, and
  // exactly those deliver the bottom row first.
  bool answered = false;
  const uint32_t tagRowBytes = static_cast<uint32_t>(
      tagInt(reader, qztag::DecodedRowBytesTag, &answered));
  b.rowsBottomUp =
      answered || b.compression == "BI_RLE8" || b.compression == "BI_RLE4";

  if (static_cast<uint64_t>(b.width) * b.height > maxPixels)
    return fail(Failure::kTooLarge,
                "a picture of " + std::to_string(b.width) + " x " +
                    std::to_string(b.height) +
                    " pixels is larger than this host reads");

  const uint64_t outBits =
      b.bitsPerSample == 1 ? 1 : (b.samplesPerPixel == 1 ? 8 : 32);
  uint64_t rowBytes = alignedRowBytes(b.width, outBits);
  rowBytes = std::max<uint64_t>(rowBytes, tagRowBytes);
  // An uncompressed palette row first receives the whole stored row.
  if (b.header.bitCount <= 8 && b.header.width == b.width)
    rowBytes = std::max(rowBytes, alignedRowBytes(b.width, b.header.bitCount));
  b.decodedRowBytes = static_cast<uint32_t>(rowBytes);
  return true;
}

void BitmapDecoder::expandRow(const uint8_t* row, uint8_t* rgba) const {
  const uint32_t width = bitmap.width;
  if (bitmap.bitsPerSample == 1) {
    // 1-bit rows stay packed, leftmost pixel in the top bit; they carry no
    // colour map, only which of the two values is black.
    const bool zeroIsWhite =
        bitmap.photometric == qztag::kPhotometricWhiteIsZero;
    for (uint32_t x = 0; x < width; ++x) {
      const bool set = (row[x >> 3] >> (7 - (x & 7))) & 1;
      const uint8_t v = (set != zeroIsWhite) ? 255 : 0;
      uint8_t* px = rgba + size_t{4} * x;
      px[0] = px[1] = px[2] = v;
      px[3] = 255;
    }
  } else if (bitmap.samplesPerPixel == 1) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t i = row[x];
      uint8_t* px = rgba + size_t{4} * x;
      if (colorMap != nullptr) {
        // Colour-map entries are blue, green, red.
        const uint8_t* entry = colorMap + size_t{3} * i;
        px[0] = entry[2];
        px[1] = entry[1];
        px[2] = entry[0];
      } else {
        px[0] = px[1] = px[2] = static_cast<uint8_t>(i);
      }
      px[3] = 255;
    }
  } else {
    std::memcpy(rgba, row, size_t{width} * 4);
  }
}

std::string BitmapDecoder::rowFailureText(uint32_t row) const {
  const std::string where =
      "row " + std::to_string(row) + " of " + std::to_string(bitmap.height);
  const HeaderFields& h = bitmap.header;
  if (bitmap.compression == "BI_RLE8" || bitmap.compression == "BI_RLE4")
    return "pixel data ends early or cannot be decoded at " + where;
  const uint64_t pixelEnd =
      uint64_t{h.pixelOffset} + alignedRowBytes(h.width, h.bitCount) * h.height;
  if (h.fileBytes > 0 && h.fileBytes >= pixelEnd)
    return "the reader could not decode " + where +
           " though the pixel data is all present";
  return "pixel data ends early at " + where;
}

bool BitmapDecoder::readPicture(RgbaPicture& out, Transfer how) {
  if (!current)
    return failed != Failure::kNone ? false
                                    : fail(Failure::kModule, "no open reader");
  const uint32_t width = bitmap.width;
  const uint32_t height = bitmap.height;
  const size_t rowBytes = bitmap.decodedRowBytes;
  const size_t rgbaRowBytes = size_t{width} * 4;
  try {
    out.width = width;
    out.height = height;
    out.rgba.assign(rgbaRowBytes * height, 0);

    if (how == Transfer::kRows) {
      // Slack past the row guards against a reader that writes its stored
      // row size rather than the decoded one.
      std::vector<uint8_t> row(rowBytes + 16, 0);
      for (uint32_t i = 0; i < height; ++i) {
        if (current->readRow(i, row.data()) == 0) {
          failRow = i + 1;
          if (!stream->errorText().empty())
            return fail(Failure::kStream, stream->errorText());
          return fail(Failure::kPixelsEnded, rowFailureText(i + 1));
        }
        const uint32_t y = bitmap.rowsBottomUp ? height - 1 - i : i;
        expandRow(row.data(), out.rgba.data() + y * rgbaRowBytes);
      }
      return true;
    }

    // readImage lays the delivered rows from the end of the buffer back, so
    // uncompressed pictures land bottom row first and the others top first.
    std::vector<uint8_t> image(rowBytes * height + 16, 0);
    if (current->readImage(0, image.data()) == 0) {
      if (!stream->errorText().empty())
        return fail(Failure::kStream, stream->errorText());
      return fail(Failure::kPixelsEnded,
                  "pixel data ends early (the whole-image read failed)");
    }
    for (uint32_t y = 0; y < height; ++y) {
      const uint32_t at = bitmap.rowsBottomUp ? y : height - 1 - y;
      expandRow(image.data() + size_t{at} * rowBytes,
                out.rgba.data() + y * rgbaRowBytes);
    }
    return true;
  } catch (const std::bad_alloc&) {
    return fail(Failure::kTooLarge, "not enough memory for a picture of " +
                                        std::to_string(width) + " x " +
                                        std::to_string(height) + " pixels");
  }
}

}  // namespace qzhost
