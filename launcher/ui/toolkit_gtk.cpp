#include "ui/toolkit_gtk.h"

#include <dlfcn.h>

#include <mutex>

namespace brindel::gtk {

namespace {

bool bindAll() {
  // Global, as when the libraries were linked: modules GTK and WebKit open later resolve
  // against them. Never closed: GLib cannot be unloaded.
  void* lib = ::dlopen("libwebkit2gtk-4.1.so.0", RTLD_NOW | RTLD_GLOBAL);
  if (!lib) return false;
  bool all = true;
#define BRINDEL_GTK_BIND(fn)                                                   \
  fn = reinterpret_cast<decltype(&::fn)>(::dlsym(lib, #fn));                   \
  all = all && fn != nullptr;
  BRINDEL_GTK_FUNCTIONS(BRINDEL_GTK_BIND)
#undef BRINDEL_GTK_BIND
  return all;
}

}  // namespace

bool load() {
  static std::once_flag once;
  static bool loaded = false;
  std::call_once(once, [] { loaded = bindAll(); });
  return loaded;
}

}  // namespace brindel::gtk
