// The progress line of qzbmp convert as a user sees it: standard error on
// a pseudo-terminal of its own (the tool's controlling terminal), the rows
// of a large picture counted there, the line ended on success, on failure
// and on Ctrl-C typed at that terminal, and nothing drawn for small
// pictures, for --quiet and --json, or off a terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/HostTestSupport.h"
#include "tests/support/BmpBuilder.h"

namespace {

using qzhosttest::ScratchDir;

const std::string kTool = QZBMP_TOOL_PATH;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct TerminalRun {
  int status = -1;       // exit status, or -1 when the tool did not exit
  std::string terminal;  // what the tool wrote to its terminal
};

// Runs the tool with standard error on a new pseudo-terminal that is its
// controlling terminal (echo off, so only the tool's bytes come back),
// standard input from /dev/null and standard output to outFd. interruptOn,
// when not empty: once the terminal shows it, Ctrl-C is typed there.
TerminalRun runOnTerminal(const std::vector<std::string>& args,
                          int outFd,
                          const std::string& interruptOn = "") {
  TerminalRun result;
  std::vector<std::string> words = {kTool};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(&word[0]);
  argv.push_back(nullptr);

  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
    return result;
  termios modes{};
  tcgetattr(slave, &modes);
  modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(slave, TCSANOW, &modes);
  const int devNull = open("/dev/null", O_RDONLY);
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(devNull, 0);
    dup2(outFd, 1);
    dup2(slave, 2);
    close(master);
    execv(kTool.c_str(), argv.data());
    _exit(127);
  }
  close(slave);
  close(devNull);
  bool typed = interruptOn.empty();
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    // EIO: the tool's end closed the terminal's last other side.
    if (got <= 0)
      break;
    result.terminal.append(buffer, static_cast<size_t>(got));
    if (!typed && contains(result.terminal, interruptOn)) {
      const char ctrlC = '\003';
      typed = write(master, &ctrlC, 1) == 1;
    }
  }
  close(master);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    result.status = WEXITSTATUS(status);
  return result;
}

// The text after the last erase of the line ("\r\033[K"): the line as it
// was drawn last, and whatever followed it.
std::string afterLastDraw(const std::string& terminal) {
  const size_t at = terminal.rfind("\r\033[K");
  return at == std::string::npos ? terminal : terminal.substr(at + 4);
}

// 1-bit pictures: 16 Mi pixels take half a megabyte a thousand rows.
std::vector<uint8_t> bilevel(uint32_t width, uint32_t height) {
  qztest::BmpOptions o;
  o.bitCount = 1;
  return qztest::buildBmp(o, qztest::makePicture(width, height, 2));
}

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 4096 × 4096: the smallest square with a rows count; 4095 rows: one
    // row short of it.
    qzhosttest::writeFile(big, bilevel(4096, 4096));
    qzhosttest::writeFile(small, bilevel(4096, 4095));
    std::vector<uint8_t> cut = bilevel(4096, 4096);
    cut.resize(cut.size() / 2);
    qzhosttest::writeFile(half, cut);
  }
  void TearDown() override {
    if (outFd >= 0)
      close(outFd);
  }
  // Standard output for the next run: an empty file.
  int freshStdout() {
    if (outFd >= 0)
      close(outFd);
    outFd =
        open(dir.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    return outFd;
  }
  std::string standardOutput() const {
    const std::vector<uint8_t> bytes = qzhosttest::readFile(dir.file("stdout"));
    return std::string(bytes.begin(), bytes.end());
  }

  ScratchDir dir;
  const std::string big = dir.file("big.bmp");
  const std::string small = dir.file("small.bmp");
  const std::string half = dir.file("half.bmp");
  int outFd = -1;
};

const char kFullBar[] = "[##############################]";

// IN OUT: the rows counted from 0 to all of them, the line ended with a
// newline and left in view, the picture written.
TEST_F(ProgressTest, ALargePictureCountsItsRowsOnTheTerminal) {
  const TerminalRun r =
      runOnTerminal({"convert", big, dir.file("big.png")}, freshStdout());
  ASSERT_EQ(r.status, 0) << r.terminal;
  EXPECT_TRUE(contains(r.terminal, "] 0/4096 rows")) << r.terminal;
  EXPECT_EQ(afterLastDraw(r.terminal),
            std::string(kFullBar) + " 4096/4096 rows\r\n");
  // Redrawn as the rows go, not only at the ends.
  size_t draws = 0;
  for (size_t at = 0; (at = r.terminal.find(" rows", at)) != std::string::npos;
       ++at)
    ++draws;
  EXPECT_GT(draws, 10u) << r.terminal;
  qzhosttest::PngHeader header;
  EXPECT_TRUE(qzhosttest::readPngHeader(dir.file("big.png"), header));
  EXPECT_EQ(standardOutput(), "");
}

// What is drawn, and what follows the line, for each way a conversion
// goes; nothing at all where no line belongs.
TEST_F(ProgressTest, TheLineEndsBeforeWhatFollowsIt) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    // The line's last drawing and what follows it; "" for no line.
    std::string last;
  };
  const std::string png = dir.file("o.png");
  const std::vector<Case> cases = {
      {"a picture one row short of the threshold",
       {"convert", small, png},
       0,
       ""},
      {"--quiet", {"convert", "-q", big, png}, 0, ""},
      {"--json", {"convert", "--json", big, png}, 0, ""},
      {"a file too short: refused before any row",
       {"convert", half, png},
       1,
       "[..............................] 0/4096 rows\r\nqzbmp: " + half + ": "},
      {"--partial: every row, then the warning",
       {"convert", "--partial", half, png},
       1,
       std::string(kFullBar) + " 4096/4096 rows\r\nqzbmp: " + half +
           ": warning: "},
      {"standard output",
       {"convert", big, "-"},
       0,
       std::string(kFullBar) + " 4096/4096 rows\r\n"},
      {"a batch of one: the files' bar and the rows",
       {"convert", big, "-o", dir.file("out")},
       0,
       std::string(kFullBar) + " 1/1 \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TerminalRun r = runOnTerminal(c.args, freshStdout());
    EXPECT_EQ(r.status, c.status) << r.terminal;
    if (c.last.empty()) {
      EXPECT_EQ(r.terminal.find("\033[K"), std::string::npos) << r.terminal;
      EXPECT_FALSE(contains(r.terminal, " rows")) << r.terminal;
    } else {
      const std::string last = afterLastDraw(r.terminal);
      EXPECT_EQ(last.substr(0, c.last.size()), c.last) << r.terminal;
      // The message, if any, is one line of its own.
      const std::string rest =
          last.substr(std::min(c.last.size(), last.size()));
      if (!rest.empty()) {
        EXPECT_EQ(rest.find("\r\n"), rest.size() - 2) << last;
      }
    }
  }
  // --json still reports on standard output; the batch counts its file.
  runOnTerminal({"convert", "--json", big, png}, freshStdout());
  EXPECT_TRUE(contains(standardOutput(), "\"status\": \"converted\""))
      << standardOutput();
  const TerminalRun batch =
      runOnTerminal({"convert", big, "-o", dir.file("out")}, freshStdout());
  EXPECT_TRUE(contains(batch.terminal, "] 0/1 big.bmp 4096/4096 rows"))
      << batch.terminal;
  EXPECT_EQ(standardOutput(), "converted 1, failed 0\n");
}

// A batch run one file at a time counts the rows of its large files only.
TEST_F(ProgressTest, ABatchCountsTheRowsOfItsLargeFiles) {
  const TerminalRun r = runOnTerminal(
      {"convert", "-j", "1", big, small, "-o", dir.file("out")}, freshStdout());
  ASSERT_EQ(r.status, 0) << r.terminal;
  EXPECT_TRUE(contains(r.terminal, "] 0/2 big.bmp 4096/4096 rows"))
      << r.terminal;
  EXPECT_TRUE(contains(r.terminal, "] 1/2 small.bmp\r")) << r.terminal;
  EXPECT_FALSE(contains(r.terminal, "small.bmp 0/")) << r.terminal;
  EXPECT_EQ(afterLastDraw(r.terminal), std::string(kFullBar) + " 2/2 \r\n");
}

// Ctrl-C while the rows are being written ends the line before the tool
// exits, so the shell's prompt starts on a line of its own. Standard
// output is a pipe nobody reads: the tool waits on it mid-picture until
// the signal comes, whatever the machine's speed.
TEST_F(ProgressTest, CtrlCEndsTheRowsLine) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const TerminalRun r = runOnTerminal({"convert", "--format", "ppm", big, "-"},
                                      pipeEnds[1], " rows");
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  EXPECT_EQ(r.status, 128 + SIGINT) << r.terminal;
  const std::string last = afterLastDraw(r.terminal);
  ASSERT_GE(last.size(), 7u) << r.terminal;
  EXPECT_EQ(last.substr(last.size() - 7), " rows\r\n") << r.terminal;
  EXPECT_LT(last.find("/4096 rows"), last.size()) << r.terminal;
  // The picture was not done: the count stopped short of it.
  EXPECT_FALSE(contains(r.terminal, "4096/4096")) << r.terminal;
}

// Off a terminal nothing is drawn, however large the picture.
TEST_F(ProgressTest, NoLineOffATerminal) {
  const qzhosttest::RunResult r =
      qzhosttest::run(kTool, {"convert", big, dir.file("b.png")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

}  // namespace
