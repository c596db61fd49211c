// Manifest benchmark: verifyManifest on a signed 50,000-entry manifest, next to what is
// inherent in the same bytes, measured in the same run:
//   - the Ed25519 check alone (verifyManifest's first cost, unavoidable),
//   - nlohmann::json::parse of the body into a plain document (a reader that checks nothing),
//   - sha256sum of the manifest file (one pass over the bytes by an outside program).
// Two manifests: ASCII paths (the usual case) and paths with accented names.
// Usage: bench_manifest [--quick] [--dir FOLDER]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/bounds.h"
#include "base/crypto.h"
#include "base/strict_json.h"
#include "support/signer.h"
#include "content/manifest.h"
#include "platform/platform.h"

using namespace brindel;
using Seconds = std::chrono::duration<double>;

namespace {

[[noreturn]] void die(const std::string& msg) {
  fmt::print(stderr, "bench_manifest : {}\n", msg);
  std::exit(1);
}

template <typename F>
double best(int runs, F&& f) {
  double b = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    b = std::min(b, Seconds(std::chrono::steady_clock::now() - start).count());
  }
  return b;
}

std::string manifestBody(std::size_t count, bool accented) {
  std::string doc = R"({"version":1,"generated_at":"2026-06-01T08:00:00Z","client_exe":"korvo.exe","files":[)";
  doc.reserve(count * 130);
  const std::string digest = sha256Hex("korvo");
  for (std::size_t i = 0; i < count; ++i) {
    if (i) doc += ',';
    const std::string path =
        i == 0 ? "korvo.exe"
               : (accented ? fmt::format("données/Été{:03}/Fichier{:05}.bin", i / 100, i)
                           : fmt::format("data/d{:03}/f{:05}.bin", i / 100, i));
    doc += fmt::format(R"({{"path":"{}","size":{},"sha256":"{}"}})", path, 200 + i % 3800, digest);
  }
  doc += "]}";
  return doc;
}

double sha256sumSeconds(const std::string& file) {
  std::fflush(stdout);  // or the child would print what is still buffered
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout)) _exit(127);
    execlp("sha256sum", "sha256sum", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("sha256sum a échoué");
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string dir = std::filesystem::temp_directory_path().string();
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--quick") quick = true;
    else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else die(fmt::format("option inconnue {}", a));
  }
  const int runs = quick ? 3 : 15;

  const auto& key = test::signer();

  fmt::print("verifyManifest, {} entrées, meilleur de {} passages\n", kMaxManifestFiles, runs);
  for (bool accented : {false, true}) {
    const std::string body = manifestBody(kMaxManifestFiles, accented);
    const std::string sig = key.sign(body);
    const std::string file = dir + fmt::format("/bench-manifest-{}-{}.json", getpid(), accented ? "accents" : "ascii");
    if (auto st = writeFile(file, body)) die(st->message());

    std::size_t entries = 0;
    const double ours = best(runs, [&] {
      auto m = verifyManifest(body, sig, key.pub);
      if (!m) die(m.error().message());
      entries = m->Files.size();
    });
    if (entries != kMaxManifestFiles) die("nombre d'entrées inattendu");
    const double signature = best(runs, [&] {
      if (!verifyEd25519(key.pub, body, sig)) die("signature");
    });
    const double nlohmannParse = best(runs, [&] {
      auto j = nlohmann::json::parse(body);
      if (j["files"].size() != kMaxManifestFiles) die("lecture nlohmann");
    });
    const double sum = best(runs, [&] { sha256sumSeconds(file); });
    (void)removeFile(file);

    fmt::print("[{}] {:.1f} Mio : verifyManifest {:.1f} ms (dont signature Ed25519 {:.1f} ms, reste {:.1f} ms) | "
               "nlohmann::json::parse {:.1f} ms | sha256sum du fichier {:.1f} ms\n",
               accented ? "chemins accentués" : "chemins ASCII", static_cast<double>(body.size()) / 1048576.0,
               ours * 1e3, signature * 1e3, (ours - signature) * 1e3, nlohmannParse * 1e3, sum * 1e3);
    fmt::print("    rapport verifyManifest / nlohmann::json::parse : {:.2f}, / sha256sum : {:.2f}\n",
               ours / nlohmannParse, ours / sum);
  }
  return 0;
}
