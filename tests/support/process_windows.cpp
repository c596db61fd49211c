#include "process.h"

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/syscalls_windows.h"

namespace brindel::test {
namespace {

std::wstring wide(const std::string& s) {
  auto w = sys::toWide(s);
  if (!w) throw std::runtime_error("texte non convertible : " + s);
  return *w;
}

// A file of its own for every stream of every child, in the temporary folder.
std::string scratchFile(const char* what) {
  static std::atomic<int> count{0};
  return (std::filesystem::temp_directory_path() /
          ("brindel-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++count) + "-" + what))
      .string();
}

// The child's end is inherited; the reader's own end is not.
HANDLE openShared(const std::string& path, DWORD access, DWORD disposition, bool inherit) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, inherit ? TRUE : FALSE};
  HANDLE h = ::CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                           disposition, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("fichier impossible à ouvrir : " + path);
  return h;
}

// Our environment block with the overrides applied; names compare without case, as Windows does.
std::wstring environmentBlock(const EnvOverrides& env) {
  std::wstring block;
  LPWCH cur = ::GetEnvironmentStringsW();
  for (LPWCH p = cur; *p; p += wcslen(p) + 1) {
    const std::wstring entry(p);
    bool replaced = false;
    for (const auto& [k, v] : env) {
      const std::wstring key = wide(k) + L"=";
      replaced = replaced || _wcsnicmp(entry.c_str(), key.c_str(), key.size()) == 0;
    }
    if (!replaced) block += entry + L'\0';
  }
  ::FreeEnvironmentStringsW(cur);
  for (const auto& [k, v] : env) block += wide(k) + L"=" + wide(v) + L'\0';
  return block + L'\0';
}

PROCESS_INFORMATION start(const std::vector<std::string>& argv, const std::string& cwd, const EnvOverrides& env,
                          HANDLE out, HANDLE err) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  std::wstring cmd = wide(windowsCommandLine(argv[0], {argv.begin() + 1, argv.end()}));
  std::wstring block = environmentBlock(env);
  const std::wstring dir = cwd.empty() ? std::wstring() : wide(cwd);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  const BOOL started = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                        block.data(), dir.empty() ? nullptr : dir.c_str(), &si, &pi);
  const DWORD code = ::GetLastError();
  ::CloseHandle(nul);
  if (!started) throw std::runtime_error(argv[0] + " ne démarre pas : " + sys::systemMessage(code));
  ::CloseHandle(pi.hThread);
  return pi;
}

std::string slurp(const std::string& path) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string programPath(const std::string& built) {
  return !built.empty() && built[0] == '/' ? "Z:" + fromSlashes(built) : built;
}

RunResult run(const std::vector<std::string>& argv, const std::string& cwd, std::chrono::seconds timeout,
              const EnvOverrides& env) {
  const std::string outPath = scratchFile("sortie.txt"), errPath = scratchFile("erreurs.txt");
  HANDLE out = openShared(outPath, GENERIC_WRITE, CREATE_ALWAYS, true);
  HANDLE err = openShared(errPath, GENERIC_WRITE, CREATE_ALWAYS, true);
  PROCESS_INFORMATION pi{};
  try {
    pi = start(argv, cwd, env, out, err);
  } catch (...) {
    ::CloseHandle(out);
    ::CloseHandle(err);
    throw;
  }
  ::CloseHandle(out);
  ::CloseHandle(err);
  RunResult r;
  const bool timedOut = ::WaitForSingleObject(pi.hProcess, static_cast<DWORD>(timeout.count() * 1000)) != WAIT_OBJECT_0;
  if (timedOut) {
    ::TerminateProcess(pi.hProcess, 99);
    ::WaitForSingleObject(pi.hProcess, 10'000);
  }
  DWORD status = 0;
  ::GetExitCodeProcess(pi.hProcess, &status);
  ::CloseHandle(pi.hProcess);
  r.status = timedOut ? -1 : static_cast<int>(status);
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  // A game the child started may keep the files open for a moment: they go with the folder.
  std::error_code ec;
  std::filesystem::remove(outPath, ec);
  std::filesystem::remove(errPath, ec);
  return r;
}

Child::Child(const std::vector<std::string>& argv, const std::string& cwd, const EnvOverrides& env) {
  outPath_ = scratchFile("enfant.txt");
  HANDLE out = openShared(outPath_, GENERIC_WRITE, CREATE_ALWAYS, true);
  PROCESS_INFORMATION pi{};
  try {
    pi = start(argv, cwd, env, out, out);
  } catch (...) {
    ::CloseHandle(out);
    throw;
  }
  ::CloseHandle(out);
  handle_ = pi.hProcess;
  pid_ = static_cast<long>(pi.dwProcessId);
  // The child's output file is read as it grows, until the child ends or stop() is called.
  reader_ = std::thread([this] {
    HANDLE in = openShared(outPath_, GENERIC_READ, OPEN_EXISTING, false);
    for (;;) {
      const bool done = ::WaitForSingleObject(static_cast<HANDLE>(handle_), 50) == WAIT_OBJECT_0;
      char buf[4096];
      DWORD n = 0;
      std::string chunk;
      while (::ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) chunk.append(buf, n);
      std::lock_guard lock(mu_);
      out_ += chunk;
      if (done || stopping_) ended_ = true;
      cv_.notify_all();
      if (ended_) break;
    }
    ::CloseHandle(in);
  });
}

Child::~Child() { stop(); }

int Child::wait(std::chrono::seconds timeout) {
  if (!handle_) return -1;
  const auto ms = static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  DWORD code = 0;
  const bool ended = ::WaitForSingleObject(static_cast<HANDLE>(handle_), ms) == WAIT_OBJECT_0 &&
                     ::GetExitCodeProcess(static_cast<HANDLE>(handle_), &code);
  {
    // The reader takes what the child wrote last before stop() ends it.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return ended_; });
  }
  stop();
  return ended ? static_cast<int>(code) : -1;
}

void Child::stop() {
  if (handle_) {
    ::TerminateProcess(static_cast<HANDLE>(handle_), 1);
    ::WaitForSingleObject(static_cast<HANDLE>(handle_), 10'000);
  }
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (reader_.joinable()) reader_.join();
  if (handle_) {
    ::CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
    pid_ = -1;
  }
  if (!outPath_.empty()) {
    std::error_code ec;
    std::filesystem::remove(outPath_, ec);
    outPath_.clear();
  }
}

}  // namespace brindel::test
