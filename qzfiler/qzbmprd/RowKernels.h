// The row kernels of one image, chosen at open from the image's format and
// the processor's features: what writes its pixels, apart from the
// grammar that reads its codes and headers. Tests force a kernel by
// setting an entry.
#ifndef QZFILER_QZBMPRD_ROWKERNELS_H_
#define QZFILER_QZBMPRD_ROWKERNELS_H_

#include <cstdint>

#include "qzfiler/qzbmprd/BmpHeader.h"
#include "qzfiler/qzbmprd/CpuFeatures.h"
#include "qzfiler/qzbmprd/PixelConvert.h"
#include "qzfiler/qzbmprd/RunLoops.h"
#include "qzfiler/qzbmprd/RunWriters.h"

namespace qzbmp {

// The kinds of run-length row the engine tells apart.
enum RunRow : uint8_t {
  // None of the others.
  kPlainRow,
  // Nearly all short fills, as told by the rows before (while rows keep
  // earning it).
  kShortFillsRow,
  // A row too wide for the scratch row, written in the caller's row.
  kExactRow,
  kRunRows
};

// How a run-length row of one kind is decoded: its fast loop (none: the
// checked loop alone) and where its pixels go. A kWide row is written in
// the scratch row and copied; loop must then be a kWide one, and a kExact
// loop for a kExact row.
struct RunRowKernel {
  RunLoop loop = nullptr;
  RunTarget target = RunTarget::kWide;
  // The loop also takes short fills on to the row's end, so it runs past
  // its precondition; other loops are not called then.
  bool toRowEnd = false;
};

struct RunKernels {
  RunRowKernel rows[kRunRows];
};

// The kernels for RLE8 (codecBits 8) or RLE4 (4) rows on a processor with
// cpu.
RunKernels chooseRunKernels(uint16_t codecBits, const CpuFeatures& cpu);

// The kernels of uncompressed and bit-field rows of bitCount bits (2 and
// 4: indices) or of format.
PixelRows choosePixelRows(uint16_t bitCount,
                          PixelFormat format,
                          const CpuFeatures& cpu);

struct RowKernels {
  PixelRows pixels;
  RunKernels runs;
};

// The kernels for an image with header on a processor with cpu.
RowKernels chooseRowKernels(const BmpHeader& header, const CpuFeatures& cpu);

}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_ROWKERNELS_H_
