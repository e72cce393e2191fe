// The qzbmp command end to end: every sample converted and read back with
// libpng, the info lines, and what bad inputs do to status, messages and
// output files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <png.h>

#include "examples/SampleSet.h"
#include "host/files/FileStream.h"
#include "host/files/ModuleLoader.h"
#include "host/reading/BitmapDecoder.h"
#include "host/reading/InfoRecord.h"
#include "tests/host/HostTestSupport.h"
#include "tests/support/BmpBuilder.h"

namespace {

using qzhosttest::RunResult;
using qzhosttest::ScratchDir;

// The three paths come from macros the build defines. Later constants at this scope are built from
// these (kSourceDir is kExamples + "/.."), and initialisation within one source file runs top to
// bottom, so these lines have to stay above them.
const std::string kTool = QZBMP_TOOL_PATH;
const std::string kExamples = QZBMP_EXAMPLES_DIR;

// Runs the tool directly, with each string as one argument, so names with blanks, quotes or
// newlines need no quoting. stdinPath names a file to feed to standard input. Cases that need a
// pipeline or a resource limit go through shell() instead.
RunResult qzbmp(const std::vector<std::string>& args,
                const std::string& stdinPath = "") {
  return qzhosttest::run(kTool, args, stdinPath);
}

// An empty part is found in any text, so a table row whose expected message is "" passes this
// check whatever was printed.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The committed samples are what the generator writes today.
TEST(Samples, CommittedFilesMatchTheGenerator) {
  for (const qzsamples::Sample& sample : qzsamples::allSamples()) {
    SCOPED_TRACE(sample.name);
    // EXPECT rather than ASSERT lets the loop go on, so one run names every sample that differs.
    EXPECT_EQ(qzhosttest::readFile(kExamples + "/" + sample.name + ".bmp"),
              qzsamples::encode(sample))
        << "regenerate with qzbmp_make_samples " << kExamples;
  }
}

// Every sample as PNG: the kind that fits its source, read back through
// libpng, and the reader's picture once expanded.
TEST(Samples, ConvertToPngOfTheirKindWithThePicturesPixels) {
  // What the PNG header should say of one sample. paletteEntries is 0 where the grey or RGB kind
  // has no palette.
  struct Kind {
    int colorType;
    int bitDepth;
    int paletteEntries;
  };
  // The depth follows the number of colours, not the source's bit count. rle8 and topdown-8bit
  // hold 8-bit indices but only 7 colours: that is too many for 2 bits (4 entries), and PNG has no
  // 3-bit depth, so they become 4-bit. pal-1bit is plain black and white and needs no palette at
  // all. The RGB sources come out with 8 bits a channel, even from 5-bit fields.
  const std::map<std::string, Kind> kinds = {
      {"core-8bit", {PNG_COLOR_TYPE_PALETTE, 8, 256}},
      {"pal-1bit", {PNG_COLOR_TYPE_GRAY, 1, 0}},
      {"pal-2bit", {PNG_COLOR_TYPE_PALETTE, 2, 4}},
      {"pal-4bit", {PNG_COLOR_TYPE_PALETTE, 4, 16}},
      {"pal-8bit", {PNG_COLOR_TYPE_PALETTE, 8, 256}},
      {"rle4", {PNG_COLOR_TYPE_PALETTE, 4, 7}},
      {"rle8", {PNG_COLOR_TYPE_PALETTE, 4, 7}},
      {"topdown-8bit", {PNG_COLOR_TYPE_PALETTE, 4, 7}},
      {"rgb555", {PNG_COLOR_TYPE_RGB, 8, 0}},
      {"rgb565", {PNG_COLOR_TYPE_RGB, 8, 0}},
      {"rgb24", {PNG_COLOR_TYPE_RGB, 8, 0}},
      {"topdown-24bit", {PNG_COLOR_TYPE_RGB, 8, 0}},
      {"rgb32", {PNG_COLOR_TYPE_RGB, 8, 0}},
      {"bitfields32", {PNG_COLOR_TYPE_RGB, 8, 0}},
      {"bitfields32-bgr", {PNG_COLOR_TYPE_RGB, 8, 0}},
  };
  ScratchDir dir;
  for (const qzsamples::Sample& sample : qzsamples::allSamples()) {
    SCOPED_TRACE(sample.name);
    const std::string png = dir.file(sample.name + ".png");
    const RunResult r =
        qzbmp({"convert", kExamples + "/" + sample.name + ".bmp", png});
    // The checks below read the PNG back, so a failed conversion has to end the test here; r.err
    // then shows the tool's reason.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const auto kind = kinds.find(sample.name);
    // Checked before kind is dereferenced. A sample added to the generator without a row in the
    // table above stops here.
    ASSERT_NE(kind, kinds.end()) << "no PNG kind listed for this sample";
    qzhosttest::PngHeader header;
    ASSERT_TRUE(qzhosttest::readPngHeader(png, header));
    EXPECT_EQ(header.colorType, kind->second.colorType);
    EXPECT_EQ(header.bitDepth, kind->second.bitDepth);
    EXPECT_EQ(header.paletteEntries, kind->second.paletteEntries);
    qzhost::RgbaPicture picture;
    ASSERT_TRUE(qzhosttest::readPng(png, picture));
    // The sizes are compared as well as the bytes because the buffer alone does not fix the shape:
    // 47 x 32 and 32 x 47 both take 6016 bytes of RGBA.
    EXPECT_EQ(picture.width, sample.picture.width);
    EXPECT_EQ(picture.height, sample.picture.height);
    EXPECT_EQ(picture.rgba, qzsamples::expectedRgba(sample));
  }
}

// Indices past the palette's end: the PLTE grows to the highest index the
// pixels use (entries past the table are black, as the reader's colour
// map has them), since libpng refuses an index past the PLTE.
TEST(Samples, PaletteGrowsToTheHighestIndexUsed) {
  qztest::BmpOptions o;
  o.bitCount = 8;
  // Three entries, so the valid indices are 0 to 2. Each is written red, green, blue from the high
  // byte down: 0x405060 is read back below as 0x40, 0x50, 0x60.
  o.palette = {0x102030, 0x405060, 0x708090};
  qztest::Picture p(5, 2);
  // Rows of five, top row first: index 200 sits at x 3, y 0, and 17 at x 4, y 1. Both lie past the
  // three entries, but only the higher one sets the palette's size.
  p.pixels = {0, 1, 2, 200, 1, 2, 2, 0, 1, 17};
  ScratchDir dir;
  qzhosttest::writeFile(dir.file("in.bmp"), qztest::buildBmp(o, p));
  const RunResult r = qzbmp({"convert", dir.file("in.bmp"), dir.file("o.png")});
  ASSERT_EQ(r.status, 0) << r.err;
  qzhosttest::PngHeader header;
  ASSERT_TRUE(qzhosttest::readPngHeader(dir.file("o.png"), header));
  EXPECT_EQ(header.colorType, PNG_COLOR_TYPE_PALETTE);
  EXPECT_EQ(header.bitDepth, 8);
  // Indices count from 0, so the highest, 200, needs 201 entries.
  EXPECT_EQ(header.paletteEntries, 201);
  qzhost::RgbaPicture picture;
  ASSERT_TRUE(qzhosttest::readPng(dir.file("o.png"), picture));
  // Index 200 has no entry in the bitmap's table, so it has to come out as opaque black.
  EXPECT_EQ(std::vector<uint8_t>(picture.pixel(3, 0), picture.pixel(3, 0) + 4),
            (std::vector<uint8_t>{0, 0, 0, 255}));
  // Index 1 does have an entry, which shows that growing the palette leaves the given colours in
  // their places.
  EXPECT_EQ(std::vector<uint8_t>(picture.pixel(1, 0), picture.pixel(1, 0) + 4),
            (std::vector<uint8_t>{0x40, 0x50, 0x60, 255}));
}

TEST(Samples, BatchConvertCountsAndWritesEveryFile) {
  ScratchDir dir;
  std::vector<std::string> args = {"convert"};
  std::vector<std::string> want;
  for (const qzsamples::Sample& sample : qzsamples::allSamples()) {
    args.push_back(kExamples + "/" + sample.name + ".bmp");
    want.push_back(sample.name + ".png");
  }
  // The out directory is not made beforehand, so the run also shows that the tool creates it.
  args.insert(args.end(), {"-o", dir.file("out")});
  const RunResult r = qzbmp(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "converted " + std::to_string(want.size()) + ", failed 0\n");
  // Standard error is no terminal here: no progress bar.
  EXPECT_EQ(r.err, "");
  // Inputs are passed in the generator's order, while the directory listing is compared in sorted
  // order.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(qzhosttest::listDir(dir.file("out")), want);
}

TEST(Tool, InfoLines) {
  struct Case {
    std::string sample;
    std::string line;
  } cases[] = {
      {"core-8bit",
       "47 x 32, 8-bit palette (256 entries), UNCOMPRESSED, core header, "
       "bottom-up, 0 x 0 pixels/m (0 x 0 dpi)\n"},
      {"pal-1bit",
       "47 x 32, 1-bit grey (black is zero), UNCOMPRESSED, info header, "
       "bottom-up, 2835 x 2835 pixels/m (72 x 72 dpi)\n"},
      {"rle4",
       "47 x 32, 4-bit palette (7 entries), BI_RLE4, info header, bottom-up, "
       "2835 x 2835 pixels/m (72 x 72 dpi)\n"},
      {"rgb555",
       "47 x 32, 16-bit RGB 5-5-5, UNCOMPRESSED, info header, bottom-up, "
       "2835 x 2835 pixels/m (72 x 72 dpi)\n"},
      {"rgb565",
       "47 x 32, 16-bit RGB 5-6-5, BI_BITFIELDS, info header, "
       "bottom-up, 2835 x 2835 pixels/m (72 x 72 dpi)\n"},
      {"bitfields32-bgr",
       "47 x 32, 32-bit RGB, BI_BITFIELDS (FF/FF00/FF0000), info "
       "header, bottom-up, 2835 x 2835 pixels/m (72 x 72 dpi)\n"},
      {"topdown-24bit",
       "47 x 32, 24-bit RGB, UNCOMPRESSED, info header, top-down, 2835 x "
       "2835 pixels/m (72 x 72 dpi)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    const std::string path = kExamples + "/" + c.sample + ".bmp";
    const RunResult r = qzbmp({"info", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, path + ": " + c.line);
  }
}

// Header kinds, resolution in dpi and a file too short for its pixels,
// on files built for the case.
TEST(Tool, InfoDescribesHeaderKindsAndShortFiles) {
  const qztest::Picture picture = qztest::makePicture(16, 8, 0);
  // Only the header size varies between the cases. The two resolutions differ so that swapped axes
  // would show: 3780 x 0.0254 is 96.012, shown as 96, and 3937 x 0.0254 is 99.9998, shown as 100.
  const auto info = [](uint32_t headerSize) {
    qztest::BmpOptions o;
    o.headerSize = headerSize;
    o.xPelsPerMeter = 3780;
    o.yPelsPerMeter = 3937;
    return o;
  };
  std::vector<uint8_t> cut = qztest::buildBmp(info(40), picture);
  // A row is 16 x 3 = 48 bytes, so this drops three whole rows and 5 bytes of a fourth. A
  // bottom-up file stores its top row last, so the loss is at the top, and the row cut in part
  // counts as missing: rows 1–4.
  cut.resize(cut.size() - 3 * 48 - 5);
  // line may be just the beginning of what is printed; the V5 and OS/2 2.x rows stop before the
  // resolution. The 16-byte header ends after the bit count, so the resolutions set above are not
  // in that file and the tool reports zeros.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string line;
  } cases[] = {
      {"V4", qztest::buildBmp(info(108), picture),
       "16 x 8, 24-bit RGB, UNCOMPRESSED, V4 header, bottom-up, 3780 x 3937 "
       "pixels/m (96 x 100 dpi)"},
      {"V5", qztest::buildBmp(info(124), picture),
       "16 x 8, 24-bit RGB, UNCOMPRESSED, V5 header, bottom-up"},
      {"OS/2 2.x", qztest::buildBmp(info(64), picture),
       "16 x 8, 24-bit RGB, UNCOMPRESSED, OS/2 2.x header, bottom-up"},
      {"OS/2 2.x short", qztest::buildBmp(info(16), picture),
       "16 x 8, 24-bit RGB, UNCOMPRESSED, OS/2 2.x (16 bytes) header, "
       "bottom-up, 0 x 0 pixels/m (0 x 0 dpi)"},
      {"cut", cut,
       "16 x 8, 24-bit RGB, UNCOMPRESSED, info header, bottom-up, 3780 x 3937 "
       "pixels/m (96 x 100 dpi), file too short for its pixels: rows 1–4 "
       "from the top are missing\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.file("in.bmp");
    qzhosttest::writeFile(path, c.bytes);
    const RunResult r = qzbmp({"info", path});
    ASSERT_EQ(r.status, 0) << r.err;
    // A substring test, since some expected lines stop early. Starting it with the path ties the
    // text to this file's own line.
    EXPECT_TRUE(contains(r.out, path + ": " + c.line)) << r.out;
  }
}

TEST(Tool, InfoJson) {
  ScratchDir dir;
  qzhosttest::writeFile(dir.file("junk.bmp"), {'x', 'y', 'z'});
  const RunResult r =
      qzbmp({"info", "--json", kExamples + "/rle8.bmp", dir.file("junk.bmp")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "\"width\": 47, \"height\": 32, \"bitCount\": 8"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "\"compression\": \"BI_RLE8\"")) << r.out;
  EXPECT_TRUE(contains(r.out, "\"colourModel\": \"palette\"")) << r.out;
  EXPECT_TRUE(contains(r.out,
                       "\"error\": \"not a bitmap (no \\\"BM\\\" "
                       "signature)\""))
      << r.out;
  EXPECT_EQ(r.out.front(), '[');
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "]\n");
  // Bit fields by the file's name for them, not the reader's.
  const RunResult fields =
      qzbmp({"info", "--json", kExamples + "/bitfields32.bmp"});
  EXPECT_EQ(fields.status, 0) << fields.err;
  EXPECT_TRUE(contains(fields.out,
                       "\"compression\": \"BI_BITFIELDS\", "
                       "\"compressionCode\": 3"))
      << fields.out;
}

// File names that are not UTF-8 stay JSON: each stray byte as \udcXX
// (what Python's surrogateescape makes of it); UTF-8 names pass unchanged.
TEST(Tool, InfoJsonEscapesNamesThatAreNotUtf8) {
  ScratchDir dir;
  const std::vector<uint8_t> bytes =
      qzhosttest::readFile(kExamples + "/rgb24.bmp");
  const std::string latin1 = dir.file("caf\xE9.bmp");
  // The same letter as valid UTF-8, bytes C3 A9, which pass unchanged. The quotes in the name
  // still have to be escaped or they would end the JSON string.
  const std::string utf8 = dir.file("caf\xC3\xA9 \"q\".bmp");
  qzhosttest::writeFile(latin1, bytes);
  qzhosttest::writeFile(utf8, bytes);
  const RunResult r = qzbmp({"info", "--json", latin1, utf8});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "caf\\udce9.bmp\"")) << r.out;
  EXPECT_TRUE(contains(r.out, "caf\xC3\xA9 \\\"q\\\".bmp\"")) << r.out;
  // The raw byte must not appear beside its escape, or the output would not be valid UTF-8.
  EXPECT_FALSE(contains(r.out, "\xE9.bmp")) << r.out;
  EXPECT_TRUE(contains(r.out, "\"headerKind\": \"info\", \"headerBytes\": 40"))
      << r.out;
}

// A name with control characters stays on its own line in the text
// output, shown escaped.
TEST(Tool, InfoLineEscapesControlCharactersInNames) {
  ScratchDir dir;
  const std::string odd = dir.file("two\nlines\tand\x01.bmp");
  qzhosttest::writeFile(odd, qzhosttest::readFile(kExamples + "/rgb24.bmp"));
  const RunResult r = qzbmp({"info", odd});
  ASSERT_EQ(r.status, 0) << r.err;
  // The one newline allowed is the one that ends the record; a second would mean the name had
  // broken the line.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_TRUE(contains(r.out, "two\\nlines\\tand\\x01.bmp: 47 x 32")) << r.out;
  // The same rule for error messages, tried with a name that does not exist.
  const RunResult bad = qzbmp({"info", dir.file("no\nsuch.bmp")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(contains(bad.err, "no\\nsuch.bmp")) << bad.err;
  EXPECT_FALSE(contains(bad.err, "no\nsuch")) << bad.err;
}

// What a terminal would obey: ESC, C1 controls written as UTF-8 (CSI,
// OSC) and raw bytes 0x80-0xFF.
bool hasTerminalControls(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x1B || (c >= 0x80 && c <= 0x9F))
      return true;
    if (c == 0xC2 && i + 1 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) < 0xA0)
      return true;
  }
  return false;
}

// Hostile names reach no terminal as controls, whichever message or
// output shows them: the input's name, the output names derived from it
// and a linked profile's name, in text lines and in JSON.
TEST(Tool, EveryNameAndStoredTextIsEscaped) {
  ScratchDir dir;
  const std::string stem =
      "e\x1B[2Jv\xC2\x9B"
      "1m\x9B"
      "x\n";
  const std::string in = dir.file(stem + ".bmp");
  qzhosttest::writeFile(in, qzhosttest::readFile(kExamples + "/rgb24.bmp"));
  const std::string outDir = dir.file("out");
  ASSERT_EQ(mkdir(outDir.c_str(), 0700), 0);
  // Left alone (-n) with its output there; then the output clash of two
  // inputs of one stem.
  qzhosttest::writeFile(outDir + "/" + stem + ".png", {1});
  const std::string twin = dir.file("twin");
  ASSERT_EQ(mkdir(twin.c_str(), 0700), 0);
  qzhosttest::writeFile(twin + "/" + stem + ".bmp", qzhosttest::readFile(in));
  // The input under an output's name.
  const std::string alias = dir.file(stem + ".png");
  ASSERT_EQ(link(in.c_str(), alias.c_str()), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {"left alone", {"convert", "-n", in, "-o", outDir}, "left alone (-n)"},
      {"clash",
       {"convert", in, twin + "/" + stem + ".bmp", "-o", outDir},
       "is also the output of"},
      {"output is the input", {"convert", in, alias}, "is the input file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = qzbmp(c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    EXPECT_TRUE(contains(r.err, "e\\x1B[2Jv\\u009B1m\\x9Bx\\n")) << r.err;
    EXPECT_FALSE(hasTerminalControls(r.err)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'),
              std::count(r.err.begin(), r.err.end(), ':') > 0 ? 1 : 0)
        << r.err;
  }

  // A V5 header linking a profile by a hostile name.
  qztest::BmpOptions o;
  o.headerSize = 124;
  o.colourSpaceType = qztest::kColourSpaceLinked;
  const std::string linked =
      "C:\\p\x1B]0;t\x07\xC2\x9D"
      "8;;\x9Bq.icm";
  o.profileData.assign(linked.begin(), linked.end());
  o.profileData.push_back(0);
  const std::string profiled = dir.file("linked.bmp");
  qzhosttest::writeFile(profiled,
                        qztest::buildBmp(o, qztest::makePicture(4, 2, 0)));
  const RunResult line = qzbmp({"info", in, profiled});
  EXPECT_EQ(line.status, 0) << line.err;
  EXPECT_FALSE(hasTerminalControls(line.out)) << line.out;
  EXPECT_TRUE(contains(line.out, "C:\\\\p\\x1B]0;t\\x07\\u009D8;;\\x9Bq.icm"))
      << line.out;
  EXPECT_EQ(std::count(line.out.begin(), line.out.end(), '\n'), 2) << line.out;
  const RunResult json = qzbmp({"info", "--json", in, profiled});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_FALSE(hasTerminalControls(json.out)) << json.out;
  EXPECT_TRUE(contains(json.out, "\\u009d8;;\\udc9bq.icm")) << json.out;
  EXPECT_TRUE(contains(json.out, "v\\u009b1m\\udc9bx\\u000a.bmp")) << json.out;
}

// Outside UTF-8 locales the tool writes ASCII: the toolkit's "×" and "–"
// as "x" and "-", every other byte above 0x7F escaped, JSON with \u
// escapes; in UTF-8 locales they stay as they are.
TEST(Tool, MessagesFollowTheLocalesCharacterSet) {
  ScratchDir dir;
  std::vector<uint8_t> bytes = qzhosttest::readFile(kExamples + "/rgb24.bmp");
  bytes.resize(2000);
  const std::string cut = dir.file("caf\xC3\xA9.bmp");
  qzhosttest::writeFile(cut, bytes);
  const std::string out = dir.file("o.png");
  struct Case {
    const char* locale;
    std::string says;
    std::string json;
  } cases[] = {
      {"C", "caf\\xC3\\xA9.bmp: pixel data ends early", "caf\\u00e9.bmp"},
      {"C.UTF-8", "caf\xC3\xA9.bmp: pixel data ends early", "caf\xC3\xA9.bmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    const std::vector<std::string> env = {std::string("LC_ALL=") + c.locale};
    const RunResult converted =
        qzhosttest::runWithEnv(kTool, {"convert", cut, out}, env);
    EXPECT_EQ(converted.status, 1);
    EXPECT_TRUE(contains(converted.err, c.says)) << converted.err;
    const bool ascii = std::string(c.locale) == "C";
    EXPECT_TRUE(contains(converted.err, ascii ? "rows 1-19" : "rows 1–19"))
        << converted.err;
    const RunResult json =
        qzhosttest::runWithEnv(kTool, {"info", "--json", cut}, env);
    EXPECT_TRUE(contains(json.out, c.json)) << json.out;
    const RunResult big = qzhosttest::runWithEnv(
        kTool, {"info", "--json", kExamples + "/rgb24.bmp", "/nonexistent"},
        env);
    const auto allAscii = [](const std::string& text) {
      return std::all_of(text.begin(), text.end(), [](char ch) {
        return static_cast<unsigned char>(ch) < 0x80;
      });
    };
    if (ascii) {
      for (const std::string* text : {&converted.err, &json.out, &big.out})
        EXPECT_TRUE(allAscii(*text)) << *text;
    } else {
      EXPECT_FALSE(allAscii(converted.err)) << converted.err;
    }
  }
}

// A file another process keeps rewriting, its bit count between 1 and 24
// (the pixels fit 24-bit rows), converts as one of its two versions: never
// a signal, a sanitizer's report or a mixture of the two.
TEST(Tool, AFileRewrittenWhileItConvertsGivesOneOfItsVersions) {
  ScratchDir dir;
  std::vector<uint8_t> bytes =
      qztest::buildBmp(qztest::BmpOptions(), qztest::makePicture(256, 400, 0));
  std::vector<uint8_t> versions[2];
  for (int v = 0; v < 2; ++v) {
    bytes[28] = v == 0 ? 1 : 24;
    const std::string stable = dir.file("v" + std::to_string(v) + ".bmp");
    qzhosttest::writeFile(stable, bytes);
    ASSERT_EQ(qzbmp({"convert", stable, stable + ".png"}).status, 0);
    versions[v] = qzhosttest::readFile(stable + ".png");
  }
  const std::string in = dir.file("f.bmp");
  const std::string out = dir.file("f.png");
  qzhosttest::writeFile(in, bytes);
  const qzhosttest::ByteRewriter rewriter(in, 28, 1, 24);
  ASSERT_TRUE(rewriter.isRunning());
  for (int i = 0; i < 400; ++i) {
    const RunResult r = qzbmp({"convert", in, out});
    EXPECT_EQ(r.status, 0) << "run " << i << "\n" << r.err;
    EXPECT_FALSE(contains(r.err, "Sanitizer")) << r.err;
    const std::vector<uint8_t> png = qzhosttest::readFile(out);
    EXPECT_TRUE(png == versions[0] || png == versions[1]) << "run " << i;
  }
}

// A FIFO as input is read whole first, since the reader seeks.
TEST(Tool, ReadsAFifo) {
  ScratchDir dir;
  const std::string fifo = dir.file("in.bmp");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<uint8_t> bytes =
      qzhosttest::readFile(kExamples + "/rgb565.bmp");
  // Opening a FIFO for writing blocks until someone opens it for reading, and qzbmp() returns only
  // when the tool has ended. Writing from this thread would wait for ever, so a second one feeds
  // the tool.
  std::thread writer([&] { qzhosttest::writeFile(fifo, bytes); });
  const RunResult r = qzbmp({"convert", fifo, dir.file("out.png")});
  // Joined before any ASSERT: those return from the test on failure, and destroying a std::thread
  // that is still joinable terminates the whole program.
  writer.join();
  ASSERT_EQ(r.status, 0) << r.err;
  qzhost::RgbaPicture picture;
  ASSERT_TRUE(qzhosttest::readPng(dir.file("out.png"), picture));
  EXPECT_EQ(picture.height, 32u);
}

// says is the complete message after "qzbmp: FILE: ", without its newline.
struct BadInput {
  const char* name;
  std::vector<uint8_t> bytes;
  std::string says;
};

// Builds the broken files from a good sample. The order matters to other tests:
// PartialToStandardOutputNamesIt takes entry 3, the one with its pixels cut.
std::vector<BadInput> badInputs() {
  const std::vector<uint8_t> good =
      qzhosttest::readFile(kExamples + "/topdown-8bit.bmp");
  // 30 bytes are the 14-byte file header and 16 of the 40 bytes of the bitmap header.
  std::vector<uint8_t> header(good.begin(), good.begin() + 30);
  // The top-down file keeps five whole rows of 48 bytes (47 pixels and
  // padding): its bottom rows are missing.
  const uint32_t offset = good[10] | good[11] << 8;
  // The pixel offset is a little-endian field at byte 10; its low two bytes are enough for a file
  // this small. After the five whole rows come 9 bytes of the sixth, which still counts as
  // missing: 32 - 5 = 27.
  std::vector<uint8_t> pixels(good.begin(), good.begin() + offset + 5 * 48 + 9);
  return {
      {"empty", {}, "not a bitmap (no \"BM\" signature): the file is empty"},
      {"text",
       {'h', 'e', 'l', 'l', 'o', '\n'},
       "not a bitmap (no \"BM\" signature)"},
      {"truncated header", header,
       "header refused: the file ends at byte 30, inside the 40-byte bitmap "
       "header"},
      {"truncated pixels", pixels,
       "pixel data ends early (the file is " + std::to_string(pixels.size()) +
           " bytes, its pixels end at byte " + std::to_string(good.size()) +
           "): the bottom 27 rows of 32 are missing"},
  };
}

TEST(Tool, BadInputsFailCleanly) {
  for (const BadInput& c : badInputs()) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string in = dir.file("in.bmp");
    qzhosttest::writeFile(in, c.bytes);
    // The message has to be the same for each output format, since it is the input that fails.
    for (const char* ext : {"png", "ppm", "pam"}) {
      const std::string out = dir.file(std::string("out.") + ext);
      const RunResult r = qzbmp({"convert", in, out});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "qzbmp: " + in + ": " + c.says + "\n");
      // The input alone remains: neither an output nor a temporary file is left behind. The
      // directory is reused for the next format, so a leftover would show there too.
      EXPECT_EQ(qzhosttest::listDir(dir.path()),
                std::vector<std::string>{"in.bmp"});
    }
    const RunResult info = qzbmp({"info", in});
    // info needs only the headers, so the file with cut pixels succeeds. That case is recognised
    // by its message starting with "pixel"; the others start with "not a bitmap" or "header
    // refused" and expect status 1.
    EXPECT_EQ(info.status, c.says.find("pixel") == 0 ? 0 : 1) << info.err;
  }
}

TEST(Tool, MissingModuleAndFile) {
  ScratchDir dir;
  const std::string out = dir.file("out.png");
  RunResult r = qzbmp({"--module", dir.file("gone.so"), "convert",
                       kExamples + "/rgb24.bmp", out});
  // A module that cannot be loaded gives status 2, as usage errors do; an input that cannot be
  // read gives 1, as in the second half of this test.
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "gone.so: cannot open: No such file")) << r.err;
  EXPECT_FALSE(qzhosttest::exists(out));

  r = qzbmp(
      {"--module", QZBMP_MODULE_PATH, "convert", dir.file("absent.bmp"), out});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "absent.bmp: No such file")) << r.err;
  // This also covers the first run, since both name the same output in this directory.
  EXPECT_TRUE(qzhosttest::listDir(dir.path()).empty());
}

// QZBMP_MODULE chooses the module as in the loader and the Python
// package; --module still wins over it.
TEST(Tool, TheEnvironmentNamesTheModule) {
  ScratchDir dir;
  const std::string in = kExamples + "/rgb24.bmp";
  const std::string gone = dir.file("gone.so");
  RunResult r =
      qzhosttest::runWithEnv(kTool, {"info", in}, {"QZBMP_MODULE=" + gone});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "gone.so: cannot open: No such file")) << r.err;
  EXPECT_TRUE(contains(r.err, "(named by QZBMP_MODULE)")) << r.err;
  r = qzhosttest::runWithEnv(kTool, {"info", in},
                             {"QZBMP_MODULE=" QZBMP_FAKE_NULL_ANALYZER});
  // That module loads and makes no analyzer.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(contains(r.err, "the module made no analyzer")) << r.err;
  r = qzhosttest::runWithEnv(kTool, {"--module", QZBMP_MODULE_PATH, "info", in},
                             {"QZBMP_MODULE=" + gone});
  EXPECT_EQ(r.status, 0) << r.err;
  // Set but empty is not set.
  r = qzhosttest::runWithEnv(kTool, {"info", in}, {"QZBMP_MODULE="});
  EXPECT_EQ(r.status, 0) << r.err;
}

// The toolkit judges the headers with the header unit it was built with:
// a module loaded with --module that answers otherwise is refused with the
// reason, before any row is read, and leaves no output.
TEST(Tool, AModuleThatAnswersOtherwiseThanTheHeadersIsRefused) {
  ScratchDir dir;
  const std::string in = dir.file("in.bmp");
  qzhosttest::writeFile(
      in, qztest::buildBmp(qztest::BmpOptions(), qztest::makePicture(8, 2, 0)));
  const std::string says =
      "qzbmp: " + in +
      ": the reader answers compression \"UNCOMPRESSED\" for headers of "
      "8 × 2 pixels at 24 bits a pixel, compression 0\n";
  RunResult r =
      qzbmp({"--module", QZBMP_FAKE_LYING, "convert", in, dir.file("out.png")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, says);
  EXPECT_EQ(qzhosttest::listDir(dir.path()),
            std::vector<std::string>{"in.bmp"});
  r = qzbmp({"--module", QZBMP_FAKE_LYING, "info", in});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, says);
  // The module built with the toolkit reads the same file.
  r = qzbmp({"--module", QZBMP_MODULE_PATH, "info", in});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Tool, BatchGoesOnPastAFailure) {
  ScratchDir dir;
  // The signature is right, so the failure comes from the length: 3 bytes where the file header
  // takes 14.
  qzhosttest::writeFile(dir.file("bad.bmp"), {'B', 'M', 1});
  // The bad file stands between two good ones, so the second success shows that the batch went on
  // after the failure.
  const RunResult r = qzbmp({"convert", kExamples + "/rle8.bmp",
                             dir.file("bad.bmp"), kExamples + "/rgb24.bmp",
                             "-o", dir.file("out"), "--format", "pam"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "converted 2, failed 1\n");
  EXPECT_TRUE(contains(r.err,
                       "bad.bmp: header refused: the file ends at byte 3, "
                       "inside the 14-byte file header"))
      << r.err;
  EXPECT_EQ(qzhosttest::listDir(dir.file("out")),
            (std::vector<std::string>{"rgb24.pam", "rle8.pam"}));
}

TEST(Tool, StandardInputAndOutput) {
  const std::string in = kExamples + "/pal-4bit.bmp";
  // Standard output has no extension to tell the format by, so --format gives it. The second run
  // writes a.ppm and takes the format from the name.
  const RunResult toStdout = qzbmp({"convert", in, "-", "--format", "ppm"});
  ASSERT_EQ(toStdout.status, 0) << toStdout.err;
  ScratchDir dir;
  const RunResult toFile = qzbmp({"convert", "-", dir.file("a.ppm")}, in);
  ASSERT_EQ(toFile.status, 0) << toFile.err;
  const std::vector<uint8_t> file = qzhosttest::readFile(dir.file("a.ppm"));
  EXPECT_EQ(std::string(file.begin(), file.end()), toStdout.out);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(toStdout.out.rfind("P6\n47 32\n255\n", 0), 0u);
  // The header is 3 + 6 + 4 = 13 bytes and the pixels are 47 x 32 x 3 = 4512, so the whole stream
  // is 4525 bytes and nothing else was printed into it.
  EXPECT_EQ(toStdout.out.size(), 13 + 47 * 32 * 3u);
}

// OUT as users name it: a directory is a usage error that says what to
// use, /dev/stdout redirected to a file is standard output, and a format
// that --format makes other than OUT's name says is written with a word.
TEST(Tool, OutputNamesSayWhatTheyAre) {
  ScratchDir dir;
  const std::string in = kExamples + "/rgb24.bmp";
  const RunResult intoDir = qzbmp({"convert", in, dir.path()});
  EXPECT_EQ(intoDir.status, 2);
  EXPECT_TRUE(contains(intoDir.err, "'" + dir.path() +
                                        "' is a directory (-o DIR converts "
                                        "into one)"))
      << intoDir.err;
  EXPECT_TRUE(qzhosttest::listDir(dir.path()).empty());

  const std::string redirected = dir.file("f");
  const RunResult toStdout =
      qzhosttest::run(kTool, {"convert", in, "/dev/stdout"}, "", redirected);
  EXPECT_EQ(toStdout.status, 0) << toStdout.err;
  const std::vector<uint8_t> png = qzhosttest::readFile(redirected);
  ASSERT_GE(png.size(), 8u);
  EXPECT_EQ(0, std::memcmp(png.data(), "\x89PNG", 4));
  EXPECT_EQ(qzhosttest::listDir(dir.path()), std::vector<std::string>{"f"});

  const std::string out = dir.file("o.png");
  const RunResult other = qzbmp({"convert", "--format", "ppm", in, out});
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.err, "qzbmp: warning: writing PPM to " + out +
                           ", whose name says PNG (--format ppm)\n");
  EXPECT_EQ(qzhosttest::readFile(out).at(0), 'P');
  // Where they agree, nothing is said.
  const RunResult same = qzbmp({"convert", "--format", "png", in, out});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.err, "");
}

// convert --json: one record an input, in input order, valid JSON whatever
// the names hold (spaces, newlines, bytes that are not UTF-8), each status
// and reason; --quiet prints nothing but what failed.
TEST(Tool, ConvertJsonRecordsEveryInput) {
  ScratchDir dir;
  const std::vector<uint8_t> good =
      qzhosttest::readFile(kExamples + "/rgb24.bmp");
  std::vector<uint8_t> cut = good;
  cut.resize(3000);
  const std::string spaced = dir.file("a b.bmp");
  const std::string lined = dir.file("new\nline.bmp");
  const std::string latin1 = dir.file("caf\xE9.bmp");
  const std::string junk = dir.file("junk.bmp");
  const std::string cutName = dir.file("cut.bmp");
  const std::string kept = dir.file("kept.bmp");
  for (const std::string* name : {&spaced, &lined, &latin1, &kept})
    qzhosttest::writeFile(*name, good);
  qzhosttest::writeFile(junk, {'x', 'y', 'z'});
  qzhosttest::writeFile(cutName, cut);
  const std::string out = dir.file("out");
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  qzhosttest::writeFile(out + "/kept.png", {1});
  const RunResult r = qzbmp({"convert", "--json", "-n", "--partial", "-o", out,
                             spaced, lined, latin1, junk, cutName, kept});
  EXPECT_EQ(r.status, 1) << r.err;
  qzhosttest::writeFile(dir.file("records.json"),
                        std::vector<uint8_t>(r.out.begin(), r.out.end()));
  // Python reads it back: every name, through surrogateescape, is the
  // bytes given (argv reaches Python the same way); reasons only where
  // something was not converted.
  const std::string png = out + "/";
  const RunResult parsed = qzhosttest::run(
      "/usr/bin/python3",
      {"-c",
       "import json, os, sys\n"
       "records = json.load(open(sys.argv[1]))\n"
       "w = sys.argv[2:]\n"
       "want = [(os.fsencode(w[i]), os.fsencode(w[i + 1]), w[i + 2],\n"
       "         w[i + 2] == 'converted') for i in range(0, len(w), 3)]\n"
       "got = [(os.fsencode(r['input']), os.fsencode(r['output']),\n"
       "        r['status'], r['reason'] is None) for r in records]\n"
       "print('same' if got == want else repr(got) + ' != ' + repr(want))\n",
       dir.file("records.json"),
       spaced,
       png + "a b.png",
       "converted",
       lined,
       png + "new\nline.png",
       "converted",
       latin1,
       png + "caf\xE9.png",
       "converted",
       junk,
       png + "junk.png",
       "failed",
       cutName,
       png + "cut.png",
       "partial",
       kept,
       png + "kept.png",
       "left alone"});
  ASSERT_EQ(parsed.status, 0) << parsed.err << r.out;
  EXPECT_EQ(parsed.out, "same\n") << r.out;
  EXPECT_FALSE(contains(r.out, "converted 3")) << r.out;

  const RunResult quiet =
      qzbmp({"convert", "-q", "-o", dir.file("quiet"), spaced, junk});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.out, "");
  EXPECT_TRUE(contains(quiet.err, "junk.bmp: not a bitmap")) << quiet.err;
}

// --help after a command describes that command; alone, both.
TEST(Tool, HelpOfOneCommandIsThatCommands) {
  const std::string full = qzbmp({"--help"}).out;
  const std::string info = qzbmp({"info", "--help"}).out;
  const std::string convert = qzbmp({"--module", "x", "convert", "--help"}).out;
  struct Case {
    const char* what;
    bool inInfo;
    bool inConvert;
  } cases[] = {
      {"  --json ", true, true},
      {"  -q, --quiet", false, true},
      {"  --format FMT", false, true},
      {"  --partial ", false, true},
      {"  --module PATH", true, true},
      {"usage: qzbmp [--module PATH] info", true, false},
      {"PNG kinds:", false, true},
      {"Exit status:", true, true},
      {"qzbmp [--module PATH] convert", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(contains(full, c.what));
    EXPECT_EQ(contains(info, c.what), c.inInfo) << info;
    EXPECT_EQ(contains(convert, c.what), c.inConvert) << convert;
  }
  EXPECT_LT(info.size(), full.size() / 2);
}

TEST(Tool, HelpVersionAndUsageErrors) {
  RunResult r = qzbmp({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "qzbmp 8.0.0.0\nBMP Reader DLL 8.0.0.0\n");
  r = qzbmp({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, "usage: qzbmp")) << r.out;
  // Every row is refused while the arguments are read, so a.bmp and the other names need not
  // exist. A file that failed to open would give status 1, not 2.
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{}, "no command given"},
      {{"paint", "a.bmp"}, "unknown command 'paint'"},
      {{"info"}, "info needs at least one FILE"},
      {{"convert", "a.bmp"}, "convert takes IN and OUT"},
      {{"convert", "a.bmp", "b.gif"}, "cannot tell the output format"},
      {{"convert", "a.bmp", "b.png", "--format", "tiff"}, "unknown format"},
      {{"info", "--frobnicate", "a.bmp"}, "unknown option '--frobnicate'"},
      {{"info", "a.bmp", "--module"}, "--module needs a PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    r = qzbmp(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// ------------------------------------------------ bounded reads of pipes

const std::string kModulePath = QZBMP_MODULE_PATH;

// A shell line run by bash; the tool is "$Q".
RunResult shell(const std::string& line, const std::string& stdoutPath = "") {
  // The tool's path travels in the environment, so bash never parses it; lines have to write "$Q"
  // in double quotes to keep it one word. Bash is named outright because some lines use
  // PIPESTATUS, which plain sh lacks.
  return qzhosttest::runWithEnv("/bin/bash", {"-c", line}, {"Q=" + kTool}, "",
                                stdoutPath);
}

// Makes one shell word of a path. Inside single quotes only the quote itself is special: it closes
// the string, adds an escaped quote and opens the string again, so it's becomes 'it'\''s'.
std::string quoted(const std::string& path) {
  std::string out = "'";
  for (const char c : path)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// info needs the headers only: of a device or an endless pipe it reads
// 1 MiB, and says the length went unchecked. A memory limit makes the old
// unbounded read fail instead of filling the machine.
TEST(Limits, InfoReadsAPipeOrDeviceOnlySoFar) {
  ScratchDir dir;
  const std::string good = kExamples + "/rgb24.bmp";
  // out is compared exactly and err only searched for. The three inputs fail or pass at successive
  // stages: no signature, a signature with a header of zeros, and a whole bitmap followed by data
  // that never ends.
  struct Case {
    const char* name;
    std::string line;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"device", "\"$Q\" info /dev/zero", 1, "",
       "/dev/zero: not a bitmap (no \"BM\" signature)"},
      {"BM and zeros", "(printf BM; cat /dev/zero) | \"$Q\" info -", 1, "",
       "(standard input): header refused"},
      {"bitmap and zeros",
       "(cat " + quoted(good) + "; cat /dev/zero) | \"$Q\" info -", 0,
       "(standard input): 47 x 32, 24-bit RGB, UNCOMPRESSED, info header, "
       "bottom-up, 2835 x 2835 pixels/m (72 x 72 dpi), length not known (a "
       "pipe or device read in part), not checked against the pixels\n",
       ""},
  };
  // The sanitizers' runtime reserves more address space than any limit
  // that would stop a runaway read: their builds run unlimited.
  const std::string limit =
      qzhosttest::underSanitizer() ? "" : "ulimit -v 2000000; ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A pipeline's status is that of its last command, here the tool. That cat is killed when the
    // tool stops reading does not affect it.
    const RunResult r = shell(limit + c.line);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    if (!qzhosttest::underSanitizer()) {
      // A second run of the same line, for its memory. Q is set inside the line here instead of in
      // the environment. ulimit -v counts KiB, so the limit is about 1.9 GiB of address space.
      const long peak = qzhosttest::peakRssKib(
          "/bin/bash",
          {"-c", "ulimit -v 2000000; Q=" + quoted(kTool) + "; " + c.line});
      // Without this, a measurement that failed and gave zero or less would pass the upper bound.
      ASSERT_GT(peak, 0);
      // The bound is 64 MiB. A reader that holds 1 MiB stays well below it, while one that kept
      // all of the endless pipe would pass it quickly.
      EXPECT_LT(peak, 64 * 1024) << "KiB at peak";
    }
  }
  // The JSON says the same: no length, no verdict on cut rows.
  const RunResult json = shell("(cat " + quoted(good) +
                               "; head -c 2000000 /dev/zero) | \"$Q\" info "
                               "--json -");
  // The 2,000,000 zero bytes after the bitmap are more than 1 MiB (1,048,576), so the tool stops
  // reading before the end, yet the pipe does end and the line cannot hang.
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(contains(json.out, "\"fileBytes\": null")) << json.out;
  EXPECT_TRUE(contains(json.out, "\"pixelsCut\": null")) << json.out;
  // A pipe that ends within the 1 MiB is read whole and checked.
  const RunResult small = shell("cat " + quoted(good) + " | \"$Q\" info -");
  // rgb24 is 32 rows of 144 bytes, 4608 bytes of pixels and a short header, so this pipe ends long
  // before the 1 MiB mark and its length is known.
  ASSERT_EQ(small.status, 0) << small.err;
  EXPECT_FALSE(contains(small.out, "length not known")) << small.out;
}

// convert holds a pipe whole, up to --max-input-bytes; past it, or out of
// memory first, it fails with a message and status 1, never an abort.
TEST(Limits, ConvertFromAnEndlessPipeStopsWithAMessage) {
  ScratchDir dir;
  // Run-length data shows its end only when decoded: such a pipe is held
  // to its end, up to the cap.
  const std::string good = quoted(kExamples + "/rle8.bmp");
  const std::string out = quoted(dir.file("out.png"));
  struct Case {
    const char* name;
    std::string options;
    std::string says;
  } cases[] = {
      {"cap", "--max-input-bytes 16M",
       "qzbmp: (standard input): standard input is longer than 16 MiB, the "
       "most convert holds of a pipe or device (--max-input-bytes raises "
       "it)\n"},
      {"cap with =", "--max-input-bytes=300K",
       "qzbmp: (standard input): standard input is longer than 300 KiB"},
      {"memory", "",
       "qzbmp: (standard input): not enough memory to hold "
       "standard input ("},
  };
  const bool sanitized = qzhosttest::underSanitizer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Running out of memory needs an address-space limit, which the
    // sanitizers' runtime cannot start under.
    if (sanitized && c.options.empty())
      continue;
    const RunResult r = shell(
        std::string(sanitized ? "" : "ulimit -v 1000000; ") + "(cat " + good +
        "; cat /dev/zero) | \"$Q\" convert -j 1 " + c.options + " - " + out);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(qzhosttest::listDir(dir.path()).empty());
  }
  // Within the cap the picture converts, and so does a pipe exactly as
  // long as the cap; one byte more is longer.
  const RunResult fits =
      shell("cat " + good + " | \"$Q\" convert --max-input-bytes 1M - " + out);
  EXPECT_EQ(fits.status, 0) << fits.err;
  qzhost::RgbaPicture picture;
  EXPECT_TRUE(qzhosttest::readPng(dir.file("out.png"), picture));
  const size_t goodBytes = qzhosttest::readFile(kExamples + "/rle8.bmp").size();
  for (const size_t cap : {goodBytes, goodBytes - 1}) {
    SCOPED_TRACE("cap " + std::to_string(cap));
    const RunResult r =
        shell("cat " + good + " | \"$Q\" convert " + "--max-input-bytes " +
              std::to_string(cap) + " - " + out);
    EXPECT_EQ(r.status, cap == goodBytes ? 0 : 1) << r.err;
  }
  const RunResult bad =
      qzbmp({"convert", "--max-input-bytes", "0", "-", "x.png"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(contains(bad.err, "--max-input-bytes takes a number of bytes"))
      << bad.err;
}

// A pipe or device that is no bitmap is refused from its first two bytes,
// holding nothing more: /dev/zero at once and in little memory. Standard
// input that is a regular file is read as a file, its length known
// however long it is; a pipe of the same bytes still says it is not.
TEST(Limits, PipesAndDevicesAreJudgedByTheirFirstBytes) {
  ScratchDir dir;
  const std::string out = dir.file("z.png");
  const RunResult zero = qzbmp({"convert", "/dev/zero", out});
  EXPECT_EQ(zero.status, 1);
  EXPECT_EQ(zero.err, "qzbmp: /dev/zero: not a bitmap (no \"BM\" signature)\n");
  EXPECT_FALSE(qzhosttest::exists(out));
  if (!qzhosttest::underSanitizer()) {
    const long kib =
        qzhosttest::peakRssKib(kTool, {"convert", "/dev/zero", out});
    EXPECT_GT(kib, 0);
    EXPECT_LT(kib, 64 * 1024);
  }
  const RunResult endless =
      shell("cat /dev/zero | \"$Q\" convert - " + quoted(out));
  EXPECT_EQ(endless.status, 1);
  EXPECT_EQ(endless.err,
            "qzbmp: (standard input): not a bitmap (no \"BM\" signature)\n");

  // 1.5 MiB: more than info holds of a pipe.
  const std::string big = dir.file("big.bmp");
  qzhosttest::writeFile(big,
                        qztest::buildBmp(qztest::BmpOptions(),
                                         qztest::makePicture(1024, 512, 0)));
  const RunResult file = qzbmp({"info", "-"}, big);
  EXPECT_EQ(file.status, 0) << file.err;
  EXPECT_TRUE(contains(file.out, "(standard input): 1024 x 512")) << file.out;
  EXPECT_FALSE(contains(file.out, "length not known")) << file.out;
  const RunResult piped = shell("cat " + quoted(big) + " | \"$Q\" info -");
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(contains(piped.out, "length not known")) << piped.out;
  const RunResult converted = qzbmp({"convert", "-", out}, big);
  EXPECT_EQ(converted.status, 0) << converted.err;
  qzhost::RgbaPicture picture;
  ASSERT_TRUE(qzhosttest::readPng(out, picture));
  EXPECT_EQ(picture.width, 1024u);
}

// A picture whose headers say where its bytes end is held that far from a
// pipe and no further: endless bytes after it cost nothing, under an
// address-space limit too; cut short, it is a file cut short.
TEST(Limits, APipeIsHeldAsFarAsItsHeadersSay) {
  ScratchDir dir;
  const std::string out = dir.file("out.png");
  const bool sanitized = qzhosttest::underSanitizer();
  for (const char* name : {"rgb24.bmp", "pal-8bit.bmp", "bitfields32.bmp"}) {
    SCOPED_TRACE(name);
    const std::string in = quoted(kExamples + "/" + name);
    const RunResult endless =
        shell(std::string(sanitized ? "" : "ulimit -v 1000000; ") + "(cat " +
              in + "; cat /dev/zero) | \"$Q\" convert -j 1 - " + quoted(out));
    EXPECT_EQ(endless.status, 0) << endless.err;
    const RunResult file =
        qzbmp({"convert", kExamples + "/" + name, dir.file("file.png")});
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(qzhosttest::readFile(out),
              qzhosttest::readFile(dir.file("file.png")));
  }
  // A V5 header whose embedded profile follows the pixels: held to the
  // profile's end.
  qztest::BmpOptions o;
  o.headerSize = 124;
  o.colourSpaceType = qztest::kColourSpaceEmbedded;
  o.profileData.assign(3000, 0x5A);
  const std::string profiled = dir.file("profiled.bmp");
  qzhosttest::writeFile(profiled,
                        qztest::buildBmp(o, qztest::makePicture(40, 30, 0)));
  const RunResult viaPipe = shell("(cat " + quoted(profiled) +
                                  "; head -c 100000 /dev/zero) | \"$Q\" "
                                  "convert - " +
                                  quoted(out));
  EXPECT_EQ(viaPipe.status, 0) << viaPipe.err;
  EXPECT_EQ(viaPipe.err, "");
  ASSERT_EQ(qzbmp({"convert", profiled, dir.file("file.png")}).status, 0);
  const std::vector<uint8_t> png = qzhosttest::readFile(out);
  EXPECT_EQ(png, qzhosttest::readFile(dir.file("file.png")));
  EXPECT_NE(std::string(png.begin(), png.end()).find("iCCP"),
            std::string::npos);
  const RunResult cut =
      shell("head -c 3000 " + quoted(kExamples + "/rgb24.bmp") +
            " | \"$Q\" convert - " + quoted(out));
  EXPECT_EQ(cut.status, 1);
  EXPECT_TRUE(contains(cut.err, "pixel data ends early")) << cut.err;
}

// --files-from takes the inputs from a list, one a line or NUL-separated
// with -0 (find -print0), from a file or standard input, under the same
// rules as names given on the command line.
TEST(Tool, FilesFromAListConvertAsNamedOnes) {
  ScratchDir dir;
  const std::vector<uint8_t> good =
      qzhosttest::readFile(kExamples + "/rgb24.bmp");
  std::vector<std::string> names;
  for (const char* sub : {"a", "a/b", "a/b/c"}) {
    ASSERT_EQ(mkdir(dir.file(sub).c_str(), 0700), 0);
    for (const char* leaf : {"one.bmp", "new\nline.bmp"}) {
      names.push_back(dir.file(std::string(sub) + "/" + sub[0] +
                               std::to_string(names.size()) + leaf));
      qzhosttest::writeFile(names.back(), good);
    }
  }
  std::vector<std::string> args = {"convert", "-o", dir.file("named")};
  args.insert(args.end(), names.begin(), names.end());
  ASSERT_EQ(qzbmp(args).status, 0);
  const std::vector<std::string> want = qzhosttest::listDir(dir.file("named"));
  ASSERT_EQ(want.size(), names.size());

  const RunResult found =
      shell("find " + quoted(dir.file("a")) +
            " -name '*.bmp' -print0 | \"$Q\" convert --files-from - -0 -o " +
            quoted(dir.file("found")));
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out, "converted 6, failed 0\n");
  EXPECT_EQ(qzhosttest::listDir(dir.file("found")), want);
  for (const std::string& name : want)
    EXPECT_EQ(qzhosttest::readFile(dir.file("found/" + name)),
              qzhosttest::readFile(dir.file("named/" + name)));

  // One a line: the names without newlines, from a file, with one more
  // given on the command line.
  std::string lines = "\n";
  for (const std::string& name : names)
    if (name.find('\n') == std::string::npos)
      lines += name + "\n\n";
  qzhosttest::writeFile(dir.file("list"),
                        std::vector<uint8_t>(lines.begin(), lines.end()));
  const RunResult listed = qzbmp({"convert", "--files-from", dir.file("list"),
                                  "-o", dir.file("listed"), names[1]});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "converted 4, failed 0\n");

  struct Refusal {
    std::vector<std::string> args;
    const char* says;
  } refusals[] = {
      {{"convert", "--files-from", dir.file("list"), names[0], "x.png"},
       "qzbmp: --files-from needs -o DIR\n"},
      {{"convert", "-0", "-o", dir.file("x"), names[0]},
       "qzbmp: -0 goes with --files-from\n"},
      {{"convert", "--files-from", "-", "-o", dir.file("x"), "-"},
       "qzbmp: standard input holds the list: '-' cannot be an input too\n"},
      {{"convert", "--files-from", dir.file("no-list"), "-o", dir.file("x")},
       "cannot read the list "},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.says);
    const RunResult got = qzbmp(r.args);
    EXPECT_EQ(got.status, 2);
    EXPECT_TRUE(contains(got.err, r.says)) << got.err;
  }
  EXPECT_FALSE(qzhosttest::exists(dir.file("x")));
}

// -r: a 3-level tree of 1,000 bitmaps converts into the same tree under
// -o (other files and a symlinked directory left out), and the same
// files come out of find's NUL-separated names through --files-from.
TEST(Tool, RecursiveConvertKeepsTheTree) {
  ScratchDir dir;
  const std::vector<uint8_t> bytes =
      qztest::buildBmp(qztest::BmpOptions(), qztest::makePicture(4, 3, 0));
  const std::string tree = dir.file("tree");
  std::vector<std::string> want;
  for (int a = 0; a < 10; ++a) {
    for (int b = 0; b < 10; ++b) {
      const std::string folder =
          "d" + std::to_string(a) + "/e" + std::to_string(b);
      ASSERT_EQ(
          qzhosttest::run("/bin/mkdir", {"-p", tree + "/" + folder}).status, 0);
      for (int c = 0; c < 10; ++c) {
        const std::string stem = folder + "/f" + std::to_string(c);
        qzhosttest::writeFile(tree + "/" + stem + (c == 9 ? ".BMP" : ".bmp"),
                              bytes);
        want.push_back(stem + ".png");
      }
      qzhosttest::writeFile(tree + "/" + folder + "/notes.txt", {'n'});
    }
  }
  ASSERT_EQ(symlink("..", (tree + "/d0/loop").c_str()), 0);
  std::sort(want.begin(), want.end());
  const auto filesUnder = [](const std::string& top) {
    const RunResult found = qzhosttest::run(
        "/usr/bin/find", {top, "-type", "f", "-printf", "%P\\n"});
    std::vector<std::string> names;
    std::istringstream lines(found.out);
    std::string line;
    while (std::getline(lines, line))
      names.push_back(line);
    std::sort(names.begin(), names.end());
    return names;
  };
  const RunResult r = qzbmp({"convert", "-r", tree, "-o", dir.file("out")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "converted 1000, failed 0\n");
  EXPECT_EQ(filesUnder(dir.file("out")), want);
  const RunResult viaFind = shell(
      "cd " + quoted(tree) +
      " && find . -iname '*.bmp' -print0 | \"$Q\" convert -r --files-from - "
      "-0 -o " +
      quoted(dir.file("found")));
  EXPECT_EQ(viaFind.status, 0) << viaFind.err;
  EXPECT_EQ(viaFind.out, "converted 1000, failed 0\n");
  EXPECT_EQ(filesUnder(dir.file("found")), want);
  for (const std::string& name : {want.front(), want.back()})
    EXPECT_EQ(qzhosttest::readFile(dir.file("found/" + name)),
              qzhosttest::readFile(dir.file("out/" + name)));
  const RunResult without = qzbmp({"convert", tree, "-o", dir.file("x")});
  EXPECT_EQ(without.status, 1);
  EXPECT_TRUE(contains(without.err, "is a directory")) << without.err;
  const RunResult noDir = qzbmp({"convert", "-r", tree});
  EXPECT_EQ(noDir.status, 2);
  EXPECT_EQ(noDir.err, "qzbmp: -r needs -o DIR\nTry 'qzbmp --help'.\n");
}

// ---------------------------------------------------------- standard output

// A big 24-bit picture: its PPM is far more than a pipe holds.
std::string writeBigBitmap(const ScratchDir& dir) {
  // The default options write 24 bits a pixel: 1500 x 3 = 4500 bytes a row, which needs no
  // padding, and 4.5 million bytes in all. A Linux pipe holds 64 KiB by default, so the tool is
  // still writing when its reader goes away.
  const std::string path = dir.file("big.bmp");
  qztest::BmpOptions o;
  qzhosttest::writeFile(
      path, qztest::buildBmp(o, qztest::makePicture(1500, 1000, 24)));
  return path;
}

TEST(StandardOutput, AFailedWriteIsReportedOnceWithItsReason) {
  // Writes to /dev/full fail with "No space left on device". The exact comparison below also shows
  // that the message is printed only once, however many writes or flushes fail.
  const RunResult r = qzhosttest::run(kTool, {"convert", "-", "-"},
                                      kExamples + "/rgb24.bmp", "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "qzbmp: (standard input): standard output: write failed: No space "
            "left on device\n");
}

// With SIGPIPE at its default, a reader that stops early gives status 1
// and one message, as for any failed write.
TEST(StandardOutput, AClosedPipeGivesStatusOne) {
  ScratchDir dir;
  const std::string big = quoted(writeBigBitmap(dir));
  for (const char* format : {"ppm", "png"}) {
    SCOPED_TRACE(format);
    // An ignored SIGPIPE is inherited through exec, so env sets it back to its default whatever
    // the test runner does. Level 0 stores the PNG uncompressed, which keeps it larger than the
    // pipe. $? would give the status of head, so the tool's own is taken from PIPESTATUS; it is
    // the only thing that reaches standard output.
    const RunResult r =
        shell("env --default-signal=PIPE \"$Q\" convert --level 0 --format " +
              std::string(format) + " " + big +
              " - | head -c 10 >/dev/null; echo \"${PIPESTATUS[0]}\"");
    EXPECT_EQ(r.out, "1\n");
    EXPECT_TRUE(contains(r.err, "standard output: write failed: Broken pipe"))
        << r.err;
  }
  // info into a pipe whose reader is gone before the first write.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Closed before the fork, so no process holds the read end. If the child inherited a copy, its
  // first write would succeed and the case would test nothing.
  close(fds[0]);
  const pid_t pid = fork();
  // The child points standard output at the broken pipe and silences standard error, then becomes
  // the tool. SIGPIPE is reset here because an ignored signal would stay ignored across exec.
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    dup2(fds[1], STDOUT_FILENO);
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDERR_FILENO);
    const std::string path = kExamples + "/rgb24.bmp";
    execl(kTool.c_str(), kTool.c_str(), "info", path.c_str(),
          static_cast<char*>(nullptr));
    // Reached only if exec fails. _exit skips the exit handlers and buffers copied from the test
    // program, and 127 differs from the expected 1, so the failure shows.
    _exit(127);
  }
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Death by SIGPIPE would count as signalled, not exited. The exit code checked next has a
  // meaning only if this holds.
  EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(StandardOutput, PartialToStandardOutputNamesIt) {
  ScratchDir dir;
  const std::string in = dir.file("cut.bmp");
  // Entry 3 is the file with its pixels cut after five rows and 9 bytes.
  qzhosttest::writeFile(in, badInputs()[3].bytes);
  const RunResult r = qzhosttest::run(
      kTool, {"convert", "--partial", in, "-", "--format", "ppm"}, "",
      dir.file("out.ppm"));
  // --partial still writes the picture, but the loss is reported in the exit status.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "(written to standard output as zero samples)"))
      << r.err;
  // The input is a named file, so the message may mention standard output only.
  EXPECT_FALSE(contains(r.err, "standard input")) << r.err;
}

// ------------------------------------------------------ messages, options

// Each 32-bit product of the layout that can wrap is named.
TEST(Messages, LayoutOverflowsSayWhichProduct) {
  // The limit is 2^32 each time, and every row passes the steps before its own. 600000000 pixels
  // of 4 bits are 2.4 Gbit as stored but 4.8 Gbit at 8 bits. 65536 pixels of 24 bits are 196608
  // bytes a row, and 65536 such rows make 12 GiB. 1073741823 rows of 4 bytes are 4294967292, just
  // under the limit; adding the 1078 bytes before them (14 + 40 + 256 x 4) gives 4294968370.
  struct Case {
    const char* name;
    uint16_t bitCount;
    uint32_t width;
    uint32_t height;
    std::string says;
  } cases[] = {
      {"stored row", 8, 2147483647u, 1,
       "declares 2147483647 × 1 pixels of 8 bits: a row of 2147483647 pixels "
       "is 17179869176 bits, over the 4 Gibit a row can hold"},
      {"expanded row", 4, 600000000u, 1,
       "declares 600000000 × 1 pixels of 4 bits: a row read as 8-bit pixels "
       "is 4800000000 bits, over the 4 Gibit a row can hold"},
      {"rows", 24, 65536, 65536,
       "declares 65536 × 65536 pixels of 24 bits, over 4 GiB of pixel data"},
      {"end", 8, 4, 1073741823u,
       "declares 4 × 1073741823 pixels of 8 bits: the pixel data from byte "
       "1078 ends at byte 4294968370, past the 4 GiB a bitmap can address"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qztest::BmpOptions o;
    o.bitCount = c.bitCount;
    // Only the header claims the huge size; the pixels written are those of a 4 x 2 picture, so
    // the file stays tiny. The refusal therefore has to come from the arithmetic, not from reading
    // or allocating.
    o.storedWidth = c.width;
    o.storedHeight = c.height;
    const std::string path = dir.file("big.bmp");
    qzhosttest::writeFile(path,
                          qztest::buildBmp(o, qztest::makePicture(4, 2, 0)));
    const RunResult r = qzbmp({"info", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qzbmp: " + path + ": header refused: " + c.says + "\n");
  }
}

// A bare --module name of a file in the current directory is that file,
// not a library for dlopen to search for.
TEST(Options, ModuleByABareFileName) {
  // The module's path has to contain a slash: it is split at the last one into the directory to
  // enter and the bare name to pass.
  const size_t slash = kModulePath.rfind('/');
  const std::string moduleDir = kModulePath.substr(0, slash);
  const std::string file = kModulePath.substr(slash + 1);
  // The cd happens in the child shell, so the test program keeps its own working directory and
  // other relative paths are not affected.
  const RunResult r = shell("cd " + quoted(moduleDir) + " && \"$Q\" --module " +
                            file + " info " + quoted(kExamples + "/rgb24.bmp"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "47 x 32")) << r.out;
}

// Every option that takes a value takes it after '=' too.
TEST(Options, EveryValueMayFollowAnEqualsSign) {
  ScratchDir dir;
  const std::string in = kExamples + "/rgb24.bmp";
  // written is relative to the scratch directory. The last row gives the short forms, whose value
  // follows the letter directly, as in -j3. Where no format is named, the output directory cases
  // get PNG.
  struct Case {
    std::vector<std::string> args;
    std::string written;
  } cases[] = {
      {{"convert", in, "--output-dir=" + dir.file("od")}, "od/rgb24.png"},
      {{"convert", in, "-o", dir.file("o2"), "--format=ppm"}, "o2/rgb24.ppm"},
      {{"--module=" + kModulePath, "convert", "--level=1", "--jobs=2",
        "--max-input-bytes=1G", in, dir.file("a.pam")},
       "a.pam"},
      {{"convert", "-j3", "-o" + dir.file("o3"), in}, "o3/rgb24.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    const RunResult r = qzbmp(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(qzhosttest::exists(dir.file(c.written)));
  }
}

// Options of one command are refused with the other, as usage errors.
TEST(Options, OptionsOfTheOtherCommandAreRefused) {
  const std::string in = kExamples + "/rgb24.bmp";
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"info", "--format", "ppm", in}, "--format belongs to convert"},
      {{"info", "--format=ppm", in}, "--format belongs to convert"},
      {{"info", "--max-input-bytes", "1M", in},
       "--max-input-bytes belongs to convert"},
      {{"info", "-o", "d", in}, "-o belongs to convert"},
      {{"info", "--output-dir=d", in}, "--output-dir belongs to convert"},
      {{"info", "-n", in}, "-n belongs to convert"},
      {{"info", "--partial", in}, "--partial belongs to convert"},
      {{"info", "-j", "2", in}, "-j belongs to convert"},
      {{"info", "--level", "3", in}, "--level belongs to convert"},
      {{"info", "-q", in}, "-q belongs to convert"},
      {{"convert", "--json", in, "-"},
       "--json writes to standard output: OUT - cannot go there too"},
      {{"info", "--json=yes", in}, "--json takes no value"},
      {{"convert", "-nx", in, "x.png"}, "unknown option '-nx'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const RunResult r = qzbmp(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "qzbmp: " + c.says + "\nTry 'qzbmp --help'.\n");
    EXPECT_EQ(r.out, "");
  }
}

// The progress bar (standard error a terminal) shows names escaped.
TEST(Options, ProgressBarEscapesNames) {
  ScratchDir dir;
  // The name holds a newline, which would break the bar, and the terminal sequence ESC [31m, which
  // would turn the text after it red.
  const std::string odd = dir.file("x\n\033[31mred.bmp");
  qzhosttest::writeFile(odd, qzhosttest::readFile(kExamples + "/rgb24.bmp"));
  qzhosttest::writeFile(dir.file("b.bmp"),
                        qzhosttest::readFile(kExamples + "/rgb24.bmp"));
  // script gives the tool a terminal; names travel in the environment.
  const RunResult r = qzhosttest::runWithEnv(
      "/bin/bash",
      {"-c",
       "script -qec '\"$Q\" convert -j 1 \"$A\" \"$B\" -o \"$D\"' /dev/null"},
      {"Q=" + kTool, "A=" + dir.file("b.bmp"), "B=" + odd,
       "D=" + dir.file("out")});
  // script passes on the tool's status because of -e. What the tool writes to its terminal,
  // standard error included, comes out on script's standard output, so the bar is looked for in
  // r.out.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "x\\n\\x1B[31mred.bmp")) << r.out;
  // The raw sequence must not get through; the escaped form checked above is plain text to a
  // terminal.
  EXPECT_FALSE(contains(r.out, "\033[31m")) << r.out;
  EXPECT_TRUE(contains(r.out, "[##############################] 2/2")) << r.out;
}

// Ctrl-C in a batch ends the progress line before the tool exits, so the
// shell's prompt does not land after the bar.
TEST(Options, AnInterruptedBatchEndsTheProgressLine) {
  ScratchDir dir;
  const std::string big = dir.file("big.bmp");
  qzhosttest::writeFile(big,
                        qztest::buildBmp(qztest::BmpOptions(),
                                         qztest::makePicture(2048, 2048, 0)));
  std::string inputs;
  for (int i = 0; i < 40; ++i) {
    const std::string name = dir.file("in" + std::to_string(i) + ".bmp");
    ASSERT_EQ(symlink(big.c_str(), name.c_str()), 0);
    inputs += " " + quoted(name);
  }
  const RunResult r = qzhosttest::runWithEnv(
      "/bin/bash",
      // Job control, so the background tool does not start with SIGINT
      // ignored, as a shell without it starts background commands.
      {"-c", "script -qec 'set -m; \"$Q\" convert -j 1 --level 9" + inputs +
                 " -o \"$D\" & p=$!; sleep 1; kill -INT $p; wait $p; "
                 "echo \"ended $?\"' /dev/null"},
      {"Q=" + kTool, "D=" + dir.file("out")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The bar's last line ends before anything the shell writes after the
  // tool's end (its job notice, if any, or the echo).
  const size_t ended = r.out.rfind("ended 130");
  ASSERT_NE(ended, std::string::npos) << r.out;
  const size_t bar = r.out.rfind("] ", ended);
  ASSERT_NE(bar, std::string::npos) << r.out;
  const std::string lastLine = r.out.substr(bar, r.out.find('\n', bar) - bar);
  EXPECT_FALSE(contains(lastLine, "ended")) << lastLine;
  EXPECT_FALSE(contains(lastLine, "[1]")) << lastLine;
  // No temporary file is left beside the outputs.
  for (const std::string& name : qzhosttest::listDir(dir.file("out")))
    EXPECT_EQ(name.find(".png."), std::string::npos) << name;
}

TEST(Options, OutputDirWithASlashGivesOneSlash) {
  ScratchDir dir;
  const std::string in = kExamples + "/rgb24.bmp";
  // Creates the directory and pngs/rgb24.png. The second run, with -n, then has to refuse that
  // file, and its message shows how the directory and the name were joined.
  ASSERT_EQ(qzbmp({"convert", in, "-o", dir.file("pngs/")}).status, 0);
  const RunResult r = qzbmp({"convert", "-n", in, "-o", dir.file("pngs//")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, dir.file("pngs/rgb24.png exists"))) << r.err;
  // This looks at the whole message, so neither the scratch path nor the examples path may contain
  // a double slash of its own.
  EXPECT_FALSE(contains(r.err, "//")) << r.err;
}

// A device without an extension takes PNG, as standard output does.
TEST(Options, ADeviceWithoutAnExtensionIsPng) {
  const std::string in = kExamples + "/rgb24.bmp";
  RunResult r = qzbmp({"convert", in, "/dev/null"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = qzbmp({"convert", in, "/dev/null", "--format", "ppm"});
  EXPECT_EQ(r.status, 0) << r.err;
  ScratchDir dir;
  // A plain file has no such default: without an extension or --format it is a usage error.
  r = qzbmp({"convert", in, dir.file("plain")});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "cannot tell the output format")) << r.err;
}

// What a failure leaves: a hard-linked output is written in place, so a
// full disk breaks it; the help says so instead of promising no change.
TEST(Options, HelpSaysWhatAFailedWriteLeaves) {
  const RunResult help = qzbmp({"--help"});
  ASSERT_EQ(help.status, 0);
  EXPECT_FALSE(contains(help.out,
                        "conversion, or SIGINT, SIGTERM or SIGHUP "
                        "(exit 128 + signal), leaves no\nnew file"));
  // The help is wrapped, so newlines become blanks to let a sentence match across lines. Runs of
  // blanks are not shortened, so this works only while the wrapped lines of these sentences are
  // not indented.
  std::string flat = help.out;
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  EXPECT_TRUE(contains(flat,
                       "A file with other hard links, a device or FIFO, "
                       "and standard output are written in place"))
      << flat;
  EXPECT_TRUE(contains(flat,
                       "a file written in place holds what was written "
                       "before the failure"))
      << flat;
  // And so it is: decoding fails before anything is written to a linked
  // output, which keeps its bytes.
  ScratchDir dir;
  qzhosttest::writeFile(dir.file("keep.png"), {'o', 'l', 'd'});
  // Two names for one file. Anything written in place through keep.png would show under other,
  // which is why that name is read back at the end.
  ASSERT_EQ(link(dir.file("keep.png").c_str(), dir.file("other").c_str()), 0);
  qzhosttest::writeFile(dir.file("bad.bmp"), {'B', 'M', 1});
  const RunResult r =
      qzbmp({"convert", dir.file("bad.bmp"), dir.file("keep.png")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(qzhosttest::readFile(dir.file("other")),
            (std::vector<uint8_t>{'o', 'l', 'd'}));
}

// -------------------------------------- the man page against the tool

const std::string kSourceDir = kExamples + "/..";

// A man-page macro line's arguments: quoted strings or words.
std::vector<std::string> macroArgs(const std::string& line) {
  // Starts at the first blank, so the macro's name is left out and a line without arguments gives
  // an empty list. The line .BI "\-\-level " N gives two arguments, the first with its trailing
  // blank kept.
  std::vector<std::string> args;
  size_t i = line.find(' ');
  while (i != std::string::npos && i < line.size()) {
    while (i < line.size() && line[i] == ' ')
      ++i;
    if (i >= line.size())
      break;
    if (line[i] == '"') {
      // A quote that is never closed takes the rest of the line: substr stops at the end of the
      // string, and i becomes npos, which ends the loop.
      const size_t end = line.find('"', i + 1);
      args.push_back(line.substr(i + 1, end - i - 1));
      i = end == std::string::npos ? end : end + 1;
    } else {
      const size_t end = line.find(' ', i);
      args.push_back(line.substr(i, end - i));
      i = end;
    }
  }
  return args;
}

// The troff escapes the page uses, as the text they stand for.
std::string unescape(std::string text) {
  // No replacement contains a backslash, so one escape can never produce another and the order of
  // the table does not matter. Font changes and \c have no text of their own and are dropped.
  const std::pair<const char*, const char*> kEscapes[] = {
      {"\\-", "-"},    {"\\(dq", "\""}, {"\\(aq", "'"}, {"\\(lq", "\""},
      {"\\(rq", "\""}, {"\\(mu", "×"},  {"\\fB", ""},   {"\\fI", ""},
      {"\\fR", ""},    {"\\fP", ""},    {"\\c", ""},
  };
  for (const auto& e : kEscapes) {
    // The search resumes behind the text just put in. In \-\-level the first escape becomes a dash
    // at position 0, and the next search starts at 1 and finds the second.
    for (size_t at = text.find(e.first); at != std::string::npos;
         at = text.find(e.first, at + std::strlen(e.second)))
      text.replace(at, std::strlen(e.first), e.second);
  }
  return text;
}

// One tag of a .TP list: the literal pieces and the placeholders (the
// italic arguments of .BI), and the whole with the placeholders' names.
struct ManTag {
  // For .BI "unknown option '" OPTION ' the literals are "unknown option '" and "'", and form is
  // "unknown option 'OPTION'". The diagnostics test looks the form up in its table and searches
  // the tool's message for the literals in order.
  std::vector<std::string> literals;
  std::string form;
};

// The .TP tags of section name.
std::vector<ManTag> manTags(const std::string& name) {
  // Reads the page line by line with two flags: whether the wanted section is open, and whether
  // the line before was .TP. A section that is not found gives an empty list, which the callers'
  // comparisons then report.
  const std::vector<uint8_t> bytes =
      qzhosttest::readFile(kSourceDir + "/docs/qzbmp.1");
  std::istringstream page(std::string(bytes.begin(), bytes.end()));
  std::vector<ManTag> tags;
  std::string line;
  bool inSection = false;
  bool tagNext = false;
  while (std::getline(page, line)) {
    if (line.rfind(".SH ", 0) == 0) {
      // The rest of the heading is compared as it stands, so the page has to write .SH EXIT STATUS
      // without quotes. Each new heading also closes the section before it.
      inSection = unescape(line.substr(4)) == name;
      continue;
    }
    if (!inSection)
      continue;
    if (line == ".TP") {
      tagNext = true;
      continue;
    }
    if (!tagNext)
      continue;
    // Only the line right after .TP is the tag; the description below it is passed over until the
    // next .TP.
    tagNext = false;
    // The first word is taken as the font macro and does not go into the form, so a tag line has
    // to start with one.
    const std::string macro = line.substr(0, line.find(' '));
    const std::vector<std::string> args = macroArgs(line);
    ManTag tag;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string text = unescape(args[i]);
      // .BI, .BR and .IR alternate fonts; the italic ones vary.
      const bool italic = (macro == ".BI" && i % 2 == 1) ||
                          (macro == ".IR" && i % 2 == 0) || macro == ".I";
      // Three characters means a macro of two fonts, such as .BI, whose arguments are set without
      // blanks between them. The arguments of .B and .I are separate words, so a blank is put
      // back.
      const bool joined = macro.size() == 3;
      if (!tag.form.empty() && !joined)
        tag.form += ' ';
      tag.form += text;
      // Placeholders are left out because the tool prints something else in their place. Empty
      // arguments, used only to switch fonts, would match anywhere.
      if (!italic && !text.empty())
        tag.literals.push_back(text);
    }
    tags.push_back(tag);
  }
  return tags;
}

// Plain ASCII comparisons do not depend on the locale and work for negative char values, as UTF-8
// bytes can be, for which std::isalpha is undefined.
bool isLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The dash counts as part of a word, so --output-dir stays whole.
bool isWordChar(char c) {
  return isLetter(c) || (c >= '0' && c <= '9') || c == '-';
}

// Words of one or two dashes and a letter that start where no word goes
// on ("-j", "--level"). Scanned by hand: GCC 12 warns falsely inside
// std::regex under the sanitizers.
std::set<std::string> optionWords(const std::string& text) {
  std::set<std::string> words;
  for (size_t i = 0; i < text.size(); ++i) {
    // A dash inside a word starts nothing: the one in "core-8bit" follows a letter, and the second
    // dash of "--level" follows a dash, which is a word character too.
    if (text[i] != '-' || (i > 0 && isWordChar(text[i - 1])))
      continue;
    size_t letter = i + 1;
    if (letter < text.size() && text[letter] == '-')
      ++letter;
    // A letter has to follow, so a lone "-" or "--" gives no word; the test that uses this checks
    // those two separately.
    if (letter >= text.size() || !isLetter(text[letter]))
      continue;
    size_t end = letter;
    while (end < text.size() && isWordChar(text[end]))
      ++end;
    words.insert(text.substr(i, end - i));
    // The loop's own increment then lands on end. In "-j, --level=N" the scan takes -j, goes on at
    // the comma, and takes --level up to the equals sign.
    i = end - 1;
  }
  return words;
}

// The keys of a JSON record printed as {"key": value, "key": value}.
std::string jsonKeys(const std::string& json) {
  std::string keys;
  for (size_t i = 0; i < json.size(); ++i) {
    // A key can follow only an opening brace or a comma. A comma inside a string value seldom gets
    // past the next checks: a quote within a value is escaped, so a backslash stands where the
    // key's quote would be.
    if (json[i] != '{' && json[i] != ',')
      continue;
    size_t at = i + 1;
    if (at < json.size() && json[at] == ' ')
      ++at;
    if (at >= json.size() || json[at] != '"')
      continue;
    size_t end = at + 1;
    while (end < json.size() && isLetter(json[end]))
      ++end;
    // The name must have at least one letter and be followed by a quote, a colon and a blank. From
    // {"file": "a", "width": 47} the result is "file width".
    if (end == at + 1 || json.compare(end, 3, "\": ") != 0)
      continue;
    keys += (keys.empty() ? "" : " ") + json.substr(at + 1, end - at - 1);
  }
  return keys;
}

// The options the page describes are the ones --help lists, "-" and "--"
// included.
TEST(ManPage, OptionsAreTheToolsOptions) {
  const RunResult help = qzbmp({"--help"});
  ASSERT_EQ(help.status, 0);
  std::set<std::string> described;
  bool dash = false;
  bool dashDash = false;
  // optionWords leaves out the bare "-" and "--", so they are noted from the tags' full forms.
  for (const ManTag& tag : manTags("OPTIONS")) {
    dash = dash || tag.form == "-";
    dashDash = dashDash || tag.form == "--";
    for (const std::string& word : optionWords(tag.form))
      described.insert(word);
  }
  // An equality of sets, so it fails both for an option the page leaves out and for one the help
  // does not know. The whole help text is scanned, its prose included.
  EXPECT_EQ(described, optionWords(help.out));
  EXPECT_TRUE(dash);
  EXPECT_TRUE(dashDash);
  EXPECT_TRUE(contains(help.out, "\n  -     ")) << help.out;
  EXPECT_TRUE(contains(help.out, "\n  --    ")) << help.out;
}

// The page's example of --version is what the tool prints, line by line,
// and its synopsis of convert IN OUT offers what the tool's usage offers.
TEST(ManPage, VersionAndSynopsisAreTheTools) {
  const RunResult version = qzbmp({"--version"});
  ASSERT_EQ(version.status, 0);
  const std::vector<uint8_t> bytes =
      qzhosttest::readFile(kSourceDir + "/docs/qzbmp.1");
  const std::string page(bytes.begin(), bytes.end());
  std::istringstream lines(version.out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_TRUE(contains(page, ".RB \\(lq \"" + line + "\" \\(rq"))
        << "the page does not quote: " << line;
  }
  EXPECT_EQ(count, 2) << version.out;
  const RunResult help = qzbmp({"--help"});
  const size_t synopsis = page.find(".SH SYNOPSIS");
  const size_t inOut = page.find(".I IN OUT", synopsis);
  ASSERT_NE(inOut, std::string::npos);
  const size_t start = page.rfind(".SY qzbmp", inOut);
  const std::string form = page.substr(start, inOut - start);
  for (const char* option : {"--format", "--max-input-bytes", "--partial"}) {
    EXPECT_TRUE(contains(help.out, option));
    std::string escaped;
    for (const char c : std::string(option))
      escaped += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_TRUE(contains(form, ".OP " + escaped)) << option << "\n" << form;
  }
}

// Each exit status the page lists is the tool's for its case.
TEST(ManPage, ExitStatusesAreTheTools) {
  std::vector<std::string> listed;
  for (const ManTag& tag : manTags("EXIT STATUS"))
    listed.push_back(tag.form);
  // Compared as a list, so the order on the page counts too. The first three are then provoked, in
  // that order.
  EXPECT_EQ(listed, (std::vector<std::string>{"0", "1", "2", "128 + signal"}));
  EXPECT_EQ(qzbmp({"info", kExamples + "/rgb24.bmp"}).status, 0);
  // /dev/null reads as an empty file, so it has no signature: a failed input, not a usage error.
  EXPECT_EQ(qzbmp({"info", "/dev/null"}).status, 1);
  EXPECT_EQ(qzbmp({"info"}).status, 2);
}

// Every message form under DIAGNOSTICS is one the tool prints: each is
// provoked and its fixed words found in order; a form the tool no longer
// prints, or one missing from the page, fails.
TEST(ManPage, DiagnosticsAreWhatTheToolPrints) {
  ScratchDir dir;
  const std::map<std::string, std::string> provoke = {
      {"FILE: not a bitmap (no \"BM\" signature)",
       "printf hello > \"$T/j\"; \"$Q\" info \"$T/j\""},
      {"FILE: header refused: REASON",
       "printf 'BM\\1' > \"$T/h\"; \"$Q\" info \"$T/h\""},
      {"FILE: pixel data ends early (the file is N bytes, its pixels end at "
       "byte E): ROWS are missing",
       "head -c 2000 \"$E/rgb24.bmp\" > \"$T/c.bmp\"; \"$Q\" convert "
       "\"$T/c.bmp\" \"$T/c.png\""},
      {"FILE: warning: MISSING (written to OUT as zero samples)",
       "head -c 2000 \"$E/rgb24.bmp\" > \"$T/c.bmp\"; \"$Q\" convert "
       "--partial \"$T/c.bmp\" \"$T/c.png\""},
      {"FILE: OUT exists; left alone (-n)",
       ": > \"$T/e.png\"; \"$Q\" convert -n \"$E/rgb24.bmp\" \"$T/e.png\""},
      {"FILE: OUT is the input file; it is not overwritten",
       "cp \"$E/rgb24.bmp\" \"$T/s.png\"; \"$Q\" convert \"$T/s.png\" "
       "\"$T/s.png\""},
      {"FILE: its output OUT is also the output of OTHER; not written",
       "mkdir -p \"$T/d1\" \"$T/d2\"; cp \"$E/rgb24.bmp\" \"$T/d1/x.bmp\"; "
       "cp \"$E/rgb24.bmp\" \"$T/d2/x.bmp\"; \"$Q\" convert \"$T/d1/x.bmp\" "
       "\"$T/d2/x.bmp\" -o \"$T/o\""},
      {"FILE: standard output: write failed: REASON",
       "\"$Q\" convert \"$E/rgb24.bmp\" - > /dev/full"},
      {"cannot write standard output: REASON",
       "\"$Q\" info \"$E/rgb24.bmp\" > /dev/full"},
      {"FILE: standard input is longer than N, the most convert holds of a "
       "pipe or device (--max-input-bytes raises it)",
       "(printf BM; head -c 2000000 /dev/zero) | \"$Q\" convert "
       "--max-input-bytes 1M - \"$T/z.png\""},
      {"FILE: not enough memory to hold standard input (N bytes read)",
       "ulimit -v 1000000; (printf BM; cat /dev/zero) | \"$Q\" convert "
       "-j 1 - \"$T/z.png\""},
      {"module PATH: cannot open: REASON",
       "\"$Q\" --module \"$T/none.so\" info x.bmp"},
      {"unknown option 'OPTION'", "\"$Q\" --frobnicate"},
      {"OPTION belongs to COMMAND", "\"$Q\" info --format png x.bmp"},
      {"cannot tell the output format of 'OUT' (use .png, .ppm, .pam or "
       "--format)",
       "\"$Q\" convert x.bmp \"$T/b.gif\""},
      {"'OUT' is a directory (-o DIR converts into one)",
       "\"$Q\" convert x.bmp \"$T\""},
      {"warning: writing FORMAT to OUT, whose name says NAMED (--format "
       "FORMAT)",
       // A warning: the conversion succeeds, the line fails after it.
       "\"$Q\" convert --format ppm \"$E/rgb24.bmp\" \"$T/w.png\"; false"},
      {"FILE: nothing of the picture arrived: REASON",
       "head -c 54 \"$E/rgb24.bmp\" > \"$T/n.bmp\"; \"$Q\" convert "
       "--partial \"$T/n.bmp\" \"$T/n.png\""},
  };
  std::set<std::string> listed;
  for (const ManTag& tag : manTags("DIAGNOSTICS")) {
    SCOPED_TRACE(tag.form);
    listed.insert(tag.form);
    const auto how = provoke.find(tag.form);
    if (how == provoke.end()) {
      ADD_FAILURE() << "the page lists a form no case provokes";
      continue;
    }
    // An address-space limit, which the sanitizers' runtime cannot start
    // under.
    if (qzhosttest::underSanitizer() && contains(how->second, "ulimit -v"))
      continue;
    const RunResult r = qzhosttest::runWithEnv(
        "/bin/bash", {"-c", how->second},
        {"Q=" + kTool, "E=" + kExamples, "T=" + dir.path()});
    EXPECT_NE(r.status, 0);
    size_t at = r.err.find("qzbmp: ");
    ASSERT_NE(at, std::string::npos) << r.err;
    for (const std::string& piece : tag.literals) {
      at = r.err.find(piece, at);
      ASSERT_NE(at, std::string::npos) << "'" << piece << "' in " << r.err;
      at += piece.size();
    }
  }
  for (const auto& entry : provoke)
    EXPECT_EQ(listed.count(entry.first), 1u)
        << "the page does not list: " << entry.first;
}

// ------------------------------------------------------------ completion

// The completion function as bash calls it: COMP_WORDS and COMP_CWORD set,
// COMPREPLY read back.
// COMP_CWORD is cword (the words' index plus one, the program being word
// 0), run in the directory inDir.
std::set<std::string> completionsAt(const std::vector<std::string>& words,
                                    size_t cword,
                                    const std::string& inDir) {
  std::string line =
      "cd " + quoted(inDir) + " && source \"$C\"; COMP_WORDS=(\"$Q\"";
  for (const std::string& word : words)
    line += " " + quoted(word);
  line += "); COMP_CWORD=" + std::to_string(cword) +
          "; _qzbmp; printf '%s\\n' \"${COMPREPLY[@]}\"";
  const RunResult r = qzhosttest::runWithEnv(
      "/bin/bash", {"-c", line},
      {"Q=" + kTool, "C=" + kSourceDir + "/completion/qzbmp"});
  std::set<std::string> out;
  std::istringstream lines(r.out);
  std::string word;
  while (std::getline(lines, word))
    if (!word.empty())
      out.insert(word);
  return out;
}

std::set<std::string> completions(const std::vector<std::string>& words) {
  return completionsAt(words, words.size(), ".");
}

// Files complete to what each place takes: bitmaps for IN and FILE...,
// the formats the tool writes for OUT of "convert IN OUT", directories
// for -o.
TEST(Completion, OutOfConvertCompletesToPicturesTheToolWrites) {
  ScratchDir dir;
  for (const char* name : {"a.bmp", "b.PNG", "c.ppm", "d.pam", "e.txt"})
    qzhosttest::writeFile(dir.file(name), {1});
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  struct Case {
    std::vector<std::string> words;
    std::set<std::string> offered;
  } cases[] = {
      {{"convert", ""}, {"a.bmp", "sub"}},
      {{"convert", "a.bmp", ""}, {"b.PNG", "c.ppm", "d.pam", "sub"}},
      {{"convert", "-j", "2", "a.bmp", ""}, {"b.PNG", "c.ppm", "d.pam", "sub"}},
      {{"convert", "--level=9", "a.bmp", ""},
       {"b.PNG", "c.ppm", "d.pam", "sub"}},
      {{"convert", "a.bmp", "", "-o", "sub"}, {"a.bmp", "sub"}},
      {{"convert", "-o", "sub", "a.bmp", ""}, {"a.bmp", "sub"}},
      {{"info", "a.bmp", ""}, {"a.bmp", "sub"}},
      {{"convert", "-o", ""}, {"sub"}},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& w : c.words)
      shown += "'" + w + "' ";
    SCOPED_TRACE(shown);
    // The word completed is the last one given, or an empty one in the
    // middle: COMP_CWORD names it.
    std::vector<std::string> words = c.words;
    size_t at = words.size();
    for (size_t i = 0; i < words.size(); ++i)
      if (words[i].empty())
        at = i + 1;
    EXPECT_EQ(completionsAt(words, at, dir.path()), c.offered);
  }
}

TEST(Completion, OffersEachCommandsOwnOptions) {
  const std::set<std::string> convertOnly = {"--format",  "--output-dir",
                                             "-o",        "--no-clobber",
                                             "-n",        "--jobs",
                                             "-j",        "--level",
                                             "--partial", "--max-input-bytes",
                                             "--quiet",   "-q"};
  struct Case {
    std::vector<std::string> words;
    std::set<std::string> offered;
    std::set<std::string> withheld;
  } cases[] = {
      {{"info", "-"}, {"--json", "--module"}, convertOnly},
      {{"--module", "m.so", "info", "a.bmp", "--"},
       {"--json", "--module"},
       convertOnly},
      {{"convert", "-"}, convertOnly, {}},
      {{"convert", "a.bmp", "--"},
       {"--format", "--output-dir", "--no-clobber", "--jobs", "--level",
        "--partial", "--max-input-bytes", "--module", "--json", "--quiet"},
       {}},
      {{"convert", "--j"}, {"--jobs", "--json"}, {}},
      {{"info", "--j"}, {"--json"}, {"--jobs"}},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& w : c.words)
      shown += w + " ";
    SCOPED_TRACE(shown);
    const std::set<std::string> got = completions(c.words);
    for (const std::string& word : c.offered)
      EXPECT_EQ(got.count(word), 1u) << word;
    for (const std::string& word : c.withheld)
      EXPECT_EQ(got.count(word), 0u) << word;
  }
}

// ------------------------------------------------------- the info record

TEST(InfoRecord, SnakeCaseKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"width", "width"},
      {"bitCount", "bit_count"},
      {"xDpi", "x_dpi"},
      {"pixelBytesNeeded", "pixel_bytes_needed"},
      {"sixteenBitLayout", "sixteen_bit_layout"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qzhost::snakeCaseKey(c.first), c.second);
}

// The tool's JSON is the record: its keys in the record's order, and the
// text line the record's pieces.
TEST(InfoRecord, TheToolPrintsTheRecord) {
  // The record is read in this process through the same module file, so the tool's output is
  // compared with the library's own result instead of a text kept here.
  qzhost::ModuleLoader module;
  ASSERT_TRUE(module.load(kModulePath)) << module.error();
  for (const char* sample : {"rgb565", "pal-1bit", "rle8", "bitfields32"}) {
    SCOPED_TRACE(sample);
    const std::string path = kExamples + "/" + sample + ".bmp";
    // Local objects are destroyed in reverse, so the decoder goes before the stream and the module
    // it was given.
    qzhost::FileStream stream(path);
    qzhost::BitmapDecoder decoder(module);
    ASSERT_TRUE(decoder.open(stream)) << decoder.message();
    // The tool puts the file's name first; it is not part of infoFacts, so the expected list
    // starts with it.
    std::string keys = "file";
    for (const qzhost::InfoFact& fact : qzhost::infoFacts(decoder.info()))
      keys += " " + fact.key;
    std::string line = path + ": ";
    const std::vector<std::string> pieces =
        qzhost::infoLinePieces(decoder.info());
    // The separator goes before every piece but the first, so an empty record would leave just the
    // path and colon.
    for (size_t i = 0; i < pieces.size(); ++i)
      line += (i ? ", " : "") + pieces[i];
    const RunResult json = qzbmp({"info", "--json", path});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(jsonKeys(json.out), keys);
    EXPECT_EQ(qzbmp({"info", path}).out, line + "\n");
  }
}

// The value printed for key in a JSON record: a string's text (no
// escapes in these), or the literal (null, a number) as printed.
std::string jsonValueOf(const std::string& json, const std::string& key) {
  // Strings come back in single quotes and literals bare, so a string "null" cannot pass for the
  // value null. From "colourProfileBytes": 37 the result is 37, and from "readBy": "module" it is
  // 'module'. A key that is absent gives a text that equals no expected value and names the key in
  // the failure.
  const std::string at = "\"" + key + "\": ";
  const size_t start = json.find(at);
  if (start == std::string::npos)
    return "(no key " + key + ")";
  size_t from = start + at.size();
  if (json[from] == '"') {
    const size_t end = json.find('"', from + 1);
    return "'" + json.substr(from + 1, end - from - 1) + "'";
  }
  const size_t end = json.find_first_of(",}", from);
  return json.substr(from, end - from);
}

// What the text line says beside the header's numbers (alpha mask, who
// reads the pixels and why, colour profile, two colours) the JSON gives
// as keys of their own, and the line keeps saying it.
TEST(InfoRecord, TheLinesOtherFactsAreKeys) {
  const qztest::Picture rgb = qztest::makePicture(5, 3, 0, 9);
  const qztest::Picture twoColour = qztest::makePicture(9, 2, 2, 9);
  const auto bitFields = [](uint32_t headerSize, uint32_t compression,
                            uint32_t alpha) {
    qztest::BmpOptions o;
    o.headerSize = headerSize;
    o.bitCount = 32;
    o.compression = compression;
    o.redMask = 0xFF0000;
    o.greenMask = 0xFF00;
    o.blueMask = 0xFF;
    o.alphaMask = alpha;
    return o;
  };
  qztest::BmpOptions wide = bitFields(40, 3, 0);
  wide.redMask = 0x3FF00000;
  wide.greenMask = 0xFFC00;
  wide.blueMask = 0x3FF;
  qztest::BmpOptions sixteen = bitFields(40, 3, 0);
  sixteen.bitCount = 16;
  sixteen.redMask = 0xF800;
  sixteen.greenMask = 0x7E0;
  sixteen.blueMask = 0x1F;
  qztest::BmpOptions embedded;
  embedded.headerSize = 124;
  embedded.colourSpaceType = qztest::kColourSpaceEmbedded;
  embedded.profileData = std::vector<uint8_t>(37, 0x5A);
  qztest::BmpOptions linked = embedded;
  linked.colourSpaceType = qztest::kColourSpaceLinked;
  const std::string name = "Wide Gamut.icc";
  linked.profileData.assign(name.begin(), name.end());
  linked.profileData.push_back(0);
  qztest::BmpOptions sRgb = embedded;
  sRgb.colourSpaceType = 0x73524742;  // 'sRGB': no profile data to follow
  sRgb.profileData.clear();
  qztest::BmpOptions blueGreen;
  blueGreen.bitCount = 1;
  blueGreen.palette = {0x0000FF, 0x00FF00};
  qztest::BmpOptions whiteBlack = blueGreen;
  whiteBlack.palette = {0xFFFFFF, 0x000000};
  qztest::BmpOptions eightBit;
  eightBit.bitCount = 8;

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // alphaMask, readBy, readByReason, colourProfile, colourProfileBytes,
    // linkedProfile, bilevelColours as printed.
    std::vector<std::string> values;
    // What the text line says of the same, "" for nothing.
    std::string linePart;
  } cases[] = {
      {"24-bit",
       qztest::buildBmp(qztest::BmpOptions(), rgb),
       {"null", "'module'", "null", "null", "null", "null", "null"},
       ""},
      {"32-bit plain masks",
       qztest::buildBmp(bitFields(40, 3, 0), rgb),
       {"null", "'module'", "null", "null", "null", "null", "null"},
       ""},
      {"5-6-5 bit fields",
       qztest::buildBmp(sixteen, rgb),
       {"null", "'module'", "null", "null", "null", "null", "null"},
       ""},
      {"V4 alpha mask",
       qztest::buildBmp(bitFields(108, 3, 0xFF000000), rgb),
       {"'FF000000'", "'toolkit'", "'alpha'", "null", "null", "null", "null"},
       "BI_BITFIELDS (FF0000/FF00/FF/FF000000), V4 header"},
      {"compression 6, info header",
       qztest::buildBmp(bitFields(40, 6, 0xFF000000), rgb),
       {"'FF000000'", "'toolkit'", "'alpha bit fields'", "null", "null", "null",
        "null"},
       "BI_ALPHABITFIELDS (alpha bit fields FF0000/FF00/FF/FF000000)"},
      {"10-bit fields",
       qztest::buildBmp(wide, rgb),
       {"null", "'toolkit'", "'masks the reader does not take'", "null", "null",
        "null", "null"},
       "read by the toolkit (masks the reader does not take)"},
      {"embedded profile",
       qztest::buildBmp(embedded, rgb),
       {"null", "'module'", "null", "'embedded'", "37", "null", "null"},
       "embedded colour profile (37 bytes)"},
      {"linked profile",
       qztest::buildBmp(linked, rgb),
       {"null", "'module'", "null", "'linked'", "null", "'Wide Gamut.icc'",
        "null"},
       "linked colour profile \"Wide Gamut.icc\""},
      {"V5 sRGB",
       qztest::buildBmp(sRgb, rgb),
       {"null", "'module'", "null", "null", "null", "null", "null"},
       ""},
      {"1-bit blue and green",
       qztest::buildBmp(blueGreen, twoColour),
       {"null", "'module'", "null", "null", "null", "null", "'0000FF/00FF00'"},
       "1-bit two-colour (0000FF/00FF00)"},
      {"1-bit white and black",
       qztest::buildBmp(whiteBlack, twoColour),
       {"null", "'module'", "null", "null", "null", "null", "'FFFFFF/000000'"},
       ""},
      {"8-bit",
       qztest::buildBmp(eightBit, qztest::makePicture(5, 3, 256)),
       {"null", "'module'", "null", "null", "null", "null", "null"},
       ""},
  };
  const char* keys[] = {
      "alphaMask",          "readBy",        "readByReason",  "colourProfile",
      "colourProfileBytes", "linkedProfile", "bilevelColours"};
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("in.bmp");
    qzhosttest::writeFile(path, c.bytes);
    const RunResult json = qzbmp({"info", "--json", path});
    ASSERT_EQ(json.status, 0) << json.err;
    for (size_t i = 0; i < std::size(keys); ++i)
      EXPECT_EQ(jsonValueOf(json.out, keys[i]), c.values[i])
          << keys[i] << " in " << json.out;
    const RunResult line = qzbmp({"info", path});
    ASSERT_EQ(line.status, 0) << line.err;
    if (!c.linePart.empty()) {
      EXPECT_TRUE(contains(line.out, c.linePart)) << line.out;
    }
    // A fact the line leaves out is a null key, except the reader and
    // the two colours of a black and white table.
    EXPECT_EQ(contains(line.out, "read by the toolkit"),
              c.values[1] == "'toolkit'")
        << line.out;
    EXPECT_EQ(contains(line.out, "colour profile"), c.values[3] != "null")
        << line.out;
  }
}

}  // namespace
