// PNG and JPEG files written in memory, for bitmaps that hold them, and a
// plain libjpeg decode to compare with.
#ifndef TESTS_HOST_EMBEDDEDFILES_H_
#define TESTS_HOST_EMBEDDEDFILES_H_

#include <cstdint>
#include <vector>

namespace qzhosttest {

// An 8-bit RGB (channels 3) or RGBA (4) PNG of the samples, top row first.
std::vector<uint8_t> pngOf(const std::vector<uint8_t>& samples,
                           uint32_t width,
                           uint32_t height,
                           int channels);
// A JPEG of RGB (components 3) or grey (1) samples, quality 95.
std::vector<uint8_t> jpegOf(const std::vector<uint8_t>& samples,
                            uint32_t width,
                            uint32_t height,
                            int components,
                            bool progressive);
// The JPEG's pixels as RGB, as libjpeg decodes them.
std::vector<uint8_t> rgbOfJpeg(const std::vector<uint8_t>& jpeg);

}  // namespace qzhosttest

#endif  // TESTS_HOST_EMBEDDEDFILES_H_
