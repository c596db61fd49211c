#include "net/accept_loop.h"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>

#include "base/bounds.h"
#include "base/text.h"
#include "net/address.h"
#include "net/io_runtime.h"
#include "net/net_error.h"

namespace brindel::io {

namespace asio = boost::asio;
using boost::system::error_code;

Result<asio::ip::tcp::acceptor> listenTCP(const asio::any_io_executor& ex, const std::string& address) {
  auto hp = splitHostPort(address);
  if (!hp) return hp.error();
  error_code ec;
  auto ip = asio::ip::make_address(hp->host, ec);
  if (ec) return Error(fmt::format("adresse locale invalide {}", quote(address)));
  const asio::ip::tcp::endpoint ep(ip, static_cast<unsigned short>(std::stoul(hp->port)));

  asio::ip::tcp::acceptor a(ex);
  if (a.open(ep.protocol(), ec); ec) return netError("écoute sur", address, ec);
  if (detail::exclusivePort(a, ec); ec) return netError("écoute sur", address, ec);
  if (a.bind(ep, ec); ec) return netError("écoute sur", address, ec);
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec) return netError("écoute sur", address, ec);
  return a;
}

bool transientAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == asio::error::try_again ||
         ec == asio::error::interrupted;
}

namespace {

constexpr Millis kFirstAcceptPause{5}, kLongestAcceptPause{1000};

// Lives on context(), whose one thread runs every handler here: no strand is needed.
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  AcceptLoop(asio::ip::tcp::acceptor acceptor, ConnectionFn onConnection, FailureFn onFailure)
      : acceptor_(std::move(acceptor)),
        pause_(context()),
        onConnection_(std::move(onConnection)),
        onFailure_(std::move(onFailure)) {
    error_code ec;
    address_ = endpointText(acceptor_.local_endpoint(ec));
  }

  const std::string& address() const { return address_; }

  void next() {
    acceptor_.async_accept(connectionContext(), [self = shared_from_this()](const error_code& ec,
                                                                            asio::ip::tcp::socket s) {
      self->onAccept(ec, std::move(s));
    });
  }

  void close() {
    closed_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
  }

 private:
  void onAccept(const error_code& ec, asio::ip::tcp::socket s) {
    if (closed_) return;
    if (!ec) {
      delay_ = Millis{0};
      onConnection_(std::move(s));
      return next();
    }
    if (!transientAcceptError(ec)) {
      error_code ignored;
      acceptor_.close(ignored);
      if (onFailure_) onFailure_(ec);
      return;
    }
    delay_ = std::clamp(delay_ * 2, kFirstAcceptPause, kLongestAcceptPause);
    pause_.expires_after(delay_);
    pause_.async_wait([self = shared_from_this()](const error_code& e) {
      if (!e && !self->closed_) self->next();
    });
  }

  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer pause_;
  ConnectionFn onConnection_;
  FailureFn onFailure_;
  Millis delay_{0};
  bool closed_ = false;
  std::string address_;
};

class LoopListener final : public Listener {
 public:
  explicit LoopListener(std::shared_ptr<AcceptLoop> loop) : loop_(std::move(loop)) {}
  ~LoopListener() override { close(); }

  void close() override {
    // On the listeners' own thread nothing else can be running there; waiting for it
    // there would wait forever.
    if (context().get_executor().running_in_this_thread()) return loop_->close();
    std::promise<void> done;
    auto closed = done.get_future();
    asio::dispatch(context(), [&] {
      loop_->close();
      done.set_value();
    });
    closed.wait();
  }

  std::string address() const override { return loop_->address(); }

 private:
  std::shared_ptr<AcceptLoop> loop_;
};

}  // namespace

Result<std::unique_ptr<Listener>> serveLoopback(const std::string& address, ConnectionFn onConnection,
                                                FailureFn onFailure) {
  auto hp = splitHostPort(address);
  if (!hp) return hp.error();
  error_code ec;
  auto ip = asio::ip::make_address(hp->host, ec);
  if (ec || !ip.is_loopback()) return Error(fmt::format("adresse d'écoute non locale {}", quote(address)));
  auto acceptor = listenTCP(context().get_executor(), address);
  if (!acceptor) return acceptor.error();
  auto loop = std::make_shared<AcceptLoop>(std::move(*acceptor), std::move(onConnection), std::move(onFailure));
  asio::dispatch(context(), [loop] { loop->next(); });
  return std::unique_ptr<Listener>(std::make_unique<LoopListener>(std::move(loop)));
}

}  // namespace brindel::io
