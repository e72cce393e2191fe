// The analyzer interface, announced as "QZ Image File Service".
#ifndef QZFILER_INTERFACES_IMAGEFILEANALYZER_H_
#define QZFILER_INTERFACES_IMAGEFILEANALYZER_H_

#include "qzfiler/interfaces/HostStream.h"
#include "qzfiler/interfaces/ImageFileReader.h"

// The order of the virtual operations is the binary interface: do not
// reorder, insert or remove any of them. The reserved operations are part
// of the interface with exactly these defaults; analyzers leave them alone.
class ImageFileAnalyzer {
 public:
  virtual ~ImageFileAnalyzer() {}

  // Nonzero when the stream, at its first byte, holds this format.
  virtual int identify(HostStream* stream, const char* formatName) = 0;
  // A new reader on stream, owned by the caller; null on failure.
  virtual ImageFileReader* createReader(HostStream*) { return nullptr; }
  virtual int reserved4(int) { return 0; }
  virtual const char* formatName() = 0;
  virtual int reserved6() { return 0; }
  virtual const char* description() { return nullptr; }
  // A null-terminated array of file extensions, lower case, no dot.
  virtual const char* const* extensions() { return nullptr; }
  virtual const char* copyrightNotice() { return nullptr; }
  virtual int supportsFeature(int, int) { return 0; }
  virtual int reserved11(int, int) { return 0; }
  virtual int reserved12(int, int) { return 0; }
  virtual int reserved13(int) { return 0; }
  virtual int reserved14(int) { return 0; }
};

#endif  // QZFILER_INTERFACES_IMAGEFILEANALYZER_H_
