#pragma once
// The Launcher record: settings, trust material, the pinned HTTP client, the logger, the
// progress callback, the last verified manifest, the own executable and the open listeners.
// One exists per process. It has no lock: the fields that change after newLauncher
// (progress, manifest, exe, tunnels) are changed only by the pipeline thread or by the
// presentation between pipeline runs.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto.h"
#include "error.h"
#include "httpc.h"
#include "bounds.h"
#include "log.h"
#include "manifest.h"

namespace brindel {

// (bytes done, bytes total, French detail text). total <= 0: the text alone is the message.
// Calls never overlap; they may come from any thread.
using ProgressFn = std::function<void(std::int64_t done, std::int64_t total, const std::string& text)>;

// An open loopback listener (data server or tunnel). close() stops accepting; connections
// already relayed or served are left alone.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void close() = 0;
  virtual std::string address() const = 0;
};

// What the build settings fix, overridable by tests (other ports, host names, shorter limits).
struct Options {
  std::string filesHost, realmHost, gameHost;
  std::string realmPort, gamePort, dataPort;
  Timeouts timeouts;
  static Options fromSettings();
};

struct TrustMaterial {
  std::string_view caPem;
  std::string_view publicKeyPem;
};

struct Launcher {
  std::string dir;        // the client folder: base + "client"
  std::string stateFile;  // base + "state.json"
  std::string baseURL;    // "https://" + filesHost + "/"
  std::unique_ptr<HttpClient> httpc;
  PublicKey pub{};
  Roots roots;
  std::string server;     // serverAddress
  std::shared_ptr<Logger> log;
  ProgressFn progress;
  std::optional<Manifest> manifest;
  std::string exe;        // may be empty: then no self-update
  std::vector<std::unique_ptr<Listener>> tunnels;
  Options opts;

  // The pipeline: content update, client configuration, local tunnels, in that order.
  Status Prepare();
  // Starts the client and blocks until it has ended.
  Status LaunchAndWait();
};

// server defaults to the serverAddress build setting.
Result<std::unique_ptr<Launcher>> newLauncher(std::string dir, std::string stateFile, std::shared_ptr<Logger> log,
                                              TrustMaterial trust, Options opts = Options::fromSettings(),
                                              std::string server = {});

// The presentation without a window; returns the process exit status.
int runHeadless(Launcher& l, bool noLaunch, const std::vector<std::string>& args);

// The progress callback of the headless run: each new text logged once, "%3d%% %s" when
// total > 0.
ProgressFn headlessPrinter(std::shared_ptr<Logger> log);

}  // namespace brindel
