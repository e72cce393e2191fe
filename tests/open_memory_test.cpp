// Memory follows the file: a header may declare far more pixels than the
// file holds, and opening it must not touch memory for them. Measured as
// peak RSS in a child process; sanitizer builds are skipped, their shadow
// memory would be measured instead.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "qzfiler/qzbmprd/BmpFileAnalyzer.h"
#include "tests/support/BmpBuilder.h"
#include "tests/support/Formats.h"
#include "tests/support/MemoryStream.h"

#if defined(__SANITIZE_ADDRESS__)
#define QZBMP_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define QZBMP_TEST_SANITIZED 1
#endif
#endif

namespace qztest {
namespace {

#if defined(QZBMP_TEST_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

long peakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Peak RSS that opening (and, when asked, reading row 0 of) the file adds
// to a fresh child process, in kB; -1 when the child failed.
long addedPeakRssKb(const std::vector<uint8_t>& file, bool readRow) {
  int fds[2];
  if (pipe(fds) != 0)
    return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    MemoryStream stream(file);
    qzbmp::BmpFileAnalyzer analyzer;
    std::unique_ptr<ImageFileReader> reader(analyzer.createReader(&stream));
    const long before = peakRssKb();
    long added = reader->open(0) == 1 ? 0 : -1000000;
    if (added == 0 && readRow) {
      // A row buffer of the largest declared size, untouched by the host.
      std::unique_ptr<unsigned char[]> row(new unsigned char[400000000]);
      reader->readRow(0, row.get());
    }
    added += peakRssKb() - before;
    const ssize_t ignored = write(fds[1], &added, sizeof added);
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  long added = -1;
  if (read(fds[0], &added, sizeof added) != sizeof added)
    added = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return added;
}

std::vector<uint8_t> headerOnly(BmpOptions o, uint32_t width, uint32_t height) {
  o.storedWidth = width;
  o.storedHeight = height;
  o.palette = std::vector<uint32_t>(o.bitCount <= 8 ? 2 : 0);
  return buildBmp(o, 1, 1, {});
}

TEST(OpenMemory, DeclaredPixelsTheFileCannotHoldCostNoMemory) {
  if (kSanitized)
    GTEST_SKIP() << "peak RSS is not meaningful under sanitizers";
  struct Case {
    const char* label;
    std::vector<uint8_t> file;
    bool readRow;
  };
  const Case cases[] = {
      {"one 32-bit row of 100 million pixels",
       headerOnly(formatOptions(32), 100000000, 1), false},
      {"the same, row 0 read", headerOnly(formatOptions(32), 100000000, 1),
       true},
      {"one 5-6-5 row of 100 million pixels, row 0 read",
       headerOnly(bitFieldOptions(16, 0xF800, 0x7E0, 0x1F), 100000000, 1),
       true},
      {"one RLE8 row of 100 million pixels, row 0 read",
       headerOnly(rleOptions(8), 100000000, 1), true},
      {"16384 x 16384 24-bit", headerOnly(formatOptions(24), 16384, 16384),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const long added = addedPeakRssKb(c.file, c.readRow);
    ASSERT_GE(added, 0);
    EXPECT_LT(added, 16 * 1024);
  }
}

}  // namespace
}  // namespace qztest
