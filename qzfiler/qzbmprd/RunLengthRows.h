// The run-length engine's state between rows, and the switch through which
// tests run every loop of it on the same inputs.
#ifndef QZFILER_QZBMPRD_RUNLENGTHROWS_H_
#define QZFILER_QZBMPRD_RUNLENGTHROWS_H_

#include <cstdint>

namespace qzbmp {

// A run that did not fit in its row, owed to the next one (RLE8 only).
struct CarriedRun {
  // Pixels still owed; 0 when nothing is carried.
  uint32_t count = 0;
  // The fill byte of a fill run; for a literal run, 1 when its pad byte is
  // still to be skipped after its last byte.
  uint32_t value = 0;
  // 1 fill run, 0 literal run.
  int isFill = 0;
};

// Which loops decode the rows. Every choice gives the same rows and the same
// stream calls; only tests set anything but kAll.
enum class RunLoops {
  // The checked loop alone, into the scratch row.
  kChecked,
  // The checked and the fast loop, without blocks of fills.
  kNoBlocks,
  // Every loop, into the scratch row unless the last row's runs were long,
  // by mask after a row whose runs' kinds came in random order, short
  // fills four to a shuffle where the processor has SSSE3, sixteen at a
  // time where it has AVX-512 (BW, VL).
  kAll,
  // As kAll without the shuffles.
  kNoShuffles,
  // As kAll with short fills shuffled in every row, and no AVX-512 path:
  // no groups, long fills of exact rows in 32-byte stores.
  kShuffles,
  // As kAll with short fills shuffled in every row, sixteen fills at a time
  // first where the processor has AVX-512 (BW, VL).
  kGroups,
  // The checked and the fast loop, straight into the caller's row, long
  // fills in 32-byte stores where the processor has AVX2, 64-byte ones
  // where it has AVX-512.
  kExactRows,
  // As kExactRows with the baseline writers only.
  kPlainExactRows,
  // Every loop, the fast one telling short runs' kinds apart by mask.
  kMask,
};
extern RunLoops runLoopsForTests;

}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_RUNLENGTHROWS_H_
