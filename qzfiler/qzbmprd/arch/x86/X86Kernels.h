// The x86 kernels, each instruction set's in its own file, for
// RowKernels.cpp to put in the table: SSE2's in every x86-64 build, the
// later sets' where the processor has them.
#ifndef QZFILER_QZBMPRD_ARCH_X86_X86KERNELS_H_
#define QZFILER_QZBMPRD_ARCH_X86_X86KERNELS_H_

#include <cstdint>

#include "qzfiler/qzbmprd/RowKernels.h"

namespace qzbmp {
namespace x86 {

// Each sets the entries its instruction set improves on, for RLE8 (bitCount
// 8) or RLE4, over those of the sets before it.
void setRunKernelsAvx512(RunKernels& kernels, uint16_t bitCount);
// The same for uncompressed and bit-field rows of bitCount bits or format.
void setPixelRowsSse2(PixelRows& rows, uint16_t bitCount, PixelFormat format);
void setPixelRowsSsse3(PixelRows& rows, PixelFormat format);
void setPixelRowsAvx2(PixelRows& rows, uint16_t bitCount, PixelFormat format);

}  // namespace x86
}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_ARCH_X86_X86KERNELS_H_
