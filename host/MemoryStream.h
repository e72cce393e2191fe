// A HostStream over bytes in memory: no system calls and no call log, for
// benchmarks, fuzzers and input from pipes.
#ifndef HOST_MEMORYSTREAM_H_
#define HOST_MEMORYSTREAM_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/ReadStream.h"

namespace qzhost {

class MemoryStream : public ReadStream {
 public:
  // Reads bytes the caller keeps alive for the stream's life.
  MemoryStream(const uint8_t* bytes, size_t byteCount);
  // Owns a copy of the bytes.
  explicit MemoryStream(std::vector<uint8_t> bytes);
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;

  int open(int mode) override;
  int read(void* buffer, unsigned count) override;
  // Seeks past the end are allowed; reads there deliver nothing.
  int seek(unsigned offset, int origin) override;
  void close() override {}

  unsigned long long sizeBytes() const override { return size; }
  uint64_t position() const { return pos; }

 private:
  std::vector<uint8_t> owned;
  const uint8_t* data;
  size_t size;
  uint64_t pos = 0;
};

}  // namespace qzhost

#endif  // HOST_MEMORYSTREAM_H_
