#pragma once
// Text helpers shared by the launcher and the tools: the "%q" quoting of messages, the Unicode
// case mappings that path rules use, and the ASCII case and trimming of protocol texts.
// Pure functions, safe from any thread.
#include <string>
#include <string_view>

namespace brindel {

// The value in double quotes with backslash escapes for quotes, backslashes, control
// characters, invalid UTF-8 bytes and non-printable characters ("%q" in messages).
std::string quote(std::string_view s);

bool validUtf8(std::string_view s);

// Unicode simple case mapping of every character; invalid bytes are kept as they are.
std::string toLowerUnicode(std::string_view s);
std::string toUpperUnicode(std::string_view s);

// ASCII letters only; every other byte is kept.
inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
inline char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }
bool isAscii(std::string_view s);
// Equal once ASCII letters are folded.
bool equalsAsciiNoCase(std::string_view a, std::string_view b);
// Without leading and trailing spaces, tabs, carriage returns and line feeds.
std::string_view trimAscii(std::string_view s);

}  // namespace brindel
