#pragma once
// The one owner of Windows kernel handles (processes, threads, files, mutexes): closed once,
// on every way out. Null and INVALID_HANDLE_VALUE both mean "no handle". Not thread-safe;
// only for *_windows.cpp files.
#include <windows.h>

#include <utility>

namespace brindel::sys {

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ && h_ != INVALID_HANDLE_VALUE; }
  explicit operator bool() const { return valid(); }
  // Gives the handle up without closing it (to a C runtime descriptor, say).
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace brindel::sys
