#include "stage.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "settings.h"

namespace brindel::test {

Stage::Stage(Options o) { publish(o); }

std::string Stage::pki() const { return BRINDEL_TEST_PKI_DIR; }

void Stage::publish(Options o) {
  const std::string src = tmp_ / ("client-src-" + std::to_string(o.version));
  std::filesystem::remove_all(src);
  auto made = run({BRINDEL_TEST_PUBLISH, "sample-client", "--exe",
                   o.clientExe.empty() ? std::string(BRINDEL_TEST_SAMPLE_CLIENT) : o.clientExe, "--out", src,
                   "--exit-code", std::to_string(o.exitCode), "--files", std::to_string(o.extraFiles)});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  std::vector<std::string> args = {BRINDEL_TEST_PUBLISH, "client",    "--keys", pki(),  "--client",
                                   src,                  "--out",     www(),    "--version",
                                   std::to_string(o.version), "--exe", "korvo"};
  if (o.archive) args.push_back("--archive");
  auto published = run(args);
  ASSERT_EQ(published.status, 0) << published.out << published.err;
}

bool Stage::startServer() {
  server_ = std::make_unique<Child>(std::vector<std::string>{
      BRINDEL_TEST_SERVER, "--www", www(), "--cert", pki() + "/server.crt", "--key", pki() + "/private/server.key",
      "--listen", std::string(settings::serverAddress), "--files-host", std::string(settings::filesHost),
      "--realm-host", std::string(settings::realmHost), "--game-host", std::string(settings::gameHost)});
  return server_->waitFor("prêt sur");
}

void Stage::stopServer() { server_.reset(); }

RunResult Stage::launch(const std::vector<std::string>& extra, const std::string& launcher) {
  std::vector<std::string> argv = {launcher.empty() ? std::string(BRINDEL_TEST_LAUNCHER) : launcher, "-headless",
                                   "-dir", player()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return run(argv, root());
}

}  // namespace brindel::test
