#pragma once
// brindel-server's command line.
#include <string>
#include <vector>

#include "base/error.h"

namespace brindel::server {

struct Config {
  std::string www;              // the published folder
  std::string cert, key;        // PEM chain (server certificate first) and its private key
  std::string listen = "127.0.0.1:8443";
  std::string filesHost, realmHost, gameHost;  // TLS names, compared without letter case
  std::string loginKey;         // empty: a fresh random key for each login connection
  int threads = 0;              // 0: one per processor, at most 4
};

extern const char* const kUsage;

struct ParsedArgs {
  enum class Outcome { Run, Help, UsageError } outcome = Outcome::Run;
  Config config;
  std::string error;
};

// "--name value" or "--name=value"; every option but --listen, --login-key and --threads
// is required.
ParsedArgs parseArgs(const std::vector<std::string>& args);

}  // namespace brindel::server
