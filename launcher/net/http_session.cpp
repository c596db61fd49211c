#include "net/http_session.h"

#include <boost/asio/post.hpp>

namespace brindel {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A plain connection: the head (with a short text body) and a file body leave without
// waiting whenever the socket takes them, the file straight from the system's cache; only a
// full socket waits for room.
class PlainTransport {
 public:
  explicit PlainTransport(tcp::socket s) : s_(std::move(s)) {
    error_code ignored;
    s_.non_blocking(true, ignored);
    s_.set_option(tcp::no_delay(true), ignored);
  }

  tcp::socket& socket() { return s_; }

  template <class Handler>
  void readSome(char* p, std::size_t n, Handler&& h) {
    s_.async_read_some(asio::buffer(p, n), std::forward<Handler>(h));
  }

  template <class Session, class Done>
  void send(Session& session, std::string& head, StaticBody::value_type& body, Done done) {
    if (!body.file.isOpen()) head += body.text;
    textBytes_ = body.file.isOpen() ? 0 : body.text.size();
    headOff_ = 0;
    fileOff_ = body.offset;
    fileLeft_ = body.file.isOpen() ? body.length : 0;
    sent_ = 0;
    pump(session, head, body, std::move(done));
  }

  void close() {
    error_code ignored;
    s_.shutdown(tcp::socket::shutdown_send, ignored);
    s_.close(ignored);
  }

 private:
  template <class Session, class Done>
  void pump(Session& session, std::string& head, StaticBody::value_type& body, Done done) {
    while (headOff_ < head.size()) {
      const auto r = detail::sendNow(s_, head.data() + headOff_, head.size() - headOff_, fileLeft_ > 0);
      if (r.ec) return done(r.ec, 0);
      if (r.wouldBlock) return wait(session, head, body, std::move(done));
      headOff_ += r.sent;
    }
    while (fileLeft_ > 0) {
      const auto r = detail::sendFileNow(s_, body.file, fileOff_, static_cast<std::size_t>(std::min<std::uint64_t>(fileLeft_, 1u << 30)));
      if (r.ec) return done(r.ec, sent_);
      if (r.wouldBlock) return wait(session, head, body, std::move(done));
      // A file that shrank since it was measured must not end as a short answer that looks
      // complete: the error closes the connection.
      if (r.sent == 0) return done(boost::system::errc::make_error_code(boost::system::errc::io_error), sent_);
      fileOff_ += r.sent;
      fileLeft_ -= r.sent;
      sent_ += r.sent;
    }
    done(error_code{}, body.file.isOpen() ? sent_ : textBytes_);
  }

  template <class Session, class Done>
  void wait(Session& session, std::string& head, StaticBody::value_type& body, Done done) {
    session.sendWaits();
    s_.async_wait(tcp::socket::wait_write, [this, &session, &head, &body, done](const error_code& ec) mutable {
      if (ec) return done(ec, sent_);
      pump(session, head, body, std::move(done));
    });
  }

  tcp::socket s_;
  std::size_t headOff_ = 0, textBytes_ = 0;
  std::uint64_t fileOff_ = 0, fileLeft_ = 0, sent_ = 0;
};

}  // namespace

void servePlain(tcp::socket socket, std::shared_ptr<const SessionConfig> cfg) {
  std::make_shared<detail::HttpSession<PlainTransport>>(std::move(cfg), std::move(socket))->start();
}

void appendHead(std::string& out, const StaticResponse& res) {
  out += res.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(res.result_int());
  out += ' ';
  const auto reason = res.reason();
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& f : res) {
    const auto name = f.name_string();
    const auto value = f.value();
    out.append(name.data(), name.size());
    out += ": ";
    out.append(value.data(), value.size());
    out += "\r\n";
  }
  out += "\r\n";
}

}  // namespace brindel
