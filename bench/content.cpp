// Content benchmark: builds its own clients, publishes them with brindel-publish (the manifest
// in the publisher's default form), serves them with brindel-server on the build's server
// address and PKI, and times the real Brindel executable, whole process, beside a peer measured
// in the same run (interleaved rounds, medians, bench/report.h):
//   1. -headless -no-launch on an unchanged install, warm state  vs bench_statwalk, a bare
//      program that stats every file on 4 threads (+ the server's own round trips, measured
//      apart in each round)
//   2. the same without state.json (every file hashed)          vs xargs -0 -P4 sha256sum
//   3. fresh install of the small-file client through the archive vs curl, then unzip -q
//   4. fresh install through a 2 GiB stored archive (peak memory, processor time, the share of
//      deleting the archive)                                       vs curl downloading it, and
//      vs curl | tee | bsdtar -x then rm
//   5. fresh install of 2,000 files by per-file downloads          vs curl --parallel (16)
// Brindel listens on the fixed ports of the build: run it in a private network namespace,
//   unshare -rn sh -c 'ip link set lo up; build/dev/bench/bench_content'
// Usage: bench_content [--quick] [--rounds N] [--rows 1,2,...] [--dir FOLDER] [--keep]
//                      [--launcher PATH] [--server PATH]   (default: the programs of this build)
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
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/bounds.h"
#include "base/crypto.h"
#include "game/tunnel.h"
#include "common/pki.h"
#include "content/archive.h"
#include "content/manifest.h"
#include "net/httpc.h"
#include "platform/log.h"
#include "platform/platform.h"
#include "child.h"
#include "report.h"
#include "settings.h"

namespace fs = std::filesystem;
using namespace brindel;
using Seconds = std::chrono::duration<double>;

namespace {

using bench::die;
using bench::Failure;
using bench::measured;
using bench::Proc;
using bench::runProcess;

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

// The build's own trust material: Brindel embeds its authority and public key.
struct Keys {
  std::string dir, publish;  // the PKI folder and the publisher that signs with it
  std::string signingPem;
  std::string caPath, certPath, keyPath;
};

void signedPair(const Keys& k, const std::string& www, const std::string& name, const std::string& doc) {
  must(writeFile(www + "/" + name + ".json", doc), "écriture");
  must(writeFile(www + "/" + name + ".sig", must(pki::sign(k.signingPem, doc), "signature")), "écriture");
}

// The client folder `src` published into www by the real publisher, in its default form (the
// manifest as it writes it, and with `archive` its zip and description).
void publishClient(const Keys& k, const std::string& src, const std::string& www, bool archive) {
  std::vector<std::string> argv = {k.publish, "client", "--keys", k.dir, "--client", src, "--out", www,
                                   "--version", "1", "--exe", "korvo.exe", "--date", "2026-06-01T08:00:00Z"};
  if (archive) argv.push_back("--archive");
  const std::string out = www + ".publication.txt";
  must(makeDirs(www), "dossier");
  Proc p = runProcess(argv, {}, out);
  if (p.status != 0) die(fmt::format("brindel-publish : code {} ({})", p.status, out));
}

// Where the publisher put the archive, from its description.
std::string publishedArchive(const std::string& www) {
  const std::string doc = must(readFile(www + "/archive.json"), "archive.json");
  const auto at = doc.find("packs/");
  if (at == std::string::npos) die("archive.json sans chemin");
  return doc.substr(at, doc.find('"', at) - at);
}

// The big client's archive in www/packs, built here with every entry stored (as the publisher
// stores data that is already compressed, the usual case of large game files), so that the row
// measures the download and its writes rather than inflating; with its signed description.
void publishStoredArchive(const Keys& k, const std::string& www, const Published& p) {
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
    zip_set_file_compression(za, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
  }
  if (zip_close(za) != 0) die("zip_close");
  Sha256 sha;
  std::int64_t size = 0;
  auto f = must(File::open(path, File::Mode::Read), "archive");
  std::vector<char> buf(1 << 20);
  for (;;) {
    const std::size_t n = must(f.read(buf.data(), buf.size()), "lecture de l'archive");
    if (n == 0) break;
    sha.update({buf.data(), n});
    size += static_cast<std::int64_t>(n);
  }
  signedPair(k, www, "archive",
             fmt::format(R"({{"manifest_version":1,"path":"packs/client.zip","size":{},"sha256":"{}"}})", size,
                         sha.hexDigest()));
}

void addFile(Published& p, const std::string& src, const std::string& rel, std::string_view content) {
  const std::string full = src + "/" + rel;
  must(makeDirs(parentDir(full)), "dossier");
  must(writeFile(full, content), "écriture");
  p.files.push_back({rel, static_cast<std::int64_t>(content.size()), sha256Hex(content)});
  p.total += static_cast<std::int64_t>(content.size());
}

// The executable, the file the data self-test asks for, then small files 100 to a folder.
Published smallClient(const std::string& src, int count, std::uint64_t seed) {
  Published p;
  addFile(p, src, "korvo.exe", "MZ client du banc d'essai");
  addFile(p, src, "data/lang/versions_fr.txt", "lang,fr,129\nlang,en,129\n");
  Noise noise{seed};
  std::vector<char> buf(8192);
  for (int i = 2; i < count; ++i) {
    const std::size_t size = 200 + static_cast<std::size_t>(noise.s % 3800);
    noise.fill(buf.data(), size);
    addFile(p, src, fmt::format("data/d{:03}/f{:05}.bin", i / 100, i), std::string_view(buf.data(), size));
  }
  return p;
}

// A few large files plus enough small ones that a fresh install goes through the archive.
Published bigClient(const std::string& src, std::int64_t bigSize, int bigCount) {
  Published p = smallClient(src, static_cast<int>(kArchiveThreshold) - bigCount, 99);
  Noise noise{1234};
  std::vector<char> buf(1 << 20);
  for (int b = 0; b < bigCount; ++b) {
    const std::string rel = fmt::format("big/b{}.pak", b);
    const std::string full = src + "/" + rel;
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




std::vector<std::string> curlBase(const Keys& k) {
  return {"curl",          "--http1.1", "--tlsv1.3", "--cacert", k.caPath, "--connect-to",
          fmt::format("{}:443:{}", settings::filesHost, settings::serverAddress),
          "--no-progress-meter", "-s", "-S", "--fail"};
}

std::string fileURL(std::string_view rel) { return fmt::format("https://{}/{}", settings::filesHost, rel); }

// Every published URL as curl's config: one url and one output per file.
std::string curlConfig(const std::string& root, const std::string& name, const Published& p,
                       const std::string& outDir) {
  std::string cfg;
  for (const auto& f : p.files)
    cfg += fmt::format("url = \"{}\"\noutput = \"{}/{}\"\n", fileURL("client/" + f.Path), outDir, f.Path);
  const std::string path = root + "/" + name;
  must(writeFile(path, cfg), "écriture");
  return path;
}

// What the warm start asks of the server, timed in this process: launcher.json (not
// published), manifest.json and manifest.sig on one connection, then a login tunnel's TLS
// connection up to the service's greeting. Brindel does the same and cannot go below it.
double serverRoundTrips(const std::string& caPem) {
  auto roots = must(parseRoots(caPem), "AC");
  const std::string server(settings::serverAddress), files(settings::filesHost);
  auto tls = must(makeTunnelTLS(roots, std::string(settings::realmHost)), "TLS du tunnel");
  auto tunnel = must(startTunnel("127.0.0.1:0", server, tls, Logger::memory()), "tunnel");
  HTTPClient http(HTTPClientConfig{roots, server, files, Timeouts{}});
  const std::string base = "https://" + files + "/";
  const double t = timed([&] {
    const Context ctx = Context{}.withTimeout(std::chrono::seconds(60));
    auto none = fetch(http, base, ctx, "launcher.json", kDescriptionLimit);
    if (none || !none.error().is(errNotFound)) die("launcher.json : 404 attendu");
    must(fetch(http, base, ctx, "manifest.json", kManifestLimit), "manifeste");
    must(fetch(http, base, ctx, "manifest.sig", kSignatureLimit), "signature");
    must(selfTest(tunnel->address()), "auto-test du tunnel");
  });
  tunnel->close();
  return t;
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

void removeTree(const std::string& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) die(fmt::format("suppression de {} : {}", p, ec.message()));
}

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
  if (args.size() > 3 && args[0] == "--measure") return bench::measureHelper({args.begin() + 1, args.end()});

  bool quick = false, keep = false;
  int rounds = 5;
  std::set<int> rows = {1, 2, 3, 4, 5};
  std::string dir, serverBin = BRINDEL_BENCH_SERVER, launcher = BRINDEL_BENCH_LAUNCHER, pkiDir = BRINDEL_BENCH_PKI,
                   publisher = BRINDEL_BENCH_PUBLISH, statWalk = BRINDEL_BENCH_STATWALK;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--quick") quick = true;
    else if (args[i] == "--keep") keep = true;
    else if (args[i] == "--dir" && i + 1 < args.size()) dir = args[++i];
    else if (args[i] == "--launcher" && i + 1 < args.size()) launcher = args[++i];
    else if (args[i] == "--server" && i + 1 < args.size()) serverBin = args[++i];
    else if (args[i] == "--rounds" && i + 1 < args.size()) rounds = std::max(1, std::atoi(args[++i].c_str()));
    else if (args[i] == "--rows" && i + 1 < args.size()) {
      rows.clear();
      for (char c : args[++i])
        if (c >= '1' && c <= '5') rows.insert(c - '0');
    } else {
      die("usage : bench_content [--quick] [--rounds N] [--rows 1,2,3,4,5] [--dir DOSSIER] [--keep] "
          "[--launcher Brindel] [--server brindel-server]");
    }
  }
  if (serverBin.empty() || launcher.empty()) die("brindel-server ou Brindel absent de cette construction");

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
  const std::string self = must(executablePath(), "chemin du banc");

  Keys k;
  k.dir = pkiDir;
  k.publish = publisher;
  k.signingPem = must(readFile(pkiDir + "/private/signing.key"), "clé de signature de la construction");
  k.caPath = pkiDir + "/ca.crt";
  k.certPath = pkiDir + "/server.crt";
  k.keyPath = pkiDir + "/private/server.key";
  const std::string caPem = must(readFile(k.caPath), "AC de la construction");

  fmt::print("Préparation des clients publiés dans {}…\n", root);
  const std::string www = root + "/www";
  Published small;
  double made = timed([&] {
    const std::string src = root + "/source";
    small = smallClient(src, smallCount, 42);
    publishClient(k, src, www, true);
    removeTree(src);
  });
  const std::string smallArchive = publishedArchive(www);
  fmt::print("  client de {} petits fichiers ({}, manifeste de {}, archive de {}) en {:.1f} s\n", smallCount,
             mib(small.total), mib(must(statPath(www + "/manifest.json"), "manifeste").size),
             mib(must(statPath(www + "/" + smallArchive), "archive").size), made);

  auto brindel = [&](const std::string& base) {
    return std::vector<std::string>{launcher, "-headless", "-dir", base, "-no-launch"};
  };
  // A run that fails is no figure: stop with its log.
  auto mustRun = [&](const Proc& p, const std::string& base) {
    if (p.status != 0)
      die(fmt::format("Brindel : code {} ({}/launcher.log)", p.status, base));
    return p;
  };
  // Brindel on an empty base folder: a fresh install, timed whole.
  auto freshInstall = [&](const std::string& base) {
    removeTree(base);
    return mustRun(runProcess(brindel(base)), base).seconds;
  };

  fmt::print("Mesures (Brindel {}, serveur {} sur {}, {} tours)\n", launcher, serverBin, settings::serverAddress,
             rounds);
  if (rows.count(1) || rows.count(2) || rows.count(3)) {
    bench::Server server(serverBin, www, k.certPath, k.keyPath, root + "/serveur.log");
    const std::string player = root + "/joueur";
    if (rows.count(1) || rows.count(2)) {
      // One install to start from, outside the figures.
      freshInstall(player);
      const std::string list = root + "/liste";
      std::string names;
      for (const auto& f : small.files) names += f.Path + '\0';
      must(writeFile(list, names), "écriture");
      const std::string clientDir = player + "/client";

      if (rows.count(1)) {
        bench::Row row{.name = fmt::format("demarrage-inchange-{}", smallCount), .unit = "s",
                       .peer = "stat 4 fils + allers-retours", .goal = 2.0};
        // The server's round trips, which no start can avoid, are measured in each round too
        // and added to the walk's median: the goal is against both.
        std::vector<double> trips;
        row.run(
            rounds, [&] { return mustRun(runProcess(brindel(player)), player).seconds; },
            [&] {
              trips.push_back(serverRoundTrips(caPem));
              Proc p = runProcess({statWalk, clientDir, list});
              if (p.status != 0) die(fmt::format("bench_statwalk : code {}", p.status));
              return p.seconds;
            });
        row.extra = bench::median(trips);
        row.print();
        fmt::print("    allers-retours du serveur à part (launcher.json, manifeste, signature, salut du tunnel) : "
                   "min {:.4f} méd {:.4f} s\n",
                   *std::min_element(trips.begin(), trips.end()), row.extra);
      }
      if (rows.count(2)) {
        bench::Row row{.name = fmt::format("demarrage-sans-etat-{}", smallCount), .unit = "s",
                       .peer = "xargs -0 -P4 sha256sum", .goal = 1.0};
        const std::string state = player + "/state.json";
        row.run(
            rounds,
            [&] {
              must(removeFile(state), "suppression de l'état");
              return mustRun(runProcess(brindel(player)), player).seconds;
            },
            [&] {
              Proc p = runProcess({"/bin/sh", "-c", "xargs -0 -P4 sha256sum < '" + list + "'"}, clientDir);
              if (p.status != 0) die("sha256sum");
              return p.seconds;
            });
        row.print();
      }
    }
    if (rows.count(3)) {
      bench::Row row{.name = fmt::format("installation-archive-{}", smallCount), .unit = "s",
                     .peer = "curl puis unzip -q", .goal = 1.0};
      const std::string out = root + "/curl-petits";
      std::string curlUnzip;
      for (const auto& a : curlBase(k)) curlUnzip += "'" + a + "' ";
      curlUnzip += fmt::format("-o '{0}.zip' '{1}' && unzip -q '{0}.zip' -d '{0}'", out, fileURL(smallArchive));
      row.run(
          rounds,
          [&] { return freshInstall(player); },
          [&] {
            removeTree(out);
            removeTree(out + ".zip");
            Proc p = runProcess({"/bin/sh", "-c", curlUnzip});
            if (p.status != 0) die(fmt::format("curl puis unzip : code {}", p.status));
            return p.seconds;
          });
      row.print();
      removeTree(out);
      removeTree(out + ".zip");
    }
  }

  if (rows.count(4)) {
    const std::string wwwBig = root + "/www-gros";
    Published big;
    made = timed([&] {
      const std::string src = root + "/source-gros";
      big = bigClient(src, bigSize, bigCount);
      publishClient(k, src, wwwBig, false);
      removeTree(src);
      publishStoredArchive(k, wwwBig, big);
    });
    const std::int64_t bigArchive = must(statPath(wwwBig + "/packs/client.zip"), "archive").size;
    fmt::print("  gros client de {} fichiers ({}, archive de {}) en {:.1f} s\n", big.files.size(), mib(big.total),
               mib(bigArchive), made);
    // The fixture's own gigabytes on their way to the disk would slow whichever side runs first.
    ::sync();
    bench::Server server(serverBin, wwwBig, k.certPath, k.keyPath, root + "/serveur-gros.log");
    const std::string player = root + "/joueur-gros";
    const std::string out = root + "/curl-archive.zip";
    std::vector<std::string> curl = curlBase(k);
    curl.insert(curl.end(), {"-o", out, fileURL("packs/client.zip")});
    bench::Row row{.name = fmt::format("installation-archive-{}Mio", bigArchive >> 20), .unit = "s",
                   .peer = "curl seul", .goal = 1.15};
    // Every round starts with the previous one's gigabytes on disk (a sync after the removal),
    // so that its writeback does not fall on the next measure.
    std::vector<double> oursRss, peerRss, oursCpu, peerCpu;
    row.run(
        rounds,
        [&] {
          removeTree(player);
          ::sync();
          Proc p = mustRun(measured(self, root, brindel(player)), player);
          oursRss.push_back(static_cast<double>(p.maxRssKiB) / 1024.0);
          oursCpu.push_back(p.cpuSeconds);
          return p.seconds;
        },
        [&] {
          removeTree(out);
          ::sync();
          Proc p = measured(self, root, curl);
          if (p.status != 0) die(fmt::format("curl : code {}", p.status));
          peerRss.push_back(static_cast<double>(p.maxRssKiB) / 1024.0);
          peerCpu.push_back(p.cpuSeconds);
          return p.seconds;
        });
    row.print();
    const double peak = *std::max_element(oursRss.begin(), oursRss.end());
    fmt::print("    mémoire de pointe : nous max {:.1f} méd {:.1f} Mio (objectif < 64 Mio) {} | curl max {:.1f} Mio\n",
               peak, bench::median(oursRss), peak < 64 ? "OK" : "MANQUÉ",
               *std::max_element(peerRss.begin(), peerRss.end()));
    // Where the time is not the network's: the processor time of each side (the server's apart).
    fmt::print("    temps processeur : nous méd {:.2f} s | curl méd {:.2f} s\n", bench::median(oursCpu),
               bench::median(peerCpu));
    // Deleting the installed archive is ours alone; one more run, untimed, under strace shows
    // its share (on a file system mounted with discard it waits for the blocks' trimming). It
    // runs beside the end of the preparation, but the process's end still waits for it.
    {
      removeTree(player);
      ::sync();
      const std::string trace = root + "/suppression.strace";
      std::vector<std::string> traced = {"strace", "-f", "-qq", "-T", "-e", "trace=unlink,unlinkat",
                                         "-o", trace};
      const auto argv = brindel(player);
      traced.insert(traced.end(), argv.begin(), argv.end());
      double removal = -1;
      // The removal runs on a thread of its own: strace may print its call in two parts, the
      // call "<unfinished ...>" and later, on a line of the same thread, "<... resumed>".
      // Under the name it is set aside under, or its own for a launcher that removes it there.
      const std::string aside = std::string(kArchiveName) + std::string(kArchiveAsideSuffix) + "\", 0";
      const std::string own = std::string(kArchiveName) + "\", 0";
      std::set<std::string> waiting;  // threads whose removal call is unfinished
      if (runProcess(traced).status == 0)
        if (auto text = readFile(trace))
          for (std::size_t at = 0, end; (end = text->find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string_view line(text->data() + at, end - at);
            const std::string thread(line.substr(0, line.find(' ')));
            // strace pads the result to a column of its own: "...)      = 0 <0.41>".
            const bool done = line.find("= 0 <") != std::string_view::npos;
            const auto names = [&](const std::string& tail) {
              return line.find(aside + tail) != std::string_view::npos || line.find(own + tail) != std::string_view::npos;
            };
            const bool whole = done && names(")");
            if (names(" <unfinished")) waiting.insert(thread);
            const bool resumed = done && waiting.count(thread) && line.find("resumed>") != std::string_view::npos;
            if (whole || resumed)
              removal = std::max(removal, std::atof(std::string(line.substr(line.rfind('<') + 1)).c_str()));
          }
      if (removal < 0) fmt::print("    suppression de l'archive : non mesurée (strace absent ou sans trace)\n");
      else
        fmt::print("    dont suppression de l'archive installée : {:.2f} s (un tour de plus, sous strace) ; "
                   "sans elle rapport {:.2f}\n",
                   removal, (bench::median(row.ours) - removal) / bench::median(row.theirs));
    }
    // The same job done by standard tools, as a pipeline that also extracts while it downloads:
    // the archive kept on disk as it arrives, its entries written beside it, then deleted.
    if (std::system("command -v bsdtar >/dev/null 2>&1") == 0) {
      const std::string outDir = root + "/tee-client";
      std::string pipeline;
      for (const auto& a : curlBase(k)) pipeline += "'" + a + "' ";
      pipeline += fmt::format("'{0}' | tee '{1}' | bsdtar -xf - -C '{2}' && rm '{1}'", fileURL("packs/client.zip"),
                              out, outDir);
      bench::Row same{.name = fmt::format("installation-archive-{}Mio-meme-travail", bigArchive >> 20), .unit = "s",
                      .peer = "curl | tee archive | bsdtar -x, puis rm", .goal = 1.0};
      same.run(
          rounds,
          [&] {
            removeTree(player);
            ::sync();
            return mustRun(measured(self, root, brindel(player)), player).seconds;
          },
          [&] {
            removeTree(outDir);
            removeTree(out);
            must(makeDirs(outDir), "dossier");
            ::sync();
            Proc p = runProcess({"/bin/sh", "-c", pipeline});
            if (p.status != 0) die(fmt::format("curl | tee | bsdtar : code {}", p.status));
            return p.seconds;
          });
      same.print();
      removeTree(outDir);
    }
    removeTree(out);
    removeTree(player);
    if (!keep) removeTree(wwwBig);  // 4 GiB: gone as soon as done, unless asked for
  }

  if (rows.count(5)) {
    // The per-file client: the first files of the small one, published again without archive.
    const std::string www2 = root + "/www-fichiers", src = root + "/source-fichiers";
    Published few;
    for (int i = 0; i < perFileCount; ++i) {
      const auto& f = small.files[static_cast<std::size_t>(i)];
      must(makeDirs(parentDir(src + "/" + f.Path)), "dossier");
      fs::create_hard_link(www + "/client/" + f.Path, src + "/" + f.Path);
      few.files.push_back(f);
      few.total += f.Size;
    }
    publishClient(k, src, www2, false);
    removeTree(src);
    bench::Server server(serverBin, www2, k.certPath, k.keyPath, root + "/serveur-fichiers.log");
    const std::string player = root + "/joueur-fichiers";
    const std::string out = root + "/curl-fichiers";
    const std::string cfg = curlConfig(root, "curl-fichiers.cfg", few, out);
    std::vector<std::string> curl = curlBase(k);
    curl.insert(curl.end(), {"--parallel", "--parallel-max", "16", "--create-dirs", "-K", cfg});
    bench::Row row{.name = fmt::format("installation-fichier-par-fichier-{}", perFileCount), .unit = "s",
                   .peer = "curl --parallel 16", .goal = 1.0};
    row.run(
        rounds,
        [&] { return freshInstall(player); },
        [&] {
          removeTree(out);
          Proc p = runProcess(curl);
          if (p.status != 0) die(fmt::format("curl : code {}", p.status));
          return p.seconds;
        });
    row.print();
  }
  return 0;
}
