#include "host/encoding/PngStripCoder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "host/encoding/PngFilters.h"

namespace qzhost {
namespace {

// Filtered bytes of a strip's start tried each way.
constexpr size_t kSampleBytes = 8192;
// Sample lines are kept for the strip's deflate when at most this long
// together; longer ones are filtered again.
constexpr size_t kKeptSampleBytes = size_t{1} << 20;
// A trial's output goes through a buffer of this size.
constexpr size_t kTrialBufferBytes = size_t{64} << 10;
// Filtered index lines coded as runs must beat unfiltered ones by this
// share (one in kFilterMargin): close calls stay unfiltered, where the
// whole strip, matched, mostly deflates smaller (Pillow's quantised
// wallpapers at level 6: up to 8 % smaller files than without the margin).
constexpr size_t kFilterMargin = 8;
// Matches must save one in kMatchMargin of the runs' bytes to be worth
// their time, at levels below kSmallestFirst.
constexpr size_t kMatchMargin = 100;
constexpr int kSmallestFirst = 7;

// Matches that save less than the level's margin are not worth their
// time: such strips (noise, photographs) are coded as runs and literals.
// Levels from kSmallestFirst keep the smaller. A flat sample (tens of
// bytes) comes out alike both ways and runs win: right for drawings, where
// matches took 40 % more time and gave more bytes, and 8 % larger than
// matches on stripes that shift from row to row.
Coding voteCoding(int level, size_t matched, size_t runs) {
  const size_t margin = level >= kSmallestFirst ? 0 : runs / kMatchMargin;
  return runs <= matched + margin ? Coding::kRuns : Coding::kMatches;
}

}  // namespace

StripCoder::StripCoder(const StripRows& rows,
                       const StripShape& shape,
                       StripScratch& scratch)
    : strip(rows), s(shape), ws(scratch), lineBytes(shape.pngRowBytes + 1) {
  if (s.mayFilter) {
    const size_t formBytes = s.pngRowBytes + 2 * kFilterPad;
    if (ws.forms.size() < 5 * formBytes)
      ws.forms.resize(5 * formBytes);
    for (int k = 0; k < 4; ++k)
      forms[k] = ws.forms.data() + k * formBytes;
    line = ws.forms.data() + 4 * formBytes;
  }
  sampleRows = static_cast<uint32_t>(
      std::min<size_t>(strip.rows, (kSampleBytes + lineBytes - 1) / lineBytes));
  sampleBytes = size_t{sampleRows} * lineBytes;
  sampleKept = s.mayFilter && s.level > 0 && sampleBytes <= kKeptSampleBytes;
}

const uint8_t* StripCoder::rowAt(uint32_t i) const {
  return strip.raw + size_t{i} * s.slotBytes + kFilterPad;
}

// Line i (a slot) as filter makes it.
void StripCoder::makeLine(int filter, uint32_t i, uint8_t* into) {
  if (filter == kPaeth) {
    paethLine(rowAt(i), rowAt(i - 1), s.pngRowBytes, s.bpp, forms, into);
  } else if (filter == kAdaptive) {
    filterLine(rowAt(i), rowAt(i - 1), s.pngRowBytes, s.bpp, forms, into);
  } else {
    into[0] = kFilterNone;
    std::memcpy(into + 1, rowAt(i), s.pngRowBytes);
  }
}

// The sample's lines, each row's filter or all Paeth, kept for the trials
// and the strip's deflate.
void StripCoder::keepSample(std::vector<uint8_t>& into, bool paeth) {
  if (into.size() < sampleBytes)
    into.resize(sampleBytes);
  for (uint32_t r = 0; r < sampleRows; ++r)
    makeLine(paeth ? kPaeth : kAdaptive, strip.priorRows + r,
             into.data() + size_t{r} * lineBytes);
}

bool StripCoder::startStream(Coding coding) {
  // A stream that cannot be set up has run out of memory.
  if (ws.deflater.start(s.level, coding))
    return true;
  outOfMemory = true;
  return false;
}

// The rows at the strip's start, about kSampleBytes of lines, tried
// filtered and not, and with both codings, before the strip is deflated.
// Index and grey rows try filters; RGB rows try Paeth on every row; both
// pick their coding.
bool StripCoder::choose(StripChoice& choice) {
  choice.filter = s.alwaysFilter ? kAdaptive : kUnfiltered;
  choice.coding = Coding::kMatches;
  // Level 0 stores: nothing to try.
  if (s.level == 0)
    return true;
  if (sampleKept)
    keepSample(ws.sample, false);
  if (ws.trial.size() < kTrialBufferBytes)
    ws.trial.resize(kTrialBufferBytes);
  size_t matched = 0;
  size_t runs = 0;
  if (!trial(choice.filter, Coding::kMatches, matched) ||
      !trial(choice.filter, Coding::kRuns, runs))
    return false;
  if (!s.alwaysFilter && s.mayFilter &&
      !chooseIndexFilter(choice, matched, runs))
    return false;
  choice.coding = voteCoding(s.level, matched, runs);
  choice.sampleBytes = sampleBytes;
  choice.sampleDeflated = choice.coding == Coding::kRuns ? runs : matched;
  return !s.alwaysFilter || choosePaeth(choice, matched, runs);
}

// The sample deflated to its end with filter and coding: its size.
bool StripCoder::trial(int filter, Coding coding, size_t& counted) {
  counted = 0;
  if (!startStream(coding))
    return false;
  if (filter == kAdaptive && sampleKept)
    return ws.deflater.count(ws.sample.data(), sampleBytes, Flush::kFinish,
                             ws.trial, counted);
  if (filter == kPaeth && paethKept)
    return ws.deflater.count(ws.paethSample.data(), sampleBytes, Flush::kFinish,
                             ws.trial, counted);
  return trialRows(filter, counted);
}

// The sample's lines made one by one (not kept, or unfiltered).
bool StripCoder::trialRows(int filter, size_t& counted) {
  bool ok = true;
  for (uint32_t r = 0; ok && r < sampleRows; ++r) {
    const Flush flush = r + 1 < sampleRows ? Flush::kNone : Flush::kFinish;
    const uint32_t i = strip.priorRows + r;
    if (filter != kUnfiltered) {
      makeLine(filter, i, line);
      ok = ws.deflater.count(line, lineBytes, flush, ws.trial, counted);
    } else {
      ok =
          ws.deflater.count(&kFilterNone, 1, Flush::kNone, ws.trial, counted) &&
          ws.deflater.count(rowAt(i), s.pngRowBytes, flush, ws.trial, counted);
    }
  }
  return ok;
}

// Filters pay on index rows where areas shade or repeat from row to row,
// and cost where they are dithered. Filtered lines coded as runs, the
// cheap trial, must beat unfiltered ones coded either way by the margin;
// only then are they tried with matches too. Runs alone would choose filters
// for dithered photographs, which matches code better unfiltered.
bool StripCoder::chooseIndexFilter(StripChoice& choice,
                                   size_t& matched,
                                   size_t& runs) {
  size_t filteredRuns = 0;
  if (!trial(kAdaptive, Coding::kRuns, filteredRuns))
    return false;
  const size_t best = std::min(matched, runs);
  if (filteredRuns + best / kFilterMargin >= best)
    return true;
  choice.filter = kAdaptive;
  runs = filteredRuns;
  return trial(kAdaptive, Coding::kMatches, matched);
}

// Pictures of few levels a channel (5-6-5 photographs) predict best with
// Paeth on every row, which the sums rarely choose.
bool StripCoder::choosePaeth(StripChoice& choice, size_t matched, size_t runs) {
  if (sampleKept) {
    keepSample(ws.paethSample, true);
    paethKept = true;
  }
  size_t paeth = 0;
  if (!trial(kPaeth, choice.coding, paeth))
    return false;
  if (paeth < (choice.coding == Coding::kRuns ? runs : matched)) {
    choice.filter = kPaeth;
    choice.sampleDeflated = paeth;
  }
  return true;
}

bool StripCoder::deflate(const StripChoice& choice,
                         int priorFilter,
                         const std::vector<uint8_t>& byteWindow,
                         DeflatedStrip& out) {
  if (!startStream(choice.coding))
    return false;
  // Index rows, whose flat areas give long matches, come out smaller in no
  // more time when every match is weighed (measured on the benchmark's
  // quantised drawing, wallpapers and dithered photograph: 0.04 to 4 %).
  if (!s.alwaysFilter && choice.coding == Coding::kMatches)
    ws.deflater.weighEveryMatch(s.level);
  return prime(choice.coding, priorFilter, byteWindow) &&
         deflateLines(choice.filter, out);
}

// The dictionary: the last window's worth of lines before the strip.
bool StripCoder::prime(Coding coding,
                       int priorFilter,
                       const std::vector<uint8_t>& byteWindow) {
  const uint8_t* dictionary = nullptr;
  size_t bytes = 0;
  if (!s.mayFilter) {
    dictionary = byteWindow.data();
    bytes = byteWindow.size();
  } else if (strip.priorRows > 1) {
    bytes = lineWindow(coding, priorFilter);
    dictionary = ws.dictionary.data();
  }
  return bytes == 0 || ws.deflater.prime(dictionary, bytes);
}

// The lines before the strip as priorFilter made them, into ws.dictionary:
// their bytes. Slot 0 serves only as the row above slot 1; lines wholly
// before the window are not made.
size_t StripCoder::lineWindow(Coding coding, int priorFilter) {
  const size_t total = size_t{strip.priorRows - 1} * lineBytes;
  // Runs refer back one byte only: the last line will do, and saves
  // hashing the window (3 % of the time of a rendered 3840 x 2160 RGB
  // wallpaper at -j 1, the bytes the same).
  const size_t bytes =
      std::min(total, coding == Coding::kRuns ? lineBytes : kWindowBytes);
  const size_t from = total - bytes;
  if (ws.dictionary.size() < bytes)
    ws.dictionary.resize(bytes);
  for (uint32_t i = 1; i < strip.priorRows; ++i) {
    const size_t at = size_t{i - 1} * lineBytes;
    if (at + lineBytes <= from)
      continue;
    makeLine(priorFilter, i, line);
    const size_t skip = from > at ? from - at : 0;
    std::memcpy(ws.dictionary.data() + (at + skip - from), line + skip,
                lineBytes - skip);
  }
  return bytes;
}

// Line r of the strip as chosen; the sample's are kept.
const uint8_t* StripCoder::chosenLine(int filter, uint32_t r) {
  if (r < sampleRows && filter == kAdaptive && sampleKept)
    return ws.sample.data() + size_t{r} * lineBytes;
  if (r < sampleRows && filter == kPaeth && paethKept)
    return ws.paethSample.data() + size_t{r} * lineBytes;
  makeLine(filter, strip.priorRows + r, line);
  return line;
}

// The strip's lines, each deflated as it is made, ended with a full flush
// (the picture's last with the stream's end) so strips join.
bool StripCoder::deflateLines(int filter, DeflatedStrip& out) {
  out.filteredBytes = size_t{strip.rows} * lineBytes;
  ws.deflater.beginOutput(out.compressed, out.filteredBytes);
  unsigned long adler = 1;
  for (uint32_t r = 0; r < strip.rows; ++r) {
    const Flush flush = r + 1 < strip.rows ? Flush::kNone
                        : strip.last       ? Flush::kFinish
                                           : Flush::kFull;
    bool ok;
    if (filter != kUnfiltered) {
      const uint8_t* made = chosenLine(filter, r);
      adler = adler32_z(adler, made, lineBytes);
      ok = ws.deflater.put(made, lineBytes, flush, out.compressed);
    } else {
      // An unfiltered line is its type byte and the row as it is.
      const uint8_t* row = rowAt(strip.priorRows + r);
      adler = adler32_z(adler, &kFilterNone, 1);
      adler = adler32_z(adler, row, s.pngRowBytes);
      ok = ws.deflater.put(&kFilterNone, 1, Flush::kNone, out.compressed) &&
           ws.deflater.put(row, s.pngRowBytes, flush, out.compressed);
    }
    if (!ok)
      return false;
  }
  out.adler = adler;
  out.compressed.resize(ws.deflater.outputBytes(out.compressed));
  return true;
}

}  // namespace qzhost
