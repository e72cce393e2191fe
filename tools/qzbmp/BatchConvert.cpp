#include "tools/qzbmp/BatchConvert.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "host/encoding/ImageWriters.h"
#include "host/files/MemoryStream.h"
#include "host/files/OutputFile.h"
#include "host/files/WorkPool.h"
#include "host/reading/BitmapDecoder.h"
#include "tools/qzbmp/Inputs.h"
#include "tools/qzbmp/Messages.h"
#include "tools/qzbmp/Progress.h"
#include "tools/qzbmp/TextEscape.h"

namespace qzbmptool {
namespace {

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

// Devices and FIFOs take what is written to them: one without an
// extension gets the default format, as standard output does.
bool isDeviceOrFifo(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 &&
         (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ||
          S_ISFIFO(info.st_mode));
}

// Whether path is this process's standard output (/dev/stdout, or the
// file the shell redirected it to): written as "-" is, never replaced.
bool isStandardOutput(const std::string& path) {
  struct stat named;
  struct stat held;
  return stat(path.c_str(), &named) == 0 && fstat(STDOUT_FILENO, &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

bool isDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// DIR/NAME without a doubled slash for "pngs/".
std::string joinPath(std::string dir, const std::string& name) {
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// OUT as messages name it.
std::string outputName(const std::string& out) {
  return out == "-" ? "standard output" : displayName(out);
}

enum class Outcome { kConverted, kPartial, kFailed, kLeftAlone };

// Decodes IN and writes it as OUT; message says what failed or, for a
// partial picture, which rows are missing. A regular OUT receives the rows
// as they are decoded (its temporary file is dropped if decoding fails);
// standard output, devices and files of several links are written only
// once the picture decoded. line, when given, counts the rows written of a
// large picture.
Outcome convertUnguarded(const qzhost::ModuleLoader& module,
                         const Options& o,
                         const std::string& in,
                         const std::string& out,
                         qzhost::ImageFormat format,
                         const qzhost::WriteSettings& settings,
                         ProgressLine* line,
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
  std::unique_ptr<qzhost::ReadStream> stream =
      openInput(in, InputUse::kWhole, o.maxInputBytes, identity, message);
  if (!stream)
    return Outcome::kFailed;
  if (out != "-" && qzhost::isSameFile(out, identity)) {
    message = out + " is the input file; it is not overwritten";
    return Outcome::kFailed;
  }
  qzhost::BitmapDecoder decoder(module);
  // --partial writes no picture of which nothing arrived.
  decoder.partialNeedsARow = true;
  // A PNG keeps 64-bit pixels' 16 bits a sample; PPM and PAM take 8.
  decoder.sixteenBitSamples = format == qzhost::ImageFormat::kPng;
  if (!decoder.open(*stream)) {
    message = decoder.message();
    return Outcome::kFailed;
  }
  ProgressLine* const rowLine =
      line != nullptr &&
              line->startRows(decoder.info().width, decoder.info().height)
          ? line
          : nullptr;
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
    RowCounter counter(writer, rowLine);
    if (!decoder.readPicture(counter, o.partial)) {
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
    // The rows go out through the counter, as writeImage and
    // writeImageFile would write them.
    const auto writeTo = [&](std::FILE* into) {
      qzhost::ImageRowWriter writer(format, into, settings);
      RowCounter counter(writer, rowLine);
      if (qzhost::sendRows(picture, counter))
        return true;
      message = writer.error().empty() ? "write failed" : writer.error();
      return false;
    };
    if (out == "-") {
      if (!writeTo(stdout)) {
        message = "standard output: " + message;
        stdoutFailureReported();
        return Outcome::kFailed;
      }
    } else {
      qzhost::OutputFile file;
      if (!file.open(out, identity, message))
        return Outcome::kFailed;
      if (!writeTo(file.stream())) {
        file.abandon();
        message = file.target() + ": " + message;
        return Outcome::kFailed;
      }
      if (!file.commit(message))
        return Outcome::kFailed;
    }
  }
  for (const std::string& text : decoder.warnings())
    warnings.push_back(text);
  if (decoder.failure() == qzhost::Failure::kPixelsEnded) {
    message = "warning: " + decoder.message() + " (written to " +
              outputName(out) + " as zero samples)";
    return Outcome::kPartial;
  }
  return Outcome::kConverted;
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
const char* outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kConverted:
      return "converted";
    case Outcome::kPartial:
      return "partial";
    case Outcome::kFailed:
      return "failed";
    case Outcome::kLeftAlone:
      return "left alone";
  }
  return "failed";
}

// One input's result for --json: names as JSON strings whatever they hold.
std::string resultRecord(const std::string& in,
                         const std::string& out,
                         Outcome outcome,
                         const std::string& message,
                         const std::vector<std::string>& warnings) {
  std::string record =
      "{\"input\": " + jsonString(in) + ", \"output\": " + jsonString(out) +
      ", \"status\": \"" + outcomeName(outcome) + "\", \"reason\": " +
      (message.empty() ? std::string("null") : jsonString(plainText(message))) +
      ", \"warnings\": [";
  for (size_t i = 0; i < warnings.size(); ++i)
    record += (i ? ", " : "") + jsonString(plainText(warnings[i]));
  return record + "]}";
}

// convertUnguarded, with an allocation that fails anywhere in it (a name,
// a message, the decoder's own containers) ending as this input's failure:
// the output's temporary file goes with the unwinding, and a worker thread
// never ends the program.
Outcome convertOne(const qzhost::ModuleLoader& module,
                   const Options& o,
                   const std::string& in,
                   const std::string& out,
                   qzhost::ImageFormat format,
                   const qzhost::WriteSettings& settings,
                   ProgressLine* line,
                   std::string& message,
                   std::vector<std::string>& warnings) {
  try {
    return convertUnguarded(module, o, in, out, format, settings, line, message,
                            warnings);
  } catch (const std::bad_alloc&) {
    warnings.clear();
    message.clear();
    try {
      message = "not enough memory";
    } catch (const std::bad_alloc&) {
      // The report then names no reason; the status still says it failed.
    }
    return Outcome::kFailed;
  }
}

struct BatchItem {
  std::string in;
  std::string out;
  Outcome done = Outcome::kFailed;
  std::string message;
  std::vector<std::string> warnings;
  bool claimed = true;  // false: another input took the output name
  bool finished = false;
};

}  // namespace

// The most a --files-from list holds: millions of names.
constexpr uint64_t kMaxListBytes = uint64_t{256} << 20;

// The names a list holds: NUL-separated, or one a line (empty lines left
// out). False with error when the list cannot be read.
bool readNameList(const std::string& list,
                  bool nulSeparated,
                  std::vector<std::string>& names,
                  std::string& error) {
  const bool fromStdin = list == "-";
  const int fd =
      fromStdin ? STDIN_FILENO : ::open(list.c_str(), O_RDONLY | O_CLOEXEC);
  const std::string shown = fromStdin ? "standard input" : escapeControls(list);
  if (fd < 0) {
    error = "cannot read the list " + shown + ": " + std::strerror(errno);
    return false;
  }
  std::vector<uint8_t> bytes;
  int errorNumber = 0;
  const qzhost::DescriptorRead end =
      qzhost::readDescriptor(fd, kMaxListBytes, bytes, errorNumber);
  if (!fromStdin)
    ::close(fd);
  switch (end) {
    case qzhost::DescriptorRead::kWhole:
      break;
    case qzhost::DescriptorRead::kLonger:
      error =
          "the list " + shown + " is longer than " + bytesText(kMaxListBytes);
      return false;
    case qzhost::DescriptorRead::kFailed:
      error =
          "cannot read the list " + shown + ": " + std::strerror(errorNumber);
      return false;
    case qzhost::DescriptorRead::kNoMemory:
      error = "not enough memory to hold the list " + shown;
      return false;
  }
  const char separator = nulSeparated ? '\0' : '\n';
  std::string name;
  for (const uint8_t byte : bytes) {
    if (static_cast<char>(byte) != separator) {
      name += static_cast<char>(byte);
      continue;
    }
    if (!name.empty())
      names.push_back(name);
    name.clear();
  }
  if (!name.empty())
    names.push_back(name);
  return true;
}

// With -r, a file named by a relative path keeps its folder under -o
// ("./a/b.bmp" to DIR/a/b.png, as find names them); other names go to DIR.
std::string folderOf(const std::string& name) {
  std::string path = name;
  while (path.compare(0, 2, "./") == 0)
    path.erase(0, 2);
  const size_t slash = path.rfind('/');
  if (path.empty() || path[0] == '/' || slash == std::string::npos)
    return {};
  std::string folder = path.substr(0, slash + 1);
  // No part may climb out of DIR or name nothing.
  size_t at = 0;
  while (at < folder.size()) {
    const size_t end = folder.find('/', at);
    const std::string part = folder.substr(at, end - at);
    if (part.empty() || part == "." || part == "..")
      return {};
    at = end + 1;
  }
  return folder;
}

bool isBitmapName(const std::string& name) {
  std::string lower = name;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  for (const char* ending : {".bmp", ".dib", ".rle"})
    if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ending) == 0)
      return true;
  return false;
}

// The bitmaps in the tree below dir, in name order, each with its folder
// relative to dir ("" at the top, else ending in '/'). Symlinked
// directories are not followed, so no tree loops.
bool walkTree(const std::string& dir,
              const std::string& relative,
              std::vector<std::pair<std::string, std::string>>& found,
              std::string& error) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    error = "cannot read the directory " + dir + ": " + std::strerror(errno);
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..")
      names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = joinPath(dir, name);
    struct stat info;
    if (lstat(path.c_str(), &info) != 0)
      continue;
    if (S_ISDIR(info.st_mode)) {
      if (!walkTree(path, relative + name + "/", found, error))
        return false;
    } else if (isBitmapName(name) &&
               (S_ISREG(info.st_mode) ||
                (S_ISLNK(info.st_mode) && stat(path.c_str(), &info) == 0 &&
                 S_ISREG(info.st_mode)))) {
      found.emplace_back(path, relative);
    }
  }
  return true;
}

int runConvert(const qzhost::ModuleLoader& module, const Options& given) {
  Options o = given;
  if (!o.filesFrom.empty()) {
    if (o.outputDir.empty())
      return usageError("--files-from needs -o DIR");
    std::string error;
    std::vector<std::string> listed;
    if (!readNameList(o.filesFrom, o.nullSeparated, listed, error)) {
      complain(error);
      return 2;
    }
    o.files.insert(o.files.end(), listed.begin(), listed.end());
    if (o.filesFrom == "-" &&
        std::find(o.files.begin(), o.files.end(), "-") != o.files.end())
      return usageError(
          "standard input holds the list: '-' cannot be an input too");
  } else if (o.nullSeparated) {
    return usageError("-0 goes with --files-from");
  }
  // Each input's folder under -o: its directory's tree with -r, else none.
  std::vector<std::string> folders(o.files.size());
  if (o.recursive) {
    if (o.outputDir.empty())
      return usageError("-r needs -o DIR");
    std::vector<std::string> files;
    std::vector<std::string> placed;
    for (const std::string& name : o.files) {
      struct stat info;
      if (name == "-" || stat(name.c_str(), &info) != 0 ||
          !S_ISDIR(info.st_mode)) {
        files.push_back(name);
        placed.push_back(folderOf(name));
        continue;
      }
      std::vector<std::pair<std::string, std::string>> found;
      std::string error;
      if (!walkTree(name, "", found, error)) {
        complain(escapeControls(error));
        return 1;
      }
      for (const auto& f : found) {
        files.push_back(f.first);
        placed.push_back(f.second);
      }
    }
    o.files = files;
    folders = placed;
  }
  qzhost::ImageFormat chosen = qzhost::ImageFormat::kPng;
  const bool formatGiven = o.formatGiven;
  if (formatGiven && !parseFormat(o.format, chosen))
    return usageError("unknown format '" + o.format + "' (png, ppm or pam)");
  const unsigned jobs = o.jobs != 0 ? o.jobs : qzhost::usableCpus();
  qzhost::WriteSettings settings;
  settings.pngLevel = o.levelGiven ? o.level : qzhost::kDefaultPngLevel;
  // Scripts that ask for --json or --quiet get no progress line either.
  ProgressLine line(isatty(STDERR_FILENO) != 0 && !o.quiet && !o.json);

  if (o.outputDir.empty()) {
    if (o.files.size() != 2)
      return usageError("convert takes IN and OUT, or FILE... -o DIR");
    const std::string& in = o.files[0];
    std::string out = o.files[1];
    if (o.json && out == "-")
      return usageError(
          "--json writes to standard output: OUT - cannot go there too");
    if (out != "-" && isDirectory(out))
      return usageError("'" + escapeControls(out) +
                        "' is a directory (-o DIR converts into one)");
    if (out != "-" && isStandardOutput(out))
      out = "-";
    qzhost::ImageFormat format = chosen;
    qzhost::ImageFormat named = chosen;
    const bool nameSays = out != "-" && qzhost::formatFromName(out, named);
    if (!formatGiven && nameSays)
      format = named;
    if (!formatGiven && !nameSays && out != "-" && !isDeviceOrFifo(out))
      return usageError("cannot tell the output format of '" +
                        escapeControls(out) +
                        "' (use .png, .ppm, .pam or --format)");
    if (formatGiven && nameSays && named != format)
      complain("warning: writing " + upper(qzhost::extensionOf(format)) +
               " to " + escapeControls(out) + ", whose name says " +
               upper(qzhost::extensionOf(named)) + " (--format " + o.format +
               ")");
    // This thread decodes and deflates too: jobs - 1 helpers. Their
    // signals stay blocked, so the handler runs here.
    std::unique_ptr<qzhost::WorkPool> helpers;
    if (jobs > 1)
      helpers.reset(new qzhost::WorkPool(jobs - 1));
    settings.pool = helpers.get();
    settings.poolForStrips = true;
    std::string message;
    std::vector<std::string> warnings;
    const Outcome done = convertOne(module, o, in, out, format, settings, &line,
                                    message, warnings);
    helpers.reset();
    // The rows' line stays in view, ended before any message.
    line.finish();
    // Messages name the output as given: escaped like the input's name.
    for (const std::string& text : warnings)
      complain(displayName(in) + ": " + messageText("warning: " + text));
    if (done != Outcome::kConverted)
      complain(displayName(in) + ": " + messageText(message));
    if (o.json)
      say("[\n  " + resultRecord(in, out, done, message, warnings) + "\n]\n");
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
    item.out = joinPath(o.outputDir,
                        folders[i] + stem + "." + qzhost::extensionOf(chosen));
    std::string folderError;
    if (!folders[i].empty() &&
        !makeDirectories(joinPath(o.outputDir, folders[i]), folderError)) {
      item.claimed = false;
      item.message = folderError;
      continue;
    }
    const auto claim = taken.emplace(item.out, item.in);
    if (!claim.second) {
      item.claimed = false;
      const std::string& first = claim.first->second;
      item.message = "its output " + item.out + " is also the output of " +
                     (first == "-" ? std::string("(standard input)") : first) +
                     "; not written";
    }
  }

  size_t counts[4] = {};
  // --json: each input's record, in input order.
  std::vector<std::string> records;
  // Reports one finished item, in input order.
  const auto report = [&](const BatchItem& item) {
    ++counts[static_cast<int>(item.done)];
    if (item.done != Outcome::kConverted || !item.warnings.empty()) {
      line.clear();
      for (const std::string& text : item.warnings)
        complain(displayName(item.in) + ": " + messageText("warning: " + text));
      if (item.done != Outcome::kConverted)
        complain(displayName(item.in) + ": " + messageText(item.message));
    }
    if (o.json)
      records.push_back(resultRecord(item.in, item.out, item.done, item.message,
                                     item.warnings));
  };
  // rowLine: the line that counts the item's rows, null in parallel runs.
  const auto convertItem = [&](BatchItem& item, ProgressLine* rowLine) {
    if (item.claimed)
      item.done = convertOne(module, o, item.in, item.out, chosen, settings,
                             rowLine, item.message, item.warnings);
  };

  if (jobs <= 1 || items.size() == 1) {
    std::unique_ptr<qzhost::WorkPool> helpers;
    if (jobs > 1)
      helpers.reset(new qzhost::WorkPool(jobs - 1));
    settings.pool = helpers.get();
    settings.poolForStrips = true;
    for (size_t i = 0; i < items.size(); ++i) {
      line.batch(i, items.size(), items[i].in);
      convertItem(items[i], &line);
      line.endRows();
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
        convertItem(*itemAt, nullptr);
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
      if (next < items.size())
        line.batch(shown, items.size(), items[next].in);
    }
  }
  line.batch(items.size(), items.size(), "");
  line.finish();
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
  if (o.json) {
    std::string text = "[";
    for (size_t i = 0; i < records.size(); ++i)
      text += (i ? ",\n  " : "\n  ") + records[i];
    say(text + (records.empty() ? "]\n" : "\n]\n"));
  } else if (!o.quiet) {
    say(summary + "\n");
  }
  const bool allDone =
      counts[static_cast<int>(Outcome::kConverted)] == items.size();
  return finishStdout(allDone ? 0 : 1);
}

}  // namespace qzbmptool
