#include "host/encoding/PngEncoder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

#if defined(__SSE2__) && !defined(QZBMP_NO_VECTOR)
#define QZHOST_HAVE_SSE2 1
#include <emmintrin.h>
#endif

namespace qzhost {
namespace {

// Zero bytes before and after every row in a strip, so the filters read
// the pixel to the left and the row above without edge cases and vector
// loads may run past the end.
constexpr size_t kPad = 16;
// What deflate may refer back to.
constexpr size_t kWindowBytes = 32768;
// Filtered bytes of a strip's start tried with both strategies.
constexpr size_t kSampleBytes = 8192;
// zlib's memory level: 9 doubles the symbols a block holds over the
// default, so fewer blocks each carry their code tables (dithered palettes
// shrink by a fraction of a percent, as Pillow's, which uses it).
constexpr int kMemLevel = 9;
// IDAT chunks are cut at this size.
constexpr size_t kChunkLimitBytes = size_t{1} << 30;
// Rows that strips waiting to be written may hold together, about.
constexpr size_t kInFlightBytes = size_t{64} << 20;
void putBe32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

#if !defined(QZHOST_HAVE_SSE2)
uint8_t paethScalar(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = p > a ? p - a : a - p;
  const int pb = p > b ? p - b : b - p;
  const int pc = p > c ? p - c : c - p;
  if (pa <= pb && pa <= pc)
    return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

unsigned magnitude(uint8_t v) {
  return v < 128 ? v : 256u - v;
}
#endif

// The four filtered forms of a row (Sub, Up, Average, Paeth) into
// forms[0..3] and each form's sum of magnitudes, the unfiltered row's
// first; raw and above have kPad readable bytes before them.
#if defined(QZHOST_HAVE_SSE2)
inline __m128i magnitudes(__m128i v) {
  return _mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v));
}

inline __m128i abs16(__m128i v) {
  return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

inline __m128i blend(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

inline __m128i paeth16(__m128i a, __m128i b, __m128i c) {
  // p = a + b - c: p - a = b - c, p - b = a - c, p - c the sum of both.
  const __m128i bc = _mm_sub_epi16(b, c);
  const __m128i ac = _mm_sub_epi16(a, c);
  const __m128i pc = abs16(_mm_add_epi16(bc, ac));
  const __m128i pa = abs16(bc);
  const __m128i pb = abs16(ac);
  const __m128i notA =
      _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  const __m128i notB = _mm_cmpgt_epi16(pb, pc);
  return blend(notA, blend(notB, c, b), a);
}

inline __m128i paethPredict(__m128i a, __m128i b, __m128i c) {
  const __m128i z = _mm_setzero_si128();
  const __m128i lo = paeth16(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z),
                             _mm_unpacklo_epi8(c, z));
  const __m128i hi = paeth16(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(b, z),
                             _mm_unpackhi_epi8(c, z));
  return _mm_packus_epi16(lo, hi);
}

inline uint64_t sumOf(__m128i sad) {
  return static_cast<uint64_t>(_mm_cvtsi128_si32(sad)) +
         static_cast<uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(sad, 8)));
}
#endif

void filterForms(const uint8_t* raw,
                 const uint8_t* above,
                 size_t n,
                 unsigned bpp,
                 uint8_t* const forms[4],
                 uint64_t sums[5]) {
  size_t i = 0;
#if defined(QZHOST_HAVE_SSE2)
  // Lanes past the row's end count nothing.
  alignas(16) static const uint8_t kKeep[32] = {
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0,    0,    0,    0,    0,    0,
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0};
  const __m128i one = _mm_set1_epi8(1);
  const __m128i zero = _mm_setzero_si128();
  __m128i acc[5] = {zero, zero, zero, zero, zero};
  for (; i < n; i += 16) {
    const auto load = [](const uint8_t* p) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    const __m128i x = load(raw + i);
    const __m128i a = load(raw + i - bpp);
    const __m128i b = load(above + i);
    const __m128i c = load(above + i - bpp);
    const __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b),
                                     _mm_and_si128(_mm_xor_si128(a, b), one));
    const __m128i f[4] = {_mm_sub_epi8(x, a), _mm_sub_epi8(x, b),
                          _mm_sub_epi8(x, avg),
                          _mm_sub_epi8(x, paethPredict(a, b, c))};
    __m128i keep = _mm_set1_epi8(-1);
    if (n - i < 16)
      keep = _mm_loadu_si128(
          reinterpret_cast<const __m128i*>(kKeep + 16 - (n - i)));
    acc[0] = _mm_add_epi64(
        acc[0], _mm_sad_epu8(_mm_and_si128(magnitudes(x), keep), zero));
    for (int k = 0; k < 4; ++k) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(forms[k] + i), f[k]);
      acc[k + 1] = _mm_add_epi64(
          acc[k + 1],
          _mm_sad_epu8(_mm_and_si128(magnitudes(f[k]), keep), zero));
    }
  }
  for (int k = 0; k < 5; ++k)
    sums[k] = sumOf(acc[k]);
#else
  for (int k = 0; k < 5; ++k)
    sums[k] = 0;
  for (; i < n; ++i) {
    const uint8_t x = raw[i];
    const uint8_t a = raw[i - bpp];
    const uint8_t b = above[i];
    const uint8_t c = above[i - bpp];
    const uint8_t f[4] = {static_cast<uint8_t>(x - a),
                          static_cast<uint8_t>(x - b),
                          static_cast<uint8_t>(x - ((a + b) >> 1)),
                          static_cast<uint8_t>(x - paethScalar(a, b, c))};
    sums[0] += magnitude(x);
    for (int k = 0; k < 4; ++k) {
      forms[k][i] = f[k];
      sums[k + 1] += magnitude(f[k]);
    }
  }
#endif
}

// Packs indices one a byte into PNG's depth, leftmost in the top bits;
// in place, since the packed row is never longer.
void packRow(uint8_t* row, size_t width, int depth) {
  const unsigned perByte = 8u / static_cast<unsigned>(depth);
  const size_t bytes = (width + perByte - 1) / perByte;
  for (size_t o = 0; o < bytes; ++o) {
    unsigned v = 0;
    const size_t first = o * perByte;
    for (unsigned k = 0; k < perByte; ++k) {
      const size_t x = first + k;
      const unsigned index = x < width ? row[x] : 0u;
      v = (v << depth) | (index & ((1u << depth) - 1));
    }
    row[o] = static_cast<uint8_t>(v);
  }
}

// One deflate stream a thread keeps between strips, reset for each use
// with the level and strategy asked for.
class Deflater {
 public:
  Deflater() = default;
  ~Deflater() {
    if (ready)
      deflateEnd(&z);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  z_stream* at(int level, int strategy) {
    if (!ready) {
      std::memset(&z, 0, sizeof z);
      // Raw deflate: the strips' zlib header and Adler-32 are written
      // once, around them all.
      if (deflateInit2(&z, level, Z_DEFLATED, -15, kMemLevel, strategy) != Z_OK)
        return nullptr;
      ready = true;
    } else if (deflateReset(&z) != Z_OK ||
               deflateParams(&z, level, strategy) != Z_OK) {
      // A stream that has taken no input changes its parameters at once.
      return nullptr;
    }
    return &z;
  }

 private:
  z_stream z;
  bool ready = false;
};

}  // namespace

struct PngEncoder::Strip {
  // Slots of slotBytes, each row at kPad in its slot: first the rows before
  // the strip that the filters and the dictionary need (the first of them
  // zero when it would lie above the picture), then the strip's own rows.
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
    return raw.data() + size_t{i} * slotBytes + kPad;
  }
};

struct PngEncoder::Workspace {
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

struct PngEncoder::Shape {
  size_t pngRowBytes;
  size_t slotBytes;
  unsigned bpp;
  bool alwaysFilter;  // RGB rows; others as each strip's trial decides
  bool mayFilter;     // not index rows wider than the window
  int level;
};

namespace {

// Filters one row into line with the filter whose bytes have the smallest
// sum of magnitudes: the filter type, then the filtered bytes.
void filterLine(const uint8_t* row,
                const uint8_t* above,
                size_t pngRowBytes,
                unsigned bpp,
                uint8_t* const forms[4],
                uint8_t* line) {
  int type = 0;
  {
    uint64_t sums[5];
    filterForms(row, above, pngRowBytes, bpp, forms, sums);
    for (int k = 1; k < 5; ++k)
      if (sums[k] < sums[type])
        type = k;
  }
  line[0] = static_cast<uint8_t>(type);
  std::memcpy(line + 1, type == 0 ? row : forms[type - 1], pngRowBytes);
}

// Filters one row into line with Paeth, whatever the sums.
void paethLine(const uint8_t* row,
               const uint8_t* above,
               size_t pngRowBytes,
               unsigned bpp,
               uint8_t* const forms[4],
               uint8_t* line) {
  uint64_t sums[5];
  filterForms(row, above, pngRowBytes, bpp, forms, sums);
  line[0] = 4;
  std::memcpy(line + 1, forms[3], pngRowBytes);
}

// Runs deflate over next_in/avail_in (set by the caller, at most 1 GiB),
// growing out as needed; flush as deflate takes it.
bool deflateInto(z_stream* z, std::vector<uint8_t>& out, int flush) {
  for (;;) {
    if (z->avail_out == 0) {
      const size_t used = static_cast<size_t>(z->next_out - out.data());
      if (used == out.size())
        out.resize(std::max<size_t>(out.size() * 2, 4096));
      z->next_out = out.data() + used;
      z->avail_out =
          static_cast<uInt>(std::min<size_t>(out.size() - used, 1u << 30));
    }
    const int result = deflate(z, flush);
    if (result == Z_STREAM_END)
      return true;
    if (result != Z_OK && result != Z_BUF_ERROR)
      return false;
    // Done once the input is in and, for a flush, the output had room.
    if (z->avail_in == 0 && z->avail_out > 0)
      return true;
  }
}

// Deflates bytes into a scratch buffer that is reused, counting what comes
// out: only a trial's size matters, not its bytes.
bool deflateCounting(z_stream* z,
                     const uint8_t* data,
                     size_t bytes,
                     int flush,
                     std::vector<uint8_t>& scratch,
                     size_t& counted) {
  do {
    const size_t piece = std::min<size_t>(bytes, 1u << 30);
    z->next_in = const_cast<uint8_t*>(data);  // zlib's API is not const
    z->avail_in = static_cast<uInt>(piece);
    data += piece;
    bytes -= piece;
    const int now = bytes > 0 ? Z_NO_FLUSH : flush;
    for (;;) {
      z->next_out = scratch.data();
      z->avail_out = static_cast<uInt>(scratch.size());
      const int result = deflate(z, now);
      counted += scratch.size() - z->avail_out;
      if (result == Z_STREAM_END)
        return true;
      if (result != Z_OK && result != Z_BUF_ERROR)
        return false;
      if (z->avail_in == 0 && z->avail_out > 0)
        break;
    }
  } while (bytes > 0);
  return true;
}

// Feeds bytes to the strip's stream in pieces (avail_in is 32-bit).
bool deflatePieces(z_stream* z,
                   const uint8_t* data,
                   size_t bytes,
                   int flush,
                   std::vector<uint8_t>& out) {
  do {
    const size_t piece = std::min<size_t>(bytes, 1u << 30);
    z->next_in = const_cast<uint8_t*>(data);  // zlib's API is not const
    z->avail_in = static_cast<uInt>(piece);
    data += piece;
    bytes -= piece;
    if (!deflateInto(z, out, bytes > 0 ? Z_NO_FLUSH : flush))
      return false;
  } while (bytes > 0);
  return true;
}

// Sample lines are kept for the strip's deflate when at most this long
// together; longer ones are filtered again.
constexpr size_t kKeptSampleBytes = size_t{1} << 20;
// A strip's output buffer starts at its bound up to this size and grows.
constexpr size_t kFirstOutputBytes = size_t{4} << 20;
// A trial's output goes through a buffer of this size.
constexpr size_t kTrialBufferBytes = size_t{64} << 10;

// Level 6 weighs a match against the one at the next byte only while it is
// shorter than 16, and searches 128 earlier strings for each. Index rows,
// whose flat areas give long matches, come out smaller in no more time when
// every match is weighed, with a quarter of the search after a match of 4
// bytes or more and 192 strings otherwise (measured on the benchmark's
// quantised drawing, wallpapers and dithered photograph: 0.04 to 4 %).
void weighEveryMatch(z_stream* z, int level) {
  if (level == 6)
    deflateTune(z, 4, 258, 258, 192);
}

}  // namespace

// Filters the strip's rows (or not, as its trial decides) and deflates them
// one by one, primed with the lines before the strip that the window
// reaches.
PngEncoder::StripResult PngEncoder::deflateStrip(Strip& strip,
                                                 const Shape& s,
                                                 Workspace& ws) {
  const size_t lineBytes = s.pngRowBytes + 1;
  const uint32_t priorRows = strip.priorRows;
  const uint32_t rows = strip.rows;
  static const uint8_t kNoFilter = 0;
  try {
    uint8_t* forms[4] = {nullptr, nullptr, nullptr, nullptr};
    uint8_t* line = nullptr;
    if (s.mayFilter) {
      const size_t formBytes = s.pngRowBytes + 2 * kPad;
      if (ws.forms.size() < 5 * formBytes)
        ws.forms.resize(5 * formBytes);
      for (int k = 0; k < 4; ++k)
        forms[k] = ws.forms.data() + k * formBytes;
      line = ws.forms.data() + 4 * formBytes;
    }
    const auto rowAt = [&](uint32_t i) {
      return strip.raw.data() + size_t{i} * s.slotBytes + kPad;
    };

    // Line i as the strip's filter choice makes it.
    const auto makeLine = [&](int mode, uint32_t i, uint8_t* into) {
      if (mode == kPaeth) {
        paethLine(rowAt(i), rowAt(i - 1), s.pngRowBytes, s.bpp, forms, into);
      } else if (mode == kAdaptive) {
        filterLine(rowAt(i), rowAt(i - 1), s.pngRowBytes, s.bpp, forms, into);
      } else {
        into[0] = kNoFilter;
        std::memcpy(into + 1, rowAt(i), s.pngRowBytes);
      }
    };

    // The rows at the strip's start, about kSampleBytes of lines, tried
    // filtered and not, and with both strategies, before the strip is
    // deflated.
    const uint32_t sampleRows = static_cast<uint32_t>(
        std::min<size_t>(rows, (kSampleBytes + lineBytes - 1) / lineBytes));
    const size_t sampleBytes = size_t{sampleRows} * lineBytes;
    const bool keepSample =
        s.mayFilter && s.level > 0 && sampleBytes <= kKeptSampleBytes;
    if (keepSample) {
      if (ws.sample.size() < sampleBytes)
        ws.sample.resize(sampleBytes);
      for (uint32_t r = 0; r < sampleRows; ++r)
        filterLine(rowAt(priorRows + r), rowAt(priorRows + r - 1),
                   s.pngRowBytes, s.bpp, forms,
                   ws.sample.data() + size_t{r} * lineBytes);
    }
    bool paethKept = false;
    const auto keepPaeth = [&] {
      if (ws.paethSample.size() < sampleBytes)
        ws.paethSample.resize(sampleBytes);
      for (uint32_t r = 0; r < sampleRows; ++r)
        paethLine(rowAt(priorRows + r), rowAt(priorRows + r - 1), s.pngRowBytes,
                  s.bpp, forms, ws.paethSample.data() + size_t{r} * lineBytes);
      paethKept = true;
    };
    // Index rows keep the short matches that the filtered strategy drops;
    // so do RGB rows, 2 % smaller on photographs and faster.
    const int matching = Z_DEFAULT_STRATEGY;
    int mode = s.alwaysFilter ? kAdaptive : 0;
    int strategy = Z_DEFAULT_STRATEGY;
    if (s.level > 0) {
      if (ws.trial.size() < kTrialBufferBytes)
        ws.trial.resize(kTrialBufferBytes);
      // A stream that cannot be set up for a trial has run out of memory.
      bool noMemory = false;
      const auto trial = [&](int filter, int how, size_t& counted) {
        counted = 0;
        z_stream* t = ws.deflater.at(s.level, how);
        if (t == nullptr) {
          noMemory = true;
          return false;
        }
        if (filter == kAdaptive && keepSample)
          return deflateCounting(t, ws.sample.data(), sampleBytes, Z_FINISH,
                                 ws.trial, counted);
        if (filter == kPaeth && paethKept)
          return deflateCounting(t, ws.paethSample.data(), sampleBytes,
                                 Z_FINISH, ws.trial, counted);
        bool ok = true;
        for (uint32_t r = 0; ok && r < sampleRows; ++r) {
          const int flush = r + 1 < sampleRows ? Z_NO_FLUSH : Z_FINISH;
          const uint8_t* row = rowAt(priorRows + r);
          if (filter != 0) {
            makeLine(filter, priorRows + r, line);
            ok = deflateCounting(t, line, lineBytes, flush, ws.trial, counted);
          } else {
            ok = deflateCounting(t, &kNoFilter, 1, Z_NO_FLUSH, ws.trial,
                                 counted) &&
                 deflateCounting(t, row, s.pngRowBytes, flush, ws.trial,
                                 counted);
          }
        }
        return ok;
      };
      size_t matched = 0;
      size_t runs = 0;
      if (!trial(mode, matching, matched) || !trial(mode, Z_RLE, runs))
        return noMemory ? StripResult::kNoMemory : StripResult::kFailed;
      if (!s.alwaysFilter && s.mayFilter) {
        // Filters pay on index rows where areas shade or repeat from row
        // to row, and cost where they are dithered. Filtered lines coded
        // as runs, the cheap trial, must beat unfiltered ones coded
        // either way by an eighth (close calls stay unfiltered, which is
        // faster); only then are they tried with matches too. Runs alone
        // would choose filters for dithered photographs, which matches
        // code better unfiltered.
        size_t filteredRuns = 0;
        if (!trial(kAdaptive, Z_RLE, filteredRuns))
          return noMemory ? StripResult::kNoMemory : StripResult::kFailed;
        const size_t best = std::min(matched, runs);
        if (filteredRuns + best / 8 < best) {
          mode = kAdaptive;
          runs = filteredRuns;
          if (!trial(kAdaptive, matching, matched))
            return noMemory ? StripResult::kNoMemory : StripResult::kFailed;
        }
      }
      // Matches that save less than the level's margin are not worth
      // their time: such strips (noise, photographs) are coded as runs
      // and literals. Levels from 7 keep the smaller. A flat sample (tens
      // of bytes) comes out alike both ways and runs win: right for
      // drawings, where matches took 40 % more time and gave more bytes,
      // and 8 % larger than matches on stripes that shift from row to
      // row.
      const size_t margin = s.level >= 7 ? 0 : runs / 100;
      strategy = runs <= matched + margin ? Z_RLE : matching;
      if (s.alwaysFilter) {
        // Pictures of few levels a channel (5-6-5 photographs) predict
        // best with Paeth on every row, which the sums rarely choose.
        if (keepSample)
          keepPaeth();
        size_t paeth = 0;
        if (!trial(kPaeth, strategy, paeth))
          return noMemory ? StripResult::kNoMemory : StripResult::kFailed;
        if (paeth < (strategy == Z_RLE ? runs : matched))
          mode = kPaeth;
      }
    }
    // The lines before the strip went as its predecessor's trial decided:
    // the dictionary must be those very bytes.
    publish(strip.index, static_cast<int8_t>(mode));
    // The lines as chosen; the sample's are kept.
    const auto chosenLine = [&](uint32_t r, uint8_t* into) -> const uint8_t* {
      if (r < sampleRows && mode == kAdaptive && keepSample)
        return ws.sample.data() + size_t{r} * lineBytes;
      if (r < sampleRows && mode == kPaeth && paethKept)
        return ws.paethSample.data() + size_t{r} * lineBytes;
      makeLine(mode, priorRows + r, into);
      return into;
    };

    int priorMode = 0;
    if (priorRows > 1) {
      priorMode = decided(strip.index - 1);
      if (priorMode < 0)
        return StripResult::kFailed;
    }

    z_stream* z = ws.deflater.at(s.level, strategy);
    if (z == nullptr)
      return StripResult::kNoMemory;
    if (!s.alwaysFilter && strategy != Z_RLE)
      weighEveryMatch(z, s.level);

    // The dictionary: the last window's worth of lines before the strip.
    // Slot 0 serves only as the row above slot 1; lines wholly before the
    // window are not made.
    const uint8_t* dictionary = nullptr;
    size_t dictionaryBytes = 0;
    if (!s.mayFilter) {
      dictionary = strip.dictionary.data();
      dictionaryBytes = strip.dictionary.size();
    } else if (priorRows > 1) {
      const size_t total = size_t{priorRows - 1} * lineBytes;
      // Runs refer back one byte only: the last line will do, and saves
      // hashing the window.
      dictionaryBytes =
          std::min(total, strategy == Z_RLE ? lineBytes : kWindowBytes);
      const size_t from = total - dictionaryBytes;
      if (ws.dictionary.size() < dictionaryBytes)
        ws.dictionary.resize(dictionaryBytes);
      for (uint32_t i = 1; i < priorRows; ++i) {
        const size_t at = size_t{i - 1} * lineBytes;
        if (at + lineBytes <= from)
          continue;
        makeLine(priorMode, i, line);
        const size_t skip = from > at ? from - at : 0;
        std::memcpy(ws.dictionary.data() + (at + skip - from), line + skip,
                    lineBytes - skip);
      }
      dictionary = ws.dictionary.data();
    }
    if (dictionaryBytes > 0 &&
        deflateSetDictionary(z, dictionary,
                             static_cast<uInt>(dictionaryBytes)) != Z_OK)
      return StripResult::kFailed;

    strip.filteredBytes = size_t{rows} * lineBytes;
    const size_t bound = deflateBound(z, static_cast<uLong>(std::min<size_t>(
                                             strip.filteredBytes, 1u << 30))) +
                         64;
    strip.compressed.resize(std::min(bound, kFirstOutputBytes));
    z->next_out = strip.compressed.data();
    z->avail_out =
        static_cast<uInt>(std::min<size_t>(strip.compressed.size(), 1u << 30));
    unsigned long adler = 1;
    for (uint32_t r = 0; r < rows; ++r) {
      const uint32_t i = priorRows + r;
      const int flush =
          r + 1 < rows ? Z_NO_FLUSH : (strip.last ? Z_FINISH : Z_FULL_FLUSH);
      bool ok;
      if (mode != 0) {
        const uint8_t* lineNow = chosenLine(r, line);
        adler = adler32_z(adler, lineNow, lineBytes);
        ok = deflatePieces(z, lineNow, lineBytes, flush, strip.compressed);
      } else {
        // An unfiltered line is its type byte and the row as it is.
        adler = adler32_z(adler, &kNoFilter, 1);
        adler = adler32_z(adler, rowAt(i), s.pngRowBytes);
        ok = deflatePieces(z, &kNoFilter, 1, Z_NO_FLUSH, strip.compressed) &&
             deflatePieces(z, rowAt(i), s.pngRowBytes, flush, strip.compressed);
      }
      if (!ok)
        return StripResult::kFailed;
    }
    strip.adler = adler;
    strip.compressed.resize(
        static_cast<size_t>(z->next_out - strip.compressed.data()));
  } catch (const std::bad_alloc&) {
    return StripResult::kNoMemory;
  }
  return StripResult::kDone;
}

// How strip index's lines went (0 unfiltered, kAdaptive or kPaeth), waiting
// for its trial; below 0 when it failed first.
int PngEncoder::decided(uint32_t index) {
  std::unique_lock<std::mutex> hold(lock);
  finished.wait(hold, [&] { return stripFilters[index] != kUndecided; });
  return stripFilters[index];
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
  // A chunk holds at most 2^31 - 1 bytes.
  if (kHeadBytes + packedBytes > 0x7FFFFFFFu)
    return fail("the ICC profile is too large");
  return writeChunk("iCCP", data.data(), kHeadBytes + packedBytes);
}

bool PngEncoder::begin(uint32_t w,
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
  slotBytes = (kPad + inputBytes + kPad + 15) / 16 * 16;
  stripRows = static_cast<uint32_t>(
      std::max<size_t>(1, kStripBytes / (pngRowBytes + 1)));
  stripRows = std::min(stripRows, std::max(h, 1u));
  // Strips keep the rows whose lines fill the window before them (the
  // filter of a line needs all of its row and the row above).
  dictionaryRows =
      mayFilter
          ? static_cast<uint32_t>(std::min<size_t>(
                (kWindowBytes + pngRowBytes) / (pngRowBytes + 1), stripRows))
          : 0;
  rowsDone = 0;
  try {
    // Level 0 stores: nothing to try, RGB rows go with each row's filter,
    // index rows unfiltered.
    int8_t known = mayFilter ? kUndecided : 0;
    if (settings.level == 0)
      known = alwaysFilter ? kAdaptive : 0;
    stripCount = (h + stripRows - 1) / stripRows;
    stripFilters.assign(size_t{stripCount} + 1, known);
    heldIdat.clear();
  } catch (const std::bad_alloc&) {
    return fail(kNoMemory);
  }
  // Strips in flight hold rows: a few a thread, fewer when rows are huge.
  const size_t stripBytes =
      (size_t{dictionaryRows} + 1 + stripRows) * slotBytes;
  const size_t threads = settings.pool ? settings.pool->threads() : 0;
  pendingLimit =
      std::min(threads + 2, std::max<size_t>(1, kInFlightBytes / stripBytes));

  static const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (std::fwrite(kSignature, 1, 8, out) != 8)
    return fail(kWriteFailed);
  uint8_t ihdr[13];
  putBe32(ihdr, w);
  putBe32(ihdr + 4, h);
  ihdr[8] = static_cast<uint8_t>(depth);
  ihdr[9] = static_cast<uint8_t>(type);
  ihdr[10] = ihdr[11] = ihdr[12] = 0;
  if (!writeChunk("IHDR", ihdr, sizeof ihdr))
    return false;
  // iCCP must precede PLTE; pHYs only IDAT.
  if (info.iccProfileBytes > 0 &&
      !writeProfile(info.iccProfile, info.iccProfileBytes))
    return false;
  // The colour space: sRGB, or cHRM and gAMA (iCCP, when there is one,
  // supersedes them for readers that take it).
  if (info.srgbIntent >= 0 && info.srgbIntent <= 3 &&
      info.iccProfileBytes == 0) {
    const uint8_t intent = static_cast<uint8_t>(info.srgbIntent);
    if (!writeChunk("sRGB", &intent, 1))
      return false;
  }
  if (info.gamma != 0 && info.gamma <= 0x7FFFFFFFu) {
    uint8_t gama[4];
    putBe32(gama, info.gamma);
    if (!writeChunk("gAMA", gama, sizeof gama))
      return false;
  }
  if (std::any_of(info.chromaticities, info.chromaticities + 8,
                  [](uint32_t v) { return v != 0; })) {
    uint8_t chrm[32];
    for (size_t i = 0; i < 8; ++i)
      putBe32(chrm + 4 * i,
              std::min<uint32_t>(info.chromaticities[i], 0x7FFFFFFFu));
    if (!writeChunk("cHRM", chrm, sizeof chrm))
      return false;
  }
  constexpr uint32_t kMaxResolution = 0x7FFFFFFFu;
  if (info.xPixelsPerMetre != 0 && info.yPixelsPerMetre != 0 &&
      info.xPixelsPerMetre <= kMaxResolution &&
      info.yPixelsPerMetre <= kMaxResolution) {
    uint8_t phys[9];
    putBe32(phys, info.xPixelsPerMetre);
    putBe32(phys + 4, info.yPixelsPerMetre);
    phys[8] = 1;  // the unit is the metre
    if (!writeChunk("pHYs", phys, sizeof phys))
      return false;
  }
  if (type == kPalette &&
      !writeChunk("PLTE", info.palette, size_t{3} * info.paletteEntries))
    return false;
  filling = freshStrip();
  return filling != nullptr || fail(kNoMemory);
}

std::unique_ptr<PngEncoder::Strip> PngEncoder::freshStrip() {
  std::unique_ptr<Strip> strip;
  try {
    if (!spare.empty()) {
      strip = std::move(spare.back());
      spare.pop_back();
    } else {
      strip.reset(new Strip);
    }
    const uint32_t prior =
        mayFilter ? std::min(rowsDone, dictionaryRows) + 1 : 0;
    const size_t slots = size_t{prior} + stripRows;
    if (strip->raw.size() < slots * slotBytes)
      strip->raw.assign(slots * slotBytes, 0);
    // The slot above the picture's first row reads as zeros.
    if (mayFilter && rowsDone < dictionaryRows + 1)
      std::memset(strip->raw.data(), 0, slotBytes);
    if (filling && mayFilter) {
      // The rows before this strip: the last slots of the one before.
      const uint32_t have = filling->priorRows + filling->rows;
      const uint32_t copy = std::min(prior, have);
      std::memcpy(strip->slot(prior - copy, slotBytes) - kPad,
                  filling->slot(have - copy, slotBytes) - kPad,
                  size_t{copy} * slotBytes);
    }
    strip->dictionary.clear();
    if (filling && !mayFilter) {
      // The window's end of the lines so far: the strip before's lines
      // (type 0 and the row), after its own dictionary.
      const size_t lineBytes = pngRowBytes + 1;
      const std::vector<uint8_t>& before = filling->dictionary;
      const size_t total = before.size() + size_t{filling->rows} * lineBytes;
      size_t at = std::min(total, kWindowBytes);
      strip->dictionary.resize(at);
      uint8_t* into = strip->dictionary.data();
      for (uint32_t r = filling->rows; r-- > 0 && at > 0;) {
        const size_t bytes = std::min(at, pngRowBytes);
        at -= bytes;
        std::memcpy(into + at,
                    filling->slot(r, slotBytes) + pngRowBytes - bytes, bytes);
        if (at > 0)
          into[--at] = 0;
      }
      if (at > 0)
        std::memcpy(into, before.data() + before.size() - at, at);
    }
    strip->index = rowsDone / stripRows;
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
  std::memset(row + pngRowBytes, 0, slotBytes - kPad - pngRowBytes);
  ++filling->rows;
  ++rowsDone;
  if (filling->rows == stripRows || rowsDone == height)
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
  const Shape shape{pngRowBytes,  slotBytes, bytesPerPixel,
                    alwaysFilter, mayFilter, settings.level};
  const StripResult result = deflateStrip(*strip, shape, *ws);
  // A strip that failed before its trial decided still lets the next one
  // go on (to fail too).
  publish(strip->index, kFailedStrip);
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
  return writeDone(false, pendingLimit);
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
  size_t headerBytes = 0;
  if (!wroteStreamHeader) {
    // CMF: deflate, 32 KiB window; FLG: the level class zlib writes, and
    // the check bits.
    const int level = settings.level;
    const unsigned levelClass =
        level < 2 ? 0u : (level < 6 ? 1u : (level == 6 ? 2u : 3u));
    unsigned flg = levelClass << 6;
    flg += 31 - (0x78u * 256 + flg) % 31;
    header[0] = 0x78;
    header[1] = static_cast<uint8_t>(flg);
    headerBytes = 2;
    wroteStreamHeader = true;
  }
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
  if (!writeHeld())
    return false;
  const uint8_t* data = strip.compressed.data();
  size_t left = strip.compressed.size();
  bool first = true;
  do {
    const size_t piece = std::min(left, kChunkLimitBytes);
    left -= piece;
    const bool end = strip.last && left == 0;
    if (first && headerBytes > 0) {
      // The zlib header leads the first chunk; a single piece may carry
      // the trailer too.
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
