// PNG's row filters (Sub, Up, Average, Paeth), in SSE2 where the build has
// it and scalar otherwise, the choice among them for one row, and the
// packing of index rows to their bit depth.
#ifndef HOST_ENCODING_PNGFILTERS_H_
#define HOST_ENCODING_PNGFILTERS_H_

#include <cstddef>
#include <cstdint>

namespace qzhost {

// Zero bytes before and after every row the filters read, so they take
// the pixel to the left and the row above without edge cases and vector
// loads may run past the end.
constexpr size_t kFilterPad = 16;

// PNG's filter types.
constexpr uint8_t kFilterNone = 0;
constexpr uint8_t kFilterPaeth = 4;

// The four filtered forms of a row (Sub, Up, Average, Paeth) into
// forms[0..3] and each form's sum of magnitudes, the unfiltered row's
// first; raw and above have kFilterPad readable bytes before them and
// after, and each form room for n rounded up to 16.
void filterForms(const uint8_t* raw,
                 const uint8_t* above,
                 size_t n,
                 unsigned bpp,
                 uint8_t* const forms[4],
                 uint64_t sums[5]);

// Filters one row into line with the filter whose bytes have the smallest
// sum of magnitudes, as libpng chooses: the filter type, then the bytes.
void filterLine(const uint8_t* row,
                const uint8_t* above,
                size_t pngRowBytes,
                unsigned bpp,
                uint8_t* const forms[4],
                uint8_t* line);

// Filters one row into line with Paeth, whatever the sums.
void paethLine(const uint8_t* row,
               const uint8_t* above,
               size_t pngRowBytes,
               unsigned bpp,
               uint8_t* const forms[4],
               uint8_t* line);

// Packs indices one a byte into PNG's depth, leftmost in the top bits;
// in place, since the packed row is never longer.
void packRow(uint8_t* row, size_t width, int depth);

}  // namespace qzhost

#endif  // HOST_ENCODING_PNGFILTERS_H_
