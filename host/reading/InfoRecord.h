// What `qzbmp info` reports of a bitmap, as one ordered record: the tool
// prints it as a text line and as JSON, and the adapters build their
// dictionaries from it, so every front end says the same thing.
//
// Keys are the tool's JSON keys (lowerCamelCase); scripts read them, so a
// key or value once printed stays. New facts go at the end, once every
// front end takes them from here. fileBytes and pixelsCut are null when
// the input's length is not known; bilevelColours names a 1-bit table's
// two colours even when they are black and white, which the text line
// leaves unsaid. The Python package names the keys in its own style:
// snakeCaseKey("bitCount") is "bit_count".
#ifndef HOST_INFORECORD_H_
#define HOST_INFORECORD_H_

#include <cstdint>
#include <string>
#include <vector>

#include "host/reading/BitmapDecoder.h"

namespace qzhost {

struct InfoValue {
  enum class Type : uint8_t { kNull, kBool, kInteger, kNumber, kText };
  Type type = Type::kNull;
  bool flag = false;
  uint64_t integer = 0;
  // kNumber: the value, and the digits JSON shows for it ("72", "28.35"),
  // which the value is read back from.
  double number = 0;
  // kText: the text; kNumber: its digits.
  std::string text;

  static InfoValue null() { return {}; }
  static InfoValue boolean(bool value);
  static InfoValue whole(uint64_t value);
  static InfoValue decimal(std::string digits);
  static InfoValue words(std::string value);
  // An empty text is null.
  static InfoValue wordsOrNull(std::string value);
};

struct InfoFact {
  std::string key;
  InfoValue value;
};

// Every fact of the record, in the order the JSON prints them (the file's
// name is the caller's and not part of it).
std::vector<InfoFact> infoFacts(const BitmapInfo& info);

// The text line's pieces after "NAME: ", joined with ", ": size, bits and
// colour model, compression, header kind, row order, resolution, then the
// colour profile, who reads the pixels, missing rows and an unknown
// length when there are any. Pieces hold names as stored (a linked profile's):
// the front end escapes what its output needs.
std::vector<std::string> infoLinePieces(const BitmapInfo& info);

// The last piece when the input's length is not known (a pipe read only
// as far as the headers need).
extern const char kLengthNotKnownText[];

// "bitCount" -> "bit_count", "xDpi" -> "x_dpi".
std::string snakeCaseKey(const std::string& key);

// Dots per inch from pixels per metre, to one decimal, "72" for 72.0.
std::string dpiText(uint32_t pixelsPerMetre);

}  // namespace qzhost

#endif  // HOST_INFORECORD_H_
