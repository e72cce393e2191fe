/*
 * Decodes bitmap streams through a reader supplied by a loaded module, while the host reads the
 * headers itself to size buffers, predict missing rows and word the refusals. A successful open()
 * has to come before any readPicture() call, since it fills the tags, the row order and the colour
 * map that the row code depends on. Delivered rows pass through keepRow() into a Picture or a
 * caller's sink, and finishPalette() fits the palette to indexed pictures. Decoder failures are
 * recorded through fail(), so callers read failure() and message() after a false return.
 */
#include "host/BitmapDecoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "qzfiler/interfaces/Tags.h"

#if defined(__SSE2__) && !defined(QZBMP_NO_VECTOR)
// Selects the 16-byte path in keepRow(). Without it the scalar loop there scans the whole row and
// reaches the same maximum, so the macro changes speed and not results.
#define QZHOST_HAVE_SSE2 1
#include <emmintrin.h>
#endif

namespace qzhost {
namespace {

// Slack past the row guards against a reader that writes its stored row
// size rather than the decoded one.
constexpr size_t kRowSlack = 16;

// Gives null when the reader has no answer, which readTags() turns into an empty string.
const char* tagText(ImageFileReader& reader, unsigned tag) {
  TagValue value;
  value.pointer = nullptr;
  return reader.getTag(tag, &value) ? static_cast<const char*>(value.pointer)
                                    : nullptr;
}

// An unanswered tag and a tag answered with 0 both return 0. A caller that must tell them apart
// passes answered, as readTags() does for the decoded row size.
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

}  // namespace

// The bit test comes first, so a one-bit image is bilevel even though it also has a single sample
// per pixel. Grey images with more bits count as indexed, like palette images, and take their
// colours from the colour map.
PixelKind BitmapInfo::pixelKind() const {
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

// Returns false so that callers can write "return fail(...)". A later failure replaces an earlier
// one.
bool BitmapDecoder::fail(Failure kind, std::string text) {
  failed = kind;
  failText = std::move(text);
  return false;
}

// Drops the borrowed pointers together with the reader, but keeps the analyzer for the next
// open(). The bitmap info and the failure also stay, so info() and message() still answer after
// open() has closed a refused stream. Calling it twice does no harm, because the second call finds
// no reader.
void BitmapDecoder::close() {
  if (current)
    current->close();
  current.reset();
  stream = nullptr;
  colorMap = nullptr;
}

// Closes any earlier reader before clearing the info and the failure, so nothing from a previous
// stream shows up in the new result. Each failure after the reader is created closes it again,
// which leaves current null and makes later readPicture() calls return false with this failure
// intact.
bool BitmapDecoder::open(ReadStream& input) {
  close();
  bitmap = BitmapInfo();
  failed = Failure::kNone;
  failText.clear();

  if (!analyzer)
    analyzer = module.newAnalyzer();
  if (!analyzer)
    return fail(Failure::kModule, "the module made no analyzer");

  // The host reads the headers with the reader's own header unit, for the
  // reasons; then the analyzer reads the signature from the first byte. The
  // host opens the stream for both and closes it again; the reader opens
  // it on its own.
  if (input.open(0) == 0)
    return fail(Failure::kStream, input.errorText().empty()
                                      ? "the stream did not open"
                                      : input.errorText());
  bitmap.size.bytes = input.sizeBytes();
  bitmap.size.known = input.sizeKnown();
  // The verdict is only kept here. Whether the stream opens is left to the reader first, and the
  // verdict serves to explain a refusal by the reader further down.
  const qzbmp::HeaderResult verdict =
      qzbmp::readBmpHeader(&input, bitmap.header);
  input.seek(0, 0);
  const int isBitmap = analyzer->identify(&input, "BMP");
  input.close();
  // Tested before the signature answer, so that a read error is reported as a stream failure and
  // not as a file that is no bitmap.
  if (!input.errorText().empty())
    return fail(Failure::kStream, input.errorText());
  if (isBitmap == 0) {
    std::string text = "not a bitmap (no \"BM\" signature)";
    if (bitmap.size.known && bitmap.size.bytes == 0)
      text += ": the file is empty";
    return fail(Failure::kNotBitmap, text);
  }

  current.reset(analyzer->createReader(&input));
  if (!current)
    return fail(Failure::kModule, "the module made no reader");
  stream = &input;
  if (current->open(0) == 0) {
    // Copied before close() acts on the reader, so the text tested below is the one left by the
    // failed open.
    const std::string streamError = input.errorText();
    close();
    if (!streamError.empty())
      return fail(Failure::kStream, streamError);
    // Looks for the most specific explanation first: a header fault, then a cut colour table. If
    // the host finds neither, the fallback text says that the two readings disagree.
    std::string why = headerRefusalText(verdict, bitmap.header, bitmap.size);
    if (why.empty())
      why = colourTableCutText(bitmap.header, bitmap.size);
    if (why.empty())
      why =
          "the reader did not open headers the host reads as valid "
          "(out of memory?)";
    return fail(Failure::kHeaderRefused, "header refused: " + why);
  }
  // Applied even though the reader accepted the stream, so the host can turn down headers that the
  // module would read.
  const std::string hostRefusal = hostRefusalText(bitmap.header);
  if (!hostRefusal.empty()) {
    close();
    return fail(Failure::kHeaderRefused, "header refused: " + hostRefusal);
  }
  if (!readTags()) {
    close();
    return false;
  }
  return true;
}

// Copies the reader's tags into the info, then derives the row order, the row buffer size and the
// rows cut off by the end of the file. It needs an open reader and the header fields already
// filled by open(). On false the failure is recorded, and open() does the closing.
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
  // The map stays a borrowed pointer that finishPalette() reads after the rows, so the reader must
  // stay open until then. close() clears it.
  colorMap = static_cast<const uint8_t*>(map.pointer);
  b.hasColorMap = colorMap != nullptr;

  // Only compressed and bit-field images answer the decoded row size, and
  // exactly those deliver the bottom row first.
  bool answered = false;
  // A missing tag yields 0 here, so the maximum taken below falls back on the header's own size.
  // With a header size of 96 and a tag of 128, for example, rows get 128 bytes.
  const uint32_t tagRowBytes = static_cast<uint32_t>(
      tagInt(reader, qztag::DecodedRowBytesTag, &answered));
  b.rowsBottomUp =
      answered || b.compression == "BI_RLE8" || b.compression == "BI_RLE4";
  // An uncompressed palette row first receives the whole stored row; the
  // header unit's decoded size is never below the stored one.
  b.decodedRowBytes = std::max(b.header.outRowBytes, tagRowBytes);
  // Rows are looped over by the tag height, while the cut rows and the stored sizes come from the
  // header. If the two disagreed, buffers and row counts would no longer belong to the same
  // picture, so a mismatch ends the open.
  if (b.width != b.header.width || b.height != b.header.height)
    return fail(Failure::kModule, "the reader answers " +
                                      picSize(b.width, b.height) +
                                      " pixels for headers of " +
                                      picSize(b.header.width, b.header.height));
  b.rowsCut = rowsCutByFileEnd(b.header, b.size);
  return true;
}

// Shared gate of the readPicture() overloads, run before pixel buffers are allocated. With partial
// set, a file known to be too short still passes, because its remaining rows are wanted.
bool BitmapDecoder::checkBeforeRows(bool partial) {
  const BitmapInfo& b = bitmap;
  const qzbmp::BmpHeader& h = b.header;
  if (h.bitCount == 24 && h.compression == 3)
    return fail(Failure::kHeaderRefused,
                "header refused: 24-bit bit fields are not read (the reader "
                "opens them but delivers no rows)");
  // A limit of 0 switches the check off. The product is formed in 64 bits, because 65536 by 65536
  // would wrap to 0 in 32 bits and slip under the limit. A picture of exactly maxPixels pixels is
  // accepted.
  if (maxPixels != 0 && uint64_t{b.width} * b.height > maxPixels)
    return fail(Failure::kTooLarge, "a picture of " +
                                        picSize(b.width, b.height) +
                                        " pixels is larger than this host "
                                        "reads");
  if (!partial && !b.rowsCut.empty())
    return fail(
        Failure::kPixelsEnded,
        "pixel data ends early (the file is " + std::to_string(b.size.bytes) +
            " bytes, its pixels end at byte " + std::to_string(h.pixelEnd) +
            "): " + missingRowsText(b.rowsCut, b.height));
  return true;
}

// Converts one delivered row to the layout Picture and the sinks hold. For indexed rows it also
// raises maxIndex to the highest index seen, so callers start it at 0 and pass the same variable
// for each row of a picture.
void BitmapDecoder::keepRow(const uint8_t* row,
                            uint8_t* kept,
                            uint32_t& maxIndex) const {
  const uint32_t width = bitmap.width;
  switch (bitmap.pixelKind()) {
    case PixelKind::kBilevel: {
      // Kept as PNG has it: a set bit is white.
      const size_t bytes = (size_t{width} + 7) / 8;
      // PNG fixes black as 0 for one-bit grey, so rows where zero means white are inverted: a byte
      // 0x0F is kept as 0xF0.
      const bool zeroIsWhite =
          bitmap.photometric == qztag::kPhotometricWhiteIsZero;
      for (size_t i = 0; i < bytes; ++i)
        kept[i] = zeroIsWhite ? static_cast<uint8_t>(~row[i]) : row[i];
      break;
    }
    case PixelKind::kIndexed: {
      std::memcpy(kept, row, width);
      uint32_t x = 0;
      // The narrowing loses nothing, because maxIndex starts at 0 and is only ever set from a
      // byte.
      uint8_t highest = static_cast<uint8_t>(maxIndex);
#if defined(QZHOST_HAVE_SSE2)
      __m128i wide = _mm_setzero_si128();
      // Takes the maximum of whole 16-byte blocks without reading past the row. At width 20 one
      // block covers pixels 0 to 15, and the scalar loop below handles the last four. The
      // comparison is unsigned, so indexes above 127 rank correctly.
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
      // Four bytes a pixel to three: each pixel stored as a word whose
      // last byte the next pixel overwrites; the last pixel by itself.
      size_t x = 0;
      for (; x + 1 < width; ++x) {
        uint32_t pixel;
        std::memcpy(&pixel, row + 4 * x, 4);
        std::memcpy(kept + 3 * x, &pixel, 4);
      }
      // Here x is width - 1. At width 2 the loop writes bytes 0 to 3 and this copy writes bytes 3
      // to 5, so the kept row ends at exactly 6 bytes. Another four-byte store would run one byte
      // over.
      if (width > 0)
        std::memcpy(kept + 3 * x, row + 4 * x, 3);
      break;
    }
    case PixelKind::kRgba:
      std::memcpy(kept, row, size_t{width} * 4);
      break;
  }
}

// Must run after the rows if maxIndex is to count. With 16 table entries and a highest index of 20
// the palette gets 21 entries, so that pixel still has a colour. The result stays between 1 and
// 256 entries, and without a colour map they are all black.
void BitmapDecoder::finishPalette(Picture& out, uint32_t maxIndex) const {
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

// Picks the wording by cause. Bytes count as present only if the file size is known and no row was
// cut by the end of the file; with an unknown size the text falls through to the early end.
std::string BitmapDecoder::missingText(
    const std::vector<RowRange>& missing) const {
  const std::string rows = missingRowsText(missing, bitmap.height);
  if (bitmap.header.isRunLength())
    return "run-length data stops early: " + rows;
  if (bitmap.size.known && bitmap.rowsCut.empty())
    return "the reader did not deliver rows whose bytes are present: " + rows;
  return "pixel data ends early: " + rows;
}

// Reads row by row into out. A false return with kPixelsEnded still leaves the delivered rows and
// a finished palette in out, which the partial callers rely on.
bool BitmapDecoder::readPicture(Picture& out, bool partial) {
  // When open() has failed, its reason is kept; the general text is set only if nothing was
  // recorded.
  if (!current)
    return failed != Failure::kNone ? false
                                    : fail(Failure::kModule, "no open reader");
  if (!checkBeforeRows(partial))
    return false;
  const uint32_t height = bitmap.height;
  // The loop below counts rows in delivery order, so the picture is told the direction here and
  // can put row 0 at the bottom when needed.
  out.reset(bitmap.width, height, bitmap.pixelKind(), bitmap.rowsBottomUp);
  // Not zero-filled: only the bytes the reader writes are looked at.
  std::unique_ptr<uint8_t[]> row(
      new (std::nothrow) uint8_t[bitmap.decodedRowBytes + kRowSlack]);
  if (!row)
    return fail(Failure::kTooLarge, "not enough memory for one row of " +
                                        std::to_string(bitmap.width) +
                                        " pixels");
  uint32_t maxIndex = 0;
  const bool runLength = bitmap.header.isRunLength();
  for (uint32_t i = 0; i < height; ++i) {
    const int delivered = current->readRow(i, row.get());
    // Checked before the delivered flag, so a failing stream is not mistaken for missing pixels
    // and ends the read even with partial set.
    if (!stream->errorText().empty())
      return fail(Failure::kStream, stream->errorText());
    if (delivered == 0) {
      // A run-length row starts where the previous one ended: after a
      // failed row none can follow. Stored rows can, and partial asks.
      if (!partial || runLength)
        break;
      continue;
    }
    uint8_t* kept = out.appendRow(i);
    if (kept == nullptr)
      return fail(Failure::kTooLarge, "not enough memory for a picture of " +
                                          picSize(bitmap.width, height) +
                                          " pixels");
    keepRow(row.get(), kept, maxIndex);
  }
  finishPalette(out, maxIndex);
  if (!out.isComplete())
    return fail(Failure::kPixelsEnded, missingText(out.missingRows()));
  return true;
}

// Fills out only at the end, so a failed read leaves it untouched. The row transfer goes through
// the Picture overload, while the other fetches the image in one call and then unpacks it.
bool BitmapDecoder::readPicture(RgbaPicture& out, Transfer how) {
  Picture picture;
  if (how == Transfer::kRows) {
    if (!readPicture(picture))
      return false;
    picture.toRgba(out);
    return true;
  }
  if (!current)
    return failed != Failure::kNone ? false
                                    : fail(Failure::kModule, "no open reader");
  if (!checkBeforeRows(false))
    return false;
  const uint32_t height = bitmap.height;
  const size_t rowBytes = bitmap.decodedRowBytes;
  // readImage lays the delivered rows from the end of the buffer back, so
  // uncompressed pictures land bottom row first and the others top first.
  std::unique_ptr<uint8_t[]> image(new (std::nothrow)
                                       uint8_t[rowBytes * height + kRowSlack]);
  if (!image)
    return fail(Failure::kTooLarge, "not enough memory for a picture of " +
                                        picSize(bitmap.width, height) +
                                        " pixels");
  if (current->readImage(0, image.get()) == 0) {
    if (!stream->errorText().empty())
      return fail(Failure::kStream, stream->errorText());
    return fail(Failure::kPixelsEnded,
                "pixel data ends early (the whole-image read failed)");
  }
  picture.reset(bitmap.width, height, bitmap.pixelKind(), bitmap.rowsBottomUp);
  uint32_t maxIndex = 0;
  for (uint32_t i = 0; i < height; ++i) {
    uint8_t* kept = picture.appendRow(i);
    if (kept == nullptr)
      return fail(Failure::kTooLarge, "not enough memory for a picture of " +
                                          picSize(bitmap.width, height) +
                                          " pixels");
    // Delivered row i lies height - 1 - i rows into the buffer. With 3 rows of 8 bytes, row 0 is
    // at byte 16 and row 2 at byte 0.
    keepRow(image.get() + size_t{height - 1 - i} * rowBytes, kept, maxIndex);
  }
  finishPalette(picture, maxIndex);
  // Frees the raw image before the RGBA copy is made, so the two large buffers are not held at the
  // same time.
  image.reset();
  picture.toRgba(out);
  return true;
}

// Tells whether the palette can be fixed before any index is seen. A 4-bit image needs 16 entries:
// with 16 in the table it qualifies, with 10 a pixel could point past them and the rows must be
// read first. Testing bits first also keeps the shift in range.
bool BitmapDecoder::paletteKnownBeforeRows() const {
  if (bitmap.pixelKind() != PixelKind::kIndexed)
    return true;
  // A full table holds every index the bit count can give.
  const uint32_t bits = bitmap.header.bitCount;
  return bits <= 8 && bitmap.header.colorEntries >= (1u << bits);
}

// A sink takes the palette first and then the rows from the top, so direct streaming needs both to
// be available in that order. Otherwise the whole picture is buffered and replayed. A refusal by
// the sink returns false without recording a failure.
bool BitmapDecoder::readPicture(RowSink& sink, bool partial) {
  if (!current)
    return failed != Failure::kNone ? false
                                    : fail(Failure::kModule, "no open reader");
  if (!checkBeforeRows(partial))
    return false;
  if (!bitmap.rowsBottomUp && paletteKnownBeforeRows())
    return streamRows(sink, partial);

  Picture picture;
  const bool complete = readPicture(picture, partial);
  // An incomplete picture goes on to the sink only if partial was asked and rows are all that is
  // missing. Other failures stop before begin().
  if (!complete && !(partial && failed == Failure::kPixelsEnded))
    return false;
  if (!sink.begin(picture.width(), picture.height(), picture.kind(),
                  picture.palette, picture.meta))
    return false;
  const size_t rowBytes = picture.rowBytes();
  for (uint32_t y = 0; y < picture.height(); ++y) {
    uint8_t* into = sink.rowBuffer();
    if (into == nullptr)
      return false;
    const uint8_t* kept = picture.row(y);
    // Each row is sent, even a missing one, so the sink gets exactly the height it was promised.
    // Gaps are filled with zero bytes.
    if (kept != nullptr)
      std::memcpy(into, kept, rowBytes);
    else
      std::memset(into, 0, rowBytes);
    if (!sink.rowDone())
      return false;
  }
  // The sink is finished even when rows were missing, but the call still returns false so that the
  // caller notices the gaps.
  return sink.end() && complete;
}

// Writes rows straight into the sink's buffer, holding a single decoded row. The caller has
// checked that delivery is top first and that the palette needs no pixel data.
bool BitmapDecoder::streamRows(RowSink& sink, bool partial) {
  const uint32_t width = bitmap.width;
  const uint32_t height = bitmap.height;
  const PixelKind kind = bitmap.pixelKind();
  // Never receives rows; it supplies the palette, the metadata and the row size that the sink
  // expects.
  Picture shape;
  shape.reset(width, height, kind, false);
  finishPalette(shape, 0);
  std::unique_ptr<uint8_t[]> row(
      new (std::nothrow) uint8_t[bitmap.decodedRowBytes + kRowSlack]);
  if (!row)
    return fail(Failure::kTooLarge, "not enough memory for one row of " +
                                        std::to_string(width) + " pixels");
  if (!sink.begin(width, height, kind, shape.palette, shape.meta))
    return false;
  // Rows that did not arrive, top row 0 (delivery order is top first).
  std::vector<RowRange> missing;
  uint32_t maxIndex = 0;
  for (uint32_t i = 0; i < height; ++i) {
    const int delivered = current->readRow(i, row.get());
    if (!stream->errorText().empty())
      return fail(Failure::kStream, stream->errorText());
    if (delivered == 0) {
      if (!partial) {
        // Without partial the first gap ends the read, and the remaining rows are reported with
        // it: a stop at row 4 of 10 gives a range of 6 rows from row 4. The sink's end() is not
        // called.
        missing.push_back(RowRange{i, height - i});
        return fail(Failure::kPixelsEnded, missingText(missing));
      }
      // Adjacent gaps are merged, so missing rows 3, 4 and 5 become one range starting at 3 with a
      // count of 3.
      if (!missing.empty() && missing.back().first + missing.back().count == i)
        ++missing.back().count;
      else
        missing.push_back(RowRange{i, 1});
    }
    uint8_t* into = sink.rowBuffer();
    if (into == nullptr)
      return false;
    if (delivered != 0)
      keepRow(row.get(), into, maxIndex);
    else
      std::memset(into, 0, shape.rowBytes());
    if (!sink.rowDone())
      return false;
  }
  if (!sink.end())
    return false;
  if (!missing.empty())
    return fail(Failure::kPixelsEnded, missingText(missing));
  return true;
}

// Runs open and read in one call. Failure, reason and info are copied out because the decoder, and
// the reader with it, ends with this function.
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

// Answers from the headers and the file size, without reading rows. An empty text means neither of
// them predicts missing rows.
std::string missingPixelsText(const BitmapInfo& info) {
  if (info.header.bitCount == 24 && info.header.compression == 3)
    return "rows not decoded (24-bit bit fields)";
  if (info.rowsCut.empty())
    return {};
  return "file too short for its pixels: " +
         missingRowsText(info.rowsCut, info.height);
}

}  // namespace qzhost
