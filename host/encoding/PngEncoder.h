// The toolkit's own PNG encoder. Rows are gathered in strips of about
// kStripBytes at first, larger later where the first strips deflated to
// little (so that flushes and block headers stay a small share of a flat
// picture's file), and filtered one by one with the filter whose bytes have the
// smallest sum of magnitudes, as libpng chooses, or all with Paeth where
// the strip's first rows deflate smaller so: RGB and RGBA rows always,
// palette and grey rows only in strips whose first rows deflate clearly
// smaller filtered. Each strip is deflated on its own by zlib, primed
// with the 32 KiB of filtered data before it and ended with a full flush
// (the last with the end of the stream), so strips can be deflated on
// several cores and still join into one zlib stream: their Adler-32 sums
// are joined with adler32_combine and each strip becomes an IDAT chunk
// (small ones share one). The strips and every choice made for them come
// from the picture and the level alone, so the bytes are the same whether
// one thread deflates them or a pool of any size. A colour profile (iCCP)
// and a resolution (pHYs) may go before the rows.
#ifndef HOST_PNGENCODER_H_
#define HOST_PNGENCODER_H_

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/files/WorkPool.h"

namespace qzhost {

// zlib's level for PNGs when none is asked for.
constexpr int kDefaultPngLevel = 6;
// Filtered bytes a strip holds (at least one row), at first.
constexpr size_t kStripBytes = size_t{128} << 10;
// Later strips grow where the trial of the strip kPlanLag before says that
// a strip of the first size would deflate to less than kFilledStripBytes,
// so that its flush and block headers stay a small share of what it
// deflates to; up to kLargestStripBytes. The plan waits for that trial:
// at a lag of 8 a 4096 x 2560 photograph took 1.04-1.06 times the time on
// 15 cores, at 16 1.00 (waiting for whole strips 8 before: 1.7). The
// size is low enough that photographs keep their strips, and with them
// their cores: at 8 KiB a 5-6-5 desert photograph's strips grew and took
// 1.08 times the time on 15 cores, at 4 KiB 1.06, at 2 KiB 0.97-1.03.
constexpr uint32_t kPlanLag = 16;
constexpr size_t kFilledStripBytes = size_t{2} << 10;
constexpr size_t kLargestStripBytes = size_t{1} << 20;
// Deflated strips are gathered into IDAT chunks up to this size.
constexpr size_t kHeldIdatBytes = size_t{1} << 20;

struct PngSettings {
  int level = kDefaultPngLevel;  // 0 (stored) to 9 (smallest)
  // Strips go to idle workers of the pool; null, or no idle worker: the
  // caller's thread deflates them.
  WorkPool* pool = nullptr;
  // The pool serves this encoder alone and its workers never wait: strips
  // are queued for them (a few a thread) and the caller only feeds rows.
  bool queueStrips = false;
};

// What goes into a PNG beside its rows, all of it written by begin().
struct PngInfo {
  // PLTE of a palette picture: red, green, blue an entry.
  const uint8_t* palette = nullptr;
  uint32_t paletteEntries = 0;
  // Palette rows come packed to the bit depth already, leftmost pixel in
  // the top bits; otherwise they come one index a byte and are packed here.
  bool packedIndices = false;
  // pHYs, in pixels a metre, when both are nonzero and fit in 31 bits.
  uint32_t xPixelsPerMetre = 0;
  uint32_t yPixelsPerMetre = 0;
  // iCCP: an ICC profile as stored, deflated here; none when empty.
  const uint8_t* iccProfile = nullptr;
  size_t iccProfileBytes = 0;
  // sRGB: the rendering intent, 0 to 3; -1 for no sRGB chunk.
  int srgbIntent = -1;
  // cHRM: white point, red, green, blue, x and y times 100000; all 0 for
  // none. gAMA: 100000 over the exponent; 0 for none.
  uint32_t chromaticities[8] = {};
  uint32_t gamma = 0;
};

class PngEncoder {
 public:
  // PNG_COLOR_TYPE_* values.
  static constexpr int kGrey = 0;
  static constexpr int kRgb = 2;
  static constexpr int kPalette = 3;
  static constexpr int kRgba = 6;
  // error() when the stream refused bytes.
  static constexpr const char* kWriteFailed = "write failed";
  // error() when memory ran out.
  static constexpr const char* kNoMemory = "not enough memory";

  PngEncoder(std::FILE* out, const PngSettings& settings);
  // Waits for strips still being deflated.
  ~PngEncoder();
  PngEncoder(const PngEncoder&) = delete;
  PngEncoder& operator=(const PngEncoder&) = delete;

  // Writes the signature, IHDR, then what info holds: iCCP, pHYs and, for
  // palette pictures, PLTE. Grey, RGB and RGBA rows are given as PNG lays
  // them out, palette rows as info.packedIndices says.
  bool begin(uint32_t width,
             uint32_t height,
             int colorType,
             int bitDepth,
             const PngInfo& info = PngInfo());
  // Where the next row goes (inputRowBytes() bytes, top row first); then
  // rowDone().
  uint8_t* rowBuffer();
  bool rowDone();
  // Copies a row in (null: zero samples) and finishes it.
  bool addRow(const uint8_t* row);
  // After the last row: waits for the strips, writes them and IEND.
  bool finish();
  size_t inputRowBytes() const { return inputBytes; }
  const std::string& error() const { return failText; }

 private:
  struct Strip;
  struct Workspace;
  enum class StripResult { kDone, kNoMemory, kFailed };

  // stripFilters' values beside a strip's filter (kUnfiltered, kAdaptive,
  // kPaeth): not decided yet, or never to be (the strip failed first).
  static constexpr int8_t kUndecided = -1;
  static constexpr int8_t kFailedStrip = -2;

  void shapeRows(uint32_t w,
                 uint32_t h,
                 int type,
                 int depth,
                 const PngInfo& info);
  bool planStrips();
  void planNextStrip(uint32_t index);
  StripResult deflateStrip(Strip& strip, Workspace& ws);
  int decided(uint32_t index);
  void publish(uint32_t index, int8_t choice);
  void publishSample(uint32_t index, size_t bytes, size_t deflated);
  void runStrip(Strip* strip);

  bool fail(const std::string& text);
  bool writeHeader();
  bool writeProfile(const uint8_t* profile, size_t profileBytes);
  bool writeColourSpace(const PngInfo& info);
  bool writeResolution(const PngInfo& info);
  bool writeChunk(const char* type,
                  const uint8_t* data,
                  size_t bytes,
                  const uint8_t* more = nullptr,
                  size_t moreBytes = 0);
  std::unique_ptr<Strip> freshStrip();
  void holdPriorRows(Strip& strip, uint32_t prior);
  void keepByteWindow(Strip& strip);
  bool dispatch();
  bool writeDone(bool wait, size_t keep);
  bool writeStrip(const Strip& strip);
  size_t streamHeader(uint8_t header[2]);
  bool writeStripChunks(const Strip& strip,
                        const uint8_t* header,
                        size_t headerBytes,
                        const uint8_t* trailer);
  bool writeHeld();

  std::FILE* out;
  PngSettings settings;
  uint32_t width = 0;
  uint32_t height = 0;
  int colorType = kRgb;
  int bitDepth = 8;
  bool alwaysFilter = true;
  bool mayFilter = true;
  bool packIndices = false;
  unsigned bytesPerPixel = 3;  // the filters' distance, at least 1
  size_t pngRowBytes = 0;
  size_t inputBytes = 0;
  size_t slotBytes = 0;
  uint32_t stripRows = 1;  // the first strips'; later ones as planned
  uint32_t nextRows = 1;   // the strip being filled
  uint32_t nextIndex = 0;
  uint32_t dictionaryRows = 0;
  uint32_t rowsDone = 0;
  bool wroteStreamHeader = false;
  unsigned long adler = 1;
  std::unique_ptr<Strip> filling;
  // Whether each strip's lines went filtered, as its trial decided (under
  // the lock): the next strip's dictionary repeats those lines.
  std::vector<int8_t> stripFilters;
  // Deflated strips waiting to go out together in one IDAT chunk.
  std::vector<uint8_t> heldIdat;
  // Strips handed out, in picture order, and the lock and signal of their
  // completion.
  std::deque<std::unique_ptr<Strip>> pending;
  std::vector<std::unique_ptr<Strip>> spare;
  // Strips waiting to be written beside the one being filled, at most.
  size_t pendingLimit = 2;
  // One workspace for each strip deflating at once; idle ones are lent out
  // under the lock (its capacity is the number of workspaces, so handing
  // one back never allocates).
  std::vector<std::unique_ptr<Workspace>> workspaces;
  std::vector<Workspace*> idle;
  std::mutex lock;
  std::condition_variable finished;
  unsigned running = 0;
  std::string failText;
  // Strips of the picture, at most (they may grow).
  uint32_t stripCount = 0;
  // The bytes of each strip's trial lines and what they deflated to as
  // chosen, once tried (under the lock): they plan the strip kPlanLag
  // after it.
  std::vector<size_t> sampleFiltered;
  std::vector<size_t> sampleDeflated;
};

}  // namespace qzhost

#endif  // HOST_PNGENCODER_H_
