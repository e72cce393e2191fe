#include "host/reading/BitmapDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "host/files/MemoryStream.h"
#include "host/reading/RunLengthDrawing.h"
#include "host/reading/RunLengthScan.h"
#include "host/reading/StoredRowReader.h"
#include "host/reading/WidePixels.h"
#include "qzfiler/interfaces/Tags.h"

#if defined(__SSE2__) && !defined(QZBMP_NO_VECTOR)
#define QZHOST_HAVE_SSE2 1
#include <emmintrin.h>
#endif

namespace qzhost {
namespace {

// Slack past the row guards against a reader that writes its stored row
// size rather than the decoded one.
constexpr size_t kRowSlack = 16;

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

std::string picSize(uint32_t width, uint32_t height) {
  return std::to_string(width) + " × " + std::to_string(height);
}

// Embedded colour profiles larger than this are left out.
constexpr uint32_t kMaxProfileBytes = uint32_t{64} << 20;
// V5 header fields the toolkit reads, from the start of the bitmap header.
constexpr uint32_t kFileHeaderBytes = 14;
constexpr uint32_t kAlphaMaskAt = 52;
constexpr uint32_t kColourSpaceAt = 56;
constexpr uint32_t kProfileAt = 112;
constexpr uint32_t kV5HeaderBytes = 124;
constexpr uint32_t kProfileEmbedded = 0x4D424544;  // 'MBED'
constexpr uint32_t kProfileLinked = 0x4C494E4B;    // 'LINK'
constexpr uint32_t kSpaceSrgb = 0x73524742;        // 'sRGB'
constexpr uint32_t kSpaceWindows = 0x57696E20;     // 'Win '
constexpr uint32_t kSpaceCalibrated = 0;
// From the colour space: end points (9 words of 2.30 fixed point), three
// gammas (16.16), and in a V5 header the rendering intent.
constexpr uint32_t kEndPointsAt = 60;
constexpr uint32_t kIntentAt = 108;
constexpr uint32_t kV4HeaderBytes = 108;
constexpr uint32_t kMaxColourTableBytes = 256 * 4;

std::string maskVerdictText(MaskVerdict verdict) {
  switch (verdict) {
    case MaskVerdict::kOk:
      break;
    case MaskVerdict::kBitCount:
      return "only 16- and 32-bit pixels have masks";
    case MaskVerdict::kNotContiguous:
      return "a mask's bits are not contiguous";
    case MaskVerdict::kOutsidePixel:
      return "a mask reaches past the pixel's bits";
    case MaskVerdict::kNoColour:
      return "red, green and blue are all 0";
  }
  return {};
}

// Ranges of delivery indices as rows from the top.
std::vector<RowRange> topRowRanges(const std::vector<RowRange>& delivered,
                                   uint32_t height,
                                   bool bottomUp) {
  if (!bottomUp)
    return delivered;
  std::vector<RowRange> top;
  for (auto it = delivered.rbegin(); it != delivered.rend(); ++it)
    top.push_back(RowRange{height - (it->first + it->count), it->count});
  return top;
}

// Where a V5 header's embedded or linked profile lies: its kind, its
// offset from the file's start (the header stores it from its own start)
// and its length. False when the header names none.
bool findProfile(ReadStream& input,
                 const BitmapHeaders& h,
                 ColourProfile::Kind& kind,
                 uint64_t& offset,
                 uint32_t& length) {
  uint8_t bytes[8];
  if (h.headerSize < kV5HeaderBytes || h.isOs2() ||
      !readAt(input, kFileHeaderBytes + kColourSpaceAt, bytes, 4))
    return false;
  const uint32_t space = loadLe32(bytes);
  if ((space != kProfileEmbedded && space != kProfileLinked) ||
      !readAt(input, kFileHeaderBytes + kProfileAt, bytes, 8))
    return false;
  kind = space == kProfileEmbedded ? ColourProfile::Kind::kEmbedded
                                   : ColourProfile::Kind::kLinked;
  offset = uint64_t{kFileHeaderBytes} + loadLe32(bytes);
  length = loadLe32(bytes + 4);
  return true;
}

// 24-bit bit fields, which the reader opens but delivers no rows of.
bool isTwentyFourBitFields(const BitmapHeaders& h) {
  return h.bitCount == 24 && h.compression == kCompressionBitFields;
}

bool widthIsEight(const PixelField& field) {
  return field.bits == 0 || field.bits == 8;
}

}  // namespace

PixelKind BitmapInfo::pixelKind() const {
  if (readPath == ReadPath::kToolkit && toolkitForm == ToolkitForm::kWidePixels)
    return sixteenBitSamples ? PixelKind::kRgba16 : PixelKind::kRgba;
  if (readPath == ReadPath::kToolkit)
    return alpha == AlphaState::kPresent || alpha == AlphaState::kDeclared
               ? PixelKind::kRgba
               : PixelKind::kRgb;
  if (bitsPerSample == 1)
    return PixelKind::kBilevel;
  return samplesPerPixel == 1 ? PixelKind::kIndexed : PixelKind::kRgb;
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
  stream.finish();
  colorMap = nullptr;
  rowsPrepared = false;
  drawsDeltas = false;
}

// What the reader's contract leaves out, read from the stored bytes while
// the headers are recorded: the alpha mask of a V3 or later header, the two
// colours of a 1-bit table, a V5 header's colour profile. The whole colour
// table is read here, so the reader's table comes from the same copy.
void BitmapDecoder::readExtras() {
  BitmapInfo& b = bitmap;
  const BitmapHeaders& h = b.header;
  HeaderCopyStream& input = stream;
  uint8_t bytes[8];
  if (h.hasMasks && (h.bitCount == 16 || h.bitCount == 32)) {
    if (h.compression == kCompressionAlphaBitFields)
      b.alphaMask = h.alphaMask;
    else if (h.headerSize >= kAlphaMaskAt + 4 && !h.isOs2() &&
             readAt(input, kFileHeaderBytes + kAlphaMaskAt, bytes, 4))
      b.alphaMask = loadLe32(bytes);
    if (b.alphaMask != 0)
      b.alpha = AlphaState::kDeclared;
  }
  if (h.bitCount <= 8 && h.colorEntries > 0) {
    // At most 256 entries of 4 bytes; a table the file cuts short is read
    // as far as it goes.
    uint8_t table[kMaxColourTableBytes];
    const uint32_t tableBytes = std::min<uint32_t>(
        h.colorEntries * h.colorEntryBytes, kMaxColourTableBytes);
    int got = 0;
    if (input.seek(h.colorTableOffset, 0) != 0)
      got = input.read(table, tableBytes);
    const uint32_t whole =
        got > 0 ? static_cast<uint32_t>(got) / h.colorEntryBytes : 0;
    for (uint32_t i = 0; h.bitCount == 1 && i < whole && i < 2; ++i) {
      // Stored blue, green, red.
      const uint8_t* stored = table + size_t{i} * h.colorEntryBytes;
      uint8_t* entry = b.bilevelColours + size_t{i} * 3;
      entry[0] = stored[2];
      entry[1] = stored[1];
      entry[2] = stored[0];
    }
  }
  if (h.headerSize >= kV4HeaderBytes && !h.isOs2())
    readColourSpace();
  ColourProfile::Kind kind = ColourProfile::Kind::kNone;
  uint64_t offset = 0;
  uint32_t length = 0;
  if (findProfile(input, h, kind, offset, length) &&
      offset + length <= UINT32_MAX && length > 0) {
    ColourProfile& p = b.profile;
    p.kind = kind;
    p.offset = static_cast<uint32_t>(offset);
    p.bytes = length;
    if (p.kind == ColourProfile::Kind::kLinked) {
      // A path, Windows code page 1252; only named, never opened.
      uint8_t name[260];
      const unsigned want = std::min<uint32_t>(length, sizeof name);
      if (input.seek(p.offset, 0) != 0) {
        const int got = input.read(name, want);
        for (int i = 0; i < got && name[i] != 0; ++i)
          p.linkedName += static_cast<char>(name[i]);
      }
    }
  }
}

// The colour space of a V4 or V5 header. Calibrated RGB names its red,
// green and blue end points in CIE XYZ; the white point is their sum. A
// calibrated space whose end points are all 0 (writers that fill in no
// space) names nothing.
void BitmapDecoder::readColourSpace() {
  BitmapInfo& b = bitmap;
  uint8_t bytes[52];
  if (!readAt(stream, kFileHeaderBytes + kColourSpaceAt, bytes, sizeof bytes))
    return;
  const uint32_t space = loadLe32(bytes);
  if (space == kSpaceSrgb || space == kSpaceWindows) {
    b.colourSpace = space == kSpaceSrgb ? BitmapInfo::ColourSpace::kSrgb
                                        : BitmapInfo::ColourSpace::kWindows;
    // The V5 intents (LCS_GM_*) as PNG numbers them; others perceptual.
    uint8_t intent[4];
    if (b.header.headerSize >= kV5HeaderBytes &&
        readAt(stream, kFileHeaderBytes + kIntentAt, intent, 4)) {
      switch (loadLe32(intent)) {
        case 2:  // graphics: relative colorimetric
          b.srgbIntent = 1;
          break;
        case 1:  // business: saturation
          b.srgbIntent = 2;
          break;
        case 8:  // absolute colorimetric
          b.srgbIntent = 3;
          break;
        default:  // images: perceptual
          b.srgbIntent = 0;
          break;
      }
    }
    return;
  }
  if (space != kSpaceCalibrated)
    return;
  double xyz[4][3] = {};
  bool any = false;
  for (size_t c = 0; c < 3; ++c) {
    for (size_t k = 0; k < 3; ++k) {
      const uint32_t v =
          loadLe32(bytes + (kEndPointsAt - kColourSpaceAt) + 12 * c + 4 * k);
      any = any || v != 0;
      xyz[c + 1][k] = v / 1073741824.0;
      xyz[0][k] += xyz[c + 1][k];
    }
  }
  if (!any)
    return;
  uint32_t chromaticities[8];
  for (size_t p = 0; p < 4; ++p) {
    const double sum = xyz[p][0] + xyz[p][1] + xyz[p][2];
    if (!(sum > 0))
      return;
    chromaticities[2 * p] =
        static_cast<uint32_t>(std::lround(xyz[p][0] / sum * 100000.0));
    chromaticities[2 * p + 1] =
        static_cast<uint32_t>(std::lround(xyz[p][1] / sum * 100000.0));
  }
  b.colourSpace = BitmapInfo::ColourSpace::kCalibrated;
  std::copy(chromaticities, chromaticities + 8, b.chromaticities);
  for (size_t c = 0; c < 3; ++c)
    b.gammas[c] = loadLe32(bytes + 40 + 4 * c);
}

// Bit fields the toolkit reads itself: masks the reader refuses that mean
// one thing, alpha the reader drops, and 32-bit fields other than 8 bits
// wide, which the reader shifts rather than scales. False leaves the
// picture to the reader; refusal is set when neither reads it.
bool BitmapDecoder::chooseToolkit(HeaderVerdict verdict, std::string& refusal) {
  BitmapInfo& b = bitmap;
  const BitmapHeaders& h = b.header;
  if (!h.hasMasks || (h.bitCount != 16 && h.bitCount != 32))
    return false;
  std::string why;
  if (verdict == HeaderVerdict::kAlphaBitFields)
    why = "alpha bit fields";
  else if (verdict == HeaderVerdict::kMasksUnsupported)
    why = "masks the reader does not take";
  else if (verdict != HeaderVerdict::kOk)
    return false;
  PixelMasks masks;
  MaskVerdict judged = makePixelMasks(h.bitCount, h.redMask, h.greenMask,
                                      h.blueMask, b.alphaMask, masks);
  if (judged != MaskVerdict::kOk && b.alphaMask != 0 &&
      makePixelMasks(h.bitCount, h.redMask, h.greenMask, h.blueMask, 0,
                     masks) == MaskVerdict::kOk) {
    // An alpha mask that means nothing is left out.
    b.alphaMask = 0;
    b.alpha = AlphaState::kNone;
    judged = MaskVerdict::kOk;
  }
  if (judged != MaskVerdict::kOk) {
    // The reader takes 16-bit masks by their low 16 bits.
    if (verdict == HeaderVerdict::kOk && h.bitCount == 16)
      return false;
    refusal = std::to_string(h.bitCount) + "-bit masks " +
              maskText(h.redMask, h.greenMask, h.blueMask, b.alphaMask) +
              " are not read (" + maskVerdictText(judged) + ")";
    return false;
  }
  if (why.empty()) {
    if (b.alphaMask != 0)
      why = "alpha";
    else if (h.bitCount == 32 &&
             !(widthIsEight(masks.red) && widthIsEight(masks.green) &&
               widthIsEight(masks.blue)))
      why = "fields other than 8 bits wide";
    else
      return false;
  }
  if (!masked.init(masks)) {
    refusal = "not enough memory for the mask tables";
    return false;
  }
  b.readPath = ReadPath::kToolkit;
  b.readPathReason = why;
  return true;
}

// The picture's attributes as the reader's tags would give them, for the
// pictures the toolkit reads.
bool BitmapDecoder::openToolkit() {
  BitmapInfo& b = bitmap;
  const BitmapHeaders& h = b.header;
  b.width = h.width;
  b.height = h.height;
  b.bitsPerSample = 8;
  b.samplesPerPixel = 3;
  b.photometric = qztag::kPhotometricRgb;
  b.compression = h.compression == kCompressionAlphaBitFields
                      ? "BI_ALPHABITFIELDS"
                      : "UNCOMPRESSED";
  b.xResolution =
      static_cast<float>(static_cast<double>(h.xPelsPerMeter) * 0.01);
  b.yResolution =
      static_cast<float>(static_cast<double>(h.yPelsPerMeter) * 0.01);
  b.hasColorMap = false;
  b.rowsBottomUp = false;
  b.decodedRowBytes = h.outRowBytes;
  b.rowsCut = rowsCutByFileEnd(h, b.size);
  return true;
}

bool BitmapDecoder::open(ReadStream& input) {
  close();
  bitmap = BitmapInfo();
  failed = Failure::kNone;
  failText.clear();
  if (openHeaders(input))
    return true;
  close();
  return false;
}

bool BitmapDecoder::openHeaders(ReadStream& input) {
  if (!analyzer)
    analyzer = module.newAnalyzer();
  if (!analyzer)
    return fail(Failure::kModule,
                "the module made no analyzer (not enough memory?)");

  // The host reads the headers with the reader's own header unit, for the
  // reasons; then the analyzer reads the signature from the first byte.
  // Both read through the copy that records them, and so does the reader.
  if (!stream.start(input))
    return fail(Failure::kStream, input.errorText().empty()
                                      ? "the stream did not open"
                                      : input.errorText());
  bitmap.size.bytes = stream.sizeBytes();
  bitmap.size.known = stream.sizeKnown();
  const HeaderVerdict verdict = readHeaders(&stream, bitmap.header);
  if (headersReadThrough(verdict))
    readExtras();
  stream.seek(0, 0);
  const int isBitmap = analyzer->identify(&stream, "BMP");
  stream.stopRecording();
  if (!stream.errorText().empty())
    return fail(Failure::kStream, stream.errorText());
  if (isBitmap == 0) {
    std::string text = "not a bitmap (no \"BM\" signature)";
    if (bitmap.size.known && bitmap.size.bytes == 0)
      text += ": the file is empty";
    return fail(Failure::kNotBitmap, text);
  }

  // Headers the reader opens under another meaning are refused first.
  const bool parsedPastCompression =
      verdict != HeaderVerdict::kFileHeaderCut &&
      verdict != HeaderVerdict::kBitmapHeaderCut &&
      verdict != HeaderVerdict::kHeaderSizeInvalid;
  if (parsedPastCompression) {
    const std::string early = hostRefusalText(bitmap.header);
    if (!early.empty())
      return fail(Failure::kHeaderRefused, "header refused: " + early);
  }
  std::string refusal;
  if (chooseOtherForm(verdict, refusal))
    return true;
  if (chooseToolkit(verdict, refusal))
    return openToolkit();
  if (!refusal.empty())
    return fail(Failure::kHeaderRefused, "header refused: " + refusal);

  current.reset(analyzer->createReader(&stream));
  if (!current)
    return fail(Failure::kModule,
                "the module made no reader (not enough memory?)");
  if (current->open(0) == 0) {
    const std::string streamError = stream.errorText();
    if (!streamError.empty())
      return fail(Failure::kStream, streamError);
    std::string why = headerRefusalText(verdict, bitmap.header, bitmap.size);
    if (why.empty())
      why = colourTableCutText(bitmap.header, bitmap.size);
    if (why.empty())
      why =
          "the reader did not open headers the host reads as valid "
          "(not enough memory?)";
    return fail(Failure::kHeaderRefused, "header refused: " + why);
  }
  const std::string hostRefusal = hostRefusalText(bitmap.header);
  if (!hostRefusal.empty())
    return fail(Failure::kHeaderRefused, "header refused: " + hostRefusal);
  return readTags();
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
  return agreesWithHeaders(answered, tagRowBytes);
}

// Row buffers are sized from what the reader answers; the toolkit's own
// facts (pixel kind, alpha, palette, rows cut) come from its reading of the
// headers. A reader that answers otherwise than those headers say is
// refused before any row is read, never written through.
bool BitmapDecoder::agreesWithHeaders(bool rowBytesAnswered,
                                      uint32_t tagRowBytes) {
  BitmapInfo& b = bitmap;
  const BitmapHeaders& h = b.header;
  const std::string headers = "headers of " + picSize(h.width, h.height) +
                              " pixels at " + std::to_string(h.bitCount) +
                              (h.bitCount == 1 ? " bit" : " bits") + " a pixel";
  if (b.width != h.width || b.height != h.height)
    return fail(Failure::kModule, "the reader answers " +
                                      picSize(b.width, b.height) +
                                      " pixels for " + headers);
  // The reader's rows: a bit a pixel, a byte an index or four bytes an
  // RGBA pixel, each row 4-byte aligned.
  uint64_t bitsPerPixel = 0;
  if (b.bitsPerSample == 1 && b.samplesPerPixel == 1)
    bitsPerPixel = 1;
  else if (b.bitsPerSample == 8 && b.samplesPerPixel == 1)
    bitsPerPixel = 8;
  else if (b.bitsPerSample == 8 && b.samplesPerPixel == 3)
    bitsPerPixel = 32;
  const uint64_t headerBits = h.bitCount == 1 ? 1 : h.bitCount <= 8 ? 8 : 32;
  if (bitsPerPixel != headerBits)
    return fail(Failure::kModule,
                "the reader answers " + std::to_string(b.samplesPerPixel) +
                    " samples of " + std::to_string(b.bitsPerSample) +
                    " bits a pixel for " + headers);
  const uint64_t rowBytes = (uint64_t{b.width} * bitsPerPixel + 31) / 32 * 4;
  const char* expected = h.compression == kCompressionRle8   ? "BI_RLE8"
                         : h.compression == kCompressionRle4 ? "BI_RLE4"
                                                             : "UNCOMPRESSED";
  if (b.compression != expected ||
      rowBytesAnswered != (h.compression != kCompressionNone))
    return fail(Failure::kModule, "the reader answers compression \"" +
                                      b.compression + "\" for " + headers +
                                      ", compression " +
                                      std::to_string(h.compression));
  if (rowBytes != h.outRowBytes ||
      (rowBytesAnswered && tagRowBytes != rowBytes))
    return fail(Failure::kModule,
                "the reader answers rows of " +
                    std::to_string(rowBytesAnswered ? tagRowBytes : rowBytes) +
                    " bytes for " + headers + " (rows of " +
                    std::to_string(h.outRowBytes) + " bytes)");
  // An uncompressed palette row first receives the whole stored row, which
  // is never longer than the decoded one.
  b.decodedRowBytes = static_cast<uint32_t>(rowBytes);
  b.rowsCut = rowsCutByFileEnd(b.header, b.size);
  return true;
}

bool BitmapDecoder::checkBeforeRows(bool partial) {
  const BitmapInfo& b = bitmap;
  const BitmapHeaders& h = b.header;
  if (isTwentyFourBitFields(h))
    return fail(Failure::kHeaderRefused,
                "header refused: 24-bit bit fields are not read (the reader "
                "opens them but delivers no rows)");
  if (maxPixels != 0 && uint64_t{b.width} * b.height > maxPixels)
    return fail(Failure::kTooLarge, "a picture of " +
                                        picSize(b.width, b.height) +
                                        " pixels is larger than this host "
                                        "reads");
  uint64_t rowsCut = 0;
  for (const RowRange& range : b.rowsCut)
    rowsCut += range.count;
  if (partial && partialNeedsARow && rowsCut >= b.height)
    return fail(Failure::kNothingArrived,
                "nothing of the picture arrived: the file is " +
                    std::to_string(b.size.bytes) +
                    " bytes, its pixels start "
                    "at byte " +
                    std::to_string(h.pixelOffset));
  if (!partial && !b.rowsCut.empty())
    return fail(
        Failure::kPixelsEnded,
        "pixel data ends early (the file is " + std::to_string(b.size.bytes) +
            " bytes, its pixels end at byte " + std::to_string(h.pixelEnd) +
            "): " + missingRowsText(b.rowsCut, b.height));
  return true;
}

void BitmapDecoder::keepRow(const uint8_t* row,
                            uint8_t* kept,
                            uint32_t& maxIndex) const {
  const uint32_t width = bitmap.width;
  if (bitmap.toolkitForm == ToolkitForm::kWidePixels) {
    if (bitmap.pixelKind() == PixelKind::kRgba16)
      widePixelsToRgba16(row, width, kept);
    else
      widePixelsToRgba(row, width, kept);
    return;
  }
  if (bitmap.readPath == ReadPath::kToolkit) {
    // Stored bit fields, through the mask tables.
    if (bitmap.pixelKind() == PixelKind::kRgba)
      masked.toRgba(row, width, kept);
    else
      masked.toRgb(row, width, kept);
    return;
  }
  switch (bitmap.pixelKind()) {
    case PixelKind::kBilevel: {
      // A white/black table is kept inverted, as grey with 1 for white.
      const size_t bytes = (size_t{width} + 7) / 8;
      if (invertBits) {
        for (size_t i = 0; i < bytes; ++i)
          kept[i] = static_cast<uint8_t>(~row[i]);
      } else {
        std::memcpy(kept, row, bytes);
      }
      break;
    }
    case PixelKind::kIndexed: {
      std::memcpy(kept, row, width);
      uint32_t x = 0;
      uint8_t highest = static_cast<uint8_t>(maxIndex);
#if defined(QZHOST_HAVE_SSE2)
      __m128i wide = _mm_setzero_si128();
      for (; x + 16 <= width; x += 16)
        wide = _mm_max_epu8(
            wide, _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x)));
      alignas(16) uint8_t lanes[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(lanes), wide);
      for (uint8_t lane : lanes)
        highest = std::max(highest, lane);
#endif
      for (; x < width; ++x)
        highest = std::max(highest, row[x]);
      maxIndex = highest;
      break;
    }
    case PixelKind::kRgb: {
      if (widenChannels) {
        // The reader shifts 5- and 6-bit channels; the table scales them.
        for (size_t x = 0; x < width; ++x) {
          kept[3 * x] = widen[0][row[4 * x]];
          kept[3 * x + 1] = widen[1][row[4 * x + 1]];
          kept[3 * x + 2] = widen[2][row[4 * x + 2]];
        }
        break;
      }
      // Four bytes a pixel to three: each pixel stored as a word whose
      // last byte the next pixel overwrites; the last pixel by itself.
      size_t x = 0;
      for (; x + 1 < width; ++x) {
        uint32_t pixel;
        std::memcpy(&pixel, row + 4 * x, 4);
        std::memcpy(kept + 3 * x, &pixel, 4);
      }
      if (width > 0)
        std::memcpy(kept + 3 * x, row + 4 * x, 3);
      break;
    }
    case PixelKind::kRgba:
      std::memcpy(kept, row, size_t{width} * 4);
      break;
    case PixelKind::kRgba16:
      // Only 64-bit pixels come so, converted above.
      break;
  }
}

void BitmapDecoder::finishPalette(Picture& out, uint32_t maxIndex) const {
  out.meta = meta;
  if (out.kind() == PixelKind::kBilevel) {
    static const uint8_t kBlackWhite[6] = {0, 0, 0, 255, 255, 255};
    const uint8_t* colours = invertBits ? kBlackWhite : bitmap.bilevelColours;
    out.palette.assign(colours, colours + 6);
    return;
  }
  if (out.kind() != PixelKind::kIndexed)
    return;
  // The palette's own entries, and as far as the pixels reach past them:
  // the reader's colour map holds 256 entries, zero past the table.
  uint32_t entries = std::max(bitmap.header.colorEntries, maxIndex + 1);
  entries = std::min<uint32_t>(std::max<uint32_t>(entries, 1), 256);
  out.palette.assign(size_t{entries} * 3, 0);
  for (size_t i = 0; i < entries && colorMap != nullptr; ++i) {
    // Colour-map entries are blue, green, red.
    out.palette[3 * i] = colorMap[3 * i + 2];
    out.palette[3 * i + 1] = colorMap[3 * i + 1];
    out.palette[3 * i + 2] = colorMap[3 * i];
  }
}

std::string BitmapDecoder::missingText(
    const std::vector<RowRange>& missing) const {
  const std::string rows = missingRowsText(missing, bitmap.height);
  if (bitmap.header.isRunLength() ||
      bitmap.toolkitForm == ToolkitForm::kRunLength24)
    return "run-length data stops early: " + rows;
  if (bitmap.size.known && bitmap.rowsCut.empty() &&
      bitmap.readPath == ReadPath::kModule)
    return "the reader did not deliver rows whose bytes are present: " + rows;
  return "pixel data ends early: " + rows;
}

// Once before the first row: what the writers carry beside the pixels,
// the alpha decision, the 16-bit tables and the warnings.
bool BitmapDecoder::prepareRows() {
  if (rowsPrepared)
    return true;
  const BitmapInfo& b = bitmap;
  const BitmapHeaders& h = b.header;
  warningTexts.clear();
  meta = PictureMeta();
  meta.xPixelsPerMetre = h.xPelsPerMeter;
  carryColourSpace(meta);
  meta.yPixelsPerMetre = h.yPelsPerMeter;
  if (!readProfile(meta))
    return false;
  // 64-bit pixels are light, encoded here with the sRGB curve: the PNG
  // says so, or readers take its 16-bit samples for linear ones.
  if (b.toolkitForm == ToolkitForm::kWidePixels && meta.srgbIntent < 0 &&
      meta.iccProfile.empty() && meta.gamma == 0)
    meta.srgbIntent = 0;
  if (b.alpha == AlphaState::kDeclared && !scanAlpha())
    return false;

  const uint8_t* c = b.bilevelColours;
  invertBits = h.bitCount == 1 && c[0] == 255 && c[1] == 255 && c[2] == 255 &&
               c[3] == 0 && c[4] == 0 && c[5] == 0;
  widenChannels = b.readPath == ReadPath::kModule && h.bitCount == 16;
  if (widenChannels) {
    const uint32_t greenBits = h.masks565 ? 6 : 5;
    for (uint32_t v = 0; v < 256; ++v) {
      widen[0][v] = scaleField(v >> 3, 5);
      widen[1][v] = scaleField(v >> (8 - greenBits), greenBits);
      widen[2][v] = scaleField(v >> 3, 5);
    }
  }

  if (h.isRunLength()) {
    RunLengthCodes codes;
    const uint64_t limit = b.size.known ? b.size.bytes : UINT64_MAX;
    if (!scanRunLength(stream, h, limit, codes))
      return fail(Failure::kStream, stream.errorText());
    runLengthBytes = codes.bytesWalked;
    // The reader steps over delta codes; the toolkit draws such pictures
    // itself, as their files draw them.
    drawsDeltas = codes.deltas > 0;
  }
  rowsPrepared = true;
  return true;
}

// sRGB as PNG's sRGB chunk; calibrated RGB as cHRM, and gAMA when the
// three channels' exponents agree. An embedded profile goes as iCCP alone.
void BitmapDecoder::carryColourSpace(PictureMeta& out) const {
  const BitmapInfo& b = bitmap;
  switch (b.colourSpace) {
    case BitmapInfo::ColourSpace::kNone:
      break;
    case BitmapInfo::ColourSpace::kSrgb:
    case BitmapInfo::ColourSpace::kWindows:
      out.srgbIntent = b.srgbIntent;
      break;
    case BitmapInfo::ColourSpace::kCalibrated:
      std::copy(b.chromaticities, b.chromaticities + 8, out.chromaticities);
      if (b.gammas[0] == b.gammas[1] && b.gammas[1] == b.gammas[2])
        out.gamma = pngGamma(b.gammas[0]);
      break;
  }
}

uint64_t bytesTheHeadersReach(const uint8_t* head, size_t headBytes) {
  MemoryStream stream(head, headBytes);
  BitmapHeaders h;
  const HeaderVerdict verdict = readHeaders(&stream, h);
  if (!headersReadThrough(verdict) || h.isRunLength())
    return 0;
  uint64_t reach = h.pixelEnd;
  ColourProfile::Kind kind = ColourProfile::Kind::kNone;
  uint64_t offset = 0;
  uint32_t length = 0;
  if (findProfile(stream, h, kind, offset, length))
    reach = std::max(reach, offset + length);
  return reach;
}

uint32_t pngGamma(uint32_t exponent16) {
  if (exponent16 == 0)
    return 0;
  // 100000 over the exponent, which the file stores in 16.16 fixed point.
  const double gamma = 100000.0 * 65536.0 / exponent16;
  return gamma < 1 || gamma > 0x7FFFFFFF
             ? 0
             : static_cast<uint32_t>(std::lround(gamma));
}

bool BitmapDecoder::readProfile(PictureMeta& out) {
  const ColourProfile& p = bitmap.profile;
  if (p.kind != ColourProfile::Kind::kEmbedded)
    return true;
  const uint64_t end = uint64_t{p.offset} + p.bytes;
  if (p.bytes > kMaxProfileBytes ||
      (bitmap.size.known && end > bitmap.size.bytes)) {
    warningTexts.push_back("the embedded colour profile (" +
                           std::to_string(p.bytes) + " bytes at byte " +
                           std::to_string(p.offset) +
                           ") is not in the file; left out");
    return true;
  }
  try {
    out.iccProfile.resize(p.bytes);
  } catch (const std::bad_alloc&) {
    return fail(Failure::kTooLarge, "not enough memory for the colour profile");
  }
  if (!readAt(stream, p.offset, out.iccProfile.data(), p.bytes)) {
    out.iccProfile.clear();
    if (!stream.errorText().empty())
      return fail(Failure::kStream, stream.errorText());
  }
  return true;
}

// Reads the stored alpha values until one is not 0.
bool BitmapDecoder::scanAlpha() {
  StoredRowReader rows(stream, bitmap.header, bitmap.size);
  if (!rows.start())
    return noStoredRowMemory(rows);
  bool seen = false;
  for (uint32_t y = 0; y < bitmap.height && !seen; ++y) {
    const uint8_t* stored = rows.row(y);
    if (rows.streamFailed())
      return fail(Failure::kStream, stream.errorText());
    seen = stored != nullptr && masked.anyAlpha(stored, bitmap.width);
  }
  bitmap.alpha = seen ? AlphaState::kPresent : AlphaState::kAllZero;
  return true;
}

bool BitmapDecoder::noStoredRowMemory(const StoredRowReader& rows) {
  return fail(Failure::kTooLarge, "not enough memory for " +
                                      std::to_string(rows.chunkRows()) +
                                      " stored rows");
}

bool BitmapDecoder::noPictureMemory() {
  return fail(Failure::kTooLarge, "not enough memory for a picture of " +
                                      picSize(bitmap.width, bitmap.height) +
                                      " pixels");
}

// Run-length data without one whole code draws nothing: no partial
// picture either (codes that draw part of the first row make one).
bool BitmapDecoder::anyRunsArrived(bool partial) {
  if (!partial || !partialNeedsARow || !bitmap.header.isRunLength() ||
      runLengthBytes > 0)
    return true;
  return fail(Failure::kNothingArrived,
              "nothing of the picture arrived: " +
                  missingText({RowRange{0, bitmap.height}}));
}

bool BitmapDecoder::readyForRows(bool partial) {
  if (!current && bitmap.readPath == ReadPath::kModule)
    return failed != Failure::kNone ? false
                                    : fail(Failure::kModule, "no open reader");
  return checkBeforeRows(partial) && prepareRows() && anyRunsArrived(partial);
}

bool BitmapDecoder::readDrawnPicture(Picture& out, bool partial) {
  const uint64_t limit = bitmap.size.known ? bitmap.size.bytes : UINT64_MAX;
  uint32_t maxIndex = 0;
  const DrawnEnd end =
      drawRunLength(stream, bitmap.header, limit, out, maxIndex);
  return finishDrawn(out, partial, end, maxIndex);
}

bool BitmapDecoder::finishDrawn(Picture& out,
                                bool partial,
                                DrawnEnd end,
                                uint32_t maxIndex) {
  if (end == DrawnEnd::kStreamError)
    return fail(Failure::kStream, stream.errorText());
  if (end == DrawnEnd::kNoMemory)
    return noPictureMemory();
  finishPalette(out, maxIndex);
  if (out.isComplete())
    return true;
  if (partial && partialNeedsARow && out.rowsPresent() == 0)
    return fail(Failure::kNothingArrived, "nothing of the picture arrived: " +
                                              missingText(out.missingRows()));
  return fail(Failure::kPixelsEnded, missingText(out.missingRows()));
}

// Where the row loop keeps the rows, by delivery index (the reader's row
// order: bottom row first when rowsBottomUp).
class BitmapDecoder::RowTarget {
 public:
  virtual ~RowTarget() = default;
  // Once the loop has its memory, before the first row is read.
  virtual bool begin() = 0;
  // Room for delivery index i in the kept form, then kept(i) once it is
  // there; null ends the loop.
  virtual uint8_t* room(uint32_t i) = 0;
  virtual bool kept(uint32_t i) = 0;
};

// The rows into a Picture, which keeps them in delivery order.
class BitmapDecoder::PictureRows : public RowTarget {
 public:
  explicit PictureRows(Picture& out) : out(out) {}
  bool begin() override { return true; }
  uint8_t* room(uint32_t i) override {
    uint8_t* row = out.appendRow(i);
    outOfMemory = row == nullptr;
    return row;
  }
  bool kept(uint32_t) override { return true; }
  bool outOfMemory = false;

 private:
  Picture& out;
};

// The rows into a sink, top row first: in turn for top-first rows, each
// at its place for bottom-first rows (the sink takes rows in any order).
// Rows that did not arrive reach it as zero samples: in turn before the
// next row that did, the others by zeroMissing.
class BitmapDecoder::SinkRows : public RowTarget {
 public:
  SinkRows(RowSink& sink, const Picture& shape, bool bottomUp)
      : sink(sink), shape(shape), bottomUp(bottomUp) {}
  bool begin() override {
    return sink.begin(shape.width(), shape.height(), shape.kind(),
                      shape.palette, shape.meta);
  }
  uint8_t* room(uint32_t i) override {
    if (bottomUp)
      return sink.rowBufferAt(shape.height() - 1 - i);
    return zeroInTurn(i) ? sink.rowBuffer() : nullptr;
  }
  bool kept(uint32_t i) override {
    next = i + 1;
    return sink.rowDone();
  }
  // After the loop: the rows of missing (delivery indices) as zeros.
  bool zeroMissing(const std::vector<RowRange>& missing) {
    if (!bottomUp)
      return zeroInTurn(shape.height());
    for (const RowRange& gap : missing)
      for (uint32_t i = gap.first; i < gap.first + gap.count; ++i)
        if (!zero(sink.rowBufferAt(shape.height() - 1 - i)))
          return false;
    return true;
  }

 private:
  // Top-first rows up to end that did not arrive.
  bool zeroInTurn(uint32_t end) {
    for (; next < end; ++next)
      if (!zero(sink.rowBuffer()))
        return false;
    return true;
  }
  bool zero(uint8_t* into) {
    if (into == nullptr)
      return false;
    std::memset(into, 0, shape.rowBytes());
    return sink.rowDone();
  }

  RowSink& sink;
  const Picture& shape;
  bool bottomUp;
  // The next top-first row the sink is owed.
  uint32_t next = 0;
};

// The one row loop: the picture's rows in delivery order from the reader
// (a readRow call each, or one readImage), or for the pictures the toolkit
// reads from the stored rows, each kept into its room in into. Rows that
// do not arrive go to missing (delivery indices); after a run-length row,
// or without partial, none follows. False when the stream or memory
// failed (failure() says so) or into did (failure() is kNone then).
bool BitmapDecoder::readRows(RowTarget& into,
                             bool partial,
                             std::vector<RowRange>& missing,
                             uint32_t& maxIndex) {
  const uint32_t height = bitmap.height;
  const bool toolkit = bitmap.readPath == ReadPath::kToolkit;
  const bool wholeImage = !toolkit && transfer == Transfer::kImage;
  const bool runLength = bitmap.header.isRunLength();
  // A run-length row starts where the previous one ended: after a failed
  // row none can follow. Stored rows can, and partial asks for them.
  const bool gapEnds = runLength || !partial;
  // Run-length codes may leave pixels of a row unwritten (an end of line
  // or of the bitmap in mid-row, a delta), and a failed row is partly
  // written: such rows start as zeros, palette entry 0.
  const bool zeroRows = runLength || partial;
  // readImage lays the delivered rows from the end of the buffer back.
  const size_t rowBytes =
      size_t{bitmap.decodedRowBytes} + (wholeImage ? 0 : kRowSlack);
  const size_t bufferBytes =
      wholeImage ? rowBytes * height + kRowSlack : rowBytes;
  StoredRowReader stored(stream, bitmap.header, bitmap.size);
  std::unique_ptr<uint8_t[]> buffer;
  if (toolkit) {
    if (!stored.start())
      return noStoredRowMemory(stored);
  } else {
    buffer.reset(wholeImage && zeroRows
                     ? new (std::nothrow) uint8_t[bufferBytes]()
                     : new (std::nothrow) uint8_t[bufferBytes]);
    if (!buffer && wholeImage)
      return noPictureMemory();
    if (!buffer)
      return fail(Failure::kTooLarge, "not enough memory for one row of " +
                                          std::to_string(bitmap.width) +
                                          " pixels");
  }
  if (!into.begin())
    return false;
  if (wholeImage && current->readImage(0, buffer.get()) == 0) {
    if (!stream.errorText().empty())
      return fail(Failure::kStream, stream.errorText());
    return fail(Failure::kPixelsEnded,
                "pixel data ends early (the whole-image read failed)");
  }
  for (uint32_t i = 0; i < height; ++i) {
    const uint8_t* row = buffer.get();
    if (toolkit) {
      row = stored.row(i);
    } else if (wholeImage) {
      row = buffer.get() + size_t{height - 1 - i} * rowBytes;
    } else {
      if (zeroRows)
        std::memset(buffer.get(), 0, rowBytes);
      if (current->readRow(i, buffer.get()) == 0)
        row = nullptr;
    }
    if (!stream.errorText().empty())
      return fail(Failure::kStream, stream.errorText());
    if (row == nullptr) {
      const uint32_t lost = gapEnds ? height - i : 1;
      if (!missing.empty() && missing.back().first + missing.back().count == i)
        missing.back().count += lost;
      else
        missing.push_back(RowRange{i, lost});
      if (gapEnds)
        break;
      continue;
    }
    uint8_t* kept = into.room(i);
    if (kept == nullptr)
      return false;
    keepRow(row, kept, maxIndex);
    if (!into.kept(i))
      return false;
  }
  return true;
}

bool BitmapDecoder::readPicture(Picture& out, bool partial) {
  if (!readyForRows(partial))
    return false;
  if (readsWhole())
    return readWholePicture(out, partial);
  out.reset(bitmap.width, bitmap.height, bitmap.pixelKind(),
            bitmap.rowsBottomUp);
  out.meta = meta;
  PictureRows into(out);
  std::vector<RowRange> missing;
  uint32_t maxIndex = 0;
  if (!readRows(into, partial, missing, maxIndex))
    return into.outOfMemory ? noPictureMemory() : false;
  finishPalette(out, maxIndex);
  if (!missing.empty())
    return fail(Failure::kPixelsEnded, missingText(out.missingRows()));
  return true;
}

bool BitmapDecoder::paletteKnownBeforeRows() const {
  if (bitmap.pixelKind() != PixelKind::kIndexed)
    return true;
  // A full table holds every index the bit count can give.
  const uint32_t bits = bitmap.header.bitCount;
  return bits <= 8 && bitmap.header.colorEntries >= (1u << bits);
}

bool BitmapDecoder::readPicture(RowSink& sink, bool partial) {
  if (!readyForRows(partial))
    return false;
  if (!readsWhole() && paletteKnownBeforeRows() &&
      (!bitmap.rowsBottomUp || sink.takesRowsInAnyOrder()))
    return streamRows(sink, partial);

  Picture picture;
  const bool complete = readPicture(picture, partial);
  if (!complete && !(partial && failed == Failure::kPixelsEnded))
    return false;
  return sendRows(picture, sink) && complete;
}

bool BitmapDecoder::streamRows(RowSink& sink, bool partial) {
  const uint32_t height = bitmap.height;
  const bool bottomUp = bitmap.rowsBottomUp;
  Picture shape;
  shape.reset(bitmap.width, height, bitmap.pixelKind(), false);
  finishPalette(shape, 0);
  SinkRows into(sink, shape, bottomUp);
  std::vector<RowRange> missing;
  uint32_t maxIndex = 0;
  if (!readRows(into, partial, missing, maxIndex))
    return false;
  const auto rowsMissing = [&] {
    return fail(Failure::kPixelsEnded,
                missingText(topRowRanges(missing, height, bottomUp)));
  };
  // Without partial, rows missing end the picture before the sink does.
  if (!missing.empty() && !partial)
    return rowsMissing();
  if (!into.zeroMissing(missing) || !sink.end())
    return false;
  return missing.empty() || rowsMissing();
}

DecodeResult decodeBitmap(const ModuleLoader& module,
                          ReadStream& input,
                          bool partial) {
  DecodeResult result;
  BitmapDecoder decoder(module);
  if (decoder.open(input))
    decoder.readPicture(result.picture, partial);
  result.failure = decoder.failure();
  result.reason = decoder.message();
  result.info = decoder.info();
  // Without partial a picture with gaps is no result.
  if (result.failure != Failure::kNone &&
      !(partial && result.failure == Failure::kPixelsEnded))
    result.picture = Picture();
  return result;
}

std::string missingPixelsText(const BitmapInfo& info) {
  if (isTwentyFourBitFields(info.header))
    return "rows not decoded (24-bit bit fields)";
  if (info.rowsCut.empty())
    return {};
  return "file too short for its pixels: " +
         missingRowsText(info.rowsCut, info.height);
}

}  // namespace qzhost
