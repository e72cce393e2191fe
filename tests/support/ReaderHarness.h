// A bitmap reader on a recording memory stream, made by the analyzer as a
// host would make it, for tests of open, close and tags.
#ifndef TESTS_SUPPORT_READERHARNESS_H_
#define TESTS_SUPPORT_READERHARNESS_H_

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qzfiler/interfaces/ImageFileReader.h"
#include "qzfiler/qzbmprd/BmpFileAnalyzer.h"
#include "tests/support/MemoryStream.h"

namespace qztest {

// The stream calls as text ("read(14)=14", "seek(1,1)"), for readable
// comparisons of whole call sequences.
inline std::vector<std::string> describeAll(
    const std::vector<StreamCall>& calls) {
  std::vector<std::string> out;
  for (const StreamCall& c : calls)
    out.push_back(describe(c));
  return out;
}

struct ReaderHarness {
  explicit ReaderHarness(std::vector<uint8_t> bytes)
      : stream(std::move(bytes)), reader(analyzer.createReader(&stream)) {}

  int open() { return reader->open(0); }
  std::vector<std::string> calls() const { return describeAll(stream.calls()); }

  qzbmp::BmpFileAnalyzer analyzer;
  MemoryStream stream;
  // Declared last so that it is destroyed, and closes, before the stream.
  std::unique_ptr<ImageFileReader> reader;
};

// A tag cell filled with a pattern, to show that a query left it alone.
inline TagValue sentinelCell() {
  TagValue cell;
  std::memset(&cell, 0xA7, sizeof cell);
  return cell;
}

inline bool isSentinel(const TagValue& cell) {
  const TagValue fresh = sentinelCell();
  return std::memcmp(&cell, &fresh, sizeof cell) == 0;
}

}  // namespace qztest

#endif  // TESTS_SUPPORT_READERHARNESS_H_
