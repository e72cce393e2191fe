// Hand-written run-length codes and the row each readRow call must give,
// for the RLE8 and RLE4 decoder tests.
#ifndef TESTS_SUPPORT_CODECASES_H_
#define TESTS_SUPPORT_CODECASES_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/BmpBuilder.h"
#include "tests/support/Formats.h"
#include "tests/support/Guarded.h"

namespace qztest {

// A pixel the call must leave as it was.
constexpr int kUntouched = -1;

struct RowCall {
  int result;
  // The first bytes of the decoded row; kUntouched marks bytes left alone,
  // and every byte past the list must be left alone too. Not checked for a
  // call that fails, which may leave the row partly written.
  std::vector<int> row;
};

struct CodeCase {
  std::string name;
  uint32_t width;
  uint32_t height;
  std::vector<uint8_t> codes;
  std::vector<RowCall> calls;
};

// Decodes the codes as an image of the given bit count (8 for RLE8, 4 for
// RLE4) and checks every call in turn.
inline void runCodeCase(uint16_t bitCount, const CodeCase& c) {
  SCOPED_TRACE(c.name);
  const BmpOptions o = rleOptions(bitCount);
  auto h = openedReader(buildBmp(o, c.width, c.height, c.codes));
  ASSERT_TRUE(h);
  const uint32_t outBytes = decodedRowBytes(c.width, bitCount);
  for (size_t i = 0; i < c.calls.size(); ++i) {
    GuardedBuffer row(outBytes);
    const int got = h->reader->readRow(static_cast<unsigned>(i), row.data());
    EXPECT_TRUE(row.guardsIntact()) << "call " << i;
    EXPECT_EQ(c.calls[i].result, got) << "call " << i;
    if (c.calls[i].result == 0)
      continue;
    std::vector<uint8_t> expected(outBytes, kSentinel);
    for (size_t j = 0; j < c.calls[i].row.size(); ++j)
      if (c.calls[i].row[j] != kUntouched)
        expected[j] = static_cast<uint8_t>(c.calls[i].row[j]);
    EXPECT_EQ(expected, row.contents()) << "call " << i;
  }
}

// Reads every row of arbitrary codes, twice, and checks that no byte was
// written outside the row's pixels.
inline void decodeHostileCodes(uint16_t bitCount,
                               uint32_t width,
                               uint32_t height,
                               const std::vector<uint8_t>& codes) {
  const BmpOptions o = rleOptions(bitCount);
  auto h = openedReader(buildBmp(o, width, height, codes));
  ASSERT_TRUE(h);
  const uint32_t outBytes = decodedRowBytes(width, bitCount);
  for (int pass = 0; pass < 2; ++pass) {
    for (uint32_t i = 0; i < height + 2 && i < 64; ++i) {
      GuardedBuffer row(outBytes);
      h->reader->readRow(i, row.data());
      ASSERT_TRUE(row.guardsIntact()) << "row " << i;
      for (uint32_t j = width; j < outBytes; ++j)
        ASSERT_EQ(kSentinel, row.contents()[j]) << "row " << i << " byte " << j;
    }
  }
}

// Deterministic code soup that leans towards escapes and long runs.
inline std::vector<uint8_t> randomCodes(uint32_t seed, size_t length) {
  std::vector<uint8_t> out;
  uint32_t state = seed * 2654435761u + 1;
  auto next = [&state]() {
    state = state * 1664525u + 1013904223u;
    return state >> 16;
  };
  while (out.size() < length) {
    const uint32_t kind = next() % 8;
    if (kind < 3) {
      out.push_back(0);  // escape
      out.push_back(static_cast<uint8_t>(next() % 4 == 0 ? 255 : next() % 12));
    } else if (kind == 3) {
      out.push_back(255);
      out.push_back(static_cast<uint8_t>(next()));
    } else {
      out.push_back(static_cast<uint8_t>(next()));
    }
  }
  out.resize(length);
  return out;
}

}  // namespace qztest

#endif  // TESTS_SUPPORT_CODECASES_H_
