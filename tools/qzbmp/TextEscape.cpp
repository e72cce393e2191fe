#include "tools/qzbmp/TextEscape.h"

#include <cstdint>
#include <cstdio>

namespace qzbmptool {

namespace {

const char kHex[] = "0123456789ABCDEF";

void appendHex(std::string& out, const char* prefix, unsigned char c) {
  out += prefix;
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

}  // namespace

std::string escapeControls(const std::string& text) {
  std::string shown;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t n = utf8Length(text, i);
      if (n == 0) {
        // A byte that is no UTF-8: a terminal may take it for C1 control.
        appendHex(shown, "\\x", c);
        ++i;
      } else if (n == 2 && c == 0xC2 &&
                 static_cast<unsigned char>(text[i + 1]) < 0xA0) {
        // U+0080 to U+009F: C1 controls (CSI, OSC) as UTF-8.
        appendHex(shown, "\\u00", static_cast<unsigned char>(text[i + 1]));
        i += 2;
      } else {
        shown.append(text, i, n);
        i += n;
      }
      continue;
    }
    if (c == '\\')
      shown += "\\\\";
    else if (c == '\n')
      shown += "\\n";
    else if (c == '\t')
      shown += "\\t";
    else if (c < 0x20 || c == 0x7F)
      appendHex(shown, "\\x", c);
    else
      shown += static_cast<char>(c);
    ++i;
  }
  return shown;
}

std::string displayName(const std::string& name) {
  return name == "-" ? "(standard input)" : escapeControls(name);
}

size_t utf8Length(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) {
    return static_cast<unsigned char>(text[k]);
  };
  const unsigned char c = byte(i);
  size_t n;
  uint32_t code;
  if (c < 0x80)
    return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    code = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > text.size())
    return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80)
      return 0;
    code = code << 6 | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF.
  if ((n == 3 && code < 0x800) || (n == 4 && code < 0x10000) ||
      (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
    return 0;
  return n;
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t n = utf8Length(text, i);
    char esc[8];
    if (n == 0) {
      // NOLINTNEXTLINE(cert-err33-c): the text fits the buffer.
      std::snprintf(esc, sizeof esc, "\\udc%02x", c);
      out += esc;
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      // NOLINTNEXTLINE(cert-err33-c): the text fits the buffer.
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else if (n == 2 && c == 0xC2 &&
               static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // C1 controls, which a terminal printing the JSON would obey.
      // NOLINTNEXTLINE(cert-err33-c): the text fits the buffer.
      std::snprintf(esc, sizeof esc, "\\u%04x",
                    static_cast<unsigned char>(text[i + 1]));
      out += esc;
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  return out + "\"";
}

}  // namespace qzbmptool
