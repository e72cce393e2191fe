#include "tools/qzbmp/ModuleDiscovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qzbmptool {
namespace {

std::string directoryOfProgram() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0)
    return ".";
  path[n] = '\0';
  std::string full(path);
  const size_t slash = full.rfind('/');
  return slash == std::string::npos ? "." : full.substr(0, slash);
}

bool fileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The module beside the tool: in the install tree the library directory,
// in the build tree the module's build directory.
std::vector<std::string> defaultModuleCandidates() {
  const std::string here = directoryOfProgram();
  // Split by hand: a string stream that cannot allocate ends the list
  // early instead of failing, and a short list names the wrong places.
  std::vector<std::string> out;
  const std::string list = QZBMP_MODULE_CANDIDATES;
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(':', start);
    if (end == std::string::npos)
      end = list.size();
    if (end > start)
      out.push_back(here + "/" + list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

bool loadModule(qzhost::ModuleLoader& module,
                bool pathGiven,
                const std::string& path,
                std::string& error) {
  // --module, else QZBMP_MODULE, as the gdk-pixbuf loader and the Python
  // package take it, else the module beside the program.
  const char* named = std::getenv("QZBMP_MODULE");
  const bool fromEnvironment = !pathGiven && named != nullptr && *named != 0;
  if (pathGiven || fromEnvironment) {
    const std::string given = pathGiven ? path : std::string(named);
    // dlopen reads a name without a slash as a library to search for.
    const bool bare = given.find('/') == std::string::npos;
    const std::string file = bare && fileExists(given) ? "./" + given : given;
    if (module.load(file))
      return true;
    error = module.error();
    if (fromEnvironment)
      error += " (named by QZBMP_MODULE)";
    return false;
  }
  std::string looked;
  for (const std::string& candidate : defaultModuleCandidates()) {
    if (fileExists(candidate)) {
      if (module.load(candidate))
        return true;
      error = module.error();
      return false;
    }
    looked += "\n  " + candidate;
  }
  error = "no module " QZBMP_MODULE_FILE " beside the program; looked in:" +
          looked + "\nUse --module PATH.";
  return false;
}

}  // namespace qzbmptool
