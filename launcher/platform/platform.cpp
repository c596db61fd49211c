// The parts of platform.h that need nothing but File itself, shared by both platforms.
#include "platform/platform.h"

namespace brindel {

Result<std::string> readFile(const std::string& path) {
  auto f = File::open(path, File::Mode::Read);
  if (!f) return f.error();
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = f->read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Status writeFile(const std::string& path, std::string_view data, int perm) {
  auto f = File::open(path, File::Mode::Truncate, perm);
  if (!f) return f.error();
  if (auto err = f->write(data)) return err;
  return f->close();
}

}  // namespace brindel
