// Loads the built module as a host does: dlopen, the two C entry points and
// the public headers only.
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "qzfiler/interfaces/QzModule.h"
#include "qzfiler/interfaces/Tags.h"
#include "tests/support/BmpBuilder.h"
#include "tests/support/LoadedModule.h"
#include "tests/support/MemoryStream.h"

namespace {

using qztest::LoadedModule;

TEST_F(LoadedModule, NamesItsInterfaces) {
  EXPECT_STREQ(identify(0), "QZ Image File Service");
  EXPECT_STREQ(identify(1), "QZ Image File Reader");
  // On char pointers EXPECT_EQ compares addresses, not text, so repeated calls must hand back the
  // same string rather than a fresh copy.
  EXPECT_EQ(identify(0), identify(0));
  EXPECT_EQ(identify(2), nullptr);
  EXPECT_EQ(identify(-1), nullptr);
}

TEST_F(LoadedModule, InternalSymbolsAreHidden) {
  // The mangled name spells qzbmp::BmpFileReader::open(int); a null result means the dynamic
  // symbol table does not export it.
  EXPECT_EQ(dlsym(handle, "_ZN5qzbmp13BmpFileReader4openEi"), nullptr);
}

TEST_F(LoadedModule, DecodesABitmapThroughTheEntryPoints) {
  qztest::BmpOptions options;
  options.bitCount = 8;
  const qztest::Picture picture = qztest::makePicture(7, 3, 256);
  // Declared before the analyzer and reader so that it outlives both, even when a failed ASSERT
  // returns early.
  qztest::MemoryStream stream(qztest::buildBmp(options, picture));

  std::unique_ptr<ImageFileAnalyzer> analyzer(newAnalyzer());
  ASSERT_NE(analyzer, nullptr);
  EXPECT_STREQ(analyzer->formatName(), "BMP");
  ASSERT_EQ(analyzer->identify(&stream, "BMP"), 2);
  std::unique_ptr<ImageFileReader> reader(analyzer->createReader(&stream));
  ASSERT_NE(reader, nullptr);
  // The reader does not depend on the analyzer that made it.
  analyzer.reset();
  ASSERT_EQ(reader->open(0), 1);

  TagValue value{};
  ASSERT_EQ(reader->getTag(qztag::ImageWidth, &value), 1);
  EXPECT_EQ(value.intValue, 7);
  ASSERT_EQ(reader->getTag(qztag::ColorMap, &value), 1);
  const auto* table = static_cast<const uint8_t*>(value.pointer);
  ASSERT_NE(table, nullptr);
  const std::vector<uint32_t> palette = qztest::paletteOf(options);
  // Entries are three bytes apart, so index 17 is the last byte of entry 5 and must equal bits 16
  // to 23 of that palette value.
  EXPECT_EQ(table[3 * 5 + 2], (palette[5] >> 16) & 0xFF);

  // Seven one-byte pixels, rounded up to BMP's four-byte row alignment, give 8; the padding byte
  // is not compared.
  std::vector<uint8_t> row(8);
  for (uint32_t y = 0; y < 3; ++y) {
    ASSERT_EQ(reader->readRow(y, row.data()), 1);
    for (uint32_t x = 0; x < 7; ++x)
      EXPECT_EQ(row[x], picture.at(x, y)) << x << "," << y;
  }
  const ValuePair pair = reader->reserved16();
  EXPECT_EQ(pair.first, 0u);
  EXPECT_EQ(pair.second, 0u);
  // Destroying the reader first makes the count below include any close its destructor issues.
  reader.reset();
  EXPECT_EQ(stream.count(qztest::StreamCall::kClose), 1);
}

}  // namespace
