// A HostStream over bytes in memory that records every call the module
// makes, for tests that check what the reader asks of its stream.
#ifndef TESTS_SUPPORT_MEMORYSTREAM_H_
#define TESTS_SUPPORT_MEMORYSTREAM_H_

#include <cstdint>
#include <string>
#include <vector>

#include "qzfiler/interfaces/HostStream.h"

namespace qztest {

struct StreamCall {
  enum Kind { kOpen, kStatus, kRead, kSeek, kNotify, kClose };
  Kind kind;
  uint32_t a = 0;  // open: mode; read: count asked; seek: offset
  int32_t b = 0;   // read: count delivered; seek: origin
};

std::string describe(const StreamCall& call);

class MemoryStream : public HostStream {
 public:
  explicit MemoryStream(std::vector<uint8_t> bytes);

  int open(int mode) override;
  int status() override;
  int read(void* buffer, unsigned count) override;
  int seek(unsigned offset, int origin) override;
  void notify() override;
  void close() override;

  // What open returns (default 1).
  int openResult = 1;
  // What status returns.
  int statusResult = 7;
  // Reads deliver nothing from this read call on (0-based count of read
  // calls), imitating a stream that fails part way; -1 never.
  int failReadFrom = -1;

  const std::vector<StreamCall>& calls() const { return log; }
  std::vector<StreamCall> callsOf(StreamCall::Kind kind) const;
  int count(StreamCall::Kind kind) const;
  void clearCalls() { log.clear(); }
  uint64_t position() const { return pos; }
  const std::vector<uint8_t>& bytes() const { return data; }

 private:
  std::vector<uint8_t> data;
  uint64_t pos = 0;
  int readCalls = 0;
  std::vector<StreamCall> log;
};

}  // namespace qztest

#endif  // TESTS_SUPPORT_MEMORYSTREAM_H_
