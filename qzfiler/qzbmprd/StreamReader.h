// Stream reads that report what actually arrived.
#ifndef QZFILER_QZBMPRD_STREAMREADER_H_
#define QZFILER_QZBMPRD_STREAMREADER_H_

#include <cstdint>

#include "qzfiler/interfaces/HostStream.h"

namespace qzbmp {

// Reads up to count bytes and returns how many arrived. A stream that
// answers with a negative count or more than was asked for is taken at the
// bound, so callers never trust bytes the stream did not deliver.
inline uint32_t readSome(HostStream* stream, void* buffer, uint32_t count) {
  const int got = stream->read(buffer, count);
  if (got <= 0)
    return 0;
  const uint32_t arrived = static_cast<uint32_t>(got);
  return arrived > count ? 0 : arrived;
}

// True only when all count bytes arrived.
inline bool readExact(HostStream* stream, void* buffer, uint32_t count) {
  const int got = stream->read(buffer, count);
  return got >= 0 && static_cast<uint32_t>(got) == count;
}

}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_STREAMREADER_H_
