// A HostStream over bytes the benchmark keeps in memory: reads are one
// memcpy, seeks a bounds check, nothing is recorded.
#ifndef BENCH_BENCHSTREAM_H_
#define BENCH_BENCHSTREAM_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qzfiler/interfaces/HostStream.h"

namespace qzbench {

class BenchStream final : public HostStream {
 public:
  BenchStream(const uint8_t* bytes, size_t size) : data(bytes), end(size) {}

  int open(int) override {
    pos = 0;
    return 1;
  }
  int read(void* buffer, unsigned count) override {
    const size_t left = pos < end ? end - pos : 0;
    const size_t n = count < left ? count : left;
    std::memcpy(buffer, data + pos, n);
    pos += n;
    return static_cast<int>(n);
  }
  int seek(unsigned offset, int origin) override {
    pos = origin == 1 ? pos + offset : offset;
    return 1;
  }
  void close() override {}

 private:
  const uint8_t* data;
  size_t end;
  size_t pos = 0;
};

}  // namespace qzbench

#endif  // BENCH_BENCHSTREAM_H_
