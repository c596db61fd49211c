#include "launcher.h"

#include "game/config_xml.h"
#include "game/dataserver.h"
#include "game/tunnel.h"
#include "content/update.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "selfupdate/selfupdate.h"
#include "settings.h"

namespace brindel {

Options Options::fromSettings() {
  Options o;
  o.filesHost = settings::filesHost;
  o.dataPort = settings::dataPort;
  for (const auto& t : settings::tunnels)
    o.tunnels.push_back({std::string(t.name), std::string(t.port), std::string(t.host)});
  return o;
}

Result<std::unique_ptr<Launcher>> newLauncher(std::string dir, std::string stateFile, std::shared_ptr<Logger> log,
                                              TrustMaterial trust, Options opts, std::string server) {
  auto roots = parseRoots(trust.caPem);
  if (!roots) return roots.error();
  auto pub = parsePublicKey(trust.publicKeyPem);
  if (!pub) return pub.error();

  auto l = std::make_unique<Launcher>();
  l->dir = std::move(dir);
  l->stateFile = std::move(stateFile);
  l->baseURL = "https://" + opts.filesHost + "/";
  l->pub = *pub;
  l->roots = std::move(*roots);
  l->server = server.empty() ? std::string(settings::serverAddress) : std::move(server);
  l->log = std::move(log);
  l->progress = [](std::int64_t, std::int64_t, const std::string&) {};
  l->opts = std::move(opts);
  l->httpc = newHTTPClient(HTTPClientConfig{l->roots, l->server, l->opts.filesHost, l->opts.timeouts});
  return l;
}

Status Launcher::Prepare() {
  if (!exe.empty()) {
    progress(0, 0, std::string(pipeline::kSearchingLauncher));
    if (auto err = selfUpdate(source(), server, exe)) return err;
  }

  progress(0, 0, std::string(pipeline::kManifest));
  auto m = Update(source(), dir, stateFile);
  if (!m) return m.error();
  manifest = std::move(*m);

  progress(0, 0, std::string(pipeline::kConfiguration));
  if (auto err = writeConfigXML(dir, opts.login().port, opts.dataPort)) return errorf("config.xml : {}", *err);

  progress(0, 0, std::string(pipeline::kTunnels));
  return StartTunnels(*this);
}

Status Launcher::LaunchAndWait() {
  if (!manifest) return Error("jeu non préparé");
  const std::string path = joinPath(dir, fromSlashes(manifest->ClientExe));
  log->printf("lancement de {}", path);
  auto wait = startGame(path, dir);
  if (!wait) return errorf("lancement du jeu : {}", wait.error());
  // How the game ended never fails the pipeline: it is only logged.
  Status ended = (*wait)();
  log->printf("jeu terminé ({})", ended);
  return {};
}

Status StartTunnels(Launcher& l) {
  constexpr std::string_view kBusy = "port local {} indisponible (un autre launcher est-il ouvert ?) : {}";
  const std::string dataAddress = "127.0.0.1:" + l.opts.dataPort;
  auto data = startDataServer(dataAddress, joinPath(l.dir, "data"), l.log, l.opts.timeouts);
  if (!data) return errorf(kBusy, dataAddress, data.error());
  l.tunnels.data = std::move(*data);

  std::string opened;  // "local -> server (TLS name)" of each, for the log line
  for (const TunnelOption& t : l.opts.tunnels) {
    const std::string local = "127.0.0.1:" + t.port;
    auto tunnel = [&]() -> Result<std::unique_ptr<Listener>> {
      auto tls = makeTunnelTLS(l.roots, t.host);
      if (!tls) return tls.error();
      return startTunnel(local, l.server, std::move(*tls), l.log, l.opts.timeouts);
    }();
    if (!tunnel) {
      CloseTunnels(l);
      return errorf(kBusy, local, tunnel.error());
    }
    opened += fmt::format("{}{} -> {} ({})", opened.empty() ? "" : ", ", (*tunnel)->address(), l.server, t.host);
    l.tunnels.relays.push_back(std::move(*tunnel));
  }

  l.log->printf("tunnels ouverts : {} ; serveur de données local sur {}", opened, l.tunnels.data->address());
  return {};
}

void Tunnels::close() {
  if (data) data->close();
  data.reset();
  for (auto& t : relays) t->close();
  relays.clear();
}

void CloseTunnels(Launcher& l) { l.tunnels.close(); }

ProgressFn headlessPrinter(std::shared_ptr<Logger> log) {
  // Calls never overlap, so the last text needs no lock.
  return [log, last = std::string()](std::int64_t done, std::int64_t total, const std::string& text) mutable {
    if (text == last) return;
    last = text;
    if (total <= 0) log->print(text);
    else log->printf("{:3}% {}", done * 100 / total, text);
  };
}

int runHeadless(Launcher& l, bool noLaunch) {
  l.progress = headlessPrinter(l.log);
  struct CloseOnExit {
    Launcher& l;
    ~CloseOnExit() { CloseTunnels(l); }
  } closer{l};

  if (auto err = l.Prepare()) {
    if (err->is(errRelaunched)) {
      auto status = relaunch(l.exe, l.args, true);
      if (status) return *status;
      l.log->printf("ECHEC : relance de la nouvelle version : {}", status.error());
      return 1;
    }
    l.log->printf("ECHEC : {}", *err);
    return 1;
  }

  if (auto err = selfTest("127.0.0.1:" + l.opts.login().port, l.opts.timeouts)) {
    l.log->printf("ECHEC auto-test du tunnel : {}", *err);
    return 1;
  }
  l.log->print("auto-test du tunnel : le serveur de connexion répond HC");

  if (auto err = selfTestData("127.0.0.1:" + l.opts.dataPort, l.opts.timeouts)) {
    l.log->printf("ECHEC auto-test du serveur de données : {}", *err);
    return 1;
  }
  l.log->print("auto-test du serveur de données local : lang/versions_fr.txt servi");

  if (noLaunch) {
    l.log->print("OK (sans lancement du jeu)");
    return 0;
  }
  if (auto err = l.LaunchAndWait()) {
    l.log->printf("ECHEC : {}", *err);
    return 1;
  }
  return 0;
}

}  // namespace brindel
