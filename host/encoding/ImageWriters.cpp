/*
 * Writes pictures row by row as PNG, PPM or PAM, so a whole picture need not be in memory.
 * ImageRowWriter takes begin, then rowBuffer and rowDone for each row, then end; PNG rows go
 * straight into the PngEncoder's buffer, while the other formats fill kept, which rowDone expands
 * to RGBA and writes. Whether png is set decides the path after begin. The first failure is kept
 * in failText, which writeImage passes on, and writeImageFile wraps it all in an OutputFile.
 */
#include "host/encoding/ImageWriters.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace qzhost {
namespace {

// Rounds up to a depth PNG allows for indices: 4 entries give 2 bits, 5 give 4 and 17 give 8.
int indexDepth(uint32_t entries) {
  if (entries <= 2)
    return 1;
  if (entries <= 4)
    return 2;
  return entries <= 16 ? 4 : 8;
}

constexpr uint8_t kBlackWhite[6] = {0, 0, 0, 255, 255, 255};

// The two colours of a 1-bit picture, red, green, blue each: black and
// white for an empty palette, black for an entry it lacks.
void bilevelColours(const std::vector<uint8_t>& palette, uint8_t colours[6]) {
  if (palette.empty()) {
    std::memcpy(colours, kBlackWhite, 6);
    return;
  }
  // Zeroing first leaves black for whatever a short palette doesn't cover; a longer one is cut
  // after two entries.
  std::memset(colours, 0, 6);
  std::memcpy(colours, palette.data(), std::min<size_t>(palette.size(), 6));
}

// A profile says its colour space in bytes 16 to 19; only a grey one may
// go with a grey PNG.
bool isGreyProfile(const std::vector<uint8_t>& profile) {
  return profile.size() >= 20 && std::memcmp(&profile[16], "GRAY", 4) == 0;
}

}  // namespace

PngKind pngKindOf(PixelKind kind,
                  const std::vector<uint8_t>& palette,
                  const PictureMeta& meta) {
  switch (kind) {
    case PixelKind::kBilevel: {
      uint8_t colours[6];
      bilevelColours(palette, colours);
      // Grey needs black first and white second. A palette of white then black fails the
      // comparison and is written as 1-bit indexed, so the row bits can stay as they are.
      const bool grey =
          std::memcmp(colours, kBlackWhite, 6) == 0 &&
          (meta.iccProfile.empty() || isGreyProfile(meta.iccProfile));
      return PngKind{grey ? PngEncoder::kGrey : PngEncoder::kPalette, 1};
    }
    case PixelKind::kIndexed:
      return PngKind{PngEncoder::kPalette,
                     indexDepth(static_cast<uint32_t>(palette.size() / 3))};
    case PixelKind::kRgb:
      break;
    case PixelKind::kRgba:
      return PngKind{PngEncoder::kRgba, 8};
    case PixelKind::kRgba16:
      return PngKind{PngEncoder::kRgba, 16};
  }
  return PngKind{PngEncoder::kRgb, 8};
}

PngKind pngKindOf(const Picture& picture) {
  return pngKindOf(picture.kind(), picture.palette, picture.meta);
}

ImageRowWriter::ImageRowWriter(ImageFormat format,
                               std::FILE* out,
                               const WriteSettings& settings)
    : format(format), out(out), settings(settings) {}

ImageRowWriter::~ImageRowWriter() = default;

// Returns false in every case, so callers can return its result directly. A text already set
// stays, because the first failure is the real cause and later ones follow from it.
bool ImageRowWriter::writeFailed() {
  if (!failText.empty())
    return false;
  // The encoder's own failures (memory, zlib) are not the stream's.
  if (png && !std::ferror(out) && png->error() != PngEncoder::kWriteFailed)
    failText = "PNG output failed: " + png->error();
  else
    failText =
        std::string("write failed: ") + std::strerror(errno != 0 ? errno : EIO);
  return false;
}

bool ImageRowWriter::begin(uint32_t pictureWidth,
                           uint32_t height,
                           PixelKind pixelKind,
                           const std::vector<uint8_t>& palette,
                           const PictureMeta& meta) {
  // Cleared so that writeFailed doesn't report an error from before this picture.
  errno = 0;
  kind = pixelKind;
  width = pictureWidth;
  if (format == ImageFormat::kPng)
    return beginPng(height, palette, meta);
  return beginNetpbm(height, palette);
}

bool ImageRowWriter::beginPng(uint32_t height,
                              const std::vector<uint8_t>& palette,
                              const PictureMeta& meta) {
  // The palette holds three bytes an entry. An indexed PNG must have 1 to 256 of them, so other
  // counts stop here before anything is written.
  const size_t entries = palette.size() / 3;
  if (kind == PixelKind::kIndexed && (entries == 0 || entries > 256)) {
    failText = "PNG output failed: a palette of " + std::to_string(entries) +
               " entries";
    return false;
  }
  PngSettings png;
  png.level = settings.pngLevel;
  png.pool = settings.pool;
  png.queueStrips = settings.poolForStrips;
  try {
    // From here on rowBuffer, rowDone and end take the PNG path. The member needs this-> because
    // the local settings have the same name.
    this->png.reset(new PngEncoder(out, png));
  } catch (const std::bad_alloc&) {
    failText = "PNG output failed: not enough memory";
    return false;
  }
  const PngKind pk = pngKindOf(kind, palette, meta);
  PngInfo info;
  uint8_t colours[6];
  if (kind == PixelKind::kBilevel) {
    // Rows come packed one bit a pixel, as a 1-bit PNG wants them.
    bilevelColours(palette, colours);
    // A 1-bit picture passes two colours even when its palette is empty, so the encoder has them
    // if pngKindOf chose indexed.
    info.palette = colours;
    info.paletteEntries = 2;
    info.packedIndices = true;
  } else {
    info.palette = palette.data();
    info.paletteEntries = static_cast<uint32_t>(entries);
  }
  info.xPixelsPerMetre = meta.xPixelsPerMetre;
  info.yPixelsPerMetre = meta.yPixelsPerMetre;
  info.iccProfile = meta.iccProfile.data();
  info.iccProfileBytes = meta.iccProfile.size();
  info.srgbIntent = meta.srgbIntent;
  std::copy(meta.chromaticities, meta.chromaticities + 8, info.chromaticities);
  info.gamma = meta.gamma;
  if (!this->png->begin(width, height, pk.colorType, pk.bitDepth, info))
    return writeFailed();
  return true;
}

bool ImageRowWriter::beginNetpbm(uint32_t height,
                                 const std::vector<uint8_t>& palette) {
  // Bytes a row takes as delivered, before expansion; the starting value, one byte a pixel, stands
  // for indexed pictures. At width 10 a 1-bit row takes 2 bytes and a 16-bit RGBA row 80.
  size_t keptBytes = width;
  if (kind == PixelKind::kBilevel)
    keptBytes = (size_t{width} + 7) / 8;
  else if (kind == PixelKind::kRgb)
    keptBytes = size_t{width} * 3;
  else if (kind == PixelKind::kRgba)
    keptBytes = size_t{width} * 4;
  else if (kind == PixelKind::kRgba16)
    keptBytes = size_t{width} * 8;
  // Built once here, so rowDone needs no palette.
  fillColourTable(kind, palette, colourTable);
  try {
    // The 4 extra bytes also keep the buffer from being empty at width 0, where rowBuffer would
    // otherwise return null.
    kept.assign(keptBytes + 4, 0);
    rgba.resize(size_t{width} * 4);
  } catch (const std::bad_alloc&) {
    failText = "write failed: not enough memory";
    return false;
  }
  const int written =
      format == ImageFormat::kPam
          ? std::fprintf(out,
                         "P7\nWIDTH %u\nHEIGHT %u\nDEPTH 4\nMAXVAL 255\n"
                         "TUPLTYPE RGB_ALPHA\nENDHDR\n",
                         width, height)
          : std::fprintf(out, "P6\n%u %u\n255\n", width, height);
  // fprintf gives a negative count on failure; writeFailed then sets the text and yields false.
  return written >= 0 || writeFailed();
}

// Null before begin has set up either path. For PPM and PAM it's the same buffer for each row, so
// a row must be finished with rowDone before the next is filled.
uint8_t* ImageRowWriter::rowBuffer() {
  if (png)
    return png->rowBuffer();
  return kept.empty() ? nullptr : kept.data();
}

bool ImageRowWriter::rowDone() {
  if (png)
    return png->rowDone() || writeFailed();
  // Each row is expanded afresh to 8-bit RGBA, which is why the packing below may overwrite rgba.
  expandKeptRow(kind, width, kept.data(), colourTable, rgba.data());
  size_t bytes = rgba.size();
  if (format == ImageFormat::kPpm) {
    // RGBA to RGB in place: each pixel moves left.
    for (size_t x = 0; x < width; ++x)
      std::memmove(&rgba[3 * x], &rgba[4 * x], 3);
    bytes = size_t{width} * 3;
  }
  // Zero bytes count as written, since fwrite would return 0 for an empty row.
  return bytes == 0 || std::fwrite(rgba.data(), bytes, 1, out) == 1 ||
         writeFailed();
}

bool ImageRowWriter::end() {
  // The encoder has to finish before the flush, so that its last bytes are flushed too.
  if (png && !png->finish())
    return writeFailed();
  if (std::fflush(out) != 0 || std::ferror(out))
    return writeFailed();
  return true;
}

bool formatFromName(const std::string& name, ImageFormat& format) {
  const size_t dot = name.rfind('.');
  // In "out.d/picture" the last dot belongs to a directory, so there is no extension. format
  // changes only when true is returned.
  if (dot == std::string::npos || name.find('/', dot) != std::string::npos)
    return false;
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (ext == "png")
    format = ImageFormat::kPng;
  else if (ext == "ppm")
    format = ImageFormat::kPpm;
  else if (ext == "pam")
    format = ImageFormat::kPam;
  else
    return false;
  return true;
}

const char* extensionOf(ImageFormat format) {
  switch (format) {
    case ImageFormat::kPng:
      return "png";
    case ImageFormat::kPpm:
      return "ppm";
    case ImageFormat::kPam:
      return "pam";
  }
  return "png";
}

bool writeImage(const Picture& picture,
                ImageFormat format,
                std::FILE* out,
                std::string& error,
                const WriteSettings& settings) {
  ImageRowWriter writer(format, out, settings);
  const bool ok = sendRows(picture, writer);
  // Rows can fail to be sent without the writer having recorded a reason; error then gets a
  // general text so it's not left empty.
  if (!ok)
    error = writer.error().empty() ? "write failed" : writer.error();
  return ok;
}

bool writeImageFile(const Picture& picture,
                    ImageFormat format,
                    const std::string& path,
                    std::string& error,
                    const FileIdentity& input,
                    const WriteSettings& settings) {
  OutputFile file;
  if (!file.open(path, input, error))
    return false;
  std::string why;
  if (!writeImage(picture, format, file.stream(), why, settings)) {
    // A partial picture is given up here and never reaches commit. The reason gets the target's
    // name in front, as writeImage knows only the stream.
    file.abandon();
    error = file.target() + ": " + why;
    return false;
  }
  // Success is decided by commit, which can still fail after all rows were written.
  return file.commit(error);
}

}  // namespace qzhost
