// A test fixture that loads the built module as a host does: dlopen and the
// two C entry points, nothing else.
#ifndef TESTS_SUPPORT_LOADEDMODULE_H_
#define TESTS_SUPPORT_LOADEDMODULE_H_

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "qzfiler/interfaces/QzModule.h"

namespace qztest {

class LoadedModule : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = dlopen(QZBMP_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    identify = reinterpret_cast<QzModuleIdentifyFn>(
        dlsym(handle, kQzModuleIdentifySymbol));
    newAnalyzer = reinterpret_cast<QzNewFileAnalyzerFn>(
        dlsym(handle, kQzNewFileAnalyzerSymbol));
    ASSERT_NE(identify, nullptr);
    ASSERT_NE(newAnalyzer, nullptr);
  }
  void TearDown() override {
    if (handle != nullptr)
      dlclose(handle);
  }

  void* handle = nullptr;
  QzModuleIdentifyFn identify = nullptr;
  QzNewFileAnalyzerFn newAnalyzer = nullptr;
};

}  // namespace qztest

#endif  // TESTS_SUPPORT_LOADEDMODULE_H_
