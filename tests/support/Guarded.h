// Caller buffers fenced by guard bytes and painted with a sentinel, and the
// rows a decoder must deliver for a picture the builder encoded, for tests
// of the row decoders.
#ifndef TESTS_SUPPORT_GUARDED_H_
#define TESTS_SUPPORT_GUARDED_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tests/support/BmpBuilder.h"
#include "tests/support/ReaderHarness.h"

namespace qztest {

// Painted into every caller buffer before a decode, so that bytes a decoder
// must leave alone show.
constexpr uint8_t kSentinel = 0xC3;
// Guard bytes on either side of the buffer.
constexpr size_t kGuardBytes = 64;

inline uint8_t guardByte(size_t i) {
  // A varied pattern, so a stray write of any one value shows.
  return static_cast<uint8_t>(0x5A + 37 * i);
}

class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t size, uint8_t sentinel = kSentinel)
      : bytes(size + 2 * kGuardBytes), length(size) {
    for (size_t i = 0; i < kGuardBytes; ++i) {
      bytes[i] = guardByte(i);
      bytes[kGuardBytes + size + i] = guardByte(i + 1000);
    }
    paint(sentinel);
  }

  void paint(uint8_t sentinel = kSentinel) {
    for (size_t i = 0; i < length; ++i)
      bytes[kGuardBytes + i] = sentinel;
  }

  unsigned char* data() { return bytes.data() + kGuardBytes; }
  size_t size() const { return length; }
  std::vector<uint8_t> contents() const {
    return std::vector<uint8_t>(bytes.begin() + kGuardBytes,
                                bytes.begin() + kGuardBytes + length);
  }
  std::vector<uint8_t> slice(size_t at, size_t count) const {
    return std::vector<uint8_t>(bytes.begin() + kGuardBytes + at,
                                bytes.begin() + kGuardBytes + at + count);
  }
  bool guardsIntact() const {
    for (size_t i = 0; i < kGuardBytes; ++i) {
      if (bytes[i] != guardByte(i) ||
          bytes[kGuardBytes + length + i] != guardByte(i + 1000))
        return false;
    }
    return true;
  }
  bool untouched(uint8_t sentinel = kSentinel) const {
    for (size_t i = 0; i < length; ++i)
      if (bytes[kGuardBytes + i] != sentinel)
        return false;
    return true;
  }

 private:
  std::vector<uint8_t> bytes;
  size_t length;
};

// True for the formats whose rows come out in stored order (bottom row of
// the picture first); uncompressed rows come out top row first.
inline bool deliversBottomRowFirst(const BmpOptions& o) {
  return o.compression != 0;
}

// The picture row that the i-th readRow call of an image delivers.
inline uint32_t pictureRowOfCall(const BmpOptions& o,
                                 uint32_t height,
                                 uint32_t i) {
  return deliversBottomRowFirst(o) ? height - 1 - i : i;
}

// The bytes a decoder leaves in a sentinel-painted row of decodedRowBytes
// for picture row y: palette rows as one index a byte (1-bit rows packed as
// stored; uncompressed palette rows first receive the whole stored row),
// deeper rows as RGBA pixels, everything beyond the pixels untouched.
inline std::vector<uint8_t> expectedRow(const BmpOptions& o,
                                        const Picture& p,
                                        uint32_t y,
                                        uint8_t sentinel = kSentinel) {
  const uint32_t outBytes = decodedRowBytes(p.width, o.bitCount);
  std::vector<uint8_t> row(outBytes, sentinel);
  if (o.bitCount <= 8 && o.compression == 0) {
    // The stored row as the builder wrote it.
    BmpOptions one = o;
    one.topDown = false;
    Picture single(p.width, 1);
    for (uint32_t x = 0; x < p.width; ++x)
      single.at(x, 0) = p.at(x, y);
    const std::vector<uint8_t> stored = encodePixels(one, single);
    std::copy(stored.begin(), stored.end(), row.begin());
    if (o.bitCount == 1)
      return row;
  }
  if (o.bitCount <= 8) {
    const uint32_t mask = (1u << o.bitCount) - 1;
    for (uint32_t x = 0; x < p.width; ++x)
      row[x] = static_cast<uint8_t>(p.at(x, y) & mask);
    return row;
  }
  for (uint32_t x = 0; x < p.width; ++x)
    expectedRgba(o, p.at(x, y), &row[4 * x]);
  return row;
}

// A reader opened on a built file.
inline std::unique_ptr<ReaderHarness> openedReader(
    const std::vector<uint8_t>& file) {
  auto harness = std::make_unique<ReaderHarness>(file);
  if (harness->open() != 1)
    return nullptr;
  return harness;
}

}  // namespace qztest

#endif  // TESTS_SUPPORT_GUARDED_H_
