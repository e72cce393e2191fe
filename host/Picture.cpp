/*
 * Stores decoded rows in the order they are delivered and finds them again by their row number
 * from the top. reset sets the layout, appendRow hands out space for each delivered row, and row,
 * missingRows, expandRow and toRgba read the result. Pixel bytes lie in blocks of many rows, while
 * runs map stretches of consecutive delivery indices to stored positions, so skipped rows cost no
 * pixel memory.
 */
#include "host/Picture.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace qzhost {
namespace {

// Rows are kept in blocks of about this many bytes (at least one row).
constexpr uint32_t kBlockBytes = 1u << 20;

}  // namespace

// Drops all rows, runs and the palette, so a palette has to be set after this call.
void Picture::reset(uint32_t width,
                    uint32_t height,
                    PixelKind kind,
                    bool rowsBottomFirst) {
  pictureWidth = width;
  pictureHeight = height;
  pixelKind = kind;
  bottomFirst = rowsBottomFirst;
  switch (kind) {
    case PixelKind::kGrey1:
      // Bits are rounded up to whole bytes: width 10 gives 17 / 8 = 2. The 64-bit sum can't wrap
      // for widths near the 32-bit limit.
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
  }
  keptRows = 0;
  // An RGB picture 1000 wide keeps 3000 bytes a row, so 349 rows fit a block. The inner max avoids
  // dividing by zero at width 0; the outer one gives a huge row a block to itself.
  rowsPerBlock =
      std::max<uint32_t>(1, kBlockBytes / std::max(keptRowBytes, 1u));
  blocks.clear();
  runs.clear();
  palette.clear();
}

// Delivery indices must rise strictly; a repeated, earlier or too large one gets null, as does a
// failed allocation. The row counts as kept before the caller fills it, and its bytes start out
// uninitialised. The pointer holds until reset, since growing blocks moves only the owners and not
// the arrays.
uint8_t* Picture::appendRow(uint32_t deliveryIndex) {
  if (deliveryIndex >= pictureHeight)
    return nullptr;
  if (!runs.empty()) {
    const Run& last = runs.back();
    if (deliveryIndex < last.firstIndex + last.count)
      return nullptr;
  }
  const uint32_t block = keptRows / rowsPerBlock;
  if (block == blocks.size()) {
    // The last block holds only the rows the picture can still have.
    const uint32_t rows = std::min(rowsPerBlock, pictureHeight - keptRows);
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
    if (!runs.empty() &&
        runs.back().firstIndex + runs.back().count == deliveryIndex)
      ++runs.back().count;
    else
      runs.push_back(Run{deliveryIndex, 1, keptRows});
  } catch (const std::bad_alloc&) {
    // keptRows hasn't moved yet, so a block added just above stays in place and the next call uses
    // it.
    return nullptr;
  }
  uint8_t* out =
      blocks[block].get() + size_t{keptRows % rowsPerBlock} * keptRowBytes;
  ++keptRows;
  return out;
}

const uint8_t* Picture::row(uint32_t y) const {
  if (y >= pictureHeight)
    return nullptr;
  const uint32_t index = bottomFirst ? pictureHeight - 1 - y : y;
  // Finds the first run that starts after index; the one before it is the only candidate. With
  // runs at 0 (3 rows) and 5 (2 rows), index 6 is stored row 3 + 1 = 4, while index 4 falls in the
  // gap and gives null.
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
  // In a height of 10, delivery indices 2 to 4 become rows 5 to 7: first is 10 - (2 + 3) = 5.
  for (auto it = gaps.rbegin(); it != gaps.rend(); ++it)
    top.push_back(RowRange{pictureHeight - (it->first + it->count), it->count});
  return top;
}

void Picture::expandRow(uint32_t y, uint8_t* rgba) const {
  const uint8_t* kept = row(y);
  const size_t width = pictureWidth;
  if (kept == nullptr) {
    for (size_t x = 0; x < width; ++x) {
      uint8_t* px = rgba + 4 * x;
      // A missing row looks like zero samples: palette entry 0 if there is one, else black.
      if (pixelKind == PixelKind::kIndexed && !palette.empty())
        std::memcpy(px, palette.data(), 3);
      else
        px[0] = px[1] = px[2] = 0;
      px[3] = 255;
    }
    return;
  }
  for (size_t x = 0; x < width; ++x) {
    uint8_t* px = rgba + 4 * x;
    switch (pixelKind) {
      case PixelKind::kGrey1:
        // The leftmost pixel is the top bit: x = 10 reads byte 1 shifted right by 5. A set bit is
        // white.
        px[0] = px[1] = px[2] = ((kept[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0;
        break;
      case PixelKind::kIndexed: {
        const size_t entry = size_t{kept[x]} * 3;
        // An index beyond the palette gives black instead of reading past its end.
        if (entry + 3 <= palette.size())
          std::memcpy(px, palette.data() + entry, 3);
        else
          px[0] = px[1] = px[2] = 0;
        break;
      }
      case PixelKind::kRgb:
        std::memcpy(px, kept + 3 * x, 3);
        break;
    }
    px[3] = 255;
  }
}

RgbaPicture Picture::toRgba() const {
  RgbaPicture out;
  out.width = pictureWidth;
  out.height = pictureHeight;
  const size_t rowBytes = size_t{pictureWidth} * 4;
  out.rgba.resize(rowBytes * pictureHeight);
  for (uint32_t y = 0; y < pictureHeight; ++y)
    expandRow(y, out.rgba.data() + y * rowBytes);
  return out;
}

}  // namespace qzhost
