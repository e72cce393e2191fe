// How run-length decoders tell fill runs from literal runs in their short
// codes: by mask or by branch, chosen from a row that measures how well a
// branch would guess the codes' kinds.
#ifndef QZFILER_QZBMPRD_RUNKINDS_H_
#define QZFILER_QZBMPRD_RUNKINDS_H_

#include <cstdint>

namespace qzbmp {

// Rows decoded per row that measures the codes' kinds.
constexpr uint32_t kMeasureEvery = 16;

// How the short-code loop tells fills from literal runs.
enum class CodeLoop {
  // By mask, with no branch on the code's kind: for kinds in no order a
  // branch predictor can follow.
  kSelect,
  // By a branch: for kinds in a regular order (fills only, or strict
  // alternation), where the branch is predicted and the input step is
  // known before the code's bytes are.
  kBranch,
  // kBranch, also counting how often a small history predictor would miss
  // the kind of fills and literal runs (escapes are not counted), to
  // choose the loop for the rows that follow.
  kMeasure,
};

// What a measuring row saw.
struct KindGuesses {
  uint32_t codes = 0;
  uint32_t misses = 0;
  // Last two kinds (bit 1 the older) and a two-bit counter for each.
  uint32_t history = 0;
  uint8_t counters[4] = {1, 1, 1, 1};

  void see(uint32_t literal) {
    uint8_t& k = counters[history];
    misses += (k >= 2 ? 1u : 0u) ^ literal;
    if (literal != 0)
      k = static_cast<uint8_t>(k < 3 ? k + 1 : 3);
    else
      k = static_cast<uint8_t>(k > 0 ? k - 1 : 0);
    history = ((history << 1) | literal) & 3;
    ++codes;
  }
};

// The loop for the next row: every kMeasureEvery rows one measures, and
// the rows after it take the loop that suits what it saw.
struct KindChoice {
  // 1 when the last measuring row's kinds looked unpredictable.
  int selectKinds = 0;
  // Rows until the next measuring row.
  uint32_t rowsToMeasure = 0;

  CodeLoop next() const {
    if (rowsToMeasure == 0)
      return CodeLoop::kMeasure;
    return selectKinds != 0 ? CodeLoop::kSelect : CodeLoop::kBranch;
  }
  void done(CodeLoop loop, const KindGuesses& guesses) {
    if (loop == CodeLoop::kMeasure) {
      // Measured on the benchmark's pictures, the select pays once this
      // predictor misses more than one code in five (the processor's own
      // predictor misses fewer); rows of a few codes are left to the
      // branch, whose misses there cost little.
      selectKinds =
          guesses.codes >= 32 && guesses.misses * 5 > guesses.codes ? 1 : 0;
      rowsToMeasure = kMeasureEvery;
    }
    --rowsToMeasure;
  }
};

// 1 when a row of width pixels took used code bytes for runs averaging 64
// pixels or more (two code bytes a run at least): few enough runs that
// writing each exactly costs less than a scratch row and its copy.
inline int hasLongRuns(uint32_t used, uint32_t width) {
  return uint64_t{used} * 32 <= width ? 1 : 0;
}

}  // namespace qzbmp

#endif  // QZFILER_QZBMPRD_RUNKINDS_H_
