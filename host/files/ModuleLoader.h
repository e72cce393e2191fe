// Loads an image-file module with dlopen, resolves its two entry points and
// checks that it announces both interfaces this host drives.
#ifndef HOST_MODULELOADER_H_
#define HOST_MODULELOADER_H_

#include <memory>
#include <string>

#include "qzfiler/interfaces/QzModule.h"

namespace qzhost {

// Owns the library handle. Every analyzer and reader made through the module
// must be deleted before the loader, since their code lives in the library.
class ModuleLoader {
 public:
  ModuleLoader() = default;
  ~ModuleLoader();
  ModuleLoader(const ModuleLoader&) = delete;
  ModuleLoader& operator=(const ModuleLoader&) = delete;
  ModuleLoader(ModuleLoader&& other) noexcept;
  ModuleLoader& operator=(ModuleLoader&& other) noexcept;

  // Loads the module at path (unloading any previous one). False with error()
  // saying what was missing: the file, a symbol, or an identity text.
  bool load(const std::string& path);
  void unload();

  bool isLoaded() const { return handle != nullptr; }
  const std::string& path() const { return modulePath; }
  const std::string& error() const { return lastError; }

  // The module's own answers; null when nothing is loaded.
  const char* identify(int index) const;
  // A new analyzer owned by the caller, or null.
  std::unique_ptr<ImageFileAnalyzer> newAnalyzer() const;

 private:
  bool fail(std::string message);

  void* handle = nullptr;
  QzModuleIdentifyFn identifyFn = nullptr;
  QzNewFileAnalyzerFn newAnalyzerFn = nullptr;
  std::string modulePath;
  std::string lastError;
};

}  // namespace qzhost

#endif  // HOST_MODULELOADER_H_
