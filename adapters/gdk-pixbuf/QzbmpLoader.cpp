// A gdk-pixbuf loader that reads Windows bitmaps through the qzbmprd80
// module, driven by the host toolkit as the qzbmp tool drives it. gdk-pixbuf
// finds it through its loaders.cache and calls the two exports below; a
// program gets it for a bitmap where gdk-pixbuf's own bitmap loader is not
// listed, and gdk-pixbuf's own result where it is.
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
#include "host/files/MemoryStream.h"
#include "host/files/ModuleLoader.h"
#include "host/reading/BitmapDecoder.h"
#include "host/reading/Picture.h"
#include "host/reading/RowShaper.h"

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

// Rows are announced to a GdkPixbufLoader this many at a time.
constexpr uint32_t kStripRows = 16;

// What a GdkPixbufLoader gives the loader to call; all null for whole-file
// loads.
struct Callbacks {
  GdkPixbufModulePreparedFunc prepared = nullptr;
  GdkPixbufModuleUpdatedFunc updated = nullptr;
  gpointer userData = nullptr;
};

std::string sizeText(uint32_t width, uint32_t height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

// gdk-pixbuf's loaders give the resolution in dots per inch and a colour
// profile as base64, both as options of the pixbuf.
void setOptions(GdkPixbuf* pixbuf, const qzhost::PictureMeta& meta) {
  if (meta.xPixelsPerMetre != 0 && meta.yPixelsPerMetre != 0) {
    const auto dpi = [](uint32_t perMetre) {
      return std::to_string((uint64_t{perMetre} * 254 + 5000) / 10000);
    };
    gdk_pixbuf_set_option(pixbuf, "x-dpi", dpi(meta.xPixelsPerMetre).c_str());
    gdk_pixbuf_set_option(pixbuf, "y-dpi", dpi(meta.yPixelsPerMetre).c_str());
  }
  if (!meta.iccProfile.empty()) {
    gchar* text =
        g_base64_encode(meta.iccProfile.data(), meta.iccProfile.size());
    gdk_pixbuf_set_option(pixbuf, "icc-profile", text);
    g_free(text);
  }
}

// Takes the toolkit's rows straight into the pixbuf, in whatever order
// they are decoded: bottom-first rows (run-length data, bit fields the
// module reads) land in their own rows as they arrive, with no copy of the
// picture. RGB and RGBA rows are written in the pixbuf's own rows, palette
// and 1-bit rows pass through one row of their kept form. The pixbuf is
// made in begin() on zeroed memory (or memory the caller gives), which the
// toolkit calls for stored rows only once it has judged the file's length
// against the picture it declares, or when rows cut off are to be left
// out (leaveOut): their memory is then never touched.
class PixbufSink : public qzhost::RowSink {
 public:
  explicit PixbufSink(const Callbacks& callbacks) : callbacks(callbacks) {}
  ~PixbufSink() override {
    if (pixbuf != nullptr)
      g_object_unref(pixbuf);
  }
  PixbufSink(const PixbufSink&) = delete;
  PixbufSink& operator=(const PixbufSink&) = delete;

  // Run-length codes can fail after many rows, and then the file is
  // refused: the pixbuf is shown (area-prepared, then its strips) only
  // once the last row has decoded.
  void showOnlyWhenComplete() { holdSignals = true; }

  // Rows the file's end cuts off (top row 0): their zeros go to a row of
  // their own, so the pixbuf's memory for them is never touched.
  void leaveOut(const std::vector<qzhost::RowRange>& rows) { cutRows = rows; }

  bool begin(uint32_t pictureWidth,
             uint32_t pictureHeight,
             qzhost::PixelKind pictureKind,
             const std::vector<uint8_t>& palette,
             const qzhost::PictureMeta& meta) override {
    if (pixbuf != nullptr) {
      // A later reading of more of the same file: the same pixbuf, its
      // rows written again as they were and announced only once.
      nextInOrder = 0;
      return width == pictureWidth && height == pictureHeight &&
                     kind == pictureKind
                 ? true
                 : fail("the picture changed between readings");
    }
    width = pictureWidth;
    height = pictureHeight;
    kind = pictureKind;
    const bool alpha = kind == qzhost::PixelKind::kRgba;
    pixelBytes = size_t{width} * (alpha ? 4 : 3);
    pixbuf = given != nullptr ? pixbufOnGiven(alpha) : zeroedPixbuf(alpha);
    if (pixbuf == nullptr)
      return noPictureMemory();
    pixels = gdk_pixbuf_get_pixels(pixbuf);
    try {
      written.assign(height, false);
      if (!cutRows.empty())
        discard.resize(pixelBytes);
      if (holdSignals && callbacks.updated != nullptr)
        heldBands.reserve(height / kStripRows + 1);
    } catch (const std::bad_alloc&) {
      return noPictureMemory();
    }
    if (!shaper.start(width, kind, palette, qzhost::RowForm::kSamples))
      return fail("not enough memory for one row of " + std::to_string(width) +
                  " pixels");
    setOptions(pixbuf, meta);
    if (!holdSignals && callbacks.prepared != nullptr) {
      callbacks.prepared(pixbuf, nullptr, callbacks.userData);
      shown = true;
    }
    return true;
  }

  uint8_t* rowBuffer() override {
    inOrder = true;
    return place(nextInOrder);
  }

  bool takesRowsInAnyOrder() const override { return true; }

  uint8_t* rowBufferAt(uint32_t y) override {
    inOrder = false;
    return place(y);
  }

  bool rowDone() override {
    if (!pendingCut)
      shaper.finish(pixels + pending * stride);
    if (inOrder)
      ++nextInOrder;
    markWritten(pending);
    return true;
  }

  bool end() override {
    closeBand();
    if (!shown && pixbuf != nullptr && callbacks.prepared != nullptr) {
      callbacks.prepared(pixbuf, nullptr, callbacks.userData);
      shown = true;
      for (const Band& band : heldBands)
        signalBand(band);
    }
    heldBands.clear();
    return true;
  }

  std::string error() const override { return failText; }

  // Announces the rows finished so far.
  void flush() { closeBand(); }

  // Shows a pixbuf held back (showOnlyWhenComplete) as far as it decoded.
  void reveal() {
    holdSignals = false;
    end();
  }

  // After a failure part way, for a pixbuf already shown: the rows not
  // written (zeros since the pixbuf was made) are signalled with the
  // others.
  void blankRest() {
    if (pixbuf == nullptr || !shown)
      return;
    closeBand();
    for (uint32_t y = 0; y < height && rowsWritten < height; ++y)
      if (!written[y])
        markWritten(y);
    closeBand();
  }

  bool hasPixbuf() const { return pixbuf != nullptr; }

  // The pixbuf is made on this memory (zeros where no stored byte is, rows
  // stride bytes apart), which it then owns; until then the caller does.
  void useMemory(guchar* memory, size_t memoryStride) {
    given = memory;
    givenStride = memoryStride;
  }
  bool tookMemory() const { return given == nullptr; }

  // Bytes from .. to of the given memory hold stored bytes: where a row
  // cut off (leaveOut) shares them, they are zeroed when its turn comes,
  // after the rows that arrived were read.
  void clearInCutRows(uint64_t from, uint64_t to) {
    storedFrom = from;
    storedTo = to;
  }

  // Hands the pixbuf to the caller; null when begin() did not make one.
  GdkPixbuf* take() {
    GdkPixbuf* out = pixbuf;
    pixbuf = nullptr;
    return out;
  }

 private:
  // Rows first .. first + rows - 1, for area-updated.
  struct Band {
    uint32_t first;
    uint32_t rows;
  };

  bool fail(std::string text) {
    failText = std::move(text);
    return false;
  }
  bool noPictureMemory() {
    return fail("not enough memory for a picture of " +
                sizeText(width, height) + " pixels");
  }

  // A pixbuf of zeros in memory of its own: a large one is mapped fresh,
  // so rows never written cost no resident memory.
  GdkPixbuf* zeroedPixbuf(bool alpha) {
    if (width == 0 || height == 0 || width > INT_MAX / 4 || height > INT_MAX)
      return nullptr;
    stride = (pixelBytes + 3) & ~size_t{3};
    guchar* memory = static_cast<guchar*>(g_try_malloc0_n(height, stride));
    if (memory == nullptr)
      return nullptr;
    GdkPixbuf* made = gdk_pixbuf_new_from_data(
        memory, GDK_COLORSPACE_RGB, alpha ? TRUE : FALSE, 8,
        static_cast<int>(width), static_cast<int>(height),
        static_cast<int>(stride), [](guchar* data, gpointer) { g_free(data); },
        nullptr);
    if (made == nullptr)
      g_free(memory);
    return made;
  }

  GdkPixbuf* pixbufOnGiven(bool alpha) {
    if (width == 0 || height == 0 || pixelBytes > givenStride ||
        givenStride > INT_MAX || height > INT_MAX)
      return nullptr;
    stride = givenStride;
    GdkPixbuf* made = gdk_pixbuf_new_from_data(
        given, GDK_COLORSPACE_RGB, alpha ? TRUE : FALSE, 8,
        static_cast<int>(width), static_cast<int>(height),
        static_cast<int>(stride), [](guchar* data, gpointer) { g_free(data); },
        nullptr);
    if (made != nullptr)
      given = nullptr;
    return made;
  }

  bool isCut(uint32_t y) const {
    for (const qzhost::RowRange& r : cutRows)
      if (y >= r.first && y - r.first < r.count)
        return true;
    return false;
  }

  // Row y is final: it joins the band of rows since the last signal,
  // which grows down for top-first rows and up for bottom-first ones; a
  // row anywhere else ends the band first.
  void markWritten(uint32_t y) {
    if (written[y])
      return;
    written[y] = true;
    ++rowsWritten;
    if (bandRows > 0 && y != bandFirst + bandRows && y + 1 != bandFirst)
      closeBand();
    if (bandRows == 0 || y < bandFirst)
      bandFirst = y;
    ++bandRows;
    if (bandRows >= kStripRows)
      closeBand();
  }

  uint8_t* place(uint32_t y) {
    if (y >= height)
      return nullptr;
    pending = y;
    pendingCut = !cutRows.empty() && isCut(y);
    if (pendingCut) {
      const uint64_t rowFrom = uint64_t{y} * stride;
      const uint64_t from = std::max(rowFrom, storedFrom);
      const uint64_t to = std::min(rowFrom + stride, storedTo);
      if (from < to)
        std::memset(pixels + from, 0, static_cast<size_t>(to - from));
      return discard.data();
    }
    return shaper.keptRow(pixels + y * stride);
  }

  void signalBand(const Band& band) const {
    callbacks.updated(pixbuf, 0, static_cast<int>(band.first),
                      static_cast<int>(width), static_cast<int>(band.rows),
                      callbacks.userData);
  }

  // area-updated for the band of rows finished since the last one, or
  // kept for end() while the pixbuf is not shown.
  void closeBand() {
    if (bandRows == 0)
      return;
    const Band band{bandFirst, bandRows};
    bandRows = 0;
    if (callbacks.updated == nullptr)
      return;
    if (shown)
      signalBand(band);
    else
      heldBands.push_back(band);
  }

  Callbacks callbacks;
  GdkPixbuf* pixbuf = nullptr;
  guchar* pixels = nullptr;
  size_t stride = 0;
  size_t pixelBytes = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  qzhost::PixelKind kind = qzhost::PixelKind::kRgb;
  // RGB and RGBA rows are written in the pixbuf's rows, the others
  // through the shaper's scratch row.
  qzhost::RowShaper shaper;
  // The row the last rowBuffer() or rowBufferAt() handed out, and whether
  // it came in order (top row first).
  uint32_t pending = 0;
  bool pendingCut = false;
  bool inOrder = true;
  uint32_t nextInOrder = 0;
  std::vector<bool> written;
  uint32_t rowsWritten = 0;
  uint32_t bandFirst = 0;
  uint32_t bandRows = 0;
  bool holdSignals = false;
  // area-prepared was emitted.
  bool shown = false;
  std::vector<Band> heldBands;
  std::vector<qzhost::RowRange> cutRows;
  std::vector<uint8_t> discard;
  guchar* given = nullptr;
  size_t givenStride = 0;
  uint64_t storedFrom = 0;
  uint64_t storedTo = 0;
  std::string failText;
};

// Run-length codes read before the first look at them.
constexpr uint64_t kFirstReading = 65536;

// Pixel memory a cut run-length picture may touch beyond 4 x the bytes fed.
constexpr uint64_t kWholePartialBytes = uint64_t{16} << 20;

// The toolkit's refusal of stored rows the file's end cuts off, the one
// the whole-file read gives.
std::string cutRowsText(const qzhost::BitmapInfo& info) {
  return "pixel data ends early (the file is " +
         std::to_string(info.size.bytes) + " bytes, its pixels end at byte " +
         std::to_string(info.header.pixelEnd) +
         "): " + qzhost::missingRowsText(info.rowsCut, info.height);
}

// Opens the bitmap and reads it into sink; false with the GError set.
// Stored rows the input cannot hold are refused by the toolkit before
// begin(), so before any pixel memory, unless partial is set: then the
// rows that arrived are given, the error names the rows that did not, and
// the pixbuf's memory for those is never touched.
bool decode(const qzhost::ModuleLoader& module,
            qzhost::ReadStream& stream,
            PixbufSink& sink,
            bool partial,
            GError** error) {
  qzhost::BitmapDecoder decoder(module);
  if (!decoder.open(stream)) {
    setDecodeError(error, decoder.failure(), decoder.message());
    return false;
  }
  const qzhost::BitmapInfo& info = decoder.info();
  const bool runLength = info.header.isRunLength();
  // Run-length rows past the codes' end are never written: their memory
  // stays untouched, as zeros, however large the picture declared.
  if (runLength)
    sink.showOnlyWhenComplete();
  const std::string cutText = info.rowsCut.empty() ? "" : cutRowsText(info);
  if (partial)
    sink.leaveOut(info.rowsCut);
  if (decoder.readPicture(sink, partial && !cutText.empty()))
    return true;
  if (partial && runLength &&
      decoder.failure() == qzhost::Failure::kPixelsEnded) {
    if (sink.hasPixbuf()) {
      sink.reveal();
    } else if (uint64_t{info.height} * ((uint64_t{info.width} * 3 + 3) & ~3u) <=
               kWholePartialBytes + 4 * stream.sizeBytes()) {
      // A colour table shorter than the indices: the rows are kept whole
      // before the pixbuf is made, and the rows that did not decode are
      // written as palette entry 0, so only where that memory is small
      // beside the bytes fed.
      const std::string reason = decoder.message();
      decoder.close();
      qzhost::BitmapDecoder again(module);
      if (again.open(stream) && !again.readPicture(sink, true) &&
          again.failure() == qzhost::Failure::kPixelsEnded) {
        setDecodeError(error, again.failure(), again.message());
        return false;
      }
      setDecodeError(error, qzhost::Failure::kPixelsEnded, reason);
      return false;
    }
  }
  sink.blankRest();
  if (decoder.failure() == qzhost::Failure::kPixelsEnded && !cutText.empty())
    setError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, cutText);
  else if (decoder.failure() != qzhost::Failure::kNone)
    setDecodeError(error, decoder.failure(), decoder.message());
  else if (!cutText.empty() && !sink.hasPixbuf())
    setError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, cutText);
  else
    setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, sink.error());
  return false;
}

// gdk-pixbuf's own bitmap loader, where the cache lists it: null where it
// does not.
constexpr char kTheirFormat[] = "bmp";
GdkPixbufLoader* theirLoader() {
  GError* absent = nullptr;
  GdkPixbufLoader* loader =
      gdk_pixbuf_loader_new_with_type(kTheirFormat, &absent);
  g_clear_error(&absent);
  return loader;
}

void setAreaPrepared(GdkPixbufLoader*, gpointer shown) {
  *static_cast<bool*>(shown) = true;
}

// Reads the file through gdk-pixbuf's own loader in the pieces gdk-pixbuf
// reads a file in. True when that loader decided the file: it showed a
// pixbuf (out is its result, null with the error set on a later failure).
// False when it refused the file before showing one: kept then holds the
// bytes it was given, and the file is this loader's to read.
bool readThroughTheirs(GdkPixbufLoader* theirs,
                       FILE* file,
                       std::vector<uint8_t>& kept,
                       GdkPixbuf*& out,
                       GError** error) {
  bool shown = false;
  g_signal_connect(theirs, "area-prepared", G_CALLBACK(setAreaPrepared),
                   &shown);
  constexpr size_t kPiece = 65536;
  std::unique_ptr<guchar[]> piece(new guchar[kPiece]);
  GError* failed = nullptr;
  bool fed = true;
  size_t got = 0;
  while (fed && (got = std::fread(piece.get(), 1, kPiece, file)) > 0) {
    if (!shown)
      kept.insert(kept.end(), piece.get(), piece.get() + got);
    fed = gdk_pixbuf_loader_write(theirs, piece.get(), got, &failed) != FALSE;
    if (shown)
      kept = std::vector<uint8_t>();
  }
  const bool closed =
      gdk_pixbuf_loader_close(theirs, fed ? &failed : nullptr) != FALSE;
  if (!shown) {
    g_clear_error(&failed);
    return false;
  }
  if (fed && closed) {
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(theirs);
    out = pixbuf != nullptr ? GDK_PIXBUF(g_object_ref(pixbuf)) : nullptr;
  }
  if (out == nullptr) {
    if (failed == nullptr)
      setError(error, GDK_PIXBUF_ERROR_FAILED, "the bitmap could not be read");
    else
      g_propagate_error(error, failed);
    failed = nullptr;
  }
  g_clear_error(&failed);
  return true;
}

GdkPixbuf* loadFile(FILE* file, GError** error) {
  std::vector<uint8_t> kept;
  std::unique_ptr<GdkPixbufLoader, decltype(&g_object_unref)> theirs(
      theirLoader(), &g_object_unref);
  if (theirs) {
    GdkPixbuf* pixbuf = nullptr;
    if (readThroughTheirs(theirs.get(), file, kept, pixbuf, error))
      return pixbuf;
    theirs.reset();
  }
  // The module is loaded only for the files this loader reads.
  const qzhost::ModuleLoader* module = sharedModule(error);
  if (module == nullptr)
    return nullptr;
  PixbufSink sink(Callbacks{});
  // A file read again from its first byte; a pipe from the bytes kept.
  if (kept.empty() || fseeko(file, 0, SEEK_SET) == 0) {
    qzadapt::StdioStream stream(file);
    if (!decode(*module, stream, sink, false, error))
      return nullptr;
    return sink.take();
  }
  guchar piece[65536];
  size_t got = 0;
  while ((got = std::fread(piece, 1, sizeof piece, file)) > 0)
    kept.insert(kept.end(), piece, piece + got);
  qzhost::MemoryStream stream(kept.data(), kept.size());
  if (!decode(*module, stream, sink, false, error))
    return nullptr;
  return sink.take();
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

// Where a stored picture's bytes wait for their decode: in the pixel
// memory itself, packed in picture order (top row first), so they take no
// memory beside the pixbuf's and memory no byte reached is never touched.
// Every row decodes in place. Rows decoded top row first are packed at the
// memory's end: row y's decoded pixels (stride bytes from y * stride) end
// before the stored bytes of row y + 1 start, since a stored row is never
// wider than the stride. Rows decoded bottom row first are packed at its
// start, for the same reason the other way. The bytes before the pixels
// stay in the caller's vector, those after them in after.
struct StoredRows {
  guchar* memory = nullptr;
  size_t stride = 0;
  uint64_t first = 0;  // the file offset of the first stored pixel byte
  uint64_t end = 0;    // just past the last
  uint32_t rowBytes = 0;
  uint32_t height = 0;
  bool topDown = false;
  bool decodedBottomFirst = false;
  std::vector<uint8_t> after;

  // Where row y's stored bytes wait (top row 0).
  uint64_t rowStart(uint64_t y) const {
    return decodedBottomFirst
               ? y * rowBytes
               : uint64_t{height} * stride - (height - y) * rowBytes;
  }

  StoredRows() = default;
  StoredRows(const StoredRows&) = delete;
  StoredRows& operator=(const StoredRows&) = delete;
  ~StoredRows() { g_free(memory); }

  // Where the file's byte at offset (first <= offset < end) waits, and how
  // many bytes of its row follow it there.
  guchar* at(uint64_t offset, size_t& rowLeft) const {
    const uint64_t i = (offset - first) / rowBytes;
    const uint64_t column = (offset - first) % rowBytes;
    const uint64_t y = topDown ? i : height - 1 - i;
    rowLeft = static_cast<size_t>(rowBytes - column);
    return memory + rowStart(y) + column;
  }

  // Copies count bytes of the file from offset on between out and the
  // rows (first <= offset, offset + count <= end).
  void copy(uint64_t offset, uint8_t* out, size_t count, bool store) const {
    while (count > 0) {
      size_t rowLeft = 0;
      guchar* place = at(offset, rowLeft);
      const size_t n = std::min(count, rowLeft);
      if (store)
        std::memcpy(place, out, n);
      else
        std::memcpy(out, place, n);
      offset += n;
      out += n;
      count -= n;
    }
  }
};

// The file as fed so far: the bytes before the pixels, the stored rows,
// the bytes after them.
class StoredRowsStream : public qzhost::ReadStream {
 public:
  StoredRowsStream(const std::vector<uint8_t>& head,
                   const StoredRows& rows,
                   uint64_t size)
      : head(head), rows(rows), size(size) {}

  int open(int) override {
    pos = 0;
    return 1;
  }
  int read(void* buffer, unsigned count) override {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    const uint64_t want = std::min<uint64_t>(std::min<uint64_t>(count, INT_MAX),
                                             pos < size ? size - pos : 0);
    uint64_t done = 0;
    while (done < want) {
      const uint64_t at = pos + done;
      uint64_t n = want - done;
      if (at < rows.first) {
        n = std::min<uint64_t>(n, rows.first - at);
        if (at + n > head.size())
          break;
        std::memcpy(out + done, head.data() + at, static_cast<size_t>(n));
      } else if (at < rows.end) {
        n = std::min<uint64_t>(n, rows.end - at);
        rows.copy(at, out + done, static_cast<size_t>(n), false);
      } else {
        const uint64_t from = at - rows.end;
        if (from + n > rows.after.size())
          break;
        std::memcpy(out + done, rows.after.data() + from,
                    static_cast<size_t>(n));
      }
      done += n;
    }
    pos += done;
    return static_cast<int>(done);
  }
  int seek(unsigned offset, int origin) override {
    pos = origin == 1 ? pos + offset : uint64_t{offset};
    return 1;
  }
  void close() override {}
  unsigned long long sizeBytes() const override { return size; }

 private:
  const std::vector<uint8_t>& head;
  const StoredRows& rows;
  uint64_t size;
  uint64_t pos = 0;
};

// Incremental loading. Where gdk-pixbuf's own bitmap loader is listed, the
// bytes go to it and this loader passes on what it announces; the bytes
// are kept only until it shows a pixbuf, and a file it refuses before
// that is read here from them. Here the bytes are kept until the decode:
// uncompressed rows are read bottom row first from the end of the file.
// Headers are judged as soon as they are all in (refused then, or the size
// announced); from then on stored rows wait in the pixel memory
// (StoredRows) and decode once the bytes reach the end of the pixels, or
// at the close as far as they arrived; run-length codes wait in bytes and
// decode at the close, since they carry no length to wait for.
struct Incremental {
  GdkPixbufModuleSizeFunc sizeFunc = nullptr;
  Callbacks callbacks;
  const qzhost::ModuleLoader* module = nullptr;
  std::vector<uint8_t> bytes;
  // gdk-pixbuf's own loader while it has the file, and whether it showed
  // a pixbuf (the file is then its own).
  GdkPixbufLoader* theirs = nullptr;
  bool theirsShown = false;
  // Bytes to wait for before the headers are tried again.
  uint64_t nextTry = 2;
  bool headersOpen = false;
  // Bytes the decode waits for; 0 leaves it to the close.
  uint64_t decodeAt = 0;
  // The caller asked for the size only (its size function answered 0).
  bool sizeOnly = false;
  // Decoded or refused: later bytes are not kept.
  bool done = false;
  bool refused = false;
  // Bytes given to this loader.
  uint64_t fed = 0;
  // Stored rows, once the headers say where they go; bytes then holds only
  // those before the pixels.
  std::unique_ptr<StoredRows> stored;
  // Run-length rows streamed as they decode (a full colour table): the
  // codes so far are read again, each time the bytes have doubled, into
  // one pixbuf whose rows are announced as they first decode.
  bool runsAsTheyCome = false;
  uint64_t nextReading = 0;
  std::unique_ptr<PixbufSink> runRows;

  ~Incremental() {
    if (theirs != nullptr)
      g_object_unref(theirs);
  }
};

void theirSize(GdkPixbufLoader* theirs, gint width, gint height, gpointer p) {
  Incremental& context = *static_cast<Incremental*>(p);
  if (context.sizeFunc == nullptr)
    return;
  context.sizeFunc(&width, &height, context.callbacks.userData);
  if (width == 0 || height == 0) {
    context.sizeOnly = true;
    gdk_pixbuf_loader_set_size(theirs, 0, 0);
  }
}

void theirPrepared(GdkPixbufLoader* theirs, gpointer p) {
  Incremental& context = *static_cast<Incremental*>(p);
  context.theirsShown = true;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(theirs);
  if (!context.sizeOnly && pixbuf != nullptr &&
      context.callbacks.prepared != nullptr)
    context.callbacks.prepared(pixbuf, nullptr, context.callbacks.userData);
}

void theirUpdate(GdkPixbufLoader* theirs,
                 gint x,
                 gint y,
                 gint width,
                 gint height,
                 gpointer p) {
  Incremental& context = *static_cast<Incremental*>(p);
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(theirs);
  if (!context.sizeOnly && pixbuf != nullptr &&
      context.callbacks.updated != nullptr)
    context.callbacks.updated(pixbuf, x, y, width, height,
                              context.callbacks.userData);
}

gpointer beginLoad(GdkPixbufModuleSizeFunc sizeFunc,
                   GdkPixbufModulePreparedFunc preparedFunc,
                   GdkPixbufModuleUpdatedFunc updatedFunc,
                   gpointer userData,
                   GError** error) {
  GdkPixbufLoader* theirs = theirLoader();
  // The module is loaded only for the files this loader reads.
  const qzhost::ModuleLoader* module =
      theirs != nullptr ? nullptr : sharedModule(error);
  if (theirs == nullptr && module == nullptr)
    return nullptr;
  Incremental* context = new (std::nothrow) Incremental;
  if (context == nullptr) {
    if (theirs != nullptr)
      g_object_unref(theirs);
    setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
             "not enough memory to read the bitmap");
    return nullptr;
  }
  context->sizeFunc = sizeFunc;
  context->callbacks = Callbacks{preparedFunc, updatedFunc, userData};
  context->module = module;
  context->theirs = theirs;
  if (context->theirs != nullptr) {
    g_signal_connect(context->theirs, "size-prepared", G_CALLBACK(theirSize),
                     context);
    g_signal_connect(context->theirs, "area-prepared",
                     G_CALLBACK(theirPrepared), context);
    g_signal_connect(context->theirs, "area-updated", G_CALLBACK(theirUpdate),
                     context);
  }
  return context;
}

// This loader reads the file from here on; false, the file refused, when
// the module cannot be loaded.
bool dropTheirs(Incremental& context, GError** error) {
  g_object_unref(context.theirs);
  context.theirs = nullptr;
  context.sizeOnly = false;
  context.module = sharedModule(error);
  if (context.module != nullptr)
    return true;
  context.done = context.refused = true;
  context.bytes = std::vector<uint8_t>();
  return false;
}

bool refuse(Incremental& context) {
  context.done = true;
  context.refused = true;
  context.bytes = std::vector<uint8_t>();
  return false;
}

// Announces the size; the caller's size function may ask for no pixels.
void announceSize(Incremental& context, uint32_t width, uint32_t height) {
  if (context.sizeFunc == nullptr)
    return;
  gint shownWidth = width <= INT_MAX ? static_cast<gint>(width) : INT_MAX;
  gint shownHeight = height <= INT_MAX ? static_cast<gint>(height) : INT_MAX;
  context.sizeFunc(&shownWidth, &shownHeight, context.callbacks.userData);
  if (shownWidth == 0 || shownHeight == 0) {
    context.sizeOnly = true;
    context.bytes = std::vector<uint8_t>();
  }
}

// Bytes the headers need to be judged, from what was read of them: the
// file header and a core header at first, then the fields up to a V5
// header's, the masks (four with compression 6, else three) and the
// colour table where they say they are.
uint64_t headerBytesNeeded(const qzhost::BitmapHeaders& h) {
  uint64_t need = 26;
  if (h.headerSize >= 12 && h.kind != qzhost::HeaderKind::kInvalid)
    need = std::max<uint64_t>(
        need, uint64_t{14} + std::min<uint32_t>(h.headerSize, 124));
  if (h.hasMasks) {
    const uint32_t masks =
        h.compression == qzhost::kCompressionAlphaBitFields ? 4 : 3;
    need = std::max<uint64_t>(need, uint64_t{h.maskOffset} + 4 * masks);
  }
  if (h.colorEntries > 0)
    need = std::max<uint64_t>(need,
                              uint64_t{h.colorTableOffset} +
                                  uint64_t{h.colorEntries} * h.colorEntryBytes);
  return need;
}

// Files bytes at the file's offset where they wait.
void keepBytes(Incremental& context,
               uint64_t offset,
               const uint8_t* data,
               size_t count) {
  StoredRows* rows = context.stored.get();
  if (rows == nullptr) {
    context.bytes.insert(context.bytes.end(), data, data + count);
    return;
  }
  if (offset < rows->first) {
    const size_t n =
        static_cast<size_t>(std::min<uint64_t>(count, rows->first - offset));
    context.bytes.insert(context.bytes.end(), data, data + n);
    offset += n;
    data += n;
    count -= n;
  }
  if (count > 0 && offset < rows->end) {
    const size_t n =
        static_cast<size_t>(std::min<uint64_t>(count, rows->end - offset));
    rows->copy(offset, const_cast<uint8_t*>(data), n, true);
    data += n;
    count -= n;
  }
  rows->after.insert(rows->after.end(), data, data + count);
}

// From the headers on, stored rows wait in the memory they decode to, as
// rows as wide as the widest of a stored row and a decoded one (four
// channels while the picture may have alpha). Not where the pixels
// overlap the headers or a profile, or the memory is not there: the bytes
// are then kept as they come.
void storeRowsInPlace(Incremental& context, const qzhost::BitmapInfo& info) {
  const qzhost::BitmapHeaders& h = info.header;
  if (h.fileRowBytes == 0 || h.height != info.height || info.height == 0 ||
      info.width == 0 || info.width > INT_MAX / 4 ||
      h.pixelOffset < headerBytesNeeded(h) || h.pixelEnd < h.pixelOffset ||
      uint64_t{h.fileRowBytes} * h.height != h.pixelEnd - h.pixelOffset)
    return;
  const qzhost::ColourProfile& p = info.profile;
  if (p.kind == qzhost::ColourProfile::Kind::kEmbedded && p.bytes > 0 &&
      p.offset < h.pixelEnd && uint64_t{p.offset} + p.bytes > h.pixelOffset)
    return;
  const size_t channels = info.pixelKind() == qzhost::PixelKind::kRgba ? 4 : 3;
  const size_t stride = std::max<size_t>(
      (size_t{info.width} * channels + 3) & ~size_t{3}, h.fileRowBytes);
  if (stride > INT_MAX)
    return;
  std::unique_ptr<StoredRows> rows(new (std::nothrow) StoredRows);
  if (!rows)
    return;
  rows->memory = static_cast<guchar*>(g_try_malloc0_n(h.height, stride));
  if (rows->memory == nullptr)
    return;
  rows->stride = stride;
  rows->first = h.pixelOffset;
  rows->end = h.pixelEnd;
  rows->rowBytes = h.fileRowBytes;
  rows->height = h.height;
  rows->topDown = h.topDown;
  // As the toolkit hands the rows to a sink that takes any order.
  rows->decodedBottomFirst =
      info.readPath == qzhost::ReadPath::kModule && info.rowsBottomUp;
  std::vector<uint8_t> rest;
  if (context.bytes.size() > rows->first)
    rest.assign(context.bytes.begin() + static_cast<ptrdiff_t>(rows->first),
                context.bytes.end());
  context.bytes.resize(
      std::min<size_t>(context.bytes.size(), static_cast<size_t>(rows->first)));
  context.stored = std::move(rows);
  keepBytes(context, context.stored->first, rest.data(), rest.size());
}

// Opens the headers in the bytes so far. Refused while bytes the headers
// need are missing, they are tried again once those have arrived; refused
// with them all in (or at the close), the refusal is final.
bool tryHeaders(Incremental& context, bool atClose, GError** error) {
  const std::vector<uint8_t>& bytes = context.bytes;
  qzhost::MemoryStream stream(bytes.data(), bytes.size());
  qzhost::BitmapDecoder decoder(*context.module);
  if (decoder.open(stream)) {
    const qzhost::BitmapInfo& info = decoder.info();
    const qzhost::BitmapHeaders& h = info.header;
    context.headersOpen = true;
    if (!h.isRunLength()) {
      context.decodeAt = h.pixelEnd;
      const qzhost::ColourProfile& p = info.profile;
      if (p.kind == qzhost::ColourProfile::Kind::kEmbedded)
        context.decodeAt =
            std::max<uint64_t>(context.decodeAt, uint64_t{p.offset} + p.bytes);
    }
    announceSize(context, info.width, info.height);
    if (!h.isRunLength() && !context.sizeOnly)
      storeRowsInPlace(context, info);
    if (h.isRunLength() && h.bitCount <= 8 &&
        h.colorEntries >= (1u << h.bitCount)) {
      context.runsAsTheyCome = true;
      context.nextReading = uint64_t{h.pixelOffset} + kFirstReading;
    }
    return true;
  }
  const qzhost::Failure failure = decoder.failure();
  const uint64_t need = headerBytesNeeded(decoder.info().header);
  if (atClose || need <= bytes.size() ||
      failure == qzhost::Failure::kNotBitmap ||
      failure == qzhost::Failure::kModule) {
    setDecodeError(error, failure, decoder.message());
    return refuse(context);
  }
  context.nextTry = need;
  return true;
}

// Decodes the bytes kept; partial at the close, where stored rows the
// file cut off or run-length codes that stop early leave the rows that
// arrived in the pixbuf beside the error.
bool decodeBytes(Incremental& context, bool partial, GError** error) {
  context.done = true;
  PixbufSink own(context.callbacks);
  PixbufSink& sink = context.runRows ? *context.runRows : own;
  bool decoded = false;
  if (StoredRows* rows = context.stored.get()) {
    // A row the file's end cut inside reads as zeros, as rows that never
    // arrived do.
    if (context.fed > rows->first && context.fed < rows->end &&
        (context.fed - rows->first) % rows->rowBytes != 0) {
      size_t rowLeft = 0;
      guchar* place = rows->at(context.fed, rowLeft);
      std::memset(place - (rows->rowBytes - rowLeft), 0, rows->rowBytes);
    }
    sink.useMemory(rows->memory, rows->stride);
    // The stored bytes of the rows that arrived, which rows cut off may
    // share memory with.
    const uint64_t present =
        context.fed > rows->first
            ? std::min(context.fed, rows->end) - rows->first
            : 0;
    const uint64_t arrived = (present + rows->rowBytes - 1) / rows->rowBytes;
    if (arrived > 0) {
      const uint64_t top = rows->topDown ? 0 : rows->height - arrived;
      sink.clearInCutRows(rows->rowStart(top),
                          rows->rowStart(top + arrived - 1) + rows->rowBytes);
    }
    StoredRowsStream stream(context.bytes, *rows, context.fed);
    decoded = decode(*context.module, stream, sink, partial, error);
    if (sink.tookMemory())
      rows->memory = nullptr;
    context.stored.reset();
  } else {
    qzhost::MemoryStream stream(context.bytes.data(), context.bytes.size());
    decoded = decode(*context.module, stream, sink, partial, error);
  }
  context.bytes = std::vector<uint8_t>();
  context.refused = !decoded;
  return decoded;
}

// Decodes the run-length codes so far into the pixbuf: rows are shown as
// they first decode. Codes that stop here are no failure yet; codes that
// end the picture finish the load.
void readRunsSoFar(Incremental& context) {
  context.nextReading = std::max(context.nextReading, 2 * context.fed);
  if (!context.runRows) {
    context.runRows.reset(new (std::nothrow) PixbufSink(context.callbacks));
    if (!context.runRows)
      return;
  }
  qzhost::MemoryStream stream(context.bytes.data(), context.bytes.size());
  qzhost::BitmapDecoder decoder(*context.module);
  if (decoder.open(stream) && decoder.readPicture(*context.runRows, false)) {
    context.done = true;
    context.bytes = std::vector<uint8_t>();
    return;
  }
  context.runRows->flush();
}

// Acts on the bytes kept so far.
bool judgeBytes(Incremental& context, GError** error) {
  if (!context.headersOpen) {
    if (context.fed < context.nextTry)
      return true;
    if (!tryHeaders(context, false, error))
      return false;
    if (!context.headersOpen || context.sizeOnly)
      return true;
  }
  if (context.decodeAt != 0 && context.fed >= context.decodeAt)
    return decodeBytes(context, false, error);
  if (context.runsAsTheyCome && context.fed >= context.nextReading)
    readRunsSoFar(context);
  return true;
}

bool takeBytes(Incremental& context,
               const guchar* buffer,
               guint size,
               GError** error) {
  if (context.done || context.sizeOnly)
    return !context.refused;
  std::vector<uint8_t>& bytes = context.bytes;
  if (context.theirs == nullptr || !context.theirsShown) {
    // Room for all the pixels at once when half of them are in: no copy
    // larger than the bytes present justify.
    const uint64_t after = context.fed + size;
    if (!context.stored && context.decodeAt > bytes.capacity() &&
        after * 2 >= context.decodeAt)
      bytes.reserve(static_cast<size_t>(context.decodeAt));
    keepBytes(context, context.fed, buffer, size);
  }
  context.fed += size;
  if (context.theirs != nullptr) {
    GError* failed = nullptr;
    const bool fed =
        gdk_pixbuf_loader_write(context.theirs, buffer, size, &failed) != FALSE;
    if (context.theirsShown)
      bytes = std::vector<uint8_t>();
    if (fed || context.theirsShown || context.sizeOnly) {
      if (failed != nullptr)
        g_propagate_error(error, failed);
      if (!fed)
        context.done = context.refused = true;
      return fed;
    }
    g_clear_error(&failed);
    if (!dropTheirs(context, error))
      return false;
  }
  return judgeBytes(context, error);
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
  if (context.theirs != nullptr && !context.done) {
    GError* failed = nullptr;
    const bool closed =
        gdk_pixbuf_loader_close(context.theirs, &failed) != FALSE;
    if (context.theirsShown || context.sizeOnly) {
      if (!closed && !context.sizeOnly && failed != nullptr) {
        g_propagate_error(error, failed);
        return false;
      }
      g_clear_error(&failed);
      return closed || context.sizeOnly;
    }
    g_clear_error(&failed);
    if (!dropTheirs(context, error) || !judgeBytes(context, error))
      return false;
  }
  if (context.done || context.sizeOnly)
    return !context.refused;
  if (!context.headersOpen &&
      (!tryHeaders(context, true, error) || context.sizeOnly))
    return !context.refused;
  return decodeBytes(context, true, error);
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
  // The bitmap types, signature and extensions gdk-pixbuf's own bitmap
  // loader claims: gdk-pixbuf gives a file to the first loader in its
  // cache whose type matches the one it sniffs, and this one hands every
  // file to that loader where it is listed. The signature ranks below
  // that loader's where gdk-pixbuf scores signatures instead.
  static GdkPixbufModulePattern signature[] = {
      {const_cast<gchar*>("BM"), nullptr, 90}, {nullptr, nullptr, 0}};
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
