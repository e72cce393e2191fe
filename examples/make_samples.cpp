// Writes the sample bitmaps into a directory (default: the current one).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "examples/SampleSet.h"

// Exits with 2 on wrong usage and 1 at the first file that fails, leaving those already written in
// place. The directory must exist, as fopen does not create it.
int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    std::fprintf(stderr, "usage: qzbmp_make_samples [DIR]\n");
    return 2;
  }
  const std::string dir = argc == 2 ? argv[1] : ".";
  for (const qzsamples::Sample& sample : qzsamples::allSamples()) {
    const std::string path = dir + "/" + sample.name + ".bmp";
    const std::vector<uint8_t> bytes = qzsamples::encode(sample);
    std::FILE* out = std::fopen(path.c_str(), "wb");
    // fclose belongs to the test because buffered bytes may reach the disk, and fail, only then.
    if (out == nullptr ||
        std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
        std::fclose(out) != 0) {
      std::fprintf(stderr, "qzbmp_make_samples: %s: %s\n", path.c_str(),
                   std::strerror(errno));
      return 1;
    }
    std::printf("%-20s %6zu bytes  %s\n", (sample.name + ".bmp").c_str(),
                bytes.size(), sample.description.c_str());
  }
  return 0;
}
