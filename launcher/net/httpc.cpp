#include "net/httpc.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/text.h"
#include "settings.h"

namespace brindel {

const Error errNotFound = Error::sentinel("document non publié");

namespace {

// How often a waiting transfer looks at the caller's stop signal and the time limits.
constexpr Millis kPollInterval{50};

// CURL and CURLM are both void: each owner type names its own cleanup.
template <auto Free>
struct Freer {
  template <typename T>
  void operator()(T* p) const { Free(p); }
};
void freeText(char* s) { curl_free(s); }
using Easy = std::unique_ptr<CURL, Freer<curl_easy_cleanup>>;
using Multi = std::unique_ptr<CURLM, Freer<curl_multi_cleanup>>;
using Slist = std::unique_ptr<curl_slist, Freer<curl_slist_free_all>>;
using Url = std::unique_ptr<CURLU, Freer<curl_url_cleanup>>;
using Text = std::unique_ptr<char, Freer<freeText>>;

bool isRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// `location` resolved against `base`, as a redirection would have followed it.
std::string resolveLocation(const std::string& base, const std::string& location) {
  Url u(curl_url());
  char* out = nullptr;
  if (u && curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_URL, &out, 0) == CURLUE_OK) {
    Text owned(out);
    return out;
  }
  return location;
}

// Why curl refused the server's certificate, from OpenSSL's verification result.
std::string certificateCause(CURL* easy, const std::string& filesHost) {
  long result = X509_V_OK;
  curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &result);
  switch (result) {
    case X509_V_OK:
    case 1:  // curl's "not verified yet" mark, left when its own name check fails first
    case X509_V_ERR_HOSTNAME_MISMATCH:
      return "certificat du serveur refusé : non valable pour " + filesHost;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      return "certificat du serveur refusé : autorité inconnue";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "certificat du serveur refusé : expiré";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "certificat du serveur refusé : pas encore valable";
    default:
      return fmt::format("certificat du serveur refusé (vérification {})", result);
  }
}

// requestSent: the connection was ready and the request left; headersDone: the response's
// headers ended. curl reports some faults of the answer with codes named after others.
std::string curlCause(CURLcode rc, CURL* easy, const std::string& filesHost, bool requestSent, bool headersDone) {
  if (requestSent && !headersDone) {
    // An answer that does not begin with a status line reads as HTTP/0.9, which is refused
    // as a protocol; headers past curl's own limit (100 KB) come back as a lack of memory.
    if (rc == CURLE_UNSUPPORTED_PROTOCOL) return "réponse qui n'est pas du HTTP";
    if (rc == CURLE_OUT_OF_MEMORY) return "en-tête de réponse trop long";
#if LIBCURL_VERSION_NUM >= 0x080600
    if (rc == CURLE_TOO_LARGE) return "en-tête de réponse trop long";
#endif
  }
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return "délai dépassé (connexion)";
    case CURLE_COULDNT_RESOLVE_HOST: return "adresse du serveur introuvable";
    case CURLE_COULDNT_CONNECT: return "connexion impossible";
    case CURLE_PEER_FAILED_VERIFICATION: return certificateCause(easy, filesHost);
    case CURLE_SSL_CONNECT_ERROR: return "négociation TLS impossible";
    case CURLE_SSL_CACERT_BADFILE: return "autorité de confiance illisible";
    case CURLE_SEND_ERROR: return "envoi de la requête impossible";
    case CURLE_RECV_ERROR: return "connexion interrompue";
    case CURLE_PARTIAL_FILE: return "réponse incomplète";
    case CURLE_GOT_NOTHING: return "aucune réponse du serveur";
    case CURLE_WEIRD_SERVER_REPLY: return "réponse du serveur invalide";
    case CURLE_BAD_CONTENT_ENCODING: return "contenu compressé illisible";
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return "adresse invalide";
    case CURLE_OUT_OF_MEMORY: return "mémoire insuffisante";
    case CURLE_WRITE_ERROR: return "lecture de la réponse interrompue";
    default: return fmt::format("échec du transfert (code curl {})", static_cast<int>(rc));
  }
}

// One request's progress, read by the callbacks and the waiting loop of the same thread.
struct Transfer {
  const HTTPClient::Request* req = nullptr;
  const HTTPClient::StatusFn* onStatus = nullptr;
  const HTTPClient::BodyFn* onBody = nullptr;
  CURL* easy = nullptr;

  Clock::time_point start;
  std::optional<Clock::time_point> tlsStart;  // TCP connected, handshake begun
  std::optional<Clock::time_point> ready;     // connection usable, request about to go
  std::optional<std::string> location;
  bool chunked = false;
  bool headersDone = false;
  Status error;  // a callback's error, or the refused redirection
  // After onStatus refused a small answer: its body is read and dropped, so that the
  // connection stays usable, for a bounded number of bytes and time.
  bool draining = false;
  std::int64_t drained = 0;
  Clock::time_point drainUntil;
  const Timeouts* timeouts = nullptr;

  // The limit that has passed, if any.
  std::optional<std::string> overdue(const Timeouts& t, Clock::time_point now) const {
    if (req->ctx.cancelled()) return "annulé";
    if (req->ctx.expired()) return "délai dépassé";
    if (headersDone) return std::nullopt;
    if (ready) {
      if (now - *ready > t.responseHeaders) return "délai dépassé (en-têtes de réponse)";
    } else if (tlsStart) {
      if (now - *tlsStart > t.tlsHandshake) return "délai dépassé (négociation TLS)";
    } else if (now - start > t.connect) {
      return "délai dépassé (connexion)";
    }
    return std::nullopt;
  }
};

// Runs a step of a curl callback: its error, or any exception, ends the transfer.
template <typename F>
bool guarded(Transfer& t, F&& step) {
  try {
    if (auto err = step()) {
      t.error = std::move(err);
      return false;
    }
    return true;
  } catch (...) {
    // Nothing may unwind through curl's C frames.
    t.error = Error("réponse : erreur inattendue pendant la lecture");
    return false;
  }
}

size_t onHeaderLine(char* data, size_t size, size_t n, void* p) {
  auto& t = *static_cast<Transfer*>(p);
  const std::size_t len = size * n;
  if (t.headersDone) return len;  // trailers of a chunked body
  const bool go = guarded(t, [&]() -> Status {
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      t.location.reset();  // a new block after an interim 1xx answer
      t.chunked = false;
    } else if (startsWithAsciiNoCase(line, "transfer-encoding:")) {
      t.chunked = lowerAscii(trimAscii(line.substr(18))).find("chunked") != std::string::npos;
    } else if (startsWithAsciiNoCase(line, "location:")) {
      auto v = trimAscii(line.substr(9));
      if (!v.empty()) t.location = std::string(v);
    } else if (trimAscii(line).empty()) {
      long code = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
      if (code < 200) return {};
      if (isRedirect(code) && t.location)
        return errorf("GET {} : redirection refusée", quote(resolveLocation(t.req->url, *t.location)));
      t.headersDone = true;
      Status refused = (*t.onStatus)(static_cast<int>(code));
      if (!refused) return {};
      // A body of known small size (or chunked, counted as it comes) is cheaper to read
      // than a new TCP + TLS handshake for the next request.
      curl_off_t length = -1;
      curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if ((length >= 0 && length <= kErrorBodyDrain) || (length < 0 && t.chunked)) {
        t.error = std::move(refused);
        t.draining = true;
        t.drainUntil = Clock::now() + t.timeouts->errorBodyDrain;
        return {};
      }
      return refused;
    }
    return {};
  });
  return go ? len : 0;
}

size_t onBodyData(char* data, size_t size, size_t n, void* p) {
  auto& t = *static_cast<Transfer*>(p);
  const std::size_t len = size * n;
  if (t.draining) {
    t.drained += static_cast<std::int64_t>(len);
    return t.drained <= kErrorBodyDrain ? len : 0;
  }
  return guarded(t, [&] { return (*t.onBody)(std::string_view(data, len)); }) ? len : 0;
}

// Runs when a new connection has its TCP part and starts TLS.
CURLcode onTlsStart(CURL*, void*, void* p) {
  static_cast<Transfer*>(p)->tlsStart = Clock::now();
  return CURLE_OK;
}

int onReady(void* p, char*, char*, int, int) {
  static_cast<Transfer*>(p)->ready = Clock::now();
  return CURL_PREREQFUNC_OK;
}

std::once_flag curlInit;

// An easy handle inside a multi handle of its own: the multi handle keeps the connection
// cache, so a connection is reused only by the handle that opened it, one thread at a time.
struct PooledHandle {
  Slist connectTo;  // curl keeps a pointer to it
  Multi multi;
  Easy easy;
  Clock::time_point idleSince;

  ~PooledHandle() {
    // The easy handle goes first; cleaning up the multi handle then closes the connection.
    easy.reset();
    multi.reset();
  }
};

// Where a request goes: the URL with the file service's name as its host, and the headers
// that go with it.
struct Target {
  std::string url;
  Slist headers;
};

// The value of CURLOPT_RANGE for the request ("N-" or "N-M"), empty for the whole document.
std::string rangeOf(const HTTPClient::Request& req) {
  if (req.rangeTo >= 0) return std::to_string(req.rangeFrom) + "-" + std::to_string(req.rangeTo);
  return req.rangeFrom > 0 ? std::to_string(req.rangeFrom) + "-" : std::string();
}

}  // namespace

struct HTTPClient::Impl {
  HTTPClientConfig cfg;
  std::string connectTo;
  std::string userAgent;

  std::mutex mu;
  std::condition_variable wake;
  std::vector<std::unique_ptr<PooledHandle>> idle;  // oldest first
  bool stopping = false;
  std::thread reaper;

  Result<std::unique_ptr<PooledHandle>> newHandle();
  Target target(const std::string& url) const;
  void prepare(CURL* e, const Target& to, const std::string& range, const Request& req, Transfer& t) const;
  std::optional<std::string> run(CURLM* multi, CURL* e, Transfer& t, CURLcode& rc) const;
  std::unique_ptr<PooledHandle> take();
  void giveBack(std::unique_ptr<PooledHandle> h);
  void reap();
  Error failure(const Request& req, std::string_view cause) const {
    return errorf("GET {} : {}", quote(req.url), cause);
  }
};

Result<std::unique_ptr<PooledHandle>> HTTPClient::Impl::newHandle() {
  auto h = std::make_unique<PooledHandle>();
  h->multi.reset(curl_multi_init());
  h->easy.reset(curl_easy_init());
  if (!h->multi || !h->easy) return Error("client HTTP : initialisation impossible");
  CURL* e = h->easy.get();
  curl_multi_setopt(h->multi.get(), CURLMOPT_MAXCONNECTS, 1L);

  curl_blob roots{const_cast<char*>(cfg.roots.pem.data()), cfg.roots.pem.size(), CURL_BLOB_COPY};
  h->connectTo.reset(curl_slist_append(nullptr, connectTo.c_str()));
  if (!h->connectTo) return Error("client HTTP : mémoire insuffisante");

  const long idleSeconds = std::max<long>(
      1, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(cfg.timeouts.idleConnection).count()));
  const long connectMs = static_cast<long>((cfg.timeouts.connect + cfg.timeouts.tlsHandshake).count());
  bool ok = curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_CONNECT_TO, h->connectTo.get()) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_NOPROXY, "*") == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3)) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_SSL_EC_CURVES, kTlsGroups) == CURLE_OK &&
            // The system's trust store is never consulted: only the embedded authority.
            curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<const char*>(nullptr)) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr)) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onTlsStart) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onReady) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeaderLine) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBodyData) == CURLE_OK &&
            // A backstop: the separate TCP and TLS limits are watched by the waiting loop.
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connectMs) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, idleSeconds) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_USERAGENT, userAgent.c_str()) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  if (!ok) return Error("client HTTP : réglage de curl refusé");
  return h;
}

std::unique_ptr<PooledHandle> HTTPClient::Impl::take() {
  std::lock_guard lock(mu);
  if (idle.empty()) return nullptr;
  // The most recently used handle has the freshest connection.
  auto h = std::move(idle.back());
  idle.pop_back();
  return h;
}

void HTTPClient::Impl::giveBack(std::unique_ptr<PooledHandle> h) {
  h->idleSince = Clock::now();
  {
    std::lock_guard lock(mu);
    if (!stopping && idle.size() < static_cast<std::size_t>(kIdleConnections)) {
      idle.push_back(std::move(h));
      wake.notify_all();
      return;
    }
  }
  // h is closed here, outside the lock.
}

// Closes the connections that stayed idle too long, even when no request comes to notice.
void HTTPClient::Impl::reap() {
  std::unique_lock lock(mu);
  while (!stopping) {
    if (idle.empty()) {
      wake.wait(lock);
      continue;
    }
    const auto due = idle.front()->idleSince + cfg.timeouts.idleConnection;
    if (Clock::now() < due) {
      wake.wait_until(lock, due);
      continue;
    }
    std::vector<std::unique_ptr<PooledHandle>> expired;
    const auto now = Clock::now();
    while (!idle.empty() && idle.front()->idleSince + cfg.timeouts.idleConnection <= now) {
      expired.push_back(std::move(idle.front()));
      idle.erase(idle.begin());
    }
    lock.unlock();
    expired.clear();
    lock.lock();
  }
}

HTTPClient::HTTPClient(HTTPClientConfig config) : impl_(std::make_unique<Impl>()) {
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->cfg = std::move(config);
  impl_->connectTo = "::" + impl_->cfg.server;
  impl_->userAgent = userAgent();
  impl_->reaper = std::thread([this] { impl_->reap(); });
}

HTTPClient::~HTTPClient() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->reaper.join();
}

// The server name is always filesHost; another host in the URL only goes in "Host". A URL
// curl cannot take is left as it is, for curl to refuse.
Target HTTPClient::Impl::target(const std::string& url) const {
  Target t{url, nullptr};
  Url u(curl_url());
  char* host = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
    return t;
  Text ownedHost(host);
  if (equalsAsciiNoCase(host, cfg.filesHost)) return t;

  std::string hostHeader = "Host: " + std::string(host);
  char* port = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK) {
    Text ownedPort(port);
    hostHeader += ":" + std::string(port);
  }
  char* rewritten = nullptr;
  if (curl_url_set(u.get(), CURLUPART_HOST, cfg.filesHost.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_URL, &rewritten, 0) != CURLUE_OK)
    return t;
  Text ownedUrl(rewritten);
  t.url = rewritten;
  t.headers.reset(curl_slist_append(nullptr, hostHeader.c_str()));
  return t;
}

// The per-request options of the pooled handle; range must outlive the transfer.
void HTTPClient::Impl::prepare(CURL* e, const Target& to, const std::string& range, const Request& req,
                               Transfer& t) const {
  curl_easy_setopt(e, CURLOPT_URL, to.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, to.headers.get());
  curl_easy_setopt(e, CURLOPT_RANGE, range.empty() ? static_cast<const char*>(nullptr) : range.c_str());
  // A ranged answer is a slice of the file's own bytes: never ask for it compressed.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, range.empty() ? "gzip" : static_cast<const char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(req.bufferSize ? req.bufferSize : CURL_MAX_WRITE_SIZE));
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
}

// Runs the transfer to its end, watching the caller's deadline and stop signal and the time
// limits; the reason it was stopped, if it was. curl's own result goes to rc.
std::optional<std::string> HTTPClient::Impl::run(CURLM* multi, CURL* e, Transfer& t, CURLcode& rc) const {
  if (curl_multi_add_handle(multi, e) != CURLM_OK) return "échec interne de curl";
  std::optional<std::string> stopped;
  t.start = Clock::now();
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      stopped = "échec interne de curl";
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
      break;
    }
    const auto now = Clock::now();
    if ((stopped = t.overdue(cfg.timeouts, now))) break;
    if (t.draining && now >= t.drainUntil) {
      stopped = "délai dépassé (corps de la réponse refusée)";
      break;
    }
    auto wait = kPollInterval;
    if (t.req->ctx.deadline != Clock::time_point::max())
      wait = std::clamp(std::chrono::ceil<Millis>(t.req->ctx.deadline - now), Millis{1}, kPollInterval);
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  // Removing an unfinished transfer closes its connection; a finished one stays cached.
  curl_multi_remove_handle(multi, e);
  return stopped;
}

Status HTTPClient::get(const Request& req, const StatusFn& onStatus, const BodyFn& onBody) {
  Impl& m = *impl_;
  if (req.ctx.cancelled()) return m.failure(req, "annulé");
  if (req.ctx.expired()) return m.failure(req, "délai dépassé");

  auto h = m.take();
  if (!h) {
    auto made = m.newHandle();
    if (!made) return m.failure(req, made.error().message());
    h = std::move(*made);
  }
  CURL* e = h->easy.get();

  const Target to = m.target(req.url);
  const std::string range = rangeOf(req);
  Transfer t;
  t.req = &req;
  t.onStatus = &onStatus;
  t.onBody = &onBody;
  t.easy = e;
  t.timeouts = &m.cfg.timeouts;
  m.prepare(e, to, range, req, t);
  CURLcode rc = CURLE_OK;
  const std::optional<std::string> stopped = m.run(h->multi.get(), e, t, rc);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  const std::string cause = stopped ? *stopped
                            : rc != CURLE_OK
                                ? curlCause(rc, e, m.cfg.filesHost, t.ready.has_value(), t.headersDone)
                                : std::string();
  m.giveBack(std::move(h));

  if (t.error) return t.error;
  if (!cause.empty()) return m.failure(req, cause);
  // A response without headers' end (none seen by the callback) still has a status.
  if (!t.headersDone) return onStatus(static_cast<int>(code));
  return {};
}

std::string userAgent() { return "Brindel-Launcher/" + std::string(settings::launcherVersion); }

std::unique_ptr<HTTPClient> newHTTPClient(HTTPClientConfig config) {
  return std::make_unique<HTTPClient>(std::move(config));
}

Result<std::string> fetch(HTTPClient& client, std::string_view baseURL, const Context& ctx, std::string_view name,
                          std::int64_t limit) {
  HTTPClient::Request req;
  req.url = std::string(baseURL) + std::string(name);
  req.ctx = ctx;
  const std::size_t cap = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)) + 1;
  std::string body;
  Status err = client.get(
      req,
      [&](int status) -> Status {
        if (status == 200) return {};
        Error e = errorf("{} : HTTP {}", name, status);
        if (status == 404) e.inherit(errNotFound);
        return e;
      },
      [&](std::string_view chunk) -> Status {
        // Reads limit + 1 bytes at most: one byte too many is enough to refuse the body.
        body.append(chunk.substr(0, cap - body.size()));
        if (body.size() == cap) return errorf("{} : plus de {} octets", name, limit);
        return {};
      });
  if (err) return *err;
  return body;
}

std::string urlPath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  static constexpr std::string_view kept = "-._~$&+:=@/";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        kept.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    }
  }
  return out;
}

}  // namespace brindel
