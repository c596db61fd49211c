// For the Windows tests only: a stand-in for the WebView2 runtime's client library
// (EmbeddedBrowserWebView.dll), put where the lookup finds a runtime. Its entry point writes
// what it was called with to the file named by BRINDEL_TEST_WEBVIEW2_TRACE (the runtime kind,
// the data folder, the runtime's debugging variables as it finds them), then, after
// BRINDEL_TEST_WEBVIEW2: "crash" ends the process there, as a broken runtime would; anything
// else refuses, so that the launcher goes on without the web view.
#include <windows.h>

#include <string>

namespace {

std::wstring variable(const wchar_t* name) {
  wchar_t buf[1024];
  const DWORD n = ::GetEnvironmentVariableW(name, buf, 1024);
  return n > 0 && n < 1024 ? std::wstring(buf, n) : std::wstring();
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    BOOL, int runtimeKind, PCWSTR userDataFolder, IUnknown*, IUnknown*) {
  const std::wstring trace = variable(L"BRINDEL_TEST_WEBVIEW2_TRACE");
  if (!trace.empty()) {
    const std::wstring text = L"type=" + std::to_wstring(runtimeKind) + L"\ndonnees=" +
                              (userDataFolder ? userDataFolder : L"") + L"\narguments=" +
                              variable(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS") + L"\ndebogueur=" +
                              variable(L"WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER") + L"\n";
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), n, nullptr, nullptr);
    const HANDLE f = ::CreateFileW(trace.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      ::WriteFile(f, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
      ::CloseHandle(f);
    }
  }
  if (variable(L"BRINDEL_TEST_WEBVIEW2") == L"crash") ::TerminateProcess(::GetCurrentProcess(), 0xC0000005);
  return E_FAIL;
}
