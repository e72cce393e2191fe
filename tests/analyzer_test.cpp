// The bitmap analyzer: format test, identity texts, features, readers, and
// the entry points that hand it out.
#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qzfiler/interfaces/QzModule.h"
#include "qzfiler/interfaces/Tags.h"
#include "qzfiler/qzbmprd/BmpFileAnalyzer.h"
#include "tests/support/BmpBuilder.h"
#include "tests/support/LoadedModule.h"
#include "tests/support/MemoryStream.h"
#include "tests/support/ReaderHarness.h"

namespace {

using qztest::MemoryStream;
using qztest::StreamCall;

// Checks the bitmap analyzer both as a directly constructed class and through the entry points of
// the built module. Streams that log their calls show which reads an operation makes and, as
// importantly, when it leaves the stream alone. The identify tests compare the answer, the logged
// read and the final position; the reader tests go on to createReader and open to show that
// readers share neither state nor lifetime with each other or their analyzer. The module tests
// repeat the basic answers on objects handed out by the loaded library.
std::vector<uint8_t> bytesOf(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The name is judged before the bytes: one that is neither null nor exactly "BMP" gives 0 with no
// read, even over a valid bitmap, so delivered is -1 there. Otherwise a single two-byte read
// decides.
struct IdentifyCase {
  const char* label;
  const char* formatName;  // may be null
  std::vector<uint8_t> bytes;
  int expected;
  // The one read the analyzer makes, or none when it must not touch the
  // stream: bytes delivered by read(2), or -1 for no call at all.
  int delivered;
};

TEST(BmpFileAnalyzerIdentify, AnswersTwoForBmOnly) {
  const std::vector<uint8_t> bitmap =
      qztest::buildBmp(qztest::BmpOptions{}, qztest::makePicture(2, 2, 0));
  const std::vector<IdentifyCase> cases = {
      {"null name, bitmap", nullptr, bitmap, 2, 2},
      {"BMP, bitmap", "BMP", bitmap, 2, 2},
      {"exactly BM", "BMP", bytesOf("BM"), 2, 2},
      {"BM then garbage", "BMP", bytesOf("BM\xff\x00garbage"), 2, 2},
      {"null name, BM then garbage", nullptr, bytesOf("BMzzzz"), 2, 2},
      {"lower-case name", "bmp", bitmap, 0, -1},
      {"name with trailing blank", "BMP ", bitmap, 0, -1},
      {"name prefix", "BM", bitmap, 0, -1},
      {"empty name", "", bitmap, 0, -1},
      {"other format", "TIFF", bitmap, 0, -1},
      {"one byte", "BMP", bytesOf("B"), 0, 1},
      {"empty stream", nullptr, {}, 0, 0},
      {"BA", "BMP", bytesOf("BA\x28\x00"), 0, 2},
      {"MB", "BMP", bytesOf("MB\x28\x00"), 0, 2},
      {"bm lower case", "BMP", bytesOf("bm\x28\x00"), 0, 2},
      {"B then M later", "BMP", bytesOf("BxM"), 0, 2},
  };
  qzbmp::BmpFileAnalyzer analyzer;
  for (const IdentifyCase& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryStream stream(c.bytes);
    EXPECT_EQ(analyzer.identify(&stream, c.formatName), c.expected);
    std::vector<std::string> expectedCalls;
    // A delivered count of 0 still expects a logged read, "read(2)=0"; only -1 leaves the expected
    // list empty.
    if (c.delivered >= 0)
      expectedCalls.push_back("read(2)=" + std::to_string(c.delivered));
    EXPECT_EQ(qztest::describeAll(stream.calls()), expectedCalls);
    // Identify does not rewind: the position stays behind the bytes it read, so a caller that
    // wants the start again has to move there itself.
    EXPECT_EQ(stream.position(), c.delivered > 0 ? uint64_t(c.delivered) : 0u);
  }
}

TEST(BmpFileAnalyzerIdentify, ReadsFromTheCurrentPositionWithoutSeeking) {
  qzbmp::BmpFileAnalyzer analyzer;
  MemoryStream stream(bytesOf("xxBMyy"));
  stream.seek(2, 0);
  // Drops the seek made just above from the log, so that the comparison below sees only what
  // identify did.
  stream.clearCalls();
  EXPECT_EQ(analyzer.identify(&stream, "BMP"), 2);
  EXPECT_EQ(qztest::describeAll(stream.calls()),
            std::vector<std::string>{"read(2)=2"});
  EXPECT_EQ(stream.position(), 4u);
  // Two bytes further on, the stream no longer starts a bitmap.
  EXPECT_EQ(analyzer.identify(&stream, "BMP"), 0);
  EXPECT_EQ(stream.position(), 6u);
}

TEST(BmpFileAnalyzerTexts, AreConstantsReturnedAlike) {
  qzbmp::BmpFileAnalyzer analyzer;
  qzbmp::BmpFileAnalyzer other;
  EXPECT_STREQ(analyzer.formatName(), "BMP");
  EXPECT_STREQ(analyzer.description(), "Microsoft Windows DIB Reader");
  ASSERT_NE(analyzer.copyrightNotice(), nullptr);
  EXPECT_GT(std::strlen(analyzer.copyrightNotice()), 0u);

  const char* const* extensions = analyzer.extensions();
  ASSERT_NE(extensions, nullptr);
  EXPECT_STREQ(extensions[0], "bmp");
  EXPECT_STREQ(extensions[1], "rle");
  EXPECT_STREQ(extensions[2], "dib");
  EXPECT_EQ(extensions[3], nullptr);

  // The same pointers on every call and from every analyzer.
  EXPECT_EQ(analyzer.formatName(), analyzer.formatName());
  // EXPECT_EQ on character pointers compares addresses, not text, so this demands the same storage
  // from both analyzers.
  EXPECT_EQ(analyzer.formatName(), other.formatName());
  EXPECT_EQ(analyzer.description(), other.description());
  EXPECT_EQ(analyzer.copyrightNotice(), other.copyrightNotice());
  EXPECT_EQ(analyzer.extensions(), extensions);
  EXPECT_EQ(other.extensions(), extensions);
}

TEST(BmpFileAnalyzerFeatures, OnlyFeature16893IsSupported) {
  qzbmp::BmpFileAnalyzer analyzer;
  ImageFileAnalyzer& base = analyzer;
  struct Case {
    int id;
    int arg;
    int expected;
  };
  // 0x41FD is 16893 in hexadecimal. 0x141FD has the same low 16 bits and must still answer 0, so
  // the id may not be narrowed before the comparison; {1, 16893} shows that the number counts only
  // as the id, not as the argument.
  const Case cases[] = {
      {16893, 0, 1},  {16893, 1, 1},   {16893, -1, 1}, {0x41FD, 0x7FFFFFFF, 1},
      {0, 0, 0},      {256, 0, 0},     {16892, 0, 0},  {16894, 0, 0},
      {-16893, 0, 0}, {0x141FD, 0, 0}, {1, 16893, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + "," + std::to_string(c.arg));
    EXPECT_EQ(base.supportsFeature(c.id, c.arg), c.expected);
  }
}

TEST(BmpFileAnalyzerOperations, UnnamedOperationsKeepTheirDefaults) {
  qzbmp::BmpFileAnalyzer analyzer;
  // Calls go through the interface type, as a host's calls do.
  ImageFileAnalyzer& base = analyzer;
  for (int arg : {0, 1, -1, 16893}) {
    SCOPED_TRACE(arg);
    EXPECT_EQ(base.reserved4(arg), 0);
    EXPECT_EQ(base.reserved11(arg, arg), 0);
    EXPECT_EQ(base.reserved12(arg, arg), 0);
    EXPECT_EQ(base.reserved13(arg), 0);
    EXPECT_EQ(base.reserved14(arg), 0);
  }
  EXPECT_EQ(base.reserved6(), 0);
}

TEST(BmpFileAnalyzerReaders, EachCallMakesAnIndependentReader) {
  const std::vector<uint8_t> bitmap =
      qztest::buildBmp(qztest::BmpOptions{}, qztest::makePicture(3, 2, 0));
  // The streams are declared before the readers, so they are destroyed after them; a reader still
  // open at the end of the test, as b is, can then close its stream.
  MemoryStream first(bitmap);
  MemoryStream second(bitmap);
  auto analyzer = std::make_unique<qzbmp::BmpFileAnalyzer>();
  std::unique_ptr<ImageFileReader> a(analyzer->createReader(&first));
  std::unique_ptr<ImageFileReader> b(analyzer->createReader(&second));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a.get(), b.get());
  // Creating a reader does not touch its stream.
  EXPECT_TRUE(first.calls().empty());
  EXPECT_TRUE(second.calls().empty());

  // The readers outlive their analyzer and work on their own streams.
  analyzer.reset();
  ASSERT_EQ(a->open(0), 1);
  // Opening a must leave b's stream without a single call, which would fail if the two readers
  // shared a stream pointer.
  EXPECT_TRUE(second.calls().empty());
  ASSERT_EQ(b->open(0), 1);
  TagValue value{};
  ASSERT_EQ(b->getTag(qztag::ImageWidth, &value), 1);
  EXPECT_EQ(value.intValue, 3);
  // Destroying an open reader closes its own stream, once, with no explicit close call.
  a.reset();
  EXPECT_EQ(first.count(StreamCall::kClose), 1);
  EXPECT_EQ(second.count(StreamCall::kClose), 0);
}

TEST(BmpFileReaderOperations, UnnamedOperationsKeepTheirDefaults) {
  qztest::ReaderHarness h(
      qztest::buildBmp(qztest::BmpOptions{}, qztest::makePicture(3, 2, 0)));
  ImageFileReader& reader = *h.reader;
  // Run in three states, before open, while open and after close, because the defaults must not
  // depend on whether an image is loaded.
  auto checkDefaults = [&](const char* when) {
    SCOPED_TRACE(when);
    const ValuePair pair = reader.reserved16();
    EXPECT_EQ(pair.first, 0u);
    EXPECT_EQ(pair.second, 0u);
    EXPECT_EQ(reader.reserved6(), 0);
    EXPECT_EQ(reader.reserved7(), 0);
    for (int arg : {0, 1, -1}) {
      EXPECT_EQ(reader.reserved8(arg), 0);
      EXPECT_EQ(reader.reserved12(arg, arg), 0);
      EXPECT_EQ(reader.reserved13(arg, arg, arg), 0);
      EXPECT_EQ(reader.reserved15(arg), 0);
    }
  };
  const size_t before = h.stream.calls().size();
  checkDefaults("before open");
  ASSERT_EQ(h.open(), 1);
  // Taken after open, whose own stream calls are expected, so that the later comparison covers
  // just the checks made in the open state.
  const size_t opened = h.stream.calls().size();
  checkDefaults("after open");
  // None of them reaches the stream.
  EXPECT_EQ(before, 0u);
  EXPECT_EQ(h.stream.calls().size(), opened);
  reader.close();
  checkDefaults("after close");
}

// The entry points, through the built module as a host loads it.
class ModuleExports : public qztest::LoadedModule {};

TEST_F(ModuleExports, IdentifyNamesTwoInterfacesOnly) {
  EXPECT_STREQ(identify(0), "QZ Image File Service");
  EXPECT_STREQ(identify(1), "QZ Image File Reader");
  EXPECT_EQ(identify(0), identify(0));
  EXPECT_EQ(identify(1), identify(1));
  // Both ends of the int range are tried. The lowest value is written as a subtraction because
  // 2147483648 does not fit an int and so cannot simply be negated.
  for (int index : {2, 3, -1, 100, -2147483647 - 1, 2147483647}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(identify(index), nullptr);
  }
}

TEST_F(ModuleExports, EveryCallMakesANewAnalyzer) {
  // Deleted through the interface's virtual destructor, at the latest when the test body ends and
  // thus before the fixture object is destroyed.
  std::unique_ptr<ImageFileAnalyzer> a(newAnalyzer());
  std::unique_ptr<ImageFileAnalyzer> b(newAnalyzer());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a.get(), b.get());
  EXPECT_STREQ(a->formatName(), "BMP");
  EXPECT_STREQ(b->description(), "Microsoft Windows DIB Reader");
  EXPECT_EQ(a->supportsFeature(16893, 5), 1);
  EXPECT_EQ(a->supportsFeature(0, 0), 0);

  // Deleting one leaves the other working.
  a.reset();
  MemoryStream stream(bytesOf("BM"));
  // A null name skips the name test, so the two bytes alone settle the answer.
  EXPECT_EQ(b->identify(&stream, nullptr), 2);
}

}  // namespace
