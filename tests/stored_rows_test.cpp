// The stored-row input: the backward chunk walk with short reads, its
// guards against reads outside the buffer or the file, the forward refill,
// and streams that claim more than they delivered.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qzfiler/qzbmprd/RunWriters.h"
#include "qzfiler/qzbmprd/StoredRows.h"
#include "tests/support/BmpBuilder.h"
#include "tests/support/Formats.h"
#include "tests/support/Guarded.h"
#include "tests/support/MemoryStream.h"
#include "tests/support/ReaderHarness.h"

namespace qztest {
namespace {

// Bytes 0, 1, 2, ... so that every stored row says where it came from.
std::vector<uint8_t> countingBytes(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return out;
}

qzbmp::BmpHeader rowsHeader(uint32_t fileRowBytes,
                            uint32_t height,
                            uint32_t pixelOffset) {
  qzbmp::BmpHeader h;
  h.fileRowBytes = fileRowBytes;
  h.outRowBytes = fileRowBytes;
  h.height = height;
  h.pixelOffset = pixelOffset;
  h.pixelBytes = fileRowBytes * height;
  h.pixelEnd = pixelOffset + h.pixelBytes;
  return h;
}

// A short chunk read keeps what arrived: the stored rows at the start of
// the chunk are delivered from the bytes that arrived, the others fail,
// and the walk goes on below as if the chunk had been whole. Single- and
// several-chunk images alike.
TEST(StoredRows, ShortBackwardChunkKeepsTheRowsThatArrived) {
  struct Case {
    const char* label;
    uint32_t fileRowBytes, height, pixelOffset;
    size_t fileBytes;  // where the stream ends
  };
  const Case cases[] = {
      {"one chunk, cut mid-row", 4, 20, 54, 54 + 40 + 2},
      {"one chunk, cut at a row", 4, 20, 54, 54 + 40},
      {"one chunk, no pixels", 4, 20, 54, 54},
      {"three chunks, last 30 rows cut", 300, 500, 54, 54 + 300 * 470},
      {"three chunks, cut inside the first", 300, 500, 54, 54 + 300 * 400 + 7},
      {"three chunks, cut inside the second", 300, 500, 54,
       54 + 300 * 200 + 299},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const qzbmp::BmpHeader header =
        rowsHeader(c.fileRowBytes, c.height, c.pixelOffset);
    const std::vector<uint8_t> file =
        countingBytes(c.pixelOffset + header.pixelBytes);
    MemoryStream stream(
        std::vector<uint8_t>(file.begin(), file.begin() + c.fileBytes));
    qzbmp::StoredRows rows(&stream);
    ASSERT_TRUE(rows.allocate(header, false, false));
    rows.restart(header.pixelEnd);
    for (uint32_t i = 0; i < c.height; ++i) {
      SCOPED_TRACE("row " + std::to_string(i));
      const size_t rowStart =
          c.pixelOffset + size_t{c.height - 1 - i} * c.fileRowBytes;
      const uint8_t* got = rows.previousRow(c.height - i);
      if (rowStart + c.fileRowBytes <= c.fileBytes) {
        ASSERT_NE(got, nullptr);
        ASSERT_EQ(std::memcmp(got, file.data() + rowStart, c.fileRowBytes), 0);
      } else {
        ASSERT_EQ(got, nullptr);
      }
    }
    // Never a read below the pixel data, never a seek outside the file's
    // declared pixels.
    for (const StreamCall& call : stream.callsOf(StreamCall::kSeek)) {
      EXPECT_GE(call.a, c.pixelOffset);
      EXPECT_LE(call.a, header.pixelEnd);
    }
  }
}

// Row numbers out of order could size a chunk read beyond the buffer or
// below the first byte; such rows fail without a stream read or a wrapped
// seek.
TEST(StoredRows, OutOfOrderRowsNeverReadOutsideTheBufferOrTheFile) {
  const qzbmp::BmpHeader header = rowsHeader(300, 500, 54);
  const std::vector<uint8_t> file = countingBytes(54 + header.pixelBytes);
  struct Case {
    const char* label;
    uint32_t rowsWalked;  // rows taken in order first
    uint32_t rowsLeft;    // what the out-of-order call claims is left
  };
  // After 436 rows, 64 are left and position is at most one chunk above 0.
  const Case cases[] = {
      {"more rows claimed than a chunk holds", 436, 499},
      {"more rows claimed than lie above the first byte", 436, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryStream stream(file);
    qzbmp::StoredRows rows(&stream);
    ASSERT_TRUE(rows.allocate(header, false, false));
    rows.restart(header.pixelEnd);
    for (uint32_t i = 0; i < c.rowsWalked; ++i)
      ASSERT_NE(rows.previousRow(500 - i), nullptr);
    stream.clearCalls();
    EXPECT_EQ(rows.previousRow(c.rowsLeft), nullptr);
    EXPECT_EQ(stream.count(StreamCall::kRead), 0);
    EXPECT_EQ(stream.count(StreamCall::kSeek), 0);
  }
}

// The same through the reader: repeated row numbers make the last chunk's
// size claim more rows than are left.
TEST(StoredRows, ReaderRefusesRowsThatWouldSizeAReadOutsideTheFile) {
  BmpOptions o = formatOptions(24);
  const Picture picture = makePicture(100, 500, 0);
  ReaderHarness h(buildBmp(o, picture));
  ASSERT_EQ(h.open(), 1);
  GuardedBuffer row(400);
  for (uint32_t i = 0; i < 436; ++i)
    ASSERT_EQ(h.reader->readRow(i, row.data()), 1) << i;
  const size_t size = h.stream.bytes().size();
  // 64 rows are left; row 300 claims 200 rows, row 1 claims 499.
  EXPECT_EQ(h.reader->readRow(300, row.data()), 0);
  for (const StreamCall& call : h.stream.callsOf(StreamCall::kSeek))
    EXPECT_LE(call.a, size) << describe(call);
  EXPECT_TRUE(row.guardsIntact());
}

// A stream that claims to have delivered more than was asked for.
class OverReportingStream : public MemoryStream {
 public:
  OverReportingStream(std::vector<uint8_t> bytes, unsigned fromCount)
      : MemoryStream(std::move(bytes)), fromCount(fromCount) {}
  int read(void* buffer, unsigned count) override {
    const int got = MemoryStream::read(buffer, count);
    return count >= fromCount ? got + 1000 : got;
  }

 private:
  unsigned fromCount;
};

// Bytes a stream claims beyond the count asked for are not trusted: the
// read counts as delivering nothing, so the rows it was for fail and no
// decoder walks past the buffer.
TEST(StoredRows, OverReportedReadsDeliverNothing) {
  struct Case {
    const char* label;
    BmpOptions options;
  };
  const Case cases[] = {
      {"24-bit, backward chunk", formatOptions(24)},
      {"5-6-5, forward refill", bitFieldOptions(16, 0xF800, 0x7E0, 0x1F)},
      {"RLE8, forward refill", rleOptions(8)},
      {"RLE4, forward refill", rleOptions(4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const bool runs = c.options.compression == 1 || c.options.compression == 2;
    const Picture picture =
        runs ? makeRunPicture(40, 6, 16) : makePicture(40, 6, 0);
    // Header, mask and table reads stay below 64 bytes; pixel reads do not.
    OverReportingStream stream(buildBmp(c.options, picture), 64);
    qzbmp::BmpFileAnalyzer analyzer;
    std::unique_ptr<ImageFileReader> reader(analyzer.createReader(&stream));
    ASSERT_EQ(reader->open(0), 1);
    GuardedBuffer row(decodedRowBytes(40, c.options.bitCount));
    EXPECT_EQ(reader->readRow(0, row.data()), 0);
    EXPECT_TRUE(row.guardsIntact());
  }
}

// The forward refill reads whole buffers, and only once no more than two
// stored rows are left unread.
TEST(StoredRows, ForwardRefillReadsWholeBuffersWhenTwoRowsAreLeft) {
  const qzbmp::BmpHeader header = rowsHeader(4, 10, 54);
  const std::vector<uint8_t> file = countingBytes(54 + 40);
  MemoryStream stream(file);
  qzbmp::StoredRows rows(&stream);
  ASSERT_TRUE(rows.allocate(header, true, false));
  ASSERT_EQ(rows.chunkBytes(), 40u);
  rows.restart(54);
  std::vector<int> readsBeforeRow;
  for (uint32_t i = 0; i < 10; ++i) {
    readsBeforeRow.push_back(stream.count(StreamCall::kRead));
    const uint8_t* got = rows.nextRow();
    ASSERT_NE(got, nullptr) << i;
    EXPECT_EQ(std::memcmp(got, file.data() + 54 + 4 * i, 4), 0) << i;
  }
  // One read of 40 at row 0; the next at row 8, when 8 bytes are left,
  // which finds the end of the input.
  EXPECT_EQ(readsBeforeRow, (std::vector<int>{0, 1, 1, 1, 1, 1, 1, 1, 1, 2}));
  const std::vector<StreamCall> reads = stream.callsOf(StreamCall::kRead);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].a, 40u);
  EXPECT_EQ(reads[1].a, 32u);
  EXPECT_EQ(reads[1].b, 0);
  EXPECT_EQ(rows.nextRow(), nullptr);
}

}  // namespace
}  // namespace qztest

namespace qztest {
namespace {

// Run-length rows up to 1 MiB decoded get a scratch row after the input
// buffer, in the same allocation; wider ones and other rows get none.
TEST(StoredRows, ScratchRowOnlyForRunLengthRowsUpToTheLimit) {
  struct Case {
    const char* label;
    uint32_t outRowBytes;
    bool runLength;
    bool expectScratch;
  };
  const Case cases[] = {
      {"narrow run-length rows", 64, true, true},
      {"run-length rows at the limit", qzbmp::kScratchRowLimitBytes, true,
       true},
      {"run-length rows past the limit", qzbmp::kScratchRowLimitBytes + 4, true,
       false},
      {"bit-field rows", 64, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    qzbmp::BmpHeader header = rowsHeader(c.outRowBytes, 4, 54);
    header.outRowBytes = c.outRowBytes;
    MemoryStream stream({});
    qzbmp::StoredRows rows(&stream);
    ASSERT_TRUE(rows.allocate(header, true, c.runLength));
    EXPECT_EQ(rows.scratch() != nullptr, c.expectScratch);
    if (rows.scratch() != nullptr) {
      // Zeroed, with its slack, so wide stores and loads meet defined bytes.
      for (uint32_t i = 0; i < c.outRowBytes + qzbmp::kRunSlack; ++i)
        ASSERT_EQ(rows.scratch()[i], 0) << i;
    }
  }
}

}  // namespace
}  // namespace qztest

namespace qztest {
namespace {

// nextRow leaves unread rows where they lie and reads what follows them to
// the buffer's front when it would not fit behind them; the rows and the
// stream calls must be those of the refill walk, which moves them. Chunks
// of 1 to 8 rows (and rows wider than the chunk limit), whole files and
// files that end inside a row or on a row boundary, and a stream that
// fails part way.
TEST(StoredRows, ForwardRowsWithoutMovesMatchTheRefillWalk) {
  struct Case {
    uint32_t fileRowBytes;
    uint32_t height;
  };
  const Case cases[] = {
      {4, 10},     {4, 40},     {12, 200},  {12288, 41},
      {16384, 29}, {21844, 17}, {32752, 9}, {32748, 11},
      {13100, 50}, {9360, 33},  {8188, 70}, {65500, 5},
      {65504, 4},  {70000, 3},  {6, 1},     {40, 2},
  };
  for (const Case& c : cases) {
    const qzbmp::BmpHeader header = rowsHeader(c.fileRowBytes, c.height, 54);
    const size_t whole = 54 + size_t{c.fileRowBytes} * c.height;
    std::vector<size_t> ends = {
        whole,
        whole - c.fileRowBytes,
        whole - c.fileRowBytes / 2,
        54 + 1,
        54 + size_t{c.fileRowBytes} * (c.height / 2),
        54 + size_t{c.fileRowBytes} * (c.height / 3) + 3};
    for (const size_t end : ends) {
      for (const int failFrom : {-1, 1, 3}) {
        SCOPED_TRACE(testing::Message()
                     << c.fileRowBytes << " x " << c.height << " ending at "
                     << end << " failing from read " << failFrom);
        const std::vector<uint8_t> file = countingBytes(end);
        MemoryStream walked(file);
        MemoryStream refilled(file);
        walked.failReadFrom = failFrom;
        refilled.failReadFrom = failFrom;
        qzbmp::StoredRows rows(&walked);
        qzbmp::StoredRows model(&refilled);
        ASSERT_TRUE(rows.allocate(header, true, false));
        ASSERT_TRUE(model.allocate(header, true, false));
        rows.restart(54);
        model.restart(54);
        // One call past the rows, which finds nothing either way.
        for (uint32_t i = 0; i <= c.height; ++i) {
          SCOPED_TRACE(i);
          const uint8_t* got = rows.nextRow();
          model.refill();
          const uint8_t* expected = nullptr;
          if (model.available() >= c.fileRowBytes) {
            expected = model.data();
            model.consume(c.fileRowBytes);
          }
          ASSERT_EQ(got == nullptr, expected == nullptr);
          if (got != nullptr) {
            ASSERT_EQ(std::memcmp(got, expected, c.fileRowBytes), 0);
          }
          ASSERT_EQ(walked.calls().size(), refilled.calls().size());
        }
        const std::vector<StreamCall>& a = walked.calls();
        const std::vector<StreamCall>& b = refilled.calls();
        for (size_t k = 0; k < a.size(); ++k) {
          EXPECT_EQ(a[k].kind, b[k].kind) << k;
          EXPECT_EQ(a[k].a, b[k].a) << k;
          EXPECT_EQ(a[k].b, b[k].b) << k;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qztest
