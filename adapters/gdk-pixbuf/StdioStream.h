// A ReadStream over a stdio FILE the caller owns and keeps open, for the
// loader's whole-file entry, which gdk-pixbuf hands an open FILE.
#ifndef ADAPTERS_GDK_PIXBUF_STDIOSTREAM_H_
#define ADAPTERS_GDK_PIXBUF_STDIOSTREAM_H_

#include <cstdio>

#include "host/files/ReadStream.h"

namespace qzadapt {

// open() rewinds to the first byte (a pipe only until something was read);
// close() leaves the FILE open, since the caller owns it.
class StdioStream : public qzhost::ReadStream {
 public:
  explicit StdioStream(std::FILE* file) : file(file) {}
  StdioStream(const StdioStream&) = delete;
  StdioStream& operator=(const StdioStream&) = delete;

  int open(int mode) override;
  // 1 while no error has happened, else 0.
  int status() override;
  int read(void* buffer, unsigned count) override;
  int seek(unsigned offset, int origin) override;
  void close() override {}
  unsigned long long sizeBytes() const override;
  // Only regular files know their length.
  bool sizeKnown() const override;

 private:
  std::FILE* file;
  // Bytes were read since the last rewind (pipes cannot be rewound).
  bool consumed = false;
};

}  // namespace qzadapt

#endif  // ADAPTERS_GDK_PIXBUF_STDIOSTREAM_H_
