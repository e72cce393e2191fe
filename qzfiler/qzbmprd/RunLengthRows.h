// The run-length engine's state between rows.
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

// What the last rows said about the next one, which picks its kind of row
// (RunRow) and so its kernel.
struct RunRowHistory {
  // Rows to wait before a row counts as one of short fills again: 0 while
  // rows of short fills keep nearly all their codes in the short-fill
  // writers.
  int shortFillsWait = 0;
};

}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_RUNLENGTHROWS_H_
