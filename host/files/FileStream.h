// A HostStream over a file on disk.
#ifndef HOST_FILESTREAM_H_
#define HOST_FILESTREAM_H_

#include <cstdint>
#include <memory>
#include <string>

#include "host/files/ReadStream.h"

namespace qzhost {

// open() opens the file (or rewinds it when already open) and positions at
// its first byte (a pipe only until something was read from it); close()
// releases the descriptor. Reads fill the whole request unless the file ends or
// fails: short reads and EINTR are retried. Offsets are 64-bit inside, so files
// beyond 2 GiB seek correctly. Files that seek are read through a buffer:
// small reads and the seeks between them (a colour table read three bytes
// at a time, rows walked backwards) are served from it without a system
// call; large reads go straight into the caller's memory.
class FileStream : public ReadStream {
 public:
  explicit FileStream(std::string path);
  ~FileStream() override;
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  int open(int mode) override;
  // 1 while no error has happened, else 0.
  int status() override;
  int read(void* buffer, unsigned count) override;
  int seek(unsigned offset, int origin) override;
  void close() override;

  unsigned long long sizeBytes() const override;
  // Only regular files know their length.
  bool sizeKnown() const override;
  bool isOpen() const { return fd >= 0; }
  const std::string& path() const { return filePath; }
  // How many times open() and close() were called, for hosts that check
  // the pairing.
  int openCount() const { return opens; }
  int closeCount() const { return closes; }
  // The errno behind errorText(); 0 when it names no system error.
  int errorNumber() const { return systemError; }

 private:
  void failWith(const char* what);
  int readDirect(char* out, size_t want);
  bool fill(size_t want);

  std::string filePath;
  int fd = -1;
  // Whether the descriptor seeks (regular files and block devices).
  bool seekable = false;
  // The buffer (cache) holds bufferBytes bytes of the file from
  // bufferStart.
  std::unique_ptr<char[]> cache;
  uint64_t bufferStart = 0;
  size_t bufferBytes = 0;
  // Where the next read starts, and where the descriptor stands.
  uint64_t position = 0;
  uint64_t fdOffset = 0;
  // The last seek went below the buffer: the next fill ends at the read.
  bool backwards = false;
  // Bytes were read since the last rewind (pipes cannot be rewound).
  bool consumed = false;
  int opens = 0;
  int closes = 0;
  int systemError = 0;
};

}  // namespace qzhost

#endif  // HOST_FILESTREAM_H_
