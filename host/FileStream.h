// A HostStream over a file on disk.
#ifndef HOST_FILESTREAM_H_
#define HOST_FILESTREAM_H_

#include <string>

#include "host/ReadStream.h"

namespace qzhost {

// open() opens the file (or rewinds it when already open) and positions at
// its first byte (a pipe only until something was read from it); close()
// releases the descriptor. Reads fill the whole request unless the file ends or
// fails: short reads and EINTR are retried. Offsets are 64-bit inside, so files
// beyond 2 GiB seek correctly.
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

 private:
  std::string filePath;
  int fd = -1;
  // Bytes were read since the last rewind (pipes cannot be rewound).
  bool consumed = false;
  int opens = 0;
  int closes = 0;
};

}  // namespace qzhost

#endif  // HOST_FILESTREAM_H_
