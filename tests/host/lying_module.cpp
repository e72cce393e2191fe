// A module whose reader answers otherwise than the headers it opens: the
// width and height the file gives, but RGB samples for every picture, a
// decoded row size for every picture, 64 bytes longer than its RGBA row,
// and rows of that size. A host that sizes its rows by its own reading of
// the headers would have them overrun; the toolkit must refuse the reader.
#include <cstdint>
#include <cstring>

#include "qzfiler/interfaces/ImageFileAnalyzer.h"
#include "qzfiler/interfaces/ImageFileReader.h"
#include "qzfiler/interfaces/Tags.h"

#define LYING_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

class LyingReader : public ImageFileReader {
 public:
  explicit LyingReader(HostStream* stream) : stream(stream) {}
  int open(int) override {
    if (stream->open(0) == 0)
      return 0;
    opened = true;
    uint8_t head[26];
    if (stream->read(head, sizeof head) != static_cast<int>(sizeof head))
      return 0;
    std::memcpy(&width, head + 18, 4);
    std::memcpy(&height, head + 22, 4);
    return 1;
  }
  void close() override {
    if (opened)
      stream->close();
    opened = false;
  }
  int readRow(unsigned, unsigned char* buffer) override {
    std::memset(buffer, 0x5A, rowBytes());
    return 1;
  }
  int getTag(unsigned tag, TagValue* value) override {
    switch (tag) {
      case qztag::ImageWidth:
        value->intValue = static_cast<int>(width);
        return 1;
      case qztag::ImageLength:
        value->intValue = static_cast<int>(height);
        return 1;
      case qztag::BitsPerSample:
        value->intValue = 8;
        return 1;
      case qztag::SamplesPerPixel:
        value->intValue = 3;
        return 1;
      case qztag::PhotometricInterpretation:
        value->intValue = qztag::kPhotometricRgb;
        return 1;
      case qztag::Compression:
        value->pointer = const_cast<char*>("UNCOMPRESSED");
        return 1;
      case qztag::DecodedRowBytesTag:
        value->intValue = static_cast<int>(rowBytes());
        return 1;
      default:
        return 0;
    }
  }

 private:
  uint32_t rowBytes() const { return width * 4 + 64; }
  HostStream* stream;
  bool opened = false;
  uint32_t width = 0;
  uint32_t height = 0;
};

class LyingAnalyzer : public ImageFileAnalyzer {
 public:
  int identify(HostStream* stream, const char*) override {
    char signature[2] = {};
    return stream->read(signature, 2) == 2 && signature[0] == 'B' &&
                   signature[1] == 'M'
               ? 2
               : 0;
  }
  ImageFileReader* createReader(HostStream* stream) override {
    return new LyingReader(stream);
  }
  const char* formatName() override { return "BMP"; }
};

}  // namespace

LYING_EXPORT const char* moduleIdentify(int index) {
  if (index == 0)
    return "QZ Image File Service";
  if (index == 1)
    return "QZ Image File Reader";
  return nullptr;
}

LYING_EXPORT ImageFileAnalyzer* newQzFileAnalyzer() {
  return new LyingAnalyzer;
}
