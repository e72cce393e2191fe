// The run-length fast loop driven to its precondition's bound
// (fastLoopHolds): every fast loop of the kernel table, at every level of
// the processor's features, takes the longest fill and the longest literal
// run when the row has room for exactly the longest run and the buffer
// holds exactly the longest code, reading nothing past the code and writing
// nothing past the row but the wide loops' slack; one pixel or one byte
// short of the bound it takes nothing and writes nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qzfiler/qzbmprd/CpuFeatures.h"
#include "qzfiler/qzbmprd/RowKernels.h"
#include "qzfiler/qzbmprd/RunLoops.h"
#include "qzfiler/qzbmprd/RunWriters.h"
#include "tests/support/FeatureLevels.h"

namespace {

using qzbmp::RunTarget;

constexpr uint8_t kUnwritten = 0xEE;

struct Loop {
  std::string name;
  qzbmp::RunLoop loop;
  RunTarget target;
};

// Every distinct fast loop of the tables for bitCount.
std::vector<Loop> everyFastLoop(uint16_t bitCount) {
  std::vector<Loop> loops;
  for (const qztest::FeatureLevel& level : qztest::featureLevels()) {
    const qzbmp::RunKernels k =
        qzbmp::chooseRunKernels(bitCount, level.features);
    for (int kind = 0; kind < qzbmp::kRunRows; ++kind) {
      bool seen = false;
      for (const Loop& l : loops)
        seen = seen || l.loop == k.rows[kind].loop;
      if (!seen && k.rows[kind].loop != nullptr)
        loops.push_back({level.name + " " + qztest::runRowName(kind) + " loop",
                         k.rows[kind].loop, k.rows[kind].target});
    }
  }
  return loops;
}

struct Code {
  const char* label;
  std::vector<uint8_t> bytes;   // the code, padded with ends of line
  std::vector<uint8_t> pixels;  // the 255 pixels it gives
  uint32_t codeBytes;
};

std::vector<Code> longestCodes(uint16_t bitCount) {
  const uint32_t longest = bitCount == 8 ? qzbmp::Rle8Codec::kLongestCode
                                         : qzbmp::Rle4Codec::kLongestCode;
  std::vector<Code> codes(2);
  Code& fill = codes[0];
  fill.label = "fill of 255";
  fill.bytes = {255, 0x5A};
  for (uint32_t i = 0; i < 255; ++i)
    fill.pixels.push_back(bitCount == 8 ? 0x5A : (i & 1) ? 0x0A : 0x05);
  fill.codeBytes = 2;
  Code& literal = codes[1];
  literal.label = "literal run of 255";
  literal.bytes = {0, 255};
  uint32_t state = 7;
  const uint32_t dataBytes = bitCount == 8 ? 256 : 128;
  for (uint32_t i = 0; i < dataBytes; ++i) {
    state = state * 1664525u + 1013904223u;
    literal.bytes.push_back(static_cast<uint8_t>(state >> 24));
  }
  for (uint32_t i = 0; i < 255; ++i) {
    const uint8_t b = literal.bytes[2 + (bitCount == 8 ? i : i / 2)];
    literal.pixels.push_back(bitCount == 8 ? b : (i & 1) ? b & 0x0F : b >> 4);
  }
  literal.codeBytes = static_cast<uint32_t>(literal.bytes.size());
  EXPECT_EQ(longest, literal.codeBytes);
  for (Code& c : codes)
    c.bytes.resize(longest, 0);
  return codes;
}

TEST(RleFastLoop, TakesTheLongestCodeExactlyAtItsBound) {
  for (const uint16_t bitCount : {uint16_t{8}, uint16_t{4}}) {
    const uint32_t longest = bitCount == 8 ? qzbmp::Rle8Codec::kLongestCode
                                           : qzbmp::Rle4Codec::kLongestCode;
    for (const Loop& l : everyFastLoop(bitCount)) {
      for (const Code& code : longestCodes(bitCount)) {
        struct Bound {
          const char* label;
          uint32_t room;
          uint32_t available;
        };
        for (const Bound& b : {Bound{"at the bound", 255, longest},
                               Bound{"one pixel short", 254, longest},
                               Bound{"one byte short", 255, longest - 1}}) {
          SCOPED_TRACE(std::to_string(bitCount) + " bits, " + l.name + ", " +
                       code.label + ", " + b.label);
          const bool holds = b.room == 255 && b.available == longest;
          EXPECT_EQ(holds, bitCount == 8
                               ? qzbmp::fastLoopHolds<qzbmp::Rle8Codec>(
                                     b.room, b.available)
                               : qzbmp::fastLoopHolds<qzbmp::Rle4Codec>(
                                     b.room, b.available));
          // Exactly the bytes buffered, and the row with the slack a wide
          // loop may write: reads or writes past them show in ASan runs.
          const std::vector<uint8_t> input(code.bytes.begin(),
                                           code.bytes.begin() + b.available);
          std::vector<uint8_t> row(b.room + qzbmp::kRunSlack, kUnwritten);
          qzbmp::RunCodes in{input.data(), b.available};
          uint8_t* out = row.data();
          uint32_t r = b.room;
          qzbmp::RunCounts counts;
          l.loop(in, out, r, counts);
          if (!holds) {
            EXPECT_EQ(b.room, r);
            EXPECT_EQ(b.available, in.available);
            EXPECT_EQ(std::vector<uint8_t>(row.size(), kUnwritten), row);
            continue;
          }
          EXPECT_EQ(0u, r);
          EXPECT_EQ(row.data() + 255, out);
          EXPECT_EQ(b.available - code.codeBytes, in.available);
          EXPECT_EQ(1u, counts.codes);
          EXPECT_EQ(code.pixels,
                    std::vector<uint8_t>(row.begin(), row.begin() + 255));
          if (l.target == RunTarget::kExact) {
            EXPECT_EQ(std::vector<uint8_t>(qzbmp::kRunSlack, kUnwritten),
                      std::vector<uint8_t>(row.begin() + 255, row.end()));
          }
        }
      }
    }
  }
}

}  // namespace
