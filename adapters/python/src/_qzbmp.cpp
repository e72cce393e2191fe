// The qzbmp package's extension: decodes bitmaps through the qzbmprd80
// module with the host toolkit and hands Python numpy arrays, the
// toolkit's header facts and, on failure, its reason. The GIL is released
// while the toolkit reads: decoding and the copy into the array run beside
// other Python threads.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/files/FileStream.h"
#include "host/files/MemoryStream.h"
#include "host/files/ModuleLoader.h"
#include "host/reading/BitmapDecoder.h"
#include "host/reading/InfoRecord.h"
#include "host/reading/Picture.h"
#include "host/reading/RowShaper.h"
#include "qzfiler/interfaces/Tags.h"

namespace {

// qzbmp.Error and its subclasses (qzbmp/_errors.py), raised with the
// toolkit's reason and the path read.
PyObject* errorType = nullptr;
PyObject* notBitmapType = nullptr;
PyObject* refusedType = nullptr;
PyObject* truncatedType = nullptr;
// The one module of the process; loaded by load_module, kept until exit
// since pictures' decoders run its code.
qzhost::ModuleLoader* module = nullptr;

// Inputs below this many bytes are decoded with the GIL held: releasing
// and taking it back costs threads more than such a decode takes.
constexpr unsigned long long kUnlockedBytes = 256 * 1024;
// Offsets in a bitmap are 32-bit: a pipe is held up to 4 GiB.
constexpr uint64_t kMaxHeldBytes = uint64_t{1} << 32;

// The GIL released for the life of the object (when release is set).
class Unlocked {
 public:
  explicit Unlocked(bool release = true)
      : state(release ? PyEval_SaveThread() : nullptr) {}
  ~Unlocked() {
    if (state != nullptr)
      PyEval_RestoreThread(state);
  }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  PyThreadState* state;
};

// A seekable Python file object read where it stands, with the GIL held
// throughout: for headers, so that only what the reader asks for is read
// and the position can be put back. A Python exception ends the reading and
// is kept to be raised once the toolkit is done.
class ObjectStream : public qzhost::ReadStream {
 public:
  ObjectStream(PyObject* file, long long start, unsigned long long length)
      : file(file), start(start), length(length) {}
  ObjectStream(const ObjectStream&) = delete;
  ObjectStream& operator=(const ObjectStream&) = delete;
  ~ObjectStream() override {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
  }

  int open(int) override { return seekTo(0) ? 1 : 0; }
  int read(void* buffer, unsigned count) override {
    auto* out = static_cast<uint8_t*>(buffer);
    unsigned done = 0;
    // A raw file may give less than asked before its end.
    while (done < count && !failed()) {
      PyObject* got = PyObject_CallMethod(file, "read", "I", count - done);
      if (got == nullptr) {
        keepError();
        break;
      }
      Py_buffer view;
      if (!PyObject_CheckBuffer(got)) {
        PyErr_Format(PyExc_TypeError,
                     "the file's read() gave %.100s, not bytes: open it in "
                     "binary mode",
                     Py_TYPE(got)->tp_name);
        Py_DECREF(got);
        keepError();
        break;
      }
      if (PyObject_GetBuffer(got, &view, PyBUF_SIMPLE) != 0) {
        Py_DECREF(got);
        keepError();
        break;
      }
      const size_t n = std::min(static_cast<size_t>(view.len),
                                static_cast<size_t>(count - done));
      std::memcpy(out + done, view.buf, n);
      PyBuffer_Release(&view);
      Py_DECREF(got);
      if (n == 0)
        break;
      done += static_cast<unsigned>(n);
    }
    at += done;
    return static_cast<int>(done);
  }
  int seek(unsigned offset, int origin) override {
    return seekTo(origin == 0 ? offset : at + offset) ? 1 : 0;
  }
  void close() override {}
  unsigned long long sizeBytes() const override { return length; }

  // Puts the object back where it stood; false with a Python exception set
  // (the first one the reading met, if any).
  bool finish() {
    if (!failed())
      seekTo(0, true);
    if (!failed())
      return true;
    PyErr_Restore(type, value, trace);
    type = value = trace = nullptr;
    return false;
  }
  bool failed() const { return type != nullptr; }

 private:
  bool seekTo(unsigned long long offset, bool evenPast = false) {
    if (failed())
      return false;
    // Past the end, reads give nothing: no need to ask the object.
    if (offset > length && !evenPast) {
      at = offset;
      return true;
    }
    PyObject* done = PyObject_CallMethod(
        file, "seek", "L", static_cast<long long>(start + offset));
    if (done == nullptr) {
      keepError();
      return false;
    }
    Py_DECREF(done);
    at = offset;
    return true;
  }
  void keepError() {
    if (type == nullptr) {
      PyErr_Fetch(&type, &value, &trace);
      setError("the file object failed");
    } else {
      PyErr_Clear();
    }
  }

  PyObject* file;
  long long start;
  unsigned long long length;
  unsigned long long at = 0;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
};

// A bitmap source: a path, bytes-like data the caller keeps alive for the
// call, or a binary file object whose read() gives the data (read here,
// with the GIL held, before any decoding).
class Source {
 public:
  Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  ~Source() {
    if (holding)
      PyBuffer_Release(&view);
    Py_XDECREF(pathObject);
    Py_XDECREF(readBytes);
  }

  // False with a Python exception set. For headers only, a seekable file
  // object is read where it stands; else its read() is taken whole.
  bool parse(PyObject* object, bool headersOnly = false) {
    if (PyObject_CheckBuffer(object))
      return viewData(object);
    if (PyUnicode_Check(object) || PyObject_HasAttrString(object, "__fspath__"))
      return openPath(object);
    if (headersOnly && PyObject_HasAttrString(object, "seekable")) {
      const int seekable = callTruth(object, "seekable");
      if (seekable < 0)
        return false;
      if (seekable > 0)
        return readInPlace(object);
    }
    if (PyObject_HasAttrString(object, "read")) {
      readBytes = PyObject_CallMethod(object, "read", nullptr);
      if (readBytes == nullptr)
        return false;
      if (!PyObject_CheckBuffer(readBytes)) {
        PyErr_Format(PyExc_TypeError,
                     "the file's read() gave %.100s, not bytes: open it in "
                     "binary mode",
                     Py_TYPE(readBytes)->tp_name);
        return false;
      }
      return viewData(readBytes);
    }
    PyErr_Format(PyExc_TypeError,
                 "a bitmap source is a path (str or os.PathLike), bytes-like "
                 "file data or a binary file object, not %.100s",
                 Py_TYPE(object)->tp_name);
    return false;
  }

  qzhost::ReadStream& input() { return *stream; }
  // After the toolkit is done: a file object read in place is put back
  // where it stood. False with a Python exception set.
  bool finish() { return inPlace == nullptr || inPlace->finish(); }
  // The path given, as str or bytes, else None (borrowed).
  PyObject* path() const { return pathObject ? pathObject : Py_None; }

  // Whether reading the whole input may take long enough to let other
  // threads run meanwhile: large inputs, and files whose size says
  // nothing (pipes, devices).
  bool worthUnlocking() const {
    if (file == nullptr)
      return memoryBytes >= kUnlockedBytes;
    return !file->sizeKnown() || file->sizeBytes() >= kUnlockedBytes;
  }
  // Reading only headers waits for nothing but the disk.
  bool isFile() const { return file != nullptr; }

  // The stream's failure as the Python exception it stands for.
  void raiseStreamError(const std::string& reason) const {
    const int code = file != nullptr ? file->errorNumber() : 0;
    if (code == 0) {
      PyErr_SetString(PyExc_OSError, reason.empty()
                                         ? "the file could not be read"
                                         : reason.c_str());
      return;
    }
    // OSError(errno, strerror, filename) is the subclass errno names
    // (FileNotFoundError, PermissionError ...).
    PyObject* error = PyObject_CallFunction(PyExc_OSError, "isO", code,
                                            std::strerror(code), pathObject);
    if (error != nullptr) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
      Py_DECREF(error);
    }
  }

 private:
  // obj.method() as a truth value; -1 with a Python exception set.
  static int callTruth(PyObject* object, const char* method) {
    PyObject* answer = PyObject_CallMethod(object, method, nullptr);
    if (answer == nullptr)
      return -1;
    const int truth = PyObject_IsTrue(answer);
    Py_DECREF(answer);
    return truth;
  }
  // The object's length from where it stands, learnt by seeking to its
  // end and back.
  bool readInPlace(PyObject* object) {
    PyObject* here = PyObject_CallMethod(object, "tell", nullptr);
    if (here == nullptr)
      return false;
    const long long start = PyLong_AsLongLong(here);
    Py_DECREF(here);
    if (start == -1 && PyErr_Occurred())
      return false;
    PyObject* end = PyObject_CallMethod(object, "seek", "ii", 0, SEEK_END);
    if (end == nullptr)
      return false;
    const long long last = PyLong_AsLongLong(end);
    Py_DECREF(end);
    if (last == -1 && PyErr_Occurred())
      return false;
    PyObject* back = PyObject_CallMethod(object, "seek", "L", start);
    if (back == nullptr)
      return false;
    Py_DECREF(back);
    auto opened = std::make_unique<ObjectStream>(
        object, start,
        last > start ? static_cast<unsigned long long>(last - start) : 0);
    inPlace = opened.get();
    stream = std::move(opened);
    return true;
  }

  bool viewData(PyObject* object) {
    if (PyObject_GetBuffer(object, &view, PyBUF_SIMPLE) != 0)
      return false;
    holding = true;
    memoryBytes = static_cast<unsigned long long>(view.len);
    stream = std::make_unique<qzhost::MemoryStream>(
        static_cast<const uint8_t*>(view.buf), static_cast<size_t>(view.len));
    return true;
  }

  // Pipes and devices are read to their end once, into memory: the reader
  // seeks back through the rows, which they cannot. The GIL is released
  // meanwhile, since the writer may be another thread of this process.
  bool holdWhole(const std::string& path) {
    std::vector<uint8_t> bytes;
    int errorNumber = 0;
    qzhost::DescriptorRead end = qzhost::DescriptorRead::kFailed;
    {
      Unlocked unlocked;
      int fd = -1;
      do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) {
        errorNumber = errno;
      } else {
        end = qzhost::readDescriptor(fd, kMaxHeldBytes, bytes, errorNumber);
        ::close(fd);
      }
    }
    if (end == qzhost::DescriptorRead::kNoMemory) {
      PyErr_NoMemory();
      return false;
    }
    if (end == qzhost::DescriptorRead::kFailed) {
      // OSError(errno, strerror, filename) is the subclass errno names.
      PyObject* error =
          PyObject_CallFunction(PyExc_OSError, "isO", errorNumber,
                                std::strerror(errorNumber), pathObject);
      if (error != nullptr) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
        Py_DECREF(error);
      }
      return false;
    }
    memoryBytes = bytes.size();
    auto held = std::make_unique<qzhost::MemoryStream>(std::move(bytes));
    // Only the first 4 GiB can hold a bitmap's bytes.
    if (end == qzhost::DescriptorRead::kLonger)
      held->markLengthUnknown();
    stream = std::move(held);
    return true;
  }

  bool openPath(PyObject* object) {
    pathObject = PyOS_FSPath(object);
    if (pathObject == nullptr)
      return false;
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(pathObject, &encoded))
      return false;
    const std::string path = PyBytes_AS_STRING(encoded);
    Py_DECREF(encoded);
    struct stat info;
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) &&
        !S_ISDIR(info.st_mode))
      return holdWhole(path);
    auto opened = std::make_unique<qzhost::FileStream>(path);
    file = opened.get();
    stream = std::move(opened);
    return true;
  }

  Py_buffer view{};
  bool holding = false;
  PyObject* pathObject = nullptr;
  PyObject* readBytes = nullptr;
  // Bytes of an input held in memory.
  unsigned long long memoryBytes = 0;
  qzhost::FileStream* file = nullptr;
  ObjectStream* inPlace = nullptr;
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
void raiseFailure(const Source& source,
                  qzhost::Failure failure,
                  const std::string& reason) {
  if (failure == qzhost::Failure::kStream) {
    source.raiseStreamError(reason);
    return;
  }
  const char* text =
      reason.empty() ? "the bitmap could not be read" : reason.c_str();
  PyObject* type = errorType;
  switch (failure) {
    case qzhost::Failure::kModule:
      PyErr_SetString(PyExc_RuntimeError, text);
      return;
    case qzhost::Failure::kTooLarge:
      if (reason.find("memory") != std::string::npos) {
        PyErr_SetString(PyExc_MemoryError, text);
        return;
      }
      type = refusedType;
      break;
    case qzhost::Failure::kNotBitmap:
      type = notBitmapType;
      break;
    case qzhost::Failure::kHeaderRefused:
      type = refusedType;
      break;
    case qzhost::Failure::kPixelsEnded:
      type = truncatedType;
      break;
    default:
      break;
  }
  PyObject* error = PyObject_CallFunction(type, "sO", text, source.path());
  if (error != nullptr) {
    PyErr_SetObject(type, error);
    Py_DECREF(error);
  }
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
    // The package asks for 8-bit samples: 16-bit ones never reach it.
    case qzhost::PixelKind::kRgba16:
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

PyObject* factValue(const qzhost::InfoValue& value) {
  using Type = qzhost::InfoValue::Type;
  switch (value.type) {
    case Type::kNull:
      break;
    case Type::kBool:
      return PyBool_FromLong(value.flag);
    case Type::kInteger:
      return PyLong_FromUnsignedLongLong(value.integer);
    case Type::kNumber:
      return PyFloat_FromDouble(value.number);
    case Type::kText:
      // Names as stored need not be UTF-8; their bytes survive.
      return PyUnicode_DecodeUTF8(value.text.data(),
                                  static_cast<Py_ssize_t>(value.text.size()),
                                  "surrogateescape");
  }
  Py_RETURN_NONE;
}

// The toolkit's info record, as `qzbmp info --json` prints it, under its
// keys in snake_case (built without the GIL).
using InfoFacts = std::vector<std::pair<std::string, qzhost::InfoValue>>;

InfoFacts snakeCaseFacts(const qzhost::BitmapInfo& b) {
  InfoFacts out;
  for (qzhost::InfoFact& fact : qzhost::infoFacts(b))
    out.emplace_back(qzhost::snakeCaseKey(fact.key), std::move(fact.value));
  return out;
}

PyObject* infoDict(const InfoFacts& facts) {
  PyObject* d = PyDict_New();
  if (d == nullptr)
    return nullptr;
  for (const auto& fact : facts) {
    if (!put(d, fact.first.c_str(), factValue(fact.second))) {
      Py_DECREF(d);
      return nullptr;
    }
  }
  return d;
}

// How rows leave the extension.
enum class Form : int {
  kIndices = 0,  // H x W x 3 or x 4 samples, H x W indices (1-bit as 0/1)
  kRgb = 1,      // always H x W x 3
  kPacked = 2,   // as kIndices, but 1-bit rows stay packed, 8 pixels a byte
};

// The toolkit's row form for each of Python's.
qzhost::RowForm rowForm(Form form) {
  switch (form) {
    case Form::kIndices:
      break;
    case Form::kRgb:
      return qzhost::RowForm::kRgb;
    case Form::kPacked:
      return qzhost::RowForm::kPacked;
  }
  return qzhost::RowForm::kIndices;
}

// Buffer memory a numpy array owns through a capsule: allocated without
// the GIL, handed to numpy once the rows are in.
void freeCapsule(PyObject* capsule) {
  std::free(PyCapsule_GetPointer(capsule, nullptr));
}

// Rows into one buffer of the whole picture, the array's memory. Rows the
// reader delivers bottom row first (run-length and bit-field files) go
// straight to their place, so no kept copy of the picture is made.
class WholeSink : public qzhost::RowSink {
 public:
  explicit WholeSink(Form form) : form(form) {}
  WholeSink(const WholeSink&) = delete;
  WholeSink& operator=(const WholeSink&) = delete;
  ~WholeSink() override { std::free(pixels); }

  bool begin(uint32_t width,
             uint32_t height,
             qzhost::PixelKind kind,
             const std::vector<uint8_t>& palette,
             const qzhost::PictureMeta& meta) override {
    pictureWidth = width;
    pictureHeight = height;
    pixelKind = kind;
    colours = palette;
    profile = meta.iccProfile;
    if (!shaper.start(width, kind, palette, rowForm(form)))
      return outOfMemory();
    const size_t rowBytes = shaper.rowBytes();
    if (rowBytes != 0 && height > SIZE_MAX / rowBytes)
      return outOfMemory();
    // One byte at least: malloc(0) may give null.
    pixels = static_cast<uint8_t*>(std::malloc(rowBytes * height + 1));
    return pixels != nullptr || outOfMemory();
  }
  uint8_t* rowBuffer() override { return rowBufferAt(nextRow++); }
  bool takesRowsInAnyOrder() const override { return true; }
  uint8_t* rowBufferAt(uint32_t y) override {
    if (y >= pictureHeight) {
      errorText = "row " + std::to_string(y) + " is past the picture";
      return nullptr;
    }
    rowAt = pixels + shaper.rowBytes() * y;
    return shaper.keptRow(rowAt);
  }
  bool rowDone() override {
    shaper.finish(rowAt);
    return true;
  }
  bool end() override { return true; }
  std::string error() const override { return errorText; }

  // The rows as a numpy array that owns their memory; null with a Python
  // exception set.
  PyObject* takeArray() {
    PyObject* capsule = PyCapsule_New(pixels, nullptr, freeCapsule);
    if (capsule == nullptr)
      return nullptr;
    pixels = nullptr;
    const bool packed = shaper.packed();
    npy_intp dims[3] = {
        static_cast<npy_intp>(pictureHeight),
        static_cast<npy_intp>(packed ? shaper.rowBytes() : pictureWidth),
        shaper.channels()};
    PyObject* array = PyArray_SimpleNewFromData(
        shaper.channels() > 1 ? 3 : 2, dims, NPY_UINT8,
        PyCapsule_GetPointer(capsule, nullptr));
    if (array == nullptr ||
        PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array),
                              capsule) != 0) {
      Py_XDECREF(array);
      if (array == nullptr)
        Py_DECREF(capsule);
      return nullptr;
    }
    return array;
  }

  qzhost::PixelKind kind() const { return pixelKind; }
  const std::vector<uint8_t>& palette() const { return colours; }
  const std::vector<uint8_t>& iccProfile() const { return profile; }

 private:
  bool outOfMemory() {
    errorText = "not enough memory for a picture of " +
                std::to_string(pictureWidth) + " x " +
                std::to_string(pictureHeight) + " pixels";
    return false;
  }

  Form form;
  qzhost::RowShaper shaper;
  uint8_t* pixels = nullptr;
  // The row being written, until rowDone().
  uint8_t* rowAt = nullptr;
  uint32_t pictureWidth = 0;
  uint32_t pictureHeight = 0;
  uint32_t nextRow = 0;
  qzhost::PixelKind pixelKind = qzhost::PixelKind::kRgb;
  std::vector<uint8_t> colours;
  std::vector<uint8_t> profile;
  std::string errorText;
};

// The picture's colour map as an N x 3 RGB array, or None for RGB and
// RGBA pictures; 1-bit pictures have their two colours.
PyObject* paletteArray(qzhost::PixelKind kind,
                       const std::vector<uint8_t>& entries) {
  if (kind == qzhost::PixelKind::kRgb || kind == qzhost::PixelKind::kRgba)
    Py_RETURN_NONE;
  static const std::vector<uint8_t> kTwo = {0, 0, 0, 255, 255, 255};
  const std::vector<uint8_t>& colours =
      kind == qzhost::PixelKind::kBilevel && entries.empty() ? kTwo : entries;
  npy_intp dims[2] = {static_cast<npy_intp>(colours.size() / 3), 3};
  PyObject* array = PyArray_ZEROS(2, dims, NPY_UINT8, 0);
  if (array == nullptr)
    return nullptr;
  if (!colours.empty())
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)),
                colours.data(), size_t(dims[0]) * 3);
  return array;
}

PyObject* bytesOrNone(const std::vector<uint8_t>& bytes) {
  if (bytes.empty())
    Py_RETURN_NONE;
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<Py_ssize_t>(bytes.size()));
}

// The palette the headers give, before any row is read: the reader's
// colour map for the entries the bit count can index (black past the
// table), the two colours of a 1-bit table.
std::vector<uint8_t> headerPalette(const qzhost::BitmapDecoder& decoder) {
  const qzhost::BitmapInfo& b = decoder.info();
  std::vector<uint8_t> out;
  if (b.pixelKind() == qzhost::PixelKind::kBilevel) {
    // Rows of a white/black table come inverted, as black/white.
    const uint8_t* c = b.bilevelColours;
    const bool whiteBlack = c[0] == 255 && c[1] == 255 && c[2] == 255 &&
                            c[3] == 0 && c[4] == 0 && c[5] == 0;
    if (whiteBlack)
      out = {0, 0, 0, 255, 255, 255};
    else
      out.assign(c, c + 6);
    return out;
  }
  if (b.pixelKind() != qzhost::PixelKind::kIndexed ||
      decoder.reader() == nullptr)
    return out;
  TagValue map;
  map.pointer = nullptr;
  decoder.reader()->getTag(qztag::ColorMap, &map);
  const auto* bgr = static_cast<const uint8_t*>(map.pointer);
  const uint32_t bits = b.header.bitCount <= 8 ? b.header.bitCount : 8;
  const size_t entries = size_t{1} << bits;
  out.assign(entries * 3, 0);
  for (size_t i = 0; i < entries && bgr != nullptr; ++i) {
    out[3 * i] = bgr[3 * i + 2];
    out[3 * i + 1] = bgr[3 * i + 1];
    out[3 * i + 2] = bgr[3 * i];
  }
  return out;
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

// header(source) -> (info, kind, palette or None)
PyObject* header(PyObject*, PyObject* args) {
  PyObject* object = nullptr;
  if (!PyArg_ParseTuple(args, "O", &object) || !haveModule())
    return nullptr;
  Source source;
  if (!source.parse(object, true))
    return nullptr;
  qzhost::BitmapDecoder decoder(*module);
  bool opened = false;
  std::vector<uint8_t> palette;
  InfoFacts record;
  bool outOfMemory = false;
  {
    Unlocked unlocked(source.isFile());
    opened = decoder.open(source.input());
    try {
      if (opened) {
        palette = headerPalette(decoder);
        record = snakeCaseFacts(decoder.info());
      }
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
    }
  }
  // The file object's own exception, if it raised one, before the
  // toolkit's account of what it then lacked.
  if (!source.finish())
    return nullptr;
  if (!opened) {
    raiseFailure(source, decoder.failure(), decoder.message());
    return nullptr;
  }
  if (outOfMemory)
    return PyErr_NoMemory();
  const qzhost::PixelKind kind = decoder.info().pixelKind();
  PyObject* facts = infoDict(record);
  PyObject* colours = facts ? paletteArray(kind, palette) : nullptr;
  if (colours == nullptr) {
    Py_XDECREF(facts);
    return nullptr;
  }
  return Py_BuildValue("(NsN)", facts, kindName(kind), colours);
}

// decode(source, form) -> (info, pixels, kind, palette or None,
// icc_profile or None)
PyObject* decode(PyObject*, PyObject* args) {
  PyObject* object = nullptr;
  int formCode = 0;
  if (!PyArg_ParseTuple(args, "Oi", &object, &formCode) || !haveModule())
    return nullptr;
  if (formCode < 0 || formCode > 2) {
    PyErr_SetString(PyExc_ValueError, "form is 0, 1 or 2");
    return nullptr;
  }
  Source source;
  if (!source.parse(object))
    return nullptr;
  qzhost::BitmapDecoder decoder(*module);
  WholeSink sink(static_cast<Form>(formCode));
  bool done = false;
  bool outOfMemory = false;
  InfoFacts record;
  {
    Unlocked unlocked(source.worthUnlocking());
    try {
      done = decoder.open(source.input()) && decoder.readPicture(sink);
      if (done)
        record = snakeCaseFacts(decoder.info());
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
    }
  }
  if (outOfMemory)
    return PyErr_NoMemory();
  if (!done) {
    if (decoder.failure() == qzhost::Failure::kNone)
      PyErr_SetString(PyExc_MemoryError, sink.error().c_str());
    else
      raiseFailure(source, decoder.failure(), decoder.message());
    return nullptr;
  }
  PyObject* facts = infoDict(record);
  PyObject* pixels = facts ? sink.takeArray() : nullptr;
  PyObject* palette =
      pixels ? paletteArray(sink.kind(), sink.palette()) : nullptr;
  PyObject* profile = palette ? bytesOrNone(sink.iccProfile()) : nullptr;
  if (profile == nullptr) {
    Py_XDECREF(facts);
    Py_XDECREF(pixels);
    Py_XDECREF(palette);
    return nullptr;
  }
  return Py_BuildValue("(NNsNN)", facts, pixels, kindName(sink.kind()), palette,
                       profile);
}

// Rows handed from a decoding thread to a Python iterator through a ring
// of rows: the thread waits while the ring is full, the iterator while it
// is empty. Rows delivered bottom row first (run-length files, the bit
// fields the module's reader decodes) are kept whole by the toolkit and
// arrive only once all are decoded: the top row is the last delivered;
// unless the ring takes rows in any order, each slot noting its row.
class RingSink : public qzhost::RowSink {
 public:
  // ringRows: rows the thread may decode ahead of the iterator.
  RingSink(Form form, uint32_t ringRows, bool anyOrder)
      : form(form), ringRows(ringRows), anyOrder(anyOrder) {}

  bool begin(uint32_t width,
             uint32_t height,
             qzhost::PixelKind kind,
             const std::vector<uint8_t>& palette,
             const qzhost::PictureMeta&) override {
    std::lock_guard<std::mutex> hold(lock);
    pictureWidth = width;
    pictureHeight = height;
    if (!shaper.start(width, kind, palette, rowForm(form))) {
      errorText = "not enough memory for a row";
      return false;
    }
    try {
      ring.resize(shaper.rowBytes() * ringRows);
      places.assign(ringRows, 0);
    } catch (const std::bad_alloc&) {
      errorText = "not enough memory for the rows";
      return false;
    }
    started = true;
    changed.notify_all();
    return true;
  }
  // Rows asked for in turn are the picture's from the top.
  uint8_t* rowBuffer() override { return freeSlot(inTurn++); }
  bool takesRowsInAnyOrder() const override { return anyOrder; }
  uint8_t* rowBufferAt(uint32_t y) override {
    if (y >= pictureHeight) {
      errorText = "row " + std::to_string(y) + " is past the picture";
      return nullptr;
    }
    return freeSlot(y);
  }
  bool rowDone() override {
    std::lock_guard<std::mutex> hold(lock);
    shaper.finish(slot(produced));
    places[produced % ringRows] = nextPlace;
    ++produced;
    changed.notify_all();
    return !stopping;
  }
  bool end() override { return true; }
  std::string error() const override { return errorText; }

  // The decoding thread is done: done says whether every row came.
  void finish(bool done, qzhost::Failure why, std::string reason) {
    std::lock_guard<std::mutex> hold(lock);
    finished = true;
    complete = done;
    failure = why;
    failText = std::move(reason);
    if (failText.empty())
      failText = errorText;
    changed.notify_all();
  }
  void stop() {
    std::lock_guard<std::mutex> hold(lock);
    stopping = true;
    changed.notify_all();
  }

  // Waits (without the GIL) for rows y to y + want - 1, or as many of
  // them as will come; how many are there (0: none will).
  uint32_t waitFor(uint32_t y, uint32_t want) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return finished || produced >= y + want; });
    return produced > y ? std::min(produced - y, want) : 0;
  }
  // Waits for room in the ring; the slot for picture row y.
  uint8_t* freeSlot(uint32_t y) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold,
                 [&] { return stopping || produced - consumed < ringRows; });
    if (stopping)
      return nullptr;
    nextPlace = y;
    return shaper.keptRow(slot(produced));
  }
  // The row the i-th row delivered is, while it is in the ring.
  uint32_t placeOf(uint32_t i) {
    std::lock_guard<std::mutex> hold(lock);
    return places[i % ringRows];
  }
  // Rows y to y + count - 1 into out, one after the other, then frees
  // their slots.
  void take(uint32_t y, uint32_t count, uint8_t* out) {
    std::lock_guard<std::mutex> hold(lock);
    for (uint32_t i = 0; i < count; ++i)
      std::memcpy(out + shaper.rowBytes() * i, slot(y + i), shaper.rowBytes());
    consumed = y + count;
    changed.notify_all();
  }

  uint32_t width() const { return pictureWidth; }
  uint32_t height() const { return pictureHeight; }
  const qzhost::RowShaper& shape() const { return shaper; }
  bool allCame() const { return complete; }
  qzhost::Failure failed() const { return failure; }
  const std::string& reason() const { return failText; }

 private:
  uint8_t* slot(uint32_t y) {
    return ring.data() + shaper.rowBytes() * (y % ringRows);
  }

  Form form;
  uint32_t ringRows;
  bool anyOrder;
  qzhost::RowShaper shaper;
  std::vector<uint8_t> ring;
  // The picture row of each slot, and of the row being written.
  std::vector<uint32_t> places;
  uint32_t nextPlace = 0;
  uint32_t inTurn = 0;
  std::mutex lock;
  std::condition_variable changed;
  uint32_t pictureWidth = 0;
  uint32_t pictureHeight = 0;
  uint32_t produced = 0;
  uint32_t consumed = 0;
  bool started = false;
  bool stopping = false;
  bool finished = false;
  bool complete = false;
  qzhost::Failure failure = qzhost::Failure::kNone;
  std::string failText;
  std::string errorText;
};

// What a row iterator keeps alive while its thread decodes.
struct RowJob {
  RowJob(Form form, uint32_t ringRows, bool anyOrder)
      : decoder(*module), sink(form, ringRows, anyOrder) {}
  Source source;
  qzhost::BitmapDecoder decoder;
  RingSink sink;
  std::thread worker;
};

struct RowIterator {
  PyObject_HEAD RowJob* job;
  uint32_t nextRow;
  // 0: single rows; else blocks of up to this many rows.
  uint32_t stripRows;
  // Blocks of rows as the decoder delivers them, as (y, step, block).
  bool anyOrder;
};

void rowIteratorDealloc(PyObject* self) {
  auto* it = reinterpret_cast<RowIterator*>(self);
  if (it->job != nullptr) {
    it->job->sink.stop();
    if (it->job->worker.joinable()) {
      Unlocked unlocked;
      it->job->worker.join();
    }
    delete it->job;
  }
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* rowIteratorNext(PyObject* self) {
  auto* it = reinterpret_cast<RowIterator*>(self);
  RowJob* job = it->job;
  if (job == nullptr)
    return nullptr;
  const uint32_t y = it->nextRow;
  const uint32_t want = it->stripRows == 0 ? 1 : it->stripRows;
  uint32_t present = 0;
  {
    Unlocked unlocked;
    present = job->sink.waitFor(y, want);
  }
  // A block holds rows that follow each other, up or down the picture.
  long step = 1;
  const uint32_t firstPlace = present > 0 ? job->sink.placeOf(y) : 0;
  if (it->anyOrder && present > 1) {
    step = static_cast<long>(job->sink.placeOf(y + 1)) -
                       static_cast<long>(firstPlace) ==
                   -1
               ? -1
               : 1;
    uint32_t run = 1;
    while (run < present &&
           static_cast<long>(job->sink.placeOf(y + run)) ==
               static_cast<long>(firstPlace) + step * static_cast<long>(run))
      ++run;
    present = run;
  }
  if (present == 0) {
    // Every row came, or the thread stopped at a failure.
    if (!job->sink.allCame()) {
      if (job->sink.failed() == qzhost::Failure::kNone)
        PyErr_SetString(PyExc_MemoryError, job->sink.reason().c_str());
      else
        raiseFailure(job->source, job->sink.failed(), job->sink.reason());
    }
    if (job->worker.joinable()) {
      Unlocked unlocked;
      job->worker.join();
    }
    delete job;
    it->job = nullptr;
    return nullptr;
  }
  const qzhost::RowShaper& shape = job->sink.shape();
  const bool strips = it->stripRows != 0;
  npy_intp dims[3] = {static_cast<npy_intp>(present),
                      static_cast<npy_intp>(shape.packed() ? shape.rowBytes()
                                                           : job->sink.width()),
                      shape.channels()};
  const int rank = (shape.channels() > 1 ? 2 : 1) + (strips ? 1 : 0);
  PyObject* row = PyArray_EMPTY(rank, strips ? dims : dims + 1, NPY_UINT8, 0);
  if (row == nullptr)
    return nullptr;
  job->sink.take(y, present,
                 static_cast<uint8_t*>(
                     PyArray_DATA(reinterpret_cast<PyArrayObject*>(row))));
  it->nextRow += present;
  if (it->anyOrder)
    return Py_BuildValue("(klN)", static_cast<unsigned long>(firstPlace), step,
                         row);
  PyObject* pair = Py_BuildValue("(kN)", static_cast<unsigned long>(y), row);
  return pair;
}

PyType_Slot rowIteratorSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(rowIteratorDealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(rowIteratorNext)},
    {Py_tp_doc,
     const_cast<char*>("(y, row) pairs of one bitmap, top row first.")},
    {0, nullptr}};
PyType_Spec rowIteratorSpec = {"qzbmp._qzbmp.RowIterator", sizeof(RowIterator),
                               0, Py_TPFLAGS_DEFAULT, rowIteratorSlots};
PyTypeObject* rowIteratorType = nullptr;

// rows(source, form, strip_rows=0, any_order=False) -> iterator of (y,
// row), or of (y, block of up to strip_rows rows), or with any_order of
// (y, step, block) in the order the reader delivers rows (step -1: block
// row i is picture row y - i), which spares the toolkit keeping the whole
// picture of bottom-first files; the headers are read here, the rows on a
// thread of their own as the iterator asks.
PyObject* rows(PyObject*, PyObject* args) {
  PyObject* object = nullptr;
  int formCode = 0;
  unsigned int stripRows = 0;
  int anyOrder = 0;
  if (!PyArg_ParseTuple(args, "Oi|Ip", &object, &formCode, &stripRows,
                        &anyOrder) ||
      !haveModule())
    return nullptr;
  if (stripRows > 4096) {
    PyErr_SetString(PyExc_ValueError, "strips hold at most 4096 rows");
    return nullptr;
  }
  if (formCode < 0 || formCode > 2) {
    PyErr_SetString(PyExc_ValueError, "form is 0, 1 or 2");
    return nullptr;
  }
  // Room for the strip the iterator takes and the one being decoded.
  const uint32_t ringRows = std::max(32u, 2 * stripRows);
  std::unique_ptr<RowJob> job(new (std::nothrow) RowJob(
      static_cast<Form>(formCode), ringRows, anyOrder != 0));
  if (!job)
    return PyErr_NoMemory();
  if (!job->source.parse(object))
    return nullptr;
  bool opened = false;
  {
    Unlocked unlocked;
    opened = job->decoder.open(job->source.input());
  }
  if (!opened) {
    raiseFailure(job->source, job->decoder.failure(), job->decoder.message());
    return nullptr;
  }
  auto* it = PyObject_New(RowIterator, rowIteratorType);
  if (it == nullptr)
    return nullptr;
  it->job = nullptr;
  it->nextRow = 0;
  it->stripRows = stripRows;
  it->anyOrder = anyOrder != 0 && stripRows != 0;
  RowJob* running = job.get();
  try {
    running->worker = std::thread([running] {
      bool done = false;
      try {
        done = running->decoder.readPicture(running->sink);
      } catch (const std::bad_alloc&) {
        running->sink.finish(false, qzhost::Failure::kTooLarge,
                             "not enough memory for the picture");
        return;
      }
      running->sink.finish(done, running->decoder.failure(),
                           running->decoder.message());
    });
  } catch (const std::exception&) {
    Py_DECREF(it);
    PyErr_SetString(PyExc_RuntimeError, "cannot start a decoding thread");
    return nullptr;
  }
  it->job = job.release();
  return reinterpret_cast<PyObject*>(it);
}

PyMethodDef methods[] = {
    {"load_module", loadModule, METH_VARARGS,
     "load_module(path)\n--\n\nLoad the bitmap module at path (once a "
     "process)."},
    {"header", header, METH_VARARGS,
     "header(source)\n--\n\n(info, kind, palette or None) from the headers "
     "and colour table only."},
    {"decode", decode, METH_VARARGS,
     "decode(source, form)\n--\n\n(info, pixels, kind, palette or None, "
     "icc_profile or None) of one decode; form 0 keeps indices, 1 gives RGB, "
     "2 keeps 1-bit rows packed."},
    {"rows", rows, METH_VARARGS,
     "rows(source, form, strip_rows=0, any_order=False)\n--\n\nAn iterator "
     "of (y, row), or of (y, rows) blocks of up to strip_rows rows, decoded "
     "on a thread as it is asked; with any_order, (y, step, rows) blocks as "
     "the reader delivers them, rows[i] being row y + step * i."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef definition = {PyModuleDef_HEAD_INIT,
                          "qzbmp._qzbmp",
                          "Windows bitmaps through the qzbmprd80 module (the "
                          "qzbmp package's extension; use qzbmp).",
                          -1,
                          methods,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__qzbmp() {
  import_array();
  rowIteratorType =
      reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&rowIteratorSpec));
  if (rowIteratorType == nullptr)
    return nullptr;
  PyObject* m = PyModule_Create(&definition);
  if (m == nullptr)
    return nullptr;
  PyObject* errors = PyImport_ImportModule("qzbmp._errors");
  if (errors == nullptr) {
    Py_DECREF(m);
    return nullptr;
  }
  errorType = PyObject_GetAttrString(errors, "Error");
  notBitmapType = PyObject_GetAttrString(errors, "NotABitmapError");
  refusedType = PyObject_GetAttrString(errors, "RefusedError");
  truncatedType = PyObject_GetAttrString(errors, "TruncatedError");
  Py_DECREF(errors);
  if (errorType == nullptr || notBitmapType == nullptr ||
      refusedType == nullptr || truncatedType == nullptr ||
      PyModule_AddObjectRef(m, "Error", errorType)) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
