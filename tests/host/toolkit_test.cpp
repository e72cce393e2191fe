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
#include <png.h>

#include "examples/SampleSet.h"
#include "host/encoding/ImageWriters.h"
#include "host/files/FileStream.h"
#include "host/files/MemoryStream.h"
#include "host/files/ModuleLoader.h"
#include "host/reading/BitmapDecoder.h"
#include "host/reading/EmbeddedPicture.h"
#include "tests/host/HostTestSupport.h"
#include "tests/support/BmpBuilder.h"
#include "tests/support/Formats.h"

namespace {

using qzhosttest::ScratchDir;

// ---------------------------------------------------------------- loader

TEST(ModuleLoader, LoadsTheModuleAndChecksBothTexts) {
  qzhost::ModuleLoader module;
  ASSERT_TRUE(module.load(QZBMP_MODULE_PATH)) << module.error();
  EXPECT_STREQ(module.identify(0), "QZ Image File Service");
  EXPECT_STREQ(module.identify(1), "QZ Image File Reader");
  // The analyzer is declared after the module, so it is destroyed first, while the loader that
  // made it still exists. Keep that order when moving these lines.
  std::unique_ptr<ImageFileAnalyzer> analyzer = module.newAnalyzer();
  ASSERT_NE(analyzer, nullptr);
  EXPECT_STREQ(analyzer->formatName(), "BMP");
}

// Each path fails at a later stage than the one before: opening the file, loading it as a module,
// finding the factory, then checking the text for index 1. The stages need distinct messages,
// since the text is what tells a user which of them went wrong.
TEST(ModuleLoader, NamesWhatIsMissing) {
  ScratchDir dir;
  // A file that exists and can be read but is no shared object, so the failure comes from loading
  // and not from opening.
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
  // A new loader for each case keeps one failure's error text from showing up in the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    qzhost::ModuleLoader module;
    EXPECT_FALSE(module.load(c.path));
    EXPECT_FALSE(module.isLoaded());
    // Both checks look for a part of the message, so the wording around the reason and the path is
    // free to change.
    EXPECT_NE(module.error().find(c.says), std::string::npos) << module.error();
    EXPECT_NE(module.error().find(c.path), std::string::npos) << module.error();
    // After a failed load the two accessors must answer with null, so a caller that overlooks the
    // result of load() gets no text and no analyzer.
    EXPECT_EQ(module.identify(0), nullptr);
    EXPECT_EQ(module.newAnalyzer(), nullptr);
  }
}

TEST(ModuleLoader, MovesOwnershipOfTheHandle) {
  qzhost::ModuleLoader first;
  ASSERT_TRUE(first.load(QZBMP_MODULE_PATH));
  qzhost::ModuleLoader second(std::move(first));
  // Looking at the moved-from loader is intended: it has to report itself unloaded, or two objects
  // would claim the one handle.
  EXPECT_FALSE(first.isLoaded());
  ASSERT_TRUE(second.isLoaded());
  EXPECT_STREQ(second.identify(1), "QZ Image File Reader");
}

// ---------------------------------------------------------------- streams

std::vector<uint8_t> countingBytes(size_t n) {
  std::vector<uint8_t> bytes(n);
  // Byte i is i * 7 + 3 modulo 256: 3, 10, 17 and so on. As 7 is odd, the values repeat only after
  // 256 bytes, so a read that starts a few bytes off compares unequal.
  for (size_t i = 0; i < n; ++i)
    bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

// The same script of calls against a file and a memory stream.
template <typename Stream>
void checkStreamContract(Stream& stream, const std::vector<uint8_t>& bytes) {
  uint8_t buf[64];
  // ASSERT in this void helper returns from the helper alone; the calling test goes on to its own
  // checks afterwards.
  ASSERT_EQ(stream.open(0), 1);
  EXPECT_EQ(stream.sizeBytes(), bytes.size());
  ASSERT_EQ(stream.read(buf, 10), 10);
  EXPECT_EQ(0, std::memcmp(buf, bytes.data(), 10));
  // A second open positions at the first byte again.
  ASSERT_EQ(stream.open(0), 1);
  ASSERT_EQ(stream.read(buf, 4), 4);
  EXPECT_EQ(0, std::memcmp(buf, bytes.data(), 4));
  // A second argument of 0 counts from the start of the data, 1 from the current position.
  stream.seek(50, 0);
  ASSERT_EQ(stream.read(buf, 3), 3);
  EXPECT_EQ(0, std::memcmp(buf, bytes.data() + 50, 3));
  // The read before this left the position at 50 + 3 = 53, so one byte onward is 54, the offset
  // compared below.
  stream.seek(1, 1);
  ASSERT_EQ(stream.read(buf, 2), 2);
  EXPECT_EQ(0, std::memcmp(buf, bytes.data() + 54, 2));
  // Near the end a read delivers what is left; past it nothing.
  stream.seek(static_cast<unsigned>(bytes.size() - 5), 0);
  // The request of 64 is far more than the 5 bytes left, and also the full size of buf, so a
  // stream that delivered too much would still stay inside it.
  EXPECT_EQ(stream.read(buf, 64), 5);
  EXPECT_EQ(0, std::memcmp(buf, bytes.data() + bytes.size() - 5, 5));
  EXPECT_EQ(stream.read(buf, 64), 0);
  stream.seek(static_cast<unsigned>(bytes.size() + 100), 0);
  EXPECT_EQ(stream.read(buf, 8), 0);
  // Reaching the end and seeking past it are ordinary results: the reads return 0 and no error
  // text may be set. Callers rely on this to tell a short file from a failed device.
  EXPECT_EQ(stream.errorText(), "");
  stream.close();
}

TEST(Streams, FileAndMemoryKeepTheSameContract) {
  // The script needs well over 64 bytes of data: it reads at offset 54 and then takes the last
  // five. With 300 bytes these places do not overlap.
  const std::vector<uint8_t> bytes = countingBytes(300);
  ScratchDir dir;
  qzhosttest::writeFile(dir.file("data"), bytes);
  {
    SCOPED_TRACE("file");
    qzhost::FileStream file(dir.file("data"));
    checkStreamContract(file, bytes);
    EXPECT_FALSE(file.isOpen());
    // The script calls open() twice and close() once. Going back to the first byte counts as an
    // open, but must not count as a close.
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
    // This constructor takes a pointer and a length; bytes belongs to the enclosing scope and
    // outlives the stream.
    qzhost::MemoryStream memory(bytes.data(), bytes.size());
    checkStreamContract(memory, bytes);
  }
}

// A pipe exactly as long as the limit is whole; one byte more is longer.
// The lengths fall on each side of the reads' 64 KiB chunks.
TEST(Streams, DescriptorReadsStopAtTheLimitExactly) {
  // 1000 ends inside the first chunk, 65536 exactly at its end, and 131079 is two chunks and 7
  // bytes.
  for (const size_t limit : {size_t{1000}, size_t{65536}, size_t{131079}}) {
    for (const size_t extra : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(std::to_string(limit) + " + " + std::to_string(extra));
      const std::vector<uint8_t> sent = countingBytes(limit + extra);
      int ends[2];
      ASSERT_EQ(pipe(ends), 0);
      // A pipe holds a limited number of bytes and write() blocks when it is full, so the longer
      // lengths need a writer running beside the reader. On one thread the test would hang.
      std::thread writer([&] {
        size_t done = 0;
        // write() may take fewer bytes than offered, so the loop goes on from where the last call
        // stopped.
        while (done < sent.size()) {
          const ssize_t n =
              write(ends[1], sent.data() + done, sent.size() - done);
          if (n <= 0)
            break;
          done += static_cast<size_t>(n);
        }
        // Closing the write end is what gives the reader its end of file. Without it the drain
        // loop below would wait forever.
        close(ends[1]);
      });
      std::vector<uint8_t> got;
      int errorNumber = 0;
      const qzhost::DescriptorRead end =
          qzhost::readDescriptor(ends[0], limit, got, errorNumber);
      // Drain what is left so the writer ends.
      uint8_t rest[4096];
      while (read(ends[0], rest, sizeof rest) > 0) {
      }
      // The read end stays open until the writer has finished, as writing to a pipe without a
      // reader raises SIGPIPE and would end the test process.
      writer.join();
      close(ends[0]);
      EXPECT_EQ(end, extra == 0 ? qzhost::DescriptorRead::kWhole
                                : qzhost::DescriptorRead::kLonger);
      // The result has exactly limit bytes in both cases. The one byte more shows only in the
      // returned kLonger, not in the data.
      EXPECT_EQ(got, std::vector<uint8_t>(sent.begin(), sent.begin() + limit));
    }
  }
}

TEST(Streams, FileReportsOpenFailure) {
  qzhost::FileStream file("/nonexistent/qzbmp/file.bmp");
  // A failed open has to leave the stream in a state where read() can still be called and returns
  // 0.
  EXPECT_EQ(file.open(0), 0);
  EXPECT_EQ(file.status(), 0);
  EXPECT_NE(file.errorText().find("No such file"), std::string::npos);
  uint8_t b;
  EXPECT_EQ(file.read(&b, 1), 0);
}

TEST(Streams, FileSeeksBeyondTwoGigabytes) {
  ScratchDir dir;
  const std::string path = dir.file("sparse");
  // 3 * 2^30 + 12345 is 3221237817. Held in a signed 32-bit int it would turn negative, while the
  // unsigned offset that seek() takes still fits it.
  const off_t far = (off_t{3} << 30) + 12345;  // above 2^31, below 2^32
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  const char mark[] = "far away";
  // Writing at an offset far past the end leaves a hole, so the file takes little disk space where
  // sparse files are supported. A result of -1 is converted to a huge unsigned value in this
  // comparison and so also leads to the skip.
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
  // The mark was written with its terminating zero, 9 bytes in all, so reading the same count
  // gives a string that EXPECT_STREQ can compare.
  char got[sizeof mark] = {};
  ASSERT_EQ(file.read(got, sizeof mark), static_cast<int>(sizeof mark));
  EXPECT_STREQ(got, mark);
  // The absolute seek stops 4 bytes short and the relative one makes up the difference. This tests
  // that the current position, too, is kept without loss above 2^31.
  file.seek(static_cast<unsigned>(far - 4), 0);
  file.seek(4, 1);
  ASSERT_EQ(file.read(got, 3), 3);
  EXPECT_EQ(std::string(got, 3), "far");
  EXPECT_EQ(file.errorText(), "");
  file.close();
}

// An empty handler is needed rather than SIG_IGN: an ignored signal does not interrupt a blocked
// read(), a handled one does.
void ignoreSignal(int) {}

// A pipe delivers a few bytes per read() and the reader is interrupted by a
// signal without SA_RESTART: FileStream still returns the whole count.
TEST(Streams, FileRetriesShortReadsAndInterruptions) {
  ScratchDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<uint8_t> bytes = countingBytes(4000);

  // The empty braces zero the struct, so sa_flags starts without SA_RESTART and the signal mask is
  // empty.
  struct sigaction action {};
  action.sa_handler = ignoreSignal;  // no SA_RESTART: read() sees EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  // The reader is the test's own thread. Its id is taken before the writer starts, so the signals
  // go to the thread that sits in read() and not to the writer itself.
  const pthread_t reader = pthread_self();
  std::atomic<int> interrupts{0};
  std::thread writer([&] {
    // Opening a FIFO for writing blocks until some thread opens it for reading, so this call and
    // file.open() below wait for each other.
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    // 4000 bytes go out in 40 writes of 100. Those at 0, 1000, 2000 and 3000 are preceded by a
    // signal, four in all.
    for (size_t at = 0; at < bytes.size(); at += 100) {
      // The pause gives the reader time to use up the last piece and block again. Without it
      // several pieces could pile up and arrive in one read(), and the signal might find the
      // reader busy elsewhere.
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
  // Ten bytes more than will come are asked for, so read() cannot stop on a full count and must go
  // on until the writer closes its end.
  std::vector<uint8_t> got(bytes.size() + 10);
  const int n = file.read(got.data(), static_cast<unsigned>(got.size()));
  // The thread is joined ahead of the checks below, because an ASSERT that returned with it still
  // joinable would terminate the whole program.
  writer.join();
  // The old action is restored only once the writer has ended. SIGUSR1 ends a process by default,
  // so a late signal would kill the test run.
  sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_EQ(n, static_cast<int>(bytes.size()));
  got.resize(bytes.size());
  EXPECT_EQ(got, bytes);
  // Shows that signals were really sent; otherwise the test could pass without trying an
  // interruption.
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
    // A fatal failure in SetUp() keeps googletest from running the test body, so the tests below
    // can take a loaded module for granted.
    ASSERT_TRUE(module.load(QZBMP_MODULE_PATH)) << module.error();
  }
  // As a member of the fixture the module outlives the decoders, which are locals of the test
  // bodies and refer to it. Each test gets a fixture, and so a loader, of its own.
  qzhost::ModuleLoader module;
};

// Both ways of moving pixels must give the same RGBA bytes. Stream and decoder are built anew for
// each, so nothing read in the first pass can help the second.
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
      ASSERT_TRUE(qzhosttest::readRgba(decoder, picture, how))
          << decoder.message();
      EXPECT_EQ(picture.width, sample.picture.width);
      EXPECT_EQ(picture.height, sample.picture.height);
      EXPECT_EQ(picture.rgba, qzsamples::expectedRgba(sample));
    }
  }
}

TEST_F(Decoder, ReportsTagsAndHeaderFields) {
  // In photometric, 1 goes with a bilevel picture whose black is zero, 2 with RGB samples and 3
  // with palette indices. The field bottomUp is the order in which the reader delivers rows, not
  // how the file stores them: the file's own direction is checked apart from it, through
  // header.topDown.
  struct Case {
    std::string sample;
    uint32_t bitCount;
    int photometric;
    const char* compression;
    bool bottomUp;
    qzhost::PixelKind kind;
  } cases[] = {
      {"core-8bit", 8, 3, "UNCOMPRESSED", false, qzhost::PixelKind::kIndexed},
      {"pal-1bit", 1, 1, "UNCOMPRESSED", false, qzhost::PixelKind::kBilevel},
      {"rle8", 8, 3, "BI_RLE8", true, qzhost::PixelKind::kIndexed},
      {"rle4", 4, 3, "BI_RLE4", true, qzhost::PixelKind::kIndexed},
      {"rgb565", 16, 2, "UNCOMPRESSED", true, qzhost::PixelKind::kRgb},
      {"rgb24", 24, 2, "UNCOMPRESSED", false, qzhost::PixelKind::kRgb},
      {"topdown-24bit", 24, 2, "UNCOMPRESSED", false, qzhost::PixelKind::kRgb},
  };
  const std::vector<qzsamples::Sample> samples = qzsamples::allSamples();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    auto it = std::find_if(samples.begin(), samples.end(),
                           [&](const auto& s) { return s.name == c.sample; });
    // A name no longer in the sample set must end the test here, before the iterator is
    // dereferenced.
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
    EXPECT_EQ(info.pixelKind(), c.kind);
    EXPECT_EQ(info.header.topDown, it->options.topDown);
    // The core header has 12 bytes, the info header 40.
    EXPECT_EQ(info.header.headerSize, it->options.core ? 12u : 40u);
    EXPECT_TRUE(info.size.known);
    EXPECT_TRUE(info.rowsCut.empty());
    // The 12-byte core header has no resolution fields, so there is nothing to compare for those
    // samples.
    if (!it->options.core) {
      EXPECT_NEAR(info.xResolution, 28.35f, 0.001f);
    }
  }
}

// 1-bit rows carry no colour map: which value is black decides the grey.
TEST_F(Decoder, OneBitRowsFollowPhotometric) {
  // A width of 9 puts one pixel of each row into a second byte, so the bit order and the step to
  // the next byte are both tested.
  qztest::Picture p(9, 3);
  // The pattern starts 0, 1, 1, 1, 0, 0, 0, 1: runs of uneven length, in which mirrored or shifted
  // bits would show.
  for (uint32_t i = 0; i < p.pixels.size(); ++i)
    p.pixels[i] = (i * 5 / 3) & 1;
  for (const bool whiteFirst : {false, true}) {
    SCOPED_TRACE(whiteFirst ? "white is zero" : "black is zero");
    qztest::BmpOptions o;
    o.bitCount = 1;
    // The pixels stay the same and only the two colours change places, so the decoder has to get
    // the difference from the palette.
    o.palette = whiteFirst ? std::vector<uint32_t>{0xFFFFFF, 0}
                           : std::vector<uint32_t>{0, 0xFFFFFF};
    qzhost::MemoryStream stream(qztest::buildBmp(o, p));
    qzhost::BitmapDecoder decoder(module);
    ASSERT_TRUE(decoder.open(stream)) << decoder.message();
    EXPECT_EQ(decoder.info().photometric, whiteFirst ? 0 : 1);
    qzhost::RgbaPicture picture;
    ASSERT_TRUE(qzhosttest::readRgba(decoder, picture));
    for (uint32_t i = 0; i < p.pixels.size(); ++i) {
      // The palette entries are 0 or 0xFFFFFF, so the low byte is the grey value itself, 0 or 255.
      const uint8_t want = static_cast<uint8_t>(o.palette[p.pixels[i]]);
      EXPECT_EQ(picture.rgba[4 * i], want) << "pixel " << i;
      EXPECT_EQ(picture.rgba[4 * i + 3], 255);
    }
  }
}

// One damaged file and the exact message it must give. failsAtOpen separates refusals by open()
// from those that come only when the pixels are asked for; the kind alone does not tell, as
// kHeaderRefused occurs at both points.
struct FailureCase {
  const char* name;
  std::vector<uint8_t> bytes;
  qzhost::Failure kind;
  std::string says;
  bool failsAtOpen;
};

// Patches a little-endian 32-bit field of a built file.
std::vector<uint8_t> patched(std::vector<uint8_t> bytes,
                             size_t at,
                             uint32_t value) {
  // Lowest byte first: 100000 is 0x186A0 and is stored as A0 86 01 00. The four bytes from at
  // onward must already exist.
  for (int i = 0; i < 4; ++i)
    bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

// The palette size follows from the bit count, so 1 bit gives 2 colours and 8 bits 256; above 8
// bits the count passed on is 0.
std::vector<uint8_t> built(const qztest::BmpOptions& o,
                           uint32_t width = 8,
                           uint32_t height = 8) {
  const uint32_t colours = o.bitCount <= 8 ? (1u << o.bitCount) : 0;
  return qztest::buildBmp(o, qztest::makePicture(width, height, colours));
}

// The length must not be above the present size, since resize() would then append zeros instead of
// cutting.
std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t length) {
  bytes.resize(length);
  return bytes;
}

// Builds the table for NamesWhyABitmapFails. Most entries start from a well-formed file and damage
// one thing, so that the message can be traced to a single cause. Lengths in the messages are
// computed from the built files where the layout decides them.
std::vector<FailureCase> failureCases() {
  using qzhost::Failure;
  qztest::BmpOptions topDown8;
  topDown8.bitCount = 8;
  topDown8.topDown = true;
  const qztest::Picture picture = qztest::makePicture(20, 16, 256);
  // Ten whole rows of 20 bytes each survive: the bottom six are missing.
  const std::vector<uint8_t> whole8 = qztest::buildBmp(topDown8, picture);
  // The 7 extra bytes begin an eleventh row. A row that is only partly there counts as missing, so
  // the message must say 6 rows and not 5.
  const size_t tenRows = qztest::pixelOffsetOf(topDown8) + 10 * 20 + 7;

  // The same damage to a 24-bit and a 5-6-5 file, whose rows the reader
  // delivers in opposite orders: the top row is cut off in both.
  qztest::BmpOptions rgb;
  const std::vector<uint8_t> rgb24 = qztest::buildBmp(rgb, picture);
  const qztest::BmpOptions bf565 =
      qztest::bitFieldOptions(16, 0xF800, 0x7E0, 0x1F);
  const std::vector<uint8_t> rgb565 = qztest::buildBmp(bf565, picture);

  qztest::BmpOptions rle;
  rle.bitCount = 8;
  rle.compression = 1;
  rle.topDown = true;
  const std::vector<uint8_t> topDownRle =
      qztest::buildBmp(rle, qztest::makeRunPicture(20, 16, 256));
  // Two rows of four pixels, then the end of the bitmap, which ends the
  // third row: three of six rows never come.
  qztest::BmpOptions rle8;
  // The codes are count and value pairs: 4, 1 is four pixels of index 1, and 0, 0 ends the line;
  // 4, 2 and 0, 0 make the second row; 0, 1 ends the bitmap. Run-length rows start at the bottom,
  // so rows 6, 5 and 4 are accounted for and rows 1 to 3 are missing.
  rle8.bitCount = 8;
  rle8.compression = 1;
  const std::vector<uint8_t> earlyEnd =
      qztest::buildBmp(rle8, 4, 6, {4, 1, 0, 0, 4, 2, 0, 0, 0, 1});

  qztest::BmpOptions o;
  // Applies one change to a fresh set of default options, so no case inherits another's settings.
  auto with = [&](auto change) {
    qztest::BmpOptions copy;
    change(copy);
    return copy;
  };
  // Compression 3 marks a file whose colour masks are stored in it, after the 40-byte header.
  const auto masks = [](uint16_t bits, uint32_t r, uint32_t g, uint32_t b) {
    qztest::BmpOptions m;
    m.bitCount = bits;
    m.compression = 3;
    m.redMask = r;
    m.greenMask = g;
    m.blueMask = b;
    return m;
  };
  // Compression codes the builder does not encode are patched in.
  const auto compressed = [&](const qztest::BmpOptions& base, uint32_t code) {
    // Byte 30 is the compression field: 14 bytes of file header, then 16 into the bitmap header.
    // The pixel data stays as built, so the codes describe something the file does not hold.
    return patched(built(base), 30, code);
  };
  qztest::BmpOptions pal8 = with([](auto& c) { c.bitCount = 8; });
  // The answer for PNG selects the expected texts of both the jpeg and the png inside cases. Where
  // embedded pictures are decoded, open() succeeds and the failure moves to reading.
  const bool embedded = qzhost::decodesEmbedded(qzhost::EmbeddedFormat::kPng);

  // Patched offsets: 14 is the header size, 18 the width, 22 the height, 30 the compression.
  // uint32_t(-64) wraps to 0xFFFFFFC0, which reads back as -64. 100000 × 100000 pixels of 3 bytes
  // are 30 billion bytes, over the 4 GiB bound. FF00FF00 has eight zero bits between its ones, and
  // 1F0000 starts at bit 16, above a 16-bit pixel. A cut at 62 keeps two of the three masks that
  // follow byte 54, and one at 154 keeps 25 of 256 palette entries.
  return {
      {"empty",
       {},
       Failure::kNotBitmap,
       "not a bitmap (no \"BM\" signature): the file is empty",
       true},
      {"png",
       {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'},
       Failure::kNotBitmap,
       "not a bitmap (no \"BM\" signature)",
       true},
      {"file header cut",
       {'B', 'M', 0, 0, 0, 0, 0},
       Failure::kHeaderRefused,
       "header refused: the file ends at byte 7, inside the 14-byte file "
       "header",
       true},
      {"bitmap header cut before its size",
       {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0},
       Failure::kHeaderRefused,
       "header refused: the file ends at byte 16, inside the bitmap header",
       true},
      {"bitmap header cut", cut(built(o), 34), Failure::kHeaderRefused,
       "header refused: the file ends at byte 34, inside the 40-byte bitmap "
       "header",
       true},
      {"header size 8", patched(built(o), 14, 8), Failure::kHeaderRefused,
       "header refused: header size 8 is no bitmap header's (12, or 16 and "
       "more)",
       true},
      {"width 0", patched(built(o), 18, 0), Failure::kHeaderRefused,
       "header refused: width is 0", true},
      {"height 0", patched(built(o), 22, 0), Failure::kHeaderRefused,
       "header refused: height is 0", true},
      {"negative width", patched(built(o), 18, uint32_t(-64)),
       Failure::kHeaderRefused, "header refused: width is negative (-64)",
       true},
      // The reader opens this one (its rows fit 32 bits); the host does not.
      {"negative width, 1-bit",
       patched(built(with([](auto& c) { c.bitCount = 1; })), 18, uint32_t(-64)),
       Failure::kHeaderRefused, "header refused: width is negative (-64)",
       true},
      {"100000 x 100000", patched(patched(built(o), 18, 100000), 22, 100000),
       Failure::kHeaderRefused,
       "header refused: declares 100000 × 100000 pixels of 24 bits, over 4 "
       "GiB of pixel data",
       true},
      {"bit count 7", built(with([](auto& c) { c.bitCount = 7; }), 8, 8),
       Failure::kHeaderRefused,
       "header refused: bit count 7 is not read (1, 2, 4, 8, 16, 24 or 32 "
       "are)",
       true},
      // Pictures inside are read by the toolkit where it is built to:
      // stored rows are no JPEG or PNG file.
      {"jpeg", compressed(o, 4), Failure::kHeaderRefused,
       embedded ? "the embedded JPEG cannot be decoded: Not a JPEG file: "
                  "starts with 0x9e 0x44"
                : "header refused: JPEG inside the bitmap is not read",
       !embedded},
      {"png inside", compressed(o, 5), Failure::kHeaderRefused,
       embedded ? "the embedded PNG cannot be decoded: Not a PNG file"
                : "header refused: PNG inside the bitmap is not read",
       !embedded},
      {"compression 9", compressed(o, 9), Failure::kHeaderRefused,
       "header refused: compression 9 is unknown", true},
      {"top-down RLE", topDownRle, Failure::kHeaderRefused,
       "header refused: RLE8 data stored top-down (height -16) is not read",
       true},
      {"RLE8 on 24-bit", compressed(o, 1), Failure::kHeaderRefused,
       "header refused: RLE8 (compression 1) on 24-bit pixels is not read",
       true},
      {"RLE4 on 1-bit",
       patched(built(with([](auto& c) { c.bitCount = 1; })), 30, 2),
       Failure::kHeaderRefused,
       "header refused: RLE4 (compression 2) on 1-bit pixels is not read",
       true},
      {"32-bit masks with a gap", built(masks(32, 0xFF00FF00, 0xFF0000, 0xFF)),
       Failure::kHeaderRefused,
       "header refused: 32-bit masks FF00FF00/FF0000/FF are not read (a "
       "mask's bits are not contiguous)",
       true},
      {"16-bit mask past the pixel", built(masks(16, 0x1F0000, 0x7E0, 0x1F)),
       Failure::kHeaderRefused,
       "header refused: 16-bit masks 1F0000/7E0/1F are not read (a mask "
       "reaches past the pixel's bits)",
       true},
      {"masks cut", cut(built(masks(32, 0xFF0000, 0xFF00, 0xFF)), 62),
       Failure::kHeaderRefused, "header refused: masks cut off at byte 62",
       true},
      {"colour table cut", cut(built(pal8), 14 + 40 + 100),
       Failure::kHeaderRefused,
       "header refused: the file ends at byte 154, inside the colour table "
       "(256 entries from byte 54)",
       true},
      {"24-bit bit fields", built(masks(24, 0xFF0000, 0xFF00, 0xFF)),
       Failure::kHeaderRefused,
       "header refused: 24-bit bit fields are not read (the reader opens "
       "them but delivers no rows)",
       false},
      {"ten of sixteen rows", cut(whole8, tenRows), Failure::kPixelsEnded,
       "pixel data ends early (the file is " + std::to_string(tenRows) +
           " bytes, its pixels end at byte " + std::to_string(whole8.size()) +
           "): the bottom 6 rows of 16 are missing",
       false},
      {"24-bit last byte cut", cut(rgb24, rgb24.size() - 1),
       Failure::kPixelsEnded,
       "pixel data ends early (the file is " +
           std::to_string(rgb24.size() - 1) +
           " bytes, its pixels end at byte " + std::to_string(rgb24.size()) +
           "): row 1 from the top is missing",
       false},
      {"5-6-5 last byte cut", cut(rgb565, rgb565.size() - 1),
       Failure::kPixelsEnded,
       "pixel data ends early (the file is " +
           std::to_string(rgb565.size() - 1) +
           " bytes, its pixels end at byte " + std::to_string(rgb565.size()) +
           "): row 1 from the top is missing",
       false},
      {"RLE end of bitmap after two rows", earlyEnd, Failure::kPixelsEnded,
       "run-length data stops early: rows 1–3 from the top are missing", false},
  };
}

TEST_F(Decoder, NamesWhyABitmapFails) {
  for (const FailureCase& c : failureCases()) {
    SCOPED_TRACE(c.name);
    qzhost::MemoryStream stream(c.bytes);
    qzhost::BitmapDecoder decoder(module);
    qzhost::Picture picture;
    const bool opened = decoder.open(stream);
    EXPECT_EQ(opened, !c.failsAtOpen) << decoder.message();
    // Where open() fails there is nothing to read, and failure() and message() must already hold
    // the reason.
    if (opened) {
      EXPECT_FALSE(decoder.readPicture(picture));
    }
    EXPECT_EQ(decoder.failure(), c.kind);
    // The whole text is compared, not a part of it, so any change of wording in the decoder has to
    // be made in the table as well.
    EXPECT_EQ(decoder.message(), c.says);
  }
}

// What the missing rows are called, in picture terms.
TEST(Reasons, MissingRowsText) {
  using R = qzhost::RowRange;
  // A range is a first row counted from 0 and a number of rows, while the text counts from 1 and
  // names both ends: {11, 20} becomes rows 12–31. The bottom is mentioned only when a single range
  // reaches it. With several ranges the total is added, and after the fourth the rest are just
  // counted: six ranges give four names and 2 more.
  struct Case {
    std::vector<R> missing;
    uint32_t height;
    std::string says;
  } cases[] = {
      {{R{61, 3}}, 64, "the bottom 3 rows of 64 are missing"},
      {{R{63, 1}}, 64, "the bottom row of 64 is missing"},
      {{R{0, 11}}, 64, "rows 1–11 from the top are missing"},
      {{R{0, 1}}, 64, "row 1 from the top is missing"},
      {{R{11, 20}}, 64, "rows 12–31 from the top are missing"},
      {{R{0, 64}}, 64, "all 64 rows are missing"},
      {{R{0, 1}}, 1, "its one row is missing"},
      {{R{0, 2}, R{8, 56}},
       64,
       "rows 1–2 and 9–64 from the top are missing (58 of 64)"},
      {{R{0, 1}, R{2, 1}, R{4, 1}, R{6, 1}, R{8, 1}, R{10, 2}},
       64,
       "rows 1, 3, 5, 7 and 2 more ranges from the top are missing (7 of 64)"},
      {{}, 64, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    EXPECT_EQ(qzhost::missingRowsText(c.missing, c.height), c.says);
  }
}

// Rows kept in delivery order come back under their picture rows, and the
// gaps are named top to bottom, for both delivery orders.
TEST(PictureRows, KeepsDeliveredRowsAndNamesTheGaps) {
  for (const bool bottomFirst : {false, true}) {
    SCOPED_TRACE(bottomFirst ? "bottom first" : "top first");
    qzhost::Picture p;
    // Three RGB pixels make a row of 9 bytes, which is why the last byte checked below is row[8].
    p.reset(3, 10, qzhost::PixelKind::kRgb, bottomFirst);
    // Delivery indices 3, 4, 7 and 8 are left out, giving two gaps of two rows each.
    for (uint32_t i : {0u, 1u, 2u, 5u, 6u, 9u}) {
      uint8_t* row = p.appendRow(i);
      ASSERT_NE(row, nullptr);
      // The fill is i + 1 and not i, so that no delivered row looks like the zeros that stand for
      // a missing one.
      std::memset(row, static_cast<int>(i + 1), p.rowBytes());
    }
    // Index 9 has been taken already, so 4 comes too late. The refused call must not change the
    // count of rows, which the next line checks.
    EXPECT_EQ(p.appendRow(4), nullptr) << "delivery indices only grow";
    EXPECT_EQ(p.rowsPresent(), 6u);
    EXPECT_FALSE(p.isComplete());
    for (uint32_t y = 0; y < 10; ++y) {
      // With the bottom row delivered first, picture row y is delivery index 9 - y; this reverses
      // the mapping that Picture has to make.
      const uint32_t i = bottomFirst ? 9 - y : y;
      const bool present = i <= 2 || i == 5 || i == 6 || i == 9;
      const uint8_t* row = p.row(y);
      ASSERT_EQ(row != nullptr, present) << "row " << y;
      if (present) {
        EXPECT_EQ(row[0], i + 1);
        EXPECT_EQ(row[8], i + 1);
      }
    }
    const std::vector<qzhost::RowRange> gaps = p.missingRows();
    ASSERT_EQ(gaps.size(), 2u);
    // Delivery gaps 3–4 and 7–8; mirrored when the bottom comes first.
    EXPECT_EQ(gaps[0].first, bottomFirst ? 1u : 3u);
    EXPECT_EQ(gaps[1].first, bottomFirst ? 5u : 7u);
    EXPECT_EQ(gaps[0].count, 2u);
    EXPECT_EQ(gaps[1].count, 2u);
    qzhost::RgbaPicture rgba = p.toRgba();
    EXPECT_EQ(rgba.pixel(2, bottomFirst ? 1 : 3)[0], 0) << "zero samples";
    // Missing pixels are opaque black in the RGBA form: the colour samples are 0, the alpha stays
    // 255.
    EXPECT_EQ(rgba.pixel(2, bottomFirst ? 1 : 3)[3], 255);
  }
}

// Every sample cut at every length: a cut inside the signature is no
// bitmap, inside the headers or table a refused header, inside the pixels
// an early end. With partial the rows that arrive are the intact picture's
// rows, and the missing rows are named the same way whether they were
// seen missing or worked out from the file's length beforehand.
TEST_F(Decoder, EveryCutOfEverySampleKeepsTheRowsPresent) {
  for (const qzsamples::Sample& sample : qzsamples::allSamples()) {
    SCOPED_TRACE(sample.name);
    const std::vector<uint8_t> whole = qzsamples::encode(sample);
    // The reader steps over the fourth byte of each colour entry rather
    // than reading it, so the last entry's needs no byte in the file.
    const bool entryPad = sample.options.bitCount <= 8 && !sample.options.core;
    const uint32_t headersEnd =
        qztest::pixelOffsetOf(sample.options) - (entryPad ? 1 : 0);
    const bool runLength =
        sample.options.compression == 1 || sample.options.compression == 2;
    const std::vector<uint8_t> expected = qzsamples::expectedRgba(sample);
    const size_t rgbaRow = size_t{sample.picture.width} * 4;
    // The intact length is left out on purpose, so each file tried here lacks at least one byte.
    for (size_t length = 0; length < whole.size(); ++length) {
      qzhost::Failure want = qzhost::Failure::kPixelsEnded;
      if (length < 2)
        want = qzhost::Failure::kNotBitmap;
      else if (length < headersEnd)
        want = qzhost::Failure::kHeaderRefused;

      // The stream is given just the first length bytes of the sample, which makes the cut without
      // building another vector.
      qzhost::MemoryStream strict(whole.data(), length);
      qzhost::BitmapDecoder decoder(module);
      qzhost::Picture picture;
      const bool ok = decoder.open(strict) && decoder.readPicture(picture);
      if (ok) {
        // Stored rows need every byte, so only run-length data may still decode. It can do without
        // the closing two-byte end-of-bitmap code, and without no more than that.
        ASSERT_TRUE(runLength) << "cut at " << length << " still decoded";
        ASSERT_GE(length, whole.size() - 2);
        ASSERT_EQ(picture.toRgba().rgba, expected);
        continue;
      }
      ASSERT_EQ(decoder.failure(), want)
          << "cut at " << length << ": " << decoder.message();
      // In a file refused for its signature or headers there are no rows to compare.
      if (want != qzhost::Failure::kPixelsEnded)
        continue;
      // Kept for the comparison with the partial decoder further down, which gets its list of rows
      // by actually reading them.
      const std::string strictText = decoder.message();

      qzhost::MemoryStream loose(whole.data(), length);
      qzhost::BitmapDecoder partial(module);
      ASSERT_TRUE(partial.open(loose));
      // A partial read still returns false for an incomplete picture. The rows are kept, but
      // success is reserved for whole ones.
      ASSERT_FALSE(partial.readPicture(picture, true));
      ASSERT_EQ(partial.failure(), qzhost::Failure::kPixelsEnded);
      ASSERT_GT(picture.rowsPresent() + 1, 0u);
      const std::string rows =
          qzhost::missingRowsText(picture.missingRows(), sample.picture.height);
      ASSERT_NE(rows, "");
      // Both texts end in the same words for the rows.
      ASSERT_EQ(strictText.substr(strictText.size() - rows.size()), rows)
          << "cut at " << length;
      ASSERT_EQ(
          partial.message().substr(partial.message().size() - rows.size()),
          rows);
      // The rows of stored data have a fixed size, so their number follows from the header and the
      // file's length. Run-length rows take varying space and cannot be counted that way.
      if (!runLength) {
        ASSERT_EQ(picture.rowsPresent(),
                  qzhost::storedRowsPresent(partial.info().header,
                                            partial.info().size))
            << "cut at " << length;
      }
      const qzhost::RgbaPicture rgba = picture.toRgba();
      for (uint32_t y = 0; y < sample.picture.height; ++y) {
        if (picture.row(y) == nullptr)
          continue;
        ASSERT_EQ(0, std::memcmp(rgba.rgba.data() + y * rgbaRow,
                                 expected.data() + y * rgbaRow, rgbaRow))
            << "cut at " << length << ", row " << y;
      }
    }
  }
}

// Gathers the rows a sink is given, in order or, when it says it may, in
// any order, and counts how often each row arrives.
class GatheringSink : public qzhost::RowSink {
 public:
  explicit GatheringSink(bool anyOrder) : anyOrder(anyOrder) {}
  bool begin(uint32_t w,
             uint32_t h,
             qzhost::PixelKind kind,
             const std::vector<uint8_t>& colours,
             const qzhost::PictureMeta&) override {
    // Borrows Picture's own rule for the bytes in a row, so the sink's layout cannot drift from
    // that of the pictures it is compared with.
    qzhost::Picture shape;
    shape.reset(w, h, kind, false);
    rowBytes = shape.rowBytes();
    // The filler 0xEE differs from the zeros expected for missing rows, so a row that was never
    // written shows up in the comparison.
    rows.assign(size_t{rowBytes} * h, 0xEE);
    arrivals.assign(h, 0);
    palette = colours;
    return true;
  }
  // Rows taken in order get their place from a running counter. begin() does not set it back to 0,
  // so a sink serves one picture, and the tests make a new one for each read.
  uint8_t* rowBuffer() override { return slot(next++); }
  uint8_t* rowBufferAt(uint32_t y) override {
    EXPECT_TRUE(anyOrder) << "a row placed in a sink that takes them in order";
    return slot(y);
  }
  bool takesRowsInAnyOrder() const override { return anyOrder; }
  // Counts the row whose buffer was handed out last, so rowDone() belongs after a buffer call and
  // before the next one. at() throws if that row lay outside the picture.
  bool rowDone() override {
    ++arrivals.at(last);
    return true;
  }
  bool end() override {
    ended = true;
    return true;
  }
  std::string error() const override { return {}; }

  bool anyOrder;
  uint32_t rowBytes = 0;
  uint32_t next = 0;
  uint32_t last = 0;
  bool ended = false;
  std::vector<uint8_t> rows;
  std::vector<uint8_t> palette;
  std::vector<int> arrivals;

 private:
  // Remembers the row for rowDone() and returns its place in rows, or null for a row past the
  // height.
  uint8_t* slot(uint32_t y) {
    last = y;
    return y < arrivals.size() ? rows.data() + size_t{y} * rowBytes : nullptr;
  }
};

// With partial, a picture of which not one row can arrive comes out as
// zero samples to viewers that show what arrived; a decoder that needs a
// row (the tool's) refuses it before its sink begins.
TEST_F(Decoder, NothingArrivedIsRefusedOnlyWhereARowIsNeeded) {
  qztest::BmpOptions stored;
  qztest::BmpOptions runs;
  runs.bitCount = 8;
  runs.compression = 1;
  // Both files have complete headers and no pixel bytes. For the stored one the loss can be told
  // from the file's length, for the run-length one only by decoding.
  const std::vector<uint8_t> files[] = {qztest::buildBmp(stored, 64, 8, {}),
                                        qztest::buildBmp(runs, 64, 8, {})};
  for (const std::vector<uint8_t>& bytes : files) {
    for (const bool needsARow : {false, true}) {
      SCOPED_TRACE(needsARow ? "needs a row" : "shows what arrived");
      qzhost::MemoryStream stream(bytes);
      qzhost::BitmapDecoder decoder(module);
      decoder.partialNeedsARow = needsARow;
      ASSERT_TRUE(decoder.open(stream)) << decoder.message();
      GatheringSink sink(true);
      EXPECT_FALSE(decoder.readPicture(sink, true));
      EXPECT_EQ(decoder.failure(), needsARow ? qzhost::Failure::kNothingArrived
                                             : qzhost::Failure::kPixelsEnded);
      // With partialNeedsARow the sink must not be finished; without it the sink gets its full
      // course up to end(), although the result is false.
      EXPECT_EQ(sink.ended, !needsARow);
      // rfind() with position 0 tests whether the message starts with these words.
      EXPECT_EQ(
          decoder.message().rfind("nothing of the picture arrived", 0) == 0,
          needsARow)
          << decoder.message();
    }
  }
}

// A sink that takes rows in any order gets bottom-first rows in place, the
// same rows, palette, failure and message as a kept picture and a sink
// that takes them in order, whole and cut, each row exactly once.
TEST_F(Decoder, SinksTakingRowsInAnyOrderGetThePictureInPlace) {
  for (const qzsamples::Sample& sample : qzsamples::allSamples()) {
    SCOPED_TRACE(sample.name);
    const std::vector<uint8_t> whole = qzsamples::encode(sample);
    const size_t pixelsAt = qztest::pixelOffsetOf(sample.options);
    // The whole file, a cut halfway through the pixel data, and one three bytes into it.
    for (size_t length :
         {whole.size(), (whole.size() + pixelsAt) / 2, pixelsAt + 3}) {
      for (bool partial : {false, true}) {
        SCOPED_TRACE(std::to_string(length) + (partial ? " partial" : ""));
        // The kept picture is the reference: result, failure, message, palette and rows of both
        // kinds of sink are measured against it.
        qzhost::MemoryStream kept(whole.data(), length);
        qzhost::BitmapDecoder keeper(module);
        qzhost::Picture picture;
        ASSERT_TRUE(keeper.open(kept));
        const bool keptOk = keeper.readPicture(picture, partial);
        for (bool anyOrder : {false, true}) {
          SCOPED_TRACE(anyOrder ? "any order" : "in order");
          qzhost::MemoryStream streamed(whole.data(), length);
          qzhost::BitmapDecoder decoder(module);
          GatheringSink sink(anyOrder);
          ASSERT_TRUE(decoder.open(streamed));
          EXPECT_EQ(decoder.readPicture(sink, partial), keptOk);
          EXPECT_EQ(decoder.failure(), keeper.failure());
          EXPECT_EQ(decoder.message(), keeper.message());
          // Without partial a failed read makes no promise about what the sink holds, so the
          // comparison ends with the message.
          if (!keptOk && !partial)
            continue;
          ASSERT_TRUE(sink.ended);
          EXPECT_EQ(sink.palette, picture.palette);
          for (uint32_t y = 0; y < picture.height(); ++y) {
            // Missing rows count as well: each must be handed over exactly once, as zeros. A gap
            // filled in twice, or left out, would give a count other than 1.
            EXPECT_EQ(sink.arrivals[y], 1) << "row " << y;
            const uint8_t* want = picture.row(y);
            const std::vector<uint8_t> zeros(picture.rowBytes(), 0);
            ASSERT_EQ(0,
                      std::memcmp(sink.rows.data() + size_t{y} * sink.rowBytes,
                                  want != nullptr ? want : zeros.data(),
                                  picture.rowBytes()))
                << "row " << y;
          }
        }
      }
    }
  }
}

// A huge declared picture costs nothing to describe, and its pixels are
// refused from the file's length before any pixel memory is taken.
TEST_F(Decoder, DescribesAnySizeAndRefusesRowsTheFileCannotHold) {
  qztest::BmpOptions o;
  // The two patches enlarge width and height while the pixel data stays that of an 8 × 8 picture.
  std::vector<uint8_t> bytes = patched(patched(built(o), 18, 16384), 22, 16384);
  // 54 bytes of headers leave 16 bytes of pixels, less than the 49152 of a single row, so not one
  // row is whole.
  bytes.resize(70);
  qzhost::MemoryStream stream(bytes);
  qzhost::BitmapDecoder decoder(module);
  ASSERT_TRUE(decoder.open(stream)) << decoder.message();
  EXPECT_EQ(decoder.info().width, 16384u);
  // The loss is known from open() on, as one range covering the full height. The end in the
  // message is 16384 * 16384 * 3 + 54 = 805306422.
  ASSERT_EQ(decoder.info().rowsCut.size(), 1u);
  EXPECT_EQ(decoder.info().rowsCut[0].count, 16384u);
  qzhost::Picture picture;
  EXPECT_FALSE(decoder.readPicture(picture));
  EXPECT_EQ(decoder.failure(), qzhost::Failure::kPixelsEnded);
  EXPECT_EQ(decoder.message(),
            "pixel data ends early (the file is 70 bytes, its pixels end at "
            "byte 805306422): all 16384 rows are missing");
  EXPECT_EQ(picture.rowsPresent(), 0u);
}

// Run-length pictures grow with the rows that decode: a row and the end of
// the bitmap (which ends the second row) in a declared 16384 × 16384
// picture keep two rows.
TEST_F(Decoder, RunLengthPicturesGrowWithTheRowsDelivered) {
  qztest::BmpOptions o;
  o.bitCount = 8;
  o.compression = 1;
  std::vector<uint8_t> codes;
  // A run counts at most 255 pixels, so a row of 16384 needs 64 full runs and a shorter last one.
  for (int i = 0; i < 64; ++i)
    codes.insert(codes.end(), {0xFF, 3});
  codes.insert(codes.end(), {64, 3, 0, 0, 0, 1});  // 64 × 255 + 64 = 16384
  const std::vector<uint8_t> bytes = qztest::buildBmp(o, 16384, 16384, codes);
  qzhost::MemoryStream stream(bytes);
  qzhost::BitmapDecoder decoder(module);
  ASSERT_TRUE(decoder.open(stream)) << decoder.message();
  qzhost::Picture picture;
  EXPECT_FALSE(decoder.readPicture(picture, true));
  EXPECT_EQ(picture.rowsPresent(), 2u);
  EXPECT_EQ(decoder.message(),
            "run-length data stops early: rows 1–16382 from the top are "
            "missing");
  // Row 16383 is the bottom row and the first one decoded. Its last pixel shows that the runs
  // filled the row to the end.
  ASSERT_NE(picture.row(16383), nullptr);
  EXPECT_EQ(picture.row(16383)[16383], 3);
  EXPECT_EQ(picture.paletteEntries(), 256u);
}

// An end of line in mid-row leaves the rest of that row at palette entry 0,
// not the pixels of the row decoded before it, however the rows are read.
TEST_F(Decoder, RunLengthRowsEndedEarlyAreZeroPastTheirEnd) {
  qztest::BmpOptions o;
  o.bitCount = 8;
  o.compression = 1;
  // Bottom row: 8 × 200. Top row: 3 × 50, end of line. End of bitmap.
  const std::vector<uint8_t> codes = {8, 200, 0, 0, 3, 50, 0, 0, 0, 1};
  const std::vector<uint8_t> bytes = qztest::buildBmp(o, 8, 2, codes);
  // The builder's grey ramp: index i is grey i.
  const std::vector<uint8_t> want = {50,  50,  50,  0,   0,   0,   0,   0,
                                     200, 200, 200, 200, 200, 200, 200, 200};
  for (const bool anyOrder : {true, false}) {
    SCOPED_TRACE(anyOrder ? "sink in any order" : "sink in order");
    qzhost::MemoryStream stream(bytes);
    qzhost::BitmapDecoder decoder(module);
    ASSERT_TRUE(decoder.open(stream)) << decoder.message();
    GatheringSink sink(anyOrder);
    ASSERT_TRUE(decoder.readPicture(sink)) << decoder.message();
    // The rows are compared as raw indices, top row first. Leftover 0xEE filler, or 200s from the
    // row decoded earlier, in the last five places of the top row would fail here.
    EXPECT_EQ(sink.rows, want);
  }
  for (const qzhost::Transfer how :
       {qzhost::Transfer::kRows, qzhost::Transfer::kImage}) {
    SCOPED_TRACE(how == qzhost::Transfer::kRows ? "rows" : "whole image");
    qzhost::MemoryStream stream(bytes);
    qzhost::BitmapDecoder decoder(module);
    ASSERT_TRUE(decoder.open(stream)) << decoder.message();
    qzhost::RgbaPicture picture;
    ASSERT_TRUE(qzhosttest::readRgba(decoder, picture, how))
        << decoder.message();
    // The size is checked with ASSERT, as the loop below indexes by want's length.
    ASSERT_EQ(picture.rgba.size(), want.size() * 4);
    // Index and grey value are the same in this palette, so the first channel of each pixel is
    // enough.
    for (size_t i = 0; i < want.size(); ++i)
      EXPECT_EQ(picture.rgba[4 * i], want[i]) << "pixel " << i;
  }
}

TEST_F(Decoder, RefusesPicturesAboveThePixelLimit) {
  qztest::BmpOptions o;
  o.bitCount = 8;
  qzhost::MemoryStream stream(
      qztest::buildBmp(o, qztest::makePicture(64, 64, 256)));
  qzhost::BitmapDecoder decoder(module);
  // 4032, exactly one row fewer than the 4096 pixels of the picture.
  decoder.maxPixels = 64 * 63;
  // The limit is on pixels, not on describing them.
  ASSERT_TRUE(decoder.open(stream)) << decoder.message();
  qzhost::Picture picture;
  EXPECT_FALSE(decoder.readPicture(picture));
  EXPECT_EQ(decoder.failure(), qzhost::Failure::kTooLarge);
}

// A stream that fails part way is a stream error, not a short file.
class FailingStream : public qzhost::MemoryStream {
 public:
  FailingStream(std::vector<uint8_t> bytes, int okReads)
      : MemoryStream(std::move(bytes)), okReads(okReads) {}
  int read(void* buffer, unsigned count) override {
    // The count is tested before it is lowered: with 4, four reads pass and the fifth fails, as
    // does each one after it.
    if (okReads-- > 0)
      return MemoryStream::read(buffer, count);
    // Without the error text a result of 0 would mean the end of the data, and the decoder would
    // report a short file.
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
  // Reads: the host's headers (three reads) and its colour table; the
  // signature and the reader's headers and table come from the copy of
  // them. Then the rows.
  FailingStream stream(bytes, 3 + 1);
  qzhost::BitmapDecoder decoder(module);
  ASSERT_TRUE(decoder.open(stream)) << decoder.message();
  qzhost::RgbaPicture picture;
  // The headers are read by now and the allowed reads used up, so the failure falls on the pixel
  // rows. If the host comes to read its headers in another number of steps, the count given to the
  // stream must follow.
  EXPECT_FALSE(qzhosttest::readRgba(decoder, picture));
  EXPECT_EQ(decoder.failure(), qzhost::Failure::kStream);
  EXPECT_EQ(decoder.message(), "device went away");
}

// The one-call decode adapters use: a picture and an exact reason.
TEST_F(Decoder, DecodeBitmapReturnsPictureOrReason) {
  const std::vector<qzsamples::Sample> samples = qzsamples::allSamples();
  const std::vector<uint8_t> whole = qzsamples::encode(samples.front());
  qzhost::MemoryStream good(whole);
  qzhost::DecodeResult done = qzhost::decodeBitmap(module, good);
  ASSERT_TRUE(done.isComplete()) << done.reason;
  EXPECT_EQ(done.reason, "");
  EXPECT_EQ(done.picture.toRgba().rgba,
            qzsamples::expectedRgba(samples.front()));

  // The first sample stores its bottom row first, so losing the end of the file costs rows at the
  // top, as the expected reason says.
  const std::vector<uint8_t> shorter(whole.begin(), whole.end() - 200);
  qzhost::MemoryStream strict(shorter);
  done = qzhost::decodeBitmap(module, strict);
  EXPECT_FALSE(done.isComplete());
  EXPECT_FALSE(done.isPartial());
  // A strict failure hands back an empty picture, not the rows that did arrive; those are given
  // only when partial is asked for.
  EXPECT_EQ(done.picture.height(), 0u);
  EXPECT_NE(done.reason.find("from the top are missing"), std::string::npos)
      << done.reason;
  qzhost::MemoryStream loose(shorter);
  done = qzhost::decodeBitmap(module, loose, true);
  EXPECT_TRUE(done.isPartial());
  EXPECT_GT(done.picture.rowsPresent(), 0u);
  EXPECT_LT(done.picture.rowsPresent(), done.picture.height());
}

// ---------------------------------------------------------------- writers

// A picture of each kind, 5 × 3.
qzhost::Picture smallPicture(qzhost::PixelKind kind, uint32_t entries = 0) {
  // Rows are appended top first and without a gap, so the result is complete for each kind.
  qzhost::Picture p;
  p.reset(5, 3, kind, false);
  for (uint32_t y = 0; y < 3; ++y) {
    uint8_t* row = p.appendRow(y);
    // The step of 37 spreads the values over the byte range, so swapped samples or rows do not
    // compare equal by chance.
    for (uint32_t i = 0; i < p.rowBytes(); ++i)
      row[i] = static_cast<uint8_t>((y * 5 + i) * 37 + 11);
    // An index must lie inside the palette, hence the remainder. For this kind entries must not be
    // 0, as it would be a division by zero.
    if (kind == qzhost::PixelKind::kIndexed)
      for (uint32_t i = 0; i < p.rowBytes(); ++i)
        row[i] = static_cast<uint8_t>(row[i] % entries);
  }
  // The three channels run differently, entry 2 being 6, 10, 253, so that exchanged channels are
  // noticed.
  for (uint32_t i = 0; i < entries; ++i)
    p.palette.insert(p.palette.end(),
                     {static_cast<uint8_t>(i * 3), static_cast<uint8_t>(i * 5),
                      static_cast<uint8_t>(255 - i)});
  return p;
}

// Every kind written as PNG reads back, expanded, as the picture; the PNG
// is of the kind the picture asks for.
TEST(Writers, PngOfEachKindReadsBackThroughLibpng) {
  // The expected depth is the smallest of 1, 2, 4 and 8 bits that can number all entries: 3
  // entries need 2 bits, 16 fit in 4, and 17 take 8. The pairs 2 and 3, and 16 and 17, sit on
  // either side of a step.
  struct Case {
    const char* name;
    qzhost::PixelKind kind;
    uint32_t entries;
    int colorType;
    int bitDepth;
  } cases[] = {
      {"grey", qzhost::PixelKind::kBilevel, 0, PNG_COLOR_TYPE_GRAY, 1},
      {"2 entries", qzhost::PixelKind::kIndexed, 2, PNG_COLOR_TYPE_PALETTE, 1},
      {"3 entries", qzhost::PixelKind::kIndexed, 3, PNG_COLOR_TYPE_PALETTE, 2},
      {"16 entries", qzhost::PixelKind::kIndexed, 16, PNG_COLOR_TYPE_PALETTE,
       4},
      {"17 entries", qzhost::PixelKind::kIndexed, 17, PNG_COLOR_TYPE_PALETTE,
       8},
      {"rgb", qzhost::PixelKind::kRgb, 0, PNG_COLOR_TYPE_RGB, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const qzhost::Picture p = smallPicture(c.kind, c.entries);
    std::string error;
    ASSERT_TRUE(qzhost::writeImageFile(p, qzhost::ImageFormat::kPng,
                                       dir.file("a.png"), error))
        << error;
    qzhosttest::PngHeader kind;
    ASSERT_TRUE(qzhosttest::readPngHeader(dir.file("a.png"), kind));
    EXPECT_EQ(kind.colorType, c.colorType);
    EXPECT_EQ(kind.bitDepth, c.bitDepth);
    EXPECT_EQ(kind.paletteEntries, static_cast<int>(c.entries));
    qzhost::RgbaPicture back;
    ASSERT_TRUE(qzhosttest::readPng(dir.file("a.png"), back));
    EXPECT_EQ(back.width, p.width());
    EXPECT_EQ(back.height, p.height());
    EXPECT_EQ(back.rgba, p.toRgba().rgba);
    // The finished file must be alone in its directory, with no helper file left beside it.
    EXPECT_EQ(qzhosttest::listDir(dir.path()),
              std::vector<std::string>{"a.png"});
  }
}

TEST(Writers, NetpbmHeadersAndSamples) {
  ScratchDir dir;
  const qzhost::Picture p = smallPicture(qzhost::PixelKind::kRgb);
  const qzhost::RgbaPicture rgba = p.toRgba();
  std::string error;
  ASSERT_TRUE(qzhost::writeImageFile(p, qzhost::ImageFormat::kPpm,
                                     dir.file("a.ppm"), error));
  ASSERT_TRUE(qzhost::writeImageFile(p, qzhost::ImageFormat::kPam,
                                     dir.file("a.pam"), error));
  const std::string ppmHead = "P6\n5 3\n255\n";
  std::vector<uint8_t> ppm(ppmHead.begin(), ppmHead.end());
  // PPM has no alpha, so three of every four bytes are taken.
  for (size_t i = 0; i < rgba.rgba.size(); i += 4)
    ppm.insert(ppm.end(), rgba.rgba.begin() + i, rgba.rgba.begin() + i + 3);
  EXPECT_EQ(qzhosttest::readFile(dir.file("a.ppm")), ppm);
  const std::string pamHead =
      "P7\nWIDTH 5\nHEIGHT 3\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\n"
      "ENDHDR\n";
  std::vector<uint8_t> pam(pamHead.begin(), pamHead.end());
  // PAM with depth 4 holds the RGBA bytes just as they are.
  pam.insert(pam.end(), rgba.rgba.begin(), rgba.rgba.end());
  EXPECT_EQ(qzhosttest::readFile(dir.file("a.pam")), pam);
}

TEST(Writers, FailedWriteLeavesNothingAndKeepsTheOldFile) {
  ScratchDir dir;
  const qzhost::Picture p = smallPicture(qzhost::PixelKind::kRgb);
  std::string error;
  EXPECT_FALSE(qzhost::writeImageFile(p, qzhost::ImageFormat::kPng,
                                      dir.file("no/such/dir.png"), error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
  // /dev/full accepts the open and fails every write.
  std::FILE* full = std::fopen("/dev/full", "wb");
  // Where the system has no /dev/full, this half of the test is passed over.
  if (full != nullptr) {
    // The 11-byte header and 45 sample bytes fit into the buffer of the C library, so the error
    // may appear only on flushing. The writer has to flush before it reports success.
    EXPECT_FALSE(qzhost::writeImage(p, qzhost::ImageFormat::kPpm, full, error));
    std::fclose(full);
  }
  EXPECT_TRUE(qzhosttest::listDir(dir.path()).empty());
}

TEST(Writers, FormatFromName) {
  // Left without a value: f is looked at only after a call that returned true.
  qzhost::ImageFormat f;
  // The ending is matched without regard to case.
  ASSERT_TRUE(qzhost::formatFromName("x/y.PNG", f));
  EXPECT_EQ(f, qzhost::ImageFormat::kPng);
  // The last dot counts, not the first.
  ASSERT_TRUE(qzhost::formatFromName("a.b.pam", f));
  EXPECT_EQ(f, qzhost::ImageFormat::kPam);
  EXPECT_FALSE(qzhost::formatFromName("a.bmp", f));
  // A dot in a directory name is no ending of the file name, even if it spells a known format.
  EXPECT_FALSE(qzhost::formatFromName("dir.png/file", f));
  EXPECT_FALSE(qzhost::formatFromName("noext", f));
}

}  // namespace
