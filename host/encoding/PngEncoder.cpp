#include "host/encoding/PngEncoder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

#include "host/encoding/PngFilters.h"
#include "host/encoding/PngStripCoder.h"

namespace qzhost {
namespace {

// IDAT chunks are cut at this size.
constexpr size_t kChunkLimitBytes = size_t{1} << 30;
// Rows that strips waiting to be written may hold together, about.
constexpr size_t kInFlightBytes = size_t{64} << 20;
// A chunk's length, and pHYs, gAMA and cHRM values, are at most this.
constexpr uint32_t kMaxChunkValue = 0x7FFFFFFFu;
// sampleDeflated's value for a strip not tried yet.
constexpr size_t kNotDeflated = ~size_t{0};

void putBe32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

}  // namespace

struct PngEncoder::Strip {
  // Slots of slotBytes, each row at kFilterPad in its slot: first the rows
  // before the strip that the filters and the dictionary need (the first
  // of them zero when it would lie above the picture), then the strip's
  // own rows.
  std::vector<uint8_t> raw;
  // Rows never filtered: no rows before the strip are kept, but the last
  // bytes (up to the window) of the lines before it, which prime deflate.
  std::vector<uint8_t> dictionary;
  uint32_t index = 0;      // in picture order
  uint32_t priorRows = 0;  // slots before the strip's rows
  uint32_t rows = 0;
  bool last = false;
  // Filled by deflate.
  std::vector<uint8_t> compressed;
  unsigned long adler = 1;
  size_t filteredBytes = 0;
  bool done = false;
  StripResult result = StripResult::kDone;

  uint8_t* slot(uint32_t i, size_t slotBytes) {
    // cppcheck-suppress CastIntegerToAddressAtReturn ; pointer plus offset
    return raw.data() + size_t{i} * slotBytes + kFilterPad;
  }
};

struct PngEncoder::Workspace : StripScratch {};

// Filters the strip's rows (or not, as its trial decides) and deflates
// them, primed with the lines before the strip that the window reaches.
PngEncoder::StripResult PngEncoder::deflateStrip(Strip& strip, Workspace& ws) {
  try {
    const StripShape shape{pngRowBytes,  slotBytes, bytesPerPixel,
                           alwaysFilter, mayFilter, settings.level};
    const StripRows rows{strip.raw.data(), strip.priorRows, strip.rows,
                         strip.last};
    StripCoder coder(rows, shape, ws);
    StripChoice choice;
    if (!coder.choose(choice))
      return coder.noMemory() ? StripResult::kNoMemory : StripResult::kFailed;
    // The lines before the strip went as its predecessor's trial decided:
    // the dictionary must be those very bytes.
    publish(strip.index, choice.filter);
    publishSample(strip.index, choice.sampleBytes, choice.sampleDeflated);
    int priorFilter = kUnfiltered;
    if (strip.priorRows > 1) {
      priorFilter = decided(strip.index - 1);
      if (priorFilter < 0)
        return StripResult::kFailed;
    }
    DeflatedStrip out{strip.compressed, 1, 0};
    if (!coder.deflate(choice, priorFilter, strip.dictionary, out))
      return coder.noMemory() ? StripResult::kNoMemory : StripResult::kFailed;
    strip.adler = out.adler;
    strip.filteredBytes = out.filteredBytes;
  } catch (const std::bad_alloc&) {
    return StripResult::kNoMemory;
  }
  return StripResult::kDone;
}

// How strip index's lines went (kUnfiltered, kAdaptive or kPaeth), waiting
// for its trial; below 0 when it failed first.
int PngEncoder::decided(uint32_t index) {
  std::unique_lock<std::mutex> hold(lock);
  finished.wait(hold, [&] { return stripFilters[index] != kUndecided; });
  return stripFilters[index];
}

void PngEncoder::publishSample(uint32_t index, size_t bytes, size_t deflated) {
  std::lock_guard<std::mutex> hold(lock);
  if (sampleDeflated[index] == kNotDeflated) {
    sampleFiltered[index] = bytes;
    sampleDeflated[index] = deflated;
    finished.notify_all();
  }
}

void PngEncoder::publish(uint32_t index, int8_t choice) {
  std::lock_guard<std::mutex> hold(lock);
  if (stripFilters[index] == kUndecided) {
    stripFilters[index] = choice;
    finished.notify_all();
  }
}

PngEncoder::PngEncoder(std::FILE* out, const PngSettings& settings)
    : out(out), settings(settings) {
  this->settings.level = std::min(std::max(settings.level, 0), 9);
}

PngEncoder::~PngEncoder() {
  {
    std::unique_lock<std::mutex> hold(lock);
    finished.wait(hold, [this] { return running == 0; });
  }
}

bool PngEncoder::fail(const std::string& text) {
  if (failText.empty())
    failText = text;
  return false;
}

bool PngEncoder::writeChunk(const char* type,
                            const uint8_t* data,
                            size_t bytes,
                            const uint8_t* more,
                            size_t moreBytes) {
  uint8_t head[8];
  putBe32(head, static_cast<uint32_t>(bytes + moreBytes));
  std::memcpy(head + 4, type, 4);
  // A null buffer would ask crc32 for its starting value.
  unsigned long crc = crc32_z(0, head + 4, 4);
  if (bytes > 0)
    crc = crc32_z(crc, data, bytes);
  if (moreBytes > 0)
    crc = crc32_z(crc, more, moreBytes);
  uint8_t tail[4];
  putBe32(tail, static_cast<uint32_t>(crc));
  const bool ok =
      std::fwrite(head, 1, 8, out) == 8 &&
      (bytes == 0 || std::fwrite(data, 1, bytes, out) == bytes) &&
      (moreBytes == 0 || std::fwrite(more, 1, moreBytes, out) == moreBytes) &&
      std::fwrite(tail, 1, 4, out) == 4;
  return ok ? true : fail(kWriteFailed);
}

bool PngEncoder::writeProfile(const uint8_t* profile, size_t profileBytes) {
  // The profile's name, its null, and compression method 0 (deflate).
  static const char kName[] = "ICC profile";
  constexpr size_t kHeadBytes = sizeof kName + 1;
  std::vector<uint8_t> data;
  uLongf packedBytes = compressBound(static_cast<uLong>(profileBytes));
  try {
    data.resize(kHeadBytes + packedBytes);
  } catch (const std::bad_alloc&) {
    return fail(kNoMemory);
  }
  std::memcpy(data.data(), kName, sizeof kName);
  data[sizeof kName] = 0;
  // The rows' level, but at least 1: stored rows ask for speed, and a
  // profile is small enough that level 1 costs next to nothing.
  const int result =
      compress2(data.data() + kHeadBytes, &packedBytes, profile,
                static_cast<uLong>(profileBytes), std::max(settings.level, 1));
  if (result == Z_MEM_ERROR)
    return fail(kNoMemory);
  if (result != Z_OK)
    return fail("deflate failed");
  if (kHeadBytes + packedBytes > kMaxChunkValue)
    return fail("the ICC profile is too large");
  return writeChunk("iCCP", data.data(), kHeadBytes + packedBytes);
}

bool PngEncoder::begin(uint32_t w,
                       uint32_t h,
                       int type,
                       int depth,
                       const PngInfo& info) {
  shapeRows(w, h, type, depth, info);
  if (!planStrips())
    return fail(kNoMemory);
  // iCCP must precede PLTE; pHYs only IDAT.
  if (!writeHeader() ||
      (info.iccProfileBytes > 0 &&
       !writeProfile(info.iccProfile, info.iccProfileBytes)) ||
      !writeColourSpace(info) || !writeResolution(info))
    return false;
  if (type == kPalette &&
      !writeChunk("PLTE", info.palette, size_t{3} * info.paletteEntries))
    return false;
  filling = freshStrip();
  return filling != nullptr || fail(kNoMemory);
}

void PngEncoder::shapeRows(uint32_t w,
                           uint32_t h,
                           int type,
                           int depth,
                           const PngInfo& info) {
  width = w;
  height = h;
  colorType = type;
  bitDepth = depth;
  const unsigned channels = type == kRgba ? 4 : (type == kRgb ? 3 : 1);
  const uint64_t bits = uint64_t{w} * channels * static_cast<unsigned>(depth);
  pngRowBytes = static_cast<size_t>((bits + 7) / 8);
  packIndices = type == kPalette && depth < 8 && !info.packedIndices;
  inputBytes = packIndices ? size_t{w} : pngRowBytes;
  bytesPerPixel = std::max(1u, channels * static_cast<unsigned>(depth) / 8);
  // RGB rows shrink filtered, always; index and grey rows only where
  // areas shade or repeat, so their strips try both.
  alwaysFilter = type == kRgb || type == kRgba;
  // Index rows wider than the window go unfiltered, as they always did:
  // the trial's forms and the rows kept before each strip would hold a few
  // such rows a thread.
  mayFilter = alwaysFilter || pngRowBytes < kWindowBytes;
  // Room for the row, the pads, and vector stores up to 16 bytes past it.
  slotBytes = (kFilterPad + inputBytes + kFilterPad + 15) / 16 * 16;
}

// The strips: their rows, the rows each keeps before it, what is known of
// their filters before any trial, and how many may wait to be written.
bool PngEncoder::planStrips() {
  stripRows = static_cast<uint32_t>(
      std::max<size_t>(1, kStripBytes / (pngRowBytes + 1)));
  stripRows = std::min(stripRows, std::max(height, 1u));
  // Strips keep the rows whose lines fill the window before them (the
  // filter of a line needs all of its row and the row above).
  dictionaryRows =
      mayFilter
          ? static_cast<uint32_t>(std::min<size_t>(
                (kWindowBytes + pngRowBytes) / (pngRowBytes + 1), stripRows))
          : 0;
  rowsDone = 0;
  nextIndex = 0;
  nextRows = stripRows;
  try {
    // Level 0 stores: nothing to try, RGB rows go with each row's filter,
    // index rows unfiltered.
    int8_t known = mayFilter ? kUndecided : kUnfiltered;
    if (settings.level == 0)
      known = alwaysFilter ? kAdaptive : kUnfiltered;
    stripCount = (height + stripRows - 1) / stripRows;
    stripFilters.assign(size_t{stripCount} + 1, known);
    sampleFiltered.assign(stripCount, 0);
    sampleDeflated.assign(stripCount, kNotDeflated);
    heldIdat.clear();
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Strips in flight hold rows: a few a thread, fewer when rows are huge.
  const size_t stripBytes =
      (size_t{dictionaryRows} + 1 + stripRows) * slotBytes;
  const size_t threads = settings.pool ? settings.pool->threads() : 0;
  pendingLimit =
      std::min(threads + 2, std::max<size_t>(1, kInFlightBytes / stripBytes));
  return true;
}

// The signature and IHDR.
bool PngEncoder::writeHeader() {
  static const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (std::fwrite(kSignature, 1, 8, out) != 8)
    return fail(kWriteFailed);
  uint8_t ihdr[13];
  putBe32(ihdr, width);
  putBe32(ihdr + 4, height);
  ihdr[8] = static_cast<uint8_t>(bitDepth);
  ihdr[9] = static_cast<uint8_t>(colorType);
  ihdr[10] = ihdr[11] = ihdr[12] = 0;
  return writeChunk("IHDR", ihdr, sizeof ihdr);
}

// The colour space: sRGB, or cHRM and gAMA (iCCP, when there is one,
// supersedes them for readers that take it).
bool PngEncoder::writeColourSpace(const PngInfo& info) {
  if (info.srgbIntent >= 0 && info.srgbIntent <= 3 &&
      info.iccProfileBytes == 0) {
    const uint8_t intent = static_cast<uint8_t>(info.srgbIntent);
    if (!writeChunk("sRGB", &intent, 1))
      return false;
  }
  if (info.gamma != 0 && info.gamma <= kMaxChunkValue) {
    uint8_t gama[4];
    putBe32(gama, info.gamma);
    if (!writeChunk("gAMA", gama, sizeof gama))
      return false;
  }
  if (std::none_of(info.chromaticities, info.chromaticities + 8,
                   [](uint32_t v) { return v != 0; }))
    return true;
  uint8_t chrm[32];
  for (size_t i = 0; i < 8; ++i)
    putBe32(chrm + 4 * i, std::min(info.chromaticities[i], kMaxChunkValue));
  return writeChunk("cHRM", chrm, sizeof chrm);
}

// pHYs, when both resolutions are given and fit.
bool PngEncoder::writeResolution(const PngInfo& info) {
  if (info.xPixelsPerMetre == 0 || info.yPixelsPerMetre == 0 ||
      info.xPixelsPerMetre > kMaxChunkValue ||
      info.yPixelsPerMetre > kMaxChunkValue)
    return true;
  uint8_t phys[9];
  putBe32(phys, info.xPixelsPerMetre);
  putBe32(phys + 4, info.yPixelsPerMetre);
  phys[8] = 1;  // the unit is the metre
  return writeChunk("pHYs", phys, sizeof phys);
}

// The rows of strip index: the first kPlanLag strips' as planned; later
// ones as many as would deflate to about kFilledStripBytes at the rate of
// the trial of the strip kPlanLag before, which is waited for. That trial
// is the same whichever thread made it, and so is the plan; a strip that
// had none (level 0 stores) or failed plans nothing larger.
void PngEncoder::planNextStrip(uint32_t index) {
  nextRows = stripRows;
  if (index < kPlanLag || index - kPlanLag >= stripCount)
    return;
  const uint32_t known = index - kPlanLag;
  size_t filtered = 0;
  size_t deflated = 0;
  {
    std::unique_lock<std::mutex> hold(lock);
    finished.wait(hold, [&] { return sampleDeflated[known] != kNotDeflated; });
    filtered = sampleFiltered[known];
    deflated = sampleDeflated[known];
  }
  const size_t lineBytes = pngRowBytes + 1;
  // filtered / deflated * kFilledStripBytes, without overflow.
  const size_t wanted =
      deflated == 0 || deflated >= kFilledStripBytes
          ? 0
          : filtered / deflated * kFilledStripBytes +
                filtered % deflated * kFilledStripBytes / deflated;
  const size_t bytes = std::min(wanted, kLargestStripBytes);
  nextRows = static_cast<uint32_t>(
      std::max<size_t>(stripRows, std::min<size_t>(bytes / lineBytes, height)));
}

std::unique_ptr<PngEncoder::Strip> PngEncoder::freshStrip() {
  std::unique_ptr<Strip> strip;
  planNextStrip(nextIndex);
  try {
    if (!spare.empty()) {
      strip = std::move(spare.back());
      spare.pop_back();
    } else {
      strip.reset(new Strip);
    }
    const uint32_t prior =
        mayFilter ? std::min(rowsDone, dictionaryRows) + 1 : 0;
    holdPriorRows(*strip, prior);
    strip->dictionary.clear();
    if (filling && !mayFilter)
      keepByteWindow(*strip);
    strip->index = nextIndex++;
    strip->priorRows = prior;
    strip->rows = 0;
    strip->last = false;
    strip->done = false;
    strip->result = StripResult::kDone;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return strip;
}

// Room for prior rows and the strip's own, the prior ones copied from the
// last slots of the strip before; the slot above the picture's first row
// reads as zeros.
void PngEncoder::holdPriorRows(Strip& strip, uint32_t prior) {
  const size_t slots = size_t{prior} + nextRows;
  if (strip.raw.size() < slots * slotBytes)
    strip.raw.assign(slots * slotBytes, 0);
  if (mayFilter && rowsDone < dictionaryRows + 1)
    std::memset(strip.raw.data(), 0, slotBytes);
  if (!filling || !mayFilter)
    return;
  const uint32_t have = filling->priorRows + filling->rows;
  const uint32_t copy = std::min(prior, have);
  std::memcpy(strip.slot(prior - copy, slotBytes) - kFilterPad,
              filling->slot(have - copy, slotBytes) - kFilterPad,
              size_t{copy} * slotBytes);
}

// Rows never filtered: the window's end of the lines so far, the strip
// before's lines (type 0 and the row) after its own dictionary.
void PngEncoder::keepByteWindow(Strip& strip) {
  const size_t lineBytes = pngRowBytes + 1;
  const std::vector<uint8_t>& before = filling->dictionary;
  const size_t total = before.size() + size_t{filling->rows} * lineBytes;
  size_t at = std::min(total, kWindowBytes);
  strip.dictionary.resize(at);
  uint8_t* into = strip.dictionary.data();
  for (uint32_t r = filling->rows; r-- > 0 && at > 0;) {
    const size_t bytes = std::min(at, pngRowBytes);
    at -= bytes;
    std::memcpy(into + at, filling->slot(r, slotBytes) + pngRowBytes - bytes,
                bytes);
    if (at > 0)
      into[--at] = kFilterNone;
  }
  if (at > 0)
    std::memcpy(into, before.data() + before.size() - at, at);
}

uint8_t* PngEncoder::rowBuffer() {
  if (!filling)
    return nullptr;
  return filling->slot(filling->priorRows + filling->rows, slotBytes);
}

bool PngEncoder::addRow(const uint8_t* row) {
  uint8_t* into = rowBuffer();
  if (into == nullptr)
    return fail(failText.empty() ? "rows after the last" : failText);
  if (row != nullptr)
    std::memcpy(into, row, inputBytes);
  else
    std::memset(into, 0, inputBytes);
  return rowDone();
}

bool PngEncoder::rowDone() {
  if (!filling || rowsDone >= height)
    return fail("rows after the last");
  uint8_t* row = rowBuffer();
  if (packIndices)
    packRow(row, width, bitDepth);
  // Bytes past the row stay zero for the filters' vector loads.
  std::memset(row + pngRowBytes, 0, slotBytes - kFilterPad - pngRowBytes);
  ++filling->rows;
  ++rowsDone;
  if (filling->rows == nextRows || rowsDone == height)
    return dispatch();
  return true;
}

void PngEncoder::runStrip(Strip* strip) {
  Workspace* ws = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock);
    ws = idle.back();
    idle.pop_back();
  }
  const StripResult result = deflateStrip(*strip, *ws);
  // A strip that failed before its trial decided still lets the next one
  // go on (to fail too).
  publish(strip->index, kFailedStrip);
  publishSample(strip->index, 0, 0);
  std::lock_guard<std::mutex> hold(lock);
  idle.push_back(ws);
  strip->result = result;
  strip->done = true;
  --running;
  finished.notify_all();
}

bool PngEncoder::dispatch() {
  filling->last = rowsDone == height;
  Strip* strip = filling.get();
  std::unique_ptr<Strip> next;
  if (!filling->last) {
    next = freshStrip();
    if (!next)
      return fail(kNoMemory);
  }
  try {
    pending.push_back(std::move(filling));
    // Each strip deflating has a workspace: one more when all are lent.
    std::lock_guard<std::mutex> hold(lock);
    if (workspaces.size() <= running) {
      workspaces.push_back(std::unique_ptr<Workspace>(new Workspace));
      idle.reserve(workspaces.size());
      idle.push_back(workspaces.back().get());
    }
    ++running;
  } catch (const std::bad_alloc&) {
    return fail(kNoMemory);
  }
  filling = std::move(next);
  // Two pointers: held in the function object itself, nothing allocated.
  std::function<void()> job = [this, strip] { runStrip(strip); };
  if (settings.pool != nullptr && settings.queueStrips)
    settings.pool->submit(job);
  else if (settings.pool == nullptr || !settings.pool->trySubmit(job))
    job();
  // Fewer large strips wait, to hold no more rows than small ones.
  const size_t stripBytes = (size_t{dictionaryRows} + 1 + nextRows) * slotBytes;
  return writeDone(
      false,
      std::min(pendingLimit, std::max<size_t>(1, kInFlightBytes / stripBytes)));
}

// Writes the finished strips at the head of the queue; with wait, waits
// until no more than keep strips are left.
bool PngEncoder::writeDone(bool wait, size_t keep) {
  for (;;) {
    Strip* head = nullptr;
    {
      std::unique_lock<std::mutex> hold(lock);
      if (pending.empty())
        return true;
      head = pending.front().get();
      if (!head->done) {
        if (!wait && pending.size() <= keep)
          return true;
        finished.wait(hold, [head] { return head->done; });
      }
    }
    if (head->result == StripResult::kNoMemory)
      return fail(kNoMemory);
    if (head->result == StripResult::kFailed)
      return fail("deflate failed");
    if (!writeStrip(*head))
      return false;
    std::unique_ptr<Strip> done = std::move(pending.front());
    pending.pop_front();
    if (spare.size() < 2) {
      try {
        spare.push_back(std::move(done));
      } catch (const std::bad_alloc&) {
      }
    }
    if (wait && pending.size() <= keep)
      return true;
  }
}

bool PngEncoder::writeStrip(const Strip& strip) {
  uint8_t header[2];
  const size_t headerBytes = streamHeader(header);
  adler = adler32_combine(adler, strip.adler,
                          static_cast<z_off_t>(strip.filteredBytes));
  uint8_t trailer[4];
  putBe32(trailer, static_cast<uint32_t>(adler));
  const size_t trailerBytes = strip.last ? 4 : 0;
  // Small strips (flat pictures deflate to little) share one IDAT chunk,
  // whose 12 bytes of length, type and CRC would be a share of each.
  if (heldIdat.size() + headerBytes + strip.compressed.size() + trailerBytes <=
      kHeldIdatBytes) {
    try {
      heldIdat.insert(heldIdat.end(), header, header + headerBytes);
      heldIdat.insert(heldIdat.end(), strip.compressed.begin(),
                      strip.compressed.end());
      heldIdat.insert(heldIdat.end(), trailer, trailer + trailerBytes);
    } catch (const std::bad_alloc&) {
      return fail(kNoMemory);
    }
    return !strip.last || writeHeld();
  }
  return writeHeld() && writeStripChunks(strip, header, headerBytes, trailer);
}

// The zlib header before the first strip: CMF (deflate, a 32 KiB window),
// FLG (the level class zlib writes, and the check bits); none after.
size_t PngEncoder::streamHeader(uint8_t header[2]) {
  if (wroteStreamHeader)
    return 0;
  const int level = settings.level;
  const unsigned levelClass =
      level < 2 ? 0u : (level < 6 ? 1u : (level == 6 ? 2u : 3u));
  unsigned flg = levelClass << 6;
  flg += 31 - (0x78u * 256 + flg) % 31;
  header[0] = 0x78;
  header[1] = static_cast<uint8_t>(flg);
  wroteStreamHeader = true;
  return 2;
}

// A strip in IDAT chunks of its own, cut at the chunk limit; the zlib
// header leads the first, the trailer ends the picture's last.
bool PngEncoder::writeStripChunks(const Strip& strip,
                                  const uint8_t* header,
                                  size_t headerBytes,
                                  const uint8_t* trailer) {
  const uint8_t* data = strip.compressed.data();
  size_t left = strip.compressed.size();
  bool first = true;
  do {
    const size_t piece = std::min(left, kChunkLimitBytes);
    left -= piece;
    const bool end = strip.last && left == 0;
    if (first && headerBytes > 0) {
      std::vector<uint8_t> joined;
      try {
        joined.reserve(headerBytes + piece);
      } catch (const std::bad_alloc&) {
        return fail(kNoMemory);
      }
      joined.insert(joined.end(), header, header + headerBytes);
      joined.insert(joined.end(), data, data + piece);
      if (!writeChunk("IDAT", joined.data(), joined.size(),
                      end ? trailer : nullptr, end ? 4 : 0))
        return false;
    } else if (!writeChunk("IDAT", data, piece, end ? trailer : nullptr,
                           end ? 4 : 0)) {
      return false;
    }
    data += piece;
    first = false;
  } while (left > 0);
  return true;
}

bool PngEncoder::writeHeld() {
  if (heldIdat.empty())
    return true;
  const bool ok = writeChunk("IDAT", heldIdat.data(), heldIdat.size());
  heldIdat.clear();
  return ok;
}

bool PngEncoder::finish() {
  if (!failText.empty())
    return false;
  if (rowsDone != height || filling)
    return fail("the picture has rows missing");
  if (!writeDone(true, 0))
    return false;
  return writeChunk("IEND", nullptr, 0);
}

}  // namespace qzhost
