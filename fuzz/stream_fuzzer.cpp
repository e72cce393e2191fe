// Fuzz target: a bitmap read through a stream that misbehaves as the input
// says: open fails or returns odd nonzero values, reads come back short,
// empty, negative or claiming more than was asked, seeks past the end are
// kept, clamped or ignored. Checks, besides the sanitizers (LeakSanitizer
// included): the stream protocol (FuzzStream), close reaching the stream
// exactly when its open returned nonzero, and that the reader never uses
// bytes the stream did not deliver: the whole run is repeated with the
// undelivered part of every read buffer filled differently, and every result
// and delivered row must come out the same.
#include <climits>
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

// Caps the bytes asked for in one pass, so a header declaring a huge height stays cheap. 1 << 19
// is 524288, so 1024-byte rows stop at 512 before kMaxRows is applied.
constexpr uint64_t kMaxRowWork = size_t{1} << 19;

enum class Ending : uint8_t { kCloseThenDelete, kDeleteOnly, kCloseTwice };

// file points into the fuzzer's input and is not owned, so that input has to outlive both runs.
struct Script {
  int openResult = 1;
  int statusResult = 1;
  SeekPastEnd seekPastEnd = SeekPastEnd::kKeep;
  Ending ending = Ending::kCloseThenDelete;
  bool probeBeforeOpen = false;
  std::vector<ReadStep> plan;
  const uint8_t* file = nullptr;
  size_t fileSize = 0;
};

// Splits the input into a script and the file behind it. The bytes 1, 0x08, 3, 0, 0, 0, 0, 1, 5
// give open result 1, ending kCloseTwice ((8 >> 2) & 3 is 2) and the steps (0,0), (0,0), (1,5);
// the file starts at byte 9.
Script parseScript(const uint8_t* data, size_t size) {
  Script s;
  size_t at = 0;
  // Past the end this yields 0 without advancing, so at never exceeds size and a cut script simply
  // leaves an empty file.
  auto take = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  static const int kOpenResults[] = {0, 1, -1, 2, 1, 1, INT_MIN, 1};
  s.openResult = kOpenResults[take() % 8];
  const uint8_t flags = take();
  // Two bits give 0 to 3; the modulo folds 3 back to 0 so the cast stays within three choices.
  s.seekPastEnd = static_cast<SeekPastEnd>((flags & 3) % 3);
  s.ending = static_cast<Ending>(((flags >> 2) & 3) % 3);
  s.probeBeforeOpen = (flags & 0x10) != 0;
  // Neither value is the default 1, so readEverything can tell that streamStatus really passed on
  // the stream's answer.
  s.statusResult = (flags & 0x20) ? -7 : 3;
  const uint8_t steps = take() % 24;
  for (uint8_t i = 0; i < steps; ++i) {
    ReadStep step;
    step.action = static_cast<ReadAction>(take() % 5);
    step.amount = take();
    s.plan.push_back(step);
  }
  s.file = data + at;
  s.fileSize = size - at;
  return s;
}

// Everything observable of one run, in order.
class Transcript {
 public:
  void add(uint64_t value) { items.push_back(value); }
  // Folds the bytes into one 64-bit value, order included, so a transcript stays small however
  // large the rows are.
  void addBytes(const uint8_t* bytes, size_t size) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < size; ++i)
      h = (h ^ bytes[i]) * 0x100000001B3ull;
    items.push_back(h);
  }
  bool operator==(const Transcript& other) const {
    return items == other.items;
  }

 private:
  std::vector<uint64_t> items;
};

// The same guarded buffer serves all three calls, so one untouched check at the end covers them
// together.
void checkRefusesEverything(ImageFileReader* reader) {
  GuardedBuffer buffer(64);
  QZ_FUZZ_CHECK(reader->readRow(0, buffer.data()) == 0);
  QZ_FUZZ_CHECK(reader->readImage(0, buffer.data()) == 0);
  QZ_FUZZ_CHECK(reader->getTag(qztag::ImageWidth, reinterpret_cast<TagValue*>(
                                                      buffer.data())) == 0);
  buffer.checkGuards();
  QZ_FUZZ_CHECK(buffer.untouched());
}

// Records what the reader answers and delivers into the transcript. Raw transfer comes last
// because nothing here switches it off again, and the row reads before it need decoded rows.
void readEverything(ImageFileReader* reader,
                    FuzzStream& stream,
                    const DeclaredLayout& layout,
                    Transcript& t) {
  TagValue value;
  QZ_FUZZ_CHECK(reader->getTag(qztag::ImageWidth, &value) == 1);
  QZ_FUZZ_CHECK(static_cast<uint32_t>(value.intValue) == layout.width);
  QZ_FUZZ_CHECK(reader->getTag(qztag::ImageLength, &value) == 1);
  QZ_FUZZ_CHECK(static_cast<uint32_t>(value.intValue) == layout.height);
  QZ_FUZZ_CHECK(reader->getTag(qztag::PhotometricInterpretation, &value) == 1);
  t.add(static_cast<uint32_t>(value.intValue));
  QZ_FUZZ_CHECK(reader->getTag(qztag::ColorMap, &value) == 1);
  if (value.pointer != nullptr)
    t.addBytes(static_cast<const uint8_t*>(value.pointer), 768);
  QZ_FUZZ_CHECK(reader->streamStatus() == stream.statusResult);
  const int notifies = stream.notifies;
  reader->streamNotify();
  QZ_FUZZ_CHECK(stream.notifies == notifies + 1);

  const uint64_t rowBytes = layout.outRowBytes;
  if (rowBytes == 0 || rowBytes > kMaxRowBytes)
    return;
  uint64_t rowCap = rowBytes > kMaxRowWork ? 1 : kMaxRowWork / rowBytes;
  if (rowCap > kMaxRows)
    rowCap = kMaxRows;
  const uint32_t rows =
      static_cast<uint32_t>(layout.height < rowCap ? layout.height : rowCap);
  GuardedBuffer row(rowBytes);
  for (int pass = 0; pass < 2; ++pass) {
    // The second pass restarts with row 0.
    for (uint32_t i = 0; i < rows; ++i) {
      // Refilled before each call, so leftovers of the previous row cannot pass for bytes of this
      // one.
      row.reset();
      const int got = reader->readRow(i, row.data());
      row.checkGuards();
      t.add(static_cast<uint64_t>(got));
      // A failed row counts by its result alone; its bytes are not compared between the two runs.
      if (got == 1)
        t.addBytes(row.data(), rowBytes);
    }
  }
  // Whole-image reading makes sense here only when the row cap cut nothing off and the buffer
  // stays within the work limit.
  if (rows == layout.height && rowBytes * layout.height <= kMaxRowWork) {
    GuardedBuffer image(rowBytes * layout.height);
    const int got = reader->readImage(0, image.data());
    image.checkGuards();
    t.add(static_cast<uint64_t>(got));
    if (got == 1)
      t.addBytes(image.data(), image.bytes());
  }
  const uint64_t rawBytes = layout.fileRowBytes * layout.height;
  TagValue request;
  request.intValue = qztag::kRawTransferRequest;
  if (rawBytes <= kMaxRowWork &&
      reader->setTag(qztag::RawTransferTag, &request) == 1) {
    GuardedBuffer image(rawBytes);
    const int got = reader->readImage(0, image.data());
    image.checkGuards();
    // The added bit marks the raw result, 0x101 for success, so it differs from the plain
    // readImage result of 1.
    t.add(static_cast<uint64_t>(got) | 0x100);
    if (got == 1)
      t.addBytes(image.data(), image.bytes());
  }
}

// Performs the scripted session once: identify, open, reading or refusal checks, then the chosen
// ending. Given the same script, the fill byte is the sole input that differs between calls.
Transcript run(const Script& script, uint8_t fill) {
  Transcript t;
  std::unique_ptr<ImageFileAnalyzer> analyzer(newQzFileAnalyzer());
  QZ_FUZZ_CHECK(analyzer != nullptr);

  {
    // identify gets its own stream and its own copy of the plan, so the steps it uses up are not
    // missing from the reader's stream later.
    FuzzStream probe(script.file, script.fileSize);
    probe.unopenedUse = true;
    probe.plan = script.plan;
    probe.undeliveredFill = fill;
    const int identified = analyzer->identify(&probe, "BMP");
    QZ_FUZZ_CHECK(identified == 0 || identified == 2);
    t.add(static_cast<uint64_t>(identified));
  }

  FuzzStream stream(script.file, script.fileSize);
  stream.openResult = script.openResult;
  stream.statusResult = script.statusResult;
  stream.plan = script.plan;
  stream.seekPastEnd = script.seekPastEnd;
  stream.undeliveredFill = fill;

  ImageFileReader* reader = analyzer->createReader(&stream);
  QZ_FUZZ_CHECK(reader != nullptr);
  if (script.probeBeforeOpen) {
    checkRefusesEverything(reader);
    QZ_FUZZ_CHECK(stream.calls == 0);
  }
  const int opened = reader->open(0);
  t.add(static_cast<uint64_t>(opened));
  QZ_FUZZ_CHECK(opened == 0 || opened == 1);
  QZ_FUZZ_CHECK(stream.opens == 1);
  QZ_FUZZ_CHECK(stream.closes == 0);
  // When the stream does not open, the reader must stop there: that open stays the one and only
  // stream call.
  if (script.openResult == 0) {
    QZ_FUZZ_CHECK(opened == 0);
    QZ_FUZZ_CHECK(stream.calls == 1);
  }
  if (opened == 1) {
    QZ_FUZZ_CHECK(stream.lastNotifyCall == stream.calls);
    const DeclaredLayout layout = declaredLayout(script.file, script.fileSize);
    QZ_FUZZ_CHECK(layout.valid);
    readEverything(reader, stream, layout, t);
  } else {
    checkRefusesEverything(reader);
  }

  switch (script.ending) {
    case Ending::kCloseThenDelete:
      reader->close();
      QZ_FUZZ_CHECK(stream.closes == (stream.opened ? 1 : 0));
      checkRefusesEverything(reader);
      break;
    case Ending::kCloseTwice:
      reader->close();
      reader->close();
      break;
    // Nothing is closed here, so the check after the delete shows that the destructor closes the
    // stream by itself.
    case Ending::kDeleteOnly:
      break;
  }
  delete reader;
  // Holds for all three endings: closing twice must still reach the stream once, and a stream
  // whose open returned 0 must not be closed.
  QZ_FUZZ_CHECK(stream.closes == (script.openResult != 0 ? 1 : 0));
  return t;
}

}  // namespace

// The fills 0x00 and 0xFF differ in every bit, so a result that depends on an undelivered byte is
// likely to differ between the transcripts.
int fuzzStream(const uint8_t* data, size_t size) {
  const Script script = parseScript(data, size);
  const Transcript zeros = run(script, 0x00);
  const Transcript ones = run(script, 0xFF);
  QZ_FUZZ_CHECK(zeros == ones);
  return 0;
}

}  // namespace qzfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qzfuzz::fuzzStream(data, size);
}
