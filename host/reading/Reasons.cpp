/*
 * Builds short English phrases from parsed bitmap headers, the input's length and lists of missing
 * rows. The functions share no state: each works from its arguments alone, and several return an
 * empty string or list when there is nothing to report. The header refusal text switches on the
 * verdict and passes unknown compressions and size overflows to helpers that look at the fields
 * again. Row counting feeds the cut-row ranges, which have the form the missing-rows sentence
 * takes.
 */
#include "host/reading/Reasons.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>

namespace qzhost {
namespace {

std::string str(uint64_t value) {
  return std::to_string(value);
}

// Upper-case hex without prefix or leading zeros; 32 bits need at most 8 digits and the
// terminator.
std::string hex(uint32_t value) {
  char text[16];
  // NOLINTNEXTLINE(cert-err33-c): the text fits the buffer.
  std::snprintf(text, sizeof text, "%X", value);
  return text;
}

const char* compressionName(uint32_t compression) {
  switch (compression) {
    case kCompressionRle8:
      return "RLE8";
    case kCompressionRle4:
      return "RLE4";
    default:
      return "run-length";
  }
}

// Opening clause for the messages about a cut file. A byte position is given only when the length
// is known, since bytes means nothing otherwise.
std::string fileEndsAt(const InputSize& size) {
  return size.known ? "the file ends at byte " + str(size.bytes)
                    : "the input ends";
}

// The OS/2 test has to come before the switch: compression 4 would otherwise be reported as JPEG.
std::string unknownCompressionText(const BitmapHeaders& h) {
  const std::string code = str(h.compression);
  // OS/2 2.x numbers its own methods: 3 is Huffman 1D, 4 is 24-bit RLE.
  if (h.isOs2() && h.compression == kCompressionJpeg)
    return "OS/2 RLE24 (compression 4 in a " + str(h.headerSize) +
           "-byte OS/2 header) is not read";
  switch (h.compression) {
    case kCompressionJpeg:
      return "JPEG inside the bitmap is not read";
    case kCompressionPng:
      return "PNG inside the bitmap is not read";
    case kCompressionAlphaBitFields:
      return "alpha bit fields (compression 6) are not read";
    case 11:
    case 12:
    case 13:
      return "CMYK data (compression " + code + ") is not read";
    default:
      return "compression " + code + " is unknown";
  }
}

// Which of the layout's 32-bit products wraps: a row's bits (stored, or
// expanded to the reader's form), the rows together, or their end.
std::string sizeOverflowText(const BitmapHeaders& h) {
  // A negative width is asked about first, so that it is named as such and not as an oversized
  // row.
  std::string negative = hostRefusalText(h);
  if (!negative.empty())
    return negative;
  constexpr uint64_t kMost = UINT32_MAX;
  const std::string shape = "declares " + str(h.width) + " × " + str(h.height) +
                            " pixels of " + str(h.bitCount) + " bits: ";
  // Adding 31 lets the shift further down round up to whole 32-bit words. The sum is made in 64
  // bits so that it can pass the limit instead of wrapping; the messages quote the bits without
  // the 31.
  const uint64_t rowBits = uint64_t{h.width} * h.bitCount + 31;
  if (rowBits > kMost)
    return shape + "a row of " + str(h.width) + " pixels is " +
           str(uint64_t{h.width} * h.bitCount) +
           " bits, over the 4 Gibit a row can hold";
  // Width of a pixel once expanded: 2 and 4 bits become 8, 16 and 24 become 32, others stay. A row
  // can fit as stored and still fail here: 200,000,000 pixels of 16 bits are 3.2 billion bits, but
  // 6.4 billion at 32.
  uint32_t outBits = h.bitCount;
  if (h.bitCount == 2 || h.bitCount == 4)
    outBits = 8;
  else if (h.bitCount == 16 || h.bitCount == 24)
    outBits = 32;
  if (uint64_t{h.width} * outBits + 31 > kMost)
    return shape + "a row read as " + str(outBits) + "-bit pixels is " +
           str(uint64_t{h.width} * outBits) +
           " bits, over the 4 Gibit a row can hold";
  // Stored row length, padded to four bytes: 3 pixels of 24 bits give 72 + 31 = 103, 103 >> 5 = 3
  // words, so 12 bytes.
  const uint64_t rowBytes = (rowBits >> 5) << 2;
  const uint64_t pixelBytes = rowBytes * h.height;
  // The rows together: the text every front end has given for years.
  if (pixelBytes > kMost)
    return "declares " + str(h.width) + " × " + str(h.height) + " pixels of " +
           str(h.bitCount) + " bits, over 4 GiB of pixel data";
  // Reached by elimination: the rows and their total fit, which leaves the offset plus the total
  // as the product that wraps.
  return shape + "the pixel data from byte " + str(h.pixelOffset) +
         " ends at byte " + str(h.pixelOffset + pixelBytes) +
         ", past the 4 GiB a bitmap can address";
}

}  // namespace

// Also called by sizeOverflowText, which puts this answer before its own. The stored width is
// printed as signed, so FFFFFFFF reads as -1. Core headers are exempt from the width test.
std::string hostRefusalText(const BitmapHeaders& h) {
  if (!h.isCore() && (h.storedWidth & 0x80000000u) != 0)
    return "width is negative (" +
           std::to_string(static_cast<int32_t>(h.storedWidth)) + ")";
  // The reader opens these as bit fields; OS/2 means 1-bit fax coding.
  if (h.isOs2() && h.compression == kCompressionBitFields)
    return "OS/2 Huffman 1D is not read (compression 3 in a " +
           str(h.headerSize) + "-byte OS/2 header)";
  return {};
}

std::string headerRefusalText(HeaderVerdict result,
                              const BitmapHeaders& h,
                              const InputSize& size) {
  switch (result) {
    case HeaderVerdict::kOk:
      return {};
    case HeaderVerdict::kFileHeaderCut:
      return fileEndsAt(size) + ", inside the 14-byte file header";
    case HeaderVerdict::kBitmapHeaderCut:
      // Size 0 means there is no header length to quote.
      if (h.headerSize == 0)
        return fileEndsAt(size) + ", inside the bitmap header";
      return fileEndsAt(size) + ", inside the " + str(h.headerSize) +
             "-byte bitmap header";
    case HeaderVerdict::kHeaderSizeInvalid:
      // A size of 16 or more is valid in itself, so the refusal must come from where such a header
      // would end.
      if (h.headerSize >= 16)
        return "header size " + str(h.headerSize) +
               " reaches past the 4 GiB a bitmap can address";
      return "header size " + str(h.headerSize) +
             " is no bitmap header's (12, or 16 and more)";
    case HeaderVerdict::kWidthZero:
      return "width is 0";
    case HeaderVerdict::kHeightZero:
      return "height is 0";
    case HeaderVerdict::kCompressionUnknown:
      return unknownCompressionText(h);
    case HeaderVerdict::kBitCountUnsupported:
      return "bit count " + str(h.bitCount) +
             " is not read (1, 2, 4, 8, 16, 24 or 32 are)";
    case HeaderVerdict::kTopDownRunLength:
      return std::string(compressionName(h.compression)) +
             " data stored top-down (height " +
             std::to_string(static_cast<int32_t>(h.storedHeight)) +
             ") is not read";
    case HeaderVerdict::kRunLengthDeepPixels:
    case HeaderVerdict::kRunLengthNarrowPixels:
      return std::string(compressionName(h.compression)) + " (compression " +
             str(h.compression) + ") on " + str(h.bitCount) +
             "-bit pixels is not read";
    case HeaderVerdict::kSizeOverflow:
      return sizeOverflowText(h);
    case HeaderVerdict::kMasksCut:
      if (size.known)
        return "masks cut off at byte " + str(size.bytes);
      // With no known length, name the byte the masks would reach: three 4-byte masks, or four
      // with alpha. From offset 54 that is byte 66 or 70. The 64-bit sum cannot wrap.
      return "masks cut off (the input ends before byte " +
             str(uint64_t{h.maskOffset} +
                 (h.compression == kCompressionAlphaBitFields ? 16 : 12)) +
             ")";
    case HeaderVerdict::kMasksUnsupported:
      return str(h.bitCount) + "-bit masks " +
             maskText(h.redMask, h.greenMask, h.blueMask) + " are not read";
    case HeaderVerdict::kAlphaBitFields:
      return "alpha bit fields (compression 6) are not read by the reader";
  }
  // Reached only by a value outside the cases above; without a default, compilers can warn about
  // an enumerator the switch lacks.
  return "the headers are not read";
}

std::string colourTableCutText(const BitmapHeaders& h, const InputSize& size) {
  // No entries means no table to cut, and the test also keeps colorEntries - 1 below from
  // wrapping.
  if (h.bitCount > 8 || h.colorEntries == 0)
    return {};
  // The reader takes three bytes of each entry and steps over a fourth, so
  // the last entry's fourth byte need not be there.
  const uint64_t end = uint64_t{h.colorTableOffset} +
                       uint64_t{h.colorEntries - 1} * h.colorEntryBytes + 3;
  if (!size.known || size.bytes >= end)
    return {};
  return fileEndsAt(size) + ", inside the colour table (" +
         str(h.colorEntries) + " entries from byte " + str(h.colorTableOffset) +
         ")";
}

std::string missingRowsText(const std::vector<RowRange>& missing,
                            uint32_t height) {
  if (missing.empty())
    return {};
  const std::string of = " of " + str(height);
  // A single range gets plainer wording if it covers the whole picture or touches the bottom;
  // others fall through to the numbered list.
  if (missing.size() == 1) {
    const RowRange& r = missing.front();
    if (r.first == 0 && r.count == height)
      return height == 1 ? "its one row is missing"
                         : "all " + str(height) + " rows are missing";
    if (r.first + r.count == height && r.first > 0)
      return r.count == 1
                 ? "the bottom row" + of + " is missing"
                 : "the bottom " + str(r.count) + " rows" + of + " are missing";
  }
  // Ranges counted from 1 at the top; a long list keeps its first ones.
  constexpr size_t kShown = 4;
  std::vector<std::string> items;
  uint64_t rows = 0;
  for (const RowRange& r : missing) {
    // Counted before the cap is tested, so the total in brackets includes ranges the list leaves
    // out.
    rows += r.count;
    if (items.size() == kShown)
      continue;
    // first counts from 0, so first + count is already the last row's number from 1: first 0 and
    // count 12 give "1–12".
    std::string item = str(uint64_t{r.first} + 1);
    if (r.count > 1)
      item += "–" + str(uint64_t{r.first} + r.count);
    items.push_back(item);
  }
  // Six ranges show four and then "2 more ranges", which the join below treats as the last item.
  if (missing.size() > kShown)
    items.push_back(str(missing.size() - kShown) + " more ranges");
  std::string list;
  for (size_t i = 0; i < items.size(); ++i)
    list += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  const bool single = missing.size() == 1 && missing.front().count == 1;
  std::string text = (single ? "row " : "rows ") + list + " from the top" +
                     (single ? " is missing" : " are missing");
  if (missing.size() > 1)
    text += " (" + str(rows) + of + ")";
  return text;
}

// Run-length rows have no fixed length to divide by, so they report the full height, as does a
// zero row length.
uint32_t storedRowsPresent(const BitmapHeaders& h, const InputSize& size) {
  if (!size.known || h.isRunLength() || h.fileRowBytes == 0 ||
      size.bytes >= h.pixelEnd)
    return h.height;
  if (size.bytes <= h.pixelOffset)
    return 0;
  // Division rounds down, so a partly stored row counts as missing: 100 bytes with pixels from 54
  // and 12-byte rows hold 46 / 12 = 3 rows.
  return static_cast<uint32_t>((size.bytes - h.pixelOffset) / h.fileRowBytes);
}

std::vector<RowRange> rowsCutByFileEnd(const BitmapHeaders& h,
                                       const InputSize& size) {
  const uint32_t present = storedRowsPresent(h, size);
  if (present >= h.height)
    return {};
  // With 61 of 64 rows present, a top-down file lacks rows 61 to 63 and a bottom-up one rows 0 to
  // 2.
  const uint32_t missing = h.height - present;
  // Bottom-up files store the bottom row first: the end cuts the top off.
  if (h.topDown)
    return {RowRange{present, missing}};
  return {RowRange{0, missing}};
}

std::string headerKindName(const BitmapHeaders& h) {
  switch (h.kind) {
    case HeaderKind::kCore:
      return "core";
    case HeaderKind::kOs2Short:
      return "OS/2 2.x (" + str(h.headerSize) + " bytes)";
    case HeaderKind::kInfo:
      return "info";
    case HeaderKind::kV2:
      return "V2";
    case HeaderKind::kV3:
      return "V3";
    case HeaderKind::kOs2:
      return "OS/2 2.x";
    case HeaderKind::kV4:
      return "V4";
    case HeaderKind::kV5:
      return "V5";
    // Kinds without a name of their own are described by header size.
    case HeaderKind::kOther:
    case HeaderKind::kInvalid:
      break;
  }
  return str(h.headerSize) + "-byte";
}

std::string maskText(uint32_t red, uint32_t green, uint32_t blue) {
  return hex(red) + "/" + hex(green) + "/" + hex(blue);
}

std::string maskText(uint32_t red,
                     uint32_t green,
                     uint32_t blue,
                     uint32_t alpha) {
  const std::string colours = maskText(red, green, blue);
  return alpha == 0 ? colours : colours + "/" + hex(alpha);
}

std::string sixteenBitLayout(const BitmapHeaders& h, uint32_t alphaMask) {
  if (h.bitCount != 16)
    return {};
  // Files without masks count as standard and read as 5-5-5. A declared alpha mask skips the short
  // names, so that its field is listed too.
  const bool standard = !h.hasMasks || h.masks555 || h.masks565;
  if (standard && alphaMask == 0)
    return h.masks565 ? "5-6-5" : "5-5-5";
  struct Field {
    char letter;
    uint32_t mask;
  };
  Field fields[4] = {{'A', alphaMask},
                     {'R', h.redMask},
                     {'G', h.greenMask},
                     {'B', h.blueMask}};
  // Highest field first, as the layouts are named.
  std::sort(std::begin(fields), std::end(fields),
            [](const Field& a, const Field& b) { return a.mask > b.mask; });
  std::string letters;
  std::string widths;
  for (const Field& f : fields) {
    if (f.mask == 0)
      continue;
    letters += f.letter;
    // The width is the number of set bits. Alpha 8000, red 7C00, green 3E0 and blue 1F give
    // "1-5-5-5 (ARGB)"; the letters are dropped only for plain RGB order.
    widths += (widths.empty() ? "" : "-") +
              str(static_cast<uint32_t>(__builtin_popcount(f.mask)));
  }
  return letters == "RGB" ? widths : widths + " (" + letters + ")";
}

}  // namespace qzhost
