// sample-client: a stand-in for the game client, for the demo and the end-to-end tests. Run
// in its own folder, it does what the real client relies on: reads ./config.xml, greets the
// login service through "connserver", fetches lang/versions_fr.txt from the first
// "dataserver", and sends a line through the game port (data/sample/game_port.txt, else
// 5555) that must come back. One French line per step; exits with data/sample/exit_code.txt
// (0 when absent), or 3 when a step failed. When a test has put data/sample/hold.txt in the
// client folder (it is never published), the client then writes data/sample/running.txt and
// stays running until hold.txt is removed, so the test can watch a launcher during a game.
#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/text.h"
#include "net/address.h"
#include "net/net_error.h"
#include "platform/platform.h"

namespace {

// A game started without a console has no standard output to write to: its report is then
// lost, never fatal.
template <typename... Args>
void say(fmt::format_string<Args...> f, Args&&... args) {
  const std::string line = fmt::format(f, std::forward<Args>(args)...);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}


using namespace brindel;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;

constexpr auto kStepTime = std::chrono::seconds(10);
constexpr auto kLongestHold = std::chrono::minutes(10);  // a forgotten hold.txt ends anyway
constexpr int kFailed = 3;

// The value of attribute `name` in the first <element ...> of the document.
std::optional<std::string> attribute(std::string_view xml, std::string_view element, std::string_view name) {
  const std::string open = "<" + std::string(element);
  for (std::size_t at = xml.find(open); at != std::string_view::npos; at = xml.find(open, at + 1)) {
    const char after = at + open.size() < xml.size() ? xml[at + open.size()] : '>';
    if (after != ' ' && after != '\t' && after != '\n' && after != '/' && after != '>') continue;
    const auto end = xml.find('>', at);
    const std::string_view tag = xml.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    const std::string key = " " + std::string(name) + "=\"";
    const auto k = tag.find(key);
    if (k == std::string_view::npos) return std::nullopt;
    const auto v = k + key.size();
    const auto q = tag.find('"', v);
    if (q == std::string_view::npos) return std::nullopt;
    return std::string(tag.substr(v, q - v));
  }
  return std::nullopt;
}

std::string trimmed(std::string_view s) { return std::string(trimAscii(s)); }

std::optional<int> number(const std::string& s, int min, int max) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < min || v > max) return std::nullopt;
  return v;
}

// Runs one asynchronous step on a private io_context, bounded by kStepTime.
class Net {
 public:
  Net() : stream_(io_) {}

  template <typename Start>
  error_code step(Start start) {
    error_code result = asio::error::would_block;
    stream_.expires_after(kStepTime);
    start([&](const error_code& ec, auto&&...) { result = ec; });
    io_.restart();
    io_.run();
    return result;
  }

  error_code connect(const std::string& host, const std::string& port) {
    error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (ec) return ec;
    auto n = number(port, 1, 65535);
    if (!n) return asio::error::invalid_argument;
    tcp::endpoint ep(ip, static_cast<unsigned short>(*n));
    return step([&](auto h) { stream_.async_connect(ep, h); });
  }

  beast::tcp_stream& stream() { return stream_; }

  std::string text(const error_code& ec) const {
    return ec == beast::error::timeout ? std::string("délai dépassé") : io::netText(ec);
  }

 private:
  asio::io_context io_;
  beast::tcp_stream stream_;
};

Status greetLogin(const std::string& xml) {
  auto ip = attribute(xml, "connserver", "ip");
  auto port = attribute(xml, "connserver", "port");
  if (!ip || !port) return Error("config.xml : élément connserver incomplet");
  const std::string where = *ip + ":" + *port;
  Net net;
  if (auto ec = net.connect(*ip, *port)) return Error(fmt::format("connexion à {} : {}", where, net.text(ec)));
  std::string greeting;
  auto ec = net.step([&](auto h) { asio::async_read_until(net.stream(), asio::dynamic_buffer(greeting, 256), '\n', h); });
  if (ec && greeting.empty()) return Error(fmt::format("lecture du salut de {} : {}", where, net.text(ec)));
  if (greeting.rfind("HC", 0) != 0) return Error(fmt::format("salut inattendu de {} : {}", where, quote(greeting)));
  say("connexion : le serveur de connexion {} salue par HC\n", where);
  return {};
}

Status fetchLanguageFile(const std::string& xml) {
  auto url = attribute(xml, "dataserver", "url");
  if (!url) return Error("config.xml : aucun dataserver");
  constexpr std::string_view scheme = "http://";
  if (url->rfind(scheme, 0) != 0) return Error(fmt::format("dataserver {} : adresse http:// attendue", quote(*url)));
  std::string rest = url->substr(scheme.size());
  const auto slash = rest.find('/');
  const std::string hostPort = rest.substr(0, slash);
  std::string base = slash == std::string::npos ? "/" : rest.substr(slash);
  if (base.back() != '/') base += '/';
  auto hp = io::splitHostPort(hostPort);
  if (!hp) return hp.error();

  const std::string target = base + "lang/versions_fr.txt";
  Net net;
  if (auto ec = net.connect(hp->host, hp->port)) return Error(fmt::format("connexion à {} : {}", hostPort, net.text(ec)));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, hostPort);
  req.set(http::field::user_agent, "sample-client");
  if (auto ec = net.step([&](auto h) { http::async_write(net.stream(), req, h); }))
    return Error(fmt::format("GET {} : {}", target, net.text(ec)));
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  if (auto ec = net.step([&](auto h) { http::async_read(net.stream(), buffer, res, h); }))
    return Error(fmt::format("GET {} : {}", target, net.text(ec)));
  if (res.result_int() != 200) return Error(fmt::format("GET {} : HTTP {}", target, res.result_int()));
  if (res.body().find("lang,fr,") == std::string::npos)
    return Error(fmt::format("GET {} : contenu inattendu {}", target, quote(res.body().substr(0, 60))));
  say("données : {} servi par {} ({} octets)\n", target, hostPort, res.body().size());
  return {};
}

Status echoGame() {
  std::string port = "5555";
  if (auto text = readFile(joinPath(joinPath("data", "sample"), "game_port.txt"))) {
    port = trimmed(*text);
    if (!number(port, 1, 65535)) return Error(fmt::format("game_port.txt : port invalide {}", quote(port)));
  }
  const std::string where = "127.0.0.1:" + port;
  Net net;
  if (auto ec = net.connect("127.0.0.1", port)) return Error(fmt::format("connexion à {} : {}", where, net.text(ec)));
  const std::string line = "GA sample-client\n";
  if (auto ec = net.step([&](auto h) { asio::async_write(net.stream(), asio::buffer(line), h); }))
    return Error(fmt::format("envoi vers {} : {}", where, net.text(ec)));
  std::string back;
  auto ec = net.step([&](auto h) { asio::async_read_until(net.stream(), asio::dynamic_buffer(back, 4096), '\n', h); });
  if (ec && back.empty()) return Error(fmt::format("lecture depuis {} : {}", where, net.text(ec)));
  if (back != line) return Error(fmt::format("écho inattendu de {} : {}", where, quote(back)));
  say("jeu : {} renvoie la ligne envoyée\n", where);
  return {};
}

void holdWhileAsked() {
  const std::string sample = joinPath("data", "sample");
  const std::string hold = joinPath(sample, "hold.txt"), running = joinPath(sample, "running.txt");
  if (!statPath(hold).ok()) return;
  if (auto err = writeFile(running, "en cours\n")) say("attente : ECHEC : {}\n", *err);
  say("attente : le client reste ouvert tant que {} existe\n", hold);
  const auto until = std::chrono::steady_clock::now() + kLongestHold;
  while (statPath(hold).ok() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (void)removeFile(running);
}

}  // namespace

int main() {
  bool failed = false;
  auto report = [&](const char* step, const Status& err) {
    if (!err) return;
    failed = true;
    say("{} : ECHEC : {}\n", step, *err);
  };

  auto xml = readFile("config.xml");
  if (!xml) {
    say("configuration : ECHEC : {}\n", xml.error());
    return kFailed;
  }
  report("connexion", greetLogin(*xml));
  report("données", fetchLanguageFile(*xml));
  report("jeu", echoGame());
  holdWhileAsked();

  int code = 0;
  if (auto text = readFile(joinPath(joinPath("data", "sample"), "exit_code.txt"))) {
    auto n = number(trimmed(*text), 0, 255);
    if (n) {
      code = *n;
    } else {
      report("code de sortie", Error(fmt::format("exit_code.txt : nombre de 0 à 255 attendu, pas {}", quote(trimmed(*text)))));
    }
  }
  if (failed) code = kFailed;
  say("fin du client d'exemple (code {})\n", code);
  std::fflush(stdout);
  return code;
}
