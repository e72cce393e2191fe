// The sample bitmaps of examples/: one small picture per format family the
// reader handles, drawn here and encoded with the test bitmap builder.
#ifndef EXAMPLES_SAMPLESET_H_
#define EXAMPLES_SAMPLESET_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/BmpBuilder.h"

namespace qzsamples {

struct Sample {
  std::string name;  // file name without ".bmp"
  std::string description;
  qztest::BmpOptions options;
  qztest::Picture picture;
};

std::vector<Sample> allSamples();

// The file's bytes.
std::vector<uint8_t> encode(const Sample& sample);

// The RGBA picture, top row first, that a host should see after decoding:
// palette colours for indices, channels cut to what 16-bit pixels keep.
std::vector<uint8_t> expectedRgba(const Sample& sample);

}  // namespace qzsamples

#endif  // EXAMPLES_SAMPLESET_H_
