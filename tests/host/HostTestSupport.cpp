/*
 * Gives tests file helpers, PNG inspection and ways to run a program as a separate process. run
 * and runWithEnv share runIn, which forks, points the child's standard streams at files, waits,
 * and returns the exit status and captured text; spawn returns at once and leaves the waiting to
 * the caller. readPng decodes pixels, readPngHeader collects what precedes them, and pngChunks
 * splits the raw bytes. ScratchDir and ByteRewriter tie a directory and a background thread to an
 * object's lifetime.
 */
#include "tests/host/HostTestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qzhosttest {

bool readRgba(qzhost::BitmapDecoder& decoder,
              qzhost::RgbaPicture& out,
              qzhost::Transfer how) {
  decoder.transfer = how;
  qzhost::Picture picture;
  if (!decoder.readPicture(picture))
    return false;
  picture.toRgba(out);
  return true;
}

bool readPng(const std::string& path, qzhost::RgbaPicture& out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str()))
    return false;
  image.format = PNG_FORMAT_RGBA;
  out.width = image.width;
  out.height = image.height;
  out.rgba.assign(PNG_IMAGE_SIZE(image), 0);
  const bool ok =
      png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

namespace {

void noteWarning(png_structp png, png_const_charp text) {
  static_cast<PngHeader*>(png_get_error_ptr(png))->warnings.push_back(text);
}

// libpng does not allow its error callback to return, so this jumps back to the setjmp in
// readPngHeader. The text is stored first, which means a fatal error also ends up in warnings.
void stopOnError(png_structp png, png_const_charp text) {
  noteWarning(png, text);
  png_longjmp(png, 1);
}

}  // namespace

bool readPngHeader(const std::string& path, PngHeader& out) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr)
    return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &out,
                                           stopOnError, noteWarning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  bool ok = false;
  // setjmp gives 0 on the first pass and 1 after stopOnError jumps; the block is then skipped with
  // ok still false, and both ways reach the same cleanup.
  if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_read_info(png, info);
    out.colorType = png_get_color_type(png, info);
    out.bitDepth = png_get_bit_depth(png, info);
    png_colorp palette = nullptr;
    int entries = 0;
    if (png_get_PLTE(png, info, &palette, &entries) != 0)
      out.paletteEntries = entries;
    png_uint_32 x = 0;
    png_uint_32 y = 0;
    out.hasResolution =
        png_get_pHYs(png, info, &x, &y, &out.resolutionUnit) != 0;
    out.xPixelsPerUnit = x;
    out.yPixelsPerUnit = y;
    png_charp name = nullptr;
    png_bytep profile = nullptr;
    png_uint_32 profileBytes = 0;
    if (png_get_iCCP(png, info, &name, &out.profileCompression, &profile,
                     &profileBytes) != 0) {
      out.hasProfile = true;
      out.profileName = name;
      // The profile bytes belong to libpng's info struct, so they are copied before that struct is
      // destroyed below.
      out.profile.assign(profile, profile + profileBytes);
    }
    ok = true;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return ok;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                              std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // A failed open also lands here, because the stream stays in its failed state through the write.
  if (!out)
    throw std::runtime_error("cannot write " + path);
}

bool exists(const std::string& path) {
  struct stat info;
  // lstat does not follow links, so a symbolic link counts as existing even when its target does
  // not.
  return lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr)
    return names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..")
      names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the X characters in place, so the path needs a writable string, which
  // afterwards holds the real name.
  std::string pattern = std::string(base ? base : "/tmp") + "/qzhost-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  dir = pattern;
}

ScratchDir::~ScratchDir() {
  const std::string command = "rm -rf '" + dir + "'";
  if (std::system(command.c_str()) != 0)
    std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

namespace {

std::string slurp(int fd) {
  std::string out;
  // The child wrote through the same open file description, which left the shared offset at the
  // end of its output; without the rewind nothing would be read.
  lseek(fd, 0, SEEK_SET);
  char chunk[4096];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0)
    out.append(chunk, static_cast<size_t>(n));
  return out;
}

}  // namespace

namespace {

// The result points into program and args, so both must outlive it. The closing null is how exec
// finds the end of the list.
std::vector<char*> argvOf(const std::string& program,
                          const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// This process's environment with the entries of extra set over it; the
// pointers stay valid while both vectors live.
std::vector<char*> envpOf(const std::vector<std::string>& extra) {
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The name keeps its "=", so an extra entry "LC_ALL=C" replaces "LC_ALL=..." but not a
    // variable whose name merely starts with LC_ALL.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    const bool replaced =
        std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
          return x.compare(0, name.size(), name) == 0;
        });
    if (!replaced)
      envp.push_back(*e);
  }
  for (const std::string& x : extra)
    envp.push_back(const_cast<char*>(x.c_str()));
  envp.push_back(nullptr);
  return envp;
}

RunResult runIn(char** envp,
                const std::string& program,
                const std::vector<std::string>& args,
                const std::string& stdinPath,
                const std::string& stdoutPath) {
  // Output goes to temporary files, not pipes, so a child that writes a lot to both streams cannot
  // block while the parent waits for it. The names are unlinked at once; the data lives until the
  // descriptors close.
  char outName[] = "/tmp/qzhost-out-XXXXXX";
  char errName[] = "/tmp/qzhost-err-XXXXXX";
  const int outFd = mkstemp(outName);
  const int errFd = mkstemp(errName);
  unlink(outName);
  unlink(errName);
  RunResult result;
  std::vector<char*> argv = argvOf(program, args);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in =
        open(stdinPath.empty() ? "/dev/null" : stdinPath.c_str(), O_RDONLY);
    const int out = stdoutPath.empty()
                        ? outFd
                        : open(stdoutPath.c_str(), O_WRONLY | O_CREAT, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(errFd, 2);
    execve(program.c_str(), argv.data(), envp);
    // Reached when execve fails. _exit keeps the child from running the parent's exit handlers or
    // flushing its copied stdio buffers.
    _exit(127);
  }
  int status = 0;
  // A failed fork or a child killed by a signal leaves status at its initial -1.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    result.status = WEXITSTATUS(status);
  result.out = slurp(outFd);
  result.err = slurp(errFd);
  close(outFd);
  close(errFd);
  return result;
}

}  // namespace

// The tool writes in the locale's character set: its tests read it in
// UTF-8 whatever the machine's locale is (a test that wants another sets
// LC_ALL itself).
const bool kUtf8Locale = setenv("LC_ALL", "C.UTF-8", 1) == 0;

RunResult run(const std::string& program,
              const std::vector<std::string>& args,
              const std::string& stdinPath,
              const std::string& stdoutPath) {
  return runIn(environ, program, args, stdinPath, stdoutPath);
}

RunResult runWithEnv(const std::string& program,
                     const std::vector<std::string>& args,
                     const std::vector<std::string>& env,
                     const std::string& stdinPath,
                     const std::string& stdoutPath) {
  std::vector<char*> envp = envpOf(env);
  // The pointers in envp refer to env and environ; runIn returns after the child has ended, so
  // they last long enough.
  return runIn(envp.data(), program, args, stdinPath, stdoutPath);
}

int spawn(const std::string& program,
          const std::vector<std::string>& args,
          const std::string& errPath) {
  std::vector<char*> argv = argvOf(program, args);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    // Both streams share one open file and therefore one offset, so neither overwrites what the
    // other wrote.
    dup2(err, 1);
    dup2(err, 2);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

long peakRssKib(const std::string& program,
                const std::vector<std::string>& args) {
  int report[2];
  if (pipe(report) != 0)
    return -1;
  std::vector<char*> argv = argvOf(program, args);
  const pid_t measurer = fork();
  if (measurer == 0) {
    close(report[0]);
    long peak = -1;
    const pid_t pid = fork();
    if (pid == 0) {
      const int quiet = open("/dev/null", O_RDWR);
      dup2(quiet, 0);
      dup2(quiet, 1);
      dup2(quiet, 2);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    int status = 0;
    // Status 127 is what the grandchild returns when execv fails, so its own memory use is not
    // reported as the program's.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
        WEXITSTATUS(status) != 127) {
      struct rusage usage {};
      if (getrusage(RUSAGE_CHILDREN, &usage) == 0)
        peak = usage.ru_maxrss;
    }
    const ssize_t written = write(report[1], &peak, sizeof peak);
    _exit(written == sizeof peak ? 0 : 1);
  }
  // The parent's copy of the write end must be closed before the read: if the measurer dies
  // without writing, the read then sees end of file and does not hang.
  close(report[1]);
  long peak = -1;
  if (measurer < 0 || read(report[0], &peak, sizeof peak) != sizeof peak)
    peak = -1;
  close(report[0]);
  if (measurer > 0)
    waitpid(measurer, nullptr, 0);
  return peak;
}

// GCC announces its address sanitizer by a macro and Clang by __has_feature. The second test is
// nested because a preprocessor without __has_feature could not parse it.
bool underSanitizer() {
#if defined(QZBMP_SANITIZED) || defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

std::vector<PngChunk> pngChunks(const std::vector<uint8_t>& png) {
  std::vector<PngChunk> chunks;
  // The chunks start after the 8-byte signature, and each adds 12 bytes to its data: length, type
  // and CRC. An IHDR of 13 bytes at 8 puts the next chunk at 33. A chunk that runs past the end
  // stops the walk, and the CRC is not checked.
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = uint32_t{png[at]} << 24 |
                            uint32_t{png[at + 1]} << 16 |
                            uint32_t{png[at + 2]} << 8 | png[at + 3];
    if (at + 12 + length > png.size())
      break;
    chunks.push_back(
        PngChunk{std::string(reinterpret_cast<const char*>(&png[at + 4]), 4),
                 std::vector<uint8_t>(
                     png.begin() + static_cast<long>(at) + 8,
                     png.begin() + static_cast<long>(at) + 8 + length)});
    at += size_t{12} + length;
  }
  return chunks;
}

// If the open fails no thread starts and isRunning() is false. pwrite takes its own offset, so the
// descriptor's position plays no part; the loop also ends when a write fails.
ByteRewriter::ByteRewriter(const std::string& path,
                           long at,
                           uint8_t first,
                           uint8_t second)
    : fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC)) {
  if (fd < 0)
    return;
  thread = std::thread([this, at, first, second] {
    uint8_t value = first;
    while (!stop.load()) {
      if (pwrite(fd, &value, 1, at) != 1)
        break;
      value = value == first ? second : first;
    }
  });
}

ByteRewriter::~ByteRewriter() {
  // The order matters: the thread must have ended before the descriptor closes, or a late write
  // could go to another file given the same number.
  stop = true;
  if (thread.joinable())
    thread.join();
  if (fd >= 0)
    ::close(fd);
}

}  // namespace qzhosttest
