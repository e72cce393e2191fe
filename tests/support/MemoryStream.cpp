/*
 * Keeps one position that open rewinds, read advances by the bytes it delivered and seek moves,
 * even past the end. Each stream call also joins a log in call order, which callsOf and count
 * filter by kind. Closing only logs, so later reads still deliver.
 */
#include "tests/support/MemoryStream.h"

#include <algorithm>
#include <cstring>

namespace qztest {

std::string describe(const StreamCall& call) {
  switch (call.kind) {
    case StreamCall::kOpen:
      return "open(" + std::to_string(call.a) + ")";
    case StreamCall::kStatus:
      return "status()";
    case StreamCall::kRead:
      return "read(" + std::to_string(call.a) + ")=" + std::to_string(call.b);
    case StreamCall::kSeek:
      return "seek(" + std::to_string(call.a) + "," + std::to_string(call.b) +
             ")";
    case StreamCall::kNotify:
      return "notify()";
    case StreamCall::kClose:
      return "close()";
  }
  return "?";
}

MemoryStream::MemoryStream(std::vector<uint8_t> bytes)
    : data(std::move(bytes)) {}

int MemoryStream::open(int mode) {
  log.push_back({StreamCall::kOpen, static_cast<uint32_t>(mode), 0});
  pos = 0;
  return openResult;
}

int MemoryStream::status() {
  log.push_back({StreamCall::kStatus, 0, 0});
  return statusResult;
}

int MemoryStream::read(void* buffer, unsigned count) {
  // Failed reads count too, and neither open nor clearCalls restarts the count: with failReadFrom
  // 2, calls 0 and 1 deliver and later ones return 0, leaving position and buffer alone.
  const int call = readCalls++;
  uint64_t n = 0;
  if (failReadFrom < 0 || call < failReadFrom) {
    // Past the end, a plain subtraction would wrap to a huge count. With 10 bytes and pos 8,
    // read(4) delivers 2.
    const uint64_t left = pos < data.size() ? data.size() - pos : 0;
    n = std::min<uint64_t>(left, count);
    if (n > 0)
      std::memcpy(buffer, data.data() + pos, n);
    pos += n;
  }
  log.push_back({StreamCall::kRead, count, static_cast<int32_t>(n)});
  return static_cast<int>(n);
}

int MemoryStream::seek(unsigned offset, int origin) {
  log.push_back({StreamCall::kSeek, offset, origin});
  // Any nonzero origin counts forward from the current position; the unsigned offset cannot step
  // back.
  if (origin == 0)
    pos = offset;
  else
    pos += offset;
  return 0;
}

void MemoryStream::notify() {
  log.push_back({StreamCall::kNotify, 0, 0});
}

void MemoryStream::close() {
  log.push_back({StreamCall::kClose, 0, 0});
}

std::vector<StreamCall> MemoryStream::callsOf(StreamCall::Kind kind) const {
  std::vector<StreamCall> out;
  for (const StreamCall& c : log)
    if (c.kind == kind)
      out.push_back(c);
  return out;
}

int MemoryStream::count(StreamCall::Kind kind) const {
  return static_cast<int>(callsOf(kind).size());
}

}  // namespace qztest
