// One reading of a file's headers. The toolkit reads the headers through
// this stream while it records; every byte read then is kept, and any later
// read of those bytes, by the toolkit or the module, is served from the
// copy. So the reader opens from exactly the headers the toolkit judged,
// whatever the file does between the two readings. Bytes never recorded
// (the pixels) come from the source at the position asked for.
#ifndef HOST_HEADERCOPYSTREAM_H_
#define HOST_HEADERCOPYSTREAM_H_

#include <cstdint>
#include <string>
#include <vector>

#include "host/files/ReadStream.h"

namespace qzhost {

class HeaderCopyStream : public ReadStream {
 public:
  HeaderCopyStream() = default;
  HeaderCopyStream(const HeaderCopyStream&) = delete;
  HeaderCopyStream& operator=(const HeaderCopyStream&) = delete;
  ~HeaderCopyStream() override;

  // Opens input (once, for the whole decode) and starts recording at its
  // first byte; false when it does not open. The size is asked once here.
  bool start(ReadStream& input);
  // Later reads are served from what was recorded, and add nothing to it.
  void stopRecording() { recording = false; }
  // Closes the source and forgets the copy.
  void finish();
  bool isStarted() const { return source != nullptr; }
  // Bytes kept, for tests and limits.
  uint64_t copiedBytes() const;

  // The module opens and closes its stream once per reader; the source
  // stays open until finish(). open rewinds to the first byte.
  int open(int mode) override;
  int status() override;
  int read(void* buffer, unsigned count) override;
  // Positions only; the source is moved when a read needs its bytes.
  int seek(unsigned offset, int origin) override;
  void notify() override;
  void close() override {}

  std::string errorText() const override;
  unsigned long long sizeBytes() const override { return sizeAtStart; }
  bool sizeKnown() const override { return sizeKnownAtStart; }

 private:
  // Bytes first .. first + bytes.size() - 1 as the source first gave them.
  struct Piece {
    uint64_t first = 0;
    std::vector<uint8_t> bytes;
    uint64_t end() const { return first + bytes.size(); }
  };
  // Reads from the source at position, no further than limit bytes.
  int readSource(uint8_t* into, uint64_t want);
  void keep(uint64_t first, const uint8_t* bytes, size_t count);

  ReadStream* source = nullptr;
  // Sorted by first, never overlapping or touching.
  std::vector<Piece> pieces;
  bool recording = false;
  // Where the next read starts, and where the source stands (it is moved
  // only when the two differ at a read, so pipes read forward work).
  uint64_t position = 0;
  uint64_t sourcePosition = 0;
  unsigned long long sizeAtStart = 0;
  bool sizeKnownAtStart = false;
  // Recording failed for want of memory: the decode must not go on.
  bool outOfMemory = false;
};

}  // namespace qzhost

#endif  // HOST_HEADERCOPYSTREAM_H_
