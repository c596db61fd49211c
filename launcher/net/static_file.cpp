#include "net/static_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <vector>

#include "base/text.h"

namespace brindel {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digits only, saturating: a start beyond any file is still "beyond the file".
std::optional<std::uint64_t> parseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    v = (v > (kMax - d) / 10) ? kMax : v * 10 + d;
  }
  return v;
}

std::int64_t floorSeconds(std::int64_t ns) {
  std::int64_t s = ns / 1'000'000'000;
  if (ns % 1'000'000'000 < 0) --s;
  return s;
}

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int monthIndex(std::string_view m) {
  for (std::size_t i = 0; i < kMonths.size(); ++i)
    if (m == kMonths[i]) return static_cast<int>(i) + 1;
  return 0;
}

template <std::size_t N>
bool oneOf(std::string_view s, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

std::optional<int> fixedNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<std::int64_t> toUnix(int year, int month, int day, std::string_view hms) {
  if (hms.size() != 8 || hms[2] != ':' || hms[5] != ':') return std::nullopt;
  auto h = fixedNumber(hms.substr(0, 2)), mi = fixedNumber(hms.substr(3, 2)), s = fixedNumber(hms.substr(6, 2));
  if (!h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  auto days = sys_days(ymd).time_since_epoch().count();
  return static_cast<std::int64_t>(days) * 86400 + *h * 3600 + *mi * 60 + *s;
}

// The first bytes without a multi-byte character cut at the end.
bool looksLikeText(std::string_view head) {
  std::size_t cut = head.size();
  for (std::size_t back = 1; back <= 3 && back <= head.size(); ++back) {
    auto c = static_cast<unsigned char>(head[head.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: keep looking for the lead
    int need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (need > static_cast<int>(back)) cut = head.size() - back;
    break;
  }
  head = head.substr(0, cut);
  if (!validUtf8(head)) return false;
  for (char ch : head) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1B) return false;
    if (c == 0x7F) return false;
  }
  return true;
}

std::string_view sniff(std::string_view head) {
  auto starts = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts(std::string_view("PK\x03\x04", 4))) return "application/zip";
  if (starts("%PDF-")) return "application/pdf";
  if (starts("ID3")) return "audio/mpeg";
  if (starts("FWS") || starts("CWS") || starts("ZWS")) return "application/x-shockwave-flash";
  if (starts("MZ")) return "application/octet-stream";
  if (!looksLikeText(head)) return "application/octet-stream";
  // Only how it begins counts here.
  const std::string_view body = trimAscii(head);
  auto startsNoCase = [&](std::string_view tag) { return startsWithAsciiNoCase(body, tag); };
  if (startsNoCase("<!DOCTYPE HTML") || startsNoCase("<html")) return "text/html; charset=utf-8";
  if (startsNoCase("<?xml")) return "text/xml; charset=utf-8";
  return "text/plain; charset=utf-8";
}

struct Extension {
  std::string_view ext, type;
};
constexpr Extension kTypes[] = {
    {".txt", "text/plain; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".xml", "text/xml; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".swf", "application/x-shockwave-flash"},
    {".mp3", "audio/mpeg"},
    {".ogg", "audio/ogg"},
    {".wav", "audio/wav"},
    {".pdf", "application/pdf"},
    {".zip", "application/zip"},
    {".exe", "application/octet-stream"},
    {".dll", "application/octet-stream"},
    {".sig", "application/octet-stream"},
    {".bin", "application/octet-stream"},
};

std::optional<std::string_view> typeByExtension(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto ext = name.substr(dot);
  for (const auto& t : kTypes)
    if (equalsAsciiNoCase(ext, t.ext)) return t.type;
  return std::nullopt;
}

std::optional<std::string_view> header(const http::request_header<>& req, http::field f) {
  auto it = req.find(f);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// 304 rules: If-None-Match wins over If-Modified-Since. Without entity tags only "*"
// can match an existing file.
bool notModified(const http::request_header<>& req, std::int64_t mtimeNs) {
  if (auto inm = header(req, http::field::if_none_match)) {
    std::string_view list = *inm;
    while (!list.empty()) {
      auto comma = list.find(',');
      if (trimAscii(list.substr(0, comma)) == "*") return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    return false;
  }
  if (mtimeNs <= 0) return false;
  auto ims = header(req, http::field::if_modified_since);
  if (!ims) return false;
  auto since = parseHttpDate(trimAscii(*ims));
  return since && floorSeconds(mtimeNs) <= *since;
}

// If-Range: a date that equals the modification time keeps the range; an entity tag never
// matches, since no tags are sent.
bool rangeStillValid(const http::request_header<>& req, std::int64_t mtimeNs) {
  auto ir = header(req, http::field::if_range);
  if (!ir) return true;
  auto v = trimAscii(*ir);
  if (v.empty()) return true;
  if (v.front() == '"' || v.substr(0, 2) == "W/") return false;
  auto date = parseHttpDate(v);
  return date && mtimeNs > 0 && floorSeconds(mtimeNs) == *date;
}

StaticResponse baseAnswer(const http::request_header<>& req, http::status status) {
  StaticResponse res{status, req.version()};
  res.keep_alive(keepAlive(req));
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  res.set(http::field::date, httpDate(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
  return res;
}

boost::beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace

void StaticBody::writer::init(boost::beast::error_code& ec) {
  ec = {};
  if (!body_.file.isOpen()) return;
  remaining_ = body_.length;
  bufSize_ = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, 65536));
  buf_ = std::make_unique_for_overwrite<char[]>(bufSize_);
  if (auto err = body_.file.seek(static_cast<std::int64_t>(body_.offset)))
    ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
}

boost::optional<std::pair<StaticBody::writer::const_buffers_type, bool>> StaticBody::writer::get(
    boost::beast::error_code& ec) {
  ec = {};
  if (!body_.file.isOpen()) {
    if (textSent_ || body_.text.empty()) return boost::none;
    textSent_ = true;
    body_.written += body_.text.size();
    return {{boost::asio::buffer(body_.text), false}};
  }
  if (remaining_ == 0) return boost::none;
  auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bufSize_));
  auto got = body_.file.read(buf_.get(), want);
  // A read error or a file that shrank since it was measured must not end as a short
  // answer that looks complete: the error closes the connection.
  if (!got || *got == 0) {
    ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
    return boost::none;
  }
  remaining_ -= *got;
  body_.written += *got;
  return {{boost::asio::buffer(buf_.get(), *got), remaining_ > 0}};
}

bool keepAlive(const http::request_header<>& req) {
  bool close = false, keep = false;
  auto [from, to] = req.equal_range(http::field::connection);
  for (auto it = from; it != to; ++it) {
    for (auto token : http::token_list{it->value()}) {
      if (boost::beast::iequals(token, "close")) close = true;
      if (boost::beast::iequals(token, "keep-alive")) keep = true;
    }
  }
  if (close) return false;
  return req.version() >= 11 || keep;
}

std::optional<std::string_view> targetAuthority(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (startsWithAsciiNoCase(target, scheme)) {
      target.remove_prefix(scheme.size());
      return target.substr(0, target.find_first_of("/?#"));
    }
  }
  return std::nullopt;
}

std::optional<std::string> cleanRequestPath(std::string_view target) {
  // Absolute form: keep what follows the authority.
  if (auto authority = targetAuthority(target)) {
    target.remove_prefix(static_cast<std::size_t>(authority->data() + authority->size() - target.data()));
  }
  if (auto q = target.find_first_of("?#"); q != std::string_view::npos) target = target.substr(0, q);
  std::string decoded;
  decoded.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (c == '%') {
      if (i + 2 >= target.size()) return std::nullopt;
      int hi = hexValue(target[i + 1]), lo = hexValue(target[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    decoded += c;
  }
  std::vector<std::string_view> parts;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto part = rest.substr(0, slash);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

StaticResponse textAnswer(const http::request_header<>& req, http::status status, std::string body) {
  auto res = baseAnswer(req, status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.content_length(body.size());
  if (req.method() != http::verb::head) res.body().text = std::move(body);
  return res;
}

std::string contentTypeFor(std::string_view name, std::string_view firstBytes) {
  if (auto t = typeByExtension(name)) return std::string(*t);
  return std::string(sniff(firstBytes.substr(0, 512)));
}

namespace {

std::string formatHttpDate(std::int64_t unixSeconds) {
  using namespace std::chrono;
  std::int64_t days = unixSeconds / 86400, secs = unixSeconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  sys_days d{std::chrono::days(days)};
  year_month_day ymd{d};
  weekday wd{d};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), secs / 3600, secs / 60 % 60, secs % 60);
}

}  // namespace

std::string httpDate(std::int64_t unixSeconds) {
  struct Slot {
    std::int64_t seconds = std::numeric_limits<std::int64_t>::min();
    std::string text;
  };
  thread_local std::array<Slot, 4> cache;
  thread_local std::size_t oldest = 0;
  for (const auto& s : cache)
    if (s.seconds == unixSeconds) return s.text;
  Slot& s = cache[oldest];
  oldest = (oldest + 1) % cache.size();
  s.seconds = unixSeconds;
  s.text = formatHttpDate(unixSeconds);
  return s.text;
}

std::optional<std::int64_t> parseHttpDate(std::string_view t) {
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (t.size() == 29 && t.substr(3, 2) == ", " && t[7] == ' ' && t[11] == ' ' && t[16] == ' ' &&
      t.substr(25) == " GMT") {
    if (!oneOf(t.substr(0, 3), kDays)) return std::nullopt;
    auto day = fixedNumber(t.substr(5, 2));
    int month = monthIndex(t.substr(8, 3));
    auto year = fixedNumber(t.substr(12, 4));
    if (!day || !month || !year) return std::nullopt;
    return toUnix(*year, month, *day, t.substr(17, 8));
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (t.size() == 24 && t[3] == ' ' && t[7] == ' ' && t[10] == ' ' && t[19] == ' ') {
    if (!oneOf(t.substr(0, 3), kDays)) return std::nullopt;
    int month = monthIndex(t.substr(4, 3));
    auto dayText = t.substr(8, 2);
    if (dayText[0] == ' ') dayText.remove_prefix(1);
    auto day = fixedNumber(dayText);
    auto year = fixedNumber(t.substr(20, 4));
    if (!day || !month || !year) return std::nullopt;
    return toUnix(*year, month, *day, t.substr(11, 8));
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  auto comma = t.find(", ");
  if (comma != std::string_view::npos && oneOf(t.substr(0, comma), kLongDays)) {
    auto r = t.substr(comma + 2);
    if (r.size() != 22 || r[2] != '-' || r[6] != '-' || r[9] != ' ' || r.substr(18) != " GMT")
      return std::nullopt;
    auto day = fixedNumber(r.substr(0, 2));
    int month = monthIndex(r.substr(3, 3));
    auto yy = fixedNumber(r.substr(7, 2));
    if (!day || !month || !yy) return std::nullopt;
    int year = *yy >= 69 ? 1900 + *yy : 2000 + *yy;
    return toUnix(year, month, *day, r.substr(10, 8));
  }
  return std::nullopt;
}

RangeRequest parseRange(std::string_view h, std::uint64_t size) {
  RangeRequest whole;
  h = trimAscii(h);
  auto eq = h.find('=');
  if (eq == std::string_view::npos || !equalsAsciiNoCase(trimAscii(h.substr(0, eq)), "bytes")) return whole;
  std::string_view only;
  int count = 0;
  for (std::string_view rest = h.substr(eq + 1);;) {
    auto comma = rest.find(',');
    auto part = trimAscii(rest.substr(0, comma));
    if (!part.empty()) {
      only = part;
      ++count;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (count != 1) return whole;
  auto dash = only.find('-');
  if (dash == std::string_view::npos) return whole;
  auto firstText = trimAscii(only.substr(0, dash)), lastText = trimAscii(only.substr(dash + 1));
  RangeRequest r;
  r.kind = RangeRequest::Kind::Partial;
  if (firstText.empty()) {
    auto n = parseDigits(lastText);
    if (!n) return whole;
    if (*n == 0 || size == 0) return {RangeRequest::Kind::Unsatisfiable, {}};
    r.range = {size - std::min(*n, size), size - 1};
    return r;
  }
  auto first = parseDigits(firstText);
  if (!first) return whole;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!lastText.empty()) {
    auto l = parseDigits(lastText);
    if (!l || *l < *first) return whole;
    last = std::min(*l, last);
  }
  if (*first >= size) return {RangeRequest::Kind::Unsatisfiable, {}};
  r.range = {*first, last};
  return r;
}

StaticResponse serveStatic(const http::request_header<>& req, StaticFile f) {
  const bool head = req.method() == http::verb::head;
  const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(f.size, 0));
  auto res = baseAnswer(req, http::status::ok);
  res.set(http::field::accept_ranges, "bytes");
  if (f.mtimeNs > 0) res.set(http::field::last_modified, httpDate(floorSeconds(f.mtimeNs)));

  if (notModified(req, f.mtimeNs)) {
    res.result(http::status::not_modified);
    return res;
  }

  auto type = typeByExtension(f.name);
  if (type) {
    res.set(http::field::content_type, bsv(*type));
  } else {
    char first[512];
    std::size_t got = 0;
    while (got < sizeof first && got < size) {
      auto n = f.file.read(first + got, sizeof first - got);
      if (!n || *n == 0) break;
      got += *n;
    }
    res.set(http::field::content_type, bsv(sniff(std::string_view(first, got))));
  }

  RangeRequest range;
  if (auto r = header(req, http::field::range); r && rangeStillValid(req, f.mtimeNs)) range = parseRange(*r, size);

  std::uint64_t offset = 0, length = size;
  switch (range.kind) {
    case RangeRequest::Kind::Unsatisfiable:
      res.result(http::status::range_not_satisfiable);
      res.set(http::field::content_range, fmt::format("bytes */{}", size));
      res.erase(http::field::content_type);
      res.content_length(0);
      return res;
    case RangeRequest::Kind::Partial:
      res.result(http::status::partial_content);
      offset = range.range.first;
      length = range.range.last - range.range.first + 1;
      res.set(http::field::content_range, fmt::format("bytes {}-{}/{}", range.range.first, range.range.last, size));
      break;
    case RangeRequest::Kind::Whole:
      break;
  }
  res.content_length(length);
  if (!head && length > 0) {
    auto& body = res.body();
    body.file = std::move(f.file);
    body.offset = offset;
    body.length = length;
  }
  return res;
}

StaticResponse serveFolder(const http::request_header<>& req, const ServedFolder& folder, const FolderRules& rules) {
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    auto res = textAnswer(req, http::status::method_not_allowed, "méthode non permise\n");
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }
  if (rules.request) {
    if (auto early = rules.request(req)) return std::move(*early);
  }
  auto target = req.target();
  auto rel = cleanRequestPath(std::string_view(target.data(), target.size()));
  if (!rel) return textAnswer(req, http::status::bad_request, "requête invalide\n");
  auto notFound = [&] { return textAnswer(req, http::status::not_found, "404 page not found\n"); };
  if (rel->empty() || rel->find('\0') != std::string::npos || (rules.path && !rules.path(*rel))) return notFound();
  auto file = folder.open(*rel);
  if (!file) return notFound();
  auto info = file->info();
  if (!info || !info->isRegular) return notFound();
  return serveStatic(req, StaticFile{*rel, std::move(*file), info->size, info->mtimeNs});
}

StaticResponse serveFolder(const http::request_header<>& req, const std::string& folder, const FolderRules& rules) {
  return serveFolder(req, ServedFolder(folder), rules);
}

}  // namespace brindel
