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
// Every byte below 0x80.
bool isAscii(std::string_view s);
// s with its ASCII letters lower-cased.
std::string lowerAscii(std::string_view s);
// Equal once ASCII letters are folded.
bool equalsAsciiNoCase(std::string_view a, std::string_view b);
// s begins with prefix once ASCII letters are folded.
bool startsWithAsciiNoCase(std::string_view s, std::string_view prefix);
// Without leading and trailing spaces, tabs, carriage returns and line feeds.
std::string_view trimAscii(std::string_view s);

// Characters are Unicode code points; an invalid UTF-8 byte counts as one character.
// s without leading and trailing Unicode white space (the White_Space property).
std::string_view trimSpace(std::string_view s);
// The number of characters of s.
std::size_t codePoints(std::string_view s);
// s when it has at most max characters; else its first max characters, invalid bytes
// written as U+FFFD, then "…".
std::string cutCharacters(std::string_view s, std::size_t max);
// Every invalid byte as U+FFFD, as a lenient reader takes it.
std::string replaceInvalidBytes(std::string_view s);

}  // namespace brindel
