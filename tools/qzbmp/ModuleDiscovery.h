// Which module the tool loads: the one --module names, else the one the
// environment's QZBMP_MODULE names, else the one installed or built beside
// the program.
#ifndef TOOLS_QZBMP_MODULEDISCOVERY_H_
#define TOOLS_QZBMP_MODULEDISCOVERY_H_

#include <string>

#include "host/files/ModuleLoader.h"

namespace qzbmptool {

// Loads the module; false with error (the tool's message) when none loads.
// A given path that names an existing file is loaded as that file, even a
// bare name ("libqzbmprd80.so"), which dlopen would look for on its
// library path instead.
bool loadModule(qzhost::ModuleLoader& module,
                bool pathGiven,
                const std::string& path,
                std::string& error);

}  // namespace qzbmptool

#endif  // TOOLS_QZBMP_MODULEDISCOVERY_H_
