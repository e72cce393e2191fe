// 32-bit size arithmetic that refuses to wrap.
#ifndef QZFILER_QZBMPRD_CHECKEDMATH_H_
#define QZFILER_QZBMPRD_CHECKEDMATH_H_

#include <cstdint>

namespace qzbmp {

inline bool mulU32(uint32_t a, uint32_t b, uint32_t& out) {
  const uint64_t wide = uint64_t{a} * b;
  if (wide > UINT32_MAX)
    return false;
  out = static_cast<uint32_t>(wide);
  return true;
}

inline bool addU32(uint32_t a, uint32_t b, uint32_t& out) {
  const uint64_t wide = uint64_t{a} + b;
  if (wide > UINT32_MAX)
    return false;
  out = static_cast<uint32_t>(wide);
  return true;
}

// Little-endian fields read by offset from a byte buffer.
inline uint32_t loadU16(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8);
}

inline uint32_t loadU32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
         (uint32_t{p[3]} << 24);
}

}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_CHECKEDMATH_H_
