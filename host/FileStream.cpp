/*
 * Reads a file or pipe through a POSIX descriptor, opened on the first open() and rewound by later
 * ones until close(). Errors are kept as text, from which status() is derived.
 */
#include "host/FileStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace qzhost {

FileStream::FileStream(std::string path) : filePath(std::move(path)) {}

FileStream::~FileStream() {
  if (fd >= 0)
    ::close(fd);
}

// Opening again reuses the descriptor and returns to the first byte. A pipe passes only while
// consumed is false.
int FileStream::open(int) {
  ++opens;
  if (fd < 0) {
    do {
      fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      setError("cannot open " + filePath + ": " + std::strerror(errno));
      return 0;
    }
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    // A pipe cannot be rewound, but one that nothing has read from yet
    // stands at its first byte.
    if (errno == ESPIPE && !consumed)
      return 1;
    setError("cannot seek in " + filePath + ": " + std::strerror(errno));
    return 0;
  }
  consumed = false;
  return 1;
}

int FileStream::status() {
  return lastError.empty() ? 1 : 0;
}

int FileStream::read(void* buffer, unsigned count) {
  if (fd < 0) {
    setError("read from " + filePath + " before open");
    return 0;
  }
  // The result is an int: never promise more than it can carry.
  size_t want = count > INT_MAX ? size_t{INT_MAX} : size_t{count};
  char* out = static_cast<char*>(buffer);
  size_t got = 0;
  // Loops because a pipe may return less than asked. End of file gives a short count without an
  // error.
  while (got < want) {
    const ssize_t n = ::read(fd, out + got, want - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      consumed = true;
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      setError("cannot read " + filePath + ": " + std::strerror(errno));
      break;
    }
  }
  return static_cast<int>(got);
}

// Origin 1 moves from the current position, any other value from the start.
int FileStream::seek(unsigned offset, int origin) {
  if (fd < 0)
    return 0;
  const off_t result = origin == 1
                           ? ::lseek(fd, static_cast<off_t>(offset), SEEK_CUR)
                           : ::lseek(fd, static_cast<off_t>(offset), SEEK_SET);
  if (result < 0) {
    setError("cannot seek in " + filePath + ": " + std::strerror(errno));
    return 0;
  }
  return 1;
}

void FileStream::close() {
  ++closes;
  if (fd >= 0)
    ::close(fd);
  // Keeps the destructor from closing the descriptor twice.
  fd = -1;
}

// Works before open() through the path. A failure also gives 0, so sizeKnown() tells it from an
// empty file.
unsigned long long FileStream::sizeBytes() const {
  struct stat info;
  const int done =
      fd >= 0 ? ::fstat(fd, &info) : ::stat(filePath.c_str(), &info);
  return done == 0 ? static_cast<unsigned long long>(info.st_size) : 0;
}

bool FileStream::sizeKnown() const {
  struct stat info;
  const int done =
      fd >= 0 ? ::fstat(fd, &info) : ::stat(filePath.c_str(), &info);
  return done == 0 && S_ISREG(info.st_mode);
}

}  // namespace qzhost
