// Reads one bitmap the way a gdk-pixbuf program would and reports what it
// cost, for the memory tests (each read in a process of its own, so its
// peak resident memory is its own) and the loader benchmark:
//   pixbuf_probe file PATH          gdk_pixbuf_new_from_file
//   pixbuf_probe load LOADER PATH   LOADER's whole-file entry, called as
//                                   gdk-pixbuf calls it
//   pixbuf_probe feed TYPE PIECE PATH [PNG]
//                                   a GdkPixbufLoader for TYPE ("" lets
//                                   gdk-pixbuf choose) fed the file PIECE
//                                   bytes at a time
// Prints "ok WIDTH HEIGHT CHANNELS" or "failed MESSAGE", then
// "ms MILLISECONDS" and "peak-kib KIB" (VmHWM), "pixels HASH" (of the
// pixels, any picture up to 256 MB a failed GdkPixbufLoader left included), and
// for a GdkPixbufLoader "format NAME", the loader gdk-pixbuf chose; exits 0
// either way. PNG, when given, receives the picture (through gdk-pixbuf's
// PNG writer).
#define GDK_PIXBUF_ENABLE_BACKEND
#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

long peakKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 6, "VmHWM:") == 0)
      return std::stol(line.substr(6));
  return -1;
}

// FNV-1a over the picture's shape and the pixel bytes of every row.
std::string pixelHash(GdkPixbuf* pixbuf) {
  uint64_t hash = 14695981039346656037ull;
  const auto mix = [&hash](const guchar* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i)
      hash = (hash ^ bytes[i]) * 1099511628211ull;
  };
  const int shape[] = {gdk_pixbuf_get_width(pixbuf),
                       gdk_pixbuf_get_height(pixbuf),
                       gdk_pixbuf_get_n_channels(pixbuf)};
  mix(reinterpret_cast<const guchar*>(shape), sizeof shape);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  const size_t rowBytes = size_t(shape[0]) * size_t(shape[2]);
  const size_t stride = size_t(gdk_pixbuf_get_rowstride(pixbuf));
  for (int y = 0; y < shape[1]; ++y)
    mix(pixels + size_t(y) * stride, rowBytes);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(hash));
  return text;
}

constexpr gsize kHashedBytes = gsize{256} << 20;

// What a GdkPixbufLoader left besides its result.
struct Left {
  GdkPixbuf* pixbuf = nullptr;  // the picture, complete or not
  std::string format;
};

double nowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 +
         static_cast<double>(t.tv_nsec) / 1e6;
}

GdkPixbuf* loadThrough(const char* loaderPath,
                       const char* path,
                       GError** error) {
  void* handle = dlopen(loaderPath, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED, "%s",
                dlerror());
    return nullptr;
  }
  using FillVtable = void (*)(GdkPixbufModule*);
  auto fill = reinterpret_cast<FillVtable>(dlsym(handle, "fill_vtable"));
  GdkPixbufModule module;
  std::memset(&module, 0, sizeof module);
  fill(&module);
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                "cannot open %s", path);
    return nullptr;
  }
  GdkPixbuf* pixbuf = module.load(file, error);
  std::fclose(file);
  return pixbuf;
}

// Reads the file PIECE bytes at a time, as a program streaming it would.
GdkPixbuf* feed(const char* type,
                size_t piece,
                const char* path,
                Left& left,
                GError** error) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                "cannot open %s", path);
    return nullptr;
  }
  GdkPixbufLoader* loader = type[0] != '\0'
                                ? gdk_pixbuf_loader_new_with_type(type, error)
                                : gdk_pixbuf_loader_new();
  if (loader == nullptr) {
    std::fclose(file);
    return nullptr;
  }
  std::vector<unsigned char> buffer(piece);
  bool written = true;
  size_t got = 0;
  while (written && (got = std::fread(buffer.data(), 1, piece, file)) > 0)
    written = gdk_pixbuf_loader_write(loader, buffer.data(), got, error);
  std::fclose(file);
  const bool closed =
      gdk_pixbuf_loader_close(loader, written ? error : nullptr);
  GdkPixbuf* pixbuf = nullptr;
  if (GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader)) {
    left.pixbuf = GDK_PIXBUF(g_object_ref(p));
    if (written && closed)
      pixbuf = GDK_PIXBUF(g_object_ref(p));
  }
  if (GdkPixbufFormat* f = gdk_pixbuf_loader_get_format(loader)) {
    gchar* name = gdk_pixbuf_format_get_name(f);
    left.format = name;
    g_free(name);
  }
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  GError* error = nullptr;
  GdkPixbuf* pixbuf = nullptr;
  Left left;
  const double start = nowMs();
  if (mode == "file" && argc == 3)
    pixbuf = gdk_pixbuf_new_from_file(argv[2], &error);
  else if (mode == "load" && argc == 4)
    pixbuf = loadThrough(argv[2], argv[3], &error);
  else if (mode == "feed" && (argc == 5 || argc == 6))
    pixbuf = feed(argv[2], std::stoul(argv[3]), argv[4], left, &error);
  else {
    std::fprintf(stderr,
                 "usage: pixbuf_probe file PATH | load LOADER PATH | "
                 "feed TYPE PIECE PATH\n");
    return 2;
  }
  const double elapsed = nowMs() - start;
  if (pixbuf != nullptr)
    std::printf("ok %d %d %d\n", gdk_pixbuf_get_width(pixbuf),
                gdk_pixbuf_get_height(pixbuf),
                gdk_pixbuf_get_n_channels(pixbuf));
  else
    std::printf("failed %s\n", error != nullptr ? error->message : "");
  std::printf("ms %.1f\npeak-kib %ld\n", elapsed, peakKib());
  // Not for a huge picture a failed read left: reading its untouched
  // memory would cost seconds.
  GdkPixbuf* shown = pixbuf != nullptr ? pixbuf : left.pixbuf;
  if (shown != nullptr &&
      (pixbuf != nullptr || gdk_pixbuf_get_byte_length(shown) <= kHashedBytes))
    std::printf("pixels %s\n", pixelHash(shown).c_str());
  if (!left.format.empty())
    std::printf("format %s\n", left.format.c_str());
  if (pixbuf != nullptr && mode == "feed" && argc == 6 &&
      !gdk_pixbuf_save(pixbuf, argv[5], "png", &error, nullptr)) {
    std::printf("not saved %s\n", error->message);
    g_clear_error(&error);
  }
  if (pixbuf != nullptr)
    g_object_unref(pixbuf);
  if (left.pixbuf != nullptr)
    g_object_unref(left.pixbuf);
  if (error != nullptr)
    g_error_free(error);
  return 0;
}
