// A decoded picture as the host keeps it: the rows the reader delivered, in
// the reader's own sample form, and an RGBA view of it.
#ifndef HOST_PICTURE_H_
#define HOST_PICTURE_H_

#include <cstdint>
#include <memory>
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

// How a picture's samples are kept.
enum class PixelKind : uint8_t {
  // 1-bit rows packed, leftmost pixel in the top bit; a bit indexes the
  // two-entry palette (black and white when the palette is empty).
  kBilevel,
  kIndexed,  // one palette index a byte (2-, 4-, 8-bit and RLE sources)
  kRgb,      // red, green, blue bytes (16-, 24- and 32-bit sources)
  kRgba,     // red, green, blue, alpha (straight, not premultiplied)
  // The same in 16-bit samples, high byte first as PNG stores them
  // (64-bit sources, for writers that keep 16 bits).
  kRgba16,
};

// What a picture carries beside its pixels, for writers that keep it.
struct PictureMeta {
  // Resolution from the file; 0 when it gives none.
  uint32_t xPixelsPerMetre = 0;
  uint32_t yPixelsPerMetre = 0;
  // An embedded ICC colour profile, as stored; empty when there is none.
  std::vector<uint8_t> iccProfile;
  // The colour space the header names, as PNG carries it: the sRGB
  // rendering intent (0 perceptual to 3 absolute colorimetric; -1 for
  // none); white point, red, green and blue as CIE x and y times 100000
  // (all 0 for none); the gamma PNG stores, 100000 over the exponent (0
  // for none).
  int srgbIntent = -1;
  uint32_t chromaticities[8] = {};
  uint32_t gamma = 0;
};

// A range of rows, top row 0.
struct RowRange {
  uint32_t first = 0;
  uint32_t count = 0;
};

// The rows a reader delivered, kept as they arrived: memory grows with the
// rows present, never with the rows the header declares. Rows that did not
// arrive read as zero samples (black, palette entry 0, grey 0).
class Picture {
 public:
  Picture() = default;
  Picture(Picture&&) noexcept = default;
  Picture& operator=(Picture&&) noexcept = default;
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  // Empties the picture and sets its shape. bottomFirst: rows will be
  // appended bottom row first (delivery index i is row height - 1 - i).
  void reset(uint32_t width, uint32_t height, PixelKind kind, bool bottomFirst);

  uint32_t width() const { return pictureWidth; }
  uint32_t height() const { return pictureHeight; }
  PixelKind kind() const { return pixelKind; }
  // Bytes of one kept row: (width + 7) / 8, width, width × 3, × 4 or × 8.
  uint32_t rowBytes() const { return keptRowBytes; }

  // Room for the row the reader delivered as delivery index i (indices only
  // grow); null when memory runs out. The row counts as present once
  // there.
  uint8_t* appendRow(uint32_t deliveryIndex);

  // Row y from the top, or null when it did not arrive.
  const uint8_t* row(uint32_t y) const;
  uint32_t rowsPresent() const { return keptRows; }
  bool isComplete() const { return keptRows == pictureHeight; }
  // The rows that did not arrive, top to bottom, as ranges.
  std::vector<RowRange> missingRows() const;

  // kIndexed: the colour map, red, green, blue a entry; it holds at least
  // every index the present rows use (and entry 0 for the missing rows).
  // kBilevel: the two colours a 0 and a 1 bit show.
  std::vector<uint8_t> palette;
  PictureMeta meta;
  uint32_t paletteEntries() const {
    return static_cast<uint32_t>(palette.size() / 3);
  }

  // The picture expanded to RGBA (missing rows as zero samples); one row,
  // rows from first on into consecutive rows of rgba, or the whole picture
  // (into out, whose memory is reused).
  void expandRow(uint32_t y, uint8_t* rgba) const;
  void expandRows(uint32_t first, uint32_t count, uint8_t* rgba) const;
  RgbaPicture toRgba() const;
  void toRgba(RgbaPicture& out) const;

 private:
  void expandWith(const uint32_t* table, uint32_t y, uint8_t* rgba) const;

  // One run of consecutive delivery indices kept one after the other.
  struct Run {
    uint32_t firstIndex;
    uint32_t count;
    uint32_t firstKept;
  };

  uint32_t pictureWidth = 0;
  uint32_t pictureHeight = 0;
  PixelKind pixelKind = PixelKind::kRgb;
  bool bottomFirst = false;
  uint32_t keptRowBytes = 0;
  // Rows kept so far, and how many rows one block holds.
  uint32_t keptRows = 0;
  uint32_t rowsPerBlock = 1;
  // Kept rows in blocks of rowsPerBlock, so growth never copies rows.
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  std::vector<Run> runs;
};

// A 16-bit sample stored high byte first, to 8 bits: v × 255 / 65535,
// rounded (as libpng's scaling gives it).
inline uint8_t sampleTo8(const uint8_t* highFirst) {
  const uint32_t v = uint32_t{highFirst[0]} << 8 | highFirst[1];
  return static_cast<uint8_t>((v * 255 + 32767) / 65535);
}

// A palette (red, green, blue an entry) as 256 RGBA words, opaque black
// past its entries, for expandKeptRow; an empty palette of a kBilevel
// picture is black and white.
void fillColourTable(PixelKind kind,
                     const std::vector<uint8_t>& palette,
                     uint32_t table[256]);
// One row in a picture's kept form to RGBA; table for kIndexed and
// kBilevel.
void expandKeptRow(PixelKind kind,
                   uint32_t width,
                   const uint8_t* kept,
                   const uint32_t* table,
                   uint8_t* rgba);

}  // namespace qzhost

#endif  // HOST_PICTURE_H_
