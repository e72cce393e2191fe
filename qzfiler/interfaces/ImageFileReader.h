// The reader interface, announced as "QZ Image File Reader".
#ifndef QZFILER_INTERFACES_IMAGEFILEREADER_H_
#define QZFILER_INTERFACES_IMAGEFILEREADER_H_

#include "qzfiler/interfaces/TagValue.h"

// The order of the virtual operations is the binary interface: do not
// reorder, insert or remove any of them. The reserved operations are part
// of the interface with exactly these defaults; readers leave them alone.
class ImageFileReader {
 public:
  virtual ~ImageFileReader() {}

  // 1 on success, 0 on failure. mode must be 0.
  virtual int open(int mode) = 0;
  // Closes the stream if this reader opened it and releases the buffers.
  virtual void close() = 0;
  virtual int streamStatus() { return 1; }
  virtual void streamNotify() {}
  virtual int reserved6() { return 0; }
  virtual int reserved7() { return 0; }
  virtual int reserved8(int) { return 0; }
  // Delivers one decoded row; row 0 restarts the image. 1 on success.
  virtual int readRow(unsigned, unsigned char*) { return 0; }
  // Fills a whole image buffer. The first argument is not used.
  virtual int readImage(int, unsigned char*) { return 0; }
  // Stores the tag's value and returns 1, or returns 0 untouched.
  virtual int getTag(unsigned, TagValue*) { return 0; }
  virtual int reserved12(int, int) { return 0; }
  virtual int reserved13(int, int, int) { return 0; }
  virtual int setTag(unsigned, const TagValue*) { return 0; }
  virtual int reserved15(int) { return 0; }
  virtual ValuePair reserved16() { return ValuePair{0, 0}; }
};

#endif  // QZFILER_INTERFACES_IMAGEFILEREADER_H_
