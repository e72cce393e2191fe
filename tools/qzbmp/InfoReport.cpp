/*
 * Prints what is known of each input's headers, as a text line or as one JSON array. Each file is
 * opened, handed to a decoder of its own and reported from the info that decoder returns, so
 * nothing carries over between files but the exit status and the JSON records. Text lines go out
 * as files are read, while JSON records are held until the last file is done. A file that fails
 * sets the status to 1 and the rest are still reported.
 */
#include "tools/qzbmp/InfoReport.h"

#include <memory>
#include <vector>

#include "host/reading/InfoRecord.h"
#include "tools/qzbmp/Inputs.h"
#include "tools/qzbmp/Messages.h"
#include "tools/qzbmp/TextEscape.h"

namespace qzbmptool {
namespace {

std::string jsonValue(const qzhost::InfoValue& value) {
  // Numbers that arrive as text go out unquoted, just as they stand; only kText is quoted and
  // escaped.
  switch (value.type) {
    case qzhost::InfoValue::Type::kNull:
      break;
    case qzhost::InfoValue::Type::kBool:
      return value.flag ? "true" : "false";
    case qzhost::InfoValue::Type::kInteger:
      return std::to_string(value.integer);
    case qzhost::InfoValue::Type::kNumber:
      return value.text;
    case qzhost::InfoValue::Type::kText:
      return jsonString(value.text);
  }
  return "null";
}

}  // namespace

std::string infoLine(const std::string& name, const qzhost::BitmapInfo& info) {
  std::string line = displayName(name) + ": ";
  const std::vector<std::string> pieces = qzhost::infoLinePieces(info);
  for (size_t i = 0; i < pieces.size(); ++i)
    line += (i ? ", " : "") + messageText(pieces[i]);
  return line;
}

std::string infoJson(const std::string& name, const qzhost::BitmapInfo& info) {
  std::string out = "{\"file\": " + jsonString(name);
  for (const qzhost::InfoFact& fact : qzhost::infoFacts(info))
    out += ", " + jsonString(fact.key) + ": " + jsonValue(fact.value);
  return out + "}";
}

int runInfo(const qzhost::ModuleLoader& module, const Options& o) {
  int status = 0;
  std::vector<std::string> records;
  for (const std::string& name : o.files) {
    std::string error;
    qzhost::FileIdentity identity;
    // Declared before the decoder, which opens it by reference, so it is destroyed after it.
    std::unique_ptr<qzhost::ReadStream> stream =
        openInput(name, InputUse::kHeaders, kInfoInputBytes, identity, error);
    qzhost::BitmapDecoder decoder(module);
    if (stream && decoder.open(*stream)) {
      if (o.json)
        records.push_back(infoJson(name, decoder.info()));
      else
        say(infoLine(name, decoder.info()) + "\n");
      continue;
    }
    // Without a stream, error already holds openInput's reason; otherwise the decoder refused the
    // file and its message is used.
    if (stream)
      error = decoder.message();
    complain(displayName(name) + ": " + messageText(error));
    // A failed file still gets a record, so the array has one element a file, in input order.
    if (o.json)
      records.push_back("{\"file\": " + jsonString(name) +
                        ", \"error\": " + jsonString(error) + "}");
    status = 1;
  }
  if (o.json) {
    std::string text = "[";
    for (size_t i = 0; i < records.size(); ++i)
      text += (i ? ",\n  " : "\n  ") + records[i];
    text += records.empty() ? "]\n" : "\n]\n";
    say(text);
  }
  return finishStdout(status);
}

}  // namespace qzbmptool
