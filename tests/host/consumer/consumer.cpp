// A host built against an installed qzbmprd80: loads the module, reads a
// bitmap's tags and rows, and prints what it found.
#include <dlfcn.h>

#include <cstdio>
#include <vector>

#include "qzfiler/interfaces/QzModule.h"
#include "qzfiler/interfaces/Tags.h"

// The host's stream: a stdio file.
class FileStream : public HostStream {
 public:
  explicit FileStream(const char* path) : path(path) {}
  int open(int) override {
    // A file that is already open is kept and only rewound, so opening twice leaks no handle and
    // still starts at byte 0.
    if (file == nullptr)
      file = std::fopen(path, "rb");
    return file != nullptr && std::fseek(file, 0, SEEK_SET) == 0;
  }
  int read(void* buffer, unsigned count) override {
    return static_cast<int>(std::fread(buffer, 1, count, file));
  }
  int seek(unsigned offset, int origin) override {
    // Origin 1 moves from the current position and every other value counts from the start. fseek
    // gives 0 on success, which is turned into 1 here.
    return std::fseek(file, static_cast<long>(offset),
                      origin == 1 ? SEEK_CUR : SEEK_SET) == 0;
  }
  void close() override {
    if (file != nullptr)
      std::fclose(file);
    file = nullptr;
  }

 private:
  const char* path;
  std::FILE* file = nullptr;
};

int main(int argc, char** argv) {
  const char* modulePath = argc > 2 ? argv[2] : QZBMP_MODULE;
  void* lib = dlopen(modulePath, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr || argc < 2)
    return std::fprintf(stderr, "usage: consumer FILE [MODULE]\n"), 2;
  auto identify =
      reinterpret_cast<QzModuleIdentifyFn>(dlsym(lib, kQzModuleIdentifySymbol));
  auto newAnalyzer = reinterpret_cast<QzNewFileAnalyzerFn>(
      dlsym(lib, kQzNewFileAnalyzerSymbol));
  // dlsym gives null for a missing symbol, so the pointer is checked before the call. The factory
  // runs only when both texts and its own symbol are there.
  const char* service = identify != nullptr ? identify(0) : nullptr;
  const char* offers = identify != nullptr ? identify(1) : nullptr;
  ImageFileAnalyzer* analyzer =
      service != nullptr && offers != nullptr && newAnalyzer != nullptr
          ? newAnalyzer()
          : nullptr;
  if (analyzer == nullptr) {
    std::fprintf(stderr, "%s: no image-file reader here\n", modulePath);
    dlclose(lib);
    return 2;
  }
  std::printf("%s / %s\n", service, offers);

  FileStream stream(argv[1]);
  int isBitmap = 0;
  if (stream.open(0)) {
    isBitmap = analyzer->identify(&stream, "BMP");
    stream.close();
  }
  ImageFileReader* reader =
      isBitmap ? analyzer->createReader(&stream) : nullptr;
  int status = 1;
  if (reader != nullptr && reader->open(0)) {
    TagValue width, height, compression;
    reader->getTag(qztag::ImageWidth, &width);
    reader->getTag(qztag::ImageLength, &height);
    reader->getTag(qztag::Compression, &compression);
    // Four bytes a pixel plus four spare: a width of 37 gives 152 bytes, and a width of 0 still
    // gives a real buffer.
    std::vector<unsigned char> row(size_t(width.intValue) * 4 + 4);
    int rows = 0;
    // Stops at the first row that fails, so rows counts the good ones and the exit status is 0
    // only when it reaches the height.
    while (rows < height.intValue && reader->readRow(rows, row.data()))
      ++rows;
    std::printf("%d x %d %s, %d rows read\n", width.intValue, height.intValue,
                static_cast<const char*>(compression.pointer), rows);
    status = rows == height.intValue ? 0 : 1;
    reader->close();
  }
  // Both objects go before dlclose, because their destructors may run code inside the module.
  // Deleting a null reader does nothing.
  delete reader;
  delete analyzer;
  dlclose(lib);
  return status;
}
