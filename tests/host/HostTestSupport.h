// Helpers of the host tests: reading PNG and Netpbm files back, running the
// qzbmp command, scratch directories.
#ifndef TESTS_HOST_HOSTTESTSUPPORT_H_
#define TESTS_HOST_HOSTTESTSUPPORT_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "host/reading/BitmapDecoder.h"
#include "host/reading/Picture.h"

namespace qzhosttest {

// Reads a PNG with libpng, expanded to 8-bit RGBA; false when it cannot.
bool readPng(const std::string& path, qzhost::RgbaPicture& out);

// The open decoder's whole picture as RGBA, its rows handed over as how
// says; out's memory is reused.
bool readRgba(qzhost::BitmapDecoder& decoder,
              qzhost::RgbaPicture& out,
              qzhost::Transfer how = qzhost::Transfer::kRows);

// What libpng reads of a PNG before its rows: PNG_COLOR_TYPE_*, bit
// depth, PLTE entries, pHYs, iCCP, and whatever libpng warned of (a
// profile it rejects is a warning).
struct PngHeader {
  int colorType = -1;
  int bitDepth = 0;
  int paletteEntries = 0;
  bool hasResolution = false;
  uint32_t xPixelsPerUnit = 0;
  uint32_t yPixelsPerUnit = 0;
  int resolutionUnit = -1;
  bool hasProfile = false;
  std::string profileName;
  int profileCompression = -1;
  std::vector<uint8_t> profile;
  std::vector<std::string> warnings;
};
bool readPngHeader(const std::string& path, PngHeader& out);

std::vector<uint8_t> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
bool exists(const std::string& path);
// Names in a directory, "." and ".." left out, sorted.
std::vector<std::string> listDir(const std::string& dir);

// A fresh directory removed with its contents at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& path() const { return dir; }
  std::string file(const std::string& name) const { return dir + "/" + name; }

 private:
  std::string dir;
};

struct RunResult {
  int status = -1;  // exit status, or -1 when the program did not exit
  std::string out;
  std::string err;
};

// Runs program with args; stdinPath, when given, becomes standard input,
// stdoutPath standard output (out stays empty then).
RunResult run(const std::string& program,
              const std::vector<std::string>& args,
              const std::string& stdinPath = "",
              const std::string& stdoutPath = "");

// run() with environment entries "NAME=value" set over this process's own
// (an entry replaces one of the same name).
RunResult runWithEnv(const std::string& program,
                     const std::vector<std::string>& args,
                     const std::vector<std::string>& env,
                     const std::string& stdinPath = "",
                     const std::string& stdoutPath = "");

// Starts program with args, standard input from /dev/null and both output
// streams into errPath; the caller waits for the process.
int spawn(const std::string& program,
          const std::vector<std::string>& args,
          const std::string& errPath);

// Peak resident memory of program run with args, in KiB: a child runs it
// and reports getrusage(RUSAGE_CHILDREN), so nothing else the test ran
// counts. -1 when it could not be measured.
long peakRssKib(const std::string& program,
                const std::vector<std::string>& args);

// Sanitizers inflate memory: measured limits do not apply under them.
bool underSanitizer();

// The chunks of a PNG in file order: type and data.
struct PngChunk {
  std::string type;
  std::vector<uint8_t> data;
};
std::vector<PngChunk> pngChunks(const std::vector<uint8_t>& png);

// Rewrites one byte of a file in a loop from another thread, first and
// second in turn, until it is destroyed: a file that changes under its
// readers.
class ByteRewriter {
 public:
  ByteRewriter(const std::string& path, long at, uint8_t first, uint8_t second);
  ~ByteRewriter();
  ByteRewriter(const ByteRewriter&) = delete;
  ByteRewriter& operator=(const ByteRewriter&) = delete;
  // Whether the file opened for writing.
  bool isRunning() const { return fd >= 0; }

 private:
  int fd = -1;
  std::atomic<bool> stop{false};
  std::thread thread;
};

}  // namespace qzhosttest

#endif  // TESTS_HOST_HOSTTESTSUPPORT_H_
