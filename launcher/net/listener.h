#pragma once
// An open loopback listener (the data server or a tunnel). close() stops accepting and
// returns once the port is free again; connections already relayed or served go on until
// they end. Safe to call from any thread.
#include <string>

namespace brindel {

class Listener {
 public:
  virtual ~Listener() = default;
  virtual void close() = 0;
  // The bound address, "127.0.0.1:4444".
  virtual std::string address() const = 0;
};

}  // namespace brindel
