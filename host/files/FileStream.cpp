#include "host/files/FileStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

namespace qzhost {
namespace {

// Bytes the buffer holds; reads of half of it or more bypass it.
constexpr size_t kBufferBytes = 65536;

}  // namespace

FileStream::FileStream(std::string path) : filePath(std::move(path)) {}

FileStream::~FileStream() {
  if (fd >= 0)
    ::close(fd);
}

// Keeps the first failure's errno with its text.
void FileStream::failWith(const char* what) {
  const int code = errno;
  if (lastError.empty())
    systemError = code;
  setError(what + filePath + ": " + std::strerror(code));
}

int FileStream::open(int) {
  ++opens;
  if (fd < 0) {
    do {
      fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      failWith("cannot open ");
      return 0;
    }
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    // A pipe cannot be rewound, but one that nothing has read from yet
    // stands at its first byte.
    seekable = false;
    if (errno == ESPIPE && !consumed)
      return 1;
    failWith("cannot seek in ");
    return 0;
  }
  consumed = false;
  seekable = true;
  // The file may have changed since the last open.
  bufferBytes = 0;
  position = 0;
  fdOffset = 0;
  backwards = false;
  return 1;
}

int FileStream::readDirect(char* out, size_t want) {
  if (seekable && fdOffset != position) {
    if (::lseek(fd, static_cast<off_t>(position), SEEK_SET) < 0) {
      failWith("cannot seek in ");
      return 0;
    }
    fdOffset = position;
  }
  size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, out + got, want - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      consumed = true;
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      failWith("cannot read ");
      break;
    }
  }
  fdOffset += got;
  position += got;
  return static_cast<int>(got);
}

// Fills the buffer around position for a read of want bytes: from position
// on, or after a backward seek so that it ends where the read ends.
bool FileStream::fill(size_t want) {
  if (!cache) {
    cache.reset(new (std::nothrow) char[kBufferBytes]);
    if (!cache)
      return false;
  }
  uint64_t start = position;
  if (backwards) {
    const uint64_t end = position + want;
    start = end > kBufferBytes ? end - kBufferBytes : 0;
  }
  const uint64_t keep = position;
  position = start;
  bufferBytes = 0;
  const int got = readDirect(cache.get(), kBufferBytes);
  bufferStart = start;
  bufferBytes = got > 0 ? static_cast<size_t>(got) : 0;
  position = keep;
  backwards = false;
  return true;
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
  const size_t want = count > INT_MAX ? size_t{INT_MAX} : size_t{count};
  char* out = static_cast<char*>(buffer);
  if (!seekable)
    return readDirect(out, want);
  size_t got = 0;
  while (got < want) {
    if (position >= bufferStart && position < bufferStart + bufferBytes) {
      const size_t at = static_cast<size_t>(position - bufferStart);
      const size_t n = std::min(want - got, bufferBytes - at);
      std::memcpy(out + got, cache.get() + at, n);
      got += n;
      position += n;
      continue;
    }
    const size_t left = want - got;
    if (left >= kBufferBytes / 2)
      return static_cast<int>(got) + readDirect(out + got, left);
    if (!fill(left))
      return static_cast<int>(got) + readDirect(out + got, left);
    if (position < bufferStart || position >= bufferStart + bufferBytes)
      break;  // the file ends here, or the read failed
  }
  return static_cast<int>(got);
}

int FileStream::seek(unsigned offset, int origin) {
  if (fd < 0)
    return 0;
  if (!seekable) {
    const off_t result =
        origin == 1 ? ::lseek(fd, static_cast<off_t>(offset), SEEK_CUR)
                    : ::lseek(fd, static_cast<off_t>(offset), SEEK_SET);
    if (result < 0) {
      failWith("cannot seek in ");
      return 0;
    }
    return 1;
  }
  // Regular files seek anywhere at or past the start: no system call until
  // a read needs one.
  const uint64_t target = origin == 1 ? position + offset : uint64_t{offset};
  backwards = bufferBytes > 0 && target < bufferStart;
  position = target;
  return 1;
}

void FileStream::close() {
  ++closes;
  if (fd >= 0)
    ::close(fd);
  fd = -1;
  cache.reset();
  bufferBytes = 0;
  position = 0;
  fdOffset = 0;
}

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
