/*
 * Builds an image's kernel table in layers: baseline entries first, then setters for the
 * instruction sets that the build and the processor both offer. The setters work on the table
 * already filled, so the baseline has to come first.
 */
#include "qzfiler/qzbmprd/RowKernels.h"

#include "qzfiler/qzbmprd/VectorPaths.h"

#if defined(QZBMP_HAVE_SSE2)
#include "qzfiler/qzbmprd/arch/x86/X86Kernels.h"
#endif

namespace qzbmp {
namespace {

template <class Codec>
RunKernels baselineRunKernels() {
  RunKernels k;
  k.rows[kPlainRow] = {baselineLoop<Codec, RunTarget::kWide, true>,
                       RunTarget::kWide};
  // Must be filled even without short-fill writers: the engine picks this kind whenever
  // shortFillsWait is 0, as on an image's first row, and a null loop would leave it only the
  // checked loop.
  k.rows[kShortFillsRow] = k.rows[kPlainRow];
  // No blocks here, since their fixed 16- or 32-byte stores run past short fills; the target must
  // say kExact or decodeRunRow drops this loop.
  k.rows[kExactRow] = {baselineLoop<Codec, RunTarget::kExact, false>,
                       RunTarget::kExact};
  return k;
}

}  // namespace

RunKernels chooseRunKernels(uint16_t codecBits, const CpuFeatures& cpu) {
  RunKernels k = codecBits == 4 ? baselineRunKernels<Rle4Codec>()
                                : baselineRunKernels<Rle8Codec>();
#if defined(QZBMP_X86_KERNELS)
  if (cpu.avx512)
    x86::setRunKernelsAvx512(k, codecBits);
#else
  (void)cpu;
#endif
  return k;
}

PixelRows choosePixelRows(uint16_t bitCount,
                          PixelFormat format,
                          const CpuFeatures& cpu) {
  PixelRows rows = baselinePixelRows(bitCount, format);
#if defined(QZBMP_HAVE_SSE2)
  x86::setPixelRowsSse2(rows, bitCount, format);
#endif
#if defined(QZBMP_X86_KERNELS)
  if (cpu.ssse3 && bitCount > 8)
    x86::setPixelRowsSsse3(rows, format);
  if (cpu.avx2)
    x86::setPixelRowsAvx2(rows, bitCount, format);
#else
  (void)cpu;
#endif
  return rows;
}

RowKernels chooseRowKernels(const BmpHeader& header, const CpuFeatures& cpu) {
  // Only one half is filled; the other keeps its defaults, which for runs means null loops.
  RowKernels k;
  // The codes' compression picks the codec, not the bit count: RLE8 codes
  // may stand on a header of 4 bits and fewer.
  if (header.isRunLength())
    k.runs = chooseRunKernels(
        header.compression == uint32_t(Compression::kRle4) ? 4 : 8, cpu);
  else
    k.pixels = choosePixelRows(header.bitCount, header.pixelFormat, cpu);
  return k;
}

}  // namespace qzbmp
