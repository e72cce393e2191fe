/*
 * Probes a stream for the bitmap signature and makes readers on it; the analyzer keeps no state
 * between calls, so neither step depends on the other.
 */
#include "qzfiler/qzbmprd/BmpFileAnalyzer.h"

#include <cstring>
#include <new>

#include "qzfiler/qzbmprd/BmpFileReader.h"
#include "qzfiler/qzbmprd/StreamReader.h"

namespace qzbmp {
namespace {

constexpr const char kFormatName[] = "BMP";
constexpr const char kDescription[] = "Microsoft Windows DIB Reader";
constexpr const char kCopyright[] =
    "Copyright (c) 2026 the qzbmprd80 authors. All rights reserved.";
constexpr const char* const kExtensions[] = {"bmp", "rle", "dib", nullptr};

}  // namespace

int BmpFileAnalyzer::identify(HostStream* stream, const char* name) {
  // A null name skips this test, while the comparison is case-sensitive, so "bmp" is declined.
  if (name != nullptr && std::strcmp(name, kFormatName) != 0)
    return 0;
  if (stream == nullptr)
    return 0;
  // Only the signature is checked; open validates the headers.
  unsigned char signature[2];
  // The stream is not rewound afterwards; a reader's open starts by opening the stream, which
  // positions it at the first byte.
  if (!readExact(stream, signature, 2))
    return 0;
  return signature[0] == 0x42 && signature[1] == 0x4D ? 2 : 0;
}

ImageFileReader* BmpFileAnalyzer::createReader(HostStream* stream) {
  if (stream == nullptr)
    return nullptr;
  // Allocation failure gives null instead of an exception, which module code cannot handle.
  return new (std::nothrow) BmpFileReader(stream);
}

const char* BmpFileAnalyzer::formatName() {
  return kFormatName;
}

const char* BmpFileAnalyzer::description() {
  return kDescription;
}

const char* const* BmpFileAnalyzer::extensions() {
  return kExtensions;
}

const char* BmpFileAnalyzer::copyrightNotice() {
  return kCopyright;
}

int BmpFileAnalyzer::supportsFeature(int id, int) {
  return id == kSupportedFeature ? 1 : 0;
}

}  // namespace qzbmp
