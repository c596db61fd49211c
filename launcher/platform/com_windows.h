#pragma once
// COM on the calling thread, apartment-threaded (what the shell and the web view need), for
// the life of one scope. Undoes CoInitializeEx only when this scope is the one that
// initialised the thread, so scopes nest. ole32 is bound by name (syscalls_windows.h). Not movable; only for *_windows.cpp files.
#include <windows.h>
#include <objbase.h>

#include "platform/syscalls_windows.h"

namespace brindel::sys {

static_assert((COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE) == 6);

class ComScope {
 public:
  ComScope() : mine_(sys::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE) == S_OK) {}
  ~ComScope() {
    if (mine_) sys::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  bool mine_;
};

}  // namespace brindel::sys
