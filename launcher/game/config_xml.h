#pragma once
// The client's config.xml, rewritten in full before every start so that the client talks
// only to the local login tunnel and the local data server.
#include <string>
#include <string_view>

#include "base/error.h"

namespace brindel {

// The 37-line document with the two ports filled in.
std::string configXML(std::string_view loginPort, std::string_view dataPort);
// Writes it to dir/config.xml through config.xml.tmp (old file deleted, new one renamed in).
Status writeConfigXML(const std::string& dir, std::string_view loginPort, std::string_view dataPort);

}  // namespace brindel
