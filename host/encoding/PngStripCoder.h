// One strip of a PNG's rows, made into deflated lines: the trials that
// choose how its lines are filtered and coded, the dictionary of the lines
// before it, and the deflate of its own. Every choice comes from the
// strip's rows and the level alone, whichever thread makes it.
#ifndef HOST_ENCODING_PNGSTRIPCODER_H_
#define HOST_ENCODING_PNGSTRIPCODER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/encoding/PngDeflate.h"

namespace qzhost {

// How a strip's lines are filtered: not at all, each row with the filter
// its sums choose, or every row with Paeth.
constexpr int8_t kUnfiltered = 0;
constexpr int8_t kAdaptive = 1;
constexpr int8_t kPaeth = 2;

struct StripShape {
  size_t pngRowBytes;
  size_t slotBytes;   // rows lie kFilterPad into slots of this size
  unsigned bpp;       // the filters' distance, at least 1
  bool alwaysFilter;  // RGB rows; others as each strip's trial decides
  bool mayFilter;     // not index rows wider than the window
  int level;
};

// The rows a strip holds: priorRows slots before its own rows (the first
// of them the row above the second), then rows of its own.
struct StripRows {
  const uint8_t* raw;
  uint32_t priorRows;
  uint32_t rows;
  bool last;  // the picture's last strip ends the stream
};

// What a worker keeps between strips.
struct StripScratch {
  Deflater deflater;
  // The four forms of a row and the line made of it.
  std::vector<uint8_t> forms;
  // Filtered lines at the strip's start, kept when small for both trials,
  // and the same lines all Paeth.
  std::vector<uint8_t> sample;
  std::vector<uint8_t> paethSample;
  // The window's worth of filtered lines before the strip.
  std::vector<uint8_t> dictionary;
  // Where trial deflates go, only to be counted.
  std::vector<uint8_t> trial;
};

// What the trials chose for a strip.
struct StripChoice {
  int8_t filter = kUnfiltered;
  Coding coding = Coding::kMatches;
  // The trial's lines and what they deflated to as chosen (0: no trial).
  size_t sampleBytes = 0;
  size_t sampleDeflated = 0;
};

// The strip's deflated lines, their Adler-32 and how many bytes they were.
struct DeflatedStrip {
  std::vector<uint8_t>& compressed;
  unsigned long adler;
  size_t filteredBytes;
};

// Throws std::bad_alloc when its buffers cannot grow; otherwise a false
// answer says whether memory ran out (noMemory()) or deflate failed.
class StripCoder {
 public:
  StripCoder(const StripRows& rows,
             const StripShape& shape,
             StripScratch& scratch);

  // The trials on the strip's first lines.
  bool choose(StripChoice& choice);
  // The strip's lines deflated as chosen, primed with the window's end of
  // the lines before it: those rows as priorFilter made them or, for rows
  // never filtered, byteWindow.
  bool deflate(const StripChoice& choice,
               int priorFilter,
               const std::vector<uint8_t>& byteWindow,
               DeflatedStrip& out);
  bool noMemory() const { return outOfMemory; }

 private:
  const uint8_t* rowAt(uint32_t i) const;
  void makeLine(int filter, uint32_t i, uint8_t* into);
  void keepSample(std::vector<uint8_t>& into, bool paeth);
  bool startStream(Coding coding);
  bool trial(int filter, Coding coding, size_t& counted);
  bool trialRows(int filter, size_t& counted);
  bool chooseIndexFilter(StripChoice& choice, size_t& matched, size_t& runs);
  bool choosePaeth(StripChoice& choice, size_t matched, size_t runs);
  bool prime(Coding coding,
             int priorFilter,
             const std::vector<uint8_t>& byteWindow);
  size_t lineWindow(Coding coding, int priorFilter);
  const uint8_t* chosenLine(int filter, uint32_t r);
  bool deflateLines(int filter, DeflatedStrip& out);

  StripRows strip;
  StripShape s;
  StripScratch& ws;
  size_t lineBytes;
  uint8_t* forms[4] = {nullptr, nullptr, nullptr, nullptr};
  uint8_t* line = nullptr;
  uint32_t sampleRows;
  size_t sampleBytes;
  bool sampleKept;
  bool paethKept = false;
  bool outOfMemory = false;
};

}  // namespace qzhost

#endif  // HOST_ENCODING_PNGSTRIPCODER_H_
