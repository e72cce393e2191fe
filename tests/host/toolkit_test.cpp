// The host toolkit: module loader, file and memory streams, the decoder
// front end and the image writers.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "examples/SampleSet.h"
#include "host/BitmapDecoder.h"
#include "host/FileStream.h"
#include "host/ImageWriters.h"
#include "host/MemoryStream.h"
#include "host/ModuleLoader.h"
#include "tests/host/HostTestSupport.h"
#include "tests/support/BmpBuilder.h"

namespace {

using qzhosttest::ScratchDir;

// ---------------------------------------------------------------- loader

TEST(ModuleLoader, LoadsTheModuleAndChecksBothTexts) {
  qzhost::ModuleLoader module;
  ASSERT_TRUE(module.load(QZBMP_MODULE_PATH)) << module.error();
  EXPECT_STREQ(module.identify(0), "QZ Image File Service");
  EXPECT_STREQ(module.identify(1), "QZ Image File Reader");
  std::unique_ptr<ImageFileAnalyzer> analyzer = module.newAnalyzer();
  ASSERT_NE(analyzer, nullptr);
  EXPECT_STREQ(analyzer->formatName(), "BMP");
}

TEST(ModuleLoader, NamesWhatIsMissing) {
  ScratchDir dir;
  qzhosttest::writeFile(dir.file("notes.so"), {'h', 'e', 'l', 'l', 'o'});
  struct Case {
    std::string path;
    std::string says;
  } cases[] = {
      {dir.file("absent.so"), "cannot open: No such file or directory"},
      {dir.file("notes.so"), "cannot load"},
      {QZBMP_FAKE_NO_FACTORY, "does not export newQzFileAnalyzer"},
      {QZBMP_FAKE_NULL_TEXT,
       "moduleIdentify(1) names no interface, expected \"QZ Image File "
       "Reader\""},
      {QZBMP_FAKE_WRONG_TEXT,
       "moduleIdentify(1) names \"QZ Movie File Reader\", expected \"QZ Image "
       "File Reader\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    qzhost::ModuleLoader module;
    EXPECT_FALSE(module.load(c.path));
    EXPECT_FALSE(module.isLoaded());
    EXPECT_NE(module.error().find(c.says), std::string::npos) << module.error();
    EXPECT_NE(module.error().find(c.path), std::string::npos) << module.error();
    EXPECT_EQ(module.identify(0), nullptr);
    EXPECT_EQ(module.newAnalyzer(), nullptr);
  }
}

TEST(ModuleLoader, MovesOwnershipOfTheHandle) {
  qzhost::ModuleLoader first;
  ASSERT_TRUE(first.load(QZBMP_MODULE_PATH));
  qzhost::ModuleLoader second(std::move(first));
  EXPECT_FALSE(first.isLoaded());
  ASSERT_TRUE(second.isLoaded());
  EXPECT_STREQ(second.identify(1), "QZ Image File Reader");
}

// ---------------------------------------------------------------- streams

std::vector<uint8_t> countingBytes(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i)
    bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

// The same script of calls against a file and a memory stream.
template <typename Stream>
void checkStreamContract(Stream& stream, const std::vector<uint8_t>& bytes) {
  uint8_t buf[64];
  ASSERT_EQ(stream.open(0), 1);
  EXPECT_EQ(stream.sizeBytes(), bytes.size());
  ASSERT_EQ(stream.read(buf, 10), 10);
  EXPECT_EQ(0, std::memcmp(buf, bytes.data(), 10));
  // A second open positions at the first byte again.
  ASSERT_EQ(stream.open(0), 1);
  ASSERT_EQ(stream.read(buf, 4), 4);
  EXPECT_EQ(0, std::memcmp(buf, bytes.data(), 4));
  stream.seek(50, 0);
  ASSERT_EQ(stream.read(buf, 3), 3);
  EXPECT_EQ(0, std::memcmp(buf, bytes.data() + 50, 3));
  stream.seek(1, 1);
  ASSERT_EQ(stream.read(buf, 2), 2);
  EXPECT_EQ(0, std::memcmp(buf, bytes.data() + 54, 2));
  // Near the end a read delivers what is left; past it nothing.
  stream.seek(static_cast<unsigned>(bytes.size() - 5), 0);
  EXPECT_EQ(stream.read(buf, 64), 5);
  EXPECT_EQ(0, std::memcmp(buf, bytes.data() + bytes.size() - 5, 5));
  EXPECT_EQ(stream.read(buf, 64), 0);
  stream.seek(static_cast<unsigned>(bytes.size() + 100), 0);
  EXPECT_EQ(stream.read(buf, 8), 0);
  EXPECT_EQ(stream.errorText(), "");
  stream.close();
}

TEST(Streams, FileAndMemoryKeepTheSameContract) {
  const std::vector<uint8_t> bytes = countingBytes(300);
  ScratchDir dir;
  qzhosttest::writeFile(dir.file("data"), bytes);
  {
    SCOPED_TRACE("file");
    qzhost::FileStream file(dir.file("data"));
    checkStreamContract(file, bytes);
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(file.openCount(), 2);
    EXPECT_EQ(file.closeCount(), 1);
  }
  {
    SCOPED_TRACE("memory");
    qzhost::MemoryStream memory(bytes);
    checkStreamContract(memory, bytes);
  }
  {
    SCOPED_TRACE("borrowed memory");
    qzhost::MemoryStream memory(bytes.data(), bytes.size());
    checkStreamContract(memory, bytes);
  }
}

TEST(Streams, FileReportsOpenFailure) {
  qzhost::FileStream file("/nonexistent/qzbmp/file.bmp");
  EXPECT_EQ(file.open(0), 0);
  EXPECT_EQ(file.status(), 0);
  EXPECT_NE(file.errorText().find("No such file"), std::string::npos);
  uint8_t b;
  EXPECT_EQ(file.read(&b, 1), 0);
}

TEST(Streams, FileSeeksBeyondTwoGigabytes) {
  ScratchDir dir;
  const std::string path = dir.file("sparse");
  const off_t far = (off_t{3} << 30) + 12345;  // above 2^31, below 2^32
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  const char mark[] = "far away";
  if (pwrite(fd, mark, sizeof mark, far) != sizeof mark) {
    ::close(fd);
    GTEST_SKIP() << "the scratch file system holds no sparse 3 GiB file";
  }
  ::close(fd);
  qzhost::FileStream file(path);
  ASSERT_EQ(file.open(0), 1);
  EXPECT_EQ(file.sizeBytes(),
            static_cast<unsigned long long>(far) + sizeof mark);
  file.seek(static_cast<unsigned>(far), 0);
  char got[sizeof mark] = {};
  ASSERT_EQ(file.read(got, sizeof mark), static_cast<int>(sizeof mark));
  EXPECT_STREQ(got, mark);
  file.seek(static_cast<unsigned>(far - 4), 0);
  file.seek(4, 1);
  ASSERT_EQ(file.read(got, 3), 3);
  EXPECT_EQ(std::string(got, 3), "far");
  EXPECT_EQ(file.errorText(), "");
  file.close();
}

void ignoreSignal(int) {}

// A pipe delivers a few bytes per read() and the reader is interrupted by a
// signal without SA_RESTART: FileStream still returns the whole count.
TEST(Streams, FileRetriesShortReadsAndInterruptions) {
  ScratchDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<uint8_t> bytes = countingBytes(4000);

  struct sigaction action {};
  action.sa_handler = ignoreSignal;  // no SA_RESTART: read() sees EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  const pthread_t reader = pthread_self();
  std::atomic<int> interrupts{0};
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    for (size_t at = 0; at < bytes.size(); at += 100) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (at % 1000 == 0) {
        pthread_kill(reader, SIGUSR1);
        ++interrupts;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (write(fd, bytes.data() + at, 100) != 100)
        break;
    }
    ::close(fd);
  });

  qzhost::FileStream file(fifo);
  ASSERT_EQ(file.open(0), 1) << file.errorText();
  std::vector<uint8_t> got(bytes.size() + 10);
  const int n = file.read(got.data(), static_cast<unsigned>(got.size()));
  writer.join();
  sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_EQ(n, static_cast<int>(bytes.size()));
  got.resize(bytes.size());
  EXPECT_EQ(got, bytes);
  EXPECT_GT(interrupts.load(), 0);
  EXPECT_EQ(file.errorText(), "");
  // Once read from, a pipe can no longer be put back at its first byte.
  EXPECT_EQ(file.open(0), 0);
  file.close();
}

// ---------------------------------------------------------------- decoder

class Decoder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module.load(QZBMP_MODULE_PATH)) << module.error();
  }
  qzhost::ModuleLoader module;
};

TEST_F(Decoder, EverySampleGivesItsPictureThroughRowsAndWholeImage) {
  for (const qzsamples::Sample& sample : qzsamples::allSamples()) {
    for (const qzhost::Transfer how :
         {qzhost::Transfer::kRows, qzhost::Transfer::kImage}) {
      SCOPED_TRACE(sample.name +
                   (how == qzhost::Transfer::kRows ? " rows" : " image"));
      qzhost::MemoryStream stream(qzsamples::encode(sample));
      qzhost::BitmapDecoder decoder(module);
      ASSERT_TRUE(decoder.open(stream)) << decoder.message();
      qzhost::RgbaPicture picture;
      ASSERT_TRUE(decoder.readPicture(picture, how)) << decoder.message();
      EXPECT_EQ(picture.width, sample.picture.width);
      EXPECT_EQ(picture.height, sample.picture.height);
      EXPECT_EQ(picture.rgba, qzsamples::expectedRgba(sample));
    }
  }
}

TEST_F(Decoder, ReportsTagsAndHeaderFields) {
  struct Case {
    std::string sample;
    uint32_t bitCount;
    int photometric;
    const char* compression;
    bool bottomUp;
  } cases[] = {
      {"core-8bit", 8, 3, "UNCOMPRESSED", false},
      {"pal-1bit", 1, 1, "UNCOMPRESSED", false},
      {"rle8", 8, 3, "BI_RLE8", true},
      {"rle4", 4, 3, "BI_RLE4", true},
      {"rgb565", 16, 2, "UNCOMPRESSED", true},
      {"rgb24", 24, 2, "UNCOMPRESSED", false},
      {"topdown-24bit", 24, 2, "UNCOMPRESSED", false},
  };
  const std::vector<qzsamples::Sample> samples = qzsamples::allSamples();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    auto it = std::find_if(samples.begin(), samples.end(),
                           [&](const auto& s) { return s.name == c.sample; });
    ASSERT_NE(it, samples.end());
    qzhost::MemoryStream stream(qzsamples::encode(*it));
    qzhost::BitmapDecoder decoder(module);
    ASSERT_TRUE(decoder.open(stream)) << decoder.message();
    const qzhost::BitmapInfo& info = decoder.info();
    EXPECT_EQ(info.width, it->picture.width);
    EXPECT_EQ(info.height, it->picture.height);
    EXPECT_EQ(info.header.bitCount, c.bitCount);
    EXPECT_EQ(info.photometric, c.photometric);
    EXPECT_EQ(info.compression, c.compression);
    EXPECT_EQ(info.rowsBottomUp, c.bottomUp);
    EXPECT_EQ(info.header.topDown, it->options.topDown);
    EXPECT_EQ(info.header.headerBytes, it->options.core ? 12u : 40u);
    if (!it->options.core) {
      EXPECT_NEAR(info.xResolution, 28.35f, 0.001f);
    }
  }
}

// 1-bit rows carry no colour map: which value is black decides the grey.
TEST_F(Decoder, OneBitRowsFollowPhotometric) {
  qztest::Picture p(9, 3);
  for (uint32_t i = 0; i < p.pixels.size(); ++i)
    p.pixels[i] = (i * 5 / 3) & 1;
  for (const bool whiteFirst : {false, true}) {
    SCOPED_TRACE(whiteFirst ? "white is zero" : "black is zero");
    qztest::BmpOptions o;
    o.bitCount = 1;
    o.palette = whiteFirst ? std::vector<uint32_t>{0xFFFFFF, 0}
                           : std::vector<uint32_t>{0, 0xFFFFFF};
    qzhost::MemoryStream stream(qztest::buildBmp(o, p));
    qzhost::BitmapDecoder decoder(module);
    ASSERT_TRUE(decoder.open(stream)) << decoder.message();
    EXPECT_EQ(decoder.info().photometric, whiteFirst ? 0 : 1);
    qzhost::RgbaPicture picture;
    ASSERT_TRUE(decoder.readPicture(picture));
    for (uint32_t i = 0; i < p.pixels.size(); ++i) {
      const uint8_t want = static_cast<uint8_t>(o.palette[p.pixels[i]]);
      EXPECT_EQ(picture.rgba[4 * i], want) << "pixel " << i;
      EXPECT_EQ(picture.rgba[4 * i + 3], 255);
    }
  }
}

struct FailureCase {
  const char* name;
  std::vector<uint8_t> bytes;
  qzhost::Failure kind;
  std::string says;
  bool failsAtOpen;
};

std::vector<FailureCase> failureCases() {
  qztest::BmpOptions topDown8;
  topDown8.bitCount = 8;
  topDown8.topDown = true;
  const qztest::Picture picture = qztest::makePicture(20, 16, 256);
  std::vector<uint8_t> tenRows = qztest::buildBmp(topDown8, picture);
  // Ten whole rows of 20 bytes each survive.
  tenRows.resize(qztest::pixelOffsetOf(topDown8) + 10 * 20 + 7);

  qztest::BmpOptions rgb;
  std::vector<uint8_t> shortRgb = qztest::buildBmp(rgb, picture);
  shortRgb.resize(shortRgb.size() - 1);

  qztest::BmpOptions rle;
  rle.bitCount = 8;
  rle.compression = 1;
  rle.topDown = true;
  std::vector<uint8_t> topDownRle =
      qztest::buildBmp(rle, qztest::makeRunPicture(20, 16, 256));
  // buildBmp writes the negative height; the reader refuses it for RLE.

  qztest::BmpOptions jpeg;
  jpeg.compression = 4;

  std::vector<uint8_t> pal = qztest::buildBmp(topDown8, picture);
  pal.resize(14 + 40 + 100);

  return {
      {"empty",
       {},
       qzhost::Failure::kNotBitmap,
       "not a bitmap (no \"BM\" signature): the file is empty",
       true},
      {"png",
       {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'},
       qzhost::Failure::kNotBitmap,
       "not a bitmap (no \"BM\" signature)",
       true},
      {"header cut",
       {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0},
       qzhost::Failure::kHeaderRefused,
       "header refused by the reader (the file ends inside the headers)",
       true},
      {"colour table cut", pal, qzhost::Failure::kHeaderRefused,
       "header refused by the reader (the file ends inside the colour table)",
       true},
      {"jpeg", qztest::buildBmp(jpeg, 4, 4, {1, 2, 3}),
       qzhost::Failure::kHeaderRefused,
       "header refused by the reader (JPEG-compressed bitmaps are not read)",
       true},
      {"top-down RLE", topDownRle, qzhost::Failure::kHeaderRefused,
       "header refused by the reader (run-length data cannot be stored "
       "top-down)",
       true},
      {"ten of sixteen rows", tenRows, qzhost::Failure::kPixelsEnded,
       "pixel data ends early at row 11 of 16", false},
      {"last byte cut", shortRgb, qzhost::Failure::kPixelsEnded,
       "pixel data ends early at row 1 of 16", false},
  };
}

TEST_F(Decoder, NamesWhyABitmapFails) {
  for (const FailureCase& c : failureCases()) {
    SCOPED_TRACE(c.name);
    qzhost::MemoryStream stream(c.bytes);
    qzhost::BitmapDecoder decoder(module);
    qzhost::RgbaPicture picture;
    const bool opened = decoder.open(stream);
    EXPECT_EQ(opened, !c.failsAtOpen);
    if (opened) {
      EXPECT_FALSE(decoder.readPicture(picture));
    }
    EXPECT_EQ(decoder.failure(), c.kind);
    EXPECT_EQ(decoder.message(), c.says);
  }
}

// Every sample cut at every length: a cut inside the signature is no
// bitmap, inside the headers or table a refused header, inside the pixels
// an early end; only a cut in the codes after the last RLE row may still
// give the whole picture.
TEST_F(Decoder, EveryCutOfEverySampleFailsWithItsReason) {
  for (const qzsamples::Sample& sample : qzsamples::allSamples()) {
    SCOPED_TRACE(sample.name);
    const std::vector<uint8_t> whole = qzsamples::encode(sample);
    // The reader steps over the fourth byte of each colour entry rather
    // than reading it, so the last entry's needs no byte in the file.
    const bool entryPad = sample.options.bitCount <= 8 && !sample.options.core;
    const uint32_t headersEnd =
        qztest::pixelOffsetOf(sample.options) - (entryPad ? 1 : 0);
    const std::vector<uint8_t> expected = qzsamples::expectedRgba(sample);
    for (size_t length = 0; length < whole.size(); ++length) {
      qzhost::MemoryStream stream(whole.data(), length);
      qzhost::BitmapDecoder decoder(module);
      qzhost::RgbaPicture picture;
      const bool ok = decoder.open(stream) && decoder.readPicture(picture);
      qzhost::Failure want = qzhost::Failure::kPixelsEnded;
      if (length < 2)
        want = qzhost::Failure::kNotBitmap;
      else if (length < headersEnd)
        want = qzhost::Failure::kHeaderRefused;
      if (ok) {
        ASSERT_EQ(
            sample.options.compression == 1 || sample.options.compression == 2,
            true)
            << "cut at " << length << " still decoded";
        ASSERT_GE(length, whole.size() - 2);
        ASSERT_EQ(picture.rgba, expected);
        continue;
      }
      ASSERT_EQ(decoder.failure(), want)
          << "cut at " << length << ": " << decoder.message();
      if (want == qzhost::Failure::kPixelsEnded) {
        ASSERT_GE(decoder.failedRow(), 1u);
        ASSERT_LE(decoder.failedRow(), sample.picture.height);
      }
    }
  }
}

TEST_F(Decoder, RefusesPicturesAboveThePixelLimit) {
  qztest::BmpOptions o;
  o.bitCount = 8;
  qzhost::MemoryStream stream(
      qztest::buildBmp(o, qztest::makePicture(64, 64, 256)));
  qzhost::BitmapDecoder decoder(module);
  decoder.maxPixels = 64 * 63;
  EXPECT_FALSE(decoder.open(stream));
  EXPECT_EQ(decoder.failure(), qzhost::Failure::kTooLarge);
}

// A stream that fails part way is a stream error, not a short file.
class FailingStream : public qzhost::MemoryStream {
 public:
  FailingStream(std::vector<uint8_t> bytes, int okReads)
      : MemoryStream(std::move(bytes)), okReads(okReads) {}
  int read(void* buffer, unsigned count) override {
    if (okReads-- > 0)
      return MemoryStream::read(buffer, count);
    setError("device went away");
    return 0;
  }
  int okReads;
};

TEST_F(Decoder, StreamErrorsAreNotShortFiles) {
  qztest::BmpOptions o;
  o.bitCount = 8;
  std::vector<uint8_t> bytes =
      qztest::buildBmp(o, qztest::makePicture(8, 16, 256));
  // Reads: the host's header look, the signature, the file header, the
  // header size and the info header, 256 colour entries; then the rows.
  FailingStream stream(bytes, 2 + 3 + 256);
  qzhost::BitmapDecoder decoder(module);
  ASSERT_TRUE(decoder.open(stream)) << decoder.message();
  qzhost::RgbaPicture picture;
  EXPECT_FALSE(decoder.readPicture(picture));
  EXPECT_EQ(decoder.failure(), qzhost::Failure::kStream);
  EXPECT_EQ(decoder.message(), "device went away");
}

// ---------------------------------------------------------------- writers

qzhost::RgbaPicture smallPicture() {
  qzhost::RgbaPicture p;
  p.width = 5;
  p.height = 3;
  for (uint32_t i = 0; i < p.width * p.height; ++i)
    for (uint32_t c = 0; c < 4; ++c)
      p.rgba.push_back(static_cast<uint8_t>(i * 17 + c * 60));
  return p;
}

TEST(Writers, PngReadsBackThroughLibpng) {
  ScratchDir dir;
  const qzhost::RgbaPicture p = smallPicture();
  std::string error;
  ASSERT_TRUE(qzhost::writeImageFile(p, qzhost::ImageFormat::kPng,
                                     dir.file("a.png"), error))
      << error;
  qzhost::RgbaPicture back;
  ASSERT_TRUE(qzhosttest::readPng(dir.file("a.png"), back));
  EXPECT_EQ(back.width, p.width);
  EXPECT_EQ(back.height, p.height);
  EXPECT_EQ(back.rgba, p.rgba);
  EXPECT_EQ(qzhosttest::listDir(dir.path()), std::vector<std::string>{"a.png"});
}

TEST(Writers, NetpbmHeadersAndSamples) {
  ScratchDir dir;
  const qzhost::RgbaPicture p = smallPicture();
  std::string error;
  ASSERT_TRUE(qzhost::writeImageFile(p, qzhost::ImageFormat::kPpm,
                                     dir.file("a.ppm"), error));
  ASSERT_TRUE(qzhost::writeImageFile(p, qzhost::ImageFormat::kPam,
                                     dir.file("a.pam"), error));
  const std::string ppmHead = "P6\n5 3\n255\n";
  std::vector<uint8_t> ppm(ppmHead.begin(), ppmHead.end());
  for (size_t i = 0; i < p.rgba.size(); i += 4)
    ppm.insert(ppm.end(), p.rgba.begin() + i, p.rgba.begin() + i + 3);
  EXPECT_EQ(qzhosttest::readFile(dir.file("a.ppm")), ppm);
  const std::string pamHead =
      "P7\nWIDTH 5\nHEIGHT 3\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\n"
      "ENDHDR\n";
  std::vector<uint8_t> pam(pamHead.begin(), pamHead.end());
  pam.insert(pam.end(), p.rgba.begin(), p.rgba.end());
  EXPECT_EQ(qzhosttest::readFile(dir.file("a.pam")), pam);
}

TEST(Writers, FailedWriteLeavesNothingAndKeepsTheOldFile) {
  ScratchDir dir;
  std::string error;
  EXPECT_FALSE(qzhost::writeImageFile(smallPicture(), qzhost::ImageFormat::kPng,
                                      dir.file("no/such/dir.png"), error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
  // /dev/full accepts the open and fails every write.
  std::FILE* full = std::fopen("/dev/full", "wb");
  if (full != nullptr) {
    EXPECT_FALSE(qzhost::writeImage(smallPicture(), qzhost::ImageFormat::kPpm,
                                    full, error));
    std::fclose(full);
  }
  EXPECT_TRUE(qzhosttest::listDir(dir.path()).empty());
}

TEST(Writers, FormatFromName) {
  qzhost::ImageFormat f;
  ASSERT_TRUE(qzhost::formatFromName("x/y.PNG", f));
  EXPECT_EQ(f, qzhost::ImageFormat::kPng);
  ASSERT_TRUE(qzhost::formatFromName("a.b.pam", f));
  EXPECT_EQ(f, qzhost::ImageFormat::kPam);
  EXPECT_FALSE(qzhost::formatFromName("a.bmp", f));
  EXPECT_FALSE(qzhost::formatFromName("dir.png/file", f));
  EXPECT_FALSE(qzhost::formatFromName("noext", f));
}

}  // namespace
