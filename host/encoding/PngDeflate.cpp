#include "host/encoding/PngDeflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace qzhost {
namespace {

// zlib's memory level: 9 doubles the symbols a block holds over the
// default, so fewer blocks each carry their code tables (dithered palettes
// shrink by a fraction of a percent, as Pillow's, which uses it).
constexpr int kMemLevel = 9;
// What zlib takes or gives in one call, at most (its counts are 32-bit).
constexpr size_t kPieceBytes = size_t{1} << 30;
// An output buffer starts at its bound up to this size and grows: strips
// grown on flat pictures deflate to little, and a buffer of the bound of
// a megabyte is memory touched for nothing (a flat 4096 x 3072 drawing:
// 0.92 times the time on 15 cores against 4 MiB).
constexpr size_t kFirstOutputBytes = size_t{256} << 10;

int zlibStrategy(Coding coding) {
  return coding == Coding::kRuns ? Z_RLE : Z_DEFAULT_STRATEGY;
}

int zlibFlush(Flush flush) {
  if (flush == Flush::kFinish)
    return Z_FINISH;
  return flush == Flush::kFull ? Z_FULL_FLUSH : Z_NO_FLUSH;
}

// Runs deflate over next_in/avail_in (set by the caller, at most
// kPieceBytes), growing out as needed; flush as deflate takes it.
bool deflateInto(z_stream* z, std::vector<uint8_t>& out, int flush) {
  for (;;) {
    if (z->avail_out == 0) {
      const size_t used = static_cast<size_t>(z->next_out - out.data());
      if (used == out.size())
        out.resize(std::max<size_t>(out.size() * 2, 4096));
      z->next_out = out.data() + used;
      z->avail_out =
          static_cast<uInt>(std::min<size_t>(out.size() - used, kPieceBytes));
    }
    const int result = deflate(z, flush);
    if (result == Z_STREAM_END)
      return true;
    if (result != Z_OK && result != Z_BUF_ERROR)
      return false;
    // Done once the input is in and, for a flush, the output had room.
    if (z->avail_in == 0 && z->avail_out > 0)
      return true;
  }
}

// Runs deflate over next_in/avail_in into scratch again and again,
// counting what comes out.
bool deflateCounted(z_stream* z,
                    int flush,
                    std::vector<uint8_t>& scratch,
                    size_t& counted) {
  for (;;) {
    z->next_out = scratch.data();
    z->avail_out = static_cast<uInt>(scratch.size());
    const int result = deflate(z, flush);
    counted += scratch.size() - z->avail_out;
    if (result == Z_STREAM_END)
      return true;
    if (result != Z_OK && result != Z_BUF_ERROR)
      return false;
    if (z->avail_in == 0 && z->avail_out > 0)
      return true;
  }
}

}  // namespace

void Deflater::End::operator()(z_stream_s* z) const {
  delete z;
}

Deflater::Deflater() = default;

Deflater::~Deflater() {
  if (ready)
    deflateEnd(z.get());
}

bool Deflater::start(int level, Coding coding) {
  const int strategy = zlibStrategy(coding);
  if (!ready) {
    if (!z)
      z.reset(new (std::nothrow) z_stream);
    if (!z)
      return false;
    std::memset(z.get(), 0, sizeof *z);
    // Raw deflate: the strips' zlib header and Adler-32 are written once,
    // around them all.
    if (deflateInit2(z.get(), level, Z_DEFLATED, -15, kMemLevel, strategy) !=
        Z_OK)
      return false;
    ready = true;
    return true;
  }
  // A stream that has taken no input changes its parameters at once.
  return deflateReset(z.get()) == Z_OK &&
         deflateParams(z.get(), level, strategy) == Z_OK;
}

void Deflater::weighEveryMatch(int level) {
  if (level == 6)
    deflateTune(z.get(), 4, 258, 258, 192);
}

bool Deflater::prime(const uint8_t* dictionary, size_t bytes) {
  return deflateSetDictionary(z.get(), dictionary, static_cast<uInt>(bytes)) ==
         Z_OK;
}

bool Deflater::count(const uint8_t* data,
                     size_t bytes,
                     Flush flush,
                     std::vector<uint8_t>& scratch,
                     size_t& counted) {
  do {
    const size_t piece = std::min(bytes, kPieceBytes);
    z->next_in = const_cast<uint8_t*>(data);  // zlib's API is not const
    z->avail_in = static_cast<uInt>(piece);
    data += piece;
    bytes -= piece;
    if (!deflateCounted(z.get(), bytes > 0 ? Z_NO_FLUSH : zlibFlush(flush),
                        scratch, counted))
      return false;
  } while (bytes > 0);
  return true;
}

void Deflater::beginOutput(std::vector<uint8_t>& out, size_t inputBytes) {
  const size_t bound =
      deflateBound(z.get(),
                   static_cast<uLong>(std::min(inputBytes, kPieceBytes))) +
      64;
  out.resize(std::min(bound, kFirstOutputBytes));
  z->next_out = out.data();
  z->avail_out = static_cast<uInt>(std::min(out.size(), kPieceBytes));
}

bool Deflater::put(const uint8_t* data,
                   size_t bytes,
                   Flush flush,
                   std::vector<uint8_t>& out) {
  do {
    const size_t piece = std::min(bytes, kPieceBytes);
    z->next_in = const_cast<uint8_t*>(data);  // zlib's API is not const
    z->avail_in = static_cast<uInt>(piece);
    data += piece;
    bytes -= piece;
    if (!deflateInto(z.get(), out, bytes > 0 ? Z_NO_FLUSH : zlibFlush(flush)))
      return false;
  } while (bytes > 0);
  return true;
}

size_t Deflater::outputBytes(const std::vector<uint8_t>& out) const {
  return static_cast<size_t>(z->next_out - out.data());
}

}  // namespace qzhost
