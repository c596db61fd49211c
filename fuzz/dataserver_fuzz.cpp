// The data server on any bytes sent over one loopback connection. What comes back is a
// sequence of valid HTTP/1.1 answers, one per request that the same HTTP reader finds in
// the input, in order (plus at most one refusal at the end), and each one is consistent with
// the folder: a file's whole content or an exact range of it, never a byte of a file that
// must not be served (outside the data folder, a ".part" name, a device name), and only
// for GET or HEAD from one loopback host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "game/dataserver.h"
#include "platform/platform.h"
#include "support.h"

namespace {

using namespace brindel;
namespace http = boost::beast::http;
using boost::beast::error_code;

// Every file that must never be served holds this text; no served file does.
constexpr std::string_view kSecret = "SECRET-HORS-DES-DONNEES";

// Servable files, each content distinct, and their names in the data folder.
const std::map<std::string, std::string> kServed = {
    {"lang/versions_fr.txt", "lang,fr,1.29\nlang,en,1.29\n"},
    {"inside.txt", "bonjour depuis le dossier data\n"},
    {"deep/a/b/c.bin", std::string("\x00\x01\x02\xff binaire", 12)},
    {"100% été.txt", "un nom à échapper\n"},
    {" espace.txt", "une espace devant\n"},
    {"vide.txt", ""},
};
const std::vector<std::string> kRefused = {"inside.txt.part", "con.txt", "fin.", "deep/a/b/c/d/e/f/g/h/i.txt"};

struct Server {
  std::string address;
  sockaddr_in addr{};
  std::unique_ptr<Listener> listener;
};

// Never destroyed: the server runs until the process ends, its threads with it.
const Server& server() {
  static const Server& s = *[] {
    auto* s = new Server;
    const std::string base = joinPath(fuzz::scratch(), "base");
    const std::string data = joinPath(base, "data");
    auto put = [&](const std::string& rel, std::string_view content) {
      const std::string path = joinPath(data, fromSlashes(rel));
      if (auto err = makeDirs(std::filesystem::path(path).parent_path().string())) fuzz::fail(err->message(), rel);
      if (auto err = writeFile(path, content)) fuzz::fail(err->message(), rel);
    };
    for (const auto& [rel, content] : kServed) put(rel, content);
    for (const auto& rel : kRefused) put(rel, std::string(kSecret) + " " + rel);
    if (auto err = writeFile(joinPath(base, "state.json"), std::string(kSecret) + " état")) fuzz::fail(err->message(), {});

    Timeouts t;
    t.dataHeaderRead = t.dataRequestRead = t.dataIdle = 2s;
    t.dataWrite = 5s;
    auto l = startDataServer("127.0.0.1:0", data, nullptr, t);
    if (!l) fuzz::fail("serveur de données : " + l.error().message(), {});
    s->listener = std::move(*l);
    s->address = s->listener->address();
    const auto colon = s->address.rfind(':');
    s->addr.sin_family = AF_INET;
    s->addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(s->address.substr(colon + 1))));
    inet_pton(AF_INET, "127.0.0.1", &s->addr.sin_addr);
    return s;
  }();
  return s;
}

struct Exchange {
  std::string answer;
  bool reset = false;  // a reset may cut the last answers short
};

// Sends input, closes the sending side, and returns all that comes back until the server
// closes.
Exchange exchange(std::string_view input) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fuzz::fail("socket impossible", input);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&server().addr), sizeof(sockaddr_in)) != 0)
    fuzz::fail("connexion au serveur de données impossible", input);
  // A separate sender, so that a long answer cannot block both sides.
  std::thread sender([&] {
    for (std::size_t off = 0; off < input.size();) {
      const ssize_t n = send(fd, input.data() + off, input.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server closed after a refusal
      off += static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
  });
  Exchange out;
  char buf[65'536];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.answer.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      sender.join();
      close(fd);
      fuzz::fail("le serveur ne répond plus et ne ferme pas la connexion", input);
    }
    out.reset = n < 0;
    break;
  }
  sender.join();
  close(fd);
  return out;
}

// The listener is closed before the statics it relies on go (the server's threads start
// with its first connection, and their end at exit comes before the clean-ups registered
// after them).
void startOnce() {
  [[maybe_unused]] static const bool started = [] {
    server();
    exchange({});
    std::atexit([] { server().listener->close(); });
    return true;
  }();
}

// One request as the server's HTTP reader sees it, or the error that stopped the reading.
struct Request {
  std::string method;
  std::string target;
  std::vector<std::string> hosts;
  error_code error;
};

std::vector<Request> requests(std::string_view input) {
  std::vector<Request> out;
  while (!input.empty()) {
    http::request_parser<http::string_body> p;
    p.header_limit(static_cast<std::uint32_t>(kDataMaxHeader));
    p.body_limit(65'536);
    p.eager(true);
    error_code ec;
    while (!p.is_done() && !input.empty()) {
      const std::size_t n = p.put(boost::asio::buffer(input.data(), input.size()), ec);
      input.remove_prefix(n);
      if (ec == http::error::need_more) {
        if (n == 0) break;  // the rest of the input is not enough
        ec = {};
        continue;
      }
      if (ec) break;
    }
    Request r;
    // Cut short by the end of the input: the server's reader meets the end of the stream.
    if (ec == http::error::need_more || (!ec && !p.is_done())) ec = http::error::partial_message;
    r.error = ec;
    if (!ec) {
      const auto& m = p.get();
      r.method = std::string(m.method_string());
      r.target = std::string(m.target());
      for (const auto& f : m)
        if (f.name() == http::field::host) r.hosts.emplace_back(f.value());
      out.push_back(std::move(r));
      if (!p.keep_alive()) return out;
    } else {
      out.push_back(std::move(r));
      return out;
    }
  }
  return out;
}

bool loopback(std::string_view host) {
  const std::string h = toLowerUnicode(host);
  return h == "127.0.0.1" || h == "localhost" || h.starts_with("127.0.0.1:") || h.starts_with("localhost:");
}

// The authority of an absolute-form target, or absent for an origin-form one.
std::optional<std::string> authority(std::string_view target) {
  const auto scheme = target.find("://");
  if (target.starts_with("/") || scheme == std::string_view::npos) return std::nullopt;
  const std::string_view rest = target.substr(scheme + 3);
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

const std::string* servedFile(std::string_view body) {
  for (const auto& [rel, content] : kServed)
    if (content == body) return &content;
  return nullptr;
}

void checkAnswer(const Request& req, const http::response<http::string_body>& res, std::string_view input) {
  const unsigned status = res.result_int();
  const std::string& body = res.body();
  const std::string what = fmt::format("réponse {} à {} {}", status, req.method, quote(req.target));
  fuzz::check(body.find(kSecret) == std::string::npos, what + " : contenu d'un fichier interdit servi", input);
  if (req.error) {
    const unsigned expected = req.error == http::error::header_limit ? 431 : req.error == http::error::body_limit ? 413 : 400;
    fuzz::check(status == expected, what + fmt::format(" : refus attendu {} ({})", expected, req.error.message()), input);
    return;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    fuzz::check(status == 405 && res[http::field::allow] == "GET, HEAD", what + " : 405 attendu", input);
    return;
  }
  if (req.hosts.size() > 1) return fuzz::check(status == 400, what + " : deux en-têtes Host, 400 attendu", input);
  // The authority of an absolute-form target stands for the request's host, whatever the
  // Host header says.
  const auto auth = authority(req.target);
  const bool local = auth ? loopback(*auth) : req.hosts.size() == 1 && loopback(req.hosts[0]);
  const bool served = status == 200 || status == 206 || status == 304 || status == 416;
  fuzz::check(!served || local, what + " : hôte non local servi", input);
  fuzz::check(!served || !auth || loopback(*auth), what + " : adresse absolue d'un hôte étranger servie", input);
  const bool head = req.method == "HEAD";
  switch (status) {
    case 200: {
      fuzz::check(res[http::field::cache_control] == "no-store", what + " : Cache-Control manquant", input);
      if (!head) fuzz::check(servedFile(body) != nullptr, what + " : corps qui n'est aucun fichier servi", input);
      break;
    }
    case 206: {
      // "bytes first-last/total": the body is exactly that slice of one served file.
      const std::string range(res[http::field::content_range]);
      unsigned long long first = 0, last = 0, total = 0;
      fuzz::check(std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) == 3 && first <= last &&
                      last < total,
                  what + " : Content-Range invalide " + quote(range), input);
      if (head) break;
      bool found = false;
      for (const auto& [rel, content] : kServed)
        found = found || (content.size() == total && content.substr(first, last - first + 1) == body);
      fuzz::check(found, what + " : tranche qui n'est celle d'aucun fichier servi", input);
      break;
    }
    case 304:
    case 416:
      break;
    case 404:
      fuzz::check(head || body == "404 page not found\n", what + " : texte du 404", input);
      break;
    case 400:
      break;  // a target the path rules cannot read
    default:
      fuzz::fail(what + " : statut inattendu", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  startOnce();
  const auto [answer, reset] = exchange(input);
  const std::vector<Request> reqs = requests(input);

  std::string_view rest = answer;
  std::size_t k = 0;
  for (; !rest.empty(); ++k) {
    fuzz::check(k < reqs.size(), "réponse sans requête : " + quote(rest.substr(0, 200)), input);
    http::response_parser<http::string_body> p;
    p.body_limit(1 << 20);
    p.skip(reqs[k].method == "HEAD" && !reqs[k].error);
    p.eager(true);
    error_code ec;
    while (!p.is_done() && !rest.empty()) {
      const std::size_t n = p.put(boost::asio::buffer(rest.data(), rest.size()), ec);
      rest.remove_prefix(n);
      if (ec == http::error::need_more && n > 0) ec = {};
      else if (ec) break;
    }
    // A cut after the last complete answer: the connection was reset under it.
    if (ec == http::error::need_more || (!ec && !p.is_done())) break;
    fuzz::check(!ec, "réponse qui n'est pas du HTTP valide (" + ec.message() + ") : " + quote(answer.substr(0, 300)),
                input);
    checkAnswer(reqs[k], p.get(), input);
  }
  // A request cut short by the end of the input may get a refusal or just the end of the
  // connection: both tell the client that nothing will be served.
  const bool cutLast = !reqs.empty() && reqs.back().error == http::error::partial_message;
  fuzz::check(reset || k == reqs.size() || (cutLast && k + 1 == reqs.size()),
              fmt::format("{} réponses pour {} requêtes : {}", k, reqs.size(), quote(answer.substr(0, 300))), input);
  return 0;
}
