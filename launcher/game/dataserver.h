#pragma once
// The loopback HTTP/1.1 server over the client's "data" folder, read only.
#include <memory>
#include <string>

#include "base/bounds.h"
#include "base/error.h"
#include "net/listener.h"
#include "platform/log.h"

namespace brindel {

Result<std::unique_ptr<Listener>> startDataServer(const std::string& address, const std::string& folder,
                                                  std::shared_ptr<Logger> log, const Timeouts& t = {});
// GET http://address/lang/versions_fr.txt?wtf=0 must answer 200 with "lang,fr,".
Status selfTestData(const std::string& address, const Timeouts& t = {});

}  // namespace brindel
