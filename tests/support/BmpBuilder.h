// Writes Windows bitmaps in memory from a picture and header options, so
// tests build their inputs instead of committing opaque files.
#ifndef TESTS_SUPPORT_BMPBUILDER_H_
#define TESTS_SUPPORT_BMPBUILDER_H_

#include <cstdint>
#include <optional>
#include <vector>

namespace qztest {

// A picture, top row first. Each pixel is a palette index for bit counts up
// to 8, else a colour 0xRRGGBB.
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> pixels;

  Picture() = default;
  Picture(uint32_t w, uint32_t h) : width(w), height(h), pixels(w * h) {}
  uint32_t& at(uint32_t x, uint32_t y) { return pixels[y * width + x]; }
  uint32_t at(uint32_t x, uint32_t y) const { return pixels[y * width + x]; }
};

// A deterministic picture: indices below colours (for palette bit counts)
// or colours spread over all channels (colours 0).
Picture makePicture(uint32_t width,
                    uint32_t height,
                    uint32_t colours,
                    uint32_t seed = 1);
// A picture of long horizontal runs, for run-length data.
Picture makeRunPicture(uint32_t width,
                       uint32_t height,
                       uint32_t colours,
                       uint32_t seed = 1);

struct BmpOptions {
  // 12-byte core header instead of an info header.
  bool core = false;
  // Info header size as written; bytes past the first 40 are zero except
  // for the masks, which a header of 52 bytes or more holds at offset 40.
  // A size of 16 to 39 writes a short OS/2 2.x header: only the fields that
  // fit, with the masks or the colour table right after it.
  uint32_t headerSize = 40;
  uint16_t bitCount = 24;
  uint16_t planes = 1;
  uint32_t compression = 0;
  // Colour table entries 0xRRGGBB. Empty: a grey ramp of 2^bitCount entries
  // for bit counts up to 8.
  std::vector<uint32_t> palette;
  // colorsUsed as written; unset: the palette's size, 0 when it is full.
  std::optional<uint32_t> colorsUsed;
  // Bit-field masks, written when compression is 3 and bitCount above 8.
  uint32_t redMask = 0;
  uint32_t greenMask = 0;
  uint32_t blueMask = 0;
  // Store rows top row first with a negative height.
  bool topDown = false;
  uint32_t xPelsPerMeter = 2835;
  uint32_t yPelsPerMeter = 2835;
  // Overrides of what the header says.
  std::optional<uint32_t> storedWidth;
  std::optional<uint32_t> storedHeight;
  std::optional<uint32_t> pixelOffset;
  // Value of the fourth byte of 32-bit pixels (ignored by decoders).
  uint8_t pixelFiller = 0xA5;
  // Alpha mask: at header offset 52 in headers of 56 bytes or more (any
  // compression), and after the three masks that follow a shorter header
  // for compression 6.
  uint32_t alphaMask = 0;
  // Colour-space type at header offset 56 (headers of 60 bytes or more);
  // 0 unless set.
  uint32_t colourSpaceType = 0;
  // An embedded profile's bytes or a linked profile's file name, placed
  // after the pixel data (or before it, after the colour table) when the
  // header is 124 bytes or more, its offset from the start of the bitmap
  // header and its size at header offsets 112 and 116.
  std::vector<uint8_t> profileData;
  bool profileBeforePixels = false;
};

// Colour-space types of a V5 header that point at profile data.
constexpr uint32_t kColourSpaceEmbedded = 0x4D424544;  // 'MBED'
constexpr uint32_t kColourSpaceLinked = 0x4C494E4B;    // 'LINK'

// The palette the builder writes for these options.
std::vector<uint32_t> paletteOf(const BmpOptions& options);

// Stored pixel data for the picture: rows in file order (bottom row first
// unless topDown), or run-length codes for compression 1 and 2.
std::vector<uint8_t> encodePixels(const BmpOptions& options,
                                  const Picture& picture);

// A whole file: headers, masks, colour table, then the pixel data at the
// pixel-data offset.
std::vector<uint8_t> buildBmp(const BmpOptions& options,
                              const Picture& picture);
// Stored rows of raw 16-, 24- or 32-bit pixel values (words top row first,
// width a row) in file order, for masks the picture form cannot express.
std::vector<uint8_t> encodeWords(const BmpOptions& options,
                                 uint32_t width,
                                 uint32_t height,
                                 const std::vector<uint32_t>& words);

// The same with pixel data given as bytes (for hand-written codes); the
// header takes its size from width and height.
std::vector<uint8_t> buildBmp(const BmpOptions& options,
                              uint32_t width,
                              uint32_t height,
                              const std::vector<uint8_t>& pixelData);

// Offset of the pixel data in a file built with these options.
uint32_t pixelOffsetOf(const BmpOptions& options);
// File offset of the profile data in a file built with these options and
// pixelBytes bytes of pixel data; 0 when no profile is written.
uint32_t profileOffsetOf(const BmpOptions& options, uint32_t pixelBytes);

// Stored and decoded row sizes as the reader derives them.
uint32_t storedRowBytes(uint32_t width, uint32_t bitCount);
uint32_t decodedRowBytes(uint32_t width, uint32_t bitCount);

// The RGBA pixel a decoder delivers for colour rgb stored at these options:
// channels cut to the bits the stored format keeps, shifted, not scaled.
void expectedRgba(const BmpOptions& options, uint32_t rgb, uint8_t out[4]);

}  // namespace qztest

#endif  // TESTS_SUPPORT_BMPBUILDER_H_
