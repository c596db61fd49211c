#include "platform/syscalls_windows.h"

#include <array>

#include "platform/platform.h"

namespace brindel::sys {

namespace {

struct Module {
  std::once_flag once;
  HMODULE handle = nullptr;
  DWORD error = 0;
};

std::array<Module, 7> modules;

Module& load(Library lib) {
  Module& m = modules[static_cast<std::size_t>(lib)];
  std::call_once(m.once, [&] {
    // Never the program's folder nor PATH: a DLL dropped beside Brindel.exe must not load.
    m.handle = ::LoadLibraryExW(libraryName(lib), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!m.handle) m.error = ::GetLastError();
  });
  return m;
}

}  // namespace

const wchar_t* libraryName(Library lib) {
  switch (lib) {
    case Library::Shell32: return L"shell32.dll";
    case Library::User32: return L"user32.dll";
    case Library::Kernel32: return L"kernel32.dll";
    case Library::Gdi32: return L"gdi32.dll";
    case Library::Comctl32: return L"comctl32.dll";
    case Library::Advapi32: return L"advapi32.dll";
    case Library::Ole32: return L"ole32.dll";
  }
  return L"";
}

void* resolve(Binding& b) {
  std::call_once(b.once, [&] {
    Module& m = load(b.library);
    if (!m.handle) {
      b.error = m.error;
      return;
    }
    b.fn = reinterpret_cast<void*>(::GetProcAddress(m.handle, b.name));
    if (!b.fn) b.error = ::GetLastError();
  });
  if (!b.fn) ::SetLastError(b.error ? b.error : ERROR_PROC_NOT_FOUND);
  return b.fn;
}

std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) {
    std::wstring_view w(buf, n);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ' || w.back() == L'.'))
      w.remove_suffix(1);
    if (auto u = toUtf8(w)) text = std::move(*u);
  }
  if (buf) ::LocalFree(buf);
  if (text.empty()) text = fmt::format("erreur système {}", code);
  return text;
}

Error windowsError(DWORD code) {
  Error e(systemMessage(code));
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) e.inherit(errNotExist);
  return e;
}

Result<std::wstring> toWide(std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos) return Error("texte contenant un caractère NUL");
  if (utf8.empty()) return std::wstring();
  if (utf8.size() > 0x7fffffff) return Error("texte trop long");
  const int len = static_cast<int>(utf8.size());
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), len, nullptr, 0);
  if (n <= 0) return Error(fmt::format("texte UTF-8 invalide : {}", systemMessage(::GetLastError())));
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), len, out.data(), n);
  return out;
}

Result<std::string> toUtf8(std::wstring_view utf16) {
  if (utf16.empty()) return std::string();
  if (utf16.size() > 0x7fffffff) return Error("texte trop long");
  const int len = static_cast<int>(utf16.size());
  int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return Error(fmt::format("texte UTF-16 invalide : {}", systemMessage(::GetLastError())));
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace brindel::sys
