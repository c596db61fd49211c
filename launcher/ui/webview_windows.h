#pragma once
// Inside createWebView on Windows, open for tests: finding the installed Evergreen WebView2
// runtime without Microsoft's loader DLL, and the host built on the runtime's own
// environment-creation entry point.
//
// The runtime is found through the registry entries of its updater, for the machine (HKLM)
// and the user (HKCU), each in both registry views: Clients\{id} "pv" (its version; absent,
// empty or 0.0.0.0 when it is not installed) and "location" (the folder of the version
// folders), or else ClientState\{id} "EBWebView" (the version folder itself). The client
// library, <version folder>\EBWebView\<arch>\EmbeddedBrowserWebView.dll, is loaded by its
// full path only, and exports CreateWebViewEnvironmentWithOptionsInternal.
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
#include <vector>

#include "base/bounds.h"
#include "ui/webview.h"
#include "ui/webview2_windows.h"

namespace brindel::ui::webview2 {

// The stable channel of the Evergreen runtime, as its updater names it.
inline constexpr std::wstring_view kClientId = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr std::wstring_view kClientsKey = L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\";
inline constexpr std::wstring_view kClientStateKey = L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\";
inline constexpr const char* kEntryPoint = "CreateWebViewEnvironmentWithOptionsInternal";

struct Version {
  std::array<std::uint32_t, 4> parts{};
  friend auto operator<=>(const Version&, const Version&) = default;
};

// The first runtime of the stable interfaces declared in webview2_windows.h.
inline constexpr Version kMinimumRuntime{{86, 0, 616, 0}};

// "a.b.c.d", four decimal numbers; none for anything else and for 0.0.0.0 (uninstalled).
std::optional<Version> parseVersion(std::wstring_view text);

// What one registry place (machine or user, one view) says of the runtime; empty when absent.
struct RegistryEntry {
  std::wstring pv;
  std::wstring location;
  std::wstring ebWebView;
};

struct Candidate {
  std::wstring folder;  // the version folder, a full path "X:\..."
  Version version;
};

// The version folder that an entry names: location + "\" + pv, else EBWebView when its last
// component is a version. None when pv is not a version, or when the folder would not be a
// full local path (a drive letter, ":\", no "." or ".." component).
std::optional<Candidate> candidate(const RegistryEntry& entry);

// <folder>\EBWebView\<arch of this build>\EmbeddedBrowserWebView.dll
std::wstring clientLibrary(std::wstring_view folder);

struct Runtime {
  std::wstring library;  // full path of the client library
  Version version;
};

// The newest candidate of at least kMinimumRuntime whose client library exists; on equal
// versions the earlier entry. None when there is none.
std::optional<Runtime> chooseRuntime(const std::vector<RegistryEntry>& entries,
                                     const std::function<bool(const std::wstring&)>& fileExists);

// The entries of the registry: HKLM then HKCU, 64-bit view then 32-bit view; places without
// a Clients key are left out.
std::vector<RegistryEntry> readRegistry();

// The runtime's entry point, as the client library exports it: (check for a running
// browser, runtime kind 0 = installed Evergreen, user data folder, options, handler).
using CreateEnvironmentFn = HRESULT(STDMETHODCALLTYPE*)(
    BOOL checkRunningInstance, int runtimeKind, PCWSTR userDataFolder, IUnknown* environmentOptions,
    wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// The window with the view made through `create`, or none when the environment or the
// controller fails or is not there within `wait` (messages are pumped meanwhile; a late
// answer of the runtime is then closed and dropped). Never throws.
std::unique_ptr<WebView> createWithRuntime(const WebViewOptions& options, CreateEnvironmentFn create, Millis wait);

}  // namespace brindel::ui::webview2
