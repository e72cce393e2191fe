// qzbmp: reads Windows bitmaps through the qzbmprd80 module, as a host does,
// and reports on them or converts them to PNG, PPM or PAM.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/BitmapDecoder.h"
#include "host/FileStream.h"
#include "host/ImageWriters.h"
#include "host/MemoryStream.h"
#include "host/ModuleLoader.h"

namespace {

constexpr const char kUsage[] =
    "usage: qzbmp [--module PATH] info [--json] FILE...\n"
    "       qzbmp [--module PATH] convert IN OUT\n"
    "       qzbmp [--module PATH] convert FILE... -o DIR [--format FMT]\n"
    "       qzbmp --help | --version\n"
    "\n"
    "Reads Windows bitmaps (.bmp, .dib, .rle) through the qzbmprd80 module.\n"
    "\n"
    "  info       one line per file: size, bit count, colour model,\n"
    "             compression, resolution; --json prints a JSON array\n"
    "  convert    writes IN as OUT; the format follows OUT's extension\n"
    "             (.png, .ppm, .pam) or --format; with -o DIR every FILE\n"
    "             becomes DIR/NAME.FMT (png unless --format says otherwise)\n"
    "\n"
    "  --module PATH   the module to load (default: the one installed or\n"
    "                  built beside this program)\n"
    "  --format FMT    png, ppm or pam\n"
    "  -o, --output-dir DIR\n"
    "  -               as IN or FILE reads standard input, as OUT writes\n"
    "                  standard output (PNG unless --format says otherwise)\n"
    "\n"
    "Exit status: 0 when every file succeeded, 1 when one failed, 2 for a\n"
    "usage error or a module that does not load.\n";

struct Options {
  std::string modulePath;
  std::string command;
  bool json = false;
  std::string outputDir;
  std::string format;
  std::vector<std::string> files;
};

void complain(const std::string& text) {
  std::fprintf(stderr, "qzbmp: %s\n", text.c_str());
}

int usageError(const std::string& text) {
  complain(text);
  std::fprintf(stderr, "Try 'qzbmp --help'.\n");
  return 2;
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

// Opens FILE, or standard input for "-".
std::unique_ptr<qzhost::ReadStream> openInput(const std::string& name,
                                              std::string& error) {
  if (name != "-")
    return std::make_unique<qzhost::FileStream>(name);
  std::vector<uint8_t> bytes;
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + n);
  if (std::ferror(stdin)) {
    error = std::string("cannot read standard input: ") + std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<qzhost::MemoryStream>(std::move(bytes));
}

std::string displayName(const std::string& name) {
  return name == "-" ? "(standard input)" : name;
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string formatFloat(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(value));
  return text;
}

std::string headerName(const qzhost::HeaderFields& h) {
  switch (h.headerBytes) {
    case 12:
      return "core header";
    case 40:
      return "info header";
    case 108:
      return "V4 header";
    case 124:
      return "V5 header";
    default:
      return std::to_string(h.headerBytes) + "-byte header";
  }
}

std::string infoLine(const std::string& name, const qzhost::BitmapInfo& b) {
  std::string line =
      displayName(name) + ": " + std::to_string(b.width) + " x " +
      std::to_string(b.height) + ", " + std::to_string(b.header.bitCount) +
      "-bit " + qzhost::colourModelName(b.photometric) + ", " + b.compression;
  if (b.header.compression == 3)
    line += " (bit fields)";
  line += ", " + formatFloat(b.xResolution) + " x " +
          formatFloat(b.yResolution) + " pixels/cm, " + headerName(b.header);
  if (b.header.topDown)
    line += ", top-down";
  return line;
}

std::string infoJson(const std::string& name, const qzhost::BitmapInfo& b) {
  std::string colour = qzhost::colourModelName(b.photometric);
  std::ostringstream out;
  out << "{\"file\": " << jsonString(name) << ", \"width\": " << b.width
      << ", \"height\": " << b.height << ", \"bitCount\": " << b.header.bitCount
      << ", \"bitsPerSample\": " << b.bitsPerSample
      << ", \"samplesPerPixel\": " << b.samplesPerPixel
      << ", \"photometric\": " << b.photometric
      << ", \"colourModel\": " << jsonString(colour)
      << ", \"compression\": " << jsonString(b.compression)
      << ", \"compressionCode\": " << b.header.compression
      << ", \"xResolution\": " << formatFloat(b.xResolution)
      << ", \"yResolution\": " << formatFloat(b.yResolution)
      << ", \"resolutionUnit\": \"cm\""
      << ", \"headerBytes\": " << b.header.headerBytes
      << ", \"topDown\": " << (b.header.topDown ? "true" : "false")
      << ", \"fileBytes\": " << b.header.fileBytes << "}";
  return out.str();
}

int runInfo(const qzhost::ModuleLoader& module, const Options& o) {
  int status = 0;
  std::vector<std::string> records;
  for (const std::string& name : o.files) {
    std::string error;
    std::unique_ptr<qzhost::ReadStream> stream = openInput(name, error);
    qzhost::BitmapDecoder decoder(module);
    if (stream && decoder.open(*stream)) {
      if (o.json)
        records.push_back(infoJson(name, decoder.info()));
      else
        std::printf("%s\n", infoLine(name, decoder.info()).c_str());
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
    std::printf("[");
    for (size_t i = 0; i < records.size(); ++i)
      std::printf("%s\n  %s", i ? "," : "", records[i].c_str());
    std::printf("%s]\n", records.empty() ? "" : "\n");
  }
  if (std::fflush(stdout) != 0) {
    complain(std::string("cannot write standard output: ") +
             std::strerror(errno));
    return 1;
  }
  return status;
}

// Decodes IN and writes it as OUT; false with error saying what failed.
bool convertOne(const qzhost::ModuleLoader& module,
                const std::string& in,
                const std::string& out,
                qzhost::ImageFormat format,
                std::string& error) {
  std::unique_ptr<qzhost::ReadStream> stream = openInput(in, error);
  if (!stream)
    return false;
  qzhost::BitmapDecoder decoder(module);
  qzhost::RgbaPicture picture;
  if (!decoder.open(*stream) || !decoder.readPicture(picture)) {
    error = decoder.message();
    return false;
  }
  decoder.close();
  if (out == "-")
    return qzhost::writeImage(picture, format, stdout, error);
  return qzhost::writeImageFile(picture, format, out, error);
}

void drawProgress(size_t done, size_t total, const std::string& name) {
  constexpr size_t kBarWidth = 30;
  const size_t filled = total ? done * kBarWidth / total : kBarWidth;
  std::string bar(filled, '#');
  bar.resize(kBarWidth, '.');
  std::string shown = baseName(name);
  if (shown.size() > 30)
    shown = shown.substr(0, 27) + "...";
  std::fprintf(stderr, "\r\033[K[%s] %zu/%zu %s", bar.c_str(), done, total,
               shown.c_str());
  std::fflush(stderr);
}

int runConvert(const qzhost::ModuleLoader& module, const Options& o) {
  qzhost::ImageFormat chosen = qzhost::ImageFormat::kPng;
  const bool formatGiven = !o.format.empty();
  if (formatGiven && !parseFormat(o.format, chosen))
    return usageError("unknown format '" + o.format + "' (png, ppm or pam)");

  if (o.outputDir.empty()) {
    if (o.files.size() != 2)
      return usageError("convert takes IN and OUT, or FILE... -o DIR");
    const std::string& in = o.files[0];
    const std::string& out = o.files[1];
    qzhost::ImageFormat format = chosen;
    if (!formatGiven && out != "-" && !qzhost::formatFromName(out, format))
      return usageError("cannot tell the output format of '" + out +
                        "' (use .png, .ppm, .pam or --format)");
    std::string error;
    if (!convertOne(module, in, out, format, error)) {
      complain(displayName(in) + ": " + error);
      return 1;
    }
    return 0;
  }

  if (o.files.empty())
    return usageError("convert -o DIR needs at least one FILE");
  struct stat info;
  if (stat(o.outputDir.c_str(), &info) != 0) {
    if (mkdir(o.outputDir.c_str(), 0777) != 0) {
      complain("cannot create " + o.outputDir + ": " + std::strerror(errno));
      return 1;
    }
  } else if (!S_ISDIR(info.st_mode)) {
    complain(o.outputDir + " is not a directory");
    return 1;
  }

  const bool showProgress = isatty(STDERR_FILENO) != 0;
  size_t converted = 0;
  size_t failedCount = 0;
  for (size_t i = 0; i < o.files.size(); ++i) {
    const std::string& in = o.files[i];
    if (showProgress)
      drawProgress(i, o.files.size(), in);
    const std::string stem = in == "-" ? "stdin" : stemOf(in);
    const std::string out =
        o.outputDir + "/" + stem + "." + qzhost::extensionOf(chosen);
    std::string error;
    if (convertOne(module, in, out, chosen, error)) {
      ++converted;
    } else {
      ++failedCount;
      if (showProgress)
        std::fprintf(stderr, "\r\033[K");
      complain(displayName(in) + ": " + error);
    }
  }
  if (showProgress) {
    drawProgress(o.files.size(), o.files.size(), "");
    std::fprintf(stderr, "\n");
  }
  std::printf("converted %zu, failed %zu\n", converted, failedCount);
  std::fflush(stdout);
  return failedCount == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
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
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version" || arg == "-V") {
      std::printf("qzbmp %s\n%s %s\n", QZBMP_VERSION, QZBMP_DESCRIPTION,
                  QZBMP_VERSION);
      return 0;
    }
    if (arg == "--module") {
      if (!value(o.modulePath))
        return usageError("--module needs a PATH");
      moduleGiven = true;
    } else if (arg.rfind("--module=", 0) == 0) {
      o.modulePath = arg.substr(9);
      moduleGiven = true;
    } else if (arg == "--json") {
      o.json = true;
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
  if (o.command == "convert" && o.json)
    return usageError("--json belongs to info");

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
