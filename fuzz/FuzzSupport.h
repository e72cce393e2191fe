// Shared pieces of the fuzz targets: a fatal check, caller buffers with guard
// bytes, and a HostStream over the fuzz input whose misbehaviour is scripted.
#ifndef FUZZ_FUZZSUPPORT_H_
#define FUZZ_FUZZSUPPORT_H_

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qzfiler/interfaces/HostStream.h"

// A broken expectation is a finding: report it and abort so that libFuzzer
// keeps the input.
#define QZ_FUZZ_CHECK(cond)                                                 \
  do {                                                                      \
    if (!(cond)) {                                                          \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
                   #cond);                                                  \
      std::abort();                                                         \
    }                                                                       \
  } while (0)

namespace qzfuzz {

// Caller-side buffers and row counts are capped so that huge declared sizes
// cost nothing: rows beyond the cap are not read.
constexpr size_t kMaxCallerBytes = size_t{1} << 20;
constexpr uint32_t kMaxRows = 2048;
// Rows wider than kMaxCallerBytes are still read, one or two of them, up to
// this size: the decoders take another path for rows over 1 MiB.
constexpr size_t kMaxRowBytes = size_t{1} << 22;

// A caller buffer between two guard areas. The body starts filled with a
// sentinel, so bytes a call must leave alone can be checked too. The checks
// compare whole blocks, so they stay cheap under coverage instrumentation.
class GuardedBuffer {
 public:
  static constexpr size_t kGuardBytes = 64;
  static constexpr uint8_t kGuard = 0xE7;
  static constexpr uint8_t kSentinel = 0x5C;

  explicit GuardedBuffer(size_t bytes)
      : size(bytes), storage(bytes + 2 * kGuardBytes, kGuard) {
    reset();
  }

  uint8_t* data() { return storage.data() + kGuardBytes; }
  const uint8_t* data() const { return storage.data() + kGuardBytes; }
  size_t bytes() const { return size; }

  void reset() { std::memset(data(), kSentinel, size); }

  // Aborts when anything was written outside the body.
  void checkGuards() const {
    QZ_FUZZ_CHECK(std::memcmp(storage.data(), block(kGuard), kGuardBytes) == 0);
    QZ_FUZZ_CHECK(std::memcmp(data() + size, block(kGuard), kGuardBytes) == 0);
  }

  bool untouched() const {
    for (size_t at = 0; at < size; at += kBlockBytes) {
      const size_t n = size - at < kBlockBytes ? size - at : kBlockBytes;
      if (std::memcmp(data() + at, block(kSentinel), n) != 0)
        return false;
    }
    return true;
  }

 private:
  static constexpr size_t kBlockBytes = 4096;
  static const uint8_t* block(uint8_t value) {
    static const std::vector<uint8_t> guard(kBlockBytes, kGuard);
    static const std::vector<uint8_t> sentinel(kBlockBytes, kSentinel);
    return value == kGuard ? guard.data() : sentinel.data();
  }

  size_t size;
  std::vector<uint8_t> storage;
};

// What one read call of a FuzzStream does.
enum class ReadAction : uint8_t {
  kNormal,      // deliver what is there, up to the count asked
  kShort,       // deliver at most `amount` bytes
  kNothing,     // deliver nothing, return 0
  kNegative,    // deliver some bytes, then report -1 or INT_MIN
  kOverReport,  // deliver what is there, report more than was asked
};

struct ReadStep {
  ReadAction action = ReadAction::kNormal;
  uint32_t amount = 0;
};

// How the stream answers a seek beyond its last byte.
enum class SeekPastEnd : uint8_t {
  kKeep,    // position beyond the end; reads deliver nothing
  kClamp,   // position at the end
  kIgnore,  // position unchanged, -1 returned
};

// A HostStream over bytes that the fuzz input may make misbehave. It checks
// the protocol a reader must keep: open at most once with mode 0, no reads,
// seeks or close before a successful open, nothing at all after close.
class FuzzStream : public HostStream {
 public:
  FuzzStream(const uint8_t* bytes, size_t size) : data(bytes), dataSize(size) {}

  int open(int mode) override {
    QZ_FUZZ_CHECK(mode == 0);
    QZ_FUZZ_CHECK(opens == 0);
    ++opens;
    ++calls;
    opened = openResult != 0;
    pos = 0;
    return openResult;
  }

  int status() override {
    QZ_FUZZ_CHECK(!closed);
    ++calls;
    return statusResult;
  }

  int read(void* buffer, unsigned count) override {
    QZ_FUZZ_CHECK(unopenedUse || opened);
    QZ_FUZZ_CHECK(!closed);
    QZ_FUZZ_CHECK(buffer != nullptr || count == 0);
    ++calls;
    const ReadStep step =
        readCalls < plan.size() ? plan[readCalls] : ReadStep{};
    ++readCalls;
    const size_t left = pos < dataSize ? dataSize - pos : 0;
    size_t deliver = count < left ? count : left;
    if (step.action == ReadAction::kShort && step.amount < deliver)
      deliver = step.amount;
    if (step.action == ReadAction::kNothing)
      deliver = 0;
    if (step.action == ReadAction::kNegative && step.amount < deliver)
      deliver = step.amount;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    if (deliver > 0)
      std::memcpy(out, data + pos, deliver);
    pos += deliver;
    // Whatever the stream leaves in the rest of the buffer must not matter.
    size_t fillEnd = count < kMaxFillBytes ? count : kMaxFillBytes;
    if (fillEnd > deliver)
      std::memset(out + deliver, undeliveredFill, fillEnd - deliver);
    switch (step.action) {
      case ReadAction::kNegative:
        return (step.amount & 1) ? -1 : INT_MIN;
      case ReadAction::kOverReport: {
        const uint64_t claimed = uint64_t{count} + 1 + step.amount;
        return claimed > INT_MAX || (step.amount & 0x80)
                   ? INT_MAX
                   : static_cast<int>(claimed);
      }
      default:
        return static_cast<int>(deliver);
    }
  }

  int seek(unsigned offset, int origin) override {
    QZ_FUZZ_CHECK(opened && !closed);
    QZ_FUZZ_CHECK(origin == 0 || origin == 1);
    ++calls;
    const uint64_t target = origin == 0 ? uint64_t{offset} : pos + offset;
    if (target > dataSize) {
      if (seekPastEnd == SeekPastEnd::kIgnore)
        return -1;
      pos = seekPastEnd == SeekPastEnd::kClamp ? dataSize : target;
      return 0;
    }
    pos = target;
    return 0;
  }

  void notify() override {
    QZ_FUZZ_CHECK(opened && !closed);
    ++calls;
    ++notifies;
    lastNotifyCall = calls;
  }

  void close() override {
    QZ_FUZZ_CHECK(opened);
    QZ_FUZZ_CHECK(!closed);
    ++calls;
    ++closes;
    closed = true;
  }

  // Script.
  int openResult = 1;
  int statusResult = 1;
  std::vector<ReadStep> plan;
  SeekPastEnd seekPastEnd = SeekPastEnd::kKeep;
  uint8_t undeliveredFill = 0;
  // The analyzer reads the signature from a stream nobody opened.
  bool unopenedUse = false;

  // Record.
  int opens = 0;
  int closes = 0;
  int notifies = 0;
  uint64_t calls = 0;
  uint64_t lastNotifyCall = 0;
  bool opened = false;
  bool closed = false;

 private:
  static constexpr size_t kMaxFillBytes = size_t{1} << 20;
  const uint8_t* data;
  size_t dataSize;
  uint64_t pos = 0;
  size_t readCalls = 0;
};

// The row sizes and offsets a bitmap header declares, worked out here
// independently of the reader, in 64 bits.
struct DeclaredLayout {
  bool valid = false;  // the header bytes are all there
  bool core = false;
  bool topDown = false;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bitCount = 0;
  uint32_t compression = 0;
  uint32_t pixelOffset = 0;
  uint64_t fileRowBytes = 0;
  uint64_t outRowBytes = 0;
};

inline uint32_t le16(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8);
}
inline uint32_t le32(const uint8_t* p) {
  return le16(p) | (le16(p + 2) << 16);
}

inline DeclaredLayout declaredLayout(const uint8_t* file, size_t size) {
  DeclaredLayout d;
  if (size < 26)
    return d;
  d.pixelOffset = le32(file + 10);
  d.core = le32(file + 14) == 12;
  if (d.core) {
    d.width = le16(file + 18);
    d.height = le16(file + 20);
    d.bitCount = le16(file + 24);
  } else {
    // Short OS/2 2.x headers (16 to 39 bytes) hold only the fields that
    // fit; the rest read as 0.
    const uint32_t headerSize = le32(file + 14);
    const uint32_t fields = headerSize < 40 ? headerSize : 40;
    if (headerSize < 16 || size < 14 + size_t{fields})
      return d;
    d.width = le32(file + 18);
    d.height = le32(file + 22);
    d.bitCount = le16(file + 28);
    for (uint32_t i = 0; i < 4 && 16 + i < fields; ++i)
      d.compression |= uint32_t{file[30 + i]} << (8 * i);
    if (d.height & 0x80000000u) {
      d.topDown = true;
      d.height = 0u - d.height;
    }
  }
  uint64_t outBits = d.bitCount;
  if (d.bitCount == 2 || d.bitCount == 4)
    outBits = 8;
  else if (d.bitCount == 16 || d.bitCount == 24)
    outBits = 32;
  d.fileRowBytes = ((uint64_t{d.width} * d.bitCount + 31) >> 5) << 2;
  d.outRowBytes = ((uint64_t{d.width} * outBits + 31) >> 5) << 2;
  d.valid = true;
  return d;
}

// A small deterministic generator for choices drawn from the input.
class Choices {
 public:
  Choices(const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i)
      state = (state ^ bytes[i]) * 0x100000001B3ull;
  }
  uint32_t next() {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>(z ^ (z >> 31));
  }

 private:
  uint64_t state = 0xCBF29CE484222325ull;
};

}  // namespace qzfuzz

#endif  // FUZZ_FUZZSUPPORT_H_
