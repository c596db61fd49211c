// Finding the WebView2 runtime as the published loader does (ui/webview_windows.h says the
// order and where each fact comes from). The registry functions are bound by name.
#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/platform.h"
#include "platform/syscalls_windows.h"
#include "ui/webview_windows.h"

namespace brindel::ui::webview2 {

namespace {

bool isDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// "X:\..." with no "." or ".." component: a folder named by the registry or the environment
// is used as it is, so it must not climb out of itself nor depend on the working folder.
bool fullLocalPath(std::wstring_view p) {
  if (p.size() < 3 || p.size() > 32000 || !isDriveLetter(p[0]) || p[1] != L':' || p[2] != L'\\') return false;
  if (p.find(L'/') != std::wstring_view::npos || p.find(L'\0') != std::wstring_view::npos) return false;
  std::size_t start = 3;
  while (start <= p.size()) {
    std::size_t end = p.find(L'\\', start);
    if (end == std::wstring_view::npos) end = p.size();
    const auto part = p.substr(start, end - start);
    if (part == L"." || part == L"..") return false;
    start = end + 1;
  }
  return true;
}

std::wstring withoutTrailingSeparators(std::wstring_view p) {
  while (p.size() > 3 && p.back() == L'\\') p.remove_suffix(1);
  return std::wstring(p);
}

std::wstring lower(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return c >= L'A' && c <= L'Z' ? c + 32 : c; });
  return s;
}

// Machine-wide before per-user; the 32-bit view first, where the updater writes on 64-bit
// Windows.
const std::pair<HKEY, REGSAM> kPlaces[] = {
    {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY},
    {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY},
    {HKEY_CURRENT_USER, KEY_WOW64_32KEY},
    {HKEY_CURRENT_USER, KEY_WOW64_64KEY},
};

// The folder of a fixed runtime, if one is named: the policy's value for this program, then its
// value for every program, machine then user, then the variable.
std::optional<std::wstring> fixedRuntimeFolder(const RuntimeSources& s) {
  const std::wstring key(kFixedRuntimePolicyKey);
  for (const auto& [root, view] : kPlaces)
    for (const std::wstring& name : {s.programName, std::wstring(L"*")})
      if (!name.empty())
        if (auto folder = s.registry(root, view, key, name); folder && !folder->empty()) return folder;
  if (auto folder = s.environment(kFixedRuntimeVariable); folder && !folder->empty()) return folder;
  return std::nullopt;
}

// The version folder that one registry place names for a channel, with its version.
std::optional<std::pair<std::wstring, Version>> installedFolder(const RuntimeSources& s, HKEY root, REGSAM view,
                                                                std::wstring_view channel) {
  const auto ebWebView = s.registry(root, view, std::wstring(kClientStateKey) + std::wstring(channel), L"EBWebView");
  if (ebWebView && !ebWebView->empty()) {
    auto folder = withoutTrailingSeparators(*ebWebView);
    const auto version = parseVersion(std::wstring_view(folder).substr(folder.rfind(L'\\') + 1));
    if (!version) return std::nullopt;
    return std::pair{std::move(folder), *version};
  }
  const std::wstring clients = std::wstring(kClientsKey) + std::wstring(channel);
  const auto pv = s.registry(root, view, clients, L"pv");
  const auto location = s.registry(root, view, clients, L"location");
  const auto version = pv ? parseVersion(*pv) : std::nullopt;
  if (!version || !location || location->empty()) return std::nullopt;
  return std::pair{withoutTrailingSeparators(*location) + L"\\" + *pv, *version};
}

class RegKey {
 public:
  RegKey(HKEY root, const std::wstring& path, REGSAM view) {
    if (sys::RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE | view, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  ~RegKey() {
    if (key_) sys::RegCloseKey(key_);
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  // A REG_SZ value; none when it is absent, of another type or unreasonably long.
  std::optional<std::wstring> text(const wchar_t* name) const {
    if (!key_) return std::nullopt;
    DWORD size = 0;
    if (sys::RegGetValueW(key_, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS ||
        size < sizeof(wchar_t) || size > 65536)
      return std::nullopt;
    std::wstring buf(size / sizeof(wchar_t), L'\0');
    if (sys::RegGetValueW(key_, nullptr, name, RRF_RT_REG_SZ, nullptr, buf.data(), &size) != ERROR_SUCCESS)
      return std::nullopt;
    buf.resize(std::min<std::size_t>(buf.size(), size / sizeof(wchar_t)));
    if (const auto nul = buf.find(L'\0'); nul != std::wstring::npos) buf.resize(nul);
    return buf;
  }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

std::optional<Version> parseVersion(std::wstring_view text) {
  Version v;
  std::size_t part = 0, digits = 0;
  std::uint64_t value = 0;
  for (wchar_t c : text) {
    if (c == L'.') {
      if (digits == 0 || part == 3) return std::nullopt;
      v.parts[part++] = static_cast<std::uint32_t>(value);
      value = 0;
      digits = 0;
      continue;
    }
    if (c < L'0' || c > L'9' || ++digits > 9) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  if (digits == 0 || part != 3) return std::nullopt;
  v.parts[3] = static_cast<std::uint32_t>(value);
  if (v == Version{}) return std::nullopt;
  return v;
}

std::wstring clientLibrary(std::wstring_view folder) {
#if defined(__x86_64__) || defined(_M_X64)
  constexpr std::wstring_view arch = L"x64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  constexpr std::wstring_view arch = L"arm64";
#else
  constexpr std::wstring_view arch = L"x86";
#endif
  return withoutTrailingSeparators(folder) + L"\\EBWebView\\" + std::wstring(arch) + L"\\EmbeddedBrowserWebView.dll";
}

std::optional<Runtime> findRuntime(const RuntimeSources& s) {
  if (auto folder = fixedRuntimeFolder(s)) {
    if (!fullLocalPath(*folder) || lower(*folder + L"\\").find(L"\\edge\\application\\") != std::wstring::npos)
      return std::nullopt;
    auto library = clientLibrary(*folder);
    if (!s.fileExists(library)) return std::nullopt;
    return Runtime{std::move(library), RuntimeKind::Fixed};
  }
  for (std::wstring_view channel : kChannels) {
    for (const auto& [root, view] : kPlaces) {
      const auto found = installedFolder(s, root, view, channel);
      if (!found || !fullLocalPath(found->first) || found->second < kMinimumRuntime) continue;
      auto library = clientLibrary(found->first);
      if (s.fileExists(library)) return Runtime{std::move(library), RuntimeKind::Installed};
    }
  }
  return std::nullopt;
}

RuntimeSources RuntimeSources::system() {
  RuntimeSources s;
  s.registry = [](HKEY root, REGSAM view, const std::wstring& key, const std::wstring& name) {
    return RegKey(root, key, view).text(name.c_str());
  };
  // The process's own environment block, which the runtime's processes inherit.
  s.environment = [](const wchar_t* name) -> std::optional<std::wstring> {
    std::wstring value(256, L'\0');
    for (;;) {
      const DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
      if (n == 0) return std::nullopt;
      if (n < value.size()) {
        value.resize(n);
        return value;
      }
      value.resize(n);
    }
  };
  s.fileExists = [](const std::wstring& path) {
    const DWORD a = ::GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
  };
  if (auto exe = executablePath())
    if (auto name = sys::toWide(baseName(*exe))) s.programName = std::move(*name);
  return s;
}

}  // namespace brindel::ui::webview2
