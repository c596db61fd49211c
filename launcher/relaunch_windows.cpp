#include <windows.h>

#include <string>
#include <vector>

#include "platform.h"
#include "selfupdate.h"

namespace brindel {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

struct OwnedHandle {
  HANDLE h = nullptr;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : h(handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  bool valid() const { return h && h != INVALID_HANDLE_VALUE; }
};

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

Result<int> relaunch(const std::string& path, const std::vector<std::string>& args, bool wait) {
  const std::wstring app = widen(path);
  std::wstring cmd = widen(windowsCommandLine(path, args));
  const std::wstring dir = widen(parentDir(path));

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  OwnedHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                              OPEN_EXISTING, 0, nullptr));
  if (!nul.valid()) return systemError("ouverture de", "NUL", static_cast<int>(GetLastError()));

  OwnedHandle out, err;
  if (wait) {
    out.h = inheritableCopy(GetStdHandle(STD_OUTPUT_HANDLE));
    err.h = inheritableCopy(GetStdHandle(STD_ERROR_HANDLE));
  }
  const HANDLE hOut = out.valid() ? out.h : nul.h;
  const HANDLE hErr = err.valid() ? err.h : nul.h;

  // Only these handles reach the new process, not every inheritable handle of this one.
  std::vector<HANDLE> inherited{nul.h};
  for (HANDLE h : {hOut, hErr})
    if (h != nul.h) inherited.push_back(h);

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
  si.StartupInfo.hStdInput = nul.h;
  si.StartupInfo.hStdOutput = hOut;
  si.StartupInfo.hStdError = hErr;
  si.lpAttributeList = list;

  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT, nullptr,
                      dir.c_str(), &si.StartupInfo, &pi))
    return systemError("démarrage de", path, static_cast<int>(GetLastError()));
  CloseHandle(pi.hThread);
  OwnedHandle process(pi.hProcess);
  if (!wait) return 0;

  if (WaitForSingleObject(process.h, INFINITE) != WAIT_OBJECT_0)
    return systemError("attente de", path, static_cast<int>(GetLastError()));
  DWORD code = 0;
  if (!GetExitCodeProcess(process.h, &code))
    return systemError("attente de", path, static_cast<int>(GetLastError()));
  return static_cast<int>(code);
}

}  // namespace brindel
