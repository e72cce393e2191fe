// Fuzz target: arbitrary bytes as a bitmap file, read through every reader
// operation a host uses. The first input byte chooses options; the rest is
// the file. Besides memory errors (the sanitizers) it checks that no call
// writes outside the caller's buffer, that refused calls write nothing, that
// the row-0 restart and readImage agree with the rows read one by one, and
// that raw transfer hands over exactly the stored bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "qzfiler/interfaces/QzModule.h"
#include "qzfiler/interfaces/Tags.h"

namespace qzfuzz {
namespace {

// Options from the first input byte.
constexpr uint8_t kProbeBeforeOpen = 1 << 0;  // calls before open write nothing
constexpr uint8_t kSecondOpen = 1 << 1;       // a second open is refused
constexpr uint8_t kRowOutOfOrder = 1 << 2;    // row 1 before row 0 is refused
constexpr uint8_t kRandomRows = 1 << 3;       // a reader fed random row numbers
constexpr uint8_t kNullName = 1 << 4;         // identify with a null name
constexpr uint8_t kWrongName = 1 << 5;        // identify with another format
constexpr uint8_t kDeleteOpen = 1 << 6;       // delete the reader without close

constexpr const auto& kKnownTags = qztag::kQueryTags;

const unsigned kUnknownTags[] = {
    0,   1,   255,   260,   261,   263,   275,   278,   284,        297,
    319, 321, 16649, 16651, 16885, 16887, 16889, 65535, 0xFFFFFFFFu};

// Rows read one by one: each result and the row's bytes as delivered.
struct Rows {
  Rows(uint32_t count, uint64_t rowBytes)
      : rowBytes(rowBytes), results(count), bytes(count * rowBytes) {}
  const uint8_t* row(uint32_t i) const { return bytes.data() + i * rowBytes; }
  uint64_t rowBytes;
  std::vector<int> results;
  std::vector<uint8_t> bytes;
};

bool isKnownTag(unsigned tag) {
  for (unsigned t : kKnownTags)
    if (t == tag)
      return true;
  return false;
}

void checkTagRefused(ImageFileReader* reader, unsigned tag) {
  GuardedBuffer cell(sizeof(TagValue));
  QZ_FUZZ_CHECK(reader->getTag(tag, reinterpret_cast<TagValue*>(cell.data())) ==
                0);
  cell.checkGuards();
  QZ_FUZZ_CHECK(cell.untouched());
}

// Every call a host may make before open or after close must fail and
// write nothing.
void checkRefusesEverything(ImageFileReader* reader, size_t rowBytes) {
  GuardedBuffer row(rowBytes);
  QZ_FUZZ_CHECK(reader->readRow(0, row.data()) == 0);
  QZ_FUZZ_CHECK(reader->readRow(1, row.data()) == 0);
  QZ_FUZZ_CHECK(reader->readImage(0, row.data()) == 0);
  row.checkGuards();
  QZ_FUZZ_CHECK(row.untouched());
  checkTagRefused(reader, qztag::ImageWidth);
  checkTagRefused(reader, qztag::ColorMap);
  TagValue raw;
  raw.intValue = qztag::kRawTransferRequest;
  QZ_FUZZ_CHECK(reader->setTag(qztag::RawTransferTag, &raw) == 0);
}

void checkTags(ImageFileReader* reader,
               const DeclaredLayout& layout,
               uint32_t extraTag) {
  for (unsigned tag : kKnownTags) {
    GuardedBuffer cell(sizeof(TagValue));
    TagValue* value = reinterpret_cast<TagValue*>(cell.data());
    const int got = reader->getTag(tag, value);
    cell.checkGuards();
    if (tag == qztag::DecodedRowBytesTag) {
      QZ_FUZZ_CHECK(got == (layout.compression != 0 ? 1 : 0));
      if (got == 0)
        QZ_FUZZ_CHECK(cell.untouched());
      else
        QZ_FUZZ_CHECK(static_cast<uint32_t>(value->intValue) ==
                      layout.outRowBytes);
      continue;
    }
    QZ_FUZZ_CHECK(got == 1);
    if (tag == qztag::ImageWidth)
      QZ_FUZZ_CHECK(static_cast<uint32_t>(value->intValue) == layout.width);
    if (tag == qztag::ImageLength)
      QZ_FUZZ_CHECK(static_cast<uint32_t>(value->intValue) == layout.height);
    if (tag == qztag::Compression) {
      const char* text = static_cast<const char*>(value->pointer);
      QZ_FUZZ_CHECK(text != nullptr);
      QZ_FUZZ_CHECK(std::strlen(text) < 16);
    }
    if (tag == qztag::ColorMap && value->pointer != nullptr) {
      // The whole 768-byte table must be readable.
      uint8_t copy[768];
      std::memcpy(copy, value->pointer, sizeof copy);
      QZ_FUZZ_CHECK(layout.bitCount > 1 && layout.bitCount <= 8);
    }
  }
  for (unsigned tag : kUnknownTags)
    checkTagRefused(reader, tag);
  if (!isKnownTag(extraTag))
    checkTagRefused(reader, extraTag);

  // Settings other than the raw-transfer request change nothing.
  TagValue value;
  value.intValue = 1;
  QZ_FUZZ_CHECK(reader->setTag(qztag::RawTransferTag, &value) == 0);
  value.intValue = qztag::kRawTransferRequest;
  QZ_FUZZ_CHECK(reader->setTag(qztag::ImageWidth, &value) == 0);
  QZ_FUZZ_CHECK(reader->setTag(extraTag == qztag::RawTransferTag ? 0 : extraTag,
                               &value) == 0);
}

int readOneRow(ImageFileReader* reader,
               unsigned row,
               GuardedBuffer& buffer,
               uint8_t* copy) {
  buffer.reset();
  const int got = reader->readRow(row, buffer.data());
  buffer.checkGuards();
  QZ_FUZZ_CHECK(got == 0 || got == 1);
  std::memcpy(copy, buffer.data(), buffer.bytes());
  return got;
}

void checkRefusedRow(ImageFileReader* reader, unsigned row, size_t rowBytes) {
  GuardedBuffer buffer(rowBytes);
  QZ_FUZZ_CHECK(reader->readRow(row, buffer.data()) == 0);
  buffer.checkGuards();
  QZ_FUZZ_CHECK(buffer.untouched());
}

void finish(ImageFileReader* reader, FuzzStream& stream, bool closeFirst) {
  if (closeFirst) {
    reader->close();
    reader->close();
    QZ_FUZZ_CHECK(stream.closes == (stream.opened ? 1 : 0));
    checkRefusesEverything(reader, 64);
  }
  delete reader;
  QZ_FUZZ_CHECK(stream.closes == (stream.opened ? 1 : 0));
}

}  // namespace

int fuzzReader(const uint8_t* input, size_t inputSize) {
  if (inputSize == 0)
    return 0;
  const uint8_t options = input[0];
  const uint8_t* file = input + 1;
  const size_t fileSize = inputSize - 1;
  Choices choices(input, inputSize);

  QZ_FUZZ_CHECK(std::strcmp(moduleIdentify(0), kQzServiceInterface) == 0);
  QZ_FUZZ_CHECK(std::strcmp(moduleIdentify(1), kQzReaderInterface) == 0);
  std::unique_ptr<ImageFileAnalyzer> analyzer(newQzFileAnalyzer());
  QZ_FUZZ_CHECK(analyzer != nullptr);
  QZ_FUZZ_CHECK(std::strcmp(analyzer->formatName(), "BMP") == 0);
  QZ_FUZZ_CHECK(analyzer->description() != nullptr);
  QZ_FUZZ_CHECK(analyzer->copyrightNotice() != nullptr);
  const char* const* extensions = analyzer->extensions();
  QZ_FUZZ_CHECK(extensions != nullptr && extensions[3] == nullptr);
  QZ_FUZZ_CHECK(analyzer->supportsFeature(0x41FD, options) == 1);
  QZ_FUZZ_CHECK(analyzer->supportsFeature(options, 0) == 0);

  {
    FuzzStream stream(file, fileSize);
    stream.unopenedUse = true;
    const char* name = (options & kNullName)    ? nullptr
                       : (options & kWrongName) ? "BMP "
                                                : "BMP";
    const int identified = analyzer->identify(&stream, name);
    const bool signature = fileSize >= 2 && file[0] == 'B' && file[1] == 'M';
    const bool nameMatches = (options & kWrongName) == 0 || name == nullptr;
    QZ_FUZZ_CHECK(identified == (nameMatches && signature ? 2 : 0));
    QZ_FUZZ_CHECK(stream.calls == (nameMatches ? 1u : 0u));
  }

  const DeclaredLayout layout = declaredLayout(file, fileSize);

  // Reader A: rows one by one, the row-0 restart, refused rows.
  FuzzStream streamA(file, fileSize);
  ImageFileReader* reader = analyzer->createReader(&streamA);
  QZ_FUZZ_CHECK(reader != nullptr);
  if (options & kProbeBeforeOpen) {
    checkRefusesEverything(reader, 64);
    // A mode other than 0 is refused without a stream call.
    QZ_FUZZ_CHECK(reader->open(1 + (choices.next() & 0xFF)) == 0);
    QZ_FUZZ_CHECK(streamA.calls == 0);
  }
  const int opened = reader->open(0);
  QZ_FUZZ_CHECK(opened == 0 || opened == 1);
  if (opened == 0) {
    // A failed open leaves an opened stream open until close.
    QZ_FUZZ_CHECK(streamA.closes == 0);
    if (options & kSecondOpen)
      QZ_FUZZ_CHECK(reader->open(0) == 0);
    checkRefusesEverything(reader, 64);
    finish(reader, streamA, (options & kDeleteOpen) == 0);
    return 0;
  }
  // A successful open ends with the notification.
  QZ_FUZZ_CHECK(layout.valid);
  QZ_FUZZ_CHECK(streamA.notifies == 1 &&
                streamA.lastNotifyCall == streamA.calls);
  if (options & kSecondOpen) {
    const uint64_t before = streamA.calls;
    QZ_FUZZ_CHECK(reader->open(0) == 0);
    QZ_FUZZ_CHECK(streamA.calls == before);
  }
  checkTags(reader, layout, choices.next() & 0xFFFF);

  const uint64_t rowBytes = layout.outRowBytes;
  QZ_FUZZ_CHECK(rowBytes >= layout.fileRowBytes && rowBytes > 0);
  uint64_t rowCap = rowBytes > kMaxRowBytes ? 0
                    : rowBytes * 2 > kMaxCallerBytes
                        ? 2
                        : kMaxCallerBytes / rowBytes;
  if (rowCap > kMaxRows)
    rowCap = kMaxRows;
  const uint32_t rowsToRead =
      static_cast<uint32_t>(layout.height < rowCap ? layout.height : rowCap);
  const bool wholeImage = rowsToRead == layout.height;

  Rows rows(rowsToRead, rowBytes);
  if (rowsToRead > 0) {
    if ((options & kRowOutOfOrder) && layout.height > 1)
      checkRefusedRow(reader, 1, rowBytes);
    if (layout.height < 0xFFFFFFFFu)
      checkRefusedRow(reader, layout.height, rowBytes);
    GuardedBuffer buffer(rowBytes);
    for (uint32_t row = 0; row < rowsToRead; ++row)
      rows.results[row] =
          readOneRow(reader, row, buffer, rows.bytes.data() + row * rowBytes);
    checkRefusedRow(reader, layout.height, rowBytes);
    // Row 0 restarts the image: the same result, the same bytes.
    std::vector<uint8_t> again(rowBytes);
    const int againResult = readOneRow(reader, 0, buffer, again.data());
    QZ_FUZZ_CHECK(againResult == rows.results[0]);
    if (againResult == 1)
      QZ_FUZZ_CHECK(std::memcmp(again.data(), rows.row(0), rowBytes) == 0);
  }
  finish(reader, streamA, (options & kDeleteOpen) == 0);

  // Reader B: readImage row by row matches the rows read one by one, up to
  // and including the first failing row; later rows stay untouched.
  if (wholeImage && rowBytes * layout.height <= 2 * kMaxRowBytes) {
    FuzzStream streamB(file, fileSize);
    ImageFileReader* readerB = analyzer->createReader(&streamB);
    QZ_FUZZ_CHECK(readerB != nullptr && readerB->open(0) == 1);
    GuardedBuffer image(rowBytes * layout.height);
    const int got = readerB->readImage(0, image.data());
    image.checkGuards();
    bool allRows = true;
    for (uint32_t i = 0; i < layout.height; ++i) {
      const uint8_t* at = image.data() + (layout.height - 1 - i) * rowBytes;
      if (!allRows) {
        QZ_FUZZ_CHECK(at[0] == GuardedBuffer::kSentinel &&
                      std::memcmp(at, at + 1, rowBytes - 1) == 0);
        continue;
      }
      if (rows.results[i] == 1)
        QZ_FUZZ_CHECK(std::memcmp(at, rows.row(i), rowBytes) == 0);
      else
        allRows = false;
    }
    QZ_FUZZ_CHECK(got == (allRows ? 1 : 0));
    finish(readerB, streamB, true);
  }

  // Reader C: raw transfer hands over exactly the stored rows.
  const uint64_t rawBytes = layout.fileRowBytes * layout.height;
  if (rawBytes <= kMaxCallerBytes) {
    FuzzStream streamC(file, fileSize);
    ImageFileReader* readerC = analyzer->createReader(&streamC);
    QZ_FUZZ_CHECK(readerC != nullptr && readerC->open(0) == 1);
    TagValue request;
    request.intValue = qztag::kRawTransferRequest;
    const int accepted = readerC->setTag(qztag::RawTransferTag, &request);
    const bool rawAllowed = layout.compression == 0 && layout.bitCount != 2 &&
                            layout.bitCount != 4 && !layout.topDown;
    QZ_FUZZ_CHECK(accepted == (rawAllowed ? 1 : 0));
    if (accepted == 1) {
      GuardedBuffer image(rawBytes);
      const int got = readerC->readImage(0, image.data());
      image.checkGuards();
      const bool present = uint64_t{layout.pixelOffset} + rawBytes <= fileSize;
      QZ_FUZZ_CHECK(got == (present ? 1 : 0));
      if (present)
        QZ_FUZZ_CHECK(std::memcmp(image.data(), file + layout.pixelOffset,
                                  rawBytes) == 0);
    }
    finish(readerC, streamC, (options & kDeleteOpen) == 0);
  }

  // Reader D: row numbers in any order. Only memory safety is checked.
  if ((options & kRandomRows) && rowBytes <= kMaxRowBytes) {
    FuzzStream streamD(file, fileSize);
    ImageFileReader* readerD = analyzer->createReader(&streamD);
    QZ_FUZZ_CHECK(readerD != nullptr && readerD->open(0) == 1);
    GuardedBuffer buffer(rowBytes);
    const uint32_t calls = 1 + choices.next() % 48;
    for (uint32_t i = 0; i < calls; ++i) {
      const uint32_t pick = choices.next();
      uint32_t row =
          pick % 8 == 0 ? 0
          : pick % 4 == 0
              ? choices.next()
              : static_cast<uint32_t>(pick % (uint64_t{layout.height} + 2));
      if (pick % 8 == 1)
        row = layout.height - 1;
      readerD->readRow(row, buffer.data());
      buffer.checkGuards();
    }
    finish(readerD, streamD, true);
  }
  return 0;
}

}  // namespace qzfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qzfuzz::fuzzReader(data, size);
}
