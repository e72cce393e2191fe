// Run-length rows wide enough for the decoders' fast paths (rows of 255 and
// more pixels): every call's result and every byte of the caller's row,
// failed rows included, against a plain step-by-step model of the codes and
// of the forward buffer, on generated code streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/BmpBuilder.h"
#include "tests/support/CodeCases.h"
#include "tests/support/Formats.h"
#include "tests/support/Guarded.h"

namespace qztest {
namespace {

// The codes as the reader sees them through its forward buffer.
struct ModelInput {
  const std::vector<uint8_t>& codes;
  uint32_t chunkBytes;
  uint32_t fileRowBytes;
  size_t cursor = 0;
  uint32_t available = 0;
  bool more = true;

  void restart() {
    cursor = 0;
    available = 0;
    more = true;
  }
  void refill() {
    if (!more || available > 2 * fileRowBytes)
      return;
    const size_t read = cursor + available;
    const size_t left = codes.size() - std::min(read, codes.size());
    const uint32_t got =
        static_cast<uint32_t>(std::min<size_t>(chunkBytes - available, left));
    available += got;
    more = available == chunkBytes;
  }
  uint8_t at(uint32_t i) const { return codes[cursor + i]; }
  void take(uint32_t n) {
    cursor += n;
    available -= n;
  }
};

struct Pending {
  uint32_t count = 0;
  uint32_t value = 0;
  bool fill = false;
};

int modelRle8Row(ModelInput& in,
                 Pending& p,
                 uint32_t width,
                 uint32_t outRowBytes,
                 std::vector<uint8_t>& row) {
  in.refill();
  uint32_t r = width;
  size_t out = 0;
  if (p.count > 0) {
    const uint32_t n = std::min(p.count, width);
    p.count -= n;
    r -= n;
    if (p.fill) {
      std::fill_n(row.begin() + out, n, static_cast<uint8_t>(p.value));
    } else {
      const uint32_t pad = p.count == 0 ? p.value : 0;
      if (in.available < n + pad)
        return 0;
      for (uint32_t i = 0; i < n; ++i)
        row[out + i] = in.at(i);
      in.take(n + pad);
    }
    out += n;
  }
  while (r > 0) {
    if (in.available <= 1)
      break;
    const uint32_t c = in.at(0), v = in.at(1);
    in.take(2);
    if (c > 0) {
      uint32_t n = c;
      if (n > r) {
        p = {n - r, v, true};
        n = r;
      }
      std::fill_n(row.begin() + out, n, static_cast<uint8_t>(v));
      out += n;
      r -= n;
    } else if (v >= 3) {
      uint32_t n = v;
      bool carried = false;
      if (n > r) {
        p = {v - r, v & 1, false};
        n = r;
        carried = true;
      }
      if (in.available < n + (n & 1))
        break;
      for (uint32_t i = 0; i < n; ++i)
        row[out + i] = in.at(i);
      in.take(n);
      out += n;
      r -= n;
      if ((n & 1) != 0 && !carried)
        in.take(1);
    } else if (v == 0) {
      if (r == 2 * width - outRowBytes) {
        out = 0;
        r = width;
      } else if (r != width) {
        return 1;
      }
    } else if (v == 1) {
      return 1;
    } else {
      if (in.available < 2)
        break;
      in.take(2);
    }
  }
  return r == 0 ? 1 : 0;
}

int modelRle4Row(ModelInput& in,
                 uint32_t width,
                 uint32_t outRowBytes,
                 std::vector<uint8_t>& row) {
  in.refill();
  const uint32_t slack = outRowBytes - width;
  uint32_t r = width;
  size_t out = 0;
  while (r > 0) {
    if (in.available <= 1)
      break;
    const uint32_t c = in.at(0), v = in.at(1);
    in.take(2);
    if (c > 0) {
      uint32_t n = c;
      if (n > r) {
        if (n > r + slack)
          return 0;
        n = r;
      }
      for (uint32_t i = 0; i < n; ++i)
        row[out + i] = static_cast<uint8_t>((i & 1) ? v & 0x0F : v >> 4);
      out += n;
      r -= n;
    } else if (v >= 3) {
      const uint32_t dataBytes = (v + 1) / 2;
      const uint32_t pad = (v % 4 == 1 || v % 4 == 2) ? 1 : 0;
      uint32_t k = v;
      if (k > r) {
        if (k > r + slack)
          return 0;
        k = r;
      }
      if (in.available < dataBytes + pad)
        break;
      for (uint32_t i = 0; i < k; ++i) {
        const uint8_t packed = in.at(i / 2);
        row[out + i] =
            static_cast<uint8_t>((i & 1) ? packed & 0x0F : packed >> 4);
      }
      in.take(dataBytes + pad);
      out += k;
      r -= k;
    } else if (v == 0) {
      if (r != width)
        return 1;
    } else if (v == 1) {
      return 1;
    } else {
      if (in.available < 2)
        break;
      in.take(2);
    }
  }
  return r == 0 ? 1 : 0;
}

// Mostly well-formed codes with runs of every length, literal runs with
// their pads, and now and then an escape; rows rarely end where a code
// ends, so runs are carried (RLE8) or cut and refused (RLE4).
std::vector<uint8_t> plausibleCodes(uint32_t seed,
                                    uint16_t bitCount,
                                    size_t length) {
  uint32_t state = seed * 2654435761u + 7;
  auto next = [&state]() {
    state = state * 1664525u + 1013904223u;
    return state >> 12;
  };
  auto runLength = [&]() {
    return next() % 3 == 0 ? 1 + next() % 255 : 1 + next() % 24;
  };
  std::vector<uint8_t> out;
  while (out.size() < length) {
    const uint32_t kind = next() % 100;
    if (kind < 50) {
      out.push_back(static_cast<uint8_t>(runLength()));
      out.push_back(static_cast<uint8_t>(next()));
    } else if (kind < 94) {
      const uint32_t v = std::max<uint32_t>(3, runLength());
      const uint32_t dataBytes = bitCount == 8 ? v : (v + 1) / 2;
      out.push_back(0);
      out.push_back(static_cast<uint8_t>(v));
      for (uint32_t i = 0; i < dataBytes + (dataBytes & 1); ++i)
        out.push_back(static_cast<uint8_t>(next()));
    } else if (kind < 98) {
      out.push_back(0);
      out.push_back(0);  // end of line
    } else if (kind < 99) {
      out.insert(out.end(), {0, 2, static_cast<uint8_t>(next()), 1});
    } else {
      out.push_back(0);
      out.push_back(1);  // end of bitmap
    }
  }
  return out;
}

void checkAgainstModel(uint16_t bitCount,
                       uint32_t width,
                       uint32_t height,
                       const std::vector<uint8_t>& codes) {
  const BmpOptions o = rleOptions(bitCount);
  auto h = openedReader(buildBmp(o, width, height, codes));
  ASSERT_TRUE(h);
  const uint32_t outBytes = decodedRowBytes(width, bitCount);
  const uint32_t fileRowBytes = storedRowBytes(width, bitCount);
  const uint32_t rows = std::max(1u, std::min(65500 / fileRowBytes, height));
  ModelInput in{codes, rows * fileRowBytes, fileRowBytes};
  Pending pending;
  // Two passes: row 0 restarts the image and drops any carried run.
  for (int pass = 0; pass < 2; ++pass) {
    in.restart();
    pending = Pending{};
    for (uint32_t i = 0; i < height; ++i) {
      GuardedBuffer row(outBytes);
      std::vector<uint8_t> expected(outBytes, kSentinel);
      const int want =
          bitCount == 8 ? modelRle8Row(in, pending, width, outBytes, expected)
                        : modelRle4Row(in, width, outBytes, expected);
      const int got = h->reader->readRow(i, row.data());
      ASSERT_TRUE(row.guardsIntact()) << "pass " << pass << " row " << i;
      ASSERT_EQ(want, got) << "pass " << pass << " row " << i;
      ASSERT_EQ(expected, row.contents()) << "pass " << pass << " row " << i;
    }
  }
}

class RleWideRows : public ::testing::TestWithParam<uint16_t> {};

TEST_P(RleWideRows, GeneratedCodesMatchTheModel) {
  const uint16_t bitCount = GetParam();
  // Widths around the longest run, with every amount of row padding, and
  // one wide enough that a chunk holds a single row.
  for (uint32_t width :
       {253u, 254u, 255u, 256u, 257u, 300u, 511u, 1000u, 70001u}) {
    const uint32_t height = width > 65500 ? 3 : 9;
    for (uint32_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE("width " + std::to_string(width) + " seed " +
                   std::to_string(seed));
      const size_t length = size_t{width} * height * (seed % 3 + 1) / 2;
      checkAgainstModel(bitCount, width, height,
                        plausibleCodes(seed + width, bitCount, length));
      if (seed <= 2)
        checkAgainstModel(bitCount, width, height,
                          randomCodes(seed + 31 * width, length));
    }
  }
}

// Codes for one row in one of four styles: short fills and literal runs in
// no order, short fills only, long fills only, or long fills ending early
// with an end of line. Rows of one style in a block of 16 make the decoder
// choose its loop for the block (by mask, by branch, or straight into the
// caller's row after rows of long runs); rows of the other styles in
// between run through whichever loop was chosen. Now and then a row runs
// past its end, so runs are carried (RLE8) or cut (RLE4) too.
void appendStyledRow(std::vector<uint8_t>& out,
                     uint32_t style,
                     uint16_t bitCount,
                     uint32_t width,
                     uint32_t& state) {
  auto next = [&state]() {
    state = state * 1664525u + 1013904223u;
    return state >> 12;
  };
  uint32_t x = 0;
  // One row in eight runs past its end, by up to 3 pixels; the others end
  // where their last code ends.
  const uint32_t stop = style == 3 ? width / 2 : width;
  const uint32_t over = next() % 8 == 0 ? 1 + next() % 3 : 0;
  while (x < stop) {
    const uint32_t room = stop - x + over;
    if (style == 0 && next() % 2 == 0 && room >= 3) {
      const uint32_t v = std::min(3 + next() % 30, room);
      const uint32_t dataBytes = bitCount == 8 ? v : (v + 1) / 2;
      out.push_back(0);
      out.push_back(static_cast<uint8_t>(v));
      for (uint32_t i = 0; i < dataBytes + (dataBytes & 1); ++i)
        out.push_back(static_cast<uint8_t>(next()));
      x += v;
      continue;
    }
    const uint32_t n = std::min(style == 0   ? 1 + next() % 30
                                : style == 1 ? 1 + next() % 16
                                             : 128 + next() % 128,
                                room);
    out.push_back(static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(next()));
    x += n;
  }
  out.push_back(0);
  out.push_back(0);  // end of line
}

TEST_P(RleWideRows, EveryDecodingLoopMatchesTheModel) {
  const uint16_t bitCount = GetParam();
  for (uint32_t width : {1000u, 1001u, 4099u}) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE("width " + std::to_string(width) + " seed " +
                   std::to_string(seed));
      uint32_t state = seed * 7919u + width;
      std::vector<uint8_t> codes;
      const uint32_t height = 64;
      for (uint32_t k = 0; k < height; ++k) {
        const uint32_t block = (k / 16 + seed) % 4;
        const uint32_t style = k % 3 == 2 ? (k + seed) % 4 : block;
        appendStyledRow(codes, style, bitCount, width, state);
      }
      checkAgainstModel(bitCount, width, height, codes);
      // The same cut short inside a late row: the input ends mid-code.
      codes.resize(codes.size() - codes.size() / 9);
      checkAgainstModel(bitCount, width, height, codes);
    }
  }
}

// Rows that end early (end of line or of bitmap, or a failure) after long
// runs leave every later byte of the caller's row alone.
TEST_P(RleWideRows, RowsEndingEarlyLeaveTheRestAlone) {
  const uint16_t bitCount = GetParam();
  const uint32_t width = 600;
  std::vector<uint8_t> codes;
  for (uint8_t n : {200, 3, 17, 255, 31}) {
    codes.push_back(n);
    codes.push_back(0x12);
  }
  codes.insert(codes.end(), {0, 0});  // end of line after 506 pixels
  codes.insert(codes.end(), {0, 33});
  for (int i = 0; i < 18; ++i)
    codes.push_back(static_cast<uint8_t>(0x31 + i));
  codes.insert(codes.end(), {0, 1});  // end of bitmap after 33 pixels
  checkAgainstModel(bitCount, width, 3, codes);
}

// An end of line after exactly the row's padding restarts the row; where
// the second pass writes less, the caller's row keeps the first pass.
TEST(RleWideRows8, PaddingRestartKeepsTheFirstPass) {
  // Width 254: decoded rows of 256 bytes, 2 bytes of padding.
  const std::vector<std::vector<uint8_t>> cases = {
      // Two pixels, end of line (restart), one pixel, end of line: the row
      // is 0xBB, 0xAA and the rest untouched.
      {0x02, 0xAA, 0, 0, 0x01, 0xBB, 0, 0, 0xFE, 0x01, 0, 1},
      // The same with the second pass a literal run.
      {0, 3, 0xA1, 0xA2, 0xA3, 0, 0x02, 0xAA, 0, 0, 0, 3, 0xB1, 0xB2, 0xB3, 0,
       0, 0},
      // A carried run of exactly the padding, then an end of line.
      {0x01, 0x05, 0xFF, 0x01, 0, 0, 0x01, 0x09, 0, 0, 0xFE, 0x04, 0, 1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    checkAgainstModel(8, 254, 4, cases[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Rle8AndRle4,
                         RleWideRows,
                         ::testing::Values(uint16_t{8}, uint16_t{4}),
                         [](const ::testing::TestParamInfo<uint16_t>& info) {
                           return info.param == 8 ? std::string("Rle8")
                                                  : std::string("Rle4");
                         });

}  // namespace
}  // namespace qztest
