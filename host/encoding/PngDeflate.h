// The deflate back end of the PNG encoder: one raw zlib stream a worker
// keeps between strips, reset for each with the level and the way of
// coding asked for, fed in pieces (zlib counts in 32 bits) into a growing
// buffer or only counted, for trials. zlib.h stays in the unit.
#ifndef HOST_ENCODING_PNGDEFLATE_H_
#define HOST_ENCODING_PNGDEFLATE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct z_stream_s;

namespace qzhost {

// What deflate may refer back to.
constexpr size_t kWindowBytes = 32768;

// zlib's strategies: matches (the default) or runs only (Z_RLE).
enum class Coding { kMatches, kRuns };
// After the bytes given: more to come, a full flush (the output so far
// ends on a byte, joinable to another stream's), or the stream's end.
enum class Flush { kNone, kFull, kFinish };

class Deflater {
 public:
  Deflater();
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // A fresh stream at level coding so; false when it cannot be set up
  // (out of memory).
  bool start(int level, Coding coding);
  // Level 6 weighs a match against the one at the next byte only while it
  // is shorter than 16, and searches 128 earlier strings for each; this
  // weighs every match, with a quarter of the search after a match of 4
  // bytes or more and 192 strings otherwise. Other levels are left.
  void weighEveryMatch(int level);
  // The bytes the stream may refer back to before its first.
  bool prime(const uint8_t* dictionary, size_t bytes);
  // Deflates bytes into a scratch buffer that is reused, adding to counted
  // what comes out: only a trial's size matters, not its bytes.
  bool count(const uint8_t* data,
             size_t bytes,
             Flush flush,
             std::vector<uint8_t>& scratch,
             size_t& counted);
  // Output goes to out from its start: sized to the bound of inputBytes
  // (up to a limit), grown as needed; outputBytes() says how much came.
  void beginOutput(std::vector<uint8_t>& out, size_t inputBytes);
  bool put(const uint8_t* data,
           size_t bytes,
           Flush flush,
           std::vector<uint8_t>& out);
  size_t outputBytes(const std::vector<uint8_t>& out) const;

 private:
  struct End {
    void operator()(z_stream_s* z) const;
  };
  std::unique_ptr<z_stream_s, End> z;
  bool ready = false;
};

}  // namespace qzhost

#endif  // HOST_ENCODING_PNGDEFLATE_H_
