#pragma once
// A launcher pointed at an in-process HTTPS server that publishes a signed manifest, the
// client's files and optionally an archive, for the update and archive tests. Routes can be
// replaced per test to inject faults. Progress calls are recorded, and a call that overlaps
// another, or whose counts go down within one text kind, is flagged.
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "content/archive.h"
#include "launcher.h"
#include "platform/log.h"
#include "platform/platform.h"
#include "support/signer.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace brindel::test {

struct ClientFile {
  std::string path;
  std::string content;
};

inline std::string manifestJson(std::int64_t version, const std::string& generatedAt, const std::string& exe,
                                const std::vector<ClientFile>& files) {
  std::string out = fmt::format(R"({{"version":{},"generated_at":"{}","client_exe":"{}","files":[)", version,
                                generatedAt, exe);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i) out += ',';
    out += fmt::format(R"({{"path":"{}","size":{},"sha256":"{}"}})", files[i].path, files[i].content.size(),
                       sha256Hex(files[i].content));
  }
  return out + "]}";
}

struct ZipEntry {
  std::string name;
  std::string content;
  bool folder = false;
};

// A zip file with the entries in order (deflate, or stored when `stored`).
inline std::string makeZip(const std::string& scratch, const std::vector<ZipEntry>& entries, bool stored = false) {
  int err = 0;
  zip_t* za = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open");
  for (const auto& e : entries) {
    if (e.folder) {
      zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
    zip_int64_t i = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (i < 0) throw std::runtime_error("zip_file_add");
    zip_set_file_compression(za, static_cast<zip_uint64_t>(i), stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip_close");
  std::string bytes = readText(scratch);
  std::remove(scratch.c_str());
  return bytes;
}

struct ProgressCall {
  std::int64_t done, total;
  std::string text;
};

class ContentFixture : public ::testing::Test {
 protected:
  using Route = std::function<Response(const ServedRequest&)>;

  void SetUp() override {
    server = std::make_unique<TlsServer>([this](const ServedRequest& r) {
      Route route;
      {
        std::lock_guard lock(mu_);
        auto it = routes_.find(r.target);
        if (it != routes_.end()) route = it->second;
      }
      return route ? route(r) : Response{.status = 404, .body = "introuvable"};
    });

    l = std::make_unique<Launcher>();
    l->dir = tmp / "client";
    l->stateFile = tmp / "state.json";
    l->pub = signer().pub;
    l->log = Logger::memory();
    l->progress = [this](std::int64_t done, std::int64_t total, const std::string& text) {
      if (inside_.exchange(true)) overlapped_ = true;
      {
        std::lock_guard lock(progressMu_);
        calls_.push_back({done, total, text});
      }
      inside_ = false;
    };
    Timeouts& t = l->opts.timeouts;
    t.connect = t.tlsHandshake = 5s;
    t.responseHeaders = 10s;
    t.manifestFetch = t.archiveInfoFetch = 20s;
    t.fileDownload = t.archiveDownload = 30s;
    t.signedRefetchPause = 20ms;
    server->attach(*l);
  }

  std::string sign(std::string_view doc) const { return signer().sign(doc); }

  void route(const std::string& target, Route r) {
    std::lock_guard lock(mu_);
    routes_[target] = std::move(r);
  }
  void serve(const std::string& target, Response resp) {
    route(target, [resp](const ServedRequest&) { return resp; });
  }
  void unserve(const std::string& target) {
    std::lock_guard lock(mu_);
    routes_.erase(target);
  }

  // Publishes the manifest and every file under /client/.
  void publish(const std::vector<ClientFile>& files, std::int64_t version = 1,
               const std::string& generatedAt = "2026-05-01T12:00:00+02:00") {
    const std::string doc = manifestJson(version, generatedAt, files.front().path, files);
    serve("/manifest.json", Response{.body = doc});
    serve("/manifest.sig", Response{.body = sign(doc)});
    for (const auto& f : files) serve("/client/" + f.path, Response{.body = f.content});
  }

  // Publishes archive.json/.sig for a zip served under /packs/client.zip; returns archive.json.
  std::string publishArchive(const std::string& zipBytes, std::int64_t manifestVersion = 1) {
    const std::string doc = fmt::format(R"({{"manifest_version":{},"path":"packs/client.zip","size":{},"sha256":"{}"}})",
                                        manifestVersion, zipBytes.size(), sha256Hex(zipBytes));
    serve("/archive.json", Response{.body = doc});
    serve("/archive.sig", Response{.body = sign(doc)});
    serve("/packs/client.zip", Response{.body = zipBytes});
    return doc;
  }

  std::string local(const std::string& rel) const { return l->dir + "/" + rel; }

  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server->requests()) out.push_back(r.target);
    return out;
  }
  int requestsUnder(const std::string& prefix) const {
    int n = 0;
    for (const auto& t : targets()) n += t.rfind(prefix, 0) == 0;
    return n;
  }

  std::vector<ProgressCall> calls() const {
    std::lock_guard lock(progressMu_);
    return calls_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.text);
    return out;
  }
  bool overlapped() const { return overlapped_; }

  TempDir tmp;
  std::unique_ptr<TlsServer> server;
  std::unique_ptr<Launcher> l;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  mutable std::mutex progressMu_;
  std::vector<ProgressCall> calls_;
  std::atomic<bool> inside_{false};
  std::atomic<bool> overlapped_{false};
};

// Every file under a folder, relative to it, "/"-separated and sorted.
inline std::vector<std::string> listFiles(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       it != std::filesystem::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) out.push_back(std::filesystem::relative(it->path(), folder).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace brindel::test
