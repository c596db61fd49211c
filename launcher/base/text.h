#pragma once
// Text helpers shared by the whole launcher: the "%q" quoting of messages and the Unicode
// case mappings that path rules use. Pure functions, safe from any thread.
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

}  // namespace brindel
