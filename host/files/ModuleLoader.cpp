/*
 * Keeps a dlopen handle together with the two function pointers resolved from it, so that they are
 * set and cleared as one. load() drops the previous module, then opens the library, looks up the
 * symbols and compares the identity texts; a failure at any step goes through fail(), which
 * unloads again and leaves only the path and the error text.
 */
#include "host/files/ModuleLoader.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace qzhost {

ModuleLoader::~ModuleLoader() {
  unload();
}

ModuleLoader::ModuleLoader(ModuleLoader&& other) noexcept {
  *this = std::move(other);
}

ModuleLoader& ModuleLoader::operator=(ModuleLoader&& other) noexcept {
  if (this != &other) {
    unload();
    // Emptying other keeps its destructor from closing the library this object now owns.
    handle = std::exchange(other.handle, nullptr);
    identifyFn = std::exchange(other.identifyFn, nullptr);
    newAnalyzerFn = std::exchange(other.newAnalyzerFn, nullptr);
    modulePath = std::move(other.modulePath);
    lastError = std::move(other.lastError);
  }
  return *this;
}

void ModuleLoader::unload() {
  if (handle != nullptr)
    dlclose(handle);
  handle = nullptr;
  // The pointers lead into the library, so they must not outlive the handle. The same holds for
  // analyzers still alive when unload(), load() or a move assignment drops the module.
  identifyFn = nullptr;
  newAnalyzerFn = nullptr;
}

// message is a finished copy before unload() runs; this matters for an identity mismatch, whose
// text comes from the module itself.
bool ModuleLoader::fail(std::string message) {
  unload();
  lastError = std::move(message);
  return false;
}

bool ModuleLoader::load(const std::string& path) {
  unload();
  modulePath = path;
  lastError.clear();
  const std::string where = "module " + path;

  // dlopen's own text for a missing file is terse and, for a bare name,
  // means a library search; say plainly that the file is not there.
  struct stat info;
  if (path.find('/') != std::string::npos && stat(path.c_str(), &info) != 0)
    return fail(where + ": cannot open: " + std::strerror(errno));

  // Clears any earlier error, so the text read after dlopen belongs to this call.
  dlerror();
  // RTLD_NOW makes unresolved functions fail here rather than at their first call; RTLD_LOCAL
  // keeps the module's symbols out of later libraries' lookups.
  handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Read once into why, since dlerror() clears the message it returns.
    const char* why = dlerror();
    return fail(where + ": cannot load: " + (why ? why : "unknown error"));
  }

  identifyFn = reinterpret_cast<QzModuleIdentifyFn>(
      dlsym(handle, kQzModuleIdentifySymbol));
  if (identifyFn == nullptr)
    return fail(where + ": does not export " + kQzModuleIdentifySymbol);
  newAnalyzerFn = reinterpret_cast<QzNewFileAnalyzerFn>(
      dlsym(handle, kQzNewFileAnalyzerSymbol));
  if (newAnalyzerFn == nullptr)
    return fail(where + ": does not export " + kQzNewFileAnalyzerSymbol);

  const char* const expected[2] = {kQzServiceInterface, kQzReaderInterface};
  for (int index = 0; index < 2; ++index) {
    const char* text = identifyFn(index);
    const std::string want = expected[index];
    if (text == nullptr)
      return fail(where + ": " + kQzModuleIdentifySymbol + "(" +
                  std::to_string(index) + ") names no interface, expected \"" +
                  want + "\"");
    // Compares characters, not addresses: the module has its own copy of the text.
    if (want != text)
      return fail(where + ": " + kQzModuleIdentifySymbol + "(" +
                  std::to_string(index) + ") names \"" + text +
                  "\", expected \"" + want + "\"");
  }
  return true;
}

const char* ModuleLoader::identify(int index) const {
  return identifyFn != nullptr ? identifyFn(index) : nullptr;
}

std::unique_ptr<ImageFileAnalyzer> ModuleLoader::newAnalyzer() const {
  if (newAnalyzerFn == nullptr)
    return nullptr;
  return std::unique_ptr<ImageFileAnalyzer>(newAnalyzerFn());
}

}  // namespace qzhost
