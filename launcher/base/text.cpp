#include "base/text.h"

#include <fmt/format.h>
#include <utf8proc.h>

namespace brindel {
namespace {

// Decodes one character at s[i]; returns its length, or -1 for an invalid byte.
int decode(std::string_view s, std::size_t i, utf8proc_int32_t& cp) {
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  return n < 0 ? -1 : static_cast<int>(n);
}

bool printable(utf8proc_int32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

template <typename Map>
std::string mapCase(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {  // most paths are ASCII: no decoding
      out += static_cast<char>(map(static_cast<unsigned char>(s[i++])));
      continue;
    }
    utf8proc_int32_t cp;
    int n = decode(s, i, cp);
    if (n < 0) {
      out += s[i++];
      continue;
    }
    utf8proc_uint8_t buf[4];
    auto len = utf8proc_encode_char(map(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    i += static_cast<std::size_t>(n);
  }
  return out;
}

constexpr std::string_view kEllipsis = "\xe2\x80\xa6";     // U+2026
constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

// The character at the start of s and its length in bytes; an invalid byte is a character
// of one byte with no code point (cp < 0).
struct Char {
  utf8proc_int32_t cp;
  std::size_t len;
};

Char charAt(std::string_view s) {
  utf8proc_int32_t cp = -1;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                  static_cast<utf8proc_ssize_t>(s.size()), &cp);
  if (n <= 0) return {-1, 1};
  return {cp, static_cast<std::size_t>(n)};
}

// Unicode's White_Space property: the separators (Zs, Zl, Zp) and the controls 9 to 13 and
// U+0085, which utf8proc files under Cc.
bool isSpace(utf8proc_int32_t cp) {
  if (cp < 0) return false;
  if ((cp >= 0x09 && cp <= 0x0d) || cp == 0x85) return true;
  const auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// The first `max` characters of s (all of them when max is larger), invalid bytes as U+FFFD.
std::string replacedPrefix(std::string_view s, std::size_t max) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0, n = 0; i < s.size() && n < max; ++n) {
    const Char c = charAt(s.substr(i));
    if (c.cp < 0) out += kReplacement;
    else out.append(s.substr(i, c.len));
    i += c.len;
  }
  return out;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    utf8proc_int32_t cp;
    int n = decode(s, i, cp);
    if (n < 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else {
      if (printable(cp)) out.append(s.substr(i, static_cast<std::size_t>(n)));
      else if (cp < 0x10000) out += fmt::format("\\u{:04x}", cp);
      else out += fmt::format("\\U{:08x}", cp);
      i += static_cast<std::size_t>(n);
    }
  }
  out += '"';
  return out;
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    utf8proc_int32_t cp;
    int n = decode(s, i, cp);
    if (n <= 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

// ASCII letters map within ASCII, as the Unicode tables map them.
std::string toLowerUnicode(std::string_view s) {
  return mapCase(s, [](utf8proc_int32_t c) {
    return c < 0x80 ? (c >= 'A' && c <= 'Z' ? c + 32 : c) : utf8proc_tolower(c);
  });
}
std::string toUpperUnicode(std::string_view s) {
  return mapCase(s, [](utf8proc_int32_t c) {
    return c < 0x80 ? (c >= 'a' && c <= 'z' ? c - 32 : c) : utf8proc_toupper(c);
  });
}

bool isAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool startsWithAsciiNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsAsciiNoCase(s.substr(0, prefix.size()), prefix);
}

bool equalsAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

std::string_view trimAscii(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Char c = charAt(s.substr(begin));
    if (!isSpace(c.cp)) break;
    begin += c.len;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const Char c = charAt(s.substr(i));
    i += c.len;
    if (!isSpace(c.cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += charAt(s.substr(i)).len;
  return n;
}

std::string cutCharacters(std::string_view s, std::size_t max) {
  if (codePoints(s) <= max) return std::string(s);
  return replacedPrefix(s, max) + std::string(kEllipsis);
}

std::string replaceInvalidBytes(std::string_view s) { return replacedPrefix(s, s.size()); }

}  // namespace brindel
