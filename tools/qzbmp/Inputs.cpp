#include "tools/qzbmp/Inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "host/files/FileStream.h"
#include "host/files/MemoryStream.h"
#include "host/reading/BitmapDecoder.h"

namespace qzbmptool {
namespace {

// Reads up to count bytes, retrying short reads and EINTR; what arrived,
// or -1 with errno set.
ssize_t readUpTo(int fd, uint8_t* into, size_t count) {
  size_t got = 0;
  while (got < count) {
    const ssize_t n = ::read(fd, into + got, count - got);
    if (n == 0)
      break;
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Every header, its masks and colour table lie in this much of a file.
constexpr size_t kHeadBytes = size_t{64} << 10;

std::unique_ptr<qzhost::ReadStream> readIntoMemory(int fd,
                                                   const std::string& what,
                                                   InputUse use,
                                                   uint64_t limitBytes,
                                                   std::string& error) {
  // The signature is judged before anything more is held: a pipe or device
  // that is no bitmap (/dev/zero, a stream of text) is refused at once.
  uint8_t signature[2];
  const ssize_t head = readUpTo(fd, signature, sizeof signature);
  if (head < 0) {
    error = "cannot read " + what + ": " + std::strerror(errno);
    return nullptr;
  }
  std::vector<uint8_t> bytes(signature, signature + head);
  int errorNumber = 0;
  qzhost::DescriptorRead end = qzhost::DescriptorRead::kWhole;
  const bool isBitmap = head == 2 && signature[0] == 'B' && signature[1] == 'M';
  // A picture whose headers say where its bytes end is held that far and
  // no further (the rest of the pipe is left unread); run-length data, and
  // headers that say nothing, are held to the input's end.
  bool heldToTheHeaders = false;
  if (isBitmap && use == InputUse::kWhole) {
    const size_t headWant =
        static_cast<size_t>(std::min<uint64_t>(kHeadBytes, limitBytes));
    bytes.resize(std::max<size_t>(headWant, 2));
    const ssize_t more = readUpTo(fd, bytes.data() + 2, bytes.size() - 2);
    if (more < 0) {
      error = "cannot read " + what + ": " + std::strerror(errno);
      return nullptr;
    }
    bytes.resize(2 + static_cast<size_t>(more));
    const uint64_t reach =
        qzhost::bytesTheHeadersReach(bytes.data(), bytes.size());
    if (bytes.size() >= headWant) {
      const bool stop = reach != 0 && reach <= limitBytes;
      end = qzhost::readDescriptor(
          fd, stop ? std::max<uint64_t>(reach, bytes.size()) : limitBytes,
          bytes, errorNumber);
      if (stop && end == qzhost::DescriptorRead::kLonger) {
        heldToTheHeaders = true;
        end = qzhost::DescriptorRead::kWhole;
      }
    }
  } else if (isBitmap) {
    end = qzhost::readDescriptor(fd, limitBytes, bytes, errorNumber);
  }
  switch (end) {
    case qzhost::DescriptorRead::kWhole:
      break;
    case qzhost::DescriptorRead::kLonger:
      if (use == InputUse::kWhole) {
        error = what + " is longer than " + bytesText(limitBytes) +
                ", the most convert holds of a pipe or device "
                "(--max-input-bytes raises it)";
        return nullptr;
      }
      break;
    case qzhost::DescriptorRead::kFailed:
      error = "cannot read " + what + ": " + std::strerror(errorNumber);
      return nullptr;
    case qzhost::DescriptorRead::kNoMemory:
      error = "not enough memory to hold " + what + " (" +
              std::to_string(bytes.size()) + " bytes read)";
      return nullptr;
  }
  auto stream = std::unique_ptr<qzhost::MemoryStream>(
      new (std::nothrow) qzhost::MemoryStream(std::move(bytes)));
  if (!stream) {
    error = "not enough memory to hold " + what;
    return nullptr;
  }
  // Of what is no bitmap only the signature was read.
  if (end == qzhost::DescriptorRead::kLonger || heldToTheHeaders ||
      (!isBitmap && head == 2))
    stream->markLengthUnknown();
  return stream;
}

}  // namespace

std::string bytesText(uint64_t bytes) {
  static const char* const kUnits[] = {"GiB", "MiB", "KiB"};
  for (int i = 0; i < 3; ++i) {
    // Shifts 30, 20 and 10, largest unit first: 4294967296 gives "4 GiB", 1610612736 is no whole
    // GiB and gives "1536 MiB", and 1536 gives "1536 bytes". The >= test keeps 0 from becoming "0
    // GiB".
    const unsigned shift = 30 - 10 * i;
    if (bytes >= (uint64_t{1} << shift) && bytes % (uint64_t{1} << shift) == 0)
      return std::to_string(bytes >> shift) + " " + kUnits[i];
  }
  return std::to_string(bytes) + " bytes";
}

std::unique_ptr<qzhost::ReadStream> openInput(const std::string& name,
                                              InputUse use,
                                              uint64_t limitBytes,
                                              qzhost::FileIdentity& identity,
                                              std::string& error) {
  if (name == "-") {
    identity = qzhost::identityOfFd(STDIN_FILENO);
    // A regular file on standard input is read where it lies, as a file.
    struct stat info;
    if (fstat(STDIN_FILENO, &info) == 0 && S_ISREG(info.st_mode))
      return std::make_unique<qzhost::FileStream>("/dev/stdin");
    return readIntoMemory(STDIN_FILENO, "standard input", use, limitBytes,
                          error);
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
  std::unique_ptr<qzhost::ReadStream> whole =
      readIntoMemory(fd, "the input", use, limitBytes, error);
  ::close(fd);
  return whole;
}

}  // namespace qzbmptool
