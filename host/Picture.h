// A decoded picture as the host keeps it.
#ifndef HOST_PICTURE_H_
#define HOST_PICTURE_H_

#include <cstdint>
#include <vector>

namespace qzhost {

// 8-bit RGBA, top row first, rows width × 4 bytes apart with no padding.
struct RgbaPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;

  const uint8_t* pixel(uint32_t x, uint32_t y) const {
    // cppcheck-suppress CastIntegerToAddressAtReturn ; pointer plus offset
    return rgba.data() + (size_t{y} * width + x) * 4;
  }
};

}  // namespace qzhost

#endif  // HOST_PICTURE_H_
