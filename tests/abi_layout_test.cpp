// A host written without the project's headers: its own declarations of the
// interfaces, slot for slot, must drive the module loaded with dlopen. This
// catches any reordering of the virtual operations in the shared headers.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/BmpBuilder.h"

namespace hostside {

// Plays a host that shares no header with the module: it redeclares the interfaces by hand, loads
// the module with dlopen and calls across that boundary. Virtual calls go by slot position, so the
// declaration order of the operations below is what the test checks, while their names carry no
// weight. Control runs from the exported factory to an analyzer, then to a reader, which calls
// back into the Stream defined here. The stream's counters and flag are read at the end to see
// which of its slots were reached.
union Cell {
  int32_t i;
  float f;
  const void* p;
};

// Returned by value from x16, so its size and field types are part of the calling convention and
// must match the module's own pair.
struct Pair {
  uint32_t a;
  uint32_t b;
};

// The host's stream: six slots the module never calls, then open, status,
// read, one more unused slot, seek, notify, close.
class Stream {
 public:
  explicit Stream(std::vector<uint8_t> bytes) : data(std::move(bytes)) {}
  virtual void u1() { unexpected = true; }
  virtual void u2() { unexpected = true; }
  virtual void u3() { unexpected = true; }
  virtual void u4() { unexpected = true; }
  virtual void u5() { unexpected = true; }
  virtual void u6() { unexpected = true; }
  // Rewinds, so the two bytes that identify consumed are there again when the reader opens the
  // same stream.
  virtual int open(int) {
    ++opens;
    pos = 0;
    return 1;
  }
  virtual int status() { return 42; }
  virtual int read(void* buffer, unsigned count) {
    // A seek may leave pos beyond the data; without this test the unsigned subtraction would wrap
    // to a huge count.
    size_t n = pos < data.size() ? data.size() - pos : 0;
    if (n > count)
      n = count;
    std::memcpy(buffer, data.data() + pos, n);
    pos += n;
    return static_cast<int>(n);
  }
  virtual void u7() { unexpected = true; }
  virtual int seek(unsigned offset, int origin) {
    // Origin 0 is absolute; another origin moves relative to the current position.
    pos = origin == 0 ? offset : pos + offset;
    return 0;
  }
  virtual void notify() { ++notifies; }
  virtual void close() { ++closes; }
  virtual ~Stream() {}

  std::vector<uint8_t> data;
  size_t pos = 0;
  int opens = 0;
  int notifies = 0;
  int closes = 0;
  // Stays set once an unused slot is called, so one check at the end covers the whole run.
  bool unexpected = false;
};

// The destructor comes first here and last in Stream; moving it would shift the slots of the
// operations after it.
class Reader {
 public:
  virtual ~Reader() {}
  virtual int open(int) = 0;
  virtual void close() = 0;
  virtual int streamStatus() = 0;
  virtual void streamNotify() = 0;
  virtual int x6() = 0;
  virtual int x7() = 0;
  virtual int x8(int) = 0;
  virtual int readRow(unsigned, unsigned char*) = 0;
  virtual int readImage(int, unsigned char*) = 0;
  virtual int getTag(unsigned, Cell*) = 0;
  virtual int x12(int, int) = 0;
  virtual int x13(int, int, int) = 0;
  virtual int setTag(unsigned, const Cell*) = 0;
  virtual int x15(int) = 0;
  virtual Pair x16() = 0;
};

class Analyzer {
 public:
  virtual ~Analyzer() {}
  virtual int identify(Stream*, const char*) = 0;
  virtual Reader* createReader(Stream*) = 0;
  virtual int x4(int) = 0;
  virtual const char* formatName() = 0;
  virtual int x6() = 0;
  virtual const char* description() = 0;
  virtual const char* const* extensions() = 0;
  virtual const char* copyrightNotice() = 0;
  virtual int supportsFeature(int, int) = 0;
  virtual int x11(int, int) = 0;
  virtual int x12(int, int) = 0;
  virtual int x13(int) = 0;
  virtual int x14(int) = 0;
};

}  // namespace hostside

namespace {

TEST(HostWrittenFromTheInterfaceOrder, DrivesTheModule) {
  void* handle = dlopen(QZBMP_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto make = reinterpret_cast<hostside::Analyzer* (*)()>(
      dlsym(handle, "newQzFileAnalyzer"));
  ASSERT_NE(make, nullptr);

  hostside::Analyzer* analyzer = make();
  ASSERT_NE(analyzer, nullptr);
  EXPECT_STREQ(analyzer->formatName(), "BMP");
  EXPECT_STREQ(analyzer->description(), "Microsoft Windows DIB Reader");
  EXPECT_STREQ(analyzer->extensions()[2], "dib");
  EXPECT_NE(analyzer->copyrightNotice(), nullptr);
  EXPECT_EQ(analyzer->supportsFeature(0x41FD, 9), 1);
  // The placeholders keep their defaults.
  EXPECT_EQ(analyzer->x4(1), 0);
  EXPECT_EQ(analyzer->x6(), 0);
  EXPECT_EQ(analyzer->x11(1, 2), 0);
  EXPECT_EQ(analyzer->x14(3), 0);

  qztest::BmpOptions options;
  options.bitCount = 24;
  const qztest::Picture picture = qztest::makePicture(3, 2, 0);
  hostside::Stream stream(qztest::buildBmp(options, picture));
  EXPECT_EQ(analyzer->identify(&stream, nullptr), 2);

  hostside::Reader* reader = analyzer->createReader(&stream);
  ASSERT_NE(reader, nullptr);
  // The reader must work without the analyzer that made it, so the analyzer goes before open.
  delete analyzer;
  ASSERT_EQ(reader->open(0), 1);
  EXPECT_EQ(stream.notifies, 1);
  EXPECT_EQ(reader->streamStatus(), 42);

  hostside::Cell cell{};
  ASSERT_EQ(reader->getTag(257, &cell), 1);
  // Tag 257 answers through the integer member with the picture's height, 2; tag 282 below answers
  // through the float member of the same storage.
  EXPECT_EQ(cell.i, 2);
  ASSERT_EQ(reader->getTag(282, &cell), 1);
  EXPECT_FLOAT_EQ(cell.f, 28.35f);
  hostside::Cell raw{};
  raw.i = 2;
  EXPECT_EQ(reader->setTag(16885, &raw), 1);
  EXPECT_EQ(reader->x8(1), 0);
  EXPECT_EQ(reader->x13(1, 2, 3), 0);
  const hostside::Pair pair = reader->x16();
  EXPECT_EQ(pair.a, 0u);
  EXPECT_EQ(pair.b, 0u);

  // Three pixels of four bytes each: red, green, blue, then a constant 255.
  unsigned char row[12];
  ASSERT_EQ(reader->readRow(0, row), 1);
  for (uint32_t x = 0; x < 3; ++x) {
    const uint32_t rgb = picture.at(x, 0);
    EXPECT_EQ(row[4 * x], (rgb >> 16) & 0xFF);
    EXPECT_EQ(row[4 * x + 1], (rgb >> 8) & 0xFF);
    EXPECT_EQ(row[4 * x + 2], rgb & 0xFF);
    EXPECT_EQ(row[4 * x + 3], 255);
  }
  // Must come before dlclose, because the destructor's code lives in the module; it also makes the
  // single close call counted below.
  delete reader;
  EXPECT_EQ(stream.opens, 1);
  EXPECT_EQ(stream.closes, 1);
  EXPECT_FALSE(stream.unexpected);
  dlclose(handle);
}

}  // namespace
