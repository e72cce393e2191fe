/*
 * Serves a caller's stdio FILE as a ReadStream, turning stdio failures into return codes and a
 * stored error text that status() reports.
 */
#include "adapters/gdk-pixbuf/StdioStream.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace qzadapt {

int StdioStream::open(int) {
  if (fseeko(file, 0, SEEK_SET) != 0) {
    // A pipe cannot seek, but until something is read from it here, opening needs no rewind.
    if (errno == ESPIPE && !consumed)
      return 1;
    setError(std::string("cannot seek in the file: ") + std::strerror(errno));
    return 0;
  }
  consumed = false;
  return 1;
}

int StdioStream::status() {
  return lastError.empty() ? 1 : 0;
}

int StdioStream::read(void* buffer, unsigned count) {
  // The count returned is an int, so one call reads at most INT_MAX bytes.
  const size_t want = count > INT_MAX ? size_t{INT_MAX} : size_t{count};
  const size_t got = std::fread(buffer, 1, want, file);
  if (got > 0)
    consumed = true;
  // A short count at end of file is no error.
  if (got < want && std::ferror(file)) {
    setError(std::string("cannot read the file: ") + std::strerror(errno));
    std::clearerr(file);
  }
  return static_cast<int>(got);
}

int StdioStream::seek(unsigned offset, int origin) {
  // Any origin but 1 counts from the start.
  const int done = fseeko(file, static_cast<off_t>(offset),
                          origin == 1 ? SEEK_CUR : SEEK_SET);
  if (done != 0) {
    setError(std::string("cannot seek in the file: ") + std::strerror(errno));
    return 0;
  }
  return 1;
}

// 0 can also mean an empty regular file; sizeKnown() tells the cases apart.
unsigned long long StdioStream::sizeBytes() const {
  struct stat info;
  if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode))
    return 0;
  return static_cast<unsigned long long>(info.st_size);
}

bool StdioStream::sizeKnown() const {
  struct stat info;
  return fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace qzadapt
