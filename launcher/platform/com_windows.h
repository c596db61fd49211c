#pragma once
// COM on the calling thread, apartment-threaded (what the shell and the web view need), for
// the life of one scope. Undoes CoInitializeEx only when this scope is the one that
// initialised the thread, so scopes nest. Not movable; only for *_windows.cpp files.
#include <windows.h>
#include <objbase.h>

namespace brindel::sys {

static_assert((COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE) == 6);

class ComScope {
 public:
  ComScope() : mine_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE) == S_OK) {}
  ~ComScope() {
    if (mine_) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  bool mine_;
};

}  // namespace brindel::sys
