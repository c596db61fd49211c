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

#include "base/bounds.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/progress.h"
#include "content/manifest.h"
#include "content/source.h"
#include "net/httpc.h"
#include "net/listener.h"
#include "platform/log.h"

namespace brindel {

// One TLS tunnel: connections accepted on 127.0.0.1:port are carried over TLS 1.3 to the
// server, which picks the service by the TLS server name host.
struct TunnelOption {
  std::string name;  // what it carries ("connexion", "jeu")
  std::string port;
  std::string host;
};

// The open loopback listeners: the data server, then one per tunnel in the order of
// Options::tunnels.
struct Tunnels {
  std::unique_ptr<Listener> data;
  std::vector<std::unique_ptr<Listener>> relays;

  bool empty() const { return !data && relays.empty(); }
  // Stops accepting on every listener and empties the record; relayed connections go on.
  void close();
};

// What the build settings fix, overridable by tests (other ports, host names, shorter limits).
struct Options {
  std::string filesHost;
  std::string dataPort;
  // In opening order, from the settings' rows. The first is the login tunnel: config.xml
  // points the client at it and the self-tests probe it.
  std::vector<TunnelOption> tunnels;
  Timeouts timeouts;
  PatchBounds patch;

  const TunnelOption& login() const { return tunnels.front(); }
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
  std::unique_ptr<HTTPClient> httpc;
  PublicKey pub{};
  Roots roots;
  std::string server;     // serverAddress
  std::shared_ptr<Logger> log;
  ProgressFn progress;
  std::optional<Manifest> manifest;
  std::string exe;        // may be empty: then no self-update
  std::vector<std::string> args;  // the command line after the program's path, for a relaunch
  Tunnels tunnels;
  Options opts;

  // The pipeline: self-update, content update, client configuration, local tunnels, in
  // that order; the first failure ends it.
  Status Prepare();
  // Starts the client and blocks until it has ended.
  Status LaunchAndWait();
  // The view of the file service and the reporting that the content steps work with.
  Source source() const { return Source{*httpc, baseURL, pub, opts.timeouts, *log, progress, opts.patch}; }
};

// Opens the data server, then each tunnel of l.opts.tunnels in order, into l.tunnels.
// On failure nothing it opened stays open.
Status StartTunnels(Launcher& l);
// Stops accepting on every listener and empties l.tunnels; relayed connections go on.
void CloseTunnels(Launcher& l);

// server defaults to the serverAddress build setting.
Result<std::unique_ptr<Launcher>> newLauncher(std::string dir, std::string stateFile, std::shared_ptr<Logger> log,
                                              TrustMaterial trust, Options opts = Options::fromSettings(),
                                              std::string server = {});

// The presentation without a window; returns the process exit status. A relaunch after a
// self-update passes l.args on.
int runHeadless(Launcher& l, bool noLaunch);

// The progress callback of the headless run: each new text logged once, "%3d%% %s" when
// total > 0.
ProgressFn headlessPrinter(std::shared_ptr<Logger> log);

}  // namespace brindel
