// File names and other stored text as the tool's outputs show them: text
// lines escape control characters, JSON strings keep bytes that are not
// UTF-8 recoverable.
#ifndef TOOLS_QZBMP_TEXTESCAPE_H_
#define TOOLS_QZBMP_TEXTESCAPE_H_

#include <cstddef>
#include <string>

namespace qzbmptool {

// Control characters (a newline would forge a line of output) as \n, \t
// or \xHH, C1 controls written as UTF-8 as \u00HH, bytes that are not
// UTF-8 as \xHH, and a backslash as \\ so that the form cannot be
// mistaken. Other UTF-8 passes as it is.
std::string escapeControls(const std::string& text);
// Whether the locale's character set is ASCII (not UTF-8): then every
// byte above 0x7F is escaped, the toolkit's typographic characters become
// ASCII and JSON strings use \u escapes. Read once from the environment.
void chooseCharacterSet();
bool asciiOnly();
// The toolkit's text in the locale's character set: "×" and "–" become
// "x" and "-" where the locale has no UTF-8.
std::string plainText(const std::string& text);
// A message or a text of the toolkit that may hold names: plainText, then
// escapeControls.
std::string messageText(const std::string& text);
// A file name in text lines and messages: "-" is "(standard input)".
std::string displayName(const std::string& name);
// Length of the UTF-8 sequence at text[i], or 0 when it is not one.
size_t utf8Length(const std::string& text, size_t i);
// A JSON string. Bytes that are not UTF-8 become \udcXX (XX the byte), as
// Python's surrogateescape has them, so os.fsencode gives the name back;
// C0 and C1 controls are \u escapes.
std::string jsonString(const std::string& text);

}  // namespace qzbmptool

#endif  // TOOLS_QZBMP_TEXTESCAPE_H_
