// Files cut short inside pixel data that spans several chunks of the
// reader's input: every row that comes back holds its own row's pixels,
// and a row whose stored bytes are missing fails, whatever the format and
// row order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/BmpBuilder.h"
#include "tests/support/Formats.h"
#include "tests/support/Guarded.h"
#include "tests/support/ReaderHarness.h"

namespace qztest {
namespace {

struct TruncationCase {
  const char* label;
  BmpOptions options;
  uint32_t width;
  uint32_t height;
};

BmpOptions topDown(BmpOptions o) {
  o.topDown = true;
  return o;
}

// File length each readRow call needs, in call order: the end of its own
// stored row, or for run-length rows the end of its codes.
std::vector<size_t> rowEnds(const BmpOptions& o, const Picture& p) {
  const size_t offset = pixelOffsetOf(o);
  const size_t rowBytes = storedRowBytes(p.width, o.bitCount);
  const bool runLength = o.compression == 1 || o.compression == 2;
  std::vector<size_t> ends;
  size_t codeEnd = offset;
  for (uint32_t i = 0; i < p.height; ++i) {
    if (runLength) {
      // A row needs its own codes (a picture of one row encodes as those
      // and the end of bitmap); the end of line after them is read by the
      // next row.
      Picture single(p.width, 1);
      for (uint32_t x = 0; x < p.width; ++x)
        single.at(x, 0) = p.at(x, p.height - 1 - i);
      const size_t codes = encodePixels(o, single).size() - 2;
      ends.push_back(codeEnd + codes);
      codeEnd += codes + 2;
      continue;
    }
    // The stored index of the row this call delivers.
    const uint32_t y = pictureRowOfCall(o, p.height, i);
    const uint32_t stored = o.topDown ? y : p.height - 1 - y;
    const bool forward = (o.compression == 3) != o.topDown && o.bitCount > 8;
    ends.push_back(forward ? offset + (size_t{stored} + 1) * rowBytes
                           : offset + (size_t{stored} + 1) * rowBytes);
  }
  return ends;
}

TEST(Truncation, SeveralChunkImagesKeepEveryRowThatArrived) {
  const TruncationCase cases[] = {
      {"24-bit", formatOptions(24), 100, 500},
      {"32-bit", formatOptions(32), 100, 400},
      {"16-bit", formatOptions(16), 150, 500},
      {"24-bit top-down", topDown(formatOptions(24)), 100, 500},
      {"5-6-5", bitFieldOptions(16, 0xF800, 0x7E0, 0x1F), 150, 500},
      {"32-bit bit fields top-down",
       topDown(bitFieldOptions(32, 0xFF0000, 0xFF00, 0xFF)), 100, 400},
      {"32-bit masks", bitFieldOptions(32, 0x3FF00000, 0xFF00, 0x3F), 100, 400},
      {"8-bit", formatOptions(8), 300, 500},
      {"4-bit", formatOptions(4), 301, 1000},
      {"RLE8", rleOptions(8), 100, 2000},
      {"RLE4", rleOptions(4), 101, 3000},
  };
  for (const TruncationCase& c : cases) {
    SCOPED_TRACE(c.label);
    const BmpOptions& o = c.options;
    const uint32_t colours = o.bitCount <= 8 ? (1u << o.bitCount) : 0;
    const Picture picture = makePicture(c.width, c.height, colours, 7);
    const std::vector<uint8_t> file = buildBmp(o, picture);
    const size_t offset = pixelOffsetOf(o);
    const std::vector<size_t> ends = rowEnds(o, picture);
    const bool runLength = o.compression == 1 || o.compression == 2;
    ASSERT_GT(file.size() - offset, 2u * 65500) << "fits fewer chunks";

    std::vector<size_t> cuts;
    for (size_t k = 0; k <= 8; ++k) {
      const size_t at = offset + (file.size() - offset) * k / 8;
      for (size_t d : {size_t{0}, size_t{1}, size_t{3}})
        if (at >= offset + d)
          cuts.push_back(at - d);
    }
    for (size_t length : cuts) {
      SCOPED_TRACE("cut at " + std::to_string(length));
      ReaderHarness h(
          std::vector<uint8_t>(file.begin(), file.begin() + length));
      ASSERT_EQ(h.open(), 1);
      const uint32_t outRowBytes = decodedRowBytes(c.width, o.bitCount);
      for (uint32_t i = 0; i < c.height; ++i) {
        GuardedBuffer row(outRowBytes);
        const int got = h.reader->readRow(i, row.data());
        ASSERT_TRUE(row.guardsIntact()) << "row " << i;
        const bool present = ends[i] <= length;
        // Run-length rows after the first failure decode from wherever the
        // codes stopped; only the rows before it are certain.
        if (runLength && !present) {
          ASSERT_EQ(got, 0) << "row " << i;
          break;
        }
        ASSERT_EQ(got, present ? 1 : 0) << "row " << i;
        if (got == 1) {
          ASSERT_EQ(row.contents(),
                    expectedRow(o, picture, pictureRowOfCall(o, c.height, i)))
              << "row " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qztest
