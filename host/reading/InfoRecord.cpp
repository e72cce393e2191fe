/*
 * Turns a BitmapInfo into two reports: a fixed list of keyed, typed values (infoFacts) and the
 * pieces of a line for people (infoLinePieces). Both draw on the same small helpers, which read
 * the record without changing it and share no state. A helper with nothing to say answers an empty
 * string; the facts turn that into null through wordsOrNull, while the line leaves the piece or
 * detail out. A wording changed in a shared helper therefore changes both reports.
 */
#include "host/reading/InfoRecord.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "host/reading/Reasons.h"

namespace qzhost {
namespace {

// The format must take exactly one double. At most 31 characters are kept.
std::string formatNumber(double value, const char* format) {
  char text[32];
  // NOLINTNEXTLINE(cert-err33-c): a number cut short is still shown.
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Upper case, without prefix or leading zeros: 0xFF000000 gives "FF000000" and 0x8000 gives
// "8000". Zero would give "0", so infoFacts answers null for an absent alpha mask before calling
// this.
std::string hexText(uint32_t value) {
  char text[16];
  // NOLINTNEXTLINE(cert-err33-c): the text fits the buffer.
  std::snprintf(text, sizeof text, "%X", value);
  return text;
}

// A 1-bit picture's two colours as "000000/FFFFFF", for every table (black
// and white in either order too); empty above 1 bit.
std::string twoColoursText(const BitmapInfo& b) {
  if (b.header.bitCount != 1)
    return {};
  // Two entries of three bytes each. The text is always 13 characters, which fits the 16 with its
  // terminator.
  const uint8_t* c = b.bilevelColours;
  char text[16];
  // NOLINTNEXTLINE(cert-err33-c): the text fits the buffer.
  std::snprintf(text, sizeof text, "%02X%02X%02X/%02X%02X%02X", c[0], c[1],
                c[2], c[3], c[4], c[5]);
  return text;
}

// The same, empty for black and white in either order.
std::string bilevelText(const BitmapInfo& b) {
  const uint8_t* c = b.bilevelColours;
  // True when the three bytes of the entry all equal v; entry 1 starts at byte 3.
  const auto is = [c](size_t entry, uint8_t v) {
    const uint8_t* rgb = c + entry * 3;
    return rgb[0] == v && rgb[1] == v && rgb[2] == v;
  };
  // An empty answer makes the line fall back to the plain colour model name. The bit count needs
  // no test here, since twoColoursText answers empty above 1 bit anyway.
  if ((is(0, 0) && is(1, 255)) || (is(0, 255) && is(1, 0)))
    return {};
  return twoColoursText(b);
}

// What follows the colour model: palette entries, 16-bit layout or masks.
std::string modelDetail(const BitmapInfo& b) {
  const BitmapHeaders& h = b.header;
  // One bit is left out because the line shows unusual colours themselves, and 0 because an
  // embedded picture has no palette here. The text starts with a space, as it is appended straight
  // to the model's name.
  if (h.bitCount > 1 && h.bitCount <= 8)
    return " (" + std::to_string(h.colorEntries) + " entries)";
  if (h.bitCount == 16)
    return " " + sixteenBitLayout(h, b.alphaMask);
  return {};
}

// Takes the alpha mask from the BitmapInfo and not from its header, where it is filled only for
// compression 6. The "masks" fact leaves alpha out, as "alphaMask" carries it under its own key.
std::string masksOf(const BitmapInfo& b) {
  const BitmapHeaders& h = b.header;
  return maskText(h.redMask, h.greenMask, h.blueMask, b.alphaMask);
}

// The file's compression: the reader answers "UNCOMPRESSED" for bit
// fields, which the file names otherwise.
std::string compressionName(const BitmapInfo& b) {
  return b.header.compression == kCompressionBitFields ? "BI_BITFIELDS"
                                                       : b.compression;
}

// Says which masks are in use, where the rest of the line would not tell. It starts with a space
// because it is appended to compressionName.
std::string compressionDetail(const BitmapInfo& b) {
  const BitmapHeaders& h = b.header;
  if (h.compression == kCompressionAlphaBitFields)
    return " (alpha bit fields " + masksOf(b) + ")";
  if (h.compression != kCompressionBitFields)
    return {};
  // A 16-bit file without alpha that the module reads gets no masks here, because modelDetail
  // already names its layout.
  if (h.bitCount == 32 || b.alphaMask != 0 || b.readPath == ReadPath::kToolkit)
    return " (" + masksOf(b) + ")";
  return {};
}

std::string profileText(const BitmapInfo& b) {
  // kNone breaks out to the empty string, which drops the piece from the line.
  switch (b.profile.kind) {
    case ColourProfile::Kind::kNone:
      break;
    case ColourProfile::Kind::kEmbedded:
      return "embedded colour profile (" + std::to_string(b.profile.bytes) +
             " bytes)";
    case ColourProfile::Kind::kLinked:
      return "linked colour profile \"" + b.profile.linkedName +
             "\" (not followed)";
  }
  return {};
}

std::string colourSpaceName(const BitmapInfo& b) {
  switch (b.colourSpace) {
    case BitmapInfo::ColourSpace::kNone:
      break;
    case BitmapInfo::ColourSpace::kSrgb:
      return "sRGB";
    case BitmapInfo::ColourSpace::kWindows:
      return "Windows (sRGB)";
    case BitmapInfo::ColourSpace::kCalibrated:
      return "calibrated RGB";
  }
  return {};
}

// A 16.16 exponent as text: "2.2".
std::string exponentText(uint32_t exponent16) {
  // 65536 stands for 1.0. A stored 144179 is 2.199997, which four significant digits show as
  // "2.2".
  char text[32];
  // NOLINTNEXTLINE(cert-err33-c): the text fits the buffer.
  std::snprintf(text, sizeof text, "%.4g", exponent16 / 65536.0);
  return text;
}

// A calibrated space's gamma: one exponent, or the three when they differ
// (then the PNG carries none).
std::string gammaText(const BitmapInfo& b) {
  // Three zeros count as no gamma given. A single zero beside other values is still shown, as "0".
  if (b.colourSpace != BitmapInfo::ColourSpace::kCalibrated ||
      (b.gammas[0] == 0 && b.gammas[1] == 0 && b.gammas[2] == 0))
    return {};
  // The stored integers are compared, not their texts. Values of 144179 and 144180 both print as
  // "2.2" yet count as different, so all three are listed with the note.
  if (b.gammas[0] == b.gammas[1] && b.gammas[1] == b.gammas[2])
    return exponentText(b.gammas[0]);
  return exponentText(b.gammas[0]) + "/" + exponentText(b.gammas[1]) + "/" +
         exponentText(b.gammas[2]) +
         " (red/green/blue differ: no gamma "
         "written)";
}

// The line's piece: "sRGB colour space", "calibrated RGB colour space,
// gamma 2.2".
std::string colourSpaceText(const BitmapInfo& b) {
  // Without a name there is no piece at all. Gamma can follow only "calibrated RGB", since
  // gammaText is empty for the other spaces.
  const std::string name = colourSpaceName(b);
  if (name.empty())
    return {};
  std::string text = name + " colour space";
  const std::string gamma = gammaText(b);
  if (!gamma.empty())
    text += ", gamma " + gamma;
  return text;
}

// These names are the values of the "pixelKind" fact, so a program reading the facts depends on
// their spelling.
const char* pixelKindName(PixelKind kind) {
  switch (kind) {
    case PixelKind::kBilevel:
      return "grey1";
    case PixelKind::kIndexed:
      return "indexed";
    case PixelKind::kRgb:
      return "rgb";
    case PixelKind::kRgba:
      return "rgba";
    case PixelKind::kRgba16:
      return "rgba16";
  }
  return "rgb";
}

// For an embedded JPEG or PNG this can say "top-down" while the "topDown" fact is false, because
// that fact keeps to the bitmap header's own sign of the height.
std::string rowOrder(const BitmapInfo& b) {
  // A JPEG or PNG inside orders its own rows, top row first.
  if (b.readPath == ReadPath::kToolkit &&
      (b.toolkitForm == ToolkitForm::kJpeg ||
       b.toolkitForm == ToolkitForm::kPng))
    return "top-down (the embedded file's rows)";
  return b.header.topDown ? "top-down" : "bottom-up";
}

// The empty string for kNone becomes null in the facts through wordsOrNull.
const char* profileKindName(ColourProfile::Kind kind) {
  switch (kind) {
    case ColourProfile::Kind::kNone:
      break;
    case ColourProfile::Kind::kEmbedded:
      return "embedded";
    case ColourProfile::Kind::kLinked:
      return "linked";
  }
  return "";
}

}  // namespace

// Closes the info line when the file's size is unknown. In the same case infoFacts answers null
// for "fileBytes" and "pixelsCut", so neither report claims that the pixels are complete.
const char kLengthNotKnownText[] =
    "length not known (a pipe or device read in part), not checked against "
    "the pixels";

// This and the factories below set the type together with the member that belongs to it. Read the
// member the type names; the others hold only their defaults.
InfoValue InfoValue::boolean(bool value) {
  InfoValue v;
  v.type = Type::kBool;
  v.flag = value;
  return v;
}

InfoValue InfoValue::whole(uint64_t value) {
  InfoValue v;
  v.type = Type::kInteger;
  v.integer = value;
  return v;
}

// Keeps the number in both forms, so the digits can be written exactly as they were rounded.
// strtod must run before the move, which may leave digits empty.
InfoValue InfoValue::decimal(std::string digits) {
  InfoValue v;
  v.type = Type::kNumber;
  v.number = std::strtod(digits.c_str(), nullptr);
  v.text = std::move(digits);
  return v;
}

InfoValue InfoValue::words(std::string value) {
  InfoValue v;
  v.type = Type::kText;
  v.text = std::move(value);
  return v;
}

// For texts where empty means "does not apply". Use words where an empty text is a real answer.
InfoValue InfoValue::wordsOrNull(std::string value) {
  return value.empty() ? null() : words(std::move(value));
}

std::string dpiText(uint32_t pixelsPerMetre) {
  // An inch is 0.0254 metres: 2835 pixels a metre is 72.009 dpi, so "72.0", shown as "72", while
  // 2850 gives 72.39 and stays "72.4".
  std::string text = formatNumber(pixelsPerMetre * 0.0254, "%.1f");
  // The length test keeps the subtraction from wrapping. Zero pixels a metre gives "0.0", which
  // becomes "0".
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0)
    text.erase(text.size() - 2);
  return text;
}

// Lists the same keys in the same order for every bitmap; what does not apply is null or zero and
// never left out, so a consumer can rely on each key being there.
std::vector<InfoFact> infoFacts(const BitmapInfo& info) {
  const BitmapInfo& b = info;
  const BitmapHeaders& h = b.header;
  using V = InfoValue;
  // "pixelsCut" has three answers: null when the size is unknown or the rows are run-length coded,
  // whose length the header does not fix, else whether rows are missing. "paletteEntries" is 0
  // above 8 bits, whatever table the header declares.
  return {
      {"width", V::whole(b.width)},
      {"height", V::whole(b.height)},
      {"bitCount", V::whole(h.bitCount)},
      {"bitsPerSample", V::whole(static_cast<uint64_t>(b.bitsPerSample))},
      {"samplesPerPixel", V::whole(static_cast<uint64_t>(b.samplesPerPixel))},
      {"photometric", V::whole(static_cast<uint64_t>(b.photometric))},
      {"colourModel", V::words(colourModelName(b.photometric))},
      {"paletteEntries", V::whole(h.bitCount <= 8 ? h.colorEntries : 0)},
      {"sixteenBitLayout", V::wordsOrNull(sixteenBitLayout(h, b.alphaMask))},
      {"masks", h.hasMasks
                    ? V::words(maskText(h.redMask, h.greenMask, h.blueMask))
                    : V::null()},
      {"compression", V::words(compressionName(b))},
      {"compressionCode", V::whole(h.compression)},
      {"headerKind", V::words(headerKindName(h))},
      {"headerBytes", V::whole(h.headerSize)},
      {"rowOrder", V::words(rowOrder(b))},
      {"topDown", V::boolean(h.topDown)},
      {"xPixelsPerMetre", V::whole(h.xPelsPerMeter)},
      {"yPixelsPerMetre", V::whole(h.yPelsPerMeter)},
      {"xDpi", V::decimal(dpiText(h.xPelsPerMeter))},
      {"yDpi", V::decimal(dpiText(h.yPelsPerMeter))},
      {"xResolution", V::decimal(formatNumber(b.xResolution, "%.2f"))},
      {"yResolution", V::decimal(formatNumber(b.yResolution, "%.2f"))},
      {"resolutionUnit", V::words("cm")},
      {"fileBytes", b.size.known ? V::whole(b.size.bytes) : V::null()},
      {"pixelBytesNeeded", V::whole(h.pixelEnd)},
      {"pixelsCut", h.isRunLength() || !b.size.known
                        ? V::null()
                        : V::boolean(!b.rowsCut.empty())},
      {"missingRows", V::wordsOrNull(missingPixelsText(b))},
      {"pixelKind", V::words(pixelKindName(b.pixelKind()))},
      {"alphaMask",
       b.alphaMask != 0 ? V::words(hexText(b.alphaMask)) : V::null()},
      {"readBy",
       V::words(b.readPath == ReadPath::kToolkit ? "toolkit" : "module")},
      {"readByReason", b.readPath == ReadPath::kToolkit
                           ? V::wordsOrNull(b.readPathReason)
                           : V::null()},
      {"colourProfile", V::wordsOrNull(profileKindName(b.profile.kind))},
      {"colourProfileBytes", b.profile.kind == ColourProfile::Kind::kEmbedded
                                 ? V::whole(b.profile.bytes)
                                 : V::null()},
      {"linkedProfile", b.profile.kind == ColourProfile::Kind::kLinked
                            ? V::words(b.profile.linkedName)
                            : V::null()},
      {"bilevelColours", V::wordsOrNull(twoColoursText(b))},
      {"colourSpace", V::wordsOrNull(colourSpaceName(b))},
      {"gamma", V::wordsOrNull(gammaText(b))},
  };
}

// The first six pieces are always there, in this order. Those after them are added only when they
// have something to say.
std::vector<std::string> infoLinePieces(const BitmapInfo& info) {
  const BitmapInfo& b = info;
  const BitmapHeaders& h = b.header;
  // Decides the second piece: a 1-bit picture in red and white reads "1-bit two-colour
  // (FF0000/FFFFFF)", while a black and white one keeps its colour model's name.
  const std::string two = bilevelText(b);
  std::vector<std::string> pieces = {
      std::to_string(b.width) + " x " + std::to_string(b.height),
      // Bit count 0: a JPEG or PNG inside says its own.
      (h.bitCount == 0 ? std::string() : std::to_string(h.bitCount) + "-bit ") +
          (two.empty() ? colourModelName(b.photometric) + modelDetail(b)
                       : "two-colour (" + two + ")"),
      compressionName(b) + compressionDetail(b),
      headerKindName(h) + " header",
      rowOrder(b),
      std::to_string(h.xPelsPerMeter) + " x " +
          std::to_string(h.yPelsPerMeter) + " pixels/m (" +
          dpiText(h.xPelsPerMeter) + " x " + dpiText(h.yPelsPerMeter) + " dpi)",
  };
  const std::string profile = profileText(b);
  if (!profile.empty())
    pieces.push_back(profile);
  const std::string space = colourSpaceText(b);
  if (!space.empty())
    pieces.push_back(space);
  // The reason is put in brackets as it stands. A bitmap read by the module gets no such piece.
  if (b.readPath == ReadPath::kToolkit)
    pieces.push_back("read by the toolkit (" + b.readPathReason + ")");
  const std::string cut = missingPixelsText(b);
  if (!cut.empty())
    pieces.push_back(cut);
  if (!b.size.known)
    pieces.push_back(kLengthNotKnownText);
  return pieces;
}

// Respells a fact's key: "xPixelsPerMetre" becomes "x_pixels_per_metre". Each capital gets its own
// underscore, so a key with "DPI" would come out as "d_p_i"; "xDpi" gives "x_dpi".
std::string snakeCaseKey(const std::string& key) {
  std::string out;
  for (const char ch : key) {
    // isupper and tolower are defined only for unsigned char values and EOF, and a plain char may
    // be negative.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isupper(c) != 0) {
      // A capital at the very start gets no underscore before it.
      if (!out.empty())
        out += '_';
      out += static_cast<char>(std::tolower(c));
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace qzhost
