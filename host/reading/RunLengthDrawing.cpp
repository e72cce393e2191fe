#include "host/reading/RunLengthDrawing.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace qzhost {
namespace {

// The codes are read this many bytes at a time, one stream read each.
constexpr size_t kBlockBytes = size_t{64} << 10;

// The codes' bytes, read forward through a block.
class CodeReader {
 public:
  CodeReader(ReadStream& stream, uint64_t maxBytes, uint8_t* block)
      : stream(stream), left(maxBytes), block(block) {}
  // The next byte, or -1 where the codes end (or the stream failed).
  int next() {
    if (at == size && !refill())
      return -1;
    return block[at++];
  }
  bool failed = false;

 private:
  bool refill() {
    if (left == 0)
      return false;
    const uint64_t want = std::min<uint64_t>(left, kBlockBytes);
    const int got = stream.read(block, static_cast<unsigned>(want));
    if (!stream.errorText().empty()) {
      failed = true;
      return false;
    }
    if (got <= 0)
      return false;
    size = static_cast<size_t>(got);
    at = 0;
    left -= size;
    return true;
  }

  ReadStream& stream;
  uint64_t left;
  uint8_t* block;
  size_t size = 0;
  size_t at = 0;
};

// The drawing position over the picture's rows, bottom row first. The row
// being drawn on is kept apart and reaches the picture once the position
// leaves it, so a row the codes stop inside stays missing. A pixel is one
// palette index, or for 24-bit codes red, green and blue.
class Canvas {
 public:
  Canvas(Picture& out,
         uint32_t width,
         uint32_t height,
         uint32_t pixelBytes,
         uint8_t* scratch)
      : out(out),
        width(width),
        height(height),
        pixelBytes(pixelBytes),
        rowBytes(size_t{width} * pixelBytes),
        scratch(scratch) {
    std::memset(scratch, 0, rowBytes);
  }
  bool isFull() const { return y >= height; }
  bool failed() const { return noMemory; }
  uint32_t highest() const { return highestIndex; }

  // One pixel at the position (an index, or 0xRRGGBB); past the row's end
  // it goes on at the start of the next row. False once every row is
  // drawn.
  bool put(uint32_t pixel) {
    if (x == width && !nextRow())
      return false;
    if (isFull())
      return false;
    if (pixelBytes == 1) {
      scratch[x++] = static_cast<uint8_t>(pixel);
      highestIndex = std::max(highestIndex, pixel);
      return true;
    }
    const size_t at = size_t{x++} * 3;
    scratch[at] = static_cast<uint8_t>(pixel >> 16);
    scratch[at + 1] = static_cast<uint8_t>(pixel >> 8);
    scratch[at + 2] = static_cast<uint8_t>(pixel);
    return true;
  }
  // End of line: the next row's start.
  bool endLine() {
    if (!nextRow())
      return false;
    x = 0;
    return true;
  }
  // Delta: dx pixels right and dy rows up; the pixels skipped stay 0.
  bool move(uint32_t dx, uint32_t dy) {
    for (uint32_t i = 0; i < dy && !isFull(); ++i) {
      const uint32_t keep = x;
      if (!nextRow())
        return false;
      x = keep;
    }
    x = std::min(x + dx, width);
    return true;
  }
  // End of bitmap: the row drawn on and every row after it are done, the
  // rest of their pixels 0.
  bool finish() {
    while (!isFull())
      if (!nextRow())
        return false;
    return true;
  }
  // The codes ended: a row filled to its end is done; one they stop inside
  // is not.
  void stopped() {
    if (x == width && !isFull())
      nextRow();
  }

 private:
  bool nextRow() {
    if (isFull())
      return true;
    uint8_t* row = out.appendRow(y);
    if (row == nullptr) {
      noMemory = true;
      return false;
    }
    std::memcpy(row, scratch, rowBytes);
    std::memset(scratch, 0, rowBytes);
    ++y;
    x = 0;
    return true;
  }

  Picture& out;
  const uint32_t width;
  const uint32_t height;
  const uint32_t pixelBytes;
  const size_t rowBytes;
  uint8_t* scratch;
  // Position: pixel x of row y from the bottom.
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t highestIndex = 0;
  bool noMemory = false;
};

// How one code form stores its pixels: RLE8 an index a byte, RLE4 two a
// byte (high nibble first), 24-bit codes blue, green, red.
enum class CodeForm : uint8_t { kRle8, kRle4, kRle24 };

// A run's or absolute run's pixels read from the codes: -1 where they end.
int64_t readPixel(CodeReader& codes, CodeForm form) {
  if (form != CodeForm::kRle24)
    return codes.next();
  const int blue = codes.next();
  const int green = codes.next();
  const int red = codes.next();
  if (blue < 0 || green < 0 || red < 0)
    return -1;
  return int64_t{red} << 16 | green << 8 | blue;
}

DrawnEnd drawCodes(ReadStream& stream,
                   uint32_t pixelOffset,
                   uint32_t width,
                   uint32_t height,
                   CodeForm form,
                   uint64_t maxBytes,
                   Picture& out,
                   uint32_t& highestIndex) {
  highestIndex = 0;
  const uint32_t pixelBytes = form == CodeForm::kRle24 ? 3 : 1;
  out.reset(width, height,
            pixelBytes == 3 ? PixelKind::kRgb : PixelKind::kIndexed, true);
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kBlockBytes]);
  std::unique_ptr<uint8_t[]> scratch(new (std::nothrow)
                                         uint8_t[size_t{width} * pixelBytes]);
  if (!block || !scratch)
    return DrawnEnd::kNoMemory;
  const bool rle4 = form == CodeForm::kRle4;
  if (stream.seek(pixelOffset, 0) == 0)
    return DrawnEnd::kStreamError;
  CodeReader codes(stream, maxBytes, block.get());
  Canvas canvas(out, width, height, pixelBytes, scratch.get());
  const auto result = [&](DrawnEnd end) {
    highestIndex = canvas.highest();
    if (canvas.failed())
      return DrawnEnd::kNoMemory;
    return codes.failed ? DrawnEnd::kStreamError : end;
  };
  while (!canvas.isFull() && !canvas.failed()) {
    const int count = codes.next();
    if (count < 0)
      break;
    if (count > 0) {
      // A run: one pixel, or for RLE4 two indices in turn, high nibble
      // first.
      const int64_t value = readPixel(codes, form);
      if (value < 0)
        break;
      for (int i = 0; i < count; ++i) {
        const int64_t pixel = !rle4     ? value
                              : (i & 1) ? value & 0x0F
                                        : value >> 4;
        if (!canvas.put(static_cast<uint32_t>(pixel)))
          break;
      }
      continue;
    }
    const int value = codes.next();
    if (value < 0)
      break;
    if (value == 0) {
      if (!canvas.endLine())
        break;
      continue;
    }
    if (value == 1)
      return result(canvas.finish() ? DrawnEnd::kWhole : DrawnEnd::kNoMemory);
    if (value == 2) {
      const int dx = codes.next();
      const int dy = codes.next();
      if (dx < 0 || dy < 0 ||
          !canvas.move(static_cast<uint32_t>(dx), static_cast<uint32_t>(dy)))
        break;
      continue;
    }
    // An absolute run of value pixels, padded to a whole number of words.
    const int dataBytes = rle4 ? (value + 1) / 2 : value * int(pixelBytes);
    bool cut = false;
    for (int i = 0, byte = 0; i < value; ++i) {
      if (!rle4) {
        const int64_t pixel = readPixel(codes, form);
        if (pixel < 0) {
          cut = true;
          break;
        }
        canvas.put(static_cast<uint32_t>(pixel));
        continue;
      }
      if ((i & 1) == 0) {
        byte = codes.next();
        if (byte < 0) {
          cut = true;
          break;
        }
      }
      canvas.put(static_cast<uint32_t>((i & 1) ? byte & 0x0F : byte >> 4));
    }
    if (cut)
      break;
    if ((dataBytes & 1) != 0)
      codes.next();
  }
  canvas.stopped();
  return result(canvas.isFull() ? DrawnEnd::kWhole : DrawnEnd::kCodesEnded);
}

}  // namespace

DrawnEnd drawRunLength(ReadStream& stream,
                       const BitmapHeaders& header,
                       uint64_t maxBytes,
                       Picture& out,
                       uint32_t& highestIndex) {
  const bool rle4 = header.compression == kCompressionRle4;
  return drawCodes(stream, header.pixelOffset, header.width, header.height,
                   rle4 ? CodeForm::kRle4 : CodeForm::kRle8, maxBytes, out,
                   highestIndex);
}

DrawnEnd drawRunLength24(ReadStream& stream,
                         const BitmapHeaders& header,
                         uint64_t maxBytes,
                         Picture& out) {
  uint32_t unused = 0;
  return drawCodes(stream, header.pixelOffset, header.width, header.height,
                   CodeForm::kRle24, maxBytes, out, unused);
}

}  // namespace qzhost
