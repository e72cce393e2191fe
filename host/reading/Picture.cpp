/*
 * Stores the rows a reader delivers in large blocks and turns them into RGBA on request. reset
 * must come first, since it fixes the row size and clears the palette and metadata; appendRow then
 * hands out one row of storage per delivered index for the caller to fill. A sorted list of runs
 * maps delivery indices to storage slots, and row, missingRows and the expansion methods all work
 * from it. The palette is read only at expansion, so it can be set any time after reset and before
 * that.
 */
#include "host/reading/Picture.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace qzhost {
namespace {

// Rows are kept in blocks of about this many bytes (at least one row).
constexpr uint32_t kBlockBytes = 1u << 20;

}  // namespace

void Picture::reset(uint32_t width,
                    uint32_t height,
                    PixelKind kind,
                    bool rowsBottomFirst) {
  pictureWidth = width;
  pictureHeight = height;
  pixelKind = kind;
  bottomFirst = rowsBottomFirst;
  switch (kind) {
    case PixelKind::kBilevel:
      // Widened to 64 bits so that adding 7 cannot wrap for a width near the 32-bit limit; a width
      // of 9 takes 2 bytes.
      keptRowBytes = static_cast<uint32_t>((uint64_t{width} + 7) / 8);
      break;
    case PixelKind::kIndexed:
      keptRowBytes = width;
      break;
    case PixelKind::kRgb:
      // Callers check that a decoded row fits 32 bits; 3 bytes are fewer
      // than the reader's 4.
      keptRowBytes = static_cast<uint32_t>(uint64_t{width} * 3);
      break;
    case PixelKind::kRgba:
      keptRowBytes = static_cast<uint32_t>(uint64_t{width} * 4);
      break;
    case PixelKind::kRgba16:
      keptRowBytes = static_cast<uint32_t>(uint64_t{width} * 8);
      break;
  }
  keptRows = 0;
  // For example, 1000 RGB pixels take 3000 bytes, so a block holds 349 rows. A row longer than a
  // block still gets one of its own, and the inner max avoids dividing by zero at width 0.
  rowsPerBlock =
      std::max<uint32_t>(1, kBlockBytes / std::max(keptRowBytes, 1u));
  blocks.clear();
  runs.clear();
  palette.clear();
  meta = PictureMeta();
}

uint8_t* Picture::appendRow(uint32_t deliveryIndex) {
  if (deliveryIndex >= pictureHeight)
    return nullptr;
  // Indices must strictly increase, because row searches the runs as a sorted list. A repeated or
  // earlier index is refused.
  if (!runs.empty()) {
    const Run& last = runs.back();
    if (deliveryIndex < last.firstIndex + last.count)
      return nullptr;
  }
  const uint32_t block = keptRows / rowsPerBlock;
  // A new block is needed only when the next slot falls past the last one. If recording the run
  // fails below, keptRows has not moved, so a later call finds this block and uses it.
  if (block == blocks.size()) {
    // The last block holds only the rows the picture can still have.
    const uint32_t rows = std::min(rowsPerBlock, pictureHeight - keptRows);
    // The bytes are left uninitialised, so the caller has to write the whole row.
    std::unique_ptr<uint8_t[]> fresh(new (std::nothrow)
                                         uint8_t[size_t{rows} * keptRowBytes]);
    if (!fresh)
      return nullptr;
    try {
      blocks.push_back(std::move(fresh));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  try {
    // An index that follows directly extends the last run; a gap starts a new one. Indices 0, 1
    // and 5 give the runs {0, 2, 0} and {5, 1, 2}.
    if (!runs.empty() &&
        runs.back().firstIndex + runs.back().count == deliveryIndex)
      ++runs.back().count;
    else
      runs.push_back(Run{deliveryIndex, 1, keptRows});
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  uint8_t* out =
      blocks[block].get() + size_t{keptRows % rowsPerBlock} * keptRowBytes;
  // Counted last, so a failed call leaves the number of present rows unchanged. Later growth moves
  // only the block pointers, so the returned address holds until reset.
  ++keptRows;
  return out;
}

const uint8_t* Picture::row(uint32_t y) const {
  if (y >= pictureHeight)
    return nullptr;
  const uint32_t index = bottomFirst ? pictureHeight - 1 - y : y;
  // Finds the first run starting after index; only the run before it can contain the row. With
  // runs {0, 2, 0} and {5, 1, 2}, index 5 gives slot 2, while index 3 lands in the first run and
  // fails the length check.
  auto after = std::upper_bound(
      runs.begin(), runs.end(), index,
      [](uint32_t i, const Run& run) { return i < run.firstIndex; });
  if (after == runs.begin())
    return nullptr;
  const Run& run = *(after - 1);
  if (index >= run.firstIndex + run.count)
    return nullptr;
  const uint32_t kept = run.firstKept + (index - run.firstIndex);
  return blocks[kept / rowsPerBlock].get() +
         size_t{kept % rowsPerBlock} * keptRowBytes;
}

std::vector<RowRange> Picture::missingRows() const {
  // Gaps between delivered runs, in delivery order first.
  std::vector<RowRange> gaps;
  uint32_t next = 0;
  for (const Run& run : runs) {
    if (run.firstIndex > next)
      gaps.push_back(RowRange{next, run.firstIndex - next});
    next = run.firstIndex + run.count;
  }
  if (next < pictureHeight)
    gaps.push_back(RowRange{next, pictureHeight - next});
  if (!bottomFirst)
    return gaps;
  // Delivery index i is row height - 1 - i: mirror and reverse.
  std::vector<RowRange> top;
  // With height 6 and the gap {2, 3}, the mirrored range starts at 6 - 5 = 1 and covers rows 1 to
  // 3.
  for (auto it = gaps.rbegin(); it != gaps.rend(); ++it)
    top.push_back(RowRange{pictureHeight - (it->first + it->count), it->count});
  return top;
}

void fillColourTable(PixelKind kind,
                     const std::vector<uint8_t>& palette,
                     uint32_t table[256]) {
  static const std::vector<uint8_t> kBlackWhite = {0, 0, 0, 255, 255, 255};
  const std::vector<uint8_t>& colours =
      kind == PixelKind::kBilevel && palette.empty() ? kBlackWhite : palette;
  const size_t entries = std::min<size_t>(colours.size() / 3, 256);
  for (size_t i = 0; i < 256; ++i) {
    uint8_t px[4] = {0, 0, 0, 255};
    if (i < entries)
      std::memcpy(px, colours.data() + 3 * i, 3);
    // Copying bytes keeps red first in memory whatever the machine's byte order.
    std::memcpy(&table[i], px, 4);
  }
}

void expandKeptRow(PixelKind kind,
                   uint32_t width,
                   const uint8_t* kept,
                   const uint32_t* table,
                   uint8_t* rgba) {
  switch (kind) {
    case PixelKind::kBilevel:
      // Pixel 10, for example, is bit 5 of byte 1.
      for (size_t x = 0; x < width; ++x)
        std::memcpy(rgba + 4 * x, &table[(kept[x >> 3] >> (7 - (x & 7))) & 1],
                    4);
      break;
    case PixelKind::kIndexed:
      // One table word a pixel, four at a time.
      {
        size_t x = 0;
        for (; x + 4 <= width; x += 4) {
          const uint32_t w[4] = {table[kept[x]], table[kept[x + 1]],
                                 table[kept[x + 2]], table[kept[x + 3]]};
          std::memcpy(rgba + 4 * x, w, 16);
        }
        for (; x < width; ++x)
          std::memcpy(rgba + 4 * x, &table[kept[x]], 4);
      }
      break;
    case PixelKind::kRgb: {
      // Three bytes to four: four bytes copied, the fourth then made
      // opaque; the last pixel is read by itself so nothing past the row
      // is touched.
      size_t x = 0;
      // The fourth byte copied is the next pixel's red, which the alpha then overwrites.
      for (; x + 1 < width; ++x) {
        std::memcpy(rgba + 4 * x, kept + 3 * x, 4);
        rgba[4 * x + 3] = 255;
      }
      if (width > 0) {
        std::memcpy(rgba + 4 * x, kept + 3 * x, 3);
        rgba[4 * x + 3] = 255;
      }
      break;
    }
    case PixelKind::kRgba:
      std::memcpy(rgba, kept, size_t{width} * 4);
      break;
    case PixelKind::kRgba16:
      for (size_t i = 0; i < size_t{width} * 4; ++i)
        rgba[i] = sampleTo8(kept + 2 * i);
      break;
  }
}

void Picture::expandWith(const uint32_t* table,
                         uint32_t y,
                         uint8_t* rgba) const {
  const uint8_t* kept = row(y);
  if (kept != nullptr) {
    expandKeptRow(pixelKind, pictureWidth, kept, table, rgba);
    return;
  }
  // Zero samples: palette entry 0, black, or transparent black.
  uint8_t zero[4] = {0, 0, 0, 255};
  // table must already be filled here, as a missing palette row takes its colour from entry 0.
  if (pixelKind == PixelKind::kIndexed || pixelKind == PixelKind::kBilevel)
    std::memcpy(zero, &table[0], 4);
  else if (pixelKind == PixelKind::kRgba || pixelKind == PixelKind::kRgba16)
    zero[3] = 0;
  for (size_t x = 0; x < pictureWidth; ++x)
    std::memcpy(rgba + 4 * x, zero, 4);
}

void Picture::expandRow(uint32_t y, uint8_t* rgba) const {
  uint32_t table[256];
  fillColourTable(pixelKind, palette, table);
  expandWith(table, y, rgba);
}

// The colour table is built once for the whole range. Rows past the bottom are skipped, leaving
// their part of rgba untouched.
void Picture::expandRows(uint32_t first, uint32_t count, uint8_t* rgba) const {
  uint32_t table[256];
  fillColourTable(pixelKind, palette, table);
  const size_t rowBytes = size_t{pictureWidth} * 4;
  for (uint32_t i = 0; i < count && first + i < pictureHeight; ++i)
    expandWith(table, first + i, rgba + i * rowBytes);
}

void Picture::toRgba(RgbaPicture& out) const {
  out.width = pictureWidth;
  out.height = pictureHeight;
  out.rgba.resize(size_t{pictureWidth} * 4 * pictureHeight);
  expandRows(0, pictureHeight, out.rgba.data());
}

RgbaPicture Picture::toRgba() const {
  RgbaPicture out;
  toRgba(out);
  return out;
}

}  // namespace qzhost
