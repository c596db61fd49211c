#pragma once
// What a read-only file server answers, shared by the local data server and brindel-server's
// file service: request paths, the one routine from a request to a file of a folder, the
// static-file answer (content type, Date, Last-Modified, 304, single byte ranges, HEAD) and
// short text answers. Pure functions over Beast messages, safe from any thread; the body of a
// file answer is read from its open File in chunks while it is written, so a file of any
// size costs one buffer.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/platform.h"

namespace brindel {

namespace http = boost::beast::http;

// A response body: a short text held in memory, or `length` bytes of `file` from `offset`.
struct StaticBody {
  struct value_type {
    std::string text;
    File file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    // Bytes of the body handed to the connection so far.
    std::uint64_t written = 0;
  };

  static std::uint64_t size(const value_type& v) { return v.file.isOpen() ? v.length : v.text.size(); }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(boost::beast::error_code& ec);
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec);

   private:
    value_type& body_;
    std::uint64_t remaining_ = 0;
    bool textSent_ = false;
    // Sized for the body, at most 64 KiB: small files are the common case.
    std::unique_ptr<char[]> buf_;
    std::size_t bufSize_ = 0;
  };
};

using StaticResponse = http::response<StaticBody>;

// The request target's path, percent-decoded (the query dropped), with "/" put in front and
// cleaned lexically (no empty, "." or ".." component; ".." never climbs above the root), then
// without its leading "/". Absent when an escape is malformed. A decoded NUL stays in the
// path: it names no file, so the path rules refuse it like any other unusable path.
std::optional<std::string> cleanRequestPath(std::string_view target);

// The authority of an absolute-form target ("http://127.0.0.1:4446/x" gives
// "127.0.0.1:4446"), which then is the request's host; absent for any other form.
std::optional<std::string_view> targetAuthority(std::string_view target);

// Whether the connection stays open after answering req (HTTP/1.1 unless "close",
// HTTP/1.0 only with "keep-alive").
bool keepAlive(const http::request_header<>& req);

// A plain-text answer (text/plain; charset=utf-8, nosniff) that keeps the request's
// version and keep-alive.
StaticResponse textAnswer(const http::request_header<>& req, http::status status, std::string body);

// The file to answer with: its name (for the content type), open for reading, and what
// statPath said of it.
struct StaticFile {
  std::string name;
  File file;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
};

// The answer to a GET or HEAD for f: 200, 206 (one range), 304 or 416, with Content-Type,
// Content-Length, Last-Modified and Accept-Ranges. A Range of several ranges is answered
// with the whole file. Headers already wanted by the caller are added afterwards.
StaticResponse serveStatic(const http::request_header<>& req, StaticFile f);

// What a file server checks before a request touches its folder.
struct FolderRules {
  // After the method: an answer returned here is the answer (the data server's host rules).
  std::function<std::optional<StaticResponse>(const http::request_header<>&)> request;
  // The cleaned path must pass it, else 404.
  bool (*path)(std::string_view rel) = nullptr;
};

// The one file-serving routine of the data server and brindel-server's file service: 405
// with "Allow: GET, HEAD" for another method, then rules.request, 400 for a malformed path,
// 404 "404 page not found" for an empty path, one with a NUL, one that rules.path refuses,
// a missing file, anything but a regular file, or a file reached through a link that leaves
// folder; else serveStatic over the file opened once (its status read from the open file).
StaticResponse serveFolder(const http::request_header<>& req, const ServedFolder& folder, const FolderRules& rules);
// The same with the folder looked up for this request only.
StaticResponse serveFolder(const http::request_header<>& req, const std::string& folder, const FolderRules& rules);

// Pieces of serveStatic, open for tests.
std::string contentTypeFor(std::string_view name, std::string_view firstBytes);
// IMF-fixdate; the last texts made on this thread are kept, since answers ask for the same
// few seconds (now, a folder's files written together) again and again.
std::string httpDate(std::int64_t unixSeconds);
// IMF-fixdate, RFC 850 and asctime forms, always GMT; absent when malformed.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

struct ByteRange {
  std::uint64_t first = 0, last = 0;  // inclusive
};
struct RangeRequest {
  enum class Kind { Whole, Partial, Unsatisfiable } kind = Kind::Whole;
  ByteRange range;
};
// A Range header against a file of `size` bytes. Malformed headers, other units and
// several ranges give Whole.
RangeRequest parseRange(std::string_view header, std::uint64_t size);

}  // namespace brindel
