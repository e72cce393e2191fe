// readRow and readImage: row order, whole-image placement, top-down files,
// raw transfer and the calls that must deliver nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qzfiler/interfaces/Tags.h"
#include "tests/support/BmpBuilder.h"
#include "tests/support/Formats.h"
#include "tests/support/Guarded.h"
#include "tests/support/MemoryStream.h"
#include "tests/support/ReaderHarness.h"

namespace qztest {
namespace {

struct Size {
  uint32_t width;
  uint32_t height;
};

const Size kSizes[] = {{1, 1}, {5, 3}, {13, 7}, {33, 4}};

std::string label(const FormatCase& f, Size s) {
  return f.name + " " + std::to_string(s.width) + "x" +
         std::to_string(s.height);
}

// Reads every row in turn into its own guarded buffer.
std::vector<std::vector<uint8_t>> readAllRows(ImageFileReader& reader,
                                              uint32_t height,
                                              uint32_t outRowBytes) {
  std::vector<std::vector<uint8_t>> rows;
  for (uint32_t i = 0; i < height; ++i) {
    GuardedBuffer row(outRowBytes);
    EXPECT_EQ(1, reader.readRow(i, row.data())) << "row " << i;
    EXPECT_TRUE(row.guardsIntact()) << "row " << i;
    rows.push_back(row.contents());
  }
  return rows;
}

TEST(RowFront, EveryFormatDeliversRowsInItsOrder) {
  for (const FormatCase& f : allFormats()) {
    for (Size s : kSizes) {
      SCOPED_TRACE(label(f, s));
      const Picture p =
          makePicture(s.width, s.height, pictureColours(f.options), s.width);
      auto h = openedReader(buildBmp(f.options, p));
      ASSERT_TRUE(h);
      const uint32_t outBytes = decodedRowBytes(s.width, f.options.bitCount);
      const auto rows = readAllRows(*h->reader, s.height, outBytes);
      for (uint32_t i = 0; i < s.height; ++i)
        EXPECT_EQ(
            expectedRow(f.options, p, pictureRowOfCall(f.options, s.height, i)),
            rows[i])
            << "call " << i;

      // Row 0 starts the image again.
      GuardedBuffer again(outBytes);
      EXPECT_EQ(1, h->reader->readRow(0, again.data()));
      EXPECT_TRUE(again.guardsIntact());
      EXPECT_EQ(rows[0], again.contents());
    }
  }
}

TEST(RowFront, ReadImagePlacesRowsAsStackedReadRow) {
  for (const FormatCase& f : allFormats()) {
    for (Size s : kSizes) {
      SCOPED_TRACE(label(f, s));
      const Picture p = makePicture(s.width, s.height,
                                    pictureColours(f.options), s.height + 7);
      const std::vector<uint8_t> file = buildBmp(f.options, p);
      const uint32_t outBytes = decodedRowBytes(s.width, f.options.bitCount);

      auto byRow = openedReader(file);
      ASSERT_TRUE(byRow);
      const auto rows = readAllRows(*byRow->reader, s.height, outBytes);

      auto whole = openedReader(file);
      ASSERT_TRUE(whole);
      GuardedBuffer image(size_t{outBytes} * s.height);
      ASSERT_EQ(1, whole->reader->readImage(0, image.data()));
      EXPECT_TRUE(image.guardsIntact());
      for (uint32_t i = 0; i < s.height; ++i) {
        const size_t slot = s.height - 1 - i;
        EXPECT_EQ(rows[i], image.slice(slot * outBytes, outBytes))
            << "call " << i;
      }
      // Uncompressed images land bottom row first at the lowest address,
      // the others top row first.
      const uint32_t lowestRow =
          deliversBottomRowFirst(f.options) ? 0 : s.height - 1;
      EXPECT_EQ(expectedRow(f.options, p, lowestRow), image.slice(0, outBytes));
    }
  }
}

TEST(RowFront, UncompressedEightBitImageIsTheStoredArray) {
  const BmpOptions o = uncompressedOptions(8);
  const Picture p = makePicture(8, 3, 256, 3);
  auto h = openedReader(buildBmp(o, p));
  ASSERT_TRUE(h);
  GuardedBuffer image(8 * 3);
  ASSERT_EQ(1, h->reader->readImage(0, image.data()));
  EXPECT_TRUE(image.guardsIntact());
  EXPECT_EQ(encodePixels(o, p), image.contents());
}

// Rows are asked for in order; a later row number does not reposition.
TEST(RowFront, RowNumbersDoNotRepositionUncompressedPaletteRows) {
  const BmpOptions o = uncompressedOptions(8);
  const Picture p = makePicture(4, 3, 256, 9);
  auto h = openedReader(buildBmp(o, p));
  ASSERT_TRUE(h);
  GuardedBuffer row(4);
  ASSERT_EQ(1, h->reader->readRow(0, row.data()));
  EXPECT_EQ(expectedRow(o, p, 0), row.contents());
  row.paint();
  ASSERT_EQ(1, h->reader->readRow(2, row.data()));
  EXPECT_EQ(expectedRow(o, p, 1), row.contents());
}

// A top-down file and its bottom-up twin deliver the same rows, in the same
// order, with the same economy of stream calls.
TEST(RowFront, TopDownFilesMatchTheirBottomUpTwins) {
  std::vector<FormatCase> formats;
  for (const FormatCase& f : allFormats())
    if (f.options.compression == 0 || f.options.compression == 3)
      formats.push_back(f);
  const Size sizes[] = {{1, 1}, {5, 3}, {13, 7}, {100, 500}};
  for (const FormatCase& f : formats) {
    for (Size s : sizes) {
      SCOPED_TRACE(label(f, s));
      const Picture p =
          makePicture(s.width, s.height, pictureColours(f.options), 11);
      BmpOptions down = f.options;
      down.topDown = true;
      const uint32_t outBytes = decodedRowBytes(s.width, f.options.bitCount);
      const uint32_t fileBytes = storedRowBytes(s.width, f.options.bitCount);

      std::vector<uint8_t> images[2];
      std::vector<std::vector<uint8_t>> rows[2];
      int reads[2] = {0, 0};
      const BmpOptions* twins[2] = {&f.options, &down};
      for (int t = 0; t < 2; ++t) {
        SCOPED_TRACE(t == 0 ? "bottom-up" : "top-down");
        auto h = openedReader(buildBmp(*twins[t], p));
        ASSERT_TRUE(h);
        GuardedBuffer image(size_t{outBytes} * s.height);
        ASSERT_EQ(1, h->reader->readImage(0, image.data()));
        EXPECT_TRUE(image.guardsIntact());
        images[t] = image.contents();

        for (uint32_t i = 0; i < s.height; ++i) {
          h->stream.clearCalls();
          GuardedBuffer row(outBytes);
          ASSERT_EQ(1, h->reader->readRow(i, row.data())) << "row " << i;
          EXPECT_TRUE(row.guardsIntact());
          rows[t].push_back(row.contents());
          const auto rowReads = h->stream.callsOf(StreamCall::kRead);
          reads[t] += static_cast<int>(rowReads.size());
          if (f.options.bitCount <= 8) {
            // One seek and one read of the stored row, straight in.
            ASSERT_EQ(1u, rowReads.size()) << "row " << i;
            EXPECT_EQ(fileBytes, rowReads[0].a);
            EXPECT_EQ(i == 0 ? 2 : 1, h->stream.count(StreamCall::kSeek));
          }
        }
      }
      EXPECT_EQ(images[0], images[1]);
      EXPECT_EQ(rows[0], rows[1]);
      if (f.options.bitCount > 8) {
        // Whole chunks of rows, not a read per row.
        uint32_t perChunk = std::max<uint32_t>(65500 / fileBytes, 1);
        perChunk = std::min(perChunk, s.height);
        const int chunks =
            static_cast<int>((s.height + perChunk - 1) / perChunk);
        EXPECT_LE(reads[0], chunks + 1);
        EXPECT_LE(reads[1], chunks + 1);
      }
    }
  }
}

TEST(RowFront, RawTransferHandsOverTheStoredRows) {
  for (uint16_t bitCount : {1, 8, 16, 24, 32}) {
    for (Size s : {Size{1, 1}, Size{5, 3}, Size{7, 4}}) {
      SCOPED_TRACE("bitCount " + std::to_string(bitCount) + " " +
                   std::to_string(s.width) + "x" + std::to_string(s.height));
      const BmpOptions o = uncompressedOptions(bitCount);
      const Picture p =
          makePicture(s.width, s.height, pictureColours(o), bitCount);
      auto h = openedReader(buildBmp(o, p));
      ASSERT_TRUE(h);
      TagValue raw;
      raw.intValue = qztag::kRawTransferRequest;
      ASSERT_EQ(1, h->reader->setTag(qztag::RawTransferTag, &raw));

      const std::vector<uint8_t> stored = encodePixels(o, p);
      ASSERT_EQ(size_t{storedRowBytes(s.width, bitCount)} * s.height,
                stored.size());
      h->stream.clearCalls();
      GuardedBuffer image(stored.size());
      ASSERT_EQ(1, h->reader->readImage(0, image.data()));
      EXPECT_TRUE(image.guardsIntact());
      // Blue-first pixels and row padding as stored, bottom row first.
      EXPECT_EQ(stored, image.contents());
      const std::vector<std::string> expected = {
          "seek(" + std::to_string(pixelOffsetOf(o)) + ",0)",
          "read(" + std::to_string(stored.size()) +
              ")=" + std::to_string(stored.size())};
      EXPECT_EQ(expected, describeAll(h->stream.calls()));
    }
  }
}

// Raw transfer reads the stored rows from the start of the pixel data even
// after row reads have moved the uncompressed decoder's position.
TEST(RowFront, RawTransferAfterRowReadsStillHandsOverTheStoredRows) {
  for (uint16_t bitCount : {8, 24}) {
    SCOPED_TRACE("bitCount " + std::to_string(bitCount));
    BmpOptions o = uncompressedOptions(bitCount);
    // A large pixel offset puts a whole chunk's worth of bytes before the
    // pixels, so a read from the wrong place would not come back short.
    o.pixelOffset = 70000;
    const Picture p = makePicture(4, 3, pictureColours(o), 3);
    auto h = openedReader(buildBmp(o, p));
    ASSERT_TRUE(h);
    TagValue raw;
    raw.intValue = qztag::kRawTransferRequest;
    ASSERT_EQ(1, h->reader->setTag(qztag::RawTransferTag, &raw));
    GuardedBuffer row(decodedRowBytes(4, bitCount));
    ASSERT_EQ(1, h->reader->readRow(0, row.data()));
    ASSERT_EQ(1, h->reader->readRow(1, row.data()));

    const std::vector<uint8_t> stored = encodePixels(o, p);
    GuardedBuffer image(stored.size());
    ASSERT_EQ(1, h->reader->readImage(0, image.data()));
    EXPECT_TRUE(image.guardsIntact());
    EXPECT_EQ(stored, image.contents());
  }
}

// Repeated row numbers step through the stored rows, but no more than the
// image's rows come out between restarts: a further call would read bytes
// from before the pixel data (the colour table, or the chunk before it).
TEST(RowFront, NoMoreThanHeightRowsBetweenRestarts) {
  for (const FormatCase& f : allFormats()) {
    SCOPED_TRACE(f.name);
    const Picture p = makePicture(4, 3, pictureColours(f.options), 11);
    auto h = openedReader(buildBmp(f.options, p));
    ASSERT_TRUE(h);
    const uint32_t out = decodedRowBytes(4, f.options.bitCount);
    GuardedBuffer row(out);
    ASSERT_EQ(1, h->reader->readRow(0, row.data()));
    ASSERT_EQ(1, h->reader->readRow(1, row.data()));
    ASSERT_EQ(1, h->reader->readRow(1, row.data()));
    row.paint();
    EXPECT_EQ(0, h->reader->readRow(1, row.data()));
    EXPECT_TRUE(row.untouched());
    // Row 0 restarts and the image reads again.
    row.paint();
    EXPECT_EQ(1, h->reader->readRow(0, row.data()));
    EXPECT_EQ(expectedRow(f.options, p, pictureRowOfCall(f.options, 3, 0)),
              row.contents());
  }
}

TEST(RowFront, RawTransferOfAShortFileFails) {
  const BmpOptions o = uncompressedOptions(24);
  const Picture p = makePicture(3, 4, 0, 5);
  std::vector<uint8_t> file = buildBmp(o, p);
  file.pop_back();
  auto h = openedReader(file);
  ASSERT_TRUE(h);
  TagValue raw;
  raw.intValue = qztag::kRawTransferRequest;
  ASSERT_EQ(1, h->reader->setTag(qztag::RawTransferTag, &raw));
  GuardedBuffer image(size_t{storedRowBytes(3, 24)} * 4);
  EXPECT_EQ(0, h->reader->readImage(0, image.data()));
  EXPECT_TRUE(image.guardsIntact());
}

// A reader that is not open delivers nothing and asks nothing of its
// stream.
TEST(RowFront, ReaderThatIsNotOpenDeliversNothing) {
  const BmpOptions o = uncompressedOptions(8);
  const Picture p = makePicture(4, 2, 256, 1);
  const std::vector<uint8_t> good = buildBmp(o, p);
  BmpOptions zeroWidth = o;
  zeroWidth.storedWidth = 0;
  BmpOptions rle = rleOptions(8);
  rle.compression = 5;

  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    int openResult;
    bool open;
    bool closeAfterOpen;
  };
  const Case cases[] = {
      {"never opened", good, 1, false, false},
      {"stream refused to open", good, 0, true, false},
      {"header refused", buildBmp(zeroWidth, p), 1, true, false},
      {"compression above 3", buildBmp(rle, p), 1, true, false},
      {"closed", good, 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderHarness h(c.file);
    h.stream.openResult = c.openResult;
    if (c.open) {
      const int opened = h.open();
      EXPECT_EQ(c.closeAfterOpen ? 1 : 0, opened);
      if (c.closeAfterOpen) {
        GuardedBuffer row(4);
        ASSERT_EQ(1, h.reader->readRow(0, row.data()));
        h.reader->close();
      }
    }
    h.stream.clearCalls();
    GuardedBuffer row(4);
    EXPECT_EQ(0, h.reader->readRow(0, row.data()));
    EXPECT_EQ(0, h.reader->readRow(1, row.data()));
    EXPECT_TRUE(row.untouched());
    EXPECT_TRUE(row.guardsIntact());
    GuardedBuffer image(4 * 2);
    EXPECT_EQ(0, h.reader->readImage(0, image.data()));
    EXPECT_TRUE(image.untouched());
    EXPECT_TRUE(image.guardsIntact());
    EXPECT_EQ(0, h.stream.count(StreamCall::kRead));
  }
}

TEST(RowFront, RowsOutsideTheContractDeliverNothing) {
  for (const FormatCase& f : allFormats()) {
    SCOPED_TRACE(f.name);
    const Picture p = makePicture(6, 3, pictureColours(f.options), 2);
    const std::vector<uint8_t> file = buildBmp(f.options, p);
    const uint32_t outBytes = decodedRowBytes(6, f.options.bitCount);

    // The first call after open must ask for row 0.
    auto h = openedReader(file);
    ASSERT_TRUE(h);
    h->stream.clearCalls();
    GuardedBuffer row(outBytes);
    EXPECT_EQ(0, h->reader->readRow(1, row.data()));
    EXPECT_TRUE(row.untouched());
    EXPECT_TRUE(row.guardsIntact());
    EXPECT_EQ(0, h->stream.count(StreamCall::kRead));

    // Row numbers at or beyond the height, before and after row 0.
    for (unsigned bad : {3u, 4u, 0xFFFFFFFFu}) {
      EXPECT_EQ(0, h->reader->readRow(bad, row.data())) << bad;
      EXPECT_TRUE(row.untouched());
    }
    ASSERT_EQ(1, h->reader->readRow(0, row.data()));
    EXPECT_EQ(expectedRow(f.options, p, pictureRowOfCall(f.options, 3, 0)),
              row.contents());
    for (unsigned bad : {3u, 4u, 0x80000000u, 0xFFFFFFFFu}) {
      row.paint();
      h->stream.clearCalls();
      EXPECT_EQ(0, h->reader->readRow(bad, row.data())) << bad;
      EXPECT_TRUE(row.untouched());
      EXPECT_TRUE(row.guardsIntact());
      EXPECT_EQ(0, h->stream.count(StreamCall::kRead));
    }
    // Those refusals did not move the input: the next row follows row 0.
    row.paint();
    ASSERT_EQ(1, h->reader->readRow(1, row.data()));
    EXPECT_EQ(expectedRow(f.options, p, pictureRowOfCall(f.options, 3, 1)),
              row.contents());
  }
}

// A failed row-0 call still restarts the image: later rows go on from it.
TEST(RowFront, FailedRowZeroStillCountsAsTheRestart) {
  const BmpOptions o = uncompressedOptions(8);
  const Picture p = makePicture(4, 3, 256, 4);
  auto h = openedReader(buildBmp(o, p));
  ASSERT_TRUE(h);
  const int readsSoFar = h->stream.count(StreamCall::kRead);
  h->stream.failReadFrom = readsSoFar;  // row 0's read comes back empty
  GuardedBuffer row(4);
  EXPECT_EQ(0, h->reader->readRow(0, row.data()));
  h->stream.failReadFrom = -1;
  row.paint();
  ASSERT_EQ(1, h->reader->readRow(1, row.data()));
  EXPECT_EQ(expectedRow(o, p, 1), row.contents());
}

// The stream stops delivering at the read of a given row: readImage stops
// there and leaves the rows it never reached alone.
TEST(RowFront, ReadImageStopsAtTheFirstRowThatCannotBeRead) {
  struct Case {
    const char* name;
    BmpOptions options;
    Size size;
    uint32_t failingRow;
    int readsBefore;  // stream reads of the rows before the failing one
  };
  const Case cases[] = {
      {"8-bit, a read per row", uncompressedOptions(8), {5, 6}, 3, 3},
      {"4-bit, a read per row", uncompressedOptions(4), {5, 6}, 4, 4},
      {"24-bit, second chunk", uncompressedOptions(24), {100, 500}, 218, 1},
      {"24-bit, last chunk", uncompressedOptions(24), {100, 500}, 436, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Picture p =
        makePicture(c.size.width, c.size.height, pictureColours(c.options), 21);
    auto h = openedReader(buildBmp(c.options, p));
    ASSERT_TRUE(h);
    h->stream.failReadFrom = h->stream.count(StreamCall::kRead) + c.readsBefore;
    const uint32_t outBytes = decodedRowBytes(c.size.width, c.options.bitCount);
    GuardedBuffer image(size_t{outBytes} * c.size.height);
    EXPECT_EQ(0, h->reader->readImage(0, image.data()));
    EXPECT_TRUE(image.guardsIntact());
    for (uint32_t i = 0; i < c.size.height; ++i) {
      const std::vector<uint8_t> slot =
          image.slice(size_t{c.size.height - 1 - i} * outBytes, outBytes);
      if (i < c.failingRow)
        ASSERT_EQ(expectedRow(c.options, p, i), slot) << "row " << i;
      else
        ASSERT_EQ(std::vector<uint8_t>(outBytes, kSentinel), slot)
            << "row " << i;
    }
  }
}

}  // namespace
}  // namespace qztest
