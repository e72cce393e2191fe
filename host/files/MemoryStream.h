// A HostStream over bytes in memory: no system calls and no call log, for
// benchmarks, fuzzers and input from pipes.
#ifndef HOST_MEMORYSTREAM_H_
#define HOST_MEMORYSTREAM_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/files/ReadStream.h"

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
  // False once the bytes were marked as the start of a longer input.
  bool sizeKnown() const override { return lengthKnown; }
  // The bytes are only the first part of the input (a pipe read to a
  // limit): its length is not known.
  void markLengthUnknown() { lengthKnown = false; }
  uint64_t position() const { return pos; }

 private:
  std::vector<uint8_t> owned;
  const uint8_t* data;
  size_t size;
  uint64_t pos = 0;
  bool lengthKnown = true;
};

enum class DescriptorRead {
  kWhole,     // the input ended: bytes holds all of it
  kLonger,    // bytes holds limitBytes and more follows
  kFailed,    // read failed; errorNumber says why
  kNoMemory,  // bytes could not grow; it holds what fit
};

// Appends what fd holds to bytes until fd ends or bytes holds limitBytes,
// whichever comes first, retrying short reads and EINTR; memory grows with
// what arrives, never past limitBytes plus a read's chunk, and running out
// of it is a result.
DescriptorRead readDescriptor(int fd,
                              uint64_t limitBytes,
                              std::vector<uint8_t>& bytes,
                              int& errorNumber);

}  // namespace qzhost

#endif  // HOST_MEMORYSTREAM_H_
