// The module's only visible symbols.
#include <new>

#include "qzfiler/interfaces/QzModule.h"
#include "qzfiler/qzbmprd/BmpFileAnalyzer.h"

#define QZ_EXPORT __attribute__((visibility("default")))

extern "C" QZ_EXPORT const char* moduleIdentify(int index) {
  switch (index) {
    case 0:
      return kQzServiceInterface;
    case 1:
      return kQzReaderInterface;
    default:
      return nullptr;
  }
}

extern "C" QZ_EXPORT ImageFileAnalyzer* newQzFileAnalyzer() {
  return new (std::nothrow) qzbmp::BmpFileAnalyzer();
}

// The module's version record, kept in its own section so that packaging
// and tools can read it from the file without loading the module.
__attribute__((section(".qzversion"),
               used)) static const char kVersionRecord[] =
    "FileDescription=BMP Reader DLL\n"
    "FileVersion=8.0.0.0\n"
    "ProductVersion=8.0.0.0\n";
