#pragma once
// An end-to-end stage for the real programs: a published sample client in a temporary web
// folder, brindel-server serving it on the build's server address with the build's PKI, and
// runs of the real Brindel executable against it.
#include <memory>
#include <string>
#include <vector>

#include "output.h"
#include "process.h"
#include "temp_dir.h"

namespace brindel::test {

class Stage {
 public:
  struct Options {
    int exitCode = 0;      // what the sample client exits with
    int extraFiles = 0;    // extra data files (300+ make a fresh install go through the archive)
    bool archive = false;  // publish archive.json + the zip
    int version = 1;
    std::string clientExe;  // the program published as the client; empty: sample-client
  };
  Stage() : Stage(Options{}) {}
  explicit Stage(Options o);

  const std::string& root() const { return tmp_.path(); }
  std::string www() const { return tmp_ / "www"; }
  std::string player() const { return tmp_ / "player"; }  // the launcher's base folder
  std::string pki() const;                                 // the build's development PKI

  // Publishes the sample client again (a new version, say).
  void publish(Options o);
  bool startServer();  // true once the server printed its ready line
  void stopServer();
  std::string serverOutput() const { return server_ ? server_->output() : std::string(); }
  Child* server() { return server_.get(); }  // while started: its output, its process

  // Runs Brindel -headless -dir <player> plus extra arguments.
  RunResult launch(const std::vector<std::string>& extra = {}, const std::string& launcher = {});

 private:
  TempDir tmp_;
  std::unique_ptr<Child> server_;
};

}  // namespace brindel::test
