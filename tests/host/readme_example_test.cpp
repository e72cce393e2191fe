// The README's host example, compiled from README.md, on a good module and
// file and on everything that can return null or fail on the way.
#include <gtest/gtest.h>

#include "examples/SampleSet.h"
#include "tests/host/HostTestSupport.h"

namespace {

using qzhosttest::RunResult;
using qzhosttest::ScratchDir;

// The build passes both values in as macros, so the tests run the finished program through
// qzhosttest::run and judge it by its status, stdout and stderr.
const std::string kExample = QZBMP_README_EXAMPLE;
const std::string kExamples = QZBMP_EXAMPLES_DIR;

TEST(ReadmeHostExample, ReadsEverySample) {
  for (const qzsamples::Sample& sample : qzsamples::allSamples()) {
    SCOPED_TRACE(sample.name);
    const RunResult r = qzhosttest::run(
        kExample, {QZBMP_MODULE_PATH, kExamples + "/" + sample.name + ".bmp"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "47 x 32, 32 rows read\n");
    EXPECT_EQ(r.err, "");
  }
}

// Every step can fail: each must end in a message and a status, never a
// crash (a crash leaves status -1).
TEST(ReadmeHostExample, ChecksEveryPointerAndResult) {
  ScratchDir dir;
  qzhosttest::writeFile(dir.file("text.bmp"), {'h', 'e', 'l', 'l', 'o'});
  std::vector<uint8_t> cut = qzhosttest::readFile(kExamples + "/rgb24.bmp");
  // A row of 47 pixels at 3 bytes is 141 bytes, padded to 144, so 1000 bytes cover six whole rows
  // and 136 bytes of a seventh. The expected "0 rows read" shows that the first row the reader
  // delivers is among the lost ones.
  cut.resize(cut.size() - 1000);
  qzhosttest::writeFile(dir.file("cut.bmp"), cut);
  const std::string good = kExamples + "/rgb24.bmp";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // In the table 2 goes with missing arguments or an unusable module, and 1 with a bitmap that
    // cannot be opened or read to its end.
    int status;
    // A piece of text stderr must contain. An empty string leaves stderr unchecked, because
    // find("") returns 0, which is not npos.
    std::string err;
    std::string out;
  } cases[] = {
      {"no arguments", {}, 2, "usage: myhost MODULE FILE", ""},
      {"no module file", {dir.file("absent.so"), good}, 2, "absent.so", ""},
      {"not a library", {dir.file("text.bmp"), good}, 2, "text.bmp", ""},
      {"no factory",
       {QZBMP_FAKE_NO_FACTORY, good},
       2,
       "no image-file reader here",
       ""},
      {"no reader text",
       {QZBMP_FAKE_NULL_TEXT, good},
       2,
       "no image-file reader here",
       ""},
      {"another reader",
       {QZBMP_FAKE_WRONG_TEXT, good},
       2,
       "no image-file reader here",
       ""},
      {"no analyzer",
       {QZBMP_FAKE_NULL_ANALYZER, good},
       2,
       "no image-file reader here",
       ""},
      {"no such file",
       {QZBMP_MODULE_PATH, dir.file("absent.bmp")},
       1,
       "not a bitmap the reader opens",
       ""},
      {"not a bitmap",
       {QZBMP_MODULE_PATH, dir.file("text.bmp")},
       1,
       "not a bitmap the reader opens",
       ""},
      {"rows cut off",
       {QZBMP_MODULE_PATH, dir.file("cut.bmp")},
       1,
       "",
       "47 x 32, 0 rows read\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = qzhosttest::run(kExample, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Stdout is compared whole, so a failing run may print nothing there except the row count of
    // the cut file.
    EXPECT_EQ(r.out, c.out);
  }
}

}  // namespace
