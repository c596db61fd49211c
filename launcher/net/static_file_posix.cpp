// File::seek lives beside the file servers that need it; File keeps a POSIX descriptor.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace brindel {

Status File::seek(std::int64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return systemError("positionnement dans", path_, errno);
  return {};
}

}  // namespace brindel
