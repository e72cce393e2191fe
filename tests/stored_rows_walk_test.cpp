// The backward walk when the bytes before the pixel data are longer than a
// stored row: with more than a chunk of bytes before the position, a full
// chunk is read even though its first bytes precede the pixel data.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/support/BmpBuilder.h"
#include "tests/support/Formats.h"
#include "tests/support/Guarded.h"
#include "tests/support/ReaderHarness.h"

namespace qztest {
namespace {

TEST(StoredRowsWalk, FullChunkWhenPositionIsJustAboveOneChunk) {
  // 24-bit rows of 300 bytes from offset 1,000: a chunk of 218 rows
  // (65,400 bytes). After the first chunk, 215 rows are left; they end at
  // offset 65,500, less than a row above the chunk's size.
  BmpOptions o = formatOptions(24);
  o.pixelOffset = 1000;
  const uint32_t height = 218 + 215;
  const Picture p = makePicture(100, height, 0, 3);
  ReaderHarness h(buildBmp(o, p));
  ASSERT_EQ(1, h.open());
  const uint32_t pixelEnd = 1000 + 300 * height;
  h.stream.clearCalls();
  for (uint32_t y = 0; y < height; ++y) {
    GuardedBuffer row(400);
    ASSERT_EQ(1, h.reader->readRow(y, row.data())) << y;
    ASSERT_EQ(expectedRow(o, p, y), row.contents()) << y;
  }
  // Each read and the offset of the seek before it.
  std::vector<uint32_t> readBytes, readAt;
  uint32_t at = 0;
  for (const StreamCall& c : h.stream.calls()) {
    if (c.kind == StreamCall::kSeek)
      at = c.a;
    if (c.kind == StreamCall::kRead) {
      readBytes.push_back(c.a);
      readAt.push_back(at);
    }
  }
  EXPECT_EQ((std::vector<uint32_t>{65400, 65400}), readBytes);
  EXPECT_EQ((std::vector<uint32_t>{pixelEnd - 65400, pixelEnd - 2 * 65400}),
            readAt);
}

}  // namespace
}  // namespace qztest
