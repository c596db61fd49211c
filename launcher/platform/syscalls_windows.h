#pragma once
// Windows functions that the launcher binds by name instead of importing them, so that their
// libraries come from the system folder only (never from the program's folder or the search
// path). Each library is loaded on first use with LOAD_LIBRARY_SEARCH_SYSTEM32; each function
// is looked up on its first call and kept for the life of the process.
//
// Call them as sys::ShellExecuteExW(&info): the signature is the SDK's own. When the library
// or the function is missing, the call does nothing and returns zero (FALSE, a null handle)
// with the thread's last error set to the reason, as a failed system call would.
// Thread-safe. Only for *_windows.cpp files.
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>

#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace brindel::sys {

enum class Library { Shell32, User32, Kernel32, Gdi32, Comctl32, Advapi32, Ole32 };

struct Binding {
  Library library;
  const char* name;
  std::once_flag once{};
  void* fn = nullptr;
  DWORD error = 0;
};

// The function's address, or null with the last error set (the failure is remembered).
void* resolve(Binding& b);

// The file name of a library of the table ("shell32.dll"...).
const wchar_t* libraryName(Library lib);

template <Binding& B, typename F>
struct Bound;

// On x86-64 WINAPI adds nothing to the type, so this one form matches every table entry.
template <Binding& B, typename R, typename... A>
struct Bound<B, R (*)(A...)> {
  static R call(A... args) {
    auto fn = reinterpret_cast<R (*)(A...)>(resolve(B));
    if (!fn) {
      if constexpr (std::is_void_v<R>)
        return;
      else
        return R{};
    }
    return fn(args...);
  }
};

// decltype only reads the SDK's declaration: it adds nothing to the import table.
#define BRINDEL_SYSTEM_FUNCTION(lib, fn)                       \
  inline Binding fn##Binding{Library::lib, #fn};               \
  inline constexpr auto fn = &Bound<fn##Binding, decltype(&::fn)>::call;

BRINDEL_SYSTEM_FUNCTION(Shell32, ShellExecuteExW)
BRINDEL_SYSTEM_FUNCTION(Shell32, CommandLineToArgvW)

BRINDEL_SYSTEM_FUNCTION(User32, RegisterClassExW)
BRINDEL_SYSTEM_FUNCTION(User32, CreateWindowExW)
BRINDEL_SYSTEM_FUNCTION(User32, DefWindowProcW)
BRINDEL_SYSTEM_FUNCTION(User32, GetMessageW)
BRINDEL_SYSTEM_FUNCTION(User32, TranslateMessage)
BRINDEL_SYSTEM_FUNCTION(User32, DispatchMessageW)
BRINDEL_SYSTEM_FUNCTION(User32, PostQuitMessage)
BRINDEL_SYSTEM_FUNCTION(User32, PostMessageW)
BRINDEL_SYSTEM_FUNCTION(User32, SendMessageW)
BRINDEL_SYSTEM_FUNCTION(User32, ShowWindow)
BRINDEL_SYSTEM_FUNCTION(User32, UpdateWindow)
BRINDEL_SYSTEM_FUNCTION(User32, SetWindowTextW)
BRINDEL_SYSTEM_FUNCTION(User32, EnableWindow)
BRINDEL_SYSTEM_FUNCTION(User32, DestroyWindow)
BRINDEL_SYSTEM_FUNCTION(User32, MessageBoxW)
BRINDEL_SYSTEM_FUNCTION(User32, LoadCursorW)
BRINDEL_SYSTEM_FUNCTION(User32, GetSystemMetrics)
BRINDEL_SYSTEM_FUNCTION(User32, SetWindowLongPtrW)
BRINDEL_SYSTEM_FUNCTION(User32, CallWindowProcW)
// The web-view window: its size and style, its instance pointer, and a wait for messages
// with a time limit while the view is being created.
BRINDEL_SYSTEM_FUNCTION(User32, GetWindowLongPtrW)
BRINDEL_SYSTEM_FUNCTION(User32, AdjustWindowRect)
BRINDEL_SYSTEM_FUNCTION(User32, SetWindowPos)
BRINDEL_SYSTEM_FUNCTION(User32, GetClientRect)
BRINDEL_SYSTEM_FUNCTION(User32, PeekMessageW)
BRINDEL_SYSTEM_FUNCTION(User32, MsgWaitForMultipleObjectsEx)
// A second launcher on the same folder brings the first one's window to the front.
BRINDEL_SYSTEM_FUNCTION(User32, FindWindowW)
BRINDEL_SYSTEM_FUNCTION(User32, IsIconic)
BRINDEL_SYSTEM_FUNCTION(User32, SetForegroundWindow)

BRINDEL_SYSTEM_FUNCTION(Kernel32, GetModuleHandleW)
BRINDEL_SYSTEM_FUNCTION(Gdi32, GetStockObject)
BRINDEL_SYSTEM_FUNCTION(Comctl32, InitCommonControlsEx)
// The WebView2 runtime's registry entries.
BRINDEL_SYSTEM_FUNCTION(Advapi32, RegOpenKeyExW)
BRINDEL_SYSTEM_FUNCTION(Advapi32, RegGetValueW)
BRINDEL_SYSTEM_FUNCTION(Advapi32, RegCloseKey)
// COM, for the shell and the web view.
BRINDEL_SYSTEM_FUNCTION(Ole32, CoInitializeEx)
BRINDEL_SYSTEM_FUNCTION(Ole32, CoUninitialize)
BRINDEL_SYSTEM_FUNCTION(Ole32, CoTaskMemFree)

#undef BRINDEL_SYSTEM_FUNCTION

// Windows' own message for a system error code, in the user's language, without the
// trailing line break; "erreur système %d" when the system has none.
std::string systemMessage(DWORD code);

// An Error carrying systemMessage(code); ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND are
// recognisable as errNotExist.
Error windowsError(DWORD code);

// UTF-8 <-> UTF-16 at the system boundary. A text with a NUL character, or that is not
// valid UTF-8 (UTF-16), is refused.
Result<std::wstring> toWide(std::string_view utf8);
Result<std::string> toUtf8(std::wstring_view utf16);

}  // namespace brindel::sys
