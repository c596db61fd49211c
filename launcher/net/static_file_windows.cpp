// File::seek lives beside the file servers that need it; File keeps a C runtime descriptor.
#include <fmt/format.h>
#include <io.h>
#include <stdio.h>

#include "platform/platform.h"

namespace brindel {

Status File::seek(std::int64_t offset) {
  // errno here is a C runtime code, not a system one: systemError would misread it.
  if (::_lseeki64(fd_, offset, SEEK_SET) < 0) return Error(fmt::format("positionnement dans {} impossible", path_));
  return {};
}

}  // namespace brindel
