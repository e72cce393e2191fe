/*
 * Serves a byte array through the stream interface and, separately, collects a descriptor's bytes
 * into a vector that such a stream can take over. Reads copy from data at pos, whether the bytes
 * are borrowed or held in owned.
 */
#include "host/files/MemoryStream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>

namespace qzhost {

MemoryStream::MemoryStream(const uint8_t* bytes, size_t byteCount)
    : data(bytes), size(byteCount) {}

// owned is declared before data and size, so it has already taken the vector when they are set
// from it.
MemoryStream::MemoryStream(std::vector<uint8_t> bytes)
    : owned(std::move(bytes)), data(owned.data()), size(owned.size()) {}

int MemoryStream::open(int) {
  pos = 0;
  return 1;
}

int MemoryStream::read(void* buffer, unsigned count) {
  // A seek may have left pos beyond size; testing first keeps the unsigned subtraction below from
  // wrapping.
  if (pos >= size)
    return 0;
  uint64_t n = size - pos;
  if (n > count)
    n = count;
  if (n > INT_MAX)
    n = INT_MAX;
  std::memcpy(buffer, data + pos, static_cast<size_t>(n));
  pos += n;
  return static_cast<int>(n);
}

int MemoryStream::seek(unsigned offset, int origin) {
  pos = origin == 1 ? pos + offset : uint64_t{offset};
  return 1;
}

DescriptorRead readDescriptor(int fd,
                              uint64_t limitBytes,
                              std::vector<uint8_t>& bytes,
                              int& errorNumber) {
  constexpr size_t kChunkBytes = 65536;
  if (bytes.size() > limitBytes) {
    bytes.resize(static_cast<size_t>(limitBytes));
    return DescriptorRead::kLonger;
  }
  try {
    for (;;) {
      // One byte past the limit tells a longer input from one that ends
      // there.
      const uint64_t room = limitBytes + 1 - bytes.size();
      // With a limit of 100000 and nothing held, full reads ask for 65536 and then 34465 bytes. If
      // all arrive, the size is 100001, so the extra byte is cut and kLonger returned.
      const size_t want =
          static_cast<size_t>(std::min<uint64_t>(kChunkBytes, room));
      if (bytes.capacity() - bytes.size() < want) {
        // Grows by half, so that holding N bytes takes about 1.5 N.
        const uint64_t grown = std::min<uint64_t>(
            limitBytes + 1,
            std::max<uint64_t>(bytes.size() + want,
                               bytes.size() + bytes.size() / 2));
        // Holding 200000 bytes and wanting 65536 more, this reserves 300000, provided the limit
        // allows it.
        bytes.reserve(static_cast<size_t>(grown));
      }
      const size_t at = bytes.size();
      bytes.resize(at + want);
      const ssize_t n = ::read(fd, bytes.data() + at, want);
      if (n < 0) {
        // Drops the space added for this read, so a retry or a failure leaves only bytes that
        // really arrived.
        bytes.resize(at);
        if (errno == EINTR)
          continue;
        errorNumber = errno;
        return DescriptorRead::kFailed;
      }
      bytes.resize(at + static_cast<size_t>(n));
      if (n == 0)
        return DescriptorRead::kWhole;
      if (bytes.size() > limitBytes) {
        bytes.resize(static_cast<size_t>(limitBytes));
        return DescriptorRead::kLonger;
      }
    }
  } catch (const std::bad_alloc&) {
    // Growth happens before the read, so a failed allocation loses no bytes already taken from fd.
    return DescriptorRead::kNoMemory;
  } catch (const std::length_error&) {
    return DescriptorRead::kNoMemory;
  }
}

}  // namespace qzhost
