// Programs started on Windows: the game through the shell, as a player double-clicking it
// would (ShellExecuteExW and COM are bound by name, syscalls_windows.h; the process
// functions are kernel32's), and a new launcher build with CreateProcessW,
// which hands it exactly the standard handles it must have.
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/com_windows.h"
#include "platform/handle_windows.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/syscalls_windows.h"

namespace brindel {

namespace {

static_assert(sizeof(void*) != 8 || sizeof(SHELLEXECUTEINFOW) == 112, "SHELLEXECUTEINFOW a changé de taille");
static_assert((SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI) == 0x540);
// An inheritable copy of one of our standard handles; none when we have none (a windowed
// program started without redirection).
HANDLE inheritableCopy(HANDLE h) {
  if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return nullptr;
  return dup;
}

struct AttributeList {
  std::vector<char> buf;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  ~AttributeList() {
    if (list) DeleteProcThreadAttributeList(list);
  }
};

}  // namespace

Result<WaitFn> startGame(const std::string& exePath, const std::string& workDir) {
  // A C++ thread is already a system thread: everything below runs on the caller's, which
  // is what COM's apartment and the shell call need.
  sys::ComScope com;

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

  if (!sys::ShellExecuteExW(&info)) return systemError("lancement de", exePath, static_cast<int>(::GetLastError()));
  if (!info.hProcess) return Error("ShellExecuteEx n'a pas rendu de processus");

  // Shared only because WaitFn must be copyable; the wait takes the handle and closes it.
  auto process = std::make_shared<sys::UniqueHandle>(info.hProcess);
  return WaitFn([process, exePath]() -> Status {
    sys::UniqueHandle h = std::move(*process);
    if (!h) return Error("le jeu a déjà été attendu");
    if (::WaitForSingleObject(h.get(), INFINITE) == WAIT_FAILED)
      return systemError("attente de", exePath, static_cast<int>(::GetLastError()));
    DWORD code = 0;
    if (!::GetExitCodeProcess(h.get(), &code))
      return systemError("attente de", exePath, static_cast<int>(::GetLastError()));
    if (code == 0) return {};
    // A crash leaves an NTSTATUS such as 0xC0000005: shown as the large number it is.
    return Error(fmt::format("code de sortie {}", static_cast<std::uint32_t>(code)));
  });
}

namespace {

// Starts path with args in its folder, standard input from NUL; wait: the child gets our
// standard output and error, else NUL. Returns the process.
Result<sys::UniqueHandle> startInItsFolder(const std::string& path, const std::vector<std::string>& args,
                                           bool wait) {
  auto app = sys::toWide(path);
  if (!app) return errorf("démarrage de {} : {}", path, app.error());
  auto cmd = sys::toWide(windowsCommandLine(path, args));
  if (!cmd) return errorf("démarrage de {} : {}", path, cmd.error());
  auto dir = sys::toWide(parentDir(path));
  if (!dir) return errorf("démarrage de {} : {}", path, dir.error());

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  sys::UniqueHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                              OPEN_EXISTING, 0, nullptr));
  if (!nul.valid()) return systemError("ouverture de", "NUL", static_cast<int>(GetLastError()));

  sys::UniqueHandle out, err;
  if (wait) {
    out.reset(inheritableCopy(GetStdHandle(STD_OUTPUT_HANDLE)));
    err.reset(inheritableCopy(GetStdHandle(STD_ERROR_HANDLE)));
  }
  const HANDLE hOut = out.valid() ? out.get() : nul.get();
  const HANDLE hErr = err.valid() ? err.get() : nul.get();

  // Only these handles reach the new process, not every inheritable handle of this one.
  std::vector<HANDLE> inherited{nul.get()};
  for (HANDLE h : {hOut, hErr})
    if (h != nul.get()) inherited.push_back(h);

  AttributeList attrs;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  attrs.buf.resize(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.buf.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size))
    return systemError("démarrage de", path, static_cast<int>(GetLastError()));
  attrs.list = list;
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr))
    return systemError("démarrage de", path, static_cast<int>(GetLastError()));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = hOut;
  si.StartupInfo.hStdError = hErr;
  si.lpAttributeList = list;

  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app->c_str(), cmd->data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT, nullptr,
                      dir->c_str(), &si.StartupInfo, &pi))
    return systemError("démarrage de", path, static_cast<int>(GetLastError()));
  sys::UniqueHandle thread(pi.hThread);
  return sys::UniqueHandle(pi.hProcess);
}

}  // namespace

Result<int> relaunch(const std::string& path, const std::vector<std::string>& args, bool wait) {
  auto process = startInItsFolder(path, args, wait);
  if (!process) return process.error();
  // The new process exists: it can take the locks from here on (it waits a moment for them),
  // and this process touches nothing they guard any more.
  releaseHeldLocks();
  if (!wait) return 0;

  if (WaitForSingleObject(process->get(), INFINITE) != WAIT_OBJECT_0)
    return systemError("attente de", path, static_cast<int>(GetLastError()));
  DWORD code = 0;
  if (!GetExitCodeProcess(process->get(), &code))
    return systemError("attente de", path, static_cast<int>(GetLastError()));
  return static_cast<int>(code);
}


void openURL(const std::string& address) {
  // rundll32 from the system folder only, never one found beside the program.
  wchar_t dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  auto system = sys::toUtf8(std::wstring_view(dir, n));
  if (!system) return;
  (void)startInItsFolder(joinPath(*system, "rundll32.exe"), {"url.dll,FileProtocolHandler", address}, false);
}

}  // namespace brindel
