/*
 * Checks how a file is answered over HTTP: request path, date conditions, ranges, content type and
 * the bytes of the body. Most tests open a file as a StaticFile, pass it with a request to
 * serveStatic, look at the headers, then drain the body through its writer as a connection would.
 * Opening fixes the size and hands over the file, so each answer needs a newly opened one, and a
 * later change on disk is met only while the body is read. The smaller functions for dates, types
 * and paths are checked directly with tables.
 */
#include "net/static_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "support/temp_dir.h"

namespace brindel {
namespace {

// Sun, 06 Nov 1994 08:49:37 GMT, plus a fraction that HTTP dates cannot carry.
constexpr std::int64_t kMtime = 784111777;
// The extra 0.6 s would round up to 08:49:38, so the tests that expect 08:49:37 also prove that
// the fraction is dropped.
constexpr std::int64_t kMtimeNs = kMtime * 1'000'000'000 + 600'000'000;

// Byte i is 'A' + i % 26, so a slice shows where it came from: bytes 90 to 99 are "MNOPQRSTUV".
// Offsets that are 26 apart look alike.
std::string hundredBytes() {
  std::string s;
  for (int i = 0; i < 100; ++i) s += static_cast<char>('A' + i % 26);
  return s;
}

// Everything the body writer hands out, as a connection would send it.
struct Written {
  std::string body;
  bool failed = false;
};
// Follows the body writer's protocol: init once, then get until it returns nothing or says that no
// more will follow. On an error the bytes received so far are kept, so a test can see how much
// went out before the failure.
Written drain(StaticResponse& res) {
  Written w;
  StaticBody::writer wr(res.base(), res.body());
  boost::beast::error_code ec;
  wr.init(ec);
  if (ec) return {{}, true};
  for (;;) {
    auto chunk = wr.get(ec);
    if (ec) {
      w.failed = true;
      return w;
    }
    if (!chunk) return w;
    // The bytes are copied at once, because a buffer from get() need only stay valid until the
    // next call.
    w.body.append(static_cast<const char*>(chunk->first.data()), chunk->first.size());
    if (!chunk->second) return w;
  }
}

// The size is read here, once, and travels with the open file. The time comes from the caller
// rather than the disk, so the date tests do not depend on when the file was written.
StaticFile open(const std::string& path, std::string name, std::int64_t mtimeNs = kMtimeNs) {
  auto f = File::open(path, File::Mode::Read);
  EXPECT_TRUE(f.ok());
  auto info = statPath(path);
  EXPECT_TRUE(info.ok());
  return {std::move(name), std::move(*f), info->size, mtimeNs};
}

// An absent field and an empty one both give "", which is how the tests below check that a header
// is not sent.
std::string field(const StaticResponse& res, std::string_view name) {
  auto it = res.find(boost::beast::string_view(name.data(), name.size()));
  return it == res.end() ? "" : std::string(it->value());
}

struct Case {
  const char* what;
  http::verb method;
  std::vector<std::pair<const char*, const char*>> headers;
  unsigned status;
  const char* contentRange;  // "" when absent
  std::size_t first, count;  // body = bytes [first, first + count) of the file; count = length
  bool bodySent = true;
};

TEST(StaticFile, AnswersRangesConditionsAndHead) {
  test::TempDir dir;
  const std::string data = hundredBytes();
  test::writeText(dir / "file.bin", data);
  // same is kMtime without its fraction, with the others one second to either side. The table
  // keeps pointers into these strings, so they must outlive it.
  const std::string older = "Sun, 06 Nov 1994 08:49:36 GMT", same = "Sun, 06 Nov 1994 08:49:37 GMT",
                    newer = "Sun, 06 Nov 1994 08:49:38 GMT";
  const auto GET = http::verb::get, HEAD = http::verb::head;

  // A valid range that selects nothing gives 416: the last byte of 100 is 99, so "bytes=100-" is
  // out of reach. A malformed range, another unit or several ranges are ignored and the whole file
  // is sent with 200. Ends that go too far are clamped, so "bytes=-500" becomes 0-99. A 304 is
  // decided before the range is looked at, and If-Range keeps the range only for the exact date.
  const std::vector<Case> cases = {
      {"whole file", GET, {}, 200, "", 0, 100},
      {"first 10 of 100", GET, {{"Range", "bytes=0-9"}}, 206, "bytes 0-9/100", 0, 10},
      {"suffix range", GET, {{"Range", "bytes=-10"}}, 206, "bytes 90-99/100", 90, 10},
      {"suffix longer than the file", GET, {{"Range", "bytes=-500"}}, 206, "bytes 0-99/100", 0, 100},
      {"open-ended", GET, {{"Range", "bytes=95-"}}, 206, "bytes 95-99/100", 95, 5},
      {"end beyond the file", GET, {{"Range", "bytes=90-200"}}, 206, "bytes 90-99/100", 90, 10},
      {"spaces and unit case", GET, {{"Range", " Bytes = 10 - 19 "}}, 206, "bytes 10-19/100", 10, 10},
      {"start at the end", GET, {{"Range", "bytes=100-"}}, 416, "bytes */100", 0, 0},
      {"start beyond, huge number", GET, {{"Range", "bytes=99999999999999999999999-"}}, 416, "bytes */100", 0, 0},
      {"empty suffix", GET, {{"Range", "bytes=-0"}}, 416, "bytes */100", 0, 0},
      {"reversed is malformed", GET, {{"Range", "bytes=9-1"}}, 200, "", 0, 100},
      {"garbage is ignored", GET, {{"Range", "bytes=abc"}}, 200, "", 0, 100},
      {"lone dash is ignored", GET, {{"Range", "bytes=-"}}, 200, "", 0, 100},
      {"other unit is ignored", GET, {{"Range", "items=0-9"}}, 200, "", 0, 100},
      {"several ranges: whole file", GET, {{"Range", "bytes=0-9,20-29"}}, 200, "", 0, 100},
      {"If-Modified-Since equal (fraction dropped)", GET, {{"If-Modified-Since", same.c_str()}}, 304, "", 0, 0, false},
      {"If-Modified-Since older", GET, {{"If-Modified-Since", older.c_str()}}, 200, "", 0, 100},
      {"If-Modified-Since newer", GET, {{"If-Modified-Since", newer.c_str()}}, 304, "", 0, 0, false},
      {"If-Modified-Since RFC 850", GET, {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}}, 304, "", 0, 0,
       false},
      {"If-Modified-Since asctime", GET, {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}, 304, "", 0, 0, false},
      {"If-Modified-Since malformed", GET, {{"If-Modified-Since", "yesterday"}}, 200, "", 0, 100},
      {"304 before the range", GET, {{"If-Modified-Since", same.c_str()}, {"Range", "bytes=0-9"}}, 304, "", 0, 0,
       false},
      {"If-None-Match * matches", GET, {{"If-None-Match", "*"}}, 304, "", 0, 0, false},
      {"If-None-Match tag wins over If-Modified-Since", GET,
       {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", newer.c_str()}}, 200, "", 0, 100},
      {"If-Range same date keeps the range", GET, {{"If-Range", same.c_str()}, {"Range", "bytes=0-9"}}, 206,
       "bytes 0-9/100", 0, 10},
      {"If-Range older date: whole file", GET, {{"If-Range", older.c_str()}, {"Range", "bytes=0-9"}}, 200, "", 0,
       100},
      {"If-Range entity tag: whole file", GET, {{"If-Range", "\"abc\""}, {"Range", "bytes=0-9"}}, 200, "", 0, 100},
      {"HEAD", HEAD, {}, 200, "", 0, 100, false},
      {"HEAD with a range", HEAD, {{"Range", "bytes=0-9"}}, 206, "bytes 0-9/100", 0, 10, false},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::request<http::empty_body> req{c.method, "/file.bin", 11};
    for (auto [k, v] : c.headers) req.set(k, v);
    // The file is opened anew for each row, since the answer takes it over and draining reads it
    // to its end.
    auto res = serveStatic(req, open(dir / "file.bin", "file.bin"));
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(field(res, "Content-Range"), c.contentRange);
    EXPECT_EQ(field(res, "Accept-Ranges"), "bytes");
    EXPECT_EQ(field(res, "Last-Modified"), same);
    // A 304 carries no length at all, while a 416 has an empty body and announces 0.
    if (c.status == 304) {
      EXPECT_EQ(field(res, "Content-Length"), "");
    } else {
      // For HEAD the length is the one that GET would have: 10 for "bytes=0-9", although no byte
      // of the body is sent.
      EXPECT_EQ(field(res, "Content-Length"), std::to_string(c.count));
    }
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(field(res, "Content-Type"), "application/octet-stream");
    }
    auto w = drain(res);
    EXPECT_FALSE(w.failed);
    EXPECT_EQ(w.body, c.bodySent ? data.substr(c.first, c.count) : "");
  }
}

TEST(StaticFile, SniffsUnknownNamesAndStillSendsFromTheStart) {
  test::TempDir dir;
  const std::string text = "lang,fr,1.29\nversion,42\n";
  test::writeText(dir / "versions", text);
  http::request<http::empty_body> req{http::verb::get, "/versions", 11};
  // The name has no extension, so the type has to come from the first bytes of the file. Reading
  // them must not move the start of the body, or the beginning of the text would be lost.
  auto res = serveStatic(req, open(dir / "versions", "versions"));
  EXPECT_EQ(field(res, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(drain(res).body, text);

  // Bytes 0 to 3 are "lang" and byte 4 is the comma, so 5 to 7 are "fr,". The range counts from
  // the start of the file, not from where the type check stopped reading.
  req.set(http::field::range, "bytes=5-7");
  res = serveStatic(req, open(dir / "versions", "versions"));
  EXPECT_EQ(drain(res).body, "fr,");
}

TEST(StaticFile, ContentTypes) {
  // The 511 letters and the first byte of "é" fill the window exactly, so an unfinished character
  // at its end must still count as text.
  const std::string cutAccent = std::string(511, 'a') + "\xC3";  // "é" cut by the 512-byte window
  // The rows with a known extension pass little or no content, so the name decides, whatever its
  // case. Other names, such as data.d2p, are judged by content: a PNG signature, markup after
  // leading spaces, valid UTF-8, or else plain bytes. The row with a zero byte gives its length of
  // 5, because a string built from the literal alone would stop at "ab".
  struct TypeCase {
    const char* name;
    std::string first;
    const char* type;
  } cases[] = {
      {"lang/versions_fr.txt", "", "text/plain; charset=utf-8"},
      {"index.HTML", "", "text/html; charset=utf-8"},
      {"ui/main.css", "", "text/css; charset=utf-8"},
      {"manifest.json", "", "application/json"},
      {"maps/1.xml", "", "text/xml; charset=utf-8"},
      {"gfx/a.PNG", "", "image/png"},
      {"gfx/b.jpg", "", "image/jpeg"},
      {"loader.swf", "", "application/x-shockwave-flash"},
      {"music/x.mp3", "", "audio/mpeg"},
      {"packs/client-3.zip", "", "application/zip"},
      {"launcher/b.exe", "MZ", "application/octet-stream"},
      {"data", "hello\tworld\r\n", "text/plain; charset=utf-8"},
      {"data", cutAccent, "text/plain; charset=utf-8"},
      {"data", std::string("ab\0cd", 5), "application/octet-stream"},
      {"data", "\xFF\xFE\xFD", "application/octet-stream"},
      {"data.d2p", "\x89PNG\r\n\x1a\nrest", "image/png"},
      {"data", "  <!doctype html><p>", "text/html; charset=utf-8"},
      {"data", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"data", "", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + std::string(" / ") + c.first.substr(0, 20));
    EXPECT_EQ(contentTypeFor(c.name, c.first), c.type);
  }
}

TEST(StaticFile, HttpDates) {
  EXPECT_EQ(httpDate(kMtime), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(httpDate(4102444800), "Fri, 01 Jan 2100 00:00:00 GMT");
  // Each time must survive being written and read back. The values include a 29 February in a year
  // divisible by 400 and the last second of 2099.
  for (std::int64_t t : {std::int64_t{0}, kMtime, std::int64_t{951782400} /* 2000-02-29 */, std::int64_t{4102444799}})
    EXPECT_EQ(parseHttpDate(httpDate(t)), t) << httpDate(t);
  EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), kMtime);
  // Two-digit years are split between centuries: 94 is read as 1994 above, while 37 is read as
  // 2037.
  EXPECT_EQ(parseHttpDate("Thursday, 01-Jan-37 00:00:00 GMT"), 2114380800);
  EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994"), kMtime);
  // Apart from the empty text and the bare number, each text spoils one part of a valid date: a
  // day that does not exist, the zone, the hour, the weekday, the month, or a day written with one
  // digit.
  for (const char* bad : {"", "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 PST",
                          "Sun, 06 Nov 1994 24:00:00 GMT", "Xyz, 06 Nov 1994 08:49:37 GMT",
                          "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT", "784111777"})
    EXPECT_FALSE(parseHttpDate(bad).has_value()) << bad;
}

TEST(StaticFile, RequestPaths) {
  // nullopt means a broken percent escape, while "" is a valid request for the root. Escapes are
  // decoded before dots and slashes are resolved, so "%2e%2E" climbs like ".." and "%2F" separates
  // folders. Climbing stops at the root, so "/../../state.json" gives "state.json".
  struct PathCase {
    const char* target;
    std::optional<std::string> clean;
  } cases[] = {
      {"/lang/versions_fr.txt", "lang/versions_fr.txt"},
      {"/lang/versions_fr.txt?wtf=0", "lang/versions_fr.txt"},
      {"/", ""},
      {"", ""},
      {"//a///b/./c/", "a/b/c"},
      {"/../../state.json", "state.json"},
      {"/a/b/../../../c", "c"},
      {"/a/%2e%2E/b", "b"},
      {"/a%2Fb", "a/b"},
      {"/x%5Cy", "x\\y"},
      {"/c%3A/x", "c:/x"},
      {"/caf%C3%A9.txt", "café.txt"},
      {"/a+b c", "a+b c"},
      {"http://127.0.0.1:4446/lang/x.txt?q", "lang/x.txt"},
      {"HTTP://host", ""},
      {"/%zz", std::nullopt},
      {"/%4", std::nullopt},
      {"/a%", std::nullopt},
      {"/a%00b", std::string("a\0b", 3)},  // kept, for the path rules to refuse
      {"http://evil.example?x=/y", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanRequestPath(c.target), c.clean) << c.target;

  struct AuthorityCase {
    const char* target;
    std::optional<std::string_view> authority;
  } forms[] = {
      {"/lang/x.txt", std::nullopt},
      {"http://evil.example/lang/x.txt", "evil.example"},
      {"HTTP://127.0.0.1:4446", "127.0.0.1:4446"},
      {"https://a@b:1/x", "a@b:1"},
      {"http://h?q", "h"},
      {"*", std::nullopt},
  };
  for (const auto& f : forms) EXPECT_EQ(targetAuthority(f.target), f.authority) << f.target;
}

TEST(StaticFile, KeepAliveAndTextAnswers) {
  http::request<http::empty_body> req{http::verb::get, "/", 11};
  EXPECT_TRUE(keepAlive(req));
  // The header is a list whose words ignore case, and close wins over keep-alive when both are
  // present.
  req.set(http::field::connection, "Keep-Alive, Close");
  EXPECT_FALSE(keepAlive(req));
  // HTTP/1.0 has the opposite default: the connection stays open only if the client asks, so
  // removing the header below closes it.
  req.version(10);
  req.set(http::field::connection, "keep-alive");
  EXPECT_TRUE(keepAlive(req));
  req.erase(http::field::connection);
  EXPECT_FALSE(keepAlive(req));

  auto res = textAnswer(req, http::status::not_found, "404 page not found\n");
  EXPECT_EQ(res.result_int(), 404u);
  EXPECT_EQ(field(res, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(field(res, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(field(res, "Content-Length"), "19");
  EXPECT_EQ(drain(res).body, "404 page not found\n");
  // HEAD keeps the length of 19, which is 18 characters and the newline, but sends no body.
  req.method(http::verb::head);
  res = textAnswer(req, http::status::not_found, "404 page not found\n");
  EXPECT_EQ(field(res, "Content-Length"), "19");
  EXPECT_EQ(drain(res).body, "");
}

// A file that shrinks after it was measured must end in an error, never in a short body
// that a client would take for the whole file.
TEST(StaticFile, ShrunkFileFailsTheBody) {
  test::TempDir dir;
  test::writeText(dir / "f.bin", hundredBytes());
  auto f = open(dir / "f.bin", "f.bin");
  // The cut comes after open() has recorded 100 bytes and before the answer is built, so the
  // header still promises 100 while only 50 can be read.
  std::filesystem::resize_file(dir / "f.bin", 50);
  http::request<http::empty_body> req{http::verb::get, "/f.bin", 11};
  auto res = serveStatic(req, std::move(f));
  EXPECT_EQ(field(res, "Content-Length"), "100");
  auto w = drain(res);
  EXPECT_TRUE(w.failed);
  // The 50 bytes that exist are handed out before the error, so the failure is the only sign that
  // the body is incomplete.
  EXPECT_EQ(w.body.size(), 50u);
}

// Archives reach 4 GiB: offsets past 32 bits must reach the right bytes (a sparse file).
TEST(StaticFile, RangeBeyondFourGiB) {
  test::TempDir dir;
  const std::string path = dir / "big.zip";
  // This is 2^32 + 1234. An offset cut to 32 bits would become 1234, which lies in the empty part
  // of the file, so the marker would not be found.
  const std::uint64_t at = 4'294'967'296ull + 1234;
  {
    // The stream lives in its own block so that it is flushed and closed before the file is
    // measured and opened for reading.
    std::ofstream out(path, std::ios::binary);
    // Writing past the end leaves a gap that reads as zeros, and file systems with sparse files
    // need not store it.
    out.seekp(static_cast<std::streamoff>(at));
    out << "MARKER";
  }
  http::request<http::empty_body> req{http::verb::get, "/big.zip", 11};
  req.set(http::field::range, "bytes=" + std::to_string(at) + "-");
  auto res = serveStatic(req, open(path, "big.zip"));
  EXPECT_EQ(res.result_int(), 206u);
  // The marker has 6 bytes, so the range runs from 4294968530 to 4294968535 in a file of
  // 4294968536 bytes.
  EXPECT_EQ(field(res, "Content-Range"), fmt::format("bytes {}-{}/{}", at, at + 5, at + 6));
  EXPECT_EQ(drain(res).body, "MARKER");
}

}  // namespace
}  // namespace brindel
