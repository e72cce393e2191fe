// The host side of a HostStream: what the front end asks a stream after the
// module is done with it.
#ifndef HOST_READSTREAM_H_
#define HOST_READSTREAM_H_

#include <cstdint>
#include <string>

#include "qzfiler/interfaces/HostStream.h"

namespace qzhost {

// Operations added here follow the module's and are never called by it.
class ReadStream : public HostStream {
 public:
  // Empty while every open, read and seek has succeeded; else what failed.
  // Reaching the end of the data is not an error.
  virtual std::string errorText() const { return lastError; }
  // Bytes in the whole stream.
  virtual unsigned long long sizeBytes() const = 0;
  // Whether sizeBytes is the length of the data: false for pipes and
  // devices, whose size says nothing.
  virtual bool sizeKnown() const { return true; }

 protected:
  void setError(std::string text) {
    if (lastError.empty())
      lastError = std::move(text);
  }
  std::string lastError;
};

// A little-endian 32-bit field, as bitmap headers store them.
inline uint32_t loadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
         uint32_t{p[3]} << 24;
}

// count bytes at offset, all of them or false.
inline bool readAt(ReadStream& input,
                   uint32_t offset,
                   uint8_t* into,
                   unsigned count) {
  if (input.seek(offset, 0) == 0)
    return false;
  return input.read(into, count) == static_cast<int>(count);
}

}  // namespace qzhost

#endif  // HOST_READSTREAM_H_
