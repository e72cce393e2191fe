// Damaged files: every fixture cut at every length, and every header byte
// flipped through a set of values. Nothing may be written outside the
// caller's buffers; open or the affected rows fail; rows whose stored bytes
// are all present still decode to the picture.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qzfiler/interfaces/Tags.h"
#include "tests/support/BmpFixtures.h"
#include "tests/support/Guarded.h"
#include "tests/support/ReaderHarness.h"

namespace qztest {
namespace {

// How a cut file fails row by row.
enum class CutModel {
  // Each row is read on its own (uncompressed, up to 8 bits): a row decodes
  // exactly when its own stored bytes are present.
  kPerRow,
  // Rows are read forward (run-length, bit fields, top-down deep rows): a
  // row decodes exactly when the data up to its end is present.
  kForward,
  // Rows read backwards in one chunk (bottom-up deep rows, top-down bit
  // fields): the first row needs the whole chunk; after a failed row the
  // next rows of the chunk are not defined, only safe.
  kWholeChunk,
};

struct Expectations {
  // Bytes open reads: the headers, masks and colour table.
  size_t openBytes = 0;
  // Offset just past the bitmap header and the masks.
  size_t headerEnd = 0;
  // Offset of the colour table, for bit counts up to 8.
  size_t tableStart = 0;
  CutModel model = CutModel::kPerRow;
  // Per readRow call: the file length the row needs.
  std::vector<size_t> rowEnd;
};

// Colour tables and masks follow the whole bitmap header.
uint32_t headerEndOf(const BmpOptions& o) {
  return 14 + (o.core ? 12 : o.headerSize);
}

// The stored pixels of the bottom `rows` rows of the picture.
size_t runLengthBytesOfBottomRows(const BmpFixture& f, uint32_t rows) {
  const Picture& p = f.picture;
  Picture bottom(p.width, rows);
  for (uint32_t y = 0; y < rows; ++y)
    for (uint32_t x = 0; x < p.width; ++x)
      bottom.at(x, y) = p.at(x, p.height - rows + y);
  // Less the end-of-bitmap escape, which the last row does not need.
  return encodePixels(f.options, bottom).size() - 2;
}

Expectations expectationsOf(const BmpFixture& f) {
  const BmpOptions& o = f.options;
  const uint32_t height = f.picture.height;
  const size_t pixelOffset = pixelOffsetOf(o);
  const size_t rowBytes = storedRowBytes(f.picture.width, o.bitCount);
  const bool masks = !o.core && o.compression == 3 && o.bitCount > 8;
  Expectations e;
  // Open reads at most the first 40 bytes of the bitmap header, then the
  // masks.
  e.headerEnd = o.core ? 26 : 14 + std::min<uint32_t>(o.headerSize, 40);
  if (masks)
    e.headerEnd += 12;
  e.openBytes = e.headerEnd;
  if (o.bitCount <= 8) {
    const size_t entries = paletteOf(o).size();
    if (o.core) {
      e.tableStart = 26;
      e.openBytes = 26 + 3 * entries;
    } else {
      e.tableStart = headerEndOf(o);
      // The fourth byte of the last entry is stepped over, never read.
      e.openBytes = e.tableStart + 4 * entries - 1;
    }
  }

  const bool runLength = o.compression == 1 || o.compression == 2;
  if (o.compression == 0 && o.bitCount <= 8)
    e.model = CutModel::kPerRow;
  else if (runLength || (o.compression == 3) != o.topDown)
    e.model = CutModel::kForward;
  else
    e.model = CutModel::kWholeChunk;

  for (uint32_t i = 0; i < height; ++i) {
    size_t end = 0;
    switch (e.model) {
      case CutModel::kPerRow: {
        const uint32_t stored = o.topDown ? i : height - 1 - i;
        end = pixelOffset + (stored + 1) * rowBytes;
        break;
      }
      case CutModel::kForward:
        end = runLength ? pixelOffset + runLengthBytesOfBottomRows(f, i + 1)
                        : pixelOffset + (i + 1) * rowBytes;
        break;
      case CutModel::kWholeChunk:
        // Read backwards in chunks, a short chunk still gives the rows
        // whose bytes arrived: the bottom stored rows.
        end = pixelOffset + size_t{height - i} * rowBytes;
        break;
    }
    e.rowEnd.push_back(end);
  }
  return e;
}

// The answered tags and some around them that are not.
const std::vector<unsigned>& sweepTags() {
  static const std::vector<unsigned> tags = [] {
    std::vector<unsigned> t(std::begin(qztag::kQueryTags),
                            std::end(qztag::kQueryTags));
    t.insert(t.end(), {0, 260, 16885, 65535});
    return t;
  }();
  return tags;
}

// Reads every tag into a guarded cell; the colour map, when there is one,
// must be readable in full.
void readAllTags(ImageFileReader* reader) {
  for (unsigned tag : sweepTags()) {
    GuardedBuffer cell(sizeof(TagValue));
    TagValue* value = reinterpret_cast<TagValue*>(cell.data());
    const int got = reader->getTag(tag, value);
    ASSERT_TRUE(cell.guardsIntact()) << "tag " << tag;
    if (got == 1 && tag == qztag::ColorMap && value->pointer != nullptr) {
      std::vector<uint8_t> copy(768);
      std::memcpy(copy.data(), value->pointer, copy.size());
    }
  }
}

class SweepTest : public ::testing::TestWithParam<BmpFixture> {};

TEST_P(SweepTest, CutAtEveryLength) {
  const BmpFixture& f = GetParam();
  const Expectations e = expectationsOf(f);
  const uint32_t height = f.picture.height;
  const size_t outRowBytes =
      decodedRowBytes(f.picture.width, f.options.bitCount);
  ASSERT_LE(e.openBytes, pixelOffsetOf(f.options));
  ASSERT_LE(e.rowEnd.back(), f.file.size());

  for (size_t length = 0; length <= f.file.size(); ++length) {
    SCOPED_TRACE("cut at " + std::to_string(length) + " of " +
                 std::to_string(f.file.size()));
    ReaderHarness h(
        std::vector<uint8_t>(f.file.begin(), f.file.begin() + length));
    const int opened = h.open();
    ASSERT_EQ(opened, length >= e.openBytes ? 1 : 0);
    if (opened == 0)
      continue;
    ASSERT_NO_FATAL_FAILURE(readAllTags(h.reader.get()));

    for (uint32_t i = 0; i < height; ++i) {
      SCOPED_TRACE("row " + std::to_string(i));
      GuardedBuffer row(outRowBytes);
      const int got = h.reader->readRow(i, row.data());
      ASSERT_TRUE(row.guardsIntact());
      ASSERT_EQ(got, e.rowEnd[i] <= length ? 1 : 0);
      if (got == 1) {
        ASSERT_EQ(row.contents(),
                  expectedRow(f.options, f.picture,
                              pictureRowOfCall(f.options, height, i)));
      }
    }
  }
}

// File header bytes 2 to 9, the info header's image size and important
// colours, and the unused tail of a larger header never change the rows.
bool isUnusedByte(const BmpOptions& o, size_t at) {
  if (at >= 2 && at <= 9)
    return true;
  if (o.core)
    return false;
  if ((at >= 34 && at <= 37) || (at >= 50 && at <= 53))
    return true;
  const bool masks = o.compression == 3 && o.bitCount > 8;
  return o.headerSize > 40 && at >= (masks ? 66u : 54u) &&
         at < 14 + o.headerSize;
}

// Colour-table bytes never change the rows either: rows are indices.
bool isTableByte(const BmpOptions& o, const Expectations& e, size_t at) {
  return o.bitCount <= 8 && at >= e.tableStart;
}

struct Decoded {
  int opened = 0;
  std::vector<int> results;
  std::vector<std::vector<uint8_t>> rows;
};

uint32_t le16At(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8);
}
uint32_t le32At(const std::vector<uint8_t>& b, size_t at) {
  return le16At(b, at) | (le16At(b, at + 2) << 16);
}

// Opens and reads a possibly damaged file with buffers sized from what its
// header declares, checking the guards of every call.
Decoded decodeDamaged(const std::vector<uint8_t>& file, uint32_t maxRows) {
  Decoded d;
  ReaderHarness h(file);
  d.opened = h.open();
  if (d.opened != 1)
    return d;
  readAllTags(h.reader.get());
  const bool core = le32At(file, 14) == 12;
  const uint64_t width = core ? le16At(file, 18) : le32At(file, 18);
  uint32_t height = core ? le16At(file, 20) : le32At(file, 22);
  if (!core && (height & 0x80000000u))
    height = 0u - height;
  const uint32_t bits = le16At(file, core ? 24 : 28);
  const uint64_t outBits = (bits == 2 || bits == 4)     ? 8
                           : (bits == 16 || bits == 24) ? 32
                                                        : bits;
  const uint64_t outRowBytes = ((width * outBits + 31) >> 5) << 2;
  if (outRowBytes > (uint64_t{1} << 16))
    return d;
  const uint32_t rows = height < maxRows ? height : maxRows;
  GuardedBuffer row(outRowBytes);
  for (uint32_t i = 0; i < rows; ++i) {
    row.paint();
    d.results.push_back(h.reader->readRow(i, row.data()));
    EXPECT_TRUE(row.guardsIntact()) << "row " << i;
    d.rows.push_back(row.contents());
  }
  if (outRowBytes * height <= (uint64_t{1} << 20)) {
    GuardedBuffer image(outRowBytes * height);
    h.reader->readImage(0, image.data());
    EXPECT_TRUE(image.guardsIntact()) << "readImage";
  }
  return d;
}

TEST_P(SweepTest, HeaderBytesFlipped) {
  const BmpFixture& f = GetParam();
  const Expectations e = expectationsOf(f);
  const uint32_t maxRows = f.picture.height + 2;
  const Decoded original = decodeDamaged(f.file, maxRows);
  ASSERT_EQ(original.opened, 1);

  // All header bytes, and the first and last colour-table entries.
  std::vector<size_t> offsets;
  for (size_t at = 0; at < e.openBytes; ++at)
    if (at < e.headerEnd + 8 || at + 8 >= e.openBytes ||
        (at >= 14 + f.options.headerSize && at < 22 + f.options.headerSize))
      offsets.push_back(at);

  for (size_t at : offsets) {
    const uint8_t was = f.file[at];
    const uint8_t values[] = {0x00,
                              0xFF,
                              0x7F,
                              0x80,
                              static_cast<uint8_t>(was ^ 0x01),
                              static_cast<uint8_t>(was ^ 0x80),
                              static_cast<uint8_t>(was + 1)};
    for (uint8_t value : values) {
      if (value == was)
        continue;
      SCOPED_TRACE("byte " + std::to_string(at) + " = " +
                   std::to_string(value));
      std::vector<uint8_t> damaged = f.file;
      damaged[at] = value;
      const Decoded d = decodeDamaged(damaged, maxRows);
      if (isUnusedByte(f.options, at) || isTableByte(f.options, e, at)) {
        ASSERT_EQ(d.opened, 1);
        ASSERT_EQ(d.results, original.results);
        ASSERT_EQ(d.rows, original.rows);
      }
      if (HasFatalFailure() || HasNonfatalFailure())
        return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures,
                         SweepTest,
                         ::testing::ValuesIn(standardFixtures()),
                         [](const ::testing::TestParamInfo<BmpFixture>& info) {
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (c == '-')
                               c = '_';
                           return name;
                         });

}  // namespace
}  // namespace qztest
