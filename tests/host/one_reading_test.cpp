// One reading of each file: the headers the toolkit judges are the ones the
// reader opens from, whatever the file does between the two, and every row
// buffer is sized from what the reader answers.
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "host/files/FileStream.h"
#include "host/files/HeaderCopyStream.h"
#include "host/files/MemoryStream.h"
#include "host/files/ModuleLoader.h"
#include "host/reading/BitmapDecoder.h"
#include "tests/host/HostTestSupport.h"
#include "tests/support/BmpBuilder.h"

namespace {

using qzhost::Failure;
using qzhost::PixelKind;

// A stream over two versions of the same bytes: it serves one until a read
// covers byte `at`, then the other, so each reading of that byte after the
// first sees the other value.
class FlippingStream : public qzhost::ReadStream {
 public:
  FlippingStream(std::vector<uint8_t> first,
                 std::vector<uint8_t> second,
                 size_t at)
      : versions{std::move(first), std::move(second)}, at(at) {}
  int open(int) override {
    position = 0;
    return 1;
  }
  int read(void* buffer, unsigned count) override {
    const std::vector<uint8_t>& now = versions[current];
    if (position >= now.size())
      return 0;
    const size_t n = std::min<size_t>(count, now.size() - position);
    std::memcpy(buffer, now.data() + position, n);
    if (position <= at && at < position + n) {
      ++readings;
      current ^= 1;
    }
    position += n;
    return static_cast<int>(n);
  }
  int seek(unsigned offset, int origin) override {
    position = origin == 1 ? position + offset : size_t{offset};
    return 1;
  }
  void close() override {}
  unsigned long long sizeBytes() const override { return versions[0].size(); }

  // How many reads covered the flipping byte.
  int readings = 0;

 private:
  std::vector<uint8_t> versions[2];
  size_t at;
  size_t position = 0;
  int current = 0;
};

// Takes rows in order or in any order, into one block.
class BlockSink : public qzhost::RowSink {
 public:
  explicit BlockSink(bool anyOrder) : anyOrder(anyOrder) {}
  bool begin(uint32_t w,
             uint32_t h,
             PixelKind kind,
             const std::vector<uint8_t>& colours,
             const qzhost::PictureMeta&) override {
    qzhost::Picture shape;
    shape.reset(w, h, kind, false);
    rowBytes = shape.rowBytes();
    height = h;
    rows.assign(size_t{rowBytes} * h, 0xEE);
    palette = colours;
    return true;
  }
  uint8_t* rowBuffer() override { return slot(next++); }
  uint8_t* rowBufferAt(uint32_t y) override { return slot(y); }
  bool takesRowsInAnyOrder() const override { return anyOrder; }
  bool rowDone() override { return true; }
  bool end() override { return true; }
  std::string error() const override { return {}; }

  bool anyOrder;
  uint32_t rowBytes = 0;
  uint32_t height = 0;
  uint32_t next = 0;
  std::vector<uint8_t> rows;
  std::vector<uint8_t> palette;

 private:
  uint8_t* slot(uint32_t y) {
    return y < height ? rows.data() + size_t{y} * rowBytes : nullptr;
  }
};

enum class Mode { kPicture, kSinkInOrder, kSinkAnyOrder, kWholeImage };
const Mode kModes[] = {Mode::kPicture, Mode::kSinkInOrder, Mode::kSinkAnyOrder,
                       Mode::kWholeImage};
const char* modeName(Mode mode) {
  switch (mode) {
    case Mode::kPicture:
      return "picture";
    case Mode::kSinkInOrder:
      return "sink in order";
    case Mode::kSinkAnyOrder:
      return "sink in any order";
    case Mode::kWholeImage:
      return "whole image";
  }
  return "";
}

// What a decode gave: the failure, the facts and every kept byte.
struct Outcome {
  Failure failure = Failure::kNone;
  std::string message;
  uint32_t bitCount = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  PixelKind kind = PixelKind::kRgb;
  std::vector<uint8_t> pixels;
  std::vector<uint8_t> palette;
  bool operator==(const Outcome& o) const {
    return failure == o.failure && message == o.message &&
           bitCount == o.bitCount && width == o.width && height == o.height &&
           kind == o.kind && pixels == o.pixels && palette == o.palette;
  }
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "failure " << static_cast<int>(o.failure) << " \"" << o.message
             << "\", " << o.width << " x " << o.height << " at " << o.bitCount
             << " bits, kind " << static_cast<int>(o.kind) << ", "
             << o.pixels.size() << " pixel bytes";
}

Outcome decodeWith(const qzhost::ModuleLoader& module,
                   qzhost::ReadStream& input,
                   Mode mode) {
  Outcome out;
  qzhost::BitmapDecoder decoder(module);
  if (decoder.open(input)) {
    const qzhost::BitmapInfo& info = decoder.info();
    out.width = info.width;
    out.height = info.height;
    out.kind = info.pixelKind();
    switch (mode) {
      case Mode::kPicture: {
        qzhost::Picture picture;
        if (decoder.readPicture(picture)) {
          for (uint32_t y = 0; y < picture.height(); ++y)
            out.pixels.insert(out.pixels.end(), picture.row(y),
                              picture.row(y) + picture.rowBytes());
          out.palette = picture.palette;
        }
        break;
      }
      case Mode::kSinkInOrder:
      case Mode::kSinkAnyOrder: {
        BlockSink sink(mode == Mode::kSinkAnyOrder);
        if (decoder.readPicture(sink)) {
          out.pixels = sink.rows;
          out.palette = sink.palette;
        }
        break;
      }
      case Mode::kWholeImage: {
        qzhost::RgbaPicture picture;
        if (qzhosttest::readRgba(decoder, picture, qzhost::Transfer::kImage))
          out.pixels = picture.rgba;
        break;
      }
    }
  }
  out.bitCount = decoder.info().header.bitCount;
  out.failure = decoder.failure();
  out.message = decoder.message();
  return out;
}

class OneReading : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module.load(QZBMP_MODULE_PATH)) << module.error();
  }
  qzhost::ModuleLoader module;
};

// ------------------------------------------------------------ the copy

TEST(HeaderCopy, RecordedBytesComeFromTheCopyAndTheRestFromTheSource) {
  std::vector<uint8_t> bytes(200);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(i);
  qzhost::MemoryStream source(bytes.data(), bytes.size());
  qzhost::HeaderCopyStream copy;
  ASSERT_TRUE(copy.start(source));
  uint8_t got[64];
  // Recorded: 0..19, 30..39 (two pieces), then 20..29 joining them.
  ASSERT_EQ(copy.read(got, 20), 20);
  copy.seek(30, 0);
  ASSERT_EQ(copy.read(got, 10), 10);
  copy.seek(20, 0);
  ASSERT_EQ(copy.read(got, 10), 10);
  copy.stopRecording();
  EXPECT_EQ(copy.copiedBytes(), 40u);

  // The file changes everywhere; the recorded bytes do not.
  for (uint8_t& b : bytes)
    b = static_cast<uint8_t>(~b);
  ASSERT_EQ(copy.open(0), 1);
  copy.seek(5, 0);
  // 5..39 from the copy, 40..68 from the source, in one read.
  ASSERT_EQ(copy.read(got, 64), 64);
  for (size_t i = 0; i < 64; ++i) {
    const uint8_t stored = static_cast<uint8_t>(5 + i);
    EXPECT_EQ(got[i], 5 + i < 40 ? stored : static_cast<uint8_t>(~stored))
        << "byte " << 5 + i;
  }
  // Reads after the recording keep nothing.
  EXPECT_EQ(copy.copiedBytes(), 40u);
  // Relative seeks, and a read that runs out at the source's end.
  copy.seek(36, 0);
  copy.seek(2, 1);
  ASSERT_EQ(copy.read(got, 2), 2);
  EXPECT_EQ(got[0], 38);
  copy.seek(190, 0);
  EXPECT_EQ(copy.read(got, 64), 10);
  EXPECT_EQ(copy.read(got, 64), 0);
}

// A pipe cannot seek: reads that go on where the source stands ask it for
// no seek, and copied bytes are read from the copy however it stands.
TEST(HeaderCopy, ReadsForwardAskThePipeForNoSeek) {
  const std::vector<uint8_t> bytes =
      qztest::buildBmp(qztest::BmpOptions(), qztest::makePicture(5, 3, 0));
  // The whole file fits in the pipe's buffer: written before it is read.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(write(ends[1], bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
  close(ends[1]);
  qzhost::FileStream pipeStream("/dev/fd/" + std::to_string(ends[0]));
  qzhost::HeaderCopyStream copy;
  ASSERT_TRUE(copy.start(pipeStream));
  uint8_t head[54];
  ASSERT_EQ(copy.read(head, 54), 54);
  copy.stopRecording();
  ASSERT_EQ(copy.open(0), 1);
  uint8_t again[54];
  ASSERT_EQ(copy.read(again, 54), 54);
  EXPECT_EQ(0, std::memcmp(head, again, 54));
  std::vector<uint8_t> rest(bytes.size() - 54);
  ASSERT_EQ(copy.read(rest.data(), static_cast<unsigned>(rest.size())),
            static_cast<int>(rest.size()));
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), bytes.begin() + 54));
  EXPECT_EQ(copy.errorText(), "");
  copy.finish();
  close(ends[0]);
}

// ------------------------------------------------ bytes that change

struct FlipCase {
  const char* name;
  std::vector<uint8_t> bytes;
  size_t at;
  uint8_t first;
  uint8_t second;
};

std::vector<uint8_t> built(uint16_t bitCount,
                           uint32_t compression,
                           uint32_t width,
                           uint32_t height) {
  qztest::BmpOptions o;
  o.bitCount = bitCount;
  o.compression = compression;
  const uint32_t colours = bitCount <= 8 ? 1u << bitCount : 0;
  return qztest::buildBmp(
      o, compression != 0 ? qztest::makeRunPicture(width, height, colours)
                          : qztest::makePicture(width, height, colours));
}

std::vector<FlipCase> flipCases() {
  const std::vector<uint8_t> rgb = built(24, 0, 64, 8);
  const std::vector<uint8_t> rgba = built(32, 0, 64, 8);
  const std::vector<uint8_t> indexed = built(8, 0, 64, 8);
  const std::vector<uint8_t> runs = built(8, 1, 64, 8);
  return {
      {"1 bit read first, then 24", rgb, 28, 1, 24},
      {"24 bits read first, then 1", rgb, 28, 24, 1},
      {"8 bits read first, then 32", rgba, 28, 8, 32},
      {"4 bits read first, then 32", rgba, 28, 4, 32},
      {"uncompressed read first, then RLE8", indexed, 30, 0, 1},
      {"RLE8 read first, then uncompressed", runs, 30, 1, 0},
      {"width 16 read first, then 64", rgb, 18, 16, 64},
      {"width 64 read first, then 250", rgb, 18, 64, 250},
      {"height 2 read first, then 200", rgb, 22, 2, 200},
  };
}

// Every way of reading gives what the first reading of the headers says,
// as if the file had never changed, and the byte is read from it once.
TEST_F(OneReading, HeadersThatChangeBetweenReadsAreReadOnce) {
  for (const FlipCase& c : flipCases()) {
    std::vector<uint8_t> first = c.bytes;
    std::vector<uint8_t> second = c.bytes;
    first[c.at] = c.first;
    second[c.at] = c.second;
    for (const Mode mode : kModes) {
      SCOPED_TRACE(std::string(c.name) + ", " + modeName(mode));
      qzhost::MemoryStream stable(first);
      const Outcome want = decodeWith(module, stable, mode);
      FlippingStream flipping(first, second, c.at);
      const Outcome got = decodeWith(module, flipping, mode);
      EXPECT_EQ(got, want);
      EXPECT_EQ(flipping.readings, 1);
    }
  }
}

// A real file whose bit count another process keeps rewriting: each decode
// is that of one of the file's two versions, whole, or names why not.
TEST_F(OneReading, AFileRewrittenDuringTheDecodesGivesOneOfItsVersions) {
  std::vector<uint8_t> bytes = built(24, 0, 256, 400);
  bytes[28] = 1;
  qzhosttest::ScratchDir dir;
  const std::string path = dir.file("f.bmp");
  qzhosttest::writeFile(path, bytes);
  Outcome versions[2][4];
  for (int v = 0; v < 2; ++v) {
    bytes[28] = v == 0 ? 1 : 24;
    for (int m = 0; m < 4; ++m) {
      qzhost::MemoryStream stable(bytes);
      versions[v][m] = decodeWith(module, stable, kModes[m]);
      ASSERT_EQ(versions[v][m].failure, Failure::kNone)
          << versions[v][m].message;
    }
  }

  const qzhosttest::ByteRewriter rewriter(path, 28, 24, 1);
  ASSERT_TRUE(rewriter.isRunning());
  int seen[2] = {0, 0};
  for (int i = 0; i < 400; ++i) {
    const int m = i % 4;
    SCOPED_TRACE("decode " + std::to_string(i) + ", " + modeName(kModes[m]));
    qzhost::FileStream file(path);
    const Outcome got = decodeWith(module, file, kModes[m]);
    const int v = got.bitCount == 1 ? 0 : 1;
    EXPECT_EQ(got, versions[v][m]);
    ++seen[v];
  }
  EXPECT_EQ(seen[0] + seen[1], 400);
}

// ------------------------------------------------ a reader that lies

struct LieCase {
  const char* name;
  qztest::BmpOptions options;
  std::string says;
};

TEST(OneReadingLies, AReaderAnsweringOtherRowsThanItsHeadersIsRefused) {
  qzhost::ModuleLoader liar;
  ASSERT_TRUE(liar.load(QZBMP_FAKE_LYING)) << liar.error();
  qztest::BmpOptions oneBit;
  oneBit.bitCount = 1;
  qztest::BmpOptions rgb;
  qztest::BmpOptions fields;
  fields.bitCount = 32;
  fields.compression = 3;
  fields.redMask = 0xFF0000;
  fields.greenMask = 0xFF00;
  fields.blueMask = 0xFF;
  const LieCase cases[] = {
      {"RGB samples for a 1-bit picture", oneBit,
       "the reader answers 3 samples of 8 bits a pixel for headers of 8 × 2 "
       "pixels at 1 bit a pixel"},
      {"a decoded row size for uncompressed rows", rgb,
       "the reader answers compression \"UNCOMPRESSED\" for headers of 8 × 2 "
       "pixels at 24 bits a pixel, compression 0"},
      {"longer rows than the bit fields'", fields,
       "the reader answers rows of 96 bytes for headers of 8 × 2 pixels at "
       "32 bits a pixel (rows of 32 bytes)"},
  };
  for (const LieCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t colours = c.options.bitCount <= 8 ? 2 : 0;
    qzhost::MemoryStream stream(
        qztest::buildBmp(c.options, qztest::makePicture(8, 2, colours)));
    for (const Mode mode : kModes) {
      SCOPED_TRACE(modeName(mode));
      const Outcome got = decodeWith(liar, stream, mode);
      EXPECT_EQ(got.failure, Failure::kModule);
      EXPECT_EQ(got.message, c.says);
      EXPECT_TRUE(got.pixels.empty());
    }
  }
}

}  // namespace
