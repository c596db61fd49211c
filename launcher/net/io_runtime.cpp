#include "net/io_runtime.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <future>
#include <thread>
#include <memory>
#include <vector>

#include "base/text.h"
#include "net/listener.h"

namespace brindel::io {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

int chosenPoolSize() {
  // Relays mostly wait; a few threads spread TLS work over cores and keep the count fixed.
  unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n, 2u, 4u));
}

// One io_context per thread: a connection's handlers always run on the thread that owns
// its context, with no hand-over between threads (which costs latency and throughput).
class Runtime {
 public:
  Runtime() {
    const int n = chosenPoolSize();
    for (int i = 0; i < n; ++i) {
      loops_.push_back(std::make_unique<Loop>());
      // Makes the context's reactor now, so its descriptors exist from the start rather
      // than appearing with the first connection placed on it.
      asio::steady_timer(loops_.back()->io);
    }
    for (auto& l : loops_)
      l->thread = std::thread([&io = l->io] {
        // A handler that throws must not take a pool thread down with it.
        for (;;) {
          try {
            io.run();
            return;
          } catch (...) {
          }
        }
      });
  }
  ~Runtime() {
    for (auto& l : loops_) {
      l->work.reset();
      l->io.stop();
    }
    for (auto& l : loops_) l->thread.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& first() { return loops_.front()->io; }
  asio::io_context& next() { return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->io; }
  int size() const { return static_cast<int>(loops_.size()); }

 private:
  struct Loop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
};

Runtime& runtime() {
  static Runtime rt;
  return rt;
}

std::string tlsText(const error_code& ec) {
  const auto code = static_cast<unsigned long>(ec.value());
  switch (ERR_GET_REASON(code)) {
    case SSL_R_CERTIFICATE_VERIFY_FAILED: return "certificat du serveur refusé";
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_NO_PROTOCOLS_AVAILABLE: return "le serveur ne propose pas TLS 1.3";
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG: return "le serveur ne parle pas TLS";
    case SSL_R_TLSV1_UNRECOGNIZED_NAME:
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
    case SSL_R_TLSV1_ALERT_INTERNAL_ERROR: return "le serveur a refusé la négociation TLS";
    case SSL_R_UNEXPECTED_EOF_WHILE_READING: return "connexion fermée par le pair";
    default: break;
  }
  const char* reason = ERR_reason_error_string(code);
  return fmt::format("erreur TLS ({})", reason ? reason : ec.message());
}

}  // namespace

asio::io_context& context() { return runtime().first(); }
asio::io_context& connectionContext() { return runtime().next(); }
int poolSize() { return runtime().size(); }

std::string netText(const error_code& ec) {
  namespace e = asio::error;
  if (ec.category() == e::get_ssl_category()) return tlsText(ec);
  if (ec == asio::ssl::error::stream_truncated) return "connexion fermée par le pair sans fin TLS";
  if (ec == e::eof) return "connexion fermée par le pair";
  if (ec == e::connection_refused) return "connexion refusée";
  if (ec == e::connection_reset) return "connexion réinitialisée par le pair";
  if (ec == e::connection_aborted) return "connexion interrompue";
  if (ec == e::broken_pipe) return "connexion rompue";
  if (ec == e::address_in_use) return "adresse déjà utilisée";
  if (ec == boost::system::errc::address_not_available) return "adresse non disponible sur cette machine";
  if (ec == e::access_denied || ec == e::no_permission) return "permission refusée";
  if (ec == e::timed_out) return "délai dépassé";
  if (ec == e::network_unreachable || ec == e::network_down) return "réseau inaccessible";
  if (ec == e::host_unreachable) return "hôte inaccessible";
  if (ec == e::host_not_found || ec == e::host_not_found_try_again || ec == e::no_data)
    return "nom d'hôte introuvable";
  if (ec == e::service_not_found) return "service inconnu";
  if (ec == e::no_descriptors) return "trop de fichiers ouverts";
  if (ec == e::no_buffer_space || ec == e::no_memory) return "mémoire insuffisante";
  if (ec == e::operation_aborted) return "opération annulée";
  if (ec == e::bad_descriptor || ec == e::not_connected) return "connexion fermée";
  return fmt::format("erreur réseau {} ({})", ec.value(), ec.message());
}

Error netError(std::string_view op, std::string_view address, const error_code& ec) {
  return Error(fmt::format("{} {} : {}", op, address, netText(ec)));
}

std::string durationText(Millis d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

Error timeoutError(std::string_view op, std::string_view address, Millis limit) {
  return Error(fmt::format("{} {} : délai dépassé ({})", op, address, durationText(limit)));
}

Result<HostPort> splitHostPort(std::string_view address) {
  HostPort hp;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find("]:");
    if (close == std::string_view::npos) return Error(fmt::format("adresse invalide {}", quote(address)));
    hp.host = std::string(address.substr(1, close - 1));
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos || address.substr(0, colon).find(':') != std::string_view::npos)
      return Error(fmt::format("adresse invalide {}", quote(address)));
    hp.host = std::string(address.substr(0, colon));
    port = address.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return Error(fmt::format("port invalide dans l'adresse {}", quote(address)));
  hp.port = std::string(port);
  return hp;
}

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

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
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
