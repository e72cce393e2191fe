// Four fills of 1 to 4 pixels to one byte shuffle and one 16-byte store
// (SSSE3): the AVX-512 loop's writer of short fills where a group of
// sixteen does not fit, and on to the row's end; alone it gains nothing on
// the baseline's blocks of fills.
#ifndef QZFILER_QZBMPRD_ARCH_X86_SHUFFLEDFILLS_H_
#define QZFILER_QZBMPRD_ARCH_X86_SHUFFLEDFILLS_H_

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "qzfiler/qzbmprd/RunLoops.h"

namespace qzbmp {
namespace x86 {

constexpr uint32_t kShuffledRun = 4;
static_assert((kShuffledRun & (kShuffledRun - 1)) == 0 &&
                  4 * kShuffledRun <= 16 && 16 <= Rle4Codec::kLongestCode,
              "four shuffled fills fit one store; their codes are buffered");

// For the counts of four fills (count - 1 in two bits each, the first fill
// lowest), the pixels they make and, for each of 16 output bytes, the byte
// it takes from a vector holding fill k's first pixel at 2k and its second
// at 2k + 1 (pick[0], RLE4), or from the codes themselves, fill k's value
// at 2k + 1 (pick[1], RLE8).
struct alignas(64) ShuffledFills {
  uint8_t pick[2][256][16];
  uint8_t pixels[256];
  constexpr ShuffledFills() : pick(), pixels() {
    for (uint32_t counts = 0; counts < 256; ++counts) {
      uint32_t j = 0;
      for (uint32_t k = 0; k < 4; ++k)
        for (uint32_t t = 0; t <= ((counts >> (2 * k)) & 3); ++t, ++j) {
          pick[0][counts][j] = static_cast<uint8_t>(2 * k + (t & 1));
          pick[1][counts][j] = static_cast<uint8_t>(2 * k + 1);
        }
      pixels[counts] = static_cast<uint8_t>(j);
    }
  }
};
inline constexpr ShuffledFills kShuffledFills{};

// Which of eight fills are of 1 to kShuffledRun pixels (two mask bits
// each), their counts - 1 in 16-bit lanes, and in two bits each.
struct ShortFills {
  uint32_t shuffled;
  __m128i less;
  uint32_t counts;
};

// Four of them (the second four when four is 1), their values lowest in
// values; false when they are not short or fill more than room.
template <class Codec, bool kRoom>
__attribute__((target("ssse3"))) inline bool writeFour(uint32_t four,
                                                       const ShortFills& fills,
                                                       __m128i values,
                                                       const uint8_t* in,
                                                       uint8_t*& out,
                                                       uint32_t& room,
                                                       uint32_t& shuffled) {
  const uint32_t lanes = 0xFFu << (8 * four);
  if ((fills.shuffled & lanes) == lanes) {
    const uint32_t index = (fills.counts >> (8 * four)) & 0xFF;
    const uint32_t pixels = kShuffledFills.pixels[index];
    if (kRoom && pixels > room)
      return false;
    const __m128i pick = _mm_load_si128(reinterpret_cast<const __m128i*>(
        kShuffledFills.pick[Codec::kNibbles ? 0 : 1][index]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_shuffle_epi8(values, pick));
    out += pixels;
    room -= pixels;
    ++shuffled;
    return true;
  }
  // Fills of up to 16 pixels, rarer, tested only here.
  const uint32_t narrow =
      kRoom ? 0
            : static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(
                  _mm_and_si128(fills.less, _mm_set1_epi16(-16)),
                  _mm_setzero_si128())));
  if ((narrow & lanes) != lanes)
    return false;
  for (uint32_t i = 8 * four; i < 8 * four + 8; i += 2) {
    std::memcpy(out, Codec::fillPixels(in[i + 1]), 16);
    out += in[i];
  }
  return true;
}

// The codes at in, four at a time while they are fills of 1 to
// kShuffledRun pixels (and, kRoom, make no more pixels than room), each
// four one byte shuffle and one 16-byte store; not kRoom, fours of fills
// of up to 16 pixels also, one 16-byte store a fill, so that a longer fill
// among short ones does not leave the loop. Returns the codes written (0, 4
// or 8); shuffled counts the fours shuffled. Reads 16 bytes at in; writes up
// to 16 bytes from each fill's first pixel.
template <class Codec, bool kRoom>
__attribute__((target("ssse3"))) inline uint32_t writeShuffledFills(
    const uint8_t* in,
    uint8_t*& out,
    uint32_t room,
    uint32_t& shuffled) {
  // 16-bit lanes, the count byte low (x86 is little-endian).
  const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i less = _mm_sub_epi16(_mm_and_si128(w, _mm_set1_epi16(0x00FF)),
                                     _mm_set1_epi16(1));
  const __m128i zero = _mm_setzero_si128();
  const uint32_t shortFills =
      static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(
          _mm_and_si128(less,
                        _mm_set1_epi16(static_cast<short>(0u - kShuffledRun))),
          zero)));
  // Bit 0 of each count - 1 to the top of its lane's low byte, bit 1 to the
  // top of the high byte: two bits a fill in one movemask.
  const uint32_t counts = static_cast<uint32_t>(_mm_movemask_epi8(
      _mm_or_si128(_mm_slli_epi16(less, 7), _mm_slli_epi16(less, 14))));
  // Each fill's first and second pixel side by side.
  const __m128i values =
      Codec::kNibbles ? _mm_or_si128(_mm_and_si128(_mm_srli_epi16(w, 12),
                                                   _mm_set1_epi16(0x000F)),
                                     _mm_and_si128(w, _mm_set1_epi16(0x0F00)))
                      : w;
  // The fours one call each: a loop over them the compiler keeps.
  const ShortFills fills{shortFills, less, counts};
  if (!writeFour<Codec, kRoom>(0, fills, values, in, out, room, shuffled))
    return 0;
  return writeFour<Codec, kRoom>(1, fills, _mm_srli_si128(values, 8), in, out,
                                 room, shuffled)
             ? 8
             : 4;
}

// Eight codes at a time while they are short fills and the fast loop's
// precondition holds (at most one block of eight when kOnce); returns the
// codes taken.
template <class Codec, bool kOnce>
__attribute__((target("ssse3"))) inline uint32_t shuffleInLoop(
    const uint8_t*& cursor,
    uint8_t*& out,
    uint8_t* rowEnd,
    const uint8_t* inEnd,
    RunCounts& counts) {
  const uint8_t* const start = cursor;
  uint32_t took;
  do {
    took =
        writeShuffledFills<Codec, false>(cursor, out, 0, counts.shuffledFours);
    cursor += size_t{2} * took;
  } while (!kOnce && took == 8 &&
           fastLoopHolds<Codec>(static_cast<uint32_t>(rowEnd - out),
                                static_cast<uint32_t>(inEnd - cursor)));
  return static_cast<uint32_t>(cursor - start) / 2;
}

// Short fills on to the row's end and the buffer's: the last 255 pixels of
// a dithered row are ~180 codes, each a trip through the checked loop
// otherwise. The stores past the row's end stay in the scratch row's slack.
template <class Codec>
__attribute__((target("ssse3"))) inline uint32_t shuffleToEnd(
    const uint8_t*& cursor,
    uint8_t*& out,
    uint8_t* rowEnd,
    const uint8_t* inEnd,
    RunCounts& counts) {
  uint32_t codes = 0;
  while (inEnd - cursor >= 16) {
    const uint32_t took = writeShuffledFills<Codec, true>(
        cursor, out, static_cast<uint32_t>(rowEnd - out), counts.shuffledFours);
    if (took == 0)
      break;
    cursor += size_t{2} * took;
    codes += took;
  }
  return codes;
}

}  // namespace x86
}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_ARCH_X86_SHUFFLEDFILLS_H_
