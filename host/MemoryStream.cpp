/*
 * Serves reads from a byte array by moving one 64-bit position, over either the caller's memory or
 * a vector the stream owns.
 */
#include "host/MemoryStream.h"

#include <climits>
#include <cstring>

namespace qzhost {

MemoryStream::MemoryStream(const uint8_t* bytes, size_t byteCount)
    : data(bytes), size(byteCount) {}

// owned is declared before data and size, so it's already filled when they are taken from it.
MemoryStream::MemoryStream(std::vector<uint8_t> bytes)
    : owned(std::move(bytes)), data(owned.data()), size(owned.size()) {}

int MemoryStream::open(int) {
  pos = 0;
  return 1;
}

int MemoryStream::read(void* buffer, unsigned count) {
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
  // Any origin but 1 counts from the start.
  pos = origin == 1 ? pos + offset : uint64_t{offset};
  return 1;
}

}  // namespace qzhost
