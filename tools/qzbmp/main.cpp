// qzbmp: reads Windows bitmaps through the qzbmprd80 module, as a host does,
// and reports on them or converts them to PNG, PPM or PAM.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "host/BitmapDecoder.h"
#include "host/FileStream.h"
#include "host/ImageWriters.h"
#include "host/MemoryStream.h"
#include "host/ModuleLoader.h"
#include "host/OutputFile.h"
#include "host/Reasons.h"
#include "host/WorkPool.h"

namespace {

constexpr const char kUsage[] =
    "usage: qzbmp [--module PATH] info [--json] FILE...\n"
    "       qzbmp [--module PATH] convert [-n] [--partial] [-j N] [--level L]\n"
    "             IN OUT\n"
    "       qzbmp [--module PATH] convert [-n] [--partial] [-j N] [--level L]\n"
    "             FILE... -o DIR [--format FMT]\n"
    "       qzbmp --help | --version\n"
    "\n"
    "Reads Windows bitmaps (.bmp, .dib, .rle) through the qzbmprd80 module.\n"
    "\n"
    "  info       one line per file: size, bit count, colour model, palette\n"
    "             entries or 16-bit layout or masks, compression, header "
    "kind,\n"
    "             row order, resolution (pixels/m and dpi) and whether the\n"
    "             file is too short for its pixels; --json prints a JSON "
    "array\n"
    "             (bytes of file names that are not UTF-8 as \\udcXX)\n"
    "  convert    writes IN as OUT; the format follows OUT's extension\n"
    "             (.png, .ppm, .pam) or --format; with -o DIR every FILE\n"
    "             becomes DIR/NAME.FMT (png unless --format says otherwise)\n"
    "\n"
    "  --module PATH     the module to load (default: the one installed or\n"
    "                    built beside this program)\n"
    "  --format FMT      png, ppm or pam\n"
    "  -o, --output-dir DIR\n"
    "                    the directory for many FILEs (created with its\n"
    "                    parents); two FILEs with one output name: the later\n"
    "                    one fails\n"
    "  -n, --no-clobber  leave existing outputs alone (reported, exit 1)\n"
    "  -j N              threads to use (default: the CPUs this process may\n"
    "                    use): many FILEs are converted N at a time, a large\n"
    "                    PNG is deflated in strips on N cores; results and\n"
    "                    the closing count stay in input order, the files\n"
    "                    written are the same for every N; -j 1 runs one\n"
    "                    thread\n"
    "  --level L         PNG compression, 0 (fastest, largest) to 9\n"
    "                    (smallest, slowest); default 6\n"
    "  --partial         for a file cut short or an early end of the\n"
    "                    bitmap, write the rows that decoded and the missing\n"
    "                    ones as zero samples (black, palette entry 0, grey\n"
    "                    0), warn which rows are missing and exit 1\n"
    "  -                 as IN or FILE reads standard input, as OUT writes\n"
    "                    standard output (PNG unless --format says otherwise)\n"
    "\n"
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
    "is followed; a file with other hard links is rewritten in place; a\n"
    "device or FIFO is written straight through; OUT may not be IN. A failed\n"
    "conversion, or SIGINT, SIGTERM or SIGHUP (exit 128 + signal), leaves no\n"
    "new file.\n"
    "\n"
    "Exit status: 0 when every file succeeded, 1 when one failed, was left\n"
    "alone or was written partially, or standard output could not be\n"
    "written, 2 for a usage error or a module that does not load.\n";

struct Options {
  std::string modulePath;
  std::string command;
  bool json = false;
  bool partial = false;
  bool noClobber = false;
  std::string outputDir;
  std::string format;
  std::vector<std::string> files;
  // Threads (0: one a usable CPU) and the PNG level.
  unsigned jobs = 0;
  bool jobsGiven = false;
  int level = qzhost::kDefaultPngLevel;
  bool levelGiven = false;
};

// A whole number from min to max, all of text.
bool parseNumber(const std::string& text, long min, long max, long& value) {
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  value = std::strtol(text.c_str(), nullptr, 10);
  return value >= min && value <= max;
}

void complain(const std::string& text) {
  // NOLINTNEXTLINE(cert-err33-c): nowhere to report a failed stderr.
  std::fprintf(stderr, "qzbmp: %s\n", text.c_str());
}

int usageError(const std::string& text) {
  complain(text);
  // NOLINTNEXTLINE(cert-err33-c): nowhere to report a failed stderr.
  std::fprintf(stderr, "Try 'qzbmp --help'.\n");
  return 2;
}

// Every write to standard output goes through here; the first failure is
// reported once, when the command ends.
bool gStdoutFailed = false;
int gStdoutErrno = 0;

void say(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() &&
      !gStdoutFailed) {
    gStdoutFailed = true;
    gStdoutErrno = errno;
  }
}

// Flushes standard output; status, or 1 when anything written failed.
int finishStdout(int status) {
  if (std::fflush(stdout) != 0 && !gStdoutFailed) {
    gStdoutFailed = true;
    gStdoutErrno = errno;
  }
  if (std::ferror(stdout) && !gStdoutFailed) {
    gStdoutFailed = true;
    gStdoutErrno = EIO;
  }
  if (!gStdoutFailed)
    return status;
  complain(std::string("cannot write standard output: ") +
           std::strerror(gStdoutErrno != 0 ? gStdoutErrno : EIO));
  return status == 0 ? 1 : status;
}

std::string directoryOfProgram() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0)
    return ".";
  path[n] = '\0';
  std::string full(path);
  const size_t slash = full.rfind('/');
  return slash == std::string::npos ? "." : full.substr(0, slash);
}

bool fileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The module beside the tool: in the install tree the library directory,
// in the build tree the module's build directory.
std::vector<std::string> defaultModuleCandidates() {
  const std::string here = directoryOfProgram();
  std::vector<std::string> out;
  std::stringstream list(QZBMP_MODULE_CANDIDATES);
  std::string relative;
  while (std::getline(list, relative, ':'))
    if (!relative.empty())
      out.push_back(here + "/" + relative);
  return out;
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string stemOf(const std::string& path) {
  std::string name = baseName(path);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0)
    name.erase(dot);
  return name;
}

bool parseFormat(const std::string& text, qzhost::ImageFormat& format) {
  return qzhost::formatFromName("x." + text, format);
}

// All bytes of a stream that cannot seek, so that the reader can.
std::unique_ptr<qzhost::ReadStream> slurp(int fd,
                                          const std::string& what,
                                          std::string& error) {
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      bytes.insert(bytes.end(), chunk, chunk + n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      error = "cannot read " + what + ": " + std::strerror(errno);
      return nullptr;
    }
  }
  return std::make_unique<qzhost::MemoryStream>(std::move(bytes));
}

// Opens FILE, or standard input for "-"; identity names a regular input
// file, which no output may overwrite. Pipes and devices are read whole
// first: the reader seeks.
std::unique_ptr<qzhost::ReadStream> openInput(const std::string& name,
                                              qzhost::FileIdentity& identity,
                                              std::string& error) {
  if (name == "-") {
    identity = qzhost::identityOfFd(STDIN_FILENO);
    return slurp(STDIN_FILENO, "standard input", error);
  }
  struct stat info;
  if (stat(name.c_str(), &info) != 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  if (S_ISDIR(info.st_mode)) {
    error = "is a directory";
    return nullptr;
  }
  if (S_ISREG(info.st_mode)) {
    identity = qzhost::identityOfPath(name);
    return std::make_unique<qzhost::FileStream>(name);
  }
  identity = qzhost::FileIdentity();
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<qzhost::ReadStream> whole = slurp(fd, name, error);
  ::close(fd);
  return whole;
}

// A file name as text lines show it: control characters (a newline in a
// name would forge a line of output) are written as \n, \t or \xHH, and a
// backslash as \\ so that the form cannot be mistaken.
std::string displayName(const std::string& name) {
  if (name == "-")
    return "(standard input)";
  std::string shown;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      shown += "\\\\";
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '\t') {
      shown += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      static const char kHex[] = "0123456789ABCDEF";
      shown += "\\x";
      shown += kHex[c >> 4];
      shown += kHex[c & 0x0F];
    } else {
      shown += ch;
    }
  }
  return shown;
}

// Length of the UTF-8 sequence at text[i], or 0 when it is not one.
size_t utf8Length(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) {
    return static_cast<unsigned char>(text[k]);
  };
  const unsigned char c = byte(i);
  size_t n;
  uint32_t code;
  if (c < 0x80)
    return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    code = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > text.size())
    return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80)
      return 0;
    code = code << 6 | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF.
  if ((n == 3 && code < 0x800) || (n == 4 && code < 0x10000) ||
      (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
    return 0;
  return n;
}

// A JSON string. Bytes that are not UTF-8 become \udcXX (XX the byte), as
// Python's surrogateescape has them, so os.fsencode gives the name back.
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t n = utf8Length(text, i);
    char esc[8];
    if (n == 0) {
      // NOLINTNEXTLINE(cert-err33-c): the text fits the buffer.
      std::snprintf(esc, sizeof esc, "\\udc%02x", c);
      out += esc;
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      // NOLINTNEXTLINE(cert-err33-c): the text fits the buffer.
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  return out + "\"";
}

std::string formatFloat(double value, const char* format) {
  char text[32];
  // NOLINTNEXTLINE(cert-err33-c): a number cut short is still shown.
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Dots per inch from pixels per metre, to one decimal, "72" for 72.0.
std::string dpiText(uint32_t pixelsPerMetre) {
  std::string text = formatFloat(pixelsPerMetre * 0.0254, "%.1f");
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0)
    text.erase(text.size() - 2);
  return text;
}

// A 1-bit picture's two colours as "0000FF/00FF00", empty for black and
// white in either order.
std::string bilevelText(const qzhost::BitmapInfo& b) {
  const uint8_t* c = b.bilevelColours;
  const auto is = [c](size_t entry, uint8_t v) {
    const uint8_t* rgb = c + entry * 3;
    return rgb[0] == v && rgb[1] == v && rgb[2] == v;
  };
  if (b.header.bitCount != 1 || (is(0, 0) && is(1, 255)) ||
      (is(0, 255) && is(1, 0)))
    return {};
  char text[16];
  // NOLINTNEXTLINE(cert-err33-c): the text fits the buffer.
  std::snprintf(text, sizeof text, "%02X%02X%02X/%02X%02X%02X", c[0], c[1],
                c[2], c[3], c[4], c[5]);
  return text;
}

// What follows the colour model: palette entries, 16-bit layout or masks.
std::string modelDetail(const qzhost::BitmapInfo& b) {
  const qzbmp::BmpHeader& h = b.header;
  if (h.bitCount > 1 && h.bitCount <= 8)
    return " (" + std::to_string(h.colorEntries) + " entries)";
  if (h.bitCount == 16)
    return " " + qzhost::sixteenBitLayout(h);
  return {};
}

std::string alphaMaskText(const qzhost::BitmapInfo& b) {
  char text[16];
  // NOLINTNEXTLINE(cert-err33-c): the text fits the buffer.
  std::snprintf(text, sizeof text, "%X", b.alphaMask);
  return text;
}

std::string masksOf(const qzhost::BitmapInfo& b) {
  const qzbmp::BmpHeader& h = b.header;
  std::string text = qzhost::maskText(h.redMask, h.greenMask, h.blueMask);
  if (b.alphaMask != 0)
    text += "/" + alphaMaskText(b);
  return text;
}

std::string compressionDetail(const qzhost::BitmapInfo& b) {
  const qzbmp::BmpHeader& h = b.header;
  if (h.compression == qzbmp::kAlphaBitFieldsCompression)
    return " (alpha bit fields " + masksOf(b) + ")";
  if (h.compression != 3)
    return {};
  if (h.bitCount == 32 || b.alphaMask != 0 ||
      b.readPath == qzhost::ReadPath::kToolkit)
    return " (bit fields " + masksOf(b) + ")";
  return " (bit fields)";
}

// Who reads the pixels, when it is not the module alone.
std::string readPathText(const qzhost::BitmapInfo& b) {
  if (b.readPath == qzhost::ReadPath::kModule)
    return {};
  return ", read by the toolkit (" + b.readPathReason + ")";
}

std::string profileText(const qzhost::BitmapInfo& b) {
  switch (b.profile.kind) {
    case qzhost::ColourProfile::Kind::kNone:
      break;
    case qzhost::ColourProfile::Kind::kEmbedded:
      return ", embedded colour profile (" + std::to_string(b.profile.bytes) +
             " bytes)";
    case qzhost::ColourProfile::Kind::kLinked:
      return ", linked colour profile " + displayName(b.profile.linkedName) +
             " (not followed)";
  }
  return {};
}

std::string rowOrder(const qzhost::BitmapInfo& b) {
  return b.header.topDown ? "top-down" : "bottom-up";
}

std::string infoLine(const std::string& name, const qzhost::BitmapInfo& b) {
  const qzbmp::BmpHeader& h = b.header;
  std::string line =
      displayName(name) + ": " + std::to_string(b.width) + " x " +
      std::to_string(b.height) + ", " + std::to_string(h.bitCount) + "-bit " +
      (bilevelText(b).empty()
           ? qzhost::colourModelName(b.photometric) + modelDetail(b)
           : "two-colour (" + bilevelText(b) + ")") +
      ", " + b.compression + compressionDetail(b) + ", " +
      qzhost::headerKindName(h) + " header, " + rowOrder(b) + ", " +
      std::to_string(h.xPelsPerMeter) + " x " +
      std::to_string(h.yPelsPerMeter) + " pixels/m (" +
      dpiText(h.xPelsPerMeter) + " x " + dpiText(h.yPelsPerMeter) + " dpi)" +
      profileText(b) + readPathText(b);
  const std::string cut = qzhost::missingPixelsText(b);
  if (!cut.empty())
    line += ", " + cut;
  return line;
}

std::string infoJson(const std::string& name, const qzhost::BitmapInfo& b) {
  const qzbmp::BmpHeader& h = b.header;
  const std::string colour = qzhost::colourModelName(b.photometric);
  const std::string layout = qzhost::sixteenBitLayout(h);
  const std::string cut = qzhost::missingPixelsText(b);
  std::ostringstream out;
  out << "{\"file\": " << jsonString(name) << ", \"width\": " << b.width
      << ", \"height\": " << b.height << ", \"bitCount\": " << h.bitCount
      << ", \"bitsPerSample\": " << b.bitsPerSample
      << ", \"samplesPerPixel\": " << b.samplesPerPixel
      << ", \"photometric\": " << b.photometric
      << ", \"colourModel\": " << jsonString(colour)
      << ", \"paletteEntries\": " << (h.bitCount <= 8 ? h.colorEntries : 0)
      << ", \"sixteenBitLayout\": "
      << (layout.empty() ? "null" : jsonString(layout)) << ", \"masks\": "
      << (h.hasMasks
              ? jsonString(qzhost::maskText(h.redMask, h.greenMask, h.blueMask))
              : "null")
      << ", \"compression\": " << jsonString(b.compression)
      << ", \"compressionCode\": " << h.compression
      << ", \"headerKind\": " << jsonString(qzhost::headerKindName(h))
      << ", \"headerBytes\": " << h.headerSize
      << ", \"rowOrder\": " << jsonString(rowOrder(b))
      << ", \"topDown\": " << (h.topDown ? "true" : "false")
      << ", \"xPixelsPerMetre\": " << h.xPelsPerMeter
      << ", \"yPixelsPerMetre\": " << h.yPelsPerMeter
      << ", \"xDpi\": " << dpiText(h.xPelsPerMeter)
      << ", \"yDpi\": " << dpiText(h.yPelsPerMeter)
      << ", \"xResolution\": " << formatFloat(b.xResolution, "%.2f")
      << ", \"yResolution\": " << formatFloat(b.yResolution, "%.2f")
      << ", \"resolutionUnit\": \"cm\""
      << ", \"fileBytes\": " << b.size.bytes
      << ", \"pixelBytesNeeded\": " << h.pixelEnd << ", \"pixelsCut\": "
      << (h.isRunLength() ? "null" : (b.rowsCut.empty() ? "false" : "true"))
      << ", \"missingRows\": " << (cut.empty() ? "null" : jsonString(cut))
      << "}";
  return out.str();
}

int runInfo(const qzhost::ModuleLoader& module, const Options& o) {
  int status = 0;
  std::vector<std::string> records;
  for (const std::string& name : o.files) {
    std::string error;
    qzhost::FileIdentity identity;
    std::unique_ptr<qzhost::ReadStream> stream =
        openInput(name, identity, error);
    qzhost::BitmapDecoder decoder(module);
    if (stream && decoder.open(*stream)) {
      if (o.json)
        records.push_back(infoJson(name, decoder.info()));
      else
        say(infoLine(name, decoder.info()) + "\n");
      continue;
    }
    if (stream)
      error = decoder.message();
    complain(displayName(name) + ": " + error);
    if (o.json)
      records.push_back("{\"file\": " + jsonString(name) +
                        ", \"error\": " + jsonString(error) + "}");
    status = 1;
  }
  if (o.json) {
    std::string text = "[";
    for (size_t i = 0; i < records.size(); ++i)
      text += (i ? ",\n  " : "\n  ") + records[i];
    text += records.empty() ? "]\n" : "\n]\n";
    say(text);
  }
  return finishStdout(status);
}

enum class Outcome { kConverted, kPartial, kFailed, kLeftAlone };

// Decodes IN and writes it as OUT; message says what failed or, for a
// partial picture, which rows are missing. A regular OUT receives the rows
// as they are decoded (its temporary file is dropped if decoding fails);
// standard output, devices and files of several links are written only
// once the picture decoded.
Outcome convertOne(const qzhost::ModuleLoader& module,
                   const Options& o,
                   const std::string& in,
                   const std::string& out,
                   qzhost::ImageFormat format,
                   const qzhost::WriteSettings& settings,
                   std::string& message,
                   std::vector<std::string>& warnings) {
  if (o.noClobber && out != "-") {
    struct stat info;
    if (lstat(out.c_str(), &info) == 0) {
      message = out + " exists; left alone (-n)";
      return Outcome::kLeftAlone;
    }
  }
  qzhost::FileIdentity identity;
  std::unique_ptr<qzhost::ReadStream> stream = openInput(in, identity, message);
  if (!stream)
    return Outcome::kFailed;
  if (out != "-" && qzhost::isSameFile(out, identity)) {
    message = out + " is the input file; it is not overwritten";
    return Outcome::kFailed;
  }
  qzhost::BitmapDecoder decoder(module);
  if (!decoder.open(*stream)) {
    message = decoder.message();
    return Outcome::kFailed;
  }
  // Missing rows are no failure with --partial: the rest is written.
  const auto decodeFailed = [&] {
    return decoder.failure() != qzhost::Failure::kNone &&
           !(o.partial && decoder.failure() == qzhost::Failure::kPixelsEnded);
  };
  if (out != "-" && qzhost::OutputFile::replacesByRename(out)) {
    qzhost::OutputFile file;
    if (!file.open(out, identity, message))
      return Outcome::kFailed;
    qzhost::ImageRowWriter writer(format, file.stream(), settings);
    if (!decoder.readPicture(writer, o.partial)) {
      if (decoder.failure() == qzhost::Failure::kNone) {
        file.abandon();
        message = file.target() + ": " + writer.error();
        return Outcome::kFailed;
      }
      if (decodeFailed()) {
        file.abandon();
        message = decoder.message();
        return Outcome::kFailed;
      }
    }
    if (!file.commit(message))
      return Outcome::kFailed;
  } else {
    qzhost::Picture picture;
    if (!decoder.readPicture(picture, o.partial) && decodeFailed()) {
      message = decoder.message();
      return Outcome::kFailed;
    }
    decoder.close();
    stream.reset();
    bool written;
    if (out == "-") {
      written = qzhost::writeImage(picture, format, stdout, message, settings);
      if (!written)
        message = "standard output: " + message;
    } else {
      written = qzhost::writeImageFile(picture, format, out, message, identity,
                                       settings);
    }
    if (!written)
      return Outcome::kFailed;
  }
  for (const std::string& text : decoder.warnings())
    warnings.push_back("warning: " + text);
  if (decoder.failure() == qzhost::Failure::kPixelsEnded) {
    message = "warning: " + decoder.message() + " (written to " +
              displayName(out) + " as zero samples)";
    return Outcome::kPartial;
  }
  return Outcome::kConverted;
}

void drawProgress(size_t done, size_t total, const std::string& name) {
  constexpr size_t kBarWidth = 30;
  const size_t filled = total ? done * kBarWidth / total : kBarWidth;
  std::string bar(filled, '#');
  bar.resize(kBarWidth, '.');
  std::string shown = baseName(name);
  if (shown.size() > 30)
    shown.replace(27, std::string::npos, "...");
  // NOLINTNEXTLINE(cert-err33-c): the progress bar is best effort.
  std::fprintf(stderr, "\r\033[K[%s] %zu/%zu %s", bar.c_str(), done, total,
               shown.c_str());
  // NOLINTNEXTLINE(cert-err33-c): the progress bar is best effort.
  std::fflush(stderr);
}

// mkdir -p.
bool makeDirectories(const std::string& dir, std::string& error) {
  size_t at = 0;
  while (at != std::string::npos) {
    at = dir.find('/', at + 1);
    const std::string part = dir.substr(0, at);
    if (part.empty())
      continue;
    struct stat info;
    if (stat(part.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) {
        error = part + " is not a directory";
        return false;
      }
      continue;
    }
    if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      error = "cannot create " + part + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// One input of a batch: its output and, once converted, what happened.
struct BatchItem {
  std::string in;
  std::string out;
  Outcome done = Outcome::kFailed;
  std::string message;
  std::vector<std::string> warnings;
  bool claimed = true;  // false: another input took the output name
  bool finished = false;
};

int runConvert(const qzhost::ModuleLoader& module, const Options& o) {
  qzhost::ImageFormat chosen = qzhost::ImageFormat::kPng;
  const bool formatGiven = !o.format.empty();
  if (formatGiven && !parseFormat(o.format, chosen))
    return usageError("unknown format '" + o.format + "' (png, ppm or pam)");
  const unsigned jobs = o.jobs != 0 ? o.jobs : qzhost::usableCpus();
  qzhost::WriteSettings settings;
  settings.pngLevel = o.level;

  if (o.outputDir.empty()) {
    if (o.files.size() != 2)
      return usageError("convert takes IN and OUT, or FILE... -o DIR");
    const std::string& in = o.files[0];
    const std::string& out = o.files[1];
    qzhost::ImageFormat format = chosen;
    if (!formatGiven && out != "-" && !qzhost::formatFromName(out, format))
      return usageError("cannot tell the output format of '" + out +
                        "' (use .png, .ppm, .pam or --format)");
    // This thread decodes and deflates too: jobs - 1 helpers. Their
    // signals stay blocked, so the handler runs here.
    std::unique_ptr<qzhost::WorkPool> helpers;
    if (jobs > 1)
      helpers.reset(new qzhost::WorkPool(jobs - 1));
    settings.pool = helpers.get();
    settings.poolForStrips = true;
    std::string message;
    std::vector<std::string> warnings;
    const Outcome done =
        convertOne(module, o, in, out, format, settings, message, warnings);
    helpers.reset();
    for (const std::string& text : warnings)
      complain(displayName(in) + ": " + text);
    if (done != Outcome::kConverted)
      complain(displayName(in) + ": " + message);
    return finishStdout(done == Outcome::kConverted ? 0 : 1);
  }

  if (o.files.empty())
    return usageError("convert -o DIR needs at least one FILE");
  std::string error;
  if (!makeDirectories(o.outputDir, error)) {
    complain(error);
    return 1;
  }

  // Output names are claimed in input order before anything runs, so the
  // later of two inputs with one output name fails whatever the timing.
  std::vector<BatchItem> items(o.files.size());
  std::map<std::string, std::string> taken;
  for (size_t i = 0; i < o.files.size(); ++i) {
    BatchItem& item = items[i];
    item.in = o.files[i];
    const std::string stem = item.in == "-" ? "stdin" : stemOf(item.in);
    item.out = o.outputDir + "/" + stem + "." + qzhost::extensionOf(chosen);
    const auto claim = taken.emplace(item.out, item.in);
    if (!claim.second) {
      item.claimed = false;
      item.message = "its output " + item.out + " is also the output of " +
                     displayName(claim.first->second) + "; not written";
    }
  }

  const bool showProgress = isatty(STDERR_FILENO) != 0;
  size_t counts[4] = {};
  // Reports one finished item, in input order.
  const auto report = [&](const BatchItem& item) {
    ++counts[static_cast<int>(item.done)];
    if (item.done != Outcome::kConverted || !item.warnings.empty()) {
      if (showProgress)
        // NOLINTNEXTLINE(cert-err33-c): the progress bar is best effort.
        std::fprintf(stderr, "\r\033[K");
      for (const std::string& text : item.warnings)
        complain(displayName(item.in) + ": " + text);
      if (item.done != Outcome::kConverted)
        complain(displayName(item.in) + ": " + item.message);
    }
  };
  const auto convertItem = [&](BatchItem& item) {
    if (item.claimed)
      item.done = convertOne(module, o, item.in, item.out, chosen, settings,
                             item.message, item.warnings);
  };

  if (jobs <= 1 || items.size() == 1) {
    std::unique_ptr<qzhost::WorkPool> helpers;
    if (jobs > 1)
      helpers.reset(new qzhost::WorkPool(jobs - 1));
    settings.pool = helpers.get();
    settings.poolForStrips = true;
    for (size_t i = 0; i < items.size(); ++i) {
      if (showProgress)
        drawProgress(i, items.size(), items[i].in);
      convertItem(items[i]);
      report(items[i]);
    }
  } else {
    // Workers write outputs: the signal thread removes their temporary
    // files. Each file is converted by one worker; its PNG strips also go
    // to workers that are idle, as the batch drains.
    qzhost::serveCleanupSignalsOnThread();
    std::mutex lock;
    std::condition_variable progress;
    size_t finishedCount = 0;
    qzhost::WorkPool pool(jobs);
    settings.pool = &pool;
    for (BatchItem& item : items) {
      pool.submit([&, itemAt = &item] {
        convertItem(*itemAt);
        std::lock_guard<std::mutex> hold(lock);
        itemAt->finished = true;
        ++finishedCount;
        progress.notify_all();
      });
    }
    size_t next = 0;
    size_t shown = 0;
    std::unique_lock<std::mutex> hold(lock);
    while (next < items.size()) {
      progress.wait(
          hold, [&] { return items[next].finished || finishedCount != shown; });
      shown = finishedCount;
      // Results in input order, as far as they are finished.
      while (next < items.size() && items[next].finished) {
        hold.unlock();
        report(items[next]);
        hold.lock();
        ++next;
      }
      if (showProgress && next < items.size())
        drawProgress(shown, items.size(), items[next].in);
    }
  }
  if (showProgress) {
    drawProgress(items.size(), items.size(), "");
    // NOLINTNEXTLINE(cert-err33-c): the progress bar is best effort.
    std::fprintf(stderr, "\n");
  }
  const size_t partial = counts[static_cast<int>(Outcome::kPartial)];
  const size_t leftAlone = counts[static_cast<int>(Outcome::kLeftAlone)];
  std::string summary =
      "converted " +
      std::to_string(counts[static_cast<int>(Outcome::kConverted)] + partial) +
      ", failed " + std::to_string(counts[static_cast<int>(Outcome::kFailed)]);
  if (partial > 0)
    summary += ", " + std::to_string(partial) + " with rows missing";
  if (leftAlone > 0)
    summary += ", " + std::to_string(leftAlone) + " left alone";
  say(summary + "\n");
  const bool allDone =
      counts[static_cast<int>(Outcome::kConverted)] == items.size();
  return finishStdout(allDone ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  qzhost::installSignalCleanup();
  Options o;
  bool moduleGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc)
        return false;
      into = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      say(kUsage);
      return finishStdout(0);
    }
    if (arg == "--version" || arg == "-V") {
      say("qzbmp " QZBMP_VERSION "\n" QZBMP_DESCRIPTION " " QZBMP_VERSION "\n");
      return finishStdout(0);
    }
    if (arg == "--module") {
      if (!value(o.modulePath))
        return usageError("--module needs a PATH");
      moduleGiven = true;
    } else if (arg.rfind("--module=", 0) == 0) {
      o.modulePath = arg.substr(9);
      moduleGiven = true;
    } else if (arg.compare(0, 2, "-j") == 0) {
      std::string text;
      if (arg == "-j") {
        if (!value(text))
          return usageError("-j needs a number of threads");
      } else {
        text = arg.substr(2);
      }
      long n = 0;
      if (!parseNumber(text, 1, 256, n))
        return usageError("-j takes 1 to 256 threads, not '" + text + "'");
      o.jobs = static_cast<unsigned>(n);
      o.jobsGiven = true;
    } else if (arg == "--level" || arg.rfind("--level=", 0) == 0) {
      std::string text;
      if (arg == "--level") {
        if (!value(text))
          return usageError("--level needs 0 to 9");
      } else {
        text = arg.substr(8);
      }
      long n = 0;
      if (!parseNumber(text, 0, 9, n))
        return usageError("--level takes 0 to 9, not '" + text + "'");
      o.level = static_cast<int>(n);
      o.levelGiven = true;
    } else if (arg == "--json") {
      o.json = true;
    } else if (arg == "--partial") {
      o.partial = true;
    } else if (arg == "-n" || arg == "--no-clobber") {
      o.noClobber = true;
    } else if (arg == "-o" || arg == "--output-dir") {
      if (!value(o.outputDir))
        return usageError(arg + " needs a DIR");
    } else if (arg == "--format") {
      if (!value(o.format))
        return usageError("--format needs png, ppm or pam");
    } else if (arg.rfind("--format=", 0) == 0) {
      o.format = arg.substr(9);
    } else if (arg == "--") {
      // Everything after "--" is a command or a file, even "-x".
      for (++i; i < argc; ++i) {
        if (o.command.empty())
          o.command = argv[i];
        else
          o.files.push_back(argv[i]);
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usageError("unknown option '" + arg + "'");
    } else if (o.command.empty()) {
      o.command = arg;
    } else {
      o.files.push_back(arg);
    }
  }

  if (o.command.empty())
    return usageError("no command given (info or convert)");
  if (o.command != "info" && o.command != "convert")
    return usageError("unknown command '" + o.command + "'");
  if (o.command == "info" && o.files.empty())
    return usageError("info needs at least one FILE");
  if (o.command == "info" && !o.outputDir.empty())
    return usageError("-o belongs to convert");
  if (o.command == "info" && (o.partial || o.noClobber))
    return usageError(std::string(o.partial ? "--partial" : "-n") +
                      " belongs to convert");
  if (o.command == "convert" && o.json)
    return usageError("--json belongs to info");
  if (o.command == "info" && (o.jobsGiven || o.levelGiven))
    return usageError(std::string(o.jobsGiven ? "-j" : "--level") +
                      " belongs to convert");

  qzhost::ModuleLoader module;
  if (moduleGiven) {
    if (!module.load(o.modulePath)) {
      complain(module.error());
      return 2;
    }
  } else {
    const std::vector<std::string> candidates = defaultModuleCandidates();
    std::string looked;
    for (const std::string& path : candidates) {
      if (fileExists(path)) {
        if (!module.load(path)) {
          complain(module.error());
          return 2;
        }
        break;
      }
      looked += "\n  " + path;
    }
    if (!module.isLoaded()) {
      complain("no module " QZBMP_MODULE_FILE
               " beside the program; looked in:" +
               looked + "\nUse --module PATH.");
      return 2;
    }
  }

  return o.command == "info" ? runInfo(module, o) : runConvert(module, o);
}
