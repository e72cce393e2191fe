/*
 * Turns an input name into a stream that can seek. openInput picks the way by file type: a regular
 * file gets a FileStream on its path, while standard input and other non-directories go through
 * readIntoMemory, which applies the byte limit. It also fills in the identity that convertOne
 * later compares with the output.
 */
#include "tools/qzbmp/Inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "host/FileStream.h"
#include "host/MemoryStream.h"

namespace qzbmptool {
namespace {

// Reads fd up to limitBytes and hands the bytes to a MemoryStream. The descriptor stays the
// caller's to close; what is the name used in error texts.
std::unique_ptr<qzhost::ReadStream> readIntoMemory(int fd,
                                                   const std::string& what,
                                                   InputUse use,
                                                   uint64_t limitBytes,
                                                   std::string& error) {
  std::vector<uint8_t> bytes;
  int errorNumber = 0;
  const qzhost::DescriptorRead end =
      qzhost::readDescriptor(fd, limitBytes, bytes, errorNumber);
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
      // For headers the start is enough, so the bytes read so far are kept.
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
  // The bytes stop at the limit, not at the input's end, so their count says nothing about its
  // real length.
  if (end == qzhost::DescriptorRead::kLonger)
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
    // Standard input may be redirected from a file, so it gets an identity too.
    identity = qzhost::identityOfFd(STDIN_FILENO);
    return readIntoMemory(STDIN_FILENO, "standard input", use, limitBytes,
                          error);
  }
  struct stat info;
  if (stat(name.c_str(), &info) != 0) {
    // Error texts here leave out the name, since the callers put it in front.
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
  // Clears whatever the caller's identity held, as no regular file is read here.
  identity = qzhost::FileIdentity();
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  // The stream holds the bytes in memory, so the descriptor can be closed whether or not this
  // succeeded.
  std::unique_ptr<qzhost::ReadStream> whole =
      readIntoMemory(fd, "the input", use, limitBytes, error);
  ::close(fd);
  return whole;
}

}  // namespace qzbmptool
