#include "host/files/OutputFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace qzhost {
namespace {

// The temporary files a signal must remove, one slot for each output
// being written at the same time. Slots change only with gTempLock held
// and the cleanup signals blocked in the changing thread; the handler runs
// in a thread that blocks nothing only while no thread that could change a
// slot runs unblocked (one thread, or all others blocking every signal),
// and the signal thread takes the lock.
constexpr int kTempSlots = 256;
struct TempSlot {
  char path[PATH_MAX + 16];
  volatile sig_atomic_t armed;
};
TempSlot gTemps[kTempSlots];
std::mutex gTempLock;

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// A line on standard error left open (a progress bar) that the exit on a
// signal ends, so the shell's prompt starts on a line of its own.
volatile sig_atomic_t gLineOpen = 0;

void removeTemps() {
  for (TempSlot& slot : gTemps)
    if (slot.armed != 0)
      unlink(slot.path);
  if (gLineOpen != 0) {
    const ssize_t ended = write(STDERR_FILENO, "\n", 1);
    (void)ended;
  }
}

extern "C" void removeTempAndExit(int signal) {
  removeTemps();
  _exit(128 + signal);
}

// Blocks the cleanup signals for its lifetime, so a temporary file is
// never created or renamed without the handler knowing.
class SignalBlock {
 public:
  SignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kCleanupSignals)
      sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &previous);
  }
  ~SignalBlock() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t previous;
};

std::string errnoText() {
  return std::strerror(errno);
}

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int openRetrying(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

FileIdentity identityOfFd(int fd) {
  FileIdentity id;
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    id.valid = true;
    id.device = info.st_dev;
    id.inode = info.st_ino;
  }
  return id;
}

FileIdentity identityOfPath(const std::string& path) {
  FileIdentity id;
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    id.valid = true;
    id.device = info.st_dev;
    id.inode = info.st_ino;
  }
  return id;
}

bool resolveOutputPath(const std::string& path,
                       std::string& target,
                       std::string& error) {
  target = path;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat info;
    if (lstat(target.c_str(), &info) != 0) {
      if (errno == ENOENT)
        return true;
      error = "cannot look at " + target + ": " + errnoText();
      return false;
    }
    if (!S_ISLNK(info.st_mode))
      return true;
    char link[PATH_MAX];
    const ssize_t n = readlink(target.c_str(), link, sizeof link - 1);
    if (n < 0) {
      error = "cannot read the symlink " + target + ": " + errnoText();
      return false;
    }
    link[n] = '\0';
    target =
        link[0] == '/' ? std::string(link) : directoryOf(target) + "/" + link;
  }
  error = path + ": too many levels of symbolic links";
  return false;
}

bool isSameFile(const std::string& path, const FileIdentity& input) {
  if (!input.valid)
    return false;
  struct stat info;
  return stat(path.c_str(), &info) == 0 && info.st_dev == input.device &&
         info.st_ino == input.inode;
}

OutputFile::~OutputFile() {
  abandon();
}

namespace {

// Whether the directory of path lets this process create a file (the
// temporary file a rename needs).
bool directoryTakesTemp(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  return faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace

bool OutputFile::open(const std::string& path,
                      const FileIdentity& input,
                      std::string& error) {
  abandon();
  // What the path leads to decides; a device or FIFO reached through a
  // link (/dev/stdout, /proc/self/fd/N) is opened by that link, whose
  // target text need not be a path at all ("pipe:[...]").
  struct stat old;
  bool exists = stat(path.c_str(), &old) == 0;
  const bool special = exists && !S_ISREG(old.st_mode) && !S_ISDIR(old.st_mode);
  if (special)
    targetPath = path;
  else if (!resolveOutputPath(path, targetPath, error))
    return false;
  if (!special)
    exists = stat(targetPath.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) {
    error = "cannot look at " + targetPath + ": " + errnoText();
    return false;
  }
  if (exists && S_ISDIR(old.st_mode)) {
    error = targetPath + " is a directory";
    return false;
  }
  if (exists && input.valid && old.st_dev == input.device &&
      old.st_ino == input.inode) {
    error = path + " is the input file; it is not overwritten";
    return false;
  }

  if (exists && (!S_ISREG(old.st_mode) || old.st_nlink > 1 ||
                 !directoryTakesTemp(targetPath))) {
    // Devices and FIFOs are written through; a file other names share is
    // rewritten in place, as cp does, so that they all see the picture, and
    // so is a file in a directory that takes no temporary file beside it.
    how = S_ISREG(old.st_mode) ? OutputMode::kInPlace : OutputMode::kStraight;
    const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY |
                      (how == OutputMode::kInPlace ? O_TRUNC : 0);
    const int fd = openRetrying(targetPath.c_str(), flags);
    if (fd < 0) {
      error = "cannot write " + targetPath + ": " + errnoText();
      return false;
    }
    out = fdopen(fd, "wb");
    if (out == nullptr) {
      error = "cannot write " + targetPath + ": " + errnoText();
      ::close(fd);
      return false;
    }
    return true;
  }

  // The rename would replace a file whatever its mode; like cp, a file the
  // user may not write is refused (root may write any).
  if (exists &&
      faccessat(AT_FDCWD, targetPath.c_str(), W_OK, AT_EACCESS) != 0) {
    error = "cannot write " + targetPath + ": " + errnoText();
    return false;
  }
  how = exists ? OutputMode::kReplace : OutputMode::kNewFile;
  std::string temp = targetPath + ".XXXXXX";
  if (temp.size() >= sizeof gTemps[0].path) {
    error = "cannot create " + targetPath + ": the name is too long";
    return false;
  }
  int fd = -1;
  {
    SignalBlock block;
    std::lock_guard<std::mutex> hold(gTempLock);
    for (int i = 0; i < kTempSlots && slot < 0; ++i)
      if (gTemps[i].armed == 0)
        slot = i;
    if (slot < 0) {
      error = "cannot create " + targetPath + ": too many outputs at once";
      return false;
    }
    fd = mkstemp(&temp[0]);
    if (fd >= 0) {
      std::memcpy(gTemps[slot].path, temp.c_str(), temp.size() + 1);
      gTemps[slot].armed = 1;
    } else {
      slot = -1;
    }
  }
  if (fd < 0) {
    error = "cannot create " + targetPath + ": " + errnoText();
    return false;
  }
  // Moved, not copied: an allocation failing here would leave the file.
  tempPath = std::move(temp);
  // mkstemp makes the file private: a new file gets the usual mode, a
  // replaced one keeps its permission bits and, where allowed, its owner.
  if (exists) {
    fchmod(fd, old.st_mode & 07777);
    if (fchown(fd, old.st_uid, old.st_gid) != 0) {
      // Only the owner's group or root may keep them; the bits stay.
      fchmod(fd, old.st_mode & 0777);
    }
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
  }
  out = fdopen(fd, "wb");
  if (out == nullptr) {
    error = "cannot write " + targetPath + ": " + errnoText();
    ::close(fd);
    abandon();
    return false;
  }
  return true;
}

bool OutputFile::commit(std::string& error) {
  if (out == nullptr) {
    error = "no output is open";
    return false;
  }
  bool ok = std::fflush(out) == 0 && !std::ferror(out);
  int saved = errno;
  if (std::fclose(out) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  out = nullptr;
  if (!ok) {
    error = "cannot write " + targetPath + ": " +
            std::strerror(saved != 0 ? saved : EIO);
    abandon();
    return false;
  }
  if (tempPath.empty())
    return true;
  int renamed;
  {
    SignalBlock block;
    std::lock_guard<std::mutex> hold(gTempLock);
    renamed = std::rename(tempPath.c_str(), targetPath.c_str());
    if (renamed == 0) {
      gTemps[slot].armed = 0;
      slot = -1;
    }
  }
  if (renamed != 0) {
    error = "cannot rename into place as " + targetPath + ": " + errnoText();
    abandon();
    return false;
  }
  tempPath.clear();
  return true;
}

void OutputFile::abandon() {
  // An abandoned stream's last bytes do not matter.
  if (out != nullptr)
    std::fclose(out);  // NOLINT(cert-err33-c)
  out = nullptr;
  if (tempPath.empty())
    return;
  {
    SignalBlock block;
    std::lock_guard<std::mutex> hold(gTempLock);
    unlink(tempPath.c_str());
    if (slot >= 0)
      gTemps[slot].armed = 0;
    slot = -1;
  }
  tempPath.clear();
}

void setErrorLineOpen(bool open) {
  gLineOpen = open ? 1 : 0;
}

bool errorLineOpen() {
  return gLineOpen != 0;
}

bool OutputFile::replacesByRename(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) &&
      !S_ISDIR(info.st_mode))
    return false;
  std::string target;
  std::string error;
  if (!resolveOutputPath(path, target, error))
    return true;
  if (stat(target.c_str(), &info) != 0)
    return true;
  return !(S_ISREG(info.st_mode) &&
           (info.st_nlink > 1 || !directoryTakesTemp(target)));
}

void serveCleanupSignalsOnThread() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kCleanupSignals) {
    struct sigaction previous {};
    if (sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
      continue;
    sigaddset(&set, s);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    std::thread([set] {
      int signal = 0;
      while (sigwait(&set, &signal) != 0) {
      }
      // Outputs being opened or renamed finish that first.
      gTempLock.lock();
      removeTemps();
      _exit(128 + signal);
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the handler serves the signals as before.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

void installSignalCleanup() {
  for (int s : kCleanupSignals) {
    struct sigaction previous {};
    if (sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
      continue;
    struct sigaction action {};
    action.sa_handler = removeTempAndExit;
    sigemptyset(&action.sa_mask);
    for (int other : kCleanupSignals)
      sigaddset(&action.sa_mask, other);
    sigaction(s, &action, nullptr);
  }
}

}  // namespace qzhost
