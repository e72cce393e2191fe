// The walk over RLE8 and RLE4 codes that counts delta escapes: code
// lengths (absolute runs and their pad bytes), codes cut by the data's end
// or by maxBytes, codes crossing the walk's read blocks, stream errors.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/files/FileStream.h"
#include "host/files/MemoryStream.h"
#include "host/reading/HeaderReading.h"
#include "host/reading/RunLengthScan.h"
#include "tests/host/HostTestSupport.h"
#include "tests/support/BmpBuilder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The values of the compression field in a BMP header for 8-bit and 4-bit run-length data.
constexpr uint32_t kRle8 = 1;
constexpr uint32_t kRle4 = 2;
constexpr uint64_t kWhole = UINT64_MAX;
// Taken from the scanner's own constant, so the boundary tests below keep hitting the block edges
// if the block size changes.
constexpr uint64_t kBlock = qzhost::kRunLengthScanBlockBytes;

// The bit count has to agree with the compression: RLE8 goes with 8 bits a pixel, RLE4 with 4.
qztest::BmpOptions rleOptions(uint32_t compression) {
  qztest::BmpOptions options;
  options.compression = compression;
  options.bitCount = compression == kRle8 ? 8 : 4;
  return options;
}

// The header always says 16 × 4 pixels, whatever the codes would draw. The walk is expected to
// follow codes to the end of the data, not to stop when the picture is full.
Bytes rleFile(uint32_t compression, const Bytes& codes) {
  return qztest::buildBmp(rleOptions(compression), 16, 4, codes);
}

// Counts the walk's reads, and from the failAtRead-th one on reports an
// error.
class CountingStream : public qzhost::MemoryStream {
 public:
  explicit CountingStream(Bytes bytes) : MemoryStream(std::move(bytes)) {}
  int read(void* buffer, unsigned count) override {
    // Counted before the failure check, so a failing read is included in the total.
    ++reads;
    if (failAtRead != 0 && reads >= failAtRead) {
      // The error is set as well as returning 0, since a bare 0 could be taken for the end of the
      // data.
      setError("read failed");
      return 0;
    }
    return MemoryStream::read(buffer, count);
  }
  int reads = 0;
  // Counts from 1; 0 means that no read fails.
  int failAtRead = 0;
};

struct Walk {
  bool ok = false;
  qzhost::RunLengthCodes codes;
  int reads = 0;
};

// Opens the stream and leaves it open for the walk. The checks are EXPECT, not ASSERT, because
// ASSERT can only be used in a function that returns void; after a failure the header is still
// returned.
qzhost::BitmapHeaders openHeader(qzhost::ReadStream& stream) {
  qzhost::BitmapHeaders header;
  EXPECT_NE(stream.open(0), 0);
  EXPECT_EQ(qzhost::readHeaders(&stream, header), qzhost::HeaderVerdict::kOk);
  return header;
}

// Expects a stream that openHeader has already opened, and the header read from it.
Walk scan(qzhost::ReadStream& stream,
          const qzhost::BitmapHeaders& header,
          uint64_t maxBytes) {
  Walk walk;
  walk.codes.deltas = 12345;  // the walk must reset what it reports
  walk.codes.bytesWalked = 12345;
  walk.ok = qzhost::scanRunLength(stream, header, maxBytes, walk.codes);
  return walk;
}

Walk walkFile(const Bytes& file, uint64_t maxBytes = kWhole, int failAt = 0) {
  CountingStream stream(file);
  const qzhost::BitmapHeaders header = openHeader(stream);
  // Reset only after the headers are read, so that reads counts the walk alone and failAt 1 means
  // the walk's first read.
  stream.reads = 0;
  stream.failAtRead = failAt;
  Walk walk = scan(stream, header, maxBytes);
  walk.reads = stream.reads;
  return walk;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Encoded runs of one pixel each: codes that are never escapes.
Bytes filler(size_t bytes) {
  Bytes out;
  // Works in pairs, so an odd size would come out one byte short and shift whatever follows it.
  // Callers pass even sizes.
  for (size_t i = 0; i < bytes / 2; ++i) {
    out.push_back(1);
    out.push_back(5);
  }
  return out;
}

// ------------------------------------------------------------- code table

TEST(RunLengthScan, CountsDeltasAndStepsOverWholeCodes) {
  // Codes start with a pair of bytes. A non-zero first byte is an encoded run; after a 0, the
  // second byte means end of line (0), end of bitmap (1), a delta with two step bytes (2) or an
  // absolute run (3 and up). So 4 7, 0 2 3 1, 2 5, 0 1 is 2 + 4 + 2 + 2 = 10 bytes with one delta.
  struct Case {
    const char* name;
    uint32_t compression;
    Bytes codes;
    // Counted from the start of the pixel data. A code counts only if it ends at or before the
    // limit: in 4 7, 0 2 1 1, 0 1 a limit of 5 gives 2 bytes and no delta, while 6 and 7 both give
    // 6 bytes and one delta.
    uint64_t maxBytes;
    uint32_t deltas;
    // The end of the last whole code, not the place where the data stopped. An RLE8 literal of 255
    // has a pad byte, so with the delta after it the walk covers 2 + 256 + 4 = 262 bytes; in RLE4
    // the same count takes 128 data bytes and no pad, which gives 134.
    uint64_t bytesWalked;
  } cases[] = {
      {"rle8 no deltas", kRle8, {4, 7, 0, 0, 2, 3, 0, 1}, kWhole, 0, 8},
      {"rle8 one delta", kRle8, {4, 7, 0, 2, 3, 1, 2, 5, 0, 1}, kWhole, 1, 10},
      {"rle4 one delta", kRle4, {4, 7, 0, 2, 3, 1, 2, 5, 0, 1}, kWhole, 1, 10},
      {"delta after the end of the bitmap",
       kRle8,
       {2, 5, 0, 1, 0, 2, 1, 1, 3, 4},
       kWhole,
       1,
       10},
      {"two deltas, the second after the end",
       kRle4,
       {0, 2, 0, 0, 0, 1, 0, 2, 9, 9},
       kWhole,
       2,
       10},
      {"delta whose steps read 00 02",
       kRle8,
       {0, 2, 0, 2, 0, 2, 1, 1},
       kWhole,
       2,
       8},
      {"encoded runs whose bytes read across as 00 02",
       kRle8,
       {5, 0, 2, 0, 0, 1},
       kWhole,
       0,
       6},
      {"nothing after the header", kRle8, {}, kWhole, 0, 0},

      // Absolute runs: RLE8 has value data bytes, RLE4 ceil(value / 2),
      // each padded to an even count.
      {"rle8 literal of 3 holding 00 02",
       kRle8,
       {0, 3, 0, 2, 5, 0, 0, 1},
       kWhole,
       0,
       8},
      {"rle8 literal of 3, its pad then 00 02",
       kRle8,
       {0, 3, 0x11, 0x22, 0x33, 0, 2, 7, 0, 1},
       kWhole,
       0,
       10},
      {"rle8 literal of 4, then a delta",
       kRle8,
       {0, 4, 1, 2, 3, 4, 0, 2, 5, 6, 0, 1},
       kWhole,
       1,
       12},
      {"rle8 literal of 4 holding two 00 02",
       kRle8,
       {0, 4, 0, 2, 0, 2, 0, 1},
       kWhole,
       0,
       8},
      {"rle8 literal of 255", kRle8,
       Bytes{0, 255} + Bytes(256, 0) + Bytes{0, 2, 1, 1}, kWhole, 1, 262},
      {"rle4 absolute 3: two bytes, no pad",
       kRle4,
       {0, 3, 0x12, 0x30, 0, 2, 1, 0, 0, 1},
       kWhole,
       1,
       10},
      {"rle4 absolute 3 holding 00 02",
       kRle4,
       {0, 3, 0, 2, 0, 1},
       kWhole,
       0,
       6},
      {"rle4 absolute 4 holding 00 02",
       kRle4,
       {0, 4, 0, 2, 3, 0x11, 0, 1},
       kWhole,
       0,
       8},
      {"rle4 absolute 5: three bytes and a pad that reads 02",
       kRle4,
       {0, 5, 0x12, 0x34, 0, 2, 4, 0x11, 0, 1},
       kWhole,
       0,
       10},
      {"rle4 absolute 6: three bytes and a pad, then a delta",
       kRle4,
       {0, 6, 0x12, 0x34, 0x56, 0, 0, 2, 1, 1, 0, 1},
       kWhole,
       1,
       12},
      {"rle4 absolute 9: five bytes and a pad, then a delta",
       kRle4,
       {0, 9, 0x11, 0x22, 0x33, 0x44, 0x50, 0, 0, 2, 1, 1},
       kWhole,
       1,
       12},
      {"rle4 absolute 255", kRle4,
       Bytes{0, 255} + Bytes(128, 0) + Bytes{0, 2, 1, 1}, kWhole, 1, 134},

      // Codes cut by the end of the data are not walked.
      {"delta cut after its first step", kRle8, {4, 7, 0, 2, 5}, kWhole, 0, 2},
      {"delta cut before its steps", kRle8, {4, 7, 0, 2}, kWhole, 0, 2},
      {"lone byte at the end", kRle8, {4, 7, 0}, kWhole, 0, 2},
      {"rle8 literal of 3 without its pad",
       kRle8,
       {0, 3, 0x11, 0x22, 0x33},
       kWhole,
       0,
       0},
      {"rle4 absolute 5 without its pad",
       kRle4,
       {0, 5, 0x12, 0x34, 0x50},
       kWhole,
       0,
       0},

      // maxBytes ends the walk as the data's end would.
      {"maxBytes 0", kRle8, {0, 2, 1, 1}, 0, 0, 0},
      {"maxBytes inside a run", kRle8, {4, 7, 0, 2, 1, 1, 0, 1}, 1, 0, 0},
      {"maxBytes inside a delta", kRle8, {4, 7, 0, 2, 1, 1, 0, 1}, 5, 0, 2},
      {"maxBytes just after a delta", kRle8, {4, 7, 0, 2, 1, 1, 0, 1}, 6, 1, 6},
      {"maxBytes inside the next code",
       kRle8,
       {4, 7, 0, 2, 1, 1, 0, 1},
       7,
       1,
       6},
      {"maxBytes before a delta", kRle4, {4, 7, 0, 0, 0, 2, 1, 1}, 4, 0, 4},
      {"maxBytes inside an absolute run",
       kRle8,
       {0, 3, 0x11, 0x22, 0x33, 0, 0, 2, 1, 1},
       5,
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Walk walk = walkFile(rleFile(c.compression, c.codes), c.maxBytes);
    // Data or a limit that cuts a code is a normal end, so the walk succeeds in every row of this
    // table.
    EXPECT_TRUE(walk.ok);
    EXPECT_EQ(walk.codes.deltas, c.deltas);
    EXPECT_EQ(walk.codes.bytesWalked, c.bytesWalked);
  }
}

TEST(RunLengthScan, StartsAtThePixelOffset) {
  // A delta in the gap before the pixel data is not a code.
  qztest::BmpOptions options = rleOptions(kRle8);
  // Moves the pixel data 8 bytes past its usual place, which opens the gap filled below.
  options.pixelOffset = qztest::pixelOffsetOf(rleOptions(kRle8)) + 8;
  Bytes file = qztest::buildBmp(options, 16, 4, {0, 2, 1, 1, 0, 1});
  const size_t gap = *options.pixelOffset - 8;
  // Two whole deltas. A walk that began at the gap instead of the pixel offset would report 3
  // deltas and 14 bytes instead of 1 and 6.
  const uint8_t fake[] = {0, 2, 3, 3, 0, 2, 4, 4};
  std::copy(std::begin(fake), std::end(fake), file.begin() + gap);
  Walk walk = walkFile(file);
  EXPECT_TRUE(walk.ok);
  EXPECT_EQ(walk.codes.deltas, 1u);
  EXPECT_EQ(walk.codes.bytesWalked, 6u);
}

TEST(RunLengthScan, BitmapsWithoutRunLengthHaveNoCodes) {
  qztest::BmpOptions options;
  options.bitCount = 8;
  // Rows that would read as a delta if they were codes.
  Bytes rows(16 * 4, 0);
  // The rows now begin 0 2 0 0, a delta with both steps 0.
  rows[1] = 2;
  Walk walk = walkFile(qztest::buildBmp(options, 16, 4, rows));
  EXPECT_TRUE(walk.ok);
  // The header alone must settle this case, without touching the pixel data.
  EXPECT_EQ(walk.reads, 0);
  // Also shows that the early answer clears the 12345 that scan puts in both fields.
  EXPECT_EQ(walk.codes.deltas, 0u);
  EXPECT_EQ(walk.codes.bytesWalked, 0u);
}

// ---------------------------------------------------------- read blocks

TEST(RunLengthScan, FollowsCodesAcrossReadBlocks) {
  // Probe codes placed at probeAt bytes from the first block boundary, after
  // encoded runs; maxBytes and bytesWalked are counted from that boundary.
  struct Case {
    const char* name;
    uint32_t compression;
    // Negative places the probe before the boundary. It must be even when the block size is,
    // because the filler before it is made of two-byte runs.
    int probeAt;
    Bytes probe;
    int64_t maxFromBoundary;  // kNoMax: the whole data
    uint32_t deltas;
    // Negative when the walk stops before the boundary. With the probe at -2, the delta 0 2 1 1
    // ends at 2 and the code 0 1 at 4; if the delta is cut, the walk stays at -2.
    int64_t walkedFromBoundary;
  };
  // A value outside the table's limits, since 0 is a real limit there: the boundary itself.
  constexpr int64_t kNoMax = INT64_MIN;
  const Case cases[] = {
      {"delta ending at the boundary",
       kRle8,
       -4,
       {0, 2, 1, 1, 0, 1},
       kNoMax,
       1,
       2},
      {"delta across the boundary",
       kRle8,
       -2,
       {0, 2, 1, 1, 0, 1},
       kNoMax,
       1,
       4},
      {"delta starting at the boundary",
       kRle4,
       0,
       {0, 2, 1, 1, 0, 1},
       kNoMax,
       1,
       6},
      {"two deltas around the boundary",
       kRle8,
       -4,
       {0, 2, 0, 2, 0, 2, 0, 2},
       kNoMax,
       2,
       4},
      {"rle8 literal whose data after the boundary reads 00 02",
       kRle8,
       -2,
       {0, 3, 0, 2, 5, 0, 0, 1},
       kNoMax,
       0,
       6},
      {"rle8 literal whose pad falls after the boundary",
       kRle8,
       -4,
       {0, 3, 0x11, 0x22, 0x33, 0, 0, 2, 1, 1},
       kNoMax,
       1,
       6},
      {"rle4 absolute whose data after the boundary reads 00 02",
       kRle4,
       -2,
       {0, 5, 0, 2, 0x50, 2, 0, 1},
       kNoMax,
       0,
       6},
      {"rle4 absolute across the boundary, then a delta",
       kRle4,
       -2,
       {0, 9, 0x11, 0x22, 0x33, 0x44, 0x50, 0, 0, 2, 1, 1},
       kNoMax,
       1,
       10},
      {"delta cut by the end just after the boundary",
       kRle8,
       -2,
       {0, 2, 1},
       kNoMax,
       0,
       -2},
      {"delta cut by the end at the boundary",
       kRle8,
       -2,
       {0, 2},
       kNoMax,
       0,
       -2},
      {"literal cut by the end after the boundary",
       kRle8,
       -2,
       {0, 5, 1, 2, 3},
       kNoMax,
       0,
       -2},
      {"data ending at the boundary", kRle8, -2, {0, 1}, kNoMax, 0, 0},
      {"maxBytes at the boundary, inside a delta",
       kRle8,
       -2,
       {0, 2, 1, 1, 0, 1},
       0,
       0,
       -2},
      {"maxBytes inside a delta after the boundary",
       kRle8,
       -2,
       {0, 2, 1, 1, 0, 1},
       1,
       0,
       -2},
      {"maxBytes just after a delta across the boundary",
       kRle8,
       -2,
       {0, 2, 1, 1, 0, 1},
       2,
       1,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // kBlock is unsigned, so a negative offset is converted and the sum wraps round to the right
    // value: adding -2 gives kBlock - 2. The limit and the expected length below rely on the same
    // arithmetic.
    const Bytes codes = filler(kBlock + c.probeAt) + c.probe;
    const uint64_t maxBytes =
        c.maxFromBoundary == kNoMax ? kWhole : kBlock + c.maxFromBoundary;
    Walk walk = walkFile(rleFile(c.compression, codes), maxBytes);
    EXPECT_TRUE(walk.ok);
    EXPECT_EQ(walk.codes.deltas, c.deltas);
    EXPECT_EQ(walk.codes.bytesWalked, kBlock + c.walkedFromBoundary);
  }
}

// Codes of every kind, chosen by a fixed generator, with where each one
// ends and whether it is a delta, so any cut point has a known answer.
struct CodeStream {
  Bytes bytes;
  // Offset just past each code, counted from the first code and rising. isDelta has one entry for
  // each of these, at the same index.
  std::vector<uint64_t> ends;
  std::vector<bool> isDelta;
};

// Adds whole codes until minBytes is reached, so the result may be longer than asked but never
// ends inside a code. The fixed seed makes each run of the test see the same codes.
CodeStream generateCodes(uint32_t compression, size_t minBytes) {
  CodeStream out;
  uint32_t state = 12345;
  auto next = [&state](uint32_t below) {
    // Unsigned overflow is well defined and intended here. The low 8 bits are dropped because in
    // this kind of generator they repeat after short cycles.
    state = state * 1103515245u + 12345u;
    return (state >> 8) % below;
  };
  // Data bytes and steps favour 0 and 2, so misread alignments find escapes.
  auto dataByte = [&next]() {
    const uint8_t likely[] = {0, 2, 0, 2, 1, 3};
    // One byte in four can be any value; the others come from the list, where 0 and 2 fill four of
    // the six places.
    return next(4) == 0 ? uint8_t(next(256)) : likely[next(6)];
  };
  while (out.bytes.size() < minBytes) {
    bool delta = false;
    switch (next(6)) {
      case 0:
        out.bytes.push_back(0);
        out.bytes.push_back(uint8_t(next(2)));  // end of line or of bitmap
        break;
      case 1:
        delta = true;
        out.bytes.push_back(0);
        out.bytes.push_back(2);
        out.bytes.push_back(dataByte());
        out.bytes.push_back(dataByte());
        break;
      case 2:
      case 3: {
        // Gives 3 to 255. Smaller counts would turn the code into an end of line, end of bitmap or
        // delta.
        const uint32_t pixels = 3 + next(253);
        uint32_t dataBytes = compression == kRle8 ? pixels : (pixels + 1) / 2;
        // Rounds up to an even count for the pad byte. For 5 pixels, RLE8 goes from 5 to 6 bytes
        // and RLE4 from 3 to 4.
        dataBytes += dataBytes & 1;
        out.bytes.push_back(0);
        out.bytes.push_back(uint8_t(pixels));
        for (uint32_t i = 0; i < dataBytes; ++i)
          out.bytes.push_back(dataByte());
        break;
      }
      default:
        // Never 0, which would make this an escape instead of an encoded run.
        out.bytes.push_back(uint8_t(1 + next(255)));
        out.bytes.push_back(dataByte());
        break;
    }
    // Both lists grow once for each code, after its last byte, whichever case wrote it.
    out.ends.push_back(out.bytes.size());
    out.isDelta.push_back(delta);
  }
  return out;
}

TEST(RunLengthScan, WalksGeneratedCodesOverManyBlocks) {
  for (uint32_t compression : {kRle8, kRle4}) {
    // Long enough that even the cut near the fourth block's end falls well inside the data.
    const CodeStream codes = generateCodes(compression, 5 * kBlock + 1000);
    const Bytes file = rleFile(compression, codes.bytes);
    // Makes sure the generated stream holds enough deltas for a miscount to show.
    ASSERT_GT(std::count(codes.isDelta.begin(), codes.isDelta.end(), true),
              1000);
    // Limits on both sides of a block edge, one shorter than any code, and one that cuts only the
    // last code.
    const uint64_t cuts[] = {kWhole,         1,
                             kBlock - 1,     kBlock,
                             kBlock + 1,     2 * kBlock + 3,
                             4 * kBlock - 2, codes.bytes.size() - 1};
    for (uint64_t cut : cuts) {
      SCOPED_TRACE("compression " + std::to_string(compression) + ", cut " +
                   std::to_string(cut));
      uint32_t deltas = 0;
      uint64_t walked = 0;
      // Works out the answer from the recorded ends, without decoding. The ends rise, so the first
      // one past the cut stops the sum.
      for (size_t i = 0; i < codes.ends.size() && codes.ends[i] <= cut; ++i) {
        deltas += codes.isDelta[i];
        walked = codes.ends[i];
      }
      Walk walk = walkFile(file, cut);
      EXPECT_TRUE(walk.ok);
      EXPECT_EQ(walk.codes.deltas, deltas);
      EXPECT_EQ(walk.codes.bytesWalked, walked);
      // One read a block (and one more to find the end), not one a code.
      const uint64_t readBytes = cut == kWhole ? codes.bytes.size() : cut;
      // For a cut at 2 * kBlock + 3 the bound is 2 + 1 = 3 reads.
      EXPECT_LE(uint64_t(walk.reads), readBytes / kBlock + 1);
    }
  }
}

TEST(RunLengthScan, WalksAFileStream) {
  const CodeStream codes = generateCodes(kRle4, 3 * kBlock);
  uint32_t deltas = 0;
  for (bool delta : codes.isDelta)
    deltas += delta;
  qzhosttest::ScratchDir dir;
  qzhosttest::writeFile(dir.file("codes.bmp"), rleFile(kRle4, codes.bytes));
  qzhost::FileStream stream(dir.file("codes.bmp"));
  // The argument openHeader(stream) is evaluated before scan runs, so the file is open and its
  // header read by the time the walk starts.
  Walk walk = scan(stream, openHeader(stream), kWhole);
  stream.close();
  EXPECT_TRUE(walk.ok);
  EXPECT_EQ(walk.codes.deltas, deltas);
  // The generator ends on a whole code, so nothing is left over.
  EXPECT_EQ(walk.codes.bytesWalked, codes.bytes.size());
}

// ---------------------------------------------------------------- errors

TEST(RunLengthScan, FailsWhenTheStreamReportsAnError) {
  // Three full blocks, so that the first, second and third reads are all needed.
  const Bytes file = rleFile(kRle8, filler(3 * kBlock));
  for (int failAt : {1, 2, 3}) {
    SCOPED_TRACE(failAt);
    Walk walk = walkFile(file, kWhole, failAt);
    EXPECT_FALSE(walk.ok);
    // The stream goes on failing after the first error, so a walk that tried again would show a
    // higher count.
    EXPECT_EQ(walk.reads, failAt);
  }
  // The same data without the error walks to its end.
  Walk walk = walkFile(file);
  EXPECT_TRUE(walk.ok);
  EXPECT_EQ(walk.codes.bytesWalked, 3 * kBlock);
}

}  // namespace
