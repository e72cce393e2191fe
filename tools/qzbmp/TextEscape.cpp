#include "tools/qzbmp/TextEscape.h"

#include <langinfo.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace qzbmptool {

namespace {

const char kHex[] = "0123456789ABCDEF";
bool gAscii = false;

void appendHex(std::string& out, const char* prefix, unsigned char c) {
  out += prefix;
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

}  // namespace

void chooseCharacterSet() {
  // LC_ALL, then LC_CTYPE, then LANG, as setlocale reads them; the global
  // locale stays "C" for everything else.
  const char* kept = setlocale(LC_CTYPE, nullptr);
  const std::string before = kept != nullptr ? kept : "C";
  if (setlocale(LC_CTYPE, "") != nullptr) {
    const char* set = nl_langinfo(CODESET);
    gAscii = set == nullptr || std::strcmp(set, "UTF-8") != 0;
  }
  // NOLINTNEXTLINE(cert-err33-c): the locale it was; kept if it fails.
  setlocale(LC_CTYPE, before.c_str());
}

bool asciiOnly() {
  return gAscii;
}

std::string plainText(const std::string& text) {
  if (!gAscii)
    return text;
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "\xC3\x97") == 0) {
      out += 'x';
      ++i;
    } else if (text.compare(i, 3, "\xE2\x80\x93") == 0) {
      out += '-';
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string messageText(const std::string& text) {
  return escapeControls(plainText(text));
}

std::string escapeControls(const std::string& text) {
  std::string shown;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t n = gAscii ? 0 : utf8Length(text, i);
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
  // 0xC0 and 0xC1 could only start overlong forms, so two-byte sequences need no check below.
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
  // Keeps the loop from reading past the end when a sequence is cut short.
  if (i + n > text.size())
    return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80)
      return 0;
    // E2 82 AC gives 0x2, 0x82, then 0x20AC.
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
    char esc[16];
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
    } else if (gAscii && n > 1) {
      // Outside UTF-8 locales JSON stays ASCII: the code point escaped,
      // past U+FFFF as a surrogate pair.
      uint32_t code = c & (0xFF >> (n + 1));
      for (size_t k = 1; k < n; ++k)
        code = code << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      if (code >= 0x10000) {
        code -= 0x10000;
        // NOLINTNEXTLINE(cert-err33-c): the text fits the buffer.
        std::snprintf(esc, sizeof esc, "\\u%04x",
                      0xD800 + static_cast<unsigned>(code >> 10));
        out += esc;
        code = 0xDC00 + (code & 0x3FF);
      }
      // NOLINTNEXTLINE(cert-err33-c): the text fits the buffer.
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(code));
      out += esc;
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  return out + "\"";
}

}  // namespace qzbmptool
