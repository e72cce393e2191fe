// Allocation failures inside the module: the reader and its buffers are all
// allocated with nothrow new, so this binary's nothrow operators can be told
// to fail one chosen allocation.
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qzfiler/interfaces/Tags.h"
#include "qzfiler/qzbmprd/BmpFileAnalyzer.h"
#include "tests/support/BmpBuilder.h"
#include "tests/support/MemoryStream.h"
#include "tests/support/ReaderHarness.h"

namespace {

// Nothrow allocations still to succeed before one fails; negative: none
// fails.
int nothrowAllocationsBeforeFailure = -1;

bool failThisAllocation() {
  if (nothrowAllocationsBeforeFailure < 0)
    return false;
  return nothrowAllocationsBeforeFailure-- == 0;
}

// Arms the failure for one scope.
class FailNothrowAllocation {
 public:
  explicit FailNothrowAllocation(int succeedFirst) {
    nothrowAllocationsBeforeFailure = succeedFirst;
  }
  ~FailNothrowAllocation() { nothrowAllocationsBeforeFailure = -1; }
  bool used() const { return nothrowAllocationsBeforeFailure < 0; }
};

}  // namespace

void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  if (failThisAllocation())
    return nullptr;
  try {
    return ::operator new(bytes);
  } catch (...) {
    return nullptr;
  }
}

void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  if (failThisAllocation())
    return nullptr;
  try {
    return ::operator new[](bytes);
  } catch (...) {
    return nullptr;
  }
}

namespace {

using qztest::BmpOptions;
using qztest::ReaderHarness;
using qztest::StreamCall;

TEST(BmpAllocationFailure, CreateReaderReturnsNull) {
  qzbmp::BmpFileAnalyzer analyzer;
  qztest::MemoryStream stream({});
  FailNothrowAllocation fail(0);
  std::unique_ptr<ImageFileReader> reader(analyzer.createReader(&stream));
  EXPECT_TRUE(fail.used());
  EXPECT_EQ(reader, nullptr);
  EXPECT_TRUE(stream.calls().empty());
}

// open fails when the colour table or the chunk buffer cannot be had; the
// stream stays open until close, and close releases what was allocated.
TEST(BmpAllocationFailure, OpenFailsCleanly) {
  struct Case {
    const char* label;
    uint16_t bitCount;
    int succeedFirst;
    // Colour entries read before the failing allocation.
    int entriesRead;
  };
  const Case cases[] = {
      {"8-bit, colour table", 8, 0, 0},
      {"8-bit, chunk buffer", 8, 1, 256},
      {"1-bit, chunk buffer after the released table", 1, 1, 2},
      {"24-bit, chunk buffer", 24, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    BmpOptions o;
    o.bitCount = c.bitCount;
    const uint32_t colours = c.bitCount <= 8 ? 1u << c.bitCount : 0;
    ReaderHarness h(qztest::buildBmp(o, qztest::makePicture(5, 3, colours)));
    {
      FailNothrowAllocation fail(c.succeedFirst);
      EXPECT_EQ(h.open(), 0);
      EXPECT_TRUE(fail.used());
    }
    int entryReads = 0;
    for (const StreamCall& call : h.stream.calls())
      entryReads += call.kind == StreamCall::kRead && call.a == 3;
    EXPECT_EQ(entryReads, c.entriesRead);
    EXPECT_EQ(h.stream.count(StreamCall::kNotify), 0);
    EXPECT_EQ(h.stream.count(StreamCall::kClose), 0);

    TagValue cell = qztest::sentinelCell();
    EXPECT_EQ(h.reader->getTag(qztag::ColorMap, &cell), 0);
    EXPECT_TRUE(qztest::isSentinel(cell));
    std::vector<uint8_t> row(32, 0xEE);
    EXPECT_EQ(h.reader->readRow(0, row.data()), 0);
    EXPECT_EQ(row, std::vector<uint8_t>(32, 0xEE));

    h.reader->close();
    EXPECT_EQ(h.stream.count(StreamCall::kClose), 1);
    h.reader.reset();
    EXPECT_EQ(h.stream.count(StreamCall::kClose), 1);
  }
}

}  // namespace
