#pragma once
// One HTTP/1.1 connection of a read-only file server, the one request loop of the local data
// server (plain TCP) and of brindel-server's file service (TLS): requests are read and
// answered in turn until either side closes, a limit passes or an answer says "close".
//
// Limits: the first request's headers must arrive within headerRead of the connection's
// start, a later one's within headerRead of its first byte; each whole request within
// requestRead of its first byte; an idle connection waits `idle` for the next request; an
// answer gets `write` in all (or for each piece sent, with writeProgress). The whole header
// block (request line, fields, blank line) is at most headerBlock bytes: one more is
// answered 431. A malformed request is answered 400, a body over bodyLimit 413, and the
// connection then closes; a client that leaves or is too slow is closed without an answer.
//
// Every handler of a session runs on its socket's executor (one thread of the I/O runtime
// for the data server), so a session needs no lock. answer and answered are called there.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bounds.h"
#include "base/context.h"
#include "net/static_file.h"

namespace brindel {

struct SessionLimits {
  std::size_t headerBlock = kDataMaxHeader;
  std::uint64_t bodyLimit = 65'536;  // a read-only server reads a request body only to skip it
  Millis headerRead{5000}, requestRead{10000}, write{60000}, idle{60000};
  bool writeProgress = false;
};

struct SessionConfig {
  SessionLimits limits;
  std::function<StaticResponse(const http::request_header<>&)> answer;
  // After each answer has been sent or has failed: its request (nullptr for a request that
  // could not be read), the answer, and the body bytes handed to the connection.
  std::function<void(const http::request_header<>*, const StaticResponse&, std::uint64_t)> answered;
};

// Serves a plain TCP connection; file bodies leave through sendfile where the system has it.
void servePlain(boost::asio::ip::tcp::socket socket, std::shared_ptr<const SessionConfig> cfg);

// The status line and fields of res, as sent.
void appendHead(std::string& out, const StaticResponse& res);

namespace detail {

// One answer on a plain connection: the head, then the body's text or its file range. The
// file leaves straight from the system's cache (sendfile on Linux, TransmitFile on
// Windows); a socket that takes everything at once costs no wait. waiting() is called each
// time the send has to wait for room, done(ec, bodyBytes) once, at the end or on failure.
// A file that shrank since it was measured ends with an error, never as a short answer
// that looks complete. s, the state, head and body stay alive until done.
struct PlainSendState {
  std::size_t headSent = 0;
  std::uint64_t fileAt = 0, fileLeft = 0, bodySent = 0;
};
using WaitingFn = std::function<void()>;
using SentFn = std::function<void(const boost::system::error_code&, std::uint64_t)>;
// Once per accepted connection, before the first send.
void preparePlain(boost::asio::ip::tcp::socket& s);
void sendPlain(boost::asio::ip::tcp::socket& s, PlainSendState& st, std::string& head, StaticBody::value_type& body,
               WaitingFn waiting, SentFn done);

// The loop itself, over a transport that reads, sends one answer and closes.
template <class Transport>
class HttpSession : public std::enable_shared_from_this<HttpSession<Transport>> {
 public:
  template <class... Args>
  HttpSession(std::shared_ptr<const SessionConfig> cfg, Args&&... args)
      : transport_(std::forward<Args>(args)...),
        cfg_(std::move(cfg)),
        timer_(transport_.socket().get_executor()),
        capacity_(cfg_->limits.headerBlock + 1024),
        in_(std::make_unique_for_overwrite<char[]>(capacity_)) {}

  void start() {
    begun_ = Clock::now();
    started_ = true;
    arm(begun_ + cfg_->limits.headerRead);
    newParser();
    read();
  }

  // For transports: a send that has to wait gets the write limit.
  void sendWaits() {
    const auto now = Clock::now();
    if (cfg_->limits.writeProgress) return arm(now + cfg_->limits.write);
    if (!writeArmed_) {
      writeArmed_ = true;
      arm(writeBegun_ + cfg_->limits.write);
    }
  }

 private:
  void newParser() {
    parser_.emplace();
    parser_->eager(true);
    parser_->header_limit(static_cast<std::uint32_t>(cfg_->limits.headerBlock));
    parser_->body_limit(cfg_->limits.bodyLimit);
    headerBytes_ = 0;
  }

  void read() {
    transport_.readSome(in_.get() + len_, capacity_ - len_,
                        [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                          self->onRead(ec, n);
                        });
  }

  void onRead(const boost::system::error_code& ec, std::size_t n) {
    if (ec || closed_) return close();
    len_ += n;
    if (!started_) {
      started_ = true;
      begun_ = Clock::now();
    }
    parse();
  }

  void parse() {
    namespace beast = boost::beast;
    while (pos_ < len_) {
      beast::error_code ec;
      const bool headerBefore = parser_->is_header_done();
      const std::size_t used = parser_->put(boost::asio::buffer(in_.get() + pos_, len_ - pos_), ec);
      pos_ += used;
      if (!headerBefore) headerBytes_ += used;
      if (!headerBefore && parser_->is_header_done() && headerBytes_ > cfg_->limits.headerBlock)
        return refuse(http::error::header_limit);
      if (ec == http::error::need_more) break;
      if (ec) return refuse(ec);
      if (parser_->is_done()) return answer();
      if (used == 0) break;
    }
    if (!parser_->is_header_done() && headerBytes_ + (len_ - pos_) > cfg_->limits.headerBlock)
      return refuse(http::error::header_limit);
    // Unread bytes go to the front; what is left of the buffer takes the next read.
    if (pos_ > 0) {
      std::memmove(in_.get(), in_.get() + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
    }
    // Only a request that does not come in one piece needs its own limits.
    arm(begun_ + (parser_->is_header_done() ? cfg_->limits.requestRead : cfg_->limits.headerRead));
    read();
  }

  // A request that cannot be read to its end: a short answer, then the connection closes.
  void refuse(const boost::beast::error_code& ec) {
    http::request_header<> none;
    none.version(11);
    none.set(http::field::connection, "close");
    const bool headerTooLong = ec == http::error::header_limit, bodyTooLong = ec == http::error::body_limit;
    send(textAnswer(none,
                    headerTooLong ? http::status::request_header_fields_too_large
                    : bodyTooLong ? http::status::payload_too_large
                                  : http::status::bad_request,
                    headerTooLong ? "en-têtes trop longs\n" : bodyTooLong ? "requête trop longue\n" : "requête invalide\n"),
         false);
  }

  void answer() { send(cfg_->answer(parser_->get().base()), true); }

  void send(StaticResponse res, bool fromRequest) {
    res_.emplace(std::move(res));
    fromRequest_ = fromRequest;
    head_.clear();
    appendHead(head_, *res_);
    writeBegun_ = Clock::now();
    writeArmed_ = false;
    transport_.send(*this, head_, res_->body(),
                    [self = this->shared_from_this()](const boost::system::error_code& ec, std::uint64_t bodyBytes) {
                      self->onSent(ec, bodyBytes);
                    });
  }

  void onSent(const boost::system::error_code& ec, std::uint64_t bodyBytes) {
    const bool keep = fromRequest_ && res_->keep_alive() && !ec && !closed_;
    if (cfg_->answered) cfg_->answered(fromRequest_ ? &parser_->get().base() : nullptr, *res_, bodyBytes);
    res_.reset();  // the file is closed as soon as the answer is out
    if (!keep) return close();
    newParser();
    started_ = pos_ < len_;
    if (started_) {
      // The next request is already here (pipelined): posted, so a long run of them does
      // not pile up on the stack.
      begun_ = Clock::now();
      boost::asio::post(timer_.get_executor(), [self = this->shared_from_this()] { self->parse(); });
      return;
    }
    arm(Clock::now() + cfg_->limits.idle);
    read();
  }

  // The deadline moves freely later without touching the timer, whose wait then simply
  // starts again; only an earlier deadline costs a new wait.
  void arm(Clock::time_point due) {
    due_ = due;
    if (waits_ > 0 && expiry_ <= due) return;
    expiry_ = due;
    timer_.expires_at(due);
    ++waits_;
    timer_.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) { self->onTimer(ec); });
  }

  void onTimer(const boost::system::error_code& ec) {
    --waits_;
    if (closed_ || ec) return;
    if (Clock::now() < due_) {
      if (waits_ == 0) arm(due_);
      return;
    }
    close();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    transport_.close();
  }

  Transport transport_;
  std::shared_ptr<const SessionConfig> cfg_;
  boost::asio::steady_timer timer_;
  Clock::time_point due_{}, expiry_{}, begun_{}, writeBegun_{};
  int waits_ = 0;
  bool started_ = false, closed_ = false, fromRequest_ = false, writeArmed_ = false;
  // One buffer per connection for the requests' bytes, and one text for the answers' heads.
  std::size_t capacity_, len_ = 0, pos_ = 0, headerBytes_ = 0;
  std::unique_ptr<char[]> in_;
  std::string head_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<StaticResponse> res_;
};

}  // namespace detail

// A transport over any Asio stream (TLS for brindel-server): the head, then the body read
// from its file piece by piece; the session's end hands the stream to closeStream.
template <class Stream>
class StreamTransport {
 public:
  // Owns the stream from then on, so that a graceful close can outlive the session.
  using CloseFn = std::function<void(std::shared_ptr<Stream>)>;
  StreamTransport(Stream stream, CloseFn closeStream)
      : stream_(std::make_shared<Stream>(std::move(stream))), closeStream_(std::move(closeStream)) {}

  auto& socket() { return boost::beast::get_lowest_layer(*stream_); }

  template <class Handler>
  void readSome(char* p, std::size_t n, Handler&& h) {
    stream_->async_read_some(boost::asio::buffer(p, n), std::forward<Handler>(h));
  }

  template <class Session, class Done>
  void send(Session& session, const std::string& head, StaticBody::value_type& body, Done done) {
    session.sendWaits();
    writer_.emplace(headerless_, body);
    boost::beast::error_code ec;
    writer_->init(ec);
    if (ec) return done(ec, 0);
    sent_ = 0;
    boost::asio::async_write(*stream_, boost::asio::buffer(head),
                             [this, &session, done](const boost::system::error_code& e, std::size_t) mutable {
                               if (e) return done(e, sent_);
                               pump(session, std::move(done));
                             });
  }

  void close() { closeStream_(stream_); }

 private:
  template <class Session, class Done>
  void pump(Session& session, Done done) {
    boost::beast::error_code ec;
    auto chunk = writer_->get(ec);
    if (ec || !chunk) return done(ec, sent_);
    session.sendWaits();
    const auto buf = chunk->first;
    const bool more = chunk->second;
    boost::asio::async_write(*stream_, buf,
                             [this, &session, done, more, n = buf.size()](const boost::system::error_code& e,
                                                                          std::size_t) mutable {
                               if (e) return done(e, sent_);
                               sent_ += n;
                               if (!more) return done(e, sent_);
                               pump(session, std::move(done));
                             });
  }

  std::shared_ptr<Stream> stream_;
  CloseFn closeStream_;
  http::response_header<> headerless_;
  std::optional<StaticBody::writer> writer_;
  std::uint64_t sent_ = 0;
};

// Serves a connection over stream, whose handshake (if any) is done.
template <class Stream>
void serveStream(Stream stream, typename StreamTransport<Stream>::CloseFn closeStream,
                 std::shared_ptr<const SessionConfig> cfg) {
  std::make_shared<detail::HttpSession<StreamTransport<Stream>>>(std::move(cfg), std::move(stream),
                                                                 std::move(closeStream))
      ->start();
}

}  // namespace brindel
