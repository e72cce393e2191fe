/*
 * Turns the command line into an Options and builds the help text. One table describes the
 * options: the parser looks each one up there, learns from its entry whether a value follows, and
 * passes it on to be stored under its long name. Options may come before the command, so whether
 * one belongs to that command is judged only after the last word is read. Parsing stops at the
 * first error, leaving in the Options whatever was stored before it. The help is put together from
 * fixed blocks, chosen by the command asked about.
 */
#include "tools/qzbmp/Options.h"

#include <cstdlib>
#include <utility>

namespace qzbmptool {
namespace {

// The usage line of info.
constexpr const char kUsageInfo[] =
    "usage: qzbmp [--module PATH] info [--json] FILE...\n";
// The usage lines of convert.
constexpr const char kUsageConvert[] =
    "       qzbmp [--module PATH] convert [-n] [--partial] [-j N] [--level L]\n"
    "             [--max-input-bytes N] [--json] [-q] IN OUT\n"
    "       qzbmp [--module PATH] convert [-n] [--partial] [-j N] [--level L]\n"
    "             [--max-input-bytes N] [--json] [-q] FILE... -o DIR\n"
    "             [--format FMT] [--files-from FILE [-0]] [-r]\n";
// Ends with the blank line that closes the usage block, so it follows whichever usage lines were
// chosen.
constexpr const char kUsageOthers[] =
    "       qzbmp --help | --version\n"
    "\n";
constexpr const char kIntro[] =
    "Reads Windows bitmaps (.bmp, .dib, .rle) through the qzbmprd80 module.\n"
    "\n";
// What each command does.
constexpr const char kInfoText[] =
    "  info       one line per file: size, bit count, colour model, palette\n"
    "             entries or 16-bit layout or masks, compression, header "
    "kind,\n"
    "             row order, resolution (pixels/m and dpi) and whether the\n"
    "             file is too short for its pixels; --json prints a JSON "
    "array\n"
    "             (bytes of file names that are not UTF-8 as \\udcXX); of a\n"
    "             pipe or device only the first 1 MiB is read, and its\n"
    "             length is not checked\n";
// Carries its own closing blank line, unlike kInfoText; usageText adds one when this block is left
// out.
constexpr const char kConvertText[] =
    "  convert    writes IN as OUT; the format follows OUT's extension\n"
    "             (.png, .ppm, .pam) or --format; an OUT without one that\n"
    "             is a device is PNG; with -o DIR every FILE becomes\n"
    "             DIR/NAME.FMT (png unless --format says otherwise)\n"
    "\n";
// The options: every command's, info's, convert's, and the words.
constexpr const char kModuleOption[] =
    "  --module PATH     the module to load (default: the one $QZBMP_MODULE\n"
    "                    names, else the one installed or built beside\n"
    "                    this program); a PATH that names a file is\n"
    "                    loaded as that file\n";
// One of three wordings of --json: this one for info's help, the next for convert's, and kBothJson
// for the help on both, where the option is listed once.
constexpr const char kInfoOptions[] =
    "  --json            info as a JSON array\n";
constexpr const char kConvertJson[] =
    "  --json            a JSON array on standard output, one record an\n"
    "                    input (input, output, status, reason, warnings),\n"
    "                    instead of the closing count; no progress line\n";
constexpr const char kBothJson[] =
    "  --json            info as a JSON array; convert: a JSON array of one\n"
    "                    record an input (input, output, status, reason,\n"
    "                    warnings) instead of the closing count; no\n"
    "                    progress line\n";
// Holds the options on where a batch's names come from as well as --quiet.
constexpr const char kQuietOption[] =
    "  -q, --quiet       no closing count and no progress line\n"
    "  --files-from FILE\n"
    "                    the FILEs named in FILE too ('-': standard input),\n"
    "                    one a line, or NUL-separated with -0; needs -o DIR\n"
    "  -0, --null        names in --files-from end with NUL, not a newline\n"
    "  -r, --recursive   a directory FILE stands for the .bmp, .dib and .rle\n"
    "                    files of its tree, the tree kept under -o DIR\n"
    "                    (symlinked directories are not followed)\n";
// The ranges given here for -j and --level are enforced in setValue; change the two together.
constexpr const char kConvertOptions[] =
    "  --format FMT      png, ppm or pam\n"
    "  -o, --output-dir DIR\n"
    "                    the directory for many FILEs (created with its\n"
    "                    parents); two FILEs with one output name: the later\n"
    "                    one fails\n"
    "  -n, --no-clobber  leave existing outputs alone (reported, exit 1)\n"
    "  -j, --jobs N      threads to use, 1 to 256 (default: the CPUs this\n"
    "                    process may use): many FILEs are converted N at a\n"
    "                    time, a large PNG is deflated in strips on N cores;\n"
    "                    results and the closing count stay in input order,\n"
    "                    the bytes written are the same for every N\n"
    "  --level L         PNG compression, 0 (fastest, largest) to 9\n"
    "                    (smallest, slowest); default 6\n"
    "  --partial         for a file cut short or an early end of the\n"
    "                    bitmap, write the rows that decoded and the missing\n"
    "                    ones as zero samples (black, palette entry 0, grey\n"
    "                    0), warn which rows are missing and exit 1\n"
    "  --max-input-bytes N\n"
    "                    the most convert holds of a pipe or device, read\n"
    "                    since the reader seeks, a stored picture as far as\n"
    "                    its headers say (N bytes, or with K, M or G for\n"
    "                    KiB, MiB, GiB; default 4G, all a bitmap can\n"
    "                    address); a longer input fails\n";
// Both words are handled in parseCommandLine: a lone "-" is too short to be an option, and "--"
// hands over all that follows.
constexpr const char kWordOptions[] =
    "  -                 as IN or FILE reads standard input (in a batch it\n"
    "                    becomes DIR/stdin.FMT), as OUT writes standard\n"
    "                    output (PNG unless --format says otherwise)\n"
    "  --                ends the options: every later word is the command\n"
    "                    or a FILE, even one that starts with '-'\n"
    "\n";
constexpr const char kValues[] =
    "Option values follow as the next word or after '=' (--level 9 or\n"
    "--level=9); a short option's value may also be joined to it.\n"
    "While standard error is a terminal, convert shows a progress line\n"
    "there: a batch's files done/total and the name of the next file,\n"
    "escaped; for a picture of 16 Mi pixels or more (4096 x 4096) the\n"
    "rows written of its rows too, unless many files convert at once.\n"
    "\n";
// What convert writes and how it replaces files.
constexpr const char kConvertNotes[] =
    "PNG kinds: 1-bit sources become 1-bit grey PNGs (black and white\n"
    "tables) or 1-bit indexed PNGs of their two colours; 2-, 4- and 8-bit\n"
    "and RLE sources indexed PNGs holding the palette (extended to the\n"
    "highest index used) at the smallest depth that holds it; 16-, 24- and\n"
    "32-bit sources 8-bit RGB PNGs, or RGBA when the file declares alpha\n"
    "and some of it is not 0. 5- and 6-bit channels are scaled to full\n"
    "range. Resolution is kept as pHYs, an embedded colour profile as iCCP.\n"
    "PPM is 8-bit RGB (alpha dropped), PAM 8-bit RGB_ALPHA.\n"
    "\n"
    "Output: a regular OUT is replaced only when the new file is complete\n"
    "(written beside it and renamed, keeping its permission bits); a symlink\n"
    "is followed; OUT may not be IN. A file with other hard links, a device\n"
    "or FIFO, and standard output are written in place once the picture has\n"
    "decoded, and so is a writable file in a directory you may not write.\n"
    "A conversion that fails while decoding leaves every output\n"
    "as it was; one that fails while writing (a full disk) leaves no new\n"
    "regular file, but a file written in place holds what was written\n"
    "before the failure. SIGINT, SIGTERM or SIGHUP (exit 128 + signal)\n"
    "leave no temporary file.\n"
    "\n";
constexpr const char kExitText[] =
    "Exit status: 0 when every file succeeded, 1 when one failed, was left\n"
    "alone or was written partially, or standard output could not be\n"
    "written (a closed pipe too), 2 for a usage error or a module that\n"
    "does not load.\n";
;

// Which command accepts an option. kAny options are never checked against the command; the others
// are remembered while parsing and compared at the end.
enum class Scope { kAny, kInfo, kConvert };

// One option as the parser sees it. Both spellings lead to the same entry, and the code that
// stores the option goes by longName alone.
struct OptionDef {
  const char* longName;   // "--json"
  const char* shortName;  // "-o", or nullptr
  // The placeholder of the value the option takes, or nullptr.
  const char* value;
  // The command the option belongs to, or kAny for both.
  Scope scope;
};

// A new entry also needs a branch in setValue (if it takes a value) or in setFlag: both pass over
// a name they don't know without an error, so the option would be accepted and do nothing.
constexpr OptionDef kOptions[] = {
    {"--module", nullptr, "PATH", Scope::kAny},
    {"--json", nullptr, nullptr, Scope::kAny},
    {"--quiet", "-q", nullptr, Scope::kConvert},
    {"--files-from", nullptr, "FILE", Scope::kConvert},
    {"--null", "-0", nullptr, Scope::kConvert},
    {"--recursive", "-r", nullptr, Scope::kConvert},
    {"--format", nullptr, "FMT", Scope::kConvert},
    {"--output-dir", "-o", "DIR", Scope::kConvert},
    {"--no-clobber", "-n", nullptr, Scope::kConvert},
    {"--jobs", "-j", "N", Scope::kConvert},
    {"--level", nullptr, "L", Scope::kConvert},
    {"--partial", nullptr, nullptr, Scope::kConvert},
    {"--max-input-bytes", nullptr, "N", Scope::kConvert},
};

// A whole number from min to max, all of text.
bool parseNumber(const std::string& text, long min, long max, long& value) {
  // Nine digits at most, so the number fits even a 32-bit long (999999999 is below 2^31). The
  // digit test also refuses the signs and leading spaces that strtol would accept.
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  // Written before the range test, so value changes even when the number is refused; callers use
  // it only on success.
  value = std::strtol(text.c_str(), nullptr, 10);
  return value >= min && value <= max;
}

// Bytes, with an optional K, M or G (powers of 1024); 1 to 2^50.
bool parseBytes(std::string text, uint64_t& bytes) {
  // The suffix as a power of two; it stays 0 for a plain number.
  unsigned shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
      case 'k':
        shift = 10;
        break;
      case 'M':
      case 'm':
        shift = 20;
        break;
      case 'G':
      case 'g':
        shift = 30;
        break;
      default:
        break;
    }
    // A suffix alone, such as "K", leaves an empty text and is refused below. "1KB" ends in no
    // known suffix, keeps its letters and fails the digit test.
    if (shift != 0)
      text.pop_back();
  }
  // Sixteen digits stay below 10^16, well within 64 bits, so strtoull cannot overflow.
  if (text.empty() || text.size() > 16 ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const uint64_t count = std::strtoull(text.c_str(), nullptr, 10);
  constexpr uint64_t kMost = uint64_t{1} << 50;
  // The limit is shifted down rather than the count up, so the test itself cannot overflow. With G
  // the limit is 2^50 >> 30 = 1048576: "1048576G" passes and "1048577G" does not.
  if (count == 0 || count > (kMost >> shift))
    return false;
  // Written only on success, so a refused value leaves the caller's number as it was.
  bytes = count << shift;
  return true;
}

// Matches whole names only: "--js" does not find "--json". The pointer is into the constant table
// and stays valid; nullptr means no such option.
const OptionDef* findOption(const std::string& name) {
  for (const OptionDef& option : kOptions)
    if (name == option.longName ||
        (option.shortName != nullptr && name == option.shortName))
      return &option;
  return nullptr;
}

// Stores an option's value; false with error when it is not one.
bool setValue(const OptionDef& option,
              const std::string& text,
              Options& o,
              std::string& error) {
  // The long name decides, so "-o" and "--output-dir" end in the same branch. An option given
  // twice keeps its last value.
  const std::string name = option.longName;
  long n = 0;
  if (name == "--module") {
    o.modulePath = text;
    // Kept apart from the path, so that even an empty PATH counts as given.
    o.moduleGiven = true;
  } else if (name == "--format") {
    o.format = text;
    o.formatGiven = true;
  } else if (name == "--output-dir") {
    o.outputDir = text;
  } else if (name == "--files-from") {
    o.filesFrom = text;
  } else if (name == "--jobs") {
    if (!parseNumber(text, 1, 256, n)) {
      error = "-j takes 1 to 256 threads, not '" + text + "'";
      return false;
    }
    o.jobs = static_cast<unsigned>(n);
    o.jobsGiven = true;
  } else if (name == "--level") {
    if (!parseNumber(text, 0, 9, n)) {
      error = "--level takes 0 to 9, not '" + text + "'";
      return false;
    }
    o.level = static_cast<int>(n);
    o.levelGiven = true;
  } else if (name == "--max-input-bytes") {
    // Parsed straight into the options, which is sound because parseBytes leaves its target alone
    // when it fails.
    if (!parseBytes(text, o.maxInputBytes)) {
      error =
          "--max-input-bytes takes a number of bytes (with K, M or G), "
          "not '" +
          text + "'";
      return false;
    }
    o.maxInputGiven = true;
  }
  return true;
}

// Flags are only ever switched on, so repeating one changes nothing and no later word turns it
// off.
void setFlag(const OptionDef& option, Options& o) {
  const std::string name = option.longName;
  if (name == "--json")
    o.json = true;
  else if (name == "--quiet")
    o.quiet = true;
  else if (name == "--null")
    o.nullSeparated = true;
  else if (name == "--recursive")
    o.recursive = true;
  else if (name == "--no-clobber")
    o.noClobber = true;
  else if (name == "--partial")
    o.partial = true;
}

// The message for an option that is the last word and lacks its value. It quotes the spelling the
// user typed, so "-o" gives "-o needs a DIR".
std::string needsText(const std::string& given, const OptionDef& option) {
  const std::string value = option.value;
  if (value == "FMT")
    return given + " needs png, ppm or pam";
  if (value == "L")
    return given + " needs 0 to 9";
  // Must come before the test for "N": --jobs shares that placeholder with --max-input-bytes and
  // would otherwise be said to need bytes.
  if (std::string(option.longName) == "--jobs")
    return given + " needs a number of threads";
  if (value == "N")
    return given + " needs a number of bytes";
  return given + " needs a " + value;
}

}  // namespace

// Help for one command, or for both when command is neither "info" nor "convert", the empty string
// included. At least one of the two flags below is therefore true.
std::string usageText(const std::string& command) {
  const bool info = command != "convert";
  const bool convert = command != "info";
  std::string text;
  if (info)
    text += kUsageInfo;
  if (convert)
    text += kUsageConvert;
  text += kUsageOthers;
  text += kIntro;
  if (info)
    text += kInfoText;
  // Either branch leaves one blank line before the options.
  if (convert)
    text += kConvertText;
  else
    text += "\n";
  text += kModuleOption;
  if (info && convert)
    text += kBothJson;
  else if (info)
    text += kInfoOptions;
  else
    text += kConvertJson;
  if (convert) {
    text += kQuietOption;
    text += kConvertOptions;
  }
  text += kWordOptions;
  text += kValues;
  if (convert)
    text += kConvertNotes;
  text += kExitText;
  return text;
}

// Walks the words once, storing options as they come, then checks the command and what was given
// with it. The order of words counts: "--help" ends the parse at once with kHelp, but an unknown
// option before it is reported instead. On kUsageError, error holds the message.
Parsed parseCommandLine(int argc, char** argv, Options& o, std::string& error) {
  // Options that belong to one command, as given, in order.
  std::vector<std::pair<std::string, Scope>> scoped;
  // The first word that is no option is the command and the later ones are files, wherever options
  // stand between them.
  const auto word = [&](const std::string& arg) {
    if (o.command.empty())
      o.command = arg;
    else
      o.files.push_back(arg);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h")
      return Parsed::kHelp;
    if (arg == "--version" || arg == "-V")
      return Parsed::kVersion;
    if (arg == "--") {
      // Everything after "--" is a command or a file, even "-x".
      for (++i; i < argc; ++i)
        word(argv[i]);
      break;
    }
    // A lone "-" is a word, not an option; openInput reads it as standard input.
    if (arg.size() < 2 || arg[0] != '-') {
      word(arg);
      continue;
    }
    // "--name=value", "--name value", "-x value" and "-xvalue".
    std::string name = arg;
    std::string attached;
    bool hasAttached = false;
    // "--level=9" splits at the first '=' into "--level" and "9", so a value may itself contain
    // '='. "--format=" has an empty value that still counts as attached, and the next word is not
    // taken for it.
    if (arg.compare(0, 2, "--") == 0) {
      const size_t equals = arg.find('=');
      if (equals != std::string::npos) {
        name = arg.substr(0, equals);
        attached = arg.substr(equals + 1);
        hasAttached = true;
      }
    } else if (arg.size() > 2) {
      // "-j8" becomes "-j" and "8".
      name = arg.substr(0, 2);
      attached = arg.substr(2);
      hasAttached = true;
    }
    const OptionDef* option = findOption(name);
    // Short flags cannot be bundled: "-nq" splits into "-n" and "q", and as -n takes no value the
    // whole word is reported as unknown. A long flag with a value, "--json=1", passes this test
    // and gets the clearer message below.
    if (option == nullptr || (hasAttached && option->value == nullptr &&
                              name.compare(0, 2, "--") != 0)) {
      error = "unknown option '" + arg + "'";
      return Parsed::kUsageError;
    }
    if (option->value == nullptr) {
      if (hasAttached) {
        error = name + " takes no value";
        return Parsed::kUsageError;
      }
      setFlag(*option, o);
    } else {
      std::string text = attached;
      if (!hasAttached) {
        if (i + 1 >= argc) {
          error = needsText(name, *option);
          return Parsed::kUsageError;
        }
        // The next word is the value whatever it looks like, even "-" or "--help". Advancing i
        // keeps the loop from reading it again as an option or a file.
        text = argv[++i];
      }
      if (!setValue(*option, text, o, error))
        return Parsed::kUsageError;
    }
    // Kept under the spelling typed, for the message if it turns out to belong to the other
    // command.
    if (option->scope != Scope::kAny)
      scoped.emplace_back(name, option->scope);
  }

  // These checks run from the general to the particular, and the first to fail is the one
  // reported: "info -q" without a file is told of the missing FILE, not of -q. For convert the
  // number of files is not checked here.
  if (o.command.empty()) {
    error = "no command given (info or convert)";
    return Parsed::kUsageError;
  }
  if (o.command != "info" && o.command != "convert") {
    error = "unknown command '" + o.command + "'";
    return Parsed::kUsageError;
  }
  if (o.command == "info" && o.files.empty()) {
    error = "info needs at least one FILE";
    return Parsed::kUsageError;
  }
  const Scope wanted = o.command == "info" ? Scope::kInfo : Scope::kConvert;
  // In the order given, so the first misplaced option is named: "info -q a.bmp" yields "-q belongs
  // to convert".
  for (const auto& given : scoped) {
    if (given.second != wanted) {
      error = given.first + " belongs to " +
              (given.second == Scope::kInfo ? "info" : "convert");
      return Parsed::kUsageError;
    }
  }
  return Parsed::kRun;
}

}  // namespace qzbmptool
