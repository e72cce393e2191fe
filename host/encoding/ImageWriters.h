// Writes pictures as PNG (libpng), binary PPM or PAM, to a stream or to a
// path by the output rules of OutputFile. PNGs fit the source: 1-bit
// sources as 1-bit grey when their colours are black and white, else as
// 1-bit indexed; palette sources as indexed PNG at the smallest depth that
// holds the palette; deeper sources as 8-bit RGB, or RGBA when they carry
// alpha. PNGs keep the resolution (pHYs) and the colour profile (iCCP);
// PPM has no alpha and drops it, PAM keeps it.
#ifndef HOST_IMAGEWRITERS_H_
#define HOST_IMAGEWRITERS_H_

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/encoding/PngEncoder.h"
#include "host/files/OutputFile.h"
#include "host/files/WorkPool.h"
#include "host/reading/Picture.h"
#include "host/reading/RowSink.h"

namespace qzhost {

enum class ImageFormat { kPng, kPpm, kPam };

// The format a file name's extension names (.png, .ppm, .pam, any case);
// false for any other name.
bool formatFromName(const std::string& name, ImageFormat& format);
const char* extensionOf(ImageFormat format);

// The PNG colour type (PNG_COLOR_TYPE_*) and bit depth a picture is
// written with.
struct PngKind {
  int colorType = 0;
  int bitDepth = 0;
};
PngKind pngKindOf(const Picture& picture);
// palette and meta as a RowSink gets them: a 1-bit picture is grey only
// when its colours are black and white and its profile, if any, is a grey
// one (PNG allows no colour profile on grey).
PngKind pngKindOf(PixelKind kind,
                  const std::vector<uint8_t>& palette,
                  const PictureMeta& meta);

// How pictures are written: the PNG level and the workers PNG strips may
// be deflated on (null: the caller's thread only).
struct WriteSettings {
  int pngLevel = kDefaultPngLevel;
  WorkPool* pool = nullptr;
  // The pool deflates this picture's strips alone (see PngSettings).
  bool poolForStrips = false;
};

// Writes the rows it is given to an open stdio stream as PNG, PPM or PAM,
// each row as it arrives, and flushes the stream at the end. error() after
// a failure: "write failed: <system error>" or "PNG output failed: ...".
class ImageRowWriter : public RowSink {
 public:
  ImageRowWriter(ImageFormat format,
                 std::FILE* out,
                 const WriteSettings& settings = WriteSettings());
  ~ImageRowWriter() override;
  ImageRowWriter(const ImageRowWriter&) = delete;
  ImageRowWriter& operator=(const ImageRowWriter&) = delete;

  bool begin(uint32_t width,
             uint32_t height,
             PixelKind kind,
             const std::vector<uint8_t>& palette,
             const PictureMeta& meta) override;
  uint8_t* rowBuffer() override;
  bool rowDone() override;
  bool end() override;
  std::string error() const override { return failText; }

 private:
  bool beginPng(uint32_t height,
                const std::vector<uint8_t>& palette,
                const PictureMeta& meta);
  bool beginNetpbm(uint32_t height, const std::vector<uint8_t>& palette);
  bool writeFailed();

  ImageFormat format;
  std::FILE* out;
  WriteSettings settings;
  std::unique_ptr<PngEncoder> png;
  PixelKind kind = PixelKind::kRgb;
  uint32_t width = 0;
  uint32_t colourTable[256] = {};
  std::vector<uint8_t> kept;
  std::vector<uint8_t> rgba;
  std::string failText;
};

// Writes to an open stdio stream and flushes it; false with error set on
// any failure. Missing rows are written as zero samples.
bool writeImage(const Picture& picture,
                ImageFormat format,
                std::FILE* out,
                std::string& error,
                const WriteSettings& settings = WriteSettings());

// Writes to path through OutputFile: a failed write leaves no new file and
// an old one as it was. input, when valid, is the file the picture came
// from; path must not lead to it.
bool writeImageFile(const Picture& picture,
                    ImageFormat format,
                    const std::string& path,
                    std::string& error,
                    const FileIdentity& input = FileIdentity(),
                    const WriteSettings& settings = WriteSettings());

}  // namespace qzhost

#endif  // HOST_IMAGEWRITERS_H_
