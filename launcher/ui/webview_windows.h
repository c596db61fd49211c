#pragma once
// Inside createWebView on Windows, open for tests: finding the WebView2 runtime as Microsoft's
// published loader finds it, without that loader's DLL (webview2_runtime_windows.cpp), and the
// host built on the runtime's own environment-creation entry point (webview_windows.cpp).
//
// The lookup, in the loader's documented order (CreateCoreWebView2EnvironmentWithOptions and
// the "Microsoft Edge WebView2 policies" page):
//   1. a fixed runtime named by the administrator or the user: the policy
//      HKLM, then HKCU \SOFTWARE\Policies\Microsoft\Edge\WebView2\BrowserExecutableFolder,
//      whose values are named after the program's file name or "*" (every program) and hold
//      the folder, then the variable WEBVIEW2_BROWSER_EXECUTABLE_FOLDER. A folder named there is
//      the answer, its library found or not;
//   2. the installed runtime, channel by channel in the default search order (the WebView2
//      Runtime, then Edge Beta, Dev and Canary), machine-wide (HKLM) before per-user (HKCU),
//      each in the 32-bit then the 64-bit registry view: ClientState\{channel} "EBWebView",
//      the version folder (its last component is the version), or, only where that value is
//      missing, Clients\{channel} "location" + "\" + "pv".
// The client library, <folder>\EBWebView\<arch>\EmbeddedBrowserWebView.dll, is loaded by its
// full path only, and exports CreateWebViewEnvironmentWithOptionsInternal; a fixed runtime is
// created with the runtime kind 1, an installed one with 0. The published reimplementations
// of the loader (OpenWebView2Loader, webview/webview's) read the same EBWebView values.
// Only for *_windows.cpp files and the Windows tests.
#include <windows.h>

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bounds.h"
#include "ui/webview.h"
#include "ui/webview2_windows.h"

namespace brindel::ui::webview2 {

// The channels' identifiers in the runtime's updater, in the loader's default search order.
inline constexpr std::wstring_view kChannels[] = {
    L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",  // WebView2 Runtime
    L"{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}",  // Beta
    L"{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}",  // Dev
    L"{65C35B14-6C1D-4122-AC46-7148CC9D6497}",  // Canary
};
inline constexpr std::wstring_view kClientsKey = L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\";
inline constexpr std::wstring_view kClientStateKey = L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\";
inline constexpr std::wstring_view kFixedRuntimePolicyKey =
    L"SOFTWARE\\Policies\\Microsoft\\Edge\\WebView2\\BrowserExecutableFolder";
inline constexpr const wchar_t* kFixedRuntimeVariable = L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
// Read by the runtime itself from the environment: extra browser switches (a debugging port)
// and a debugger's pipe into the page. Cleared before the environment is created.
inline constexpr const wchar_t* kDebuggingVariables[] = {L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS",
                                                         L"WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER"};
inline constexpr const char* kEntryPoint = "CreateWebViewEnvironmentWithOptionsInternal";

struct Version {
  std::array<std::uint32_t, 4> parts{};
  friend auto operator<=>(const Version&, const Version&) = default;
};

// The first runtime of the stable interfaces declared in webview2_windows.h (the later
// versions, Settings3 and Controller4, are used when the runtime has them).
inline constexpr Version kMinimumRuntime{{86, 0, 616, 0}};

// "a.b.c.d", four decimal numbers; none for anything else and for 0.0.0.0 (uninstalled).
std::optional<Version> parseVersion(std::wstring_view text);

// <folder>\EBWebView\<arch of this build>\EmbeddedBrowserWebView.dll
std::wstring clientLibrary(std::wstring_view folder);

// The kind the runtime is created with (the entry point's second argument).
enum class RuntimeKind : int { Installed = 0, Fixed = 1 };

struct Runtime {
  std::wstring library;  // full path of the client library
  RuntimeKind kind;
  friend bool operator==(const Runtime&, const Runtime&) = default;
};

// What the lookup reads; system() reads this machine's registry, environment and files.
struct RuntimeSources {
  // A string value of root\key in that registry view; none when absent or not a string.
  std::function<std::optional<std::wstring>(HKEY root, REGSAM view, const std::wstring& key, const std::wstring& name)>
      registry;
  std::function<std::optional<std::wstring>(const wchar_t* name)> environment;
  std::function<bool(const std::wstring& path)> fileExists;
  std::wstring programName;  // the program's file name, as the policy's values name it
  static RuntimeSources system();
};

// The runtime to load, or none. A folder read from the registry or the environment counts
// only as a full local path ("X:\...", no "." or ".." component, not a share), and a fixed
// runtime's only outside an installation of Edge (the loader refuses "\Edge\Application\").
std::optional<Runtime> findRuntime(const RuntimeSources& sources);

// The runtime's entry point, as the client library exports it: (check for a running
// browser, runtime kind, user data folder, options, handler).
using CreateEnvironmentFn = HRESULT(STDMETHODCALLTYPE*)(
    BOOL checkRunningInstance, int runtimeKind, PCWSTR userDataFolder, IUnknown* environmentOptions,
    wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// The window with the view made through `create`, or none when the environment or the
// controller fails or is not there within `wait` (messages are pumped meanwhile; a late
// answer of the runtime is then closed and dropped). kDebuggingVariables are cleared from the
// process's environment before each creation. reload() makes a new environment and
// controller through `create` in the same window. Never throws.
std::unique_ptr<WebView> createWithRuntime(const WebViewOptions& options, CreateEnvironmentFn create, RuntimeKind kind,
                                           Millis wait);

}  // namespace brindel::ui::webview2
