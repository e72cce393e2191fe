// The host's byte stream. The host creates, positions and owns it; a module
// reads every byte through it and never opens files itself.
#ifndef QZFILER_INTERFACES_HOSTSTREAM_H_
#define QZFILER_INTERFACES_HOSTSTREAM_H_

// The order of the virtual operations is the binary interface: do not
// reorder, insert or remove any of them. The reserved operations hold slots
// of the host's own that modules never call.
//
// No operation may throw. Modules are built without exceptions and call the
// stream from frames that have no unwind tables, often from another
// compiler's runtime: an exception escaping a stream call cannot be caught
// on the module's side and would terminate the host. Report failure through
// the results instead (open 0, a short read count).
class HostStream {
 public:
  virtual int reserved1() { return 0; }
  virtual int reserved2() { return 0; }
  virtual int reserved3() { return 0; }
  virtual int reserved4() { return 0; }
  virtual int reserved5() { return 0; }
  virtual int reserved6() { return 0; }

  // Called once with mode 0. Nonzero: ready, positioned at the first byte.
  virtual int open(int mode) = 0;
  // Returned unchanged by the reader's streamStatus().
  virtual int status() { return 1; }
  // Copies up to count bytes from the current position into buffer, moves
  // the position on by the number copied and returns that number.
  virtual int read(void* buffer, unsigned count) = 0;
  virtual int reserved10() { return 0; }
  // origin 0: offset from the first byte; origin 1: forward from the
  // current position. Modules never examine the result.
  virtual int seek(unsigned offset, int origin) = 0;
  // Called by the reader's streamNotify() and as the last step of open.
  virtual void notify() {}
  // Called exactly once for every open that returned nonzero.
  virtual void close() = 0;

  virtual ~HostStream() {}
};

#endif  // QZFILER_INTERFACES_HOSTSTREAM_H_
