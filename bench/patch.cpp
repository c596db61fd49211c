// Patch benchmark: a large client file changes, and the real Brindel updates it from its old
// copy (the chunk index and the ranges of the changed chunks) beside, in the same run and in
// interleaved rounds, the same launcher against the same publication without patch.json (the
// whole-file download of older launchers) and Debian's zsync (zsyncmake + zsync over plain
// HTTP). brindel-server serves Brindel (TLS 1.3 on the build's server address, and the login
// service that the launcher's self-test greets), nginx serves zsync over plain HTTP, both from
// the same published files. Each change is timed on loopback, then through a 100 Mbit/s
// link: a token bucket (tc tbf) on the loopback interface of this network namespace, which
// every connection shares (nginx's limit_rate holds per connection, and would hand sixteen
// parallel ranges sixteen links).
//   (a) 20 scattered changes of 64 KiB, (b) 1 MiB inserted in the middle, (c) 8 MiB appended,
//   (d) the whole file rewritten; with --pair OLD NEW, two versions of a real data file.
// Bytes fetched are the bodies each server logged for the run, documents included.
// Needs root in a network namespace of its own (tc, the fixed ports):
//   unshare -n sh -c 'ip link set lo up; build/dev/bench/bench_patch'
// Usage: bench_patch [--quick] [--rounds N] [--link-rounds N] [--size MIB] [--only a,b,c,d]
//                    [--pair OLD NEW NAME] [--dir FOLDER] [--keep]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bounds.h"
#include "platform/platform.h"
#include "child.h"
#include "report.h"
#include "settings.h"

namespace fs = std::filesystem;
using namespace brindel;
using Seconds = std::chrono::duration<double>;

namespace {

constexpr std::int64_t kMiB = 1 << 20;

using bench::die;
using bench::Failure;
using bench::measured;
using bench::Proc;
using bench::runProcess;




void must(const Proc& p, const std::string& what) {
  if (p.status != 0) die(fmt::format("{} : code {}", what, p.status));
}

// Random bytes as fast as a disk takes them (xoshiro256**), written through a fixed buffer.
class Random {
 public:
  explicit Random(std::uint64_t seed) {
    for (auto& v : s_) {
      seed += 0x9e3779b97f4a7c15;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
      z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
      v = z ^ (z >> 31);
    }
  }
  std::uint64_t next() {
    const std::uint64_t r = rotl(s_[1] * 5, 7) * 9, t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return r;
  }
  void fill(char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 8) {
      const std::uint64_t v = next();
      std::memcpy(p + i, &v, std::min<std::size_t>(8, n - i));
    }
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t s_[4];
};

// Appends n random bytes, or bytes [from, from + n) of src, to out.
void appendRandom(std::FILE* out, std::int64_t n, Random& r) {
  std::vector<char> buf(kMiB);
  while (n > 0) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(n, kMiB));
    r.fill(buf.data(), k);
    if (std::fwrite(buf.data(), 1, k, out) != k) die("écriture des données");
    n -= static_cast<std::int64_t>(k);
  }
}
void appendFrom(std::FILE* out, const std::string& src, std::int64_t from, std::int64_t n) {
  std::FILE* in = std::fopen(src.c_str(), "rb");
  if (!in || fseeko(in, from, SEEK_SET) != 0) die("lecture de " + src);
  std::vector<char> buf(kMiB);
  while (n > 0) {
    const std::size_t k = std::fread(buf.data(), 1, static_cast<std::size_t>(std::min<std::int64_t>(n, kMiB)), in);
    if (k == 0) die("lecture de " + src);
    if (std::fwrite(buf.data(), 1, k, out) != k) die("écriture des données");
    n -= static_cast<std::int64_t>(k);
  }
  std::fclose(in);
}

struct Variant {
  std::string key, name;
  std::string file;
  std::int64_t changed = 0;  // bytes that differ from the old version, for the goal's bound
  int changes = 0;
};

// The four changes of the old file `v1`, written under dir.
std::vector<Variant> makeVariants(const std::string& dir, const std::string& v1, std::int64_t size,
                                  const std::string& only) {
  std::vector<Variant> out;
  auto wanted = [&](const char* k) { return only.empty() || only.find(k) != std::string::npos; };
  if (wanted("a")) {
    Variant v{"a", "20 changements de 64 Kio", dir + "/v2a.pak", 20 * 65536, 20};
    fs::copy_file(v1, v.file, fs::copy_options::overwrite_existing);
    std::FILE* f = std::fopen(v.file.c_str(), "r+b");
    Random r(0xa);
    std::vector<char> block(65536);
    for (int i = 0; i < 20; ++i) {
      const std::int64_t at = (size / 20) * i + static_cast<std::int64_t>(r.next() % static_cast<std::uint64_t>(size / 20 - 65536));
      r.fill(block.data(), block.size());
      if (fseeko(f, at, SEEK_SET) != 0 || std::fwrite(block.data(), 1, block.size(), f) != block.size()) die("v2a");
    }
    std::fclose(f);
    out.push_back(v);
  }
  if (wanted("b")) {
    Variant v{"b", "1 Mio inséré au milieu", dir + "/v2b.pak", kMiB, 1};
    std::FILE* f = std::fopen(v.file.c_str(), "wb");
    Random r(0xb);
    appendFrom(f, v1, 0, size / 2);
    appendRandom(f, kMiB, r);
    appendFrom(f, v1, size / 2, size - size / 2);
    std::fclose(f);
    out.push_back(v);
  }
  if (wanted("c")) {
    Variant v{"c", "8 Mio ajoutés à la fin", dir + "/v2c.pak", 8 * kMiB, 1};
    fs::copy_file(v1, v.file, fs::copy_options::overwrite_existing);
    std::FILE* f = std::fopen(v.file.c_str(), "ab");
    Random r(0xc);
    appendRandom(f, 8 * kMiB, r);
    std::fclose(f);
    out.push_back(v);
  }
  if (wanted("d")) {
    Variant v{"d", "fichier entièrement réécrit", dir + "/v2d.pak", size, 0};
    std::FILE* f = std::fopen(v.file.c_str(), "wb");
    Random r(0xd);
    appendRandom(f, size, r);
    std::fclose(f);
    out.push_back(v);
  }
  return out;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The bodies a server logged since mark (a size of its log): brindel-server writes
// "GET <target> <status> <bytes>[ <range>]", nginx here "<status> <bytes> <range> <target>".
std::int64_t bytesLogged(const std::string& log, std::uintmax_t mark, bool nginxForm) {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the line follows the answer
  std::ifstream in(log);
  in.seekg(static_cast<std::streamoff>(mark));
  std::int64_t total = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string method, target;
    int status = 0;
    std::int64_t bytes = 0;
    if (nginxForm ? static_cast<bool>(words >> status >> bytes)
                  : static_cast<bool>(words >> method >> target >> status >> bytes) && method == "GET")
      total += bytes;
  }
  return total;
}

std::uintmax_t logMark(const std::string& log) { return fs::exists(log) ? fs::file_size(log) : 0; }

// nginx for zsync: plain HTTP on 127.0.0.1:8080 over the zsync folder.
class Nginx {
 public:
  Nginx(const std::string& root, const std::string& zs) {
    fs::create_directories(root + "/nginx/tmp");
    log = root + "/nginx/access.log";
    const std::string conf = fmt::format(R"(worker_processes 4;
daemon off;
pid {0}/nginx/nginx.pid;
error_log {0}/nginx/error.log;
events {{ worker_connections 1024; }}
http {{
  log_format octets '$status $body_bytes_sent "$http_range" $request_uri';
  access_log {0}/nginx/access.log octets;
  client_body_temp_path {0}/nginx/tmp; proxy_temp_path {0}/nginx/tmp; fastcgi_temp_path {0}/nginx/tmp;
  uwsgi_temp_path {0}/nginx/tmp; scgi_temp_path {0}/nginx/tmp;
  sendfile on; tcp_nopush on; tcp_nodelay on; keepalive_requests 100000; keepalive_timeout 60s;
  types {{ }} default_type application/octet-stream;
  server {{ listen 127.0.0.1:8080; root {1}; location / {{ try_files $uri =404; }} }}
}}
)",
                                         root, zs);
    std::ofstream(root + "/nginx/nginx.conf") << conf;
    pid_ = fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      execlp("nginx", "nginx", "-p", (root + "/nginx").c_str(), "-c", (root + "/nginx/nginx.conf").c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      if (fs::exists(root + "/nginx/nginx.pid")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    die("nginx ne démarre pas (paquet nginx ; " + root + "/nginx/error.log)");
  }
  ~Nginx() {
    kill(pid_, SIGQUIT);
    waitpid(pid_, nullptr, 0);
  }
  std::string log;

 private:
  pid_t pid_ = -1;
};


// The 100 Mbit/s link: on while it lives.
class Link {
 public:
  Link() {
    ok_ = std::system("tc qdisc replace dev lo root tbf rate 100mbit burst 256kb latency 2s") == 0;
    if (!ok_) die("tc : impossible de limiter le lien (root dans un espace réseau à soi ?)");
  }
  ~Link() { (void)std::system("tc qdisc del dev lo root 2>/dev/null"); }

 private:
  bool ok_ = false;
};

struct Setup {
  std::string self, root, www, zs, player, pki, launcher, publish, server, v1, template_;
  // The old copy's time as the state records it: a copy with a new time would be hashed again,
  // which a player who installed it never pays and zsync does not either.
  fs::file_time_type installedAt;
  int version = 0;
};

void publishVersion(Setup& s, const std::string& data) {
  const std::string src = s.root + "/source";
  fs::create_directories(src);
  std::ofstream(src + "/korvo") << "MZ jeu de démonstration";
  // What the launcher's own checks read: the data server's folder and its probe file.
  fs::create_directories(src + "/data/lang");
  std::ofstream(src + "/data/lang/versions_fr.txt") << "lang,fr,129\n";
  fs::remove(src + "/data.pak");
  fs::create_hard_link(data, src + "/data.pak");
  ++s.version;
  must(runProcess({s.publish, "client", "--keys", s.pki, "--client", src, "--out", s.www, "--version",
                   std::to_string(s.version), "--exe", "korvo"},
                  {}, s.root + "/publication.log"),
       "brindel-publish");
}

// The installed old version, as it was before every round, on disk: the copy's own writeback
// would otherwise fall on the measured run.
void restore(const Setup& s) {
  fs::copy_file(s.v1, s.player + "/client/data.pak", fs::copy_options::overwrite_existing);
  fs::last_write_time(s.player + "/client/data.pak", s.installedAt);
  fs::copy_file(s.template_, s.player + "/state.json", fs::copy_options::overwrite_existing);
  ::sync();
}

struct Run {
  double seconds = 0;
  std::int64_t bytes = 0;
  double rssMiB = 0;
};

Run runLauncher(const Setup& s, const bench::Server& n, bool patches) {
  const std::string served = fs::canonical(s.www).string();
  if (!patches) fs::rename(served + "/patch.json", served + "/patch.json.off");
  restore(s);
  const auto mark = logMark(n.log);
  Proc p = measured(s.self, s.root, {s.launcher, "-headless", "-no-launch", "-dir", s.player}, s.root,
                    s.root + "/launcher.out");
  if (!patches) fs::rename(served + "/patch.json.off", served + "/patch.json");
  must(p, "Brindel");
  return {p.seconds, bytesLogged(n.log, mark, false), static_cast<double>(p.maxRssKiB) / 1024.0};
}

Run runZsync(const Setup& s, const Nginx& n) {
  const std::string dir = s.root + "/zsync-client";
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(s.v1, dir + "/old.pak");
  ::sync();
  const auto mark = logMark(n.log);
  Proc p = measured(s.self, s.root,
                    {"zsync", "-q", "-i", dir + "/old.pak", "-o", dir + "/data.pak", "http://127.0.0.1:8080/data.pak.zsync"},
                    dir, s.root + "/zsync.out");
  must(p, "zsync");
  return {p.seconds, bytesLogged(n.log, mark, true), static_cast<double>(p.maxRssKiB) / 1024.0};
}

std::int64_t indexSize(const Setup& s) {
  auto doc = nlohmann::json::parse(readAll(s.www + "/patch.json"), nullptr, false);
  if (!doc.is_object() || !doc.contains("files")) die("patch.json illisible");
  std::int64_t most = 0;
  for (const auto& e : doc["files"]) most = std::max<std::int64_t>(most, e["index_size"].get<std::int64_t>());
  return most;
}

void measureVariant(Setup& s, const bench::Server& b, const Nginx& n, const Variant& v, int rounds, int linkRounds) {
  publishVersion(s, v.file);
  fs::remove(s.zs + "/data.pak");
  fs::create_hard_link(v.file, s.zs + "/data.pak");
  must(runProcess({"zsyncmake", "-u", "http://127.0.0.1:8080/data.pak", "-o", s.zs + "/data.pak.zsync",
                   s.zs + "/data.pak"},
                  s.zs),
       "zsyncmake");
  const std::int64_t index = indexSize(s);
  const std::int64_t size = static_cast<std::int64_t>(fs::file_size(v.file));
  fmt::print("-- ({}) {} : {:.1f} Mio, index {} octets, zsync {} octets\n", v.key, v.name,
             static_cast<double>(size) / kMiB, index, fs::file_size(s.zs + "/data.pak.zsync"));
  std::fflush(stdout);

  auto row = [&](const std::string& what, const std::string& unit, const std::string& peer, double goal) {
    bench::Row r;
    r.name = fmt::format("correctif ({}) {} : {}", v.key, v.name, what);
    r.unit = unit;
    r.peer = peer;
    r.goal = goal;
    return r;
  };
  // The goals: (a)-(c) within the changed bytes and two chunks a change, no more bytes than zsync,
  // a tenth of the whole file's time and 0.8 of zsync's on the link; (d) within 1.05 of the
  // whole file. A real patch has no stated goal: it is held to what a whole file or zsync cost.
  const bool whole = v.key == "d", real = v.key == "r";
  bench::Row bytesZsync = row("octets reçus", "Mo", "zsync", 1.0);
  bench::Row bytesWhole = row("octets reçus", "Mo", "fichier entier", whole ? 1.05 : 1.0);
  bench::Row bytesBound = row("octets reçus", "Mo", "changé + 2 morceaux par changement + index", 1.0);
  bench::Row loopWhole = row("boucle locale", "s", "fichier entier", whole || real ? 1.05 : 1.0);
  bench::Row loopZsync = row("boucle locale", "s", "zsync", real ? 1.0 : 0.8);
  bench::Row linkWhole = row("lien 100 Mbit/s", "s", "fichier entier", whole || real ? 1.05 : 0.10);
  bench::Row linkZsync = row("lien 100 Mbit/s", "s", "zsync", real ? 1.0 : 0.8);
  bench::Row memory = row("mémoire de pointe", "Mo", "plafond", 1.0);
  auto mo = [](std::int64_t bytes) { return static_cast<double>(bytes) / 1e6; };
  const double bound = mo(v.changed + 2 * v.changes * static_cast<std::int64_t>(kChunkAvg) + index);

  // Ours and the whole file take turns at going first, so that what the run before leaves to
  // the disk (zsync's output, a freed gigabyte) does not always fall on the same side.
  auto both = [&](int i) {
    Run ours, plain;
    if (i % 2 == 0) {
      ours = runLauncher(s, b, true);
      plain = runLauncher(s, b, false);
    } else {
      plain = runLauncher(s, b, false);
      ours = runLauncher(s, b, true);
    }
    return std::pair{ours, plain};
  };
  for (int i = 0; i < rounds; ++i) {
    const auto [ours, plain] = both(i);
    const Run zs = runZsync(s, n);
    bytesZsync.ours.push_back(mo(ours.bytes));
    bytesZsync.theirs.push_back(mo(zs.bytes));
    bytesWhole.ours.push_back(mo(ours.bytes));
    bytesWhole.theirs.push_back(mo(plain.bytes));
    bytesBound.ours.push_back(mo(ours.bytes));
    bytesBound.theirs.push_back(bound);
    loopWhole.ours.push_back(ours.seconds);
    loopWhole.theirs.push_back(plain.seconds);
    loopZsync.ours.push_back(ours.seconds);
    loopZsync.theirs.push_back(zs.seconds);
    memory.ours.push_back(ours.rssMiB * 1.048576);
    memory.theirs.push_back(64 * 1.048576);
    fmt::print("   tour {} : nous {:.2f} s {:.2f} Mo {:.0f} Mio | entier {:.2f} s {:.2f} Mo | zsync {:.2f} s {:.2f} Mo {:.0f} Mio\n",
               i + 1, ours.seconds, mo(ours.bytes), ours.rssMiB, plain.seconds, mo(plain.bytes), zs.seconds,
               mo(zs.bytes), zs.rssMiB);
    std::fflush(stdout);
  }
  if (linkRounds > 0) {
    Link link;
    for (int i = 0; i < linkRounds; ++i) {
      const auto [ours, plain] = both(i);
      const Run zs = runZsync(s, n);
      linkWhole.ours.push_back(ours.seconds);
      linkWhole.theirs.push_back(plain.seconds);
      linkZsync.ours.push_back(ours.seconds);
      linkZsync.theirs.push_back(zs.seconds);
      fmt::print("   lien, tour {} : nous {:.2f} s | entier {:.2f} s | zsync {:.2f} s\n", i + 1, ours.seconds,
                 plain.seconds, zs.seconds);
      std::fflush(stdout);
    }
  }
  if (!whole && !real) bytesBound.print();
  bytesZsync.print();
  if (whole || real) bytesWhole.print();
  loopWhole.print();
  loopZsync.print();
  if (linkRounds > 0) {
    linkWhole.print();
    linkZsync.print();
  }
  memory.print();
}

int run(const std::vector<std::string>& args, const std::string& self) {
  bool quick = false, keep = false;
  int rounds = 3, linkRounds = 1;
  std::int64_t sizeMiB = 1024;
  std::string only, dir, pairOld, pairNew, pairName;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) die(a + " : valeur manquante");
      return args[++i];
    };
    if (a == "--quick") quick = true;
    else if (a == "--keep") keep = true;
    else if (a == "--rounds") rounds = std::stoi(value());
    else if (a == "--link-rounds") linkRounds = std::stoi(value());
    else if (a == "--size") sizeMiB = std::stoll(value());
    else if (a == "--only") only = value();
    else if (a == "--dir") dir = value();
    else if (a == "--pair") {
      pairOld = value();
      pairNew = value();
      pairName = value();
    } else die("Utilisation : bench_patch [--quick] [--rounds N] [--link-rounds N] [--size MIO] [--only a,b,c,d] "
               "[--pair ANCIEN NOUVEAU NOM] [--dir DOSSIER] [--keep]");
  }
  if (quick) {
    sizeMiB = std::min<std::int64_t>(sizeMiB, 64);
    rounds = std::min(rounds, 1);
    linkRounds = std::min(linkRounds, 1);
  }
  Setup s;
  s.self = self;
  s.pki = BRINDEL_BENCH_PKI;
  s.launcher = BRINDEL_BENCH_LAUNCHER;
  s.publish = BRINDEL_BENCH_PUBLISH;
  s.server = BRINDEL_BENCH_SERVER;
  s.root = dir.empty() ? fs::temp_directory_path().string() + "/brindel-bench-patch" : dir;
  fs::remove_all(s.root);
  fs::remove_all(s.root + "/www.publications");
  fs::create_directories(s.root + "/data");
  s.www = s.root + "/www";
  s.zs = s.root + "/zsync";
  s.player = s.root + "/joueur";
  fs::create_directories(s.zs);
  struct Cleanup {
    std::string root;
    bool keep;
    ~Cleanup() {
      if (!keep) {
        std::error_code ec;
        fs::remove_all(root, ec);
      }
    }
  } cleanup{s.root, keep};

  const std::int64_t size = sizeMiB * kMiB;
  std::vector<Variant> variants;
  if (pairOld.empty()) {
    s.v1 = s.root + "/data/v1.pak";
    std::FILE* f = std::fopen(s.v1.c_str(), "wb");
    Random r(1);
    appendRandom(f, size, r);
    std::fclose(f);
    variants = makeVariants(s.root + "/data", s.v1, size, only);
  } else {
    s.v1 = s.root + "/data/ancien";
    fs::copy_file(pairOld, s.v1);
    const std::string changedFile = s.root + "/data/nouveau";
    fs::copy_file(pairNew, changedFile);
    variants.push_back({"r", pairName, changedFile, static_cast<std::int64_t>(fs::file_size(changedFile)), 1});
  }
  fmt::print("Correctifs : Brindel {} (brindel-server sur {}) contre le fichier entier et zsync (nginx sur 127.0.0.1:8080), "
             "{} tours en boucle locale, {} sur le lien limité\n",
             s.launcher, settings::serverAddress, rounds, linkRounds);

  publishVersion(s, s.v1);
  bench::Server server(s.server, s.www, s.pki + "/server.crt", s.pki + "/private/server.key", s.root + "/serveur.log");
  Nginx nginx(s.root, s.zs);
  // The old version installed once; every round starts again from it.
  must(runProcess({s.launcher, "-headless", "-no-launch", "-dir", s.player}, s.root, s.root + "/launcher.out"),
       "installation de la version 1");
  s.template_ = s.root + "/state-v1.json";
  fs::copy_file(s.player + "/state.json", s.template_);
  s.installedAt = fs::last_write_time(s.player + "/client/data.pak");
  for (const auto& v : variants) measureVariant(s, server, nginx, v, rounds, linkRounds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--measure") return bench::measureHelper({args.begin() + 1, args.end()});
  try {
    return run(args, fs::canonical("/proc/self/exe").string());
  } catch (const Failure& f) {
    fmt::print(stderr, "bench_patch : {}\n", f.msg);
    return 1;
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_patch : {}\n", e.what());
    return 1;
  }
}
