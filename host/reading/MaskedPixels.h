// 16- and 32-bit pixels described by bit masks, read by the toolkit where
// the reader takes only a few mask sets or drops the alpha a file declares,
// and the one rule that brings a field of any width to 8 bits.
#ifndef HOST_MASKEDPIXELS_H_
#define HOST_MASKEDPIXELS_H_

#include <cstdint>
#include <vector>

namespace qzhost {

// One field of a stored pixel.
struct PixelField {
  uint32_t mask = 0;
  uint32_t shift = 0;  // position of the lowest set bit
  uint32_t bits = 0;   // width of the field; 0 when the mask is 0
};

struct PixelMasks {
  uint32_t bitCount = 0;  // 16 or 32
  PixelField red;
  PixelField green;
  PixelField blue;
  PixelField alpha;  // bits 0: no alpha
};

enum class MaskVerdict : uint8_t {
  kOk,
  kBitCount,       // pixels of other than 16 or 32 bits
  kNotContiguous,  // a mask's set bits have a gap
  kOutsidePixel,   // a mask has bits above the pixel's bitCount
  kNoColour,       // red, green and blue are all 0
};

// Judges the masks of bitCount-bit pixels and describes their fields. Any
// contiguous mask within the pixel is taken, 0 meaning the field is absent
// (its channel reads 0, or 255 for alpha). On refusal out is left empty.
MaskVerdict makePixelMasks(uint32_t bitCount,
                           uint32_t red,
                           uint32_t green,
                           uint32_t blue,
                           uint32_t alpha,
                           PixelMasks& out);

// round(value × 255 / (2^bits − 1)) for a field of 1 to 32 bits holding
// value; 0 for bits 0.
uint8_t scaleField(uint32_t value, uint32_t bits);

// Converts stored rows of little-endian 16- or 32-bit pixels with the
// fields of a PixelMasks, each channel by scaleField.
class MaskedRowConverter {
 public:
  // False when makePixelMasks would refuse the masks or the tables cannot
  // be allocated; the row calls then write black.
  bool init(const PixelMasks& masks);
  // width stored pixels to width × 3 bytes red, green, blue.
  void toRgb(const uint8_t* stored, uint32_t width, uint8_t* rgb) const;
  // width stored pixels to width × 4 bytes red, green, blue, alpha (255
  // when the masks have no alpha).
  void toRgba(const uint8_t* stored, uint32_t width, uint8_t* rgba) const;
  // Whether any of width stored pixels has a nonzero alpha field.
  bool anyAlpha(const uint8_t* stored, uint32_t width) const;
  const PixelMasks& masks() const { return fields; }

 private:
  PixelMasks fields;
  // Per channel, the 8-bit value of every field value when the field is
  // 16 bits or narrower; wider fields are scaled as they are read.
  std::vector<uint8_t> tables[4];
};

}  // namespace qzhost

#endif  // HOST_MASKEDPIXELS_H_
