// A gdk-pixbuf loader that reads Windows bitmaps through the qzbmprd80
// module, driven by the host toolkit as the qzbmp tool drives it. gdk-pixbuf
// finds it through its loaders.cache and calls the two exports below.
//
// The module is the one installed relative to this loader
// (QZBMP_LOADER_MODULE_RELATIVE, set by the build from the install layout),
// or the file QZBMP_MODULE names.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmodule.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "adapters/gdk-pixbuf/StdioStream.h"
#include "host/BitmapDecoder.h"
#include "host/MemoryStream.h"
#include "host/ModuleLoader.h"
#include "host/Picture.h"
#include "qzfiler/qzbmprd/BmpHeader.h"

extern "C" {
G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);
}

namespace {

constexpr char kModuleFile[] = "libqzbmprd80.so";

void setError(GError** error, GdkPixbufError code, const std::string& text) {
  g_set_error_literal(error, GDK_PIXBUF_ERROR, code, text.c_str());
}

// The directory this loader was loaded from, symbolic links resolved.
std::string loaderDirectory() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&fill_info), &info) == 0 ||
      info.dli_fname == nullptr)
    return ".";
  char resolved[PATH_MAX];
  std::string path =
      realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

struct SharedModule {
  std::once_flag once;
  qzhost::ModuleLoader loader;
  // Why the module did not load; empty once it did.
  std::string error;
};

// The module, loaded once per process and kept until it exits: gdk-pixbuf
// never unloads its loaders either.
const qzhost::ModuleLoader* sharedModule(GError** error) {
  static SharedModule shared;
  std::call_once(shared.once, [] {
    const char* given = getenv("QZBMP_MODULE");
    const std::string path = given != nullptr && given[0] != '\0'
                                 ? std::string(given)
                                 : loaderDirectory() +
                                       "/" QZBMP_LOADER_MODULE_RELATIVE "/" +
                                       kModuleFile;
    if (!shared.loader.load(path))
      shared.error = "cannot load the bitmap module " + path + ": " +
                     shared.loader.error() +
                     " (QZBMP_MODULE names the module to use)";
  });
  if (!shared.error.empty()) {
    setError(error, GDK_PIXBUF_ERROR_FAILED, shared.error);
    return nullptr;
  }
  return &shared.loader;
}

// The toolkit's reason as a GError of the kind gdk-pixbuf callers test for.
void setDecodeError(GError** error,
                    qzhost::Failure failure,
                    const std::string& reason) {
  GdkPixbufError code = GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
  switch (failure) {
    case qzhost::Failure::kNotBitmap:
      code = GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
      break;
    case qzhost::Failure::kTooLarge:
      code = GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
      break;
    case qzhost::Failure::kModule:
      code = GDK_PIXBUF_ERROR_FAILED;
      break;
    default:
      break;
  }
  setError(
      error, code,
      reason.empty() ? std::string("the bitmap could not be read") : reason);
}

// A pixbuf of the picture's size; the picture has no alpha to keep.
GdkPixbuf* newPixbuf(uint32_t width, uint32_t height, GError** error) {
  GdkPixbuf* pixbuf = nullptr;
  if (width > 0 && height > 0 && width <= INT_MAX && height <= INT_MAX)
    pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8,
                            static_cast<int>(width), static_cast<int>(height));
  if (pixbuf == nullptr)
    setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
             "not enough memory for a picture of " + std::to_string(width) +
                 " x " + std::to_string(height) + " pixels");
  return pixbuf;
}

// Rows that did not arrive come out as the toolkit shows them.
void copyPicture(const qzhost::Picture& picture, GdkPixbuf* pixbuf) {
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const size_t stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  std::vector<uint8_t> rgba(size_t{picture.width()} * 4);
  for (uint32_t y = 0; y < picture.height(); ++y) {
    picture.expandRow(y, rgba.data());
    const uint8_t* in = rgba.data();
    guchar* out = pixels + y * stride;
    for (uint32_t x = 0; x < picture.width(); ++x, in += 4, out += 3) {
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
    }
  }
}

GdkPixbuf* loadFile(FILE* file, GError** error) {
  const qzhost::ModuleLoader* module = sharedModule(error);
  if (module == nullptr)
    return nullptr;
  qzadapt::StdioStream stream(file);
  const qzhost::DecodeResult result = qzhost::decodeBitmap(*module, stream);
  if (!result.isComplete()) {
    setDecodeError(error, result.failure, result.reason);
    return nullptr;
  }
  GdkPixbuf* pixbuf =
      newPixbuf(result.picture.width(), result.picture.height(), error);
  if (pixbuf != nullptr)
    copyPicture(result.picture, pixbuf);
  return pixbuf;
}

// Runs body at gdk-pixbuf's boundary, which no exception may cross: a
// failure becomes a GError and the result failed.
template <class Result, class Body>
Result atBoundary(GError** error, Result failed, Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
             "not enough memory to read the bitmap");
  } catch (...) {
    setError(error, GDK_PIXBUF_ERROR_FAILED, "the bitmap could not be read");
  }
  return failed;
}

GdkPixbuf* load(FILE* file, GError** error) {
  return atBoundary<GdkPixbuf*>(error, nullptr,
                                [&] { return loadFile(file, error); });
}

// Incremental loading. Bitmaps are not laid out for decoding as bytes
// arrive (uncompressed rows are stored bottom row first), so the bytes are
// kept and decoded when the caller closes the loader. The signature is
// judged as soon as it has arrived, and the picture's size is announced as
// soon as the headers and the colour table have.
struct Incremental {
  GdkPixbufModuleSizeFunc sizeFunc = nullptr;
  GdkPixbufModulePreparedFunc preparedFunc = nullptr;
  GdkPixbufModuleUpdatedFunc updatedFunc = nullptr;
  gpointer userData = nullptr;
  const qzhost::ModuleLoader* module = nullptr;
  std::vector<uint8_t> bytes;
  // Bytes to wait for before the headers are tried again; 0 once the
  // size is announced or left to the close.
  uint64_t nextTry = 2;
  // The caller asked for the size only (its size function answered 0).
  bool sizeOnly = false;
  // Our reference to the pixbuf handed to preparedFunc; null before.
  GdkPixbuf* pixbuf = nullptr;

  ~Incremental() {
    if (pixbuf != nullptr)
      g_object_unref(pixbuf);
  }
};

// Announces the size and hands the caller the pixbuf to watch.
bool prepare(Incremental& context,
             uint32_t width,
             uint32_t height,
             GError** error) {
  context.nextTry = 0;
  if (context.sizeFunc != nullptr) {
    gint shownWidth = width <= INT_MAX ? static_cast<gint>(width) : INT_MAX;
    gint shownHeight = height <= INT_MAX ? static_cast<gint>(height) : INT_MAX;
    context.sizeFunc(&shownWidth, &shownHeight, context.userData);
    if (shownWidth == 0 || shownHeight == 0) {
      context.sizeOnly = true;
      return true;
    }
  }
  context.pixbuf = newPixbuf(width, height, error);
  if (context.pixbuf == nullptr)
    return false;
  gdk_pixbuf_fill(context.pixbuf, 0);
  if (context.preparedFunc != nullptr)
    context.preparedFunc(context.pixbuf, nullptr, context.userData);
  return true;
}

gpointer beginLoad(GdkPixbufModuleSizeFunc sizeFunc,
                   GdkPixbufModulePreparedFunc preparedFunc,
                   GdkPixbufModuleUpdatedFunc updatedFunc,
                   gpointer userData,
                   GError** error) {
  const qzhost::ModuleLoader* module = sharedModule(error);
  if (module == nullptr)
    return nullptr;
  Incremental* context = new (std::nothrow) Incremental;
  if (context == nullptr) {
    setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
             "not enough memory to read the bitmap");
    return nullptr;
  }
  context->sizeFunc = sizeFunc;
  context->preparedFunc = preparedFunc;
  context->updatedFunc = updatedFunc;
  context->userData = userData;
  context->module = module;
  return context;
}

// Opens the headers in the bytes so far. Refused for want of bytes, they
// are tried again once the bytes the header says it needs have arrived.
bool tryHeaders(Incremental& context, GError** error) {
  const std::vector<uint8_t>& bytes = context.bytes;
  qzhost::MemoryStream stream(bytes.data(), bytes.size());
  qzhost::BitmapDecoder decoder(*context.module);
  if (decoder.open(stream))
    return prepare(context, decoder.info().width, decoder.info().height, error);
  if (decoder.failure() == qzhost::Failure::kNotBitmap ||
      decoder.failure() == qzhost::Failure::kModule) {
    setDecodeError(error, decoder.failure(), decoder.message());
    return false;
  }
  const qzbmp::BmpHeader& h = decoder.info().header;
  uint64_t need = 18;  // the file header and the header's size
  if (h.headerSize >= 12)
    need = std::max<uint64_t>(need, uint64_t{14} + h.headerSize);
  if (h.hasMasks)
    need = std::max<uint64_t>(need, uint64_t{h.maskOffset} + 12);
  if (h.colorEntries > 0)
    need = std::max<uint64_t>(need,
                              uint64_t{h.colorTableOffset} +
                                  uint64_t{h.colorEntries} * h.colorEntryBytes);
  // Refused for a reason more bytes may not mend: tried less and less
  // often, and judged for good at close.
  if (need <= bytes.size())
    need = uint64_t{bytes.size()} * 2;
  context.nextTry = need;
  return true;
}

bool takeBytes(Incremental& context,
               const guchar* buffer,
               guint size,
               GError** error) {
  if (context.sizeOnly)
    return true;
  context.bytes.insert(context.bytes.end(), buffer, buffer + size);
  if (context.nextTry != 0 && context.bytes.size() >= context.nextTry)
    return tryHeaders(context, error);
  return true;
}

gboolean loadIncrement(gpointer data,
                       const guchar* buffer,
                       guint size,
                       GError** error) {
  return atBoundary<gboolean>(error, FALSE, [&] {
    return takeBytes(*static_cast<Incremental*>(data), buffer, size, error);
  });
}

bool finish(Incremental& context, GError** error) {
  if (context.sizeOnly)
    return true;
  qzhost::MemoryStream stream(context.bytes.data(), context.bytes.size());
  // Partial: a bitmap that ends early still shows the rows that arrived.
  const qzhost::DecodeResult result =
      qzhost::decodeBitmap(*context.module, stream, true);
  const qzhost::Picture& picture = result.picture;
  if (!result.isComplete() && !result.isPartial()) {
    setDecodeError(error, result.failure, result.reason);
    return false;
  }
  if (context.pixbuf == nullptr &&
      !prepare(context, picture.width(), picture.height(), error))
    return false;
  if (context.sizeOnly)
    return true;
  if (gdk_pixbuf_get_width(context.pixbuf) !=
          static_cast<int>(picture.width()) ||
      gdk_pixbuf_get_height(context.pixbuf) !=
          static_cast<int>(picture.height())) {
    setError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
             "the bitmap's size changed while it was read");
    return false;
  }
  copyPicture(picture, context.pixbuf);
  if (context.updatedFunc != nullptr)
    context.updatedFunc(
        context.pixbuf, 0, 0, gdk_pixbuf_get_width(context.pixbuf),
        gdk_pixbuf_get_height(context.pixbuf), context.userData);
  if (!result.isComplete()) {
    setDecodeError(error, result.failure, result.reason);
    return false;
  }
  return true;
}

gboolean stopLoad(gpointer data, GError** error) {
  std::unique_ptr<Incremental> context(static_cast<Incremental*>(data));
  return atBoundary<gboolean>(error, FALSE,
                              [&] { return finish(*context, error); });
}

}  // namespace

extern "C" {

void fill_vtable(GdkPixbufModule* module) {
  module->load = load;
  module->begin_load = beginLoad;
  module->stop_load = stopLoad;
  module->load_increment = loadIncrement;
}

void fill_info(GdkPixbufFormat* info) {
  static GdkPixbufModulePattern signature[] = {
      {const_cast<char*>("BM"), nullptr, 100}, {nullptr, nullptr, 0}};
  static const gchar* mimeTypes[] = {"image/bmp", "image/x-bmp",
                                     "image/x-MS-bmp", nullptr};
  static const gchar* extensions[] = {"bmp", "dib", "rle", nullptr};
  info->name = const_cast<gchar*>("qzbmp");
  info->signature = signature;
  info->domain = nullptr;
  info->description =
      const_cast<gchar*>("Windows bitmap, read by the qzbmprd80 module");
  info->mime_types = const_cast<gchar**>(mimeTypes);
  info->extensions = const_cast<gchar**>(extensions);
  // Each load has its own decoder; the shared module is loaded once.
  info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
  info->license = const_cast<gchar*>("Other");
}

}  // extern "C"
