#pragma once
// The launcher page (ui/page/launcher.html), built into the program as it is in the tree.
#include <string_view>

namespace brindel {
extern const std::string_view embeddedPage;
}  // namespace brindel
