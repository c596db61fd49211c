#include "net/http_session.h"

#include <boost/asio/post.hpp>

namespace brindel {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

class PlainTransport {
 public:
  explicit PlainTransport(tcp::socket s) : s_(std::move(s)) { detail::preparePlain(s_); }

  tcp::socket& socket() { return s_; }

  template <class Handler>
  void readSome(char* p, std::size_t n, Handler&& h) {
    s_.async_read_some(asio::buffer(p, n), std::forward<Handler>(h));
  }

  template <class Session, class Done>
  void send(Session& session, std::string& head, StaticBody::value_type& body, Done done) {
    state_ = {};
    detail::sendPlain(s_, state_, head, body, [&session] { session.sendWaits(); }, std::move(done));
  }

  void close() {
    error_code ignored;
    s_.shutdown(tcp::socket::shutdown_send, ignored);
    s_.close(ignored);
  }

 private:
  tcp::socket s_;
  detail::PlainSendState state_;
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
