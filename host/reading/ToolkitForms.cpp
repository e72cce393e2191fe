// The pictures the reader does not read and the toolkit reads whole: 64-bit
// pixels (stored rows, each through WidePixels), a JPEG or PNG file where
// the pixels would be (EmbeddedPicture), and OS/2's 24-bit run-length codes
// (RunLengthDrawing). Each is chosen at open from the headers the toolkit
// read, and read through the same one copy of them.
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "host/reading/BitmapDecoder.h"
#include "host/reading/EmbeddedPicture.h"
#include "host/reading/RunLengthDrawing.h"
#include "qzfiler/interfaces/Tags.h"

namespace qzhost {
namespace {

// Where an info header keeps the size of the stored pixels (a JPEG's or
// PNG's length), from the file's start.
constexpr uint32_t kImageSizeAt = 14 + 20;
// Embedded data read a block at a time, and the most held of a stream
// whose length is not known.
constexpr size_t kEmbeddedBlockBytes = size_t{1} << 20;
constexpr uint64_t kMaxEmbeddedBytes = uint64_t{1} << 30;

// Windows headers (not core, not OS/2 2.x) hold the fields these forms need.
bool isWindowsHeader(const BitmapHeaders& h) {
  return !h.isCore() && !h.isOs2() && h.headerSize >= 40;
}

}  // namespace

bool BitmapDecoder::chooseOtherForm(HeaderVerdict verdict,
                                    std::string& refusal) {
  BitmapInfo& b = bitmap;
  BitmapHeaders& h = b.header;
  const bool sized = h.width != 0 && h.storedHeight != 0;
  if (verdict == HeaderVerdict::kCompressionUnknown && sized && h.isOs2() &&
      h.compression == kCompressionJpeg && h.bitCount == 24 &&
      (h.storedHeight & 0x80000000u) == 0) {
    b.toolkitForm = ToolkitForm::kRunLength24;
    b.readPathReason = "OS/2 RLE24";
    b.compression = "BI_RLE24";
  } else if (verdict == HeaderVerdict::kCompressionUnknown && sized &&
             isWindowsHeader(h) &&
             (h.compression == kCompressionJpeg ||
              h.compression == kCompressionPng)) {
    const bool png = h.compression == kCompressionPng;
    if (!decodesEmbedded(png ? EmbeddedFormat::kPng : EmbeddedFormat::kJpeg))
      return false;
    // The embedded file draws its own rows; the sign of the height says
    // nothing of them.
    if ((h.storedHeight & 0x80000000u) != 0)
      h.height = 0u - h.storedHeight;
    b.toolkitForm = png ? ToolkitForm::kPng : ToolkitForm::kJpeg;
    b.readPathReason = png ? "PNG inside the bitmap" : "JPEG inside the bitmap";
    b.compression = png ? "BI_PNG" : "BI_JPEG";
    if (png) {
      // The PNG's own header says whether it has an alpha channel (a
      // transparent palette entry shows only as it decodes).
      uint8_t ihdr[26];
      if (readAt(stream, h.pixelOffset, ihdr, sizeof ihdr) &&
          (ihdr[25] & 4) != 0)
        b.alpha = AlphaState::kPresent;
    }
  } else if (verdict == HeaderVerdict::kBitCountUnsupported &&
             h.bitCount == 64 && h.compression == kCompressionNone &&
             isWindowsHeader(h)) {
    const uint64_t rowBytes = uint64_t{h.width} * 8;
    const uint64_t end = h.pixelOffset + rowBytes * h.height;
    if (rowBytes > UINT32_MAX || end > UINT32_MAX) {
      refusal = headerRefusalText(HeaderVerdict::kSizeOverflow, h, b.size);
      return false;
    }
    h.fileRowBytes = static_cast<uint32_t>(rowBytes);
    h.outRowBytes = h.width * 4;
    h.pixelEnd = static_cast<uint32_t>(end);
    b.toolkitForm = ToolkitForm::kWidePixels;
    b.sixteenBitSamples = sixteenBitSamples;
    b.readPathReason = "64-bit pixels";
    b.compression = "UNCOMPRESSED";
    b.alpha = AlphaState::kPresent;
  } else {
    return false;
  }
  b.readPath = ReadPath::kToolkit;
  b.width = h.width;
  b.height = h.height;
  b.bitsPerSample = 8;
  b.samplesPerPixel = 3;
  b.photometric = qztag::kPhotometricRgb;
  b.xResolution =
      static_cast<float>(static_cast<double>(h.xPelsPerMeter) * 0.01);
  b.yResolution =
      static_cast<float>(static_cast<double>(h.yPelsPerMeter) * 0.01);
  b.hasColorMap = false;
  b.rowsBottomUp = false;
  const PixelKind kind = b.pixelKind();
  b.decodedRowBytes = h.width * (kind == PixelKind::kRgba16 ? 8
                                 : kind == PixelKind::kRgba ? 4
                                                            : 3);
  // Stored rows the file's end cuts off are known now; codes and embedded
  // files show their end only as they are decoded.
  if (b.toolkitForm == ToolkitForm::kWidePixels)
    b.rowsCut = rowsCutByFileEnd(h, b.size);
  return true;
}

bool BitmapDecoder::readsWhole() const {
  const ToolkitForm form = bitmap.toolkitForm;
  return drawsDeltas ||
         (bitmap.readPath == ReadPath::kToolkit &&
          (form == ToolkitForm::kJpeg || form == ToolkitForm::kPng ||
           form == ToolkitForm::kRunLength24));
}

bool BitmapDecoder::readWholePicture(Picture& out, bool partial) {
  if (drawsDeltas)
    return readDrawnPicture(out, partial);
  if (bitmap.toolkitForm != ToolkitForm::kRunLength24)
    return readEmbeddedPicture(out, partial);
  const uint64_t limit = bitmap.size.known ? bitmap.size.bytes : UINT64_MAX;
  const DrawnEnd end = drawRunLength24(stream, bitmap.header, limit, out);
  return finishDrawn(out, partial, end, 0);
}

// The embedded file's bytes: as many as the header's image size says, or
// to the end of the input, as far as they are there.
bool BitmapDecoder::readEmbeddedBytes(std::vector<uint8_t>& data) {
  const BitmapHeaders& h = bitmap.header;
  uint8_t sizeField[4];
  const uint32_t stated =
      readAt(stream, kImageSizeAt, sizeField, 4) ? loadLe32(sizeField) : 0;
  uint64_t want = kMaxEmbeddedBytes;
  if (bitmap.size.known)
    want = bitmap.size.bytes > h.pixelOffset ? bitmap.size.bytes - h.pixelOffset
                                             : 0;
  if (stated != 0)
    want = std::min<uint64_t>(want, stated);
  if (stream.seek(h.pixelOffset, 0) == 0 && want > 0)
    return fail(Failure::kStream,
                stream.errorText().empty()
                    ? "cannot reach byte " + std::to_string(h.pixelOffset)
                    : stream.errorText());
  try {
    while (data.size() < want) {
      const size_t at = data.size();
      const size_t step = static_cast<size_t>(
          std::min<uint64_t>(want - at, kEmbeddedBlockBytes));
      data.resize(at + step);
      const int got =
          stream.read(data.data() + at, static_cast<unsigned>(step));
      if (!stream.errorText().empty())
        return fail(Failure::kStream, stream.errorText());
      data.resize(at + static_cast<size_t>(std::max(got, 0)));
      if (got <= 0)
        break;
    }
  } catch (const std::bad_alloc&) {
    return fail(Failure::kTooLarge, "not enough memory for the " +
                                        bitmap.readPathReason + " (" +
                                        std::to_string(want) + " bytes)");
  }
  return true;
}

bool BitmapDecoder::readEmbeddedPicture(Picture& out, bool partial) {
  std::vector<uint8_t> data;
  if (!readEmbeddedBytes(data))
    return false;
  const EmbeddedFormat format = bitmap.toolkitForm == ToolkitForm::kPng
                                    ? EmbeddedFormat::kPng
                                    : EmbeddedFormat::kJpeg;
  std::string why;
  const EmbeddedEnd end = decodeEmbedded(format, data.data(), data.size(),
                                         bitmap.width, bitmap.height, out, why);
  out.meta = meta;
  switch (end) {
    case EmbeddedEnd::kWhole:
      return true;
    case EmbeddedEnd::kNoMemory:
      return fail(Failure::kTooLarge, why);
    case EmbeddedEnd::kRefused:
      return fail(Failure::kHeaderRefused, why);
    case EmbeddedEnd::kCut:
      break;
  }
  const std::string rows = missingRowsText(out.missingRows(), bitmap.height);
  if (partial && partialNeedsARow && out.rowsPresent() == 0)
    return fail(Failure::kNothingArrived,
                "nothing of the picture arrived: " + why + ": " + rows);
  return fail(Failure::kPixelsEnded, why + ": " + rows);
}

}  // namespace qzhost
