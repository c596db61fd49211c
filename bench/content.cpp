// Content benchmark: builds its own published clients, serves them with brindel-server over
// loopback, and prints the launcher's figures next to a peer measured in the same run:
//   1. fresh install of the small-file client through the archive   vs curl --parallel (16)
//   2. unchanged installation, warm cache: Update time, bytes read   vs a bare parallel stat walk
//   3. the same without state (every file hashed)                    vs sha256sum 4-wide (xargs -P4)
//   4. fresh install of 2,000 files by per-file downloads            vs curl --parallel (16)
//   5. peak RSS of a fresh install through a 2 GiB archive           vs curl fetching that archive
// Usage: bench_content [--quick] [--dir FOLDER] [--keep] [--server PATH]
// The server is --server, else $BRINDEL_BENCH_SERVER, else the brindel-server of this build.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bounds.h"
#include "base/crypto.h"
#include "common/pki.h"
#include "content/state.h"
#include "content/update.h"
#include "launcher.h"
#include "net/httpc.h"
#include "platform/log.h"
#include "platform/platform.h"

namespace fs = std::filesystem;
using namespace brindel;
using Seconds = std::chrono::duration<double>;

namespace {

constexpr const char* kFilesHost = "files.brindel.test";
constexpr const char* kRealmHost = "realm.brindel.test";
constexpr const char* kGameHost = "game.brindel.test";

// Thrown, so that the servers are stopped and the fixtures removed on the way out.
struct Failure {
  std::string msg;
};
[[noreturn]] void die(const std::string& msg) { throw Failure{msg}; }

template <typename T>
T must(Result<T> r, const char* what) {
  if (!r) die(fmt::format("{} : {}", what, r.error()));
  return std::move(*r);
}
void must(Status st, const char* what) {
  if (st) die(fmt::format("{} : {}", what, *st));
}

template <typename F>
double timed(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

std::string mib(std::int64_t bytes) { return fmt::format("{:.1f} Mio", static_cast<double>(bytes) / 1048576.0); }

// Fills with bytes that compress a little, as game data usually does.
struct Noise {
  std::uint64_t s;
  void fill(char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      p[i] = static_cast<char>(32 + (s & 63));
    }
  }
};

struct Published {
  std::vector<ManifestFile> files;
  std::int64_t total = 0;
};

struct Keys {
  pki::SigningKey sign;
  std::string caPem;
  std::string certPath, keyPath, caPath;
};

void signedPair(const Keys& k, const std::string& www, const std::string& name, const std::string& doc) {
  must(writeFile(www + "/" + name + ".json", doc), "écriture");
  must(writeFile(www + "/" + name + ".sig", must(pki::sign(k.sign.privatePem, doc), "signature")), "écriture");
}

void publishManifest(const Keys& k, const std::string& www, const Published& p) {
  std::string doc = R"({"version":1,"generated_at":"2026-06-01T08:00:00Z","client_exe":")" + p.files[0].Path +
                    R"(","files":[)";
  for (std::size_t i = 0; i < p.files.size(); ++i) {
    if (i) doc += ',';
    doc += fmt::format(R"({{"path":"{}","size":{},"sha256":"{}"}})", p.files[i].Path, p.files[i].Size,
                       p.files[i].SHA256);
  }
  doc += "]}";
  signedPair(k, www, "manifest", doc);
}

// The client's files as one zip in www/packs, with its signed description.
void publishArchive(const Keys& k, const std::string& www, const Published& p, bool stored) {
  must(makeDirs(www + "/packs"), "dossier");
  const std::string path = www + "/packs/client.zip";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) die("zip_open");
  for (const auto& f : p.files) {
    const std::string src = www + "/client/" + f.Path;
    zip_source_t* s = zip_source_file(za, src.c_str(), 0, -1);
    zip_int64_t i = s ? zip_file_add(za, f.Path.c_str(), s, ZIP_FL_ENC_UTF_8) : -1;
    if (i < 0) die("zip_file_add " + f.Path);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(i), stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 1);
  }
  if (zip_close(za) != 0) die("zip_close");
  auto h = must(hashFile(path), "empreinte de l'archive");
  signedPair(k, www, "archive",
             fmt::format(R"({{"manifest_version":1,"path":"packs/client.zip","size":{},"sha256":"{}"}})", h.bytes,
                         h.hex));
}

Published smallClient(const std::string& www, int count, std::uint64_t seed) {
  Published p;
  Noise noise{seed};
  std::vector<char> buf(8192);
  for (int i = 0; i < count; ++i) {
    const std::string rel = i == 0 ? "korvo.exe" : fmt::format("data/d{:03}/f{:05}.bin", i / 100, i);
    const std::size_t size = 200 + static_cast<std::size_t>(noise.s % 3800);
    noise.fill(buf.data(), size);
    const std::string_view content(buf.data(), size);
    const std::string full = www + "/client/" + rel;
    must(makeDirs(parentDir(full)), "dossier");
    must(writeFile(full, content), "écriture");
    p.files.push_back({rel, static_cast<std::int64_t>(size), sha256Hex(content)});
    p.total += static_cast<std::int64_t>(size);
  }
  return p;
}

// A few large files plus enough small ones that a fresh install goes through the archive.
Published bigClient(const std::string& www, std::int64_t bigSize, int bigCount) {
  Published p = smallClient(www, static_cast<int>(kArchiveThreshold) - bigCount, 99);
  Noise noise{1234};
  std::vector<char> buf(1 << 20);
  for (int b = 0; b < bigCount; ++b) {
    const std::string rel = fmt::format("big/b{}.pak", b);
    const std::string full = www + "/client/" + rel;
    must(makeDirs(parentDir(full)), "dossier");
    auto f = must(File::open(full, File::Mode::Truncate), "création");
    Sha256 sha;
    for (std::int64_t left = bigSize; left > 0;) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size())));
      noise.fill(buf.data(), n);
      must(f.write({buf.data(), n}), "écriture");
      sha.update({buf.data(), n});
      left -= static_cast<std::int64_t>(n);
    }
    must(f.close(), "fermeture");
    p.files.push_back({rel, bigSize, sha.hexDigest()});
    p.total += bigSize;
  }
  return p;
}

struct Proc {
  int status = -1;
  double seconds = 0;
  long maxRssKiB = 0;
};

// Runs argv to its end (stdout to outPath, or discarded), measuring time and peak memory.
Proc runProcess(const std::vector<std::string>& argv, const std::string& cwd = {}, const std::string& outPath = {}) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    int out = open(outPath.empty() ? "/dev/null" : outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) dup2(out, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int st = 0;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  Proc p;
  p.seconds = Seconds(std::chrono::steady_clock::now() - start).count();
  p.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  p.maxRssKiB = ru.ru_maxrss;
  return p;
}

// The peak memory of a child includes what it was forked from, so memory is measured from a
// small helper process (this program started again) that spawns the command and reports it.
Proc measured(const std::string& self, const std::string& root, std::vector<std::string> argv) {
  const std::string report = root + "/mesure.txt";
  argv.insert(argv.begin(), {self, "--measure", report});
  Proc helper = runProcess(argv);
  Proc p;
  auto text = readFile(report);
  if (helper.status != 0 || !text || std::sscanf(text->c_str(), "%d %lf %ld", &p.status, &p.seconds, &p.maxRssKiB) != 3)
    die("mesure impossible");
  return p;
}

int measureHelper(const std::vector<std::string>& a) {
  Proc p = runProcess({a.begin() + 1, a.end()});
  return writeFile(a[0], fmt::format("{} {} {}", p.status, p.seconds, p.maxRssKiB)) ? 1 : 0;
}

int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 || getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    die("port libre introuvable");
  int port = ntohs(a.sin_port);
  close(s);
  return port;
}

class Server {
 public:
  Server(const std::string& bin, const std::string& www, const Keys& k, const std::string& logPath) {
    port_ = freePort();
    address_ = fmt::format("127.0.0.1:{}", port_);
    pid_ = fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) dup2(out, 1);
      execl(bin.c_str(), bin.c_str(), "--www", www.c_str(), "--cert", k.certPath.c_str(), "--key", k.keyPath.c_str(),
            "--listen", address_.c_str(), "--files-host", kFilesHost, "--realm-host", kRealmHost, "--game-host",
            kGameHost, static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      auto text = readFile(logPath);
      if (text && text->find("prêt sur") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    die("brindel-server ne démarre pas (" + logPath + ")");
  }
  ~Server() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& address() const { return address_; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string address_;
};

std::unique_ptr<Launcher> makeLauncher(const Keys& k, const std::string& base, const std::string& address) {
  must(makeDirs(base), "dossier");
  auto logFile = must(File::open(base + "/launcher.log", File::Mode::Append), "journal");
  auto log = std::make_shared<Logger>(std::move(logFile), false);
  Options o = Options::fromSettings();
  o.filesHost = kFilesHost;
  return must(newLauncher(base + "/client", base + "/state.json", log, TrustMaterial{k.caPem, k.sign.publicPem}, o,
                          address),
              "launcher");
}

void update(Launcher& l, const char* what) {
  auto m = Update(l.source(), l.dir, l.stateFile);
  if (!m) die(fmt::format("{} : {}", what, m.error()));
}

// Every published URL as curl's config: one url and one output per file.
std::string curlConfig(const std::string& root, const std::string& name, const Published& p,
                       const std::string& outDir) {
  std::string cfg;
  for (const auto& f : p.files)
    cfg += fmt::format("url = \"https://{}/client/{}\"\noutput = \"{}/{}\"\n", kFilesHost, f.Path, outDir, f.Path);
  const std::string path = root + "/" + name;
  must(writeFile(path, cfg), "écriture");
  return path;
}

Proc curlParallel(const Keys& k, const Server& s, const std::string& cfg) {
  return runProcess({"curl", "--parallel", "--parallel-max", "16", "--http1.1", "--tlsv1.3", "--cacert", k.caPath,
                     "--connect-to", fmt::format("{}:443:127.0.0.1:{}", kFilesHost, s.port()), "--create-dirs", "--no-progress-meter", "-s",
                     "-S", "--fail", "-K", cfg});
}

double statWalk(const std::string& dir, const Published& p) {
  std::atomic<std::size_t> next{0};
  std::atomic<int> bad{0};
  return timed([&] {
    std::vector<std::thread> pool;
    for (int t = 0; t < kVerifyWorkers; ++t)
      pool.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < p.files.size();)
          if (!statPath(dir + "/" + p.files[i].Path)) ++bad;
      });
    for (auto& t : pool) t.join();
  });
}

void ratio(double ours, double peer, double target) {
  const double r = ours / peer;
  fmt::print("    rapport {:.2f} (objectif ≤ {:.1f}) : {}\n", r, target, r <= target ? "atteint" : "MANQUÉ");
}

// The child of the memory measurement: one fresh install, nothing else in the process.
int installChild(const std::vector<std::string>& a) {
  // a: address, ca path, public key path, base folder
  Keys k;
  k.caPem = must(readFile(a[1]), "AC");
  k.sign.publicPem = must(readFile(a[2]), "clé publique");
  auto l = makeLauncher(k, a[3], a[0]);
  update(*l, "installation");
  return 0;
}

struct Cleanup {
  std::string root;
  bool keep;
  ~Cleanup() {
    if (keep) {
      fmt::print("fixations gardées dans {}\n", root);
      return;
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

}  // namespace

int run(const std::vector<std::string>& args);

int main(int argc, char** argv) {
  try {
    return run({argv + 1, argv + argc});
  } catch (const Failure& f) {
    fmt::print(stderr, "bench_content : {}\n", f.msg);
    return 1;
  }
}

int run(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "--install-child") return installChild({args.begin() + 1, args.end()});
  if (args.size() > 2 && args[0] == "--measure") return measureHelper({args.begin() + 1, args.end()});

  bool quick = false, keep = false;
  std::string dir, serverBin = BRINDEL_BENCH_SERVER;
  if (auto env = getEnv("BRINDEL_BENCH_SERVER"); env && !env->empty()) serverBin = *env;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--quick") quick = true;
    else if (args[i] == "--keep") keep = true;
    else if (args[i] == "--dir" && i + 1 < args.size()) dir = args[++i];
    else if (args[i] == "--server" && i + 1 < args.size()) serverBin = args[++i];
    else die("usage : bench_content [--quick] [--dir DOSSIER] [--keep] [--server brindel-server]");
  }
  if (serverBin.empty()) die("brindel-server introuvable : --server ou BRINDEL_BENCH_SERVER");

  const int smallCount = quick ? 5'000 : 50'000;
  const int perFileCount = quick ? 500 : 2'000;
  const int bigCount = 4;
  const std::int64_t bigSize = quick ? 64ll << 20 : 512ll << 20;

  std::string root;
  if (dir.empty()) {
    char tmpl[] = "/tmp/brindel-bench-XXXXXX";
    if (!mkdtemp(tmpl)) die("mkdtemp");
    root = tmpl;
  } else {
    root = fs::absolute(dir).string() + "/brindel-bench";
    fs::remove_all(root);
    must(makeDirs(root), "dossier");
  }
  Cleanup cleanup{root, keep};

  // Trust material of this run only; the private keys stay in the fixture folder.
  Keys k;
  k.sign = must(pki::makeSigningKey(), "clé de signature");
  auto ca = must(pki::makeCA("AC du banc d'essai"), "AC");
  auto cert = must(pki::makeServerCert(ca, {kFilesHost, kRealmHost, kGameHost}), "certificat");
  k.caPem = ca.certPem;
  k.caPath = root + "/ca.crt";
  k.certPath = root + "/server.crt";
  k.keyPath = root + "/server.key";
  must(writeFile(k.caPath, ca.certPem), "écriture");
  must(writeFile(k.certPath, cert.certPem), "écriture");
  must(writeFile(k.keyPath, cert.keyPem, 0600), "écriture");
  const std::string pubPath = root + "/public.pem";
  must(writeFile(pubPath, k.sign.publicPem), "écriture");

  fmt::print("Préparation des clients publiés dans {}…\n", root);
  const std::string www = root + "/www";
  Published small;
  double made = timed([&] {
    small = smallClient(www, smallCount, 42);
    publishManifest(k, www, small);
    publishArchive(k, www, small, false);
  });
  fmt::print("  client de {} petits fichiers ({}) en {:.1f} s\n", smallCount, mib(small.total), made);

  // The per-file client: the first files of the small one, without archive.
  const std::string www2 = root + "/www-fichiers";
  Published few;
  for (int i = 0; i < perFileCount; ++i) {
    const auto& f = small.files[static_cast<std::size_t>(i)];
    must(makeDirs(parentDir(www2 + "/client/" + f.Path)), "dossier");
    fs::create_hard_link(www + "/client/" + f.Path, www2 + "/client/" + f.Path);
    few.files.push_back(f);
    few.total += f.Size;
  }
  publishManifest(k, www2, few);

  const std::string wwwBig = root + "/www-gros";
  Published big;
  made = timed([&] {
    big = bigClient(wwwBig, bigSize, bigCount);
    publishManifest(k, wwwBig, big);
    publishArchive(k, wwwBig, big, true);
  });
  const std::int64_t bigArchive = must(statPath(wwwBig + "/packs/client.zip"), "archive").size;
  fmt::print("  gros client de {} fichiers ({}, archive de {}) en {:.1f} s\n\n", big.files.size(), mib(big.total),
             mib(bigArchive), made);

  fmt::print("Mesures (serveur : {})\n", serverBin);
  {
    Server server(serverBin, www, k, root + "/serveur.log");
    const std::string player = root + "/joueur";

    // 1. Fresh install through the archive.
    auto l = makeLauncher(k, player, server.address());
    const double fresh = timed([&] { update(*l, "installation neuve"); });
    const std::string cfg = curlConfig(root, "curl-petits.cfg", small, root + "/curl-petits");
    Proc curl = curlParallel(k, server, cfg);
    if (curl.status != 0) die(fmt::format("curl : code {}", curl.status));
    fmt::print("[1] installation neuve de {} fichiers par l'archive : {:.2f} s | curl --parallel (16) sur les mêmes "
               "URL : {:.2f} s\n",
               smallCount, fresh, curl.seconds);
    ratio(fresh, curl.seconds, 1.0);
    fs::remove_all(root + "/curl-petits");

    // 2. Unchanged installation with a warm cache.
    const std::int64_t before = hashedBytes();
    std::string body, sig;
    double fetchOnly = timed([&] {
      const Context ctx = Context{}.withTimeout(std::chrono::seconds(60));
      body = must(fetch(*l->httpc, l->baseURL, ctx, "manifest.json", kManifestLimit), "manifeste");
      sig = must(fetch(*l->httpc, l->baseURL, ctx, "manifest.sig", kSignatureLimit), "signature");
    });
    // The steps of Update one by one, to show where the time goes.
    Manifest m;
    State state;
    const double tVerify = timed([&] { m = must(verifyManifest(body, sig, l->pub), "manifeste"); });
    const double tLoad = timed([&] { state = must(loadState(l->stateFile), "état"); });
    const double tSync = timed([&] { must(syncFiles(l->source(), l->dir, m, state.Files), "synchronisation"); });
    const double tSave = timed([&] { must(saveState(l->stateFile, state), "état"); });
    double warm = 1e9;
    for (int i = 0; i < 3; ++i) warm = std::min(warm, timed([&] { update(*l, "vérification"); }));
    const std::int64_t read = hashedBytes() - before;
    double walk = 1e9;
    for (int i = 0; i < 3; ++i) walk = std::min(walk, statWalk(l->dir, small));
    fmt::print("[2] installation inchangée, cache chaud : Update {:.3f} s, dont téléchargement du manifeste ≈ {:.3f} s, "
               "après le manifeste ≈ {:.3f} s (objectif < 0,5 s : {}), octets lus {} (objectif 0 : {})\n",
               warm, fetchOnly, warm - fetchOnly, warm - fetchOnly < 0.5 ? "atteint" : "MANQUÉ", read,
               read == 0 ? "atteint" : "MANQUÉ");
    fmt::print("    étapes : vérification du manifeste {:.3f} s, lecture de l'état {:.3f} s, vérification des "
               "fichiers {:.3f} s, écriture de l'état {:.3f} s\n",
               tVerify, tLoad, tSync, tSave);
    fmt::print("    parcours stat parallèle ({} fils) des mêmes fichiers : {:.3f} s\n", kVerifyWorkers, walk);

    // 3. Without state: every file is hashed.
    const std::string list = root + "/liste";
    std::string names;
    for (const auto& f : small.files) names += f.Path + '\0';
    must(writeFile(list, names), "écriture");
    double ours = 1e9, peer = 1e9, syncOnly = 1e9;
    std::int64_t hashed = 0;
    for (int i = 0; i < 2; ++i) {
      must(removeFile(l->stateFile), "suppression de l'état");
      const std::int64_t b = hashedBytes();
      ours = std::min(ours, timed([&] { update(*l, "vérification sans état"); }));
      hashed = hashedBytes() - b;
      FileCache empty;
      syncOnly = std::min(syncOnly, timed([&] { must(syncFiles(l->source(), l->dir, m, empty), "synchronisation"); }));
      Proc p = runProcess({"/bin/sh", "-c", "xargs -0 -P4 -n 1000 sha256sum < '" + list + "'"}, l->dir);
      if (p.status != 0) die("sha256sum");
      peer = std::min(peer, p.seconds);
    }
    fmt::print("[3] sans état, tout est haché : Update {:.2f} s, après le manifeste ≈ {:.2f} s ({} lus) | xargs -P4 "
               "sha256sum : {:.2f} s\n",
               ours, ours - fetchOnly, mib(hashed), peer);
    ratio(ours - fetchOnly, peer, 1.2);
    fmt::print("    dont vérification des fichiers seule (4 fils, sans cache) : {:.2f} s, rapport {:.2f}\n", syncOnly,
               syncOnly / peer);
  }
  {
    Server server(serverBin, www2, k, root + "/serveur-fichiers.log");
    auto l = makeLauncher(k, root + "/joueur-fichiers", server.address());
    const double perFile = timed([&] { update(*l, "téléchargements fichier par fichier"); });
    const std::string cfg = curlConfig(root, "curl-fichiers.cfg", few, root + "/curl-fichiers");
    Proc curl = curlParallel(k, server, cfg);
    if (curl.status != 0) die(fmt::format("curl : code {}", curl.status));
    fmt::print("[4] installation neuve de {} fichiers un par un (16 à la fois) : {:.2f} s | curl --parallel (16) : "
               "{:.2f} s\n",
               perFileCount, perFile, curl.seconds);
    ratio(perFile, curl.seconds, 1.0);
  }
  {
    Server server(serverBin, wwwBig, k, root + "/serveur-gros.log");
    const std::string self = must(executablePath(), "chemin du banc");
    Proc floor = measured(self, root, {"true"});
    Proc child =
        measured(self, root, {self, "--install-child", server.address(), k.caPath, pubPath, root + "/joueur-gros"});
    if (child.status != 0) die(fmt::format("installation du gros client : code {}", child.status));
    const std::string out = root + "/curl-archive.zip";
    Proc curl = measured(self, root,
                         {"curl", "--http1.1", "--tlsv1.3", "--cacert", k.caPath, "--connect-to",
                          fmt::format("{}:443:127.0.0.1:{}", kFilesHost, server.port()), "-s", "-S", "--fail", "-o",
                          out, fmt::format("https://{}/packs/client.zip", kFilesHost)});
    if (curl.status != 0) die(fmt::format("curl : code {}", curl.status));
    auto inMib = [](long kib) { return static_cast<double>(kib) / 1024.0; };
    fmt::print("[5] installation neuve par une archive de {} : {:.1f} s, mémoire de pointe {:.1f} Mio (objectif < 64 "
               "Mio : {}) | curl, archive seule : {:.1f} s, {:.1f} Mio (plancher de la mesure : {:.1f} Mio)\n",
               mib(bigArchive), child.seconds, inMib(child.maxRssKiB),
               child.maxRssKiB < 64 * 1024 ? "atteint" : "MANQUÉ", curl.seconds, inMib(curl.maxRssKiB),
               inMib(floor.maxRssKiB));
  }
  return 0;
}
