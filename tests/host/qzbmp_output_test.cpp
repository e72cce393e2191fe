// What qzbmp promises about its output, on real paths: devices, FIFOs,
// symlinks and hard links as OUT, OUT equal to IN, signals during a write,
// batch name clashes, -n, --partial, standard output that cannot be
// written, and memory that follows the bytes of the file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <png.h>

#include "examples/SampleSet.h"
#include "host/files/MemoryStream.h"
#include "host/files/ModuleLoader.h"
#include "host/reading/BitmapDecoder.h"
#include "host/reading/Reasons.h"
#include "tests/host/HostTestSupport.h"
#include "tests/support/BmpBuilder.h"

namespace {

using qzhosttest::RunResult;
using qzhosttest::ScratchDir;

const std::string kTool = QZBMP_TOOL_PATH;
const std::string kExamples = QZBMP_EXAMPLES_DIR;

RunResult qzbmp(const std::vector<std::string>& args,
                const std::string& stdinPath = "",
                const std::string& stdoutPath = "") {
  return qzhosttest::run(kTool, args, stdinPath, stdoutPath);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string sample(const std::string& name) {
  return kExamples + "/" + name + ".bmp";
}

struct stat statOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info;
}

// The PNG the tool writes for a sample into a regular file.
std::vector<uint8_t> referencePng(const std::string& name) {
  ScratchDir dir;
  const RunResult r = qzbmp({"convert", sample(name), dir.file("ref.png")});
  EXPECT_EQ(r.status, 0) << r.err;
  return qzhosttest::readFile(dir.file("ref.png"));
}

// ------------------------------------------------------------ output paths

// A copy of the null device: written through, still a device afterwards;
// a copy of the full device: the failed write is reported.
TEST(OutputPaths, DeviceNodesAreWrittenThroughNotReplaced) {
  ScratchDir dir;
  const std::string null = dir.file("null.png");
  const std::string full = dir.file("full.png");
  if (mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
      mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
    GTEST_SKIP() << "mknod needs root: " << std::strerror(errno);
  RunResult r = qzbmp({"convert", sample("rgb24"), null});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(S_ISCHR(statOf(null).st_mode));
  EXPECT_EQ(statOf(null).st_rdev, makedev(1, 3));

  r = qzbmp({"convert", sample("rgb24"), full});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "No space left on device")) << r.err;
  EXPECT_TRUE(S_ISCHR(statOf(full).st_mode));
  EXPECT_EQ(qzhosttest::listDir(dir.path()),
            (std::vector<std::string>{"full.png", "null.png"}));
}

TEST(OutputPaths, FifoIsWrittenToNotReplaced) {
  ScratchDir dir;
  const std::string fifo = dir.file("pipe.png");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<uint8_t> got;
  std::thread reader([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    uint8_t chunk[4096];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, chunk, sizeof chunk)) > 0)
      got.insert(got.end(), chunk, chunk + n);
    if (fd >= 0)
      ::close(fd);
  });
  const RunResult r = qzbmp({"convert", sample("pal-8bit"), fifo});
  reader.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(S_ISFIFO(statOf(fifo).st_mode));
  EXPECT_EQ(got, referencePng("pal-8bit"));

  // /dev/stdout is a link to a link whose text is no path when standard
  // output is a pipe.
  got.clear();
  std::thread again([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    uint8_t chunk[4096];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, chunk, sizeof chunk)) > 0)
      got.insert(got.end(), chunk, chunk + n);
    if (fd >= 0)
      ::close(fd);
  });
  const RunResult viaStdout =
      qzbmp({"convert", sample("pal-8bit"), "/dev/stdout", "--format", "png"},
            "", fifo);
  again.join();
  EXPECT_EQ(viaStdout.status, 0) << viaStdout.err;
  EXPECT_EQ(got, referencePng("pal-8bit"));
  EXPECT_EQ(qzhosttest::listDir(dir.path()),
            std::vector<std::string>{"pipe.png"});
}

TEST(OutputPaths, SymlinkIsFollowedAndItsTargetReplaced) {
  ScratchDir dir;
  ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
  qzhosttest::writeFile(dir.file("real/target.png"), {'o', 'l', 'd'});
  ASSERT_EQ(chmod(dir.file("real/target.png").c_str(), 0640), 0);
  ASSERT_EQ(symlink("real/target.png", dir.file("link.png").c_str()), 0);
  // A link to a link, and one whose target does not exist yet.
  ASSERT_EQ(symlink("link.png", dir.file("link2.png").c_str()), 0);
  ASSERT_EQ(symlink("real/new.png", dir.file("dangling.png").c_str()), 0);

  RunResult r = qzbmp({"convert", sample("rgb24"), dir.file("link2.png")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(S_ISLNK(statOf(dir.file("link.png")).st_mode));
  EXPECT_TRUE(S_ISLNK(statOf(dir.file("link2.png")).st_mode));
  EXPECT_EQ(qzhosttest::readFile(dir.file("real/target.png")),
            referencePng("rgb24"));
  EXPECT_EQ(statOf(dir.file("real/target.png")).st_mode & 07777, 0640u);

  r = qzbmp({"convert", sample("rgb24"), dir.file("dangling.png")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(S_ISLNK(statOf(dir.file("dangling.png")).st_mode));
  EXPECT_EQ(qzhosttest::readFile(dir.file("real/new.png")),
            referencePng("rgb24"));
  EXPECT_EQ(qzhosttest::listDir(dir.file("real")),
            (std::vector<std::string>{"new.png", "target.png"}));
}

TEST(OutputPaths, HardLinkedFileIsRewrittenForEveryName) {
  ScratchDir dir;
  qzhosttest::writeFile(dir.file("a.png"), {'o', 'l', 'd'});
  ASSERT_EQ(link(dir.file("a.png").c_str(), dir.file("b.png").c_str()), 0);
  const ino_t inode = statOf(dir.file("a.png")).st_ino;
  const RunResult r = qzbmp({"convert", sample("rle8"), dir.file("a.png")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(statOf(dir.file("a.png")).st_ino, inode);
  EXPECT_EQ(statOf(dir.file("b.png")).st_ino, inode);
  EXPECT_EQ(statOf(dir.file("a.png")).st_nlink, 2u);
  EXPECT_EQ(qzhosttest::readFile(dir.file("b.png")), referencePng("rle8"));
}

TEST(OutputPaths, ReplacedFileKeepsItsPermissionBits) {
  ScratchDir dir;
  qzhosttest::writeFile(dir.file("out.png"), {'o', 'l', 'd'});
  ASSERT_EQ(chmod(dir.file("out.png").c_str(), 0604), 0);
  const RunResult r = qzbmp({"convert", sample("rgb565"), dir.file("out.png")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(statOf(dir.file("out.png")).st_mode & 07777, 0604u);
  EXPECT_EQ(qzhosttest::readFile(dir.file("out.png")), referencePng("rgb565"));
  EXPECT_EQ(qzhosttest::listDir(dir.path()),
            std::vector<std::string>{"out.png"});
}

// A file its user may not write is refused as cp refuses it, whatever the
// directory allows: no rename over it, nothing left beside it. Root may
// write any file, as with cp; a file the user may write in a directory
// the user may not is written over in place, as cp does. The other user runs
// the tool through setpriv, so the test needs root for every case but the
// user's own file.
TEST(OutputPaths, FileTheUserMayNotWriteIsRefused) {
  const bool root = geteuid() == 0;
  const bool canSwitch = root && access("/usr/bin/setpriv", X_OK) == 0;
  if (root && !canSwitch)
    GTEST_SKIP() << "no setpriv to run the tool as another user";
  constexpr uid_t kOther = 65534;
  ScratchDir dir;
  // The other user must reach the scratch files.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string in = dir.file("in.bmp");
  qzhosttest::writeFile(in, qzhosttest::readFile(sample("rgb24")));
  ASSERT_EQ(chmod(in.c_str(), 0644), 0);
  struct Case {
    const char* name;
    mode_t dirMode;
    bool dirOwnedByUser;
    bool fileOwnedByUser;
    mode_t fileMode;
    bool viaSymlink;
    bool asRoot;  // run by root instead of the other user
    bool replaced;
  } cases[] = {
      {"own read-only file", 0755, true, true, 0444, false, false, false},
      {"root's file, world-writable sticky directory", 01777, false, false,
       0444, false, false, false},
      {"root's file, world-writable directory", 0777, false, false, 0444, false,
       false, false},
      {"root's 644 file, world-writable directory", 0777, false, false, 0644,
       false, false, false},
      {"own symlink to root's read-only file", 0777, false, false, 0444, true,
       false, false},
      {"root replacing a read-only file", 0755, false, false, 0444, false, true,
       true},
      // As cp: a writable file in a directory that takes no temporary file
      // is written over in place, the picture made first.
      {"own writable file, root's directory", 0755, false, true, 0644, false,
       false, true},
      {"root's world-writable file, root's directory", 0755, false, false, 0666,
       false, false, true},
      {"own symlink to a writable file, root's directory", 0755, false, true,
       0644, true, false, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool needsRoot = c.asRoot || !c.fileOwnedByUser || !c.dirOwnedByUser;
    if (!canSwitch && needsRoot)
      continue;
    const std::string sub = dir.file("d" + std::to_string(index++));
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    const std::string target = sub + "/keep.png";
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    qzhosttest::writeFile(target, old);
    const uid_t user = canSwitch ? kOther : geteuid();
    if (canSwitch && c.fileOwnedByUser) {
      ASSERT_EQ(chown(target.c_str(), user, user), 0);
    }
    ASSERT_EQ(chmod(target.c_str(), c.fileMode), 0);
    std::string out = target;
    if (c.viaSymlink) {
      out = sub + "/link.png";
      ASSERT_EQ(symlink("keep.png", out.c_str()), 0);
      if (canSwitch) {
        ASSERT_EQ(lchown(out.c_str(), user, user), 0);
      }
    }
    if (canSwitch && c.dirOwnedByUser) {
      ASSERT_EQ(chown(sub.c_str(), user, user), 0);
    }
    ASSERT_EQ(chmod(sub.c_str(), c.dirMode), 0);
    const std::vector<std::string> before = qzhosttest::listDir(sub);
    const struct stat was = statOf(target);

    RunResult r;
    if (canSwitch && !c.asRoot)
      r = qzhosttest::run("/usr/bin/setpriv",
                          {"--reuid=65534", "--regid=65534", "--clear-groups",
                           kTool, "convert", in, out});
    else
      r = qzbmp({"convert", in, out});
    EXPECT_EQ(qzhosttest::listDir(sub), before);
    if (c.replaced) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(qzhosttest::readFile(target), referencePng("rgb24"));
      EXPECT_EQ(statOf(target).st_mode & 07777, c.fileMode);
      // Written over where the directory takes no file of the user's.
      if (!c.asRoot) {
        EXPECT_EQ(statOf(target).st_ino, was.st_ino);
      }
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(
        contains(r.err, "cannot write " + target + ": Permission denied"))
        << r.err;
    EXPECT_EQ(qzhosttest::readFile(target), old);
    const struct stat now = statOf(target);
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_EQ(now.st_uid, was.st_uid);
    EXPECT_EQ(now.st_mode, was.st_mode);
  }
}

// The input is never the output, under its own name, through a symlink or
// through a hard link.
TEST(OutputPaths, InputIsNeverTheOutput) {
  ScratchDir dir;
  const std::vector<uint8_t> bytes = qzhosttest::readFile(sample("rgb24"));
  const std::string in = dir.file("a.bmp");
  qzhosttest::writeFile(in, bytes);
  ASSERT_EQ(symlink("a.bmp", dir.file("via-link.png").c_str()), 0);
  ASSERT_EQ(link(in.c_str(), dir.file("hard.png").c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"convert", in, in, "--format", "png"}, in},
      {{"convert", in, dir.file("via-link.png")}, dir.file("via-link.png")},
      {{"convert", in, dir.file("hard.png")}, dir.file("hard.png")},
      {{"convert", "-", dir.file("hard.png")}, dir.file("hard.png")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    const RunResult r = qzbmp(c.args, in);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, c.out + " is the input file")) << r.err;
    EXPECT_EQ(qzhosttest::readFile(in), bytes);
  }
  // A batch whose output name is the input's own.
  qzhosttest::writeFile(dir.file("pic.png"), bytes);
  const RunResult batch =
      qzbmp({"convert", dir.file("pic.png"), "-o", dir.path()});
  EXPECT_EQ(batch.status, 1);
  EXPECT_TRUE(contains(batch.err, dir.file("pic.png") + " is the input file"))
      << batch.err;
  EXPECT_EQ(qzhosttest::readFile(dir.file("pic.png")), bytes);
  EXPECT_EQ(qzhosttest::listDir(dir.path()),
            (std::vector<std::string>{"a.bmp", "hard.png", "pic.png",
                                      "via-link.png"}));
}

// ---------------------------------------------------------------- signals

// A noisy 24-bit picture large enough that writing its PNG takes a while.
std::string bigNoisyBitmap(const ScratchDir& dir) {
  qztest::Picture p(4096, 3072);
  uint32_t state = 12345;
  for (uint32_t& px : p.pixels) {
    state = state * 1103515245u + 12345u;
    px = state >> 8;
  }
  const std::string path = dir.file("in.bmp");
  qzhosttest::writeFile(path, qztest::buildBmp(qztest::BmpOptions(), p));
  return path;
}

// Waits up to a minute for a file in dir whose name matches; true once
// one is there.
template <class Match>
bool waitForFile(const std::string& dir, Match matches) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& name : qzhosttest::listDir(dir))
      if (matches(name))
        return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

TEST(Signals, InterruptedWriteLeavesNoTempFileAndExits128PlusSignal) {
  ScratchDir dir;
  const std::string in = bigNoisyBitmap(dir);
  const std::string out = dir.file("out.png");
  qzhosttest::writeFile(out, {'o', 'l', 'd'});
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const pid_t pid =
        qzhosttest::spawn(kTool, {"convert", in, out}, dir.file("err"));
    ASSERT_GT(pid, 0);
    // Wait for the temporary file beside OUT, then signal.
    ASSERT_TRUE(waitForFile(dir.path(), [](const std::string& name) {
      return name.rfind("out.png.", 0) == 0;
    })) << "no temporary file appeared";
    ASSERT_EQ(kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
    EXPECT_EQ(qzhosttest::listDir(dir.path()),
              (std::vector<std::string>{"err", "in.bmp", "out.png"}));
    EXPECT_EQ(qzhosttest::readFile(out), (std::vector<uint8_t>{'o', 'l', 'd'}));
  }
}

// A batch on several threads: a signal removes every temporary file being
// written, leaves the old outputs as they were and exits 128 + signal.
TEST(Signals, InterruptedParallelBatchLeavesNoTempFiles) {
  ScratchDir dir;
  const std::string big = bigNoisyBitmap(dir);
  const std::string out = dir.file("out");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  std::vector<std::string> args = {"convert", "-j4"};
  for (int i = 0; i < 6; ++i) {
    const std::string in = dir.file("in" + std::to_string(i) + ".bmp");
    ASSERT_EQ(link(big.c_str(), in.c_str()), 0);
    qzhosttest::writeFile(out + "/in" + std::to_string(i) + ".png",
                          {'o', 'l', 'd'});
    args.push_back(in);
  }
  args.insert(args.end(), {"-o", out});
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    const pid_t pid = qzhosttest::spawn(kTool, args, dir.file("err"));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitForFile(out, [](const std::string& name) {
      return name.find(".png.") != std::string::npos;
    })) << "no temporary file appeared";
    ASSERT_EQ(kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
    const std::vector<std::string> left = qzhosttest::listDir(out);
    EXPECT_EQ(left.size(), 6u);
    for (const std::string& name : left) {
      EXPECT_EQ(name.find(".png."), std::string::npos) << name;
      const std::vector<uint8_t> bytes = qzhosttest::readFile(out + "/" + name);
      // Old, or a complete new picture.
      if (bytes != std::vector<uint8_t>{'o', 'l', 'd'}) {
        qzhost::RgbaPicture back;
        EXPECT_TRUE(qzhosttest::readPng(out + "/" + name, back)) << name;
      }
    }
  }
}

// ------------------------------------------------------------ batch mode

TEST(Batch, ClashingOutputNamesFailTheLaterInput) {
  ScratchDir dir;
  ASSERT_EQ(mkdir(dir.file("d1").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("d2").c_str(), 0755), 0);
  const std::vector<uint8_t> first = qzhosttest::readFile(sample("rgb24"));
  qzhosttest::writeFile(dir.file("d1/x.bmp"), first);
  qzhosttest::writeFile(dir.file("d2/x.bmp"),
                        qzhosttest::readFile(sample("rle8")));
  qzhosttest::writeFile(dir.file("d2/x.dib"),
                        qzhosttest::readFile(sample("rle4")));
  const std::string out = dir.file("out/deeper");
  const RunResult r =
      qzbmp({"convert", dir.file("d1/x.bmp"), dir.file("d2/x.bmp"),
             dir.file("d2/x.dib"), "-o", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "converted 1, failed 2\n");
  for (const char* later : {"d2/x.bmp", "d2/x.dib"})
    EXPECT_TRUE(contains(r.err, dir.file(later) + ": its output " + out +
                                    "/x.png is also the output of " +
                                    dir.file("d1/x.bmp")))
        << r.err;
  EXPECT_EQ(qzhosttest::listDir(out), std::vector<std::string>{"x.png"});
  EXPECT_EQ(qzhosttest::readFile(out + "/x.png"), referencePng("rgb24"));
}

TEST(Batch, NoClobberLeavesExistingOutputsAlone) {
  ScratchDir dir;
  const std::string out = dir.file("out");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  qzhosttest::writeFile(out + "/rle8.png", {'o', 'l', 'd'});
  RunResult r =
      qzbmp({"convert", "-n", sample("rle8"), sample("rgb24"), "-o", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "converted 1, failed 0, 1 left alone\n");
  EXPECT_TRUE(contains(r.err, out + "/rle8.png exists; left alone (-n)"))
      << r.err;
  EXPECT_EQ(qzhosttest::readFile(out + "/rle8.png"),
            (std::vector<uint8_t>{'o', 'l', 'd'}));
  EXPECT_EQ(qzhosttest::readFile(out + "/rgb24.png"), referencePng("rgb24"));

  // IN OUT: the same switch, and without it the file is replaced.
  r = qzbmp({"convert", "--no-clobber", sample("rle8"), out + "/rle8.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(qzhosttest::readFile(out + "/rle8.png"),
            (std::vector<uint8_t>{'o', 'l', 'd'}));
  r = qzbmp({"convert", sample("rle8"), out + "/rle8.png"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(qzhosttest::readFile(out + "/rle8.png"), referencePng("rle8"));
}

// Many inputs, some failing, clashing, left alone or cut short: every -j
// gives the same messages in input order, the same closing count and exit
// status, and outputs of the same pixels, byte-identical from -j2 on (one
// thread deflates each picture in one call); the good files are complete.
TEST(Batch, EveryJobCountGivesTheSameFilesAndReport) {
  ScratchDir dir;
  std::vector<std::string> inputs;
  for (const char* name : {"rgb24", "rle8", "pal-8bit", "rgb565", "pal-1bit",
                           "topdown-24bit", "rle4", "pal-4bit"})
    inputs.push_back(sample(name));
  qzhosttest::writeFile(dir.file("broken.bmp"), {'B', 'M', 1, 2, 3});
  inputs.insert(inputs.begin() + 3, dir.file("broken.bmp"));
  std::vector<uint8_t> cut = qzhosttest::readFile(sample("rgb24"));
  cut.resize(cut.size() / 2);
  qzhosttest::writeFile(dir.file("cut.bmp"), cut);
  inputs.insert(inputs.begin() + 5, dir.file("cut.bmp"));
  ASSERT_EQ(mkdir(dir.file("again").c_str(), 0755), 0);
  qzhosttest::writeFile(dir.file("again/rle8.bmp"),
                        qzhosttest::readFile(sample("rle8")));
  inputs.push_back(dir.file("again/rle8.bmp"));
  // A big picture among them, deflated in strips while the others run.
  qzhosttest::writeFile(
      dir.file("big.bmp"),
      qztest::buildBmp(qztest::BmpOptions(), qztest::makePicture(900, 700, 4)));
  inputs.insert(inputs.begin() + 1, dir.file("big.bmp"));

  struct Run {
    RunResult result;
    std::map<std::string, std::vector<uint8_t>> files;
  };
  std::vector<Run> runs;
  for (const char* jobs : {"-j1", "-j2", "-j7", "-j16"}) {
    SCOPED_TRACE(jobs);
    const std::string out = dir.file(std::string("out") + jobs);
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    qzhosttest::writeFile(out + "/pal-4bit.png", {'o', 'l', 'd'});
    std::vector<std::string> args = {"convert", jobs, "-n"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    args.insert(args.end(), {"-o", out});
    Run run;
    run.result = qzbmp(args);
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.out, "converted 8, failed 3, 1 left alone\n");
    for (const std::string& name : qzhosttest::listDir(out))
      run.files[name] = qzhosttest::readFile(out + "/" + name);
    EXPECT_EQ(run.files.size(), 9u);
    EXPECT_EQ(run.files["pal-4bit.png"], (std::vector<uint8_t>{'o', 'l', 'd'}));
    for (const auto& file : run.files) {
      if (file.first == "pal-4bit.png")
        continue;
      qzhost::RgbaPicture back;
      EXPECT_TRUE(qzhosttest::readPng(out + "/" + file.first, back))
          << file.first;
    }
    // Every message names its input, in input order.
    size_t at = 0;
    for (const std::string& in :
         {dir.file("broken.bmp"), dir.file("cut.bmp"),
          out + "/pal-4bit.png exists", dir.file("again/rle8.bmp")}) {
      const size_t found = run.result.err.find(in, at);
      EXPECT_NE(found, std::string::npos) << in << " in\n" << run.result.err;
      at = found == std::string::npos ? at : found;
    }
    runs.push_back(std::move(run));
  }
  for (size_t i = 1; i < runs.size(); ++i) {
    if (i >= 2) {
      EXPECT_EQ(runs[i].files, runs[1].files);
    } else {
      ASSERT_EQ(runs[1].files.size(), runs[0].files.size());
      for (const auto& file : runs[0].files) {
        SCOPED_TRACE(file.first);
        qzhost::RgbaPicture one, two;
        if (!qzhosttest::readPng(dir.file("out-j1/" + file.first), one)) {
          EXPECT_EQ(runs[1].files[file.first], file.second);
          continue;
        }
        ASSERT_TRUE(qzhosttest::readPng(dir.file("out-j2/" + file.first), two));
        EXPECT_EQ(two.width, one.width);
        EXPECT_EQ(two.height, one.height);
        EXPECT_TRUE(two.rgba == one.rgba);
      }
    }
    // The messages differ only by the output directory's name.
    std::string err = runs[i].result.err;
    std::string want = runs[0].result.err;
    const std::string from = "out-j1", to[] = {"out-j2", "out-j7", "out-j16"};
    for (size_t k = want.find(from); k != std::string::npos;
         k = want.find(from, k + 1))
      want.replace(k, from.size(), to[i - 1]);
    EXPECT_EQ(err, want);
  }
}

// -------------------------------------------------------------- --partial

// The sample's picture as the reader delivers it, rows of RGBA.
std::vector<uint8_t> expectedOf(const std::string& name) {
  for (const qzsamples::Sample& s : qzsamples::allSamples())
    if (s.name == name)
      return qzsamples::expectedRgba(s);
  ADD_FAILURE() << "no sample " << name;
  return {};
}

TEST(Partial, WritesTheRowsPresentAndZeroSamplesForTheRest) {
  qzhost::ModuleLoader module;
  ASSERT_TRUE(module.load(QZBMP_MODULE_PATH)) << module.error();
  struct Case {
    const char* sample;
    size_t keep;  // bytes kept from the end of the file cut off
  } cases[] = {
      {"rgb24", 1},           {"rgb24", 47 * 3 * 9 + 5},
      {"topdown-24bit", 700}, {"rgb565", 96 * 5},
      {"pal-8bit", 48 * 20},  {"pal-1bit", 8 * 31},
      {"rle8", 100},          {"rle4", 40},
      {"topdown-8bit", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sample) + " less " + std::to_string(c.keep));
    ScratchDir dir;
    std::vector<uint8_t> bytes = qzhosttest::readFile(sample(c.sample));
    bytes.resize(bytes.size() - c.keep);
    const std::string in = dir.file("in.bmp");
    qzhosttest::writeFile(in, bytes);
    const std::string out = dir.file("out.png");

    RunResult r = qzbmp({"convert", in, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(qzhosttest::exists(out));

    r = qzbmp({"convert", "--partial", in, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "qzbmp: " + in + ": warning: ")) << r.err;
    EXPECT_TRUE(contains(r.err, " missing")) << r.err;
    qzhost::RgbaPicture got;
    ASSERT_TRUE(qzhosttest::readPng(out, got));
    const std::vector<uint8_t> want = expectedOf(c.sample);
    ASSERT_EQ(got.rgba.size(), want.size());

    // Which rows arrived, as the toolkit reads the same bytes.
    qzhost::MemoryStream stream(bytes);
    const qzhost::DecodeResult decoded =
        qzhost::decodeBitmap(module, stream, true);
    ASSERT_TRUE(decoded.isPartial()) << decoded.reason;
    const std::vector<qzhost::RowRange> missing = decoded.picture.missingRows();
    ASSERT_FALSE(missing.empty());
    EXPECT_TRUE(contains(r.err, qzhost::missingRowsText(missing, got.height)))
        << r.err;
    // Present rows are the intact file's; missing rows are zero samples
    // (palette entry 0, or black).
    uint8_t zero[4] = {0, 0, 0, 255};
    if (!decoded.picture.palette.empty())
      std::memcpy(zero, decoded.picture.palette.data(), 3);
    const size_t rowBytes = size_t{got.width} * 4;
    for (uint32_t y = 0; y < got.height; ++y) {
      const uint8_t* row = got.rgba.data() + y * rowBytes;
      if (decoded.picture.row(y) != nullptr) {
        EXPECT_EQ(0, std::memcmp(row, want.data() + y * rowBytes, rowBytes))
            << "row " << y;
        continue;
      }
      for (size_t x = 0; x < got.width; ++x)
        ASSERT_EQ(0, std::memcmp(row + 4 * x, zero, 4))
            << "row " << y << ", pixel " << x;
    }
    EXPECT_GT(decoded.picture.rowsPresent(), 0u);
  }
}

// A picture of which not one row arrived is no partial picture: refused
// before any pixel memory, with no file left.
TEST(Partial, NothingArrivedIsAFailureAndWritesNothing) {
  qztest::BmpOptions rle;
  rle.bitCount = 8;
  rle.compression = 1;
  std::vector<uint8_t> wide =
      qztest::buildBmp(qztest::BmpOptions(), 16580735, 64, {});
  wide.resize(32768);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* says;
  } cases[] = {
      {"a header of 16384 x 16384 pixels and nothing more",
       qztest::buildBmp(qztest::BmpOptions(), 16384, 16384, {}),
       "nothing of the picture arrived: the file is 54 bytes, its pixels "
       "start at byte 54"},
      {"32 KB of a picture of 16580735 x 64 pixels", wide,
       "nothing of the picture arrived: the file is 32768 bytes, its pixels "
       "start at byte 54"},
      {"run-length codes that never come", qztest::buildBmp(rle, 64, 64, {}),
       "nothing of the picture arrived: run-length data stops early: all 64 "
       "rows are missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string in = dir.file("in.bmp");
    qzhosttest::writeFile(in, c.bytes);
    const std::string out = dir.file("out.png");
    const RunResult r = qzbmp({"convert", "--partial", in, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qzbmp: " + in + ": " + c.says + "\n");
    EXPECT_EQ(qzhosttest::listDir(dir.path()),
              std::vector<std::string>{"in.bmp"});
  }
}

// The bytes of every PNG kind depend on the picture and the level alone:
// the same for -j 1, 2, 3 and 8 and for a process held to one CPU (whose
// default is one thread). Pictures of several strips, so threads share
// them out.
TEST(Bytes, TheSameForEveryThreadCountAndCpu) {
  ScratchDir dir;
  struct Kind {
    const char* name;
    qztest::BmpOptions options;
    uint32_t colours;
  } kinds[] = {
      {"1-bit", {}, 2},        {"4-bit", {}, 16}, {"8-bit", {}, 256},
      {"RLE8", {}, 200},       {"24-bit", {}, 0}, {"5-6-5", {}, 0},
      {"32-bit alpha", {}, 0},
  };
  kinds[0].options.bitCount = 1;
  kinds[1].options.bitCount = 4;
  kinds[2].options.bitCount = 8;
  kinds[3].options.bitCount = 8;
  kinds[3].options.compression = 1;
  kinds[5].options.bitCount = 16;
  kinds[5].options.compression = 3;
  kinds[5].options.redMask = 0xF800;
  kinds[5].options.greenMask = 0x07E0;
  kinds[5].options.blueMask = 0x001F;
  kinds[6].options.bitCount = 32;
  kinds[6].options.headerSize = 108;
  kinds[6].options.compression = 3;
  kinds[6].options.redMask = 0xFF0000;
  kinds[6].options.greenMask = 0xFF00;
  kinds[6].options.blueMask = 0xFF;
  kinds[6].options.alphaMask = 0xFF000000;
  const bool canPin = access("/usr/bin/taskset", X_OK) == 0;
  for (const Kind& k : kinds) {
    const std::string in = dir.file(std::string(k.name) + ".bmp");
    const qztest::Picture picture =
        k.options.compression == 1
            ? qztest::makeRunPicture(700, 900, k.colours, 3)
            : qztest::makePicture(700, 900, k.colours, 3);
    qzhosttest::writeFile(in, qztest::buildBmp(k.options, picture));
    for (const char* level : {"1", "6", "9"}) {
      SCOPED_TRACE(std::string(k.name) + ", level " + level);
      std::vector<uint8_t> first;
      for (const char* jobs : {"1", "2", "3", "8", "pinned"}) {
        SCOPED_TRACE(jobs);
        const std::string out = dir.file("out.png");
        RunResult r;
        if (std::string(jobs) != "pinned")
          r = qzbmp({"convert", "-j", jobs, "--level", level, in, out});
        else if (canPin)
          r = qzhosttest::run("/usr/bin/taskset", {"-c", "0", kTool, "convert",
                                                   "--level", level, in, out});
        else
          continue;
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<uint8_t> bytes = qzhosttest::readFile(out);
        if (first.empty())
          first = bytes;
        else
          EXPECT_TRUE(bytes == first) << "other bytes";
      }
    }
  }
}

// ------------------------------------------------------- standard output

TEST(StandardOutput, FailedWritesExitNonzero) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"help", {"--help"}},
      {"version", {"--version"}},
      {"info", {"info", sample("rgb24")}},
      {"info json", {"info", "--json", sample("rgb24")}},
      {"batch summary", {"convert", sample("rgb24"), "-o", dir.file("out")}},
      {"picture", {"convert", sample("rgb24"), "-", "--format", "ppm"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = qzbmp(c.args, "", "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "No space left on device")) << r.err;
  }
}

// ------------------------------------------------------- memory and time

class Memory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qzhosttest::underSanitizer())
      GTEST_SKIP() << "sanitizers inflate peak memory";
    qzhosttest::writeFile(dir.file("small.bmp"),
                          qzhosttest::readFile(sample("rgb24")));
    baseline = qzhosttest::peakRssKib(
        kTool, {"convert", dir.file("small.bmp"), dir.file("small.png")});
    ASSERT_GT(baseline, 0);
  }
  // Peak memory of a run above the baseline, KiB.
  long above(const std::vector<std::string>& args) {
    const long peak = qzhosttest::peakRssKib(kTool, args);
    EXPECT_GT(peak, 0);
    return peak - baseline;
  }
  ScratchDir dir;
  long baseline = 0;
};

std::vector<uint8_t> declaring(uint32_t width,
                               uint32_t height,
                               uint16_t bitCount,
                               size_t length) {
  qztest::BmpOptions o;
  o.bitCount = bitCount;
  o.storedWidth = width;
  o.storedHeight = height;
  std::vector<uint8_t> bytes = qztest::buildBmp(o, 1, 1, {0, 0, 0, 0});
  bytes.resize(length, 0);
  return bytes;
}

TEST_F(Memory, FollowsTheBytesPresentNotTheDeclaredSize) {
  constexpr long kLimitKib = 16 * 1024;
  qzhosttest::writeFile(dir.file("wide.bmp"), declaring(16384, 16384, 24, 70));
  qzhosttest::writeFile(dir.file("row.bmp"), declaring(100000000, 1, 32, 54));
  for (const char* name : {"wide.bmp", "row.bmp"}) {
    SCOPED_TRACE(name);
    const std::string in = dir.file(name);
    EXPECT_LT(above({"convert", in, dir.file("x.png")}), kLimitKib);
    EXPECT_LT(above({"info", in}), kLimitKib);
    const RunResult r = qzbmp({"info", in});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // With --partial the picture is written, all zero samples, from one row
  // buffer: the 48 MB of missing rows are never kept.
  qzhosttest::writeFile(dir.file("partial.bmp"), declaring(4096, 4096, 24, 70));
  EXPECT_LT(above({"convert", "--partial", dir.file("partial.bmp"),
                   dir.file("partial.png")}),
            kLimitKib);
  // The measurement sees a picture that is really there: 3000 × 3000
  // 5-6-5 rows, which the reader delivers bottom row first, kept as RGB for
  // the PNG writer are 27 MB.
  qztest::BmpOptions bitFields;
  bitFields.bitCount = 16;
  bitFields.compression = 3;
  bitFields.redMask = 0xF800;
  bitFields.greenMask = 0x07E0;
  bitFields.blueMask = 0x001F;
  qzhosttest::writeFile(
      dir.file("real.bmp"),
      qztest::buildBmp(bitFields, qztest::makePicture(3000, 3000, 0)));
  EXPECT_GT(above({"convert", dir.file("real.bmp"), dir.file("real.png")}),
            20 * 1024);
}

// --partial on rows of 100,000,000 run-length indices cut off in the first
// row: the picture keeps one such row (100 MB) and the PNG writer needs a
// few more in flight, whatever the threads, not several a thread (this
// took 1.5 GB at -j1 and 5 GB at -j4 once).
TEST_F(Memory, PartialWideRowsTakeAFewRowsWhateverTheThreads) {
  constexpr long kRowKib = 100000000 / 1024;
  qztest::BmpOptions rle;
  rle.bitCount = 8;
  rle.compression = 1;
  rle.storedWidth = 100000000;
  rle.storedHeight = 10;
  // Two runs, then the file ends.
  qzhosttest::writeFile(dir.file("wide.bmp"),
                        qztest::buildBmp(rle, 1, 1, {0xFF, 5, 0xFF, 7}));
  for (const char* jobs : {"-j1", "-j4"}) {
    SCOPED_TRACE(jobs);
    const long kib = above({"convert", "--partial", jobs, dir.file("wide.bmp"),
                            dir.file("wide.png")});
    EXPECT_LT(kib, 4 * kRowKib);
    // Wider than libpng reads by default: the header is checked by hand.
    const std::vector<uint8_t> png = qzhosttest::readFile(dir.file("wide.png"));
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(0, std::memcmp(png.data() + 12, "IHDR", 4));
    EXPECT_EQ(uint32_t{png[16]} << 24 | uint32_t{png[17]} << 16 |
                  uint32_t{png[18]} << 8 | png[19],
              100000000u);
    EXPECT_EQ(png[25], PNG_COLOR_TYPE_PALETTE);
  }
}

// Under limits of address space from too little to start up to enough,
// every allocation that fails ends as "not enough memory" with exit 1 and
// nothing left beside the output, never as an abort; -j 4 deflates in
// threads that must not need memory of their own to start a strip.
TEST_F(Memory, LimitsEndAsNotEnoughMemoryAndLeaveNoFile) {
  if (access("/usr/bin/prlimit", X_OK) != 0)
    GTEST_SKIP() << "no prlimit";
  qztest::Picture p(2000, 1500);
  uint32_t state = 777;
  for (uint32_t& px : p.pixels) {
    state = state * 1103515245u + 12345u;
    px = state >> 8;
  }
  const std::string in = dir.file("noise.bmp");
  qzhosttest::writeFile(in, qztest::buildBmp(qztest::BmpOptions(), p));
  const auto limited = [&](long kib, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--as=" + std::to_string(kib * 1024),
                                    kTool};
    all.insert(all.end(), args.begin(), args.end());
    return qzhosttest::run("/usr/bin/prlimit", all);
  };
  // The least address space in which the tool reads the header: below it
  // the program or the module cannot even be mapped.
  long low = 1024;
  long high = 1024 * 1024;
  while (high - low > 64) {
    const long mid = (low + high) / 2;
    (limited(mid, {"info", in}).status == 0 ? high : low) = mid;
  }
  constexpr long kStepKib = 100;
  constexpr int kRuns = 400;
  std::atomic<int> next{0};
  std::atomic<int> converted{0};
  std::mutex reportLock;
  const auto work = [&] {
    for (int i; (i = next++) < kRuns;) {
      const long kib = high + i * kStepKib;
      const std::string out = dir.file("out" + std::to_string(i));
      if (mkdir(out.c_str(), 0755) != 0)
        continue;
      const RunResult r =
          limited(kib, {"convert", "-j4", in, out + "/out.png"});
      const std::vector<std::string> left = qzhosttest::listDir(out);
      std::lock_guard<std::mutex> hold(reportLock);
      SCOPED_TRACE(std::to_string(kib) + " KiB");
      if (r.status == 0) {
        ++converted;
        EXPECT_EQ(left, std::vector<std::string>{"out.png"});
      } else {
        EXPECT_EQ(r.status, 1) << r.err;
        // Also the reader's refusal of a header the host reads as valid,
        // which only memory explains.
        EXPECT_TRUE(contains(r.err, "not enough memory")) << r.err;
        EXPECT_TRUE(left.empty()) << left.front();
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back(work);
  for (std::thread& t : threads)
    t.join();
  // The range reaches limits that are enough.
  EXPECT_GT(converted.load(), 0);
}

// Each allocation of a run in turn fails, as malloc fails when memory runs
// out: the tool reports it (exit 1 naming memory, or 2 when the module
// itself cannot be mapped), never aborts, and leaves no file of the output.
// Containers in the command line, the names and the reports throw where
// the module's and the decoder's buffers answer null; both must end here.
TEST_F(Memory, EachFailingAllocationEndsAsAReportedFailure) {
  qztest::Picture p(300, 200);
  uint32_t state = 99;
  for (uint32_t& px : p.pixels) {
    state = state * 1103515245u + 12345u;
    px = state >> 8;
  }
  const std::string in = dir.file("noise.bmp");
  qzhosttest::writeFile(in, qztest::buildBmp(qztest::BmpOptions(), p));
  const std::string second = dir.file("second.bmp");
  qzhosttest::writeFile(second, qzhosttest::readFile(in));
  const std::string mark = dir.file("failed");
  const std::string out = dir.file("out");
  const struct {
    std::vector<std::string> args;
    size_t pictures;  // written by a whole run
  } commands[] = {
      {{"info", in}, 0},
      {{"info", "--json", in}, 0},
      {{"convert", "-j1", in, out + "/out.png"}, 1},
      {{"convert", "-j4", in, second, "-o", out + "/"}, 2},
  };
  for (const auto& command : commands) {
    const std::vector<std::string>& args = command.args;
    SCOPED_TRACE(args[0] + " " + args[1]);
    long failed = 0;
    for (long n = 1; n < 5000; ++n) {
      unlink(mark.c_str());
      ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
      const RunResult r = qzhosttest::runWithEnv(
          kTool, args,
          {"LD_PRELOAD=" + std::string(QZBMP_FAILING_ALLOCATION),
           "QZ_FAIL_ALLOCATION=" + std::to_string(n),
           "QZ_FAILED_MARK=" + mark});
      const bool injected = access(mark.c_str(), F_OK) == 0;
      SCOPED_TRACE("allocation " + std::to_string(n) + ", exit " +
                   std::to_string(r.status) + ": " + r.err);
      // What is left is whole pictures, never a temporary file.
      size_t pictures = 0;
      for (const std::string& name : qzhosttest::listDir(out)) {
        qzhost::RgbaPicture back;
        EXPECT_TRUE(qzhosttest::readPng(out + "/" + name, back)) << name;
        pictures += back.width == 300 ? 1 : 0;
        ASSERT_EQ(unlink((out + "/" + name).c_str()), 0);
      }
      ASSERT_EQ(rmdir(out.c_str()), 0);
      if (!injected) {
        // Past the run's last allocation: it ran whole.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(pictures, command.pictures);
        break;
      }
      ++failed;
      ASSERT_NE(r.status, -1) << "died of a signal: " << r.err;
      // Status 0: an allocation whose failure has a way round (fewer
      // threads, a smaller strip).
      if (r.status == 2) {
        EXPECT_TRUE(contains(r.err, "cannot load")) << r.err;
      } else if (r.status != 0) {
        EXPECT_TRUE(r.status == 1 && (contains(r.err, "memory") ||
                                      contains(r.err, "Cannot allocate")))
            << r.status << " " << r.err;
      }
    }
    EXPECT_GT(failed, 20);
  }
}

// Rows the reader delivers top row first are encoded as they arrive, with
// one thread or many: a few rows, whatever the height.
// Rows delivered bottom row first are kept in their decoded form, one byte
// an index.
TEST_F(Memory, TopFirstRowsStreamBottomFirstRowsKeepTheirDecodedForm) {
  constexpr long kFewRowsKib = 16 * 1024;
  // Built in scopes of their own: the measuring child starts as a copy of
  // this process.
  qzhosttest::writeFile(dir.file("tall.bmp"),
                        qztest::buildBmp(qztest::BmpOptions(),
                                         qztest::makePicture(2048, 6000, 3)));
  for (const char* jobs : {"-j1", "-j8"}) {
    SCOPED_TRACE(jobs);
    const long kib =
        above({"convert", jobs, dir.file("tall.bmp"), dir.file("tall.png")});
    EXPECT_LT(kib, kFewRowsKib);
    qzhost::RgbaPicture back;
    ASSERT_TRUE(qzhosttest::readPng(dir.file("tall.png"), back));
    EXPECT_EQ(back.height, 6000u);
  }
  // 4096 × 4096 run-length indices: 16 MiB kept, a few rows beside them.
  qztest::BmpOptions rle;
  rle.bitCount = 8;
  rle.compression = 1;
  qzhosttest::writeFile(
      dir.file("rle.bmp"),
      qztest::buildBmp(rle, qztest::makeRunPicture(4096, 4096, 5)));
  const long kib =
      above({"convert", "-j2", dir.file("rle.bmp"), dir.file("rle.png")});
  EXPECT_GT(kib, 15 * 1024);
  EXPECT_LT(kib, 16 * 1024 + kFewRowsKib);
}

}  // namespace
