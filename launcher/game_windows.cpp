// Starting the game client through the shell, as a player double-clicking it would, and
// waiting for it. ShellExecuteExW is bound by name (syscalls_windows.h); COM and the
// process functions are ordinary imports (ole32, kernel32).
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdint>
#include <memory>

#include "game.h"
#include "syscalls_windows.h"

namespace brindel {

namespace {

static_assert(sizeof(void*) != 8 || sizeof(SHELLEXECUTEINFOW) == 112, "SHELLEXECUTEINFOW a changé de taille");
static_assert((SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI) == 0x540);
static_assert((COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE) == 6);

// Undoes CoInitializeEx only when this call is the one that initialised the thread.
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

struct HandleCloser {
  void operator()(void* h) const {
    if (h) ::CloseHandle(h);
  }
};
using ProcessHandle = std::unique_ptr<void, HandleCloser>;

}  // namespace

Result<WaitFn> startGame(const std::string& exePath, const std::string& workDir) {
  // A C++ thread is already a system thread: everything below runs on the caller's, which
  // is what COM's apartment and the shell call need.
  ComScope com;

  auto verb = sys::toWide("open");
  if (!verb) return verb.error();
  auto file = sys::toWide(exePath);
  if (!file) return file.error();
  auto dir = sys::toWide(workDir);
  if (!dir) return dir.error();

  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // The handle is ours to wait on; no dialog if the file is missing; the call finishes
  // its work before returning, since COM is undone right after.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.hwnd = nullptr;
  info.lpVerb = verb->c_str();
  info.lpFile = file->c_str();
  info.lpParameters = nullptr;
  info.lpDirectory = dir->c_str();
  info.nShow = SW_SHOWNORMAL;

  if (!sys::ShellExecuteExW(&info)) return errorf("ShellExecuteEx : {}", sys::windowsError(::GetLastError()));
  if (!info.hProcess) return Error("ShellExecuteEx n'a pas rendu de processus");

  // Shared only because WaitFn must be copyable; the wait takes the handle and closes it.
  auto process = std::make_shared<ProcessHandle>(info.hProcess);
  return WaitFn([process]() -> Status {
    ProcessHandle h = std::move(*process);
    if (!h) return Error("le jeu a déjà été attendu");
    if (::WaitForSingleObject(h.get(), INFINITE) == WAIT_FAILED) return sys::windowsError(::GetLastError());
    DWORD code = 0;
    if (!::GetExitCodeProcess(h.get(), &code)) return sys::windowsError(::GetLastError());
    if (code == 0) return {};
    // A crash leaves an NTSTATUS such as 0xC0000005: shown as the large number it is.
    return Error(fmt::format("code de sortie {}", static_cast<std::uint32_t>(code)));
  });
}

}  // namespace brindel
