// The two C entry points of an image-file module, as a host resolves them.
#ifndef QZFILER_INTERFACES_QZMODULE_H_
#define QZFILER_INTERFACES_QZMODULE_H_

#include "qzfiler/interfaces/ImageFileAnalyzer.h"

extern "C" {
// 0: "QZ Image File Service", 1: "QZ Image File Reader", else null. The
// texts are constants of the module; never free them.
const char* moduleIdentify(int index);
// A new analyzer owned by the caller, or null when allocation fails.
ImageFileAnalyzer* newQzFileAnalyzer();
}

// Function types for hosts that resolve the entry points with dlsym.
using QzModuleIdentifyFn = const char* (*)(int);
using QzNewFileAnalyzerFn = ImageFileAnalyzer* (*)();

constexpr const char kQzModuleIdentifySymbol[] = "moduleIdentify";
constexpr const char kQzNewFileAnalyzerSymbol[] = "newQzFileAnalyzer";
constexpr const char kQzServiceInterface[] = "QZ Image File Service";
constexpr const char kQzReaderInterface[] = "QZ Image File Reader";

#endif  // QZFILER_INTERFACES_QZMODULE_H_
