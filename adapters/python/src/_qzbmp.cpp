// The qzbmp package's extension: decodes bitmaps through the qzbmprd80
// module with the host toolkit and hands Python numpy arrays, the
// toolkit's header facts and, on failure, its reason.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "host/BitmapDecoder.h"
#include "host/FileStream.h"
#include "host/MemoryStream.h"
#include "host/ModuleLoader.h"
#include "host/Picture.h"
#include "host/Reasons.h"

namespace {

// qzbmp.Error, a ValueError carrying the toolkit's reason.
PyObject* errorType = nullptr;
// The one module of the process; loaded by load_module, kept until exit
// since pictures' decoders run its code.
qzhost::ModuleLoader* module = nullptr;

// A bitmap source: a path, or bytes the caller keeps alive for the call.
class Source {
 public:
  ~Source() {
    if (holding)
      PyBuffer_Release(&view);
    Py_XDECREF(pathBytes);
  }

  // False with a Python exception set.
  bool parse(PyObject* object) {
    if (PyObject_CheckBuffer(object)) {
      if (PyObject_GetBuffer(object, &view, PyBUF_SIMPLE) != 0)
        return false;
      holding = true;
      stream = std::make_unique<qzhost::MemoryStream>(
          static_cast<const uint8_t*>(view.buf), static_cast<size_t>(view.len));
      return true;
    }
    if (!PyUnicode_FSConverter(object, &pathBytes))
      return false;
    stream = std::make_unique<qzhost::FileStream>(PyBytes_AS_STRING(pathBytes));
    return true;
  }

  qzhost::ReadStream& input() { return *stream; }

 private:
  Py_buffer view{};
  bool holding = false;
  PyObject* pathBytes = nullptr;
  std::unique_ptr<qzhost::ReadStream> stream;
};

bool haveModule() {
  if (module != nullptr && module->isLoaded())
    return true;
  PyErr_SetString(PyExc_RuntimeError, "no bitmap module is loaded");
  return false;
}

// The toolkit's failure as a Python exception: stream failures are
// OSErrors, everything the bitmap is to blame for a qzbmp.Error.
void raiseFailure(qzhost::Failure failure, const std::string& reason) {
  PyObject* type = errorType;
  if (failure == qzhost::Failure::kStream)
    type = PyExc_OSError;
  else if (failure == qzhost::Failure::kModule)
    type = PyExc_RuntimeError;
  PyErr_SetString(
      type, reason.empty() ? "the bitmap could not be read" : reason.c_str());
}

const char* kindName(qzhost::PixelKind kind) {
  switch (kind) {
    case qzhost::PixelKind::kBilevel:
      return "grey1";
    case qzhost::PixelKind::kIndexed:
      return "indexed";
    case qzhost::PixelKind::kRgb:
      return "rgb";
    case qzhost::PixelKind::kRgba:
      return "rgba";
  }
  return "rgb";
}

// Sets key to value (a new reference, may be null) in dict.
bool put(PyObject* dict, const char* key, PyObject* value) {
  if (value == nullptr)
    return false;
  const int done = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return done == 0;
}

PyObject* textOrNone(const std::string& text) {
  if (text.empty())
    Py_RETURN_NONE;
  return PyUnicode_FromString(text.c_str());
}

// Dots per inch, to one decimal as the tool gives them.
PyObject* dpi(uint32_t pixelsPerMetre) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", pixelsPerMetre * 0.0254);
  return PyFloat_FromDouble(std::strtod(text, nullptr));
}

// The facts `qzbmp info --json` reports, under the same keys, and the
// form read() gives the pixels in.
PyObject* infoDict(const qzhost::BitmapInfo& b) {
  PyObject* d = PyDict_New();
  if (d == nullptr)
    return nullptr;
  const qzbmp::BmpHeader& h = b.header;
  PyObject* pixelsCut = h.isRunLength() ? Py_NewRef(Py_None)
                                        : PyBool_FromLong(!b.rowsCut.empty());
  const bool ok =
      put(d, "width", PyLong_FromUnsignedLong(b.width)) &&
      put(d, "height", PyLong_FromUnsignedLong(b.height)) &&
      put(d, "bitCount", PyLong_FromUnsignedLong(h.bitCount)) &&
      put(d, "bitsPerSample", PyLong_FromLong(b.bitsPerSample)) &&
      put(d, "samplesPerPixel", PyLong_FromLong(b.samplesPerPixel)) &&
      put(d, "photometric", PyLong_FromLong(b.photometric)) &&
      put(d, "colourModel",
          PyUnicode_FromString(qzhost::colourModelName(b.photometric))) &&
      put(d, "paletteEntries",
          PyLong_FromUnsignedLong(h.bitCount <= 8 ? h.colorEntries : 0)) &&
      put(d, "sixteenBitLayout", textOrNone(qzhost::sixteenBitLayout(h))) &&
      put(d, "masks",
          textOrNone(h.hasMasks
                         ? qzhost::maskText(h.redMask, h.greenMask, h.blueMask)
                         : std::string())) &&
      put(d, "compression", PyUnicode_FromString(b.compression.c_str())) &&
      put(d, "compressionCode", PyLong_FromUnsignedLong(h.compression)) &&
      put(d, "headerKind",
          PyUnicode_FromString(qzhost::headerKindName(h).c_str())) &&
      put(d, "headerBytes", PyLong_FromUnsignedLong(h.headerSize)) &&
      put(d, "rowOrder",
          PyUnicode_FromString(h.topDown ? "top-down" : "bottom-up")) &&
      put(d, "topDown", PyBool_FromLong(h.topDown)) &&
      put(d, "xPixelsPerMetre", PyLong_FromUnsignedLong(h.xPelsPerMeter)) &&
      put(d, "yPixelsPerMetre", PyLong_FromUnsignedLong(h.yPelsPerMeter)) &&
      put(d, "xDpi", dpi(h.xPelsPerMeter)) &&
      put(d, "yDpi", dpi(h.yPelsPerMeter)) &&
      put(d, "xResolution", PyFloat_FromDouble(b.xResolution)) &&
      put(d, "yResolution", PyFloat_FromDouble(b.yResolution)) &&
      put(d, "resolutionUnit", PyUnicode_FromString("cm")) &&
      put(d, "fileBytes", PyLong_FromUnsignedLongLong(b.size.bytes)) &&
      put(d, "pixelBytesNeeded", PyLong_FromUnsignedLong(h.pixelEnd)) &&
      put(d, "pixelsCut", pixelsCut) &&
      put(d, "missingRows", textOrNone(qzhost::missingPixelsText(b))) &&
      put(d, "pixelKind", PyUnicode_FromString(kindName(b.pixelKind())));
  if (!ok) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

PyObject* loadModule(PyObject*, PyObject* args) {
  PyObject* pathBytes = nullptr;
  if (!PyArg_ParseTuple(args, "O&", PyUnicode_FSConverter, &pathBytes))
    return nullptr;
  const std::string path = PyBytes_AS_STRING(pathBytes);
  Py_DECREF(pathBytes);
  if (module != nullptr && module->isLoaded()) {
    if (module->path() == path)
      Py_RETURN_NONE;
    PyErr_Format(PyExc_RuntimeError,
                 "the bitmap module %s is already loaded; one process uses "
                 "one module",
                 module->path().c_str());
    return nullptr;
  }
  if (module == nullptr)
    module = new (std::nothrow) qzhost::ModuleLoader;
  if (module == nullptr)
    return PyErr_NoMemory();
  if (!module->load(path)) {
    PyErr_Format(PyExc_OSError,
                 "cannot load the bitmap module %s: %s (QZBMP_MODULE names "
                 "the module to use)",
                 path.c_str(), module->error().c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* info(PyObject*, PyObject* args) {
  PyObject* object = nullptr;
  if (!PyArg_ParseTuple(args, "O", &object) || !haveModule())
    return nullptr;
  Source source;
  if (!source.parse(object))
    return nullptr;
  qzhost::BitmapDecoder decoder(*module);
  PyThreadState* unlocked = PyEval_SaveThread();
  const bool opened = decoder.open(source.input());
  PyEval_RestoreThread(unlocked);
  if (!opened) {
    raiseFailure(decoder.failure(), decoder.message());
    return nullptr;
  }
  return infoDict(decoder.info());
}

// Copies the picture into a new array: H x W x 3 RGB when asRgb or the
// picture is RGB, H x W x 4 for RGBA pictures, else H x W indices (1-bit
// pixels as 0 and 1).
PyObject* pixelArray(const qzhost::Picture& picture, bool asRgb) {
  const uint32_t width = picture.width();
  const uint32_t height = picture.height();
  const bool alpha = !asRgb && picture.kind() == qzhost::PixelKind::kRgba;
  const bool rgb = asRgb || picture.kind() == qzhost::PixelKind::kRgb;
  const npy_intp channels = alpha ? 4 : rgb ? 3 : 1;
  npy_intp dims[3] = {static_cast<npy_intp>(height),
                      static_cast<npy_intp>(width), channels};
  PyObject* array = PyArray_ZEROS(channels > 1 ? 3 : 2, dims, NPY_UINT8, 0);
  if (array == nullptr)
    return nullptr;
  auto* out = static_cast<uint8_t*>(
      PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
  std::vector<uint8_t> rgba;
  if (asRgb)
    rgba.resize(size_t{width} * 4);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = out + size_t{y} * width * static_cast<size_t>(channels);
    if (asRgb) {
      picture.expandRow(y, rgba.data());
      for (uint32_t x = 0; x < width; ++x)
        std::memcpy(row + size_t{x} * 3, rgba.data() + size_t{x} * 4, 3);
      continue;
    }
    const uint8_t* kept = picture.row(y);
    if (kept == nullptr)
      continue;
    if (picture.kind() == qzhost::PixelKind::kBilevel) {
      for (uint32_t x = 0; x < width; ++x)
        row[x] = (kept[x >> 3] >> (7 - (x & 7))) & 1;
    } else {
      std::memcpy(row, kept, size_t{width} * static_cast<size_t>(channels));
    }
  }
  return array;
}

// The picture's colour map as an N x 3 RGB array, or None for RGB and
// RGBA pictures; 1-bit pictures have their two colours.
PyObject* paletteArray(const qzhost::Picture& picture) {
  if (picture.kind() == qzhost::PixelKind::kRgb ||
      picture.kind() == qzhost::PixelKind::kRgba)
    Py_RETURN_NONE;
  const bool bilevel = picture.kind() == qzhost::PixelKind::kBilevel;
  const std::vector<uint8_t> two = {0, 0, 0, 255, 255, 255};
  const std::vector<uint8_t>& entries =
      bilevel && picture.palette.empty() ? two : picture.palette;
  npy_intp dims[2] = {static_cast<npy_intp>(entries.size() / 3), 3};
  PyObject* array = PyArray_ZEROS(2, dims, NPY_UINT8, 0);
  if (array == nullptr)
    return nullptr;
  if (!entries.empty())
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)),
                entries.data(), size_t(dims[0]) * 3);
  return array;
}

PyObject* decode(PyObject*, PyObject* args) {
  PyObject* object = nullptr;
  int asRgb = 0;
  if (!PyArg_ParseTuple(args, "Op", &object, &asRgb) || !haveModule())
    return nullptr;
  Source source;
  if (!source.parse(object))
    return nullptr;
  std::unique_ptr<qzhost::DecodeResult> result;
  PyThreadState* unlocked = PyEval_SaveThread();
  try {
    result = std::make_unique<qzhost::DecodeResult>(
        qzhost::decodeBitmap(*module, source.input()));
  } catch (const std::bad_alloc&) {
    result.reset();
  }
  PyEval_RestoreThread(unlocked);
  if (!result)
    return PyErr_NoMemory();
  if (!result->isComplete()) {
    raiseFailure(result->failure, result->reason);
    return nullptr;
  }
  PyObject* infoObject = infoDict(result->info);
  PyObject* pixels =
      infoObject ? pixelArray(result->picture, asRgb != 0) : nullptr;
  PyObject* palette = pixels ? paletteArray(result->picture) : nullptr;
  if (palette == nullptr) {
    Py_XDECREF(infoObject);
    Py_XDECREF(pixels);
    return nullptr;
  }
  return Py_BuildValue("(NNN)", infoObject, pixels, palette);
}

PyMethodDef methods[] = {
    {"load_module", loadModule, METH_VARARGS,
     "load_module(path): load the bitmap module at path (once a process)."},
    {"info", info, METH_VARARGS,
     "info(source) -> dict: open the headers of a path or bytes."},
    {"decode", decode, METH_VARARGS,
     "decode(source, as_rgb) -> (info, pixels, palette or None)."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef definition = {PyModuleDef_HEAD_INIT,
                          "qzbmp._qzbmp",
                          "Windows bitmaps through the qzbmprd80 module.",
                          -1,
                          methods,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__qzbmp() {
  import_array();
  PyObject* m = PyModule_Create(&definition);
  if (m == nullptr)
    return nullptr;
  errorType = PyErr_NewExceptionWithDoc(
      "qzbmp.Error",
      "A bitmap the module cannot read; str() is the toolkit's reason.",
      PyExc_ValueError, nullptr);
  if (errorType == nullptr || PyModule_AddObjectRef(m, "Error", errorType)) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
