// The command line: commands, options and their values, and the help text
// that lists them.
#ifndef TOOLS_QZBMP_OPTIONS_H_
#define TOOLS_QZBMP_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace qzbmptool {

// Bytes info reads of a pipe or device: any header, masks and colour
// table fit many times over.
constexpr uint64_t kInfoInputBytes = uint64_t{1} << 20;
// Bytes convert holds of a pipe or device unless --max-input-bytes says
// otherwise: the most a bitmap can address, since its offsets are 32-bit.
constexpr uint64_t kDefaultMaxInputBytes = uint64_t{1} << 32;

struct Options {
  std::string modulePath;
  bool moduleGiven = false;
  std::string command;
  bool json = false;
  // convert: no closing count.
  bool quiet = false;
  bool partial = false;
  bool noClobber = false;
  std::string outputDir;
  std::string format;
  bool formatGiven = false;
  std::vector<std::string> files;
  // Threads (0: one a usable CPU) and the PNG level.
  unsigned jobs = 0;
  bool jobsGiven = false;
  int level = 6;
  bool levelGiven = false;
  uint64_t maxInputBytes = kDefaultMaxInputBytes;
  bool maxInputGiven = false;
  // convert: a file of input names ("-": standard input), one a line or,
  // with -0, NUL-separated.
  std::string filesFrom;
  bool nullSeparated = false;
  // convert: directories among the FILEs stand for the bitmaps in their
  // trees, the trees kept under -o.
  bool recursive = false;
};

enum class Parsed { kRun, kHelp, kVersion, kUsageError };

// Reads argv into options; for kUsageError, error says what is wrong.
Parsed parseCommandLine(int argc,
                        char** argv,
                        Options& options,
                        std::string& error);

// What --help prints: of one command ("info", "convert") when it is
// named before --help, of both otherwise.
std::string usageText(const std::string& command);

}  // namespace qzbmptool

#endif  // TOOLS_QZBMP_OPTIONS_H_
