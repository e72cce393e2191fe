// What a host does with a bitmap reader: identify the stream, open it, ask
// the tags and read the rows into a picture. The module reports no reasons,
// so the host reads the headers with the module's header unit it was built
// with (HeaderReading.h) and names each failure by the rule behind it; a
// reader that answers otherwise than those headers is refused. The headers
// are read once: the reader opens from the toolkit's copy of them.
#ifndef HOST_BITMAPDECODER_H_
#define HOST_BITMAPDECODER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/files/HeaderCopyStream.h"
#include "host/files/ModuleLoader.h"
#include "host/files/ReadStream.h"
#include "host/reading/HeaderReading.h"
#include "host/reading/MaskedPixels.h"
#include "host/reading/Picture.h"
#include "host/reading/Reasons.h"
#include "host/reading/RowSink.h"
#include "host/reading/RunLengthDrawing.h"
#include "qzfiler/interfaces/ImageFileReader.h"

namespace qzhost {

class StoredRowReader;

// Which code reads a picture's pixels.
enum class ReadPath : uint8_t {
  kModule,   // the module's reader, through readRow
  kToolkit,  // the toolkit's own bit-field rows (MaskedPixels)
};

// What the toolkit reads when it reads the pixels itself.
enum class ToolkitForm : uint8_t {
  kBitFields,    // stored bit fields, through the mask tables
  kWidePixels,   // 64-bit pixels, stored rows to sRGB
  kJpeg,         // a JPEG file where the pixels would be
  kPng,          // a PNG file where the pixels would be
  kRunLength24,  // OS/2's 24-bit run-length codes, drawn
};

// Whether the pixels carry alpha the file declares.
enum class AlphaState : uint8_t {
  kNone,      // no alpha mask
  kDeclared,  // a mask, its values not yet looked at
  kPresent,   // some stored alpha is nonzero: the picture is RGBA
  kAllZero,   // every stored alpha is 0: writers that set the mask and
              // leave zeros mean an opaque picture
};

// A V5 header's colour space, as far as the toolkit uses it.
struct ColourProfile {
  enum class Kind : uint8_t { kNone, kEmbedded, kLinked };
  Kind kind = Kind::kNone;
  // Stream offset and length of the profile's bytes (embedded) or of the
  // file name (linked).
  uint32_t offset = 0;
  uint32_t bytes = 0;
  // A linked profile's file name as stored, up to its first NUL.
  std::string linkedName;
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
  // Bytes the reader writes per row (with no slack), from its tags: the
  // decoded row size it answers, or the one its width and samples give.
  uint32_t decodedRowBytes = 0;
  // The headers as the toolkit reads them: stored and derived fields.
  BitmapHeaders header;
  InputSize size;
  // Uncompressed and bit-field rows the end of the file cuts off, top row
  // 0; empty when they are all there or the size is unknown. Run-length
  // data shows its end only when decoded.
  std::vector<RowRange> rowsCut;

  // Who reads the pixels, and why the toolkit does when it does ("masks
  // the reader does not take", "alpha"); empty for the module.
  ReadPath readPath = ReadPath::kModule;
  std::string readPathReason;
  ToolkitForm toolkitForm = ToolkitForm::kBitFields;
  // 64-bit pixels come as 16-bit samples (kRgba16), as the decoder's
  // sixteenBitSamples asked.
  bool sixteenBitSamples = false;
  // Bit fields with an alpha mask (a V3 or later header, or compression
  // 6): the mask, and what the stored values say once looked at.
  uint32_t alphaMask = 0;
  AlphaState alpha = AlphaState::kNone;
  // 1-bit pictures: the colour table's entries, red, green, blue each (an
  // entry the table lacks reads black).
  uint8_t bilevelColours[6] = {0, 0, 0, 0, 0, 0};
  ColourProfile profile;
  // A V4 or V5 header's colour space other than a profile: sRGB (also the
  // Windows default space), or calibrated RGB by its end points and gamma.
  // gammas: the three exponents as stored (16.16), 0 when not calibrated.
  enum class ColourSpace : uint8_t { kNone, kSrgb, kWindows, kCalibrated };
  ColourSpace colourSpace = ColourSpace::kNone;
  int srgbIntent = 0;
  uint32_t chromaticities[8] = {};
  uint32_t gammas[3] = {0, 0, 0};

  // The form the picture's samples take (kRgba while alpha is declared
  // and not yet looked at).
  PixelKind pixelKind() const;
};

// How far into a file its headers say its bytes reach, read from its first
// bytes: where stored pixels end, or an embedded or linked profile after
// them. 0 when the headers do not say: run-length data, which shows its
// end only when decoded, and headers cut short or refused.
uint64_t bytesTheHeadersReach(const uint8_t* head, size_t headBytes);

// The gamma a PNG stores (100000 over the exponent) for an exponent in
// 16.16 fixed point; 0 when it means none.
uint32_t pngGamma(uint32_t exponent16);

// What info says of pixels missing before any row is read: "" when they
// are all there (or, for run-length data, not yet known).
std::string missingPixelsText(const BitmapInfo& info);

enum class Failure {
  kNone,
  kModule,          // no analyzer or reader from the module
  kStream,          // the stream could not be opened or read
  kNotBitmap,       // no "BM" signature
  kHeaderRefused,   // the headers are not read (message says why)
  kPixelsEnded,     // rows did not arrive (message says which)
  kNothingArrived,  // partial asked, not one row arrived (partialNeedsARow)
  kTooLarge,        // above maxPixels, or out of memory
};

// How the module's reader hands over its rows (BitmapDecoder::transfer).
enum class Transfer { kRows, kImage };

class BitmapDecoder {
 public:
  // The module must outlive the decoder.
  explicit BitmapDecoder(const ModuleLoader& module);
  ~BitmapDecoder();
  BitmapDecoder(const BitmapDecoder&) = delete;
  BitmapDecoder& operator=(const BitmapDecoder&) = delete;

  // Identifies the stream and opens a reader on it: headers and colour
  // table only, for any declared size. The stream is opened once here and
  // stays open until close(); it must outlive the decoder or that close().
  bool open(ReadStream& input);
  const BitmapInfo& info() const { return bitmap; }
  // The open reader, for hosts that want the raw interface.
  ImageFileReader* reader() const { return current.get(); }

  // Reads the rows with a readRow loop into out. Uncompressed and
  // bit-field rows that the file is too short to hold are refused before
  // any pixel memory is taken, unless partial is set; then every row is
  // asked for (rows after a failed one may still arrive) and out keeps
  // those that did. Returns true only when every row arrived; with rows
  // missing, failure() is kPixelsEnded, message() names them and out holds
  // the rest (with partial) or what arrived before the first gap.
  bool readPicture(Picture& out, bool partial = false);
  // Reads the rows into sink, top row first, with readPicture's rules for
  // partial (missing rows reach the sink as zero samples). Rows the reader
  // delivers top row first go to the sink as they arrive, so memory stays
  // a few rows; so do rows delivered bottom row first when the sink takes
  // rows in any order. Other bottom-first rows, and palette pictures whose
  // pixels may reach past the colour table, are kept in a Picture first.
  // False when rows are missing (failure() says so; with partial every row
  // still reached the sink and end() was called) or when the sink failed
  // (failure() is kNone then, the sink's error() says why).
  bool readPicture(RowSink& sink, bool partial = false);
  // Closes and deletes the reader.
  void close();

  Failure failure() const { return failed; }
  // One line saying what failed; empty on success.
  const std::string& message() const { return failText; }
  // What a successful read did otherwise than a viewer would expect, one
  // line each.
  const std::vector<std::string>& warnings() const { return warningTexts; }

  // Pictures with more pixels are refused before any pixel is read; 0
  // sets no limit (memory then follows the rows the file delivers).
  uint64_t maxPixels = 0;
  // How the reader hands over its rows: a readRow call each, or one
  // readImage call into memory for the whole picture, which fails whole
  // (partial keeps nothing then). The pictures the toolkit reads or draws
  // itself are read as ever.
  Transfer transfer = Transfer::kRows;
  // With partial, a picture of which not one row can arrive (no whole
  // stored row, no whole run-length code) fails with kNothingArrived,
  // before any pixel memory, instead of coming out as zero samples: the
  // tool asks for this; viewers that show what arrived do not.
  bool partialNeedsARow = false;
  // 64-bit pixels come as kRgba16 rows, for writers that keep 16 bits a
  // sample (the tool's PNG); otherwise as 8-bit kRgba.
  bool sixteenBitSamples = false;

 private:
  bool fail(Failure kind, std::string text);
  bool openHeaders(ReadStream& input);
  void readExtras();
  void readColourSpace();
  void carryColourSpace(PictureMeta& out) const;
  bool chooseToolkit(HeaderVerdict verdict, std::string& refusal);
  bool openToolkit();
  bool readTags();
  bool agreesWithHeaders(bool rowBytesAnswered, uint32_t tagRowBytes);
  bool checkBeforeRows(bool partial);
  bool prepareRows();
  bool anyRunsArrived(bool partial);
  bool scanAlpha();
  bool readProfile(PictureMeta& out);
  void keepRow(const uint8_t* row, uint8_t* kept, uint32_t& maxIndex) const;
  void finishPalette(Picture& out, uint32_t maxIndex) const;
  std::string missingText(const std::vector<RowRange>& missing) const;
  bool paletteKnownBeforeRows() const;
  bool streamRows(RowSink& sink, bool partial);
  bool readyForRows(bool partial);
  class RowTarget;
  class PictureRows;
  class SinkRows;
  bool readRows(RowTarget& into,
                bool partial,
                std::vector<RowRange>& missing,
                uint32_t& maxIndex);
  bool readDrawnPicture(Picture& out, bool partial);
  bool finishDrawn(Picture& out, bool partial, DrawnEnd end, uint32_t maxIndex);
  // ToolkitForms.cpp: the forms the toolkit reads whole.
  bool chooseOtherForm(HeaderVerdict verdict, std::string& refusal);
  bool readsWhole() const;
  bool readWholePicture(Picture& out, bool partial);
  bool readEmbeddedBytes(std::vector<uint8_t>& data);
  bool readEmbeddedPicture(Picture& out, bool partial);
  bool noPictureMemory();
  bool noStoredRowMemory(const StoredRowReader& rows);

  const ModuleLoader& module;
  std::unique_ptr<ImageFileAnalyzer> analyzer;
  std::unique_ptr<ImageFileReader> current;
  // The input, its headers as first read; everything reads through it.
  HeaderCopyStream stream;
  const uint8_t* colorMap = nullptr;
  BitmapInfo bitmap;
  Failure failed = Failure::kNone;
  std::string failText;
  std::vector<std::string> warningTexts;
  MaskedRowConverter masked;
  // Reader path, 16-bit pixels: the reader's shifted channels to full
  // range (red, green, blue).
  uint8_t widen[3][256] = {};
  bool widenChannels = false;
  // The bilevel rows are kept inverted (a white/black table).
  bool invertBits = false;
  bool rowsPrepared = false;
  // Bytes of whole run-length codes the file holds, from the scan.
  uint64_t runLengthBytes = 0;
  // The codes hold deltas: the toolkit draws the picture, not the reader.
  bool drawsDeltas = false;
  PictureMeta meta;
};

// A decode in one call, for adapters: the picture (whole, or with
// partial the rows that arrived) and, when anything failed, the reason.
struct DecodeResult {
  Failure failure = Failure::kNone;
  std::string reason;
  BitmapInfo info;
  Picture picture;
  bool isComplete() const { return failure == Failure::kNone; }
  // Rows are missing but the picture holds the others (partial only).
  bool isPartial() const {
    return failure == Failure::kPixelsEnded && picture.height() > 0;
  }
};
DecodeResult decodeBitmap(const ModuleLoader& module,
                          ReadStream& input,
                          bool partial = false);

// Human names for reports.
const char* colourModelName(int photometric);

}  // namespace qzhost

#endif  // HOST_BITMAPDECODER_H_
