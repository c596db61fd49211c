// The WebView2 host, run under Wine (scripts/test-windows.sh), which has no WebView2 runtime:
// the COM declarations against their table, the runtime lookup as pure functions and against
// registry entries written here, and the host itself driven by a fake runtime that answers
// through the declared tables, late or not at all.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/syscalls_windows.h"
#include "settings.h"
#include "ui/webview_windows.h"

namespace brindel::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using webview2::RegistryEntry;
using webview2::Version;
using Clock = std::chrono::steady_clock;

constexpr wchar_t kWindowClass[] = L"BrindelWebView2";

std::string narrow(std::wstring_view w) {
  auto u = sys::toUtf8(w);
  return u ? *u : std::string("?");
}

// Nothing of a failed attempt may stay behind: no window of ours, no quit request that
// would end the fallback window's loop at once.
void expectNothingLeft() {
  EXPECT_EQ(::FindWindowW(kWindowClass, nullptr), nullptr) << "fenêtre du web view restée ouverte";
  MSG msg;
  EXPECT_FALSE(::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "demande de fin laissée dans la file";
}

// ---- The declarations against the reference's table ----

TEST(Declarations, EverySlotUsedIsWhereTheReferenceNumbersIt) {
  std::set<std::string_view> declared;
  for (const auto& i : wv2::kInterfaces) declared.insert(i.name);
  for (const auto& s : wv2::kSlots) {
    std::printf("%-66s %-38s emplacement %2zu\n", std::string(s.interfaceName).c_str(), std::string(s.method).c_str(),
                s.slot);
    EXPECT_EQ(s.offset, s.slot * sizeof(void*)) << s.interfaceName << "::" << s.method;
    EXPECT_GE(s.slot, 3u) << "0 à 2 sont ceux d'IUnknown";
    EXPECT_TRUE(declared.count(s.interfaceName)) << s.interfaceName << " sans IID";
    for (const auto& i : wv2::kInterfaces) {
      if (i.name == s.interfaceName) {
        EXPECT_LT(s.slot, i.declaredSlots);
      }
    }
  }
}

TEST(Declarations, EveryIidReadsAsTheSystemReadsIt) {
  for (const auto& i : wv2::kInterfaces) {
    std::printf("%-66s {%s}\n", std::string(i.name).c_str(), std::string(i.iid).c_str());
    const std::wstring braced = L"{" + *sys::toWide(i.iid) + L"}";
    IID system{};
    ASSERT_EQ(::IIDFromString(braced.c_str(), &system), S_OK) << i.iid;
    EXPECT_TRUE(IsEqualGUID(system, wv2::iid(i.iid))) << i.name;
  }
  GUID g{};
  for (std::string_view bad : {"", "4e8a3389-c9d8-4bd2-b6b5-124fee6cc14", "4e8a3389xc9d8-4bd2-b6b5-124fee6cc14d",
                               "4e8a3389-c9d8-4bd2-b6b5-124fee6cc14g"})
    EXPECT_FALSE(wv2::parseIid(bad, g)) << bad;
}

// ---- The runtime lookup as pure functions ----

TEST(RuntimeLookup, VersionsReadOnlyAsFourNumbers) {
  struct Case {
    std::wstring_view text;
    std::optional<Version> want;
  };
  const Case cases[] = {
      {L"120.0.2210.91", Version{{120, 0, 2210, 91}}},
      {L"86.0.616.0", webview2::kMinimumRuntime},
      {L"999999999.0.0.1", Version{{999999999, 0, 0, 1}}},
      {L"0.0.0.0", std::nullopt},  // the updater's word for "uninstalled"
      {L"", std::nullopt},
      {L"120.0.2210", std::nullopt},
      {L"120.0.2210.91.1", std::nullopt},
      {L"120..2210.91", std::nullopt},
      {L" 120.0.2210.91", std::nullopt},
      {L"120.0.2210.91 ", std::nullopt},
      {L"+120.0.2210.91", std::nullopt},
      {L"120.0.2210.9a", std::nullopt},
      {L"1234567890.0.0.1", std::nullopt},  // past 32 bits' worth of digits
  };
  for (const auto& c : cases) EXPECT_EQ(webview2::parseVersion(c.text), c.want) << narrow(c.text);
  EXPECT_LT(*webview2::parseVersion(L"120.0.2210.9"), *webview2::parseVersion(L"120.0.2210.91"));
  EXPECT_LT(*webview2::parseVersion(L"99.0.9999.0"), *webview2::parseVersion(L"100.0.0.1"));
}

TEST(RuntimeLookup, VersionFolderFromLocationOrClientState) {
  const std::wstring app = L"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application";
  struct Case {
    const char* what;
    RegistryEntry entry;
    std::optional<std::wstring> folder;
  };
  const Case cases[] = {
      {"location + pv", {L"120.0.2210.91", app, L""}, app + L"\\120.0.2210.91"},
      {"location ending in \\", {L"120.0.2210.91", app + L"\\\\", L""}, app + L"\\120.0.2210.91"},
      {"location wins over EBWebView", {L"120.0.2210.91", app, L"D:\\autre\\119.0.1.1"}, app + L"\\120.0.2210.91"},
      {"EBWebView alone", {L"120.0.2210.91", L"", app + L"\\120.0.2210.91"}, app + L"\\120.0.2210.91"},
      {"EBWebView not ending in a version", {L"120.0.2210.91", L"", app}, std::nullopt},
      {"uninstalled", {L"0.0.0.0", app, L""}, std::nullopt},
      {"no pv", {L"", app, app + L"\\120.0.2210.91"}, std::nullopt},
      {"no folder at all", {L"120.0.2210.91", L"", L""}, std::nullopt},
      {"relative location", {L"120.0.2210.91", L"Microsoft\\EdgeWebView", L""}, std::nullopt},
      {"drive-relative location", {L"120.0.2210.91", L"C:Microsoft", L""}, std::nullopt},
      {"network share", {L"120.0.2210.91", L"\\\\serveur\\partage", L""}, std::nullopt},
      {"climbing out", {L"120.0.2210.91", L"C:\\Microsoft\\..\\Ailleurs", L""}, std::nullopt},
      {"forward slashes", {L"120.0.2210.91", L"C:/Microsoft/EdgeWebView", L""}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = webview2::candidate(c.entry);
    ASSERT_EQ(got.has_value(), c.folder.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(got->folder, *c.folder) << c.what;
    }
  }
  EXPECT_EQ(webview2::candidate({L"120.0.2210.91", L"", app + L"\\119.0.2151.58"})->version,
            (Version{{119, 0, 2151, 58}}))
      << "the folder's own version counts";
  EXPECT_EQ(webview2::clientLibrary(L"C:\\WV\\120.0.2210.91\\"),
            L"C:\\WV\\120.0.2210.91\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
}

TEST(RuntimeLookup, NewestRuntimeWhoseLibraryIsThere) {
  const std::wstring machine = L"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application";
  const std::wstring user = L"C:\\Users\\eleve\\AppData\\Local\\Microsoft\\EdgeWebView\\Application";
  const auto lib = [](const std::wstring& root, const wchar_t* v) {
    return webview2::clientLibrary(root + L"\\" + v);
  };
  struct Case {
    const char* what;
    std::vector<RegistryEntry> entries;
    std::set<std::wstring> files;
    std::optional<std::wstring> want;
  };
  const Case cases[] = {
      {"nothing registered", {}, {}, std::nullopt},
      {"the newer of machine and user",
       {{L"119.0.2151.58", machine, L""}, {L"120.0.2210.91", user, L""}},
       {lib(machine, L"119.0.2151.58"), lib(user, L"120.0.2210.91")},
       lib(user, L"120.0.2210.91")},
      {"a newer entry without its library gives way",
       {{L"119.0.2151.58", machine, L""}, {L"120.0.2210.91", user, L""}},
       {lib(machine, L"119.0.2151.58")},
       lib(machine, L"119.0.2151.58")},
      {"no library anywhere", {{L"120.0.2210.91", machine, L""}}, {}, std::nullopt},
      {"older than the interfaces", {{L"85.0.564.68", machine, L""}}, {lib(machine, L"85.0.564.68")}, std::nullopt},
      {"the oldest that has them", {{L"86.0.616.0", machine, L""}}, {lib(machine, L"86.0.616.0")},
       lib(machine, L"86.0.616.0")},
      {"equal versions: the first entry",
       {{L"120.0.2210.91", machine, L""}, {L"120.0.2210.91", user, L""}},
       {lib(machine, L"120.0.2210.91"), lib(user, L"120.0.2210.91")},
       lib(machine, L"120.0.2210.91")},
      {"an unusable entry is skipped",
       {{L"130.0.1.1", L"relatif", L""}, {L"120.0.2210.91", user, L""}},
       {lib(user, L"120.0.2210.91")},
       lib(user, L"120.0.2210.91")},
  };
  for (const auto& c : cases) {
    std::vector<std::wstring> asked;
    const auto got = webview2::chooseRuntime(c.entries, [&](const std::wstring& p) {
      asked.push_back(p);
      return c.files.count(p) > 0;
    });
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(got->library, *c.want) << c.what;
    }
  }
}

// ---- The lookup against the registry ----

class Registered : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!webview2::readRegistry().empty()) GTEST_SKIP() << "un runtime WebView2 est enregistré sur ce poste";
    wchar_t buf[MAX_PATH + 1];
    ASSERT_GT(::GetTempPathW(MAX_PATH + 1, buf), 0u);
    root_ = fs::path(buf) / (L"brindel-webview2-" + std::to_wstring(::GetCurrentProcessId()));
    fs::create_directories(root_);
  }
  void TearDown() override {
    for (auto [hive, view] : written_) {
      HKEY parent = nullptr;
      if (::RegOpenKeyExW(hive, L"SOFTWARE\\Microsoft", 0, KEY_ALL_ACCESS | view, &parent) == ERROR_SUCCESS) {
        ::RegDeleteTreeW(parent, L"EdgeUpdate");
        ::RegCloseKey(parent);
      }
    }
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
    EXPECT_TRUE(webview2::readRegistry().empty()) << "entrées de registre laissées";
  }

  // Writes name=value under SOFTWARE\Microsoft\EdgeUpdate\<which>\{id}; false when the hive
  // is not writable here.
  bool write(HKEY hive, REGSAM view, const wchar_t* which, const wchar_t* name, const std::wstring& value) {
    if (!written_.count({hive, view})) {
      HKEY probe = nullptr;
      if (::RegOpenKeyExW(hive, L"SOFTWARE\\Microsoft\\EdgeUpdate", 0, KEY_READ | view, &probe) == ERROR_SUCCESS) {
        ::RegCloseKey(probe);
        ADD_FAILURE() << "EdgeUpdate existe déjà : le test ne l'écrase pas";
        return false;
      }
    }
    const std::wstring path = std::wstring(L"SOFTWARE\\Microsoft\\EdgeUpdate\\") + which + L"\\" +
                              std::wstring(webview2::kClientId);
    HKEY key = nullptr;
    if (::RegCreateKeyExW(hive, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
      return false;
    written_.insert({hive, view});
    const LONG rc = ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
    return rc == ERROR_SUCCESS;
  }

  // A version folder whose client library is a real DLL without the entry point.
  std::wstring dummyRuntime(const std::wstring& version) {
    const fs::path folder = root_ / L"Application" / version;
    const std::wstring library = webview2::clientLibrary(folder.wstring());
    fs::create_directories(fs::path(library).parent_path());
    wchar_t system[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
    EXPECT_TRUE(n > 0 && n < MAX_PATH);
    EXPECT_TRUE(::CopyFileW((std::wstring(system, n) + L"\\version.dll").c_str(), library.c_str(), FALSE));
    return library;
  }

  static WebViewOptions options() {
    WebViewOptions o;
    o.title = "Brindel";
    return o;
  }

  // createWebView gives none, well inside its own limit and without leftovers.
  static void expectNoneQuickly() {
    const auto start = Clock::now();
    auto view = createWebView(options());
    const auto took = Clock::now() - start;
    EXPECT_EQ(view, nullptr);
    EXPECT_LT(took, kWebViewCreateWait / 2) << "la recherche a attendu au lieu d'échouer";
    expectNothingLeft();
  }

  fs::path root_;
  std::set<std::pair<HKEY, REGSAM>> written_;
};

TEST_F(Registered, NothingRegisteredMeansNoView) { expectNoneQuickly(); }

TEST_F(Registered, EntriesPointingAtAFolderWithoutTheRuntime) {
  const std::wstring app = (root_ / L"Application").wstring();
  ASSERT_TRUE(write(HKEY_CURRENT_USER, KEY_WOW64_64KEY, L"Clients", L"pv", L"120.0.2210.91"));
  ASSERT_TRUE(write(HKEY_CURRENT_USER, KEY_WOW64_64KEY, L"Clients", L"location", app));
  const auto entries = webview2::readRegistry();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().pv, L"120.0.2210.91");
  EXPECT_EQ(entries.front().location, app);
  EXPECT_EQ(webview2::chooseRuntime(entries, [](const std::wstring& p) { return fs::exists(p); }), std::nullopt);
  expectNoneQuickly();
}

TEST_F(Registered, ALibraryWithoutTheEntryPointIsRefused) {
  const std::wstring library = dummyRuntime(L"120.0.2210.91");
  ASSERT_TRUE(write(HKEY_CURRENT_USER, KEY_WOW64_64KEY, L"Clients", L"pv", L"120.0.2210.91"));
  ASSERT_TRUE(write(HKEY_CURRENT_USER, KEY_WOW64_64KEY, L"Clients", L"location", (root_ / L"Application").wstring()));
  const auto found = webview2::chooseRuntime(webview2::readRegistry(), [](const std::wstring& p) { return fs::exists(p); });
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->library, library);
  expectNoneQuickly();
}

TEST_F(Registered, TheMachineEntryOfThe32BitViewAndTheClientStateFolder) {
  // Where a machine-wide install writes on 64-bit Windows (WOW6432Node), with the version
  // folder only in ClientState's EBWebView.
  const std::wstring library = dummyRuntime(L"121.0.2277.83");
  const std::wstring folder = (root_ / L"Application" / L"121.0.2277.83").wstring();
  if (!write(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"Clients", L"pv", L"121.0.2277.83"))
    GTEST_SKIP() << "HKLM n'est pas accessible en écriture ici";
  ASSERT_TRUE(write(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"ClientState", L"EBWebView", folder));
  const auto entries = webview2::readRegistry();
  ASSERT_EQ(entries.size(), 1u) << "une seule vue du registre doit la voir";
  EXPECT_EQ(entries.front().ebWebView, folder);
  const auto found = webview2::chooseRuntime(entries, [](const std::wstring& p) { return fs::exists(p); });
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->library, library);
  expectNoneQuickly();
}

// ---- The host against a fake runtime ----

// Closures run from the window thread's message loop some milliseconds later, as the
// runtime's answers come.
std::map<UINT_PTR, std::function<void()>>& timers() {
  static std::map<UINT_PTR, std::function<void()>> t;
  return t;
}
void later(std::function<void()> fn) {
  const UINT_PTR id = ::SetTimer(nullptr, 0, 20, [](HWND, UINT, UINT_PTR fired, DWORD) {
    ::KillTimer(nullptr, fired);
    auto node = timers().extract(fired);
    if (!node.empty()) node.mapped()();
  });
  ASSERT_NE(id, 0u);
  timers()[id] = std::move(fn);
}

template <typename T, typename I>
struct FakeCom {
  static HRESULT STDMETHODCALLTYPE queryInterface(I*, REFIID, void** out) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE addRef(I* self) { return ++reinterpret_cast<T*>(self)->refs; }
  static ULONG STDMETHODCALLTYPE release(I* self) {
    auto* t = reinterpret_cast<T*>(self);
    EXPECT_GT(t->refs, 1) << "libéré une fois de trop";
    return --t->refs;
  }
  template <typename V>
  static V table() {
    V v{};
    v.QueryInterface = &queryInterface;
    v.AddRef = &addRef;
    v.Release = &release;
    return v;
  }
};

template <typename I>
void release(I* p) {
  p->lpVtbl->Release(p);
}

struct FakeRuntime;
FakeRuntime* current = nullptr;

struct FakeSettings {
  const wv2::ICoreWebView2SettingsVtbl* lpVtbl;
  ULONG refs = 1;
  BOOL devTools = TRUE, contextMenus = TRUE, zoom = TRUE, statusBar = TRUE;
};
struct FakeView {
  const wv2::ICoreWebView2Vtbl* lpVtbl;
  ULONG refs = 1;
};
struct FakeController {
  const wv2::ICoreWebView2ControllerVtbl* lpVtbl;
  ULONG refs = 1;
};
struct FakeEnvironment {
  const wv2::ICoreWebView2EnvironmentVtbl* lpVtbl;
  ULONG refs = 1;
};
struct FakeMessage {
  const wv2::ICoreWebView2WebMessageReceivedEventArgsVtbl* lpVtbl;
  ULONG refs = 1;
  const wchar_t* text;  // null: the page posted something other than a string
};

enum class Answer { Refuse, Never, EnvironmentFails, ControllerNever, Everything };

struct FakeRuntime {
  Answer answer;
  FakeEnvironment env;
  FakeController controller;
  FakeView view;
  FakeSettings settings;
  std::vector<std::string> events;
  std::wstring dataFolder;
  int kind = -1;
  HWND parent = nullptr;
  RECT bounds{};
  BOOL visible = FALSE;
  int focusMoves = 0, closes = 0, controllerRequests = 0;
  std::vector<std::wstring> scripts, pages, evaluated;
  wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* envHandler = nullptr;
  wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* controllerHandler = nullptr;
  wv2::ICoreWebView2WebMessageReceivedEventHandler* messages = nullptr;

  explicit FakeRuntime(Answer a) : answer(a) {
    static const auto settingsTable = [] {
      auto v = FakeCom<FakeSettings, wv2::ICoreWebView2Settings>::table<wv2::ICoreWebView2SettingsVtbl>();
      v.put_AreDevToolsEnabled = [](wv2::ICoreWebView2Settings* s, BOOL on) -> HRESULT {
        reinterpret_cast<FakeSettings*>(s)->devTools = on;
        return S_OK;
      };
      v.put_AreDefaultContextMenusEnabled = [](wv2::ICoreWebView2Settings* s, BOOL on) -> HRESULT {
        reinterpret_cast<FakeSettings*>(s)->contextMenus = on;
        return S_OK;
      };
      v.put_IsZoomControlEnabled = [](wv2::ICoreWebView2Settings* s, BOOL on) -> HRESULT {
        reinterpret_cast<FakeSettings*>(s)->zoom = on;
        return S_OK;
      };
      v.put_IsStatusBarEnabled = [](wv2::ICoreWebView2Settings* s, BOOL on) -> HRESULT {
        reinterpret_cast<FakeSettings*>(s)->statusBar = on;
        return S_OK;
      };
      return v;
    }();
    static const auto viewTable = [] {
      auto v = FakeCom<FakeView, wv2::ICoreWebView2>::table<wv2::ICoreWebView2Vtbl>();
      v.get_Settings = [](wv2::ICoreWebView2*, wv2::ICoreWebView2Settings** out) -> HRESULT {
        current->settings.refs++;
        *out = reinterpret_cast<wv2::ICoreWebView2Settings*>(&current->settings);
        return S_OK;
      };
      v.NavigateToString = [](wv2::ICoreWebView2*, LPCWSTR html) -> HRESULT {
        current->events.push_back("page");
        current->pages.push_back(html);
        return S_OK;
      };
      v.AddScriptToExecuteOnDocumentCreated =
          [](wv2::ICoreWebView2*, LPCWSTR js,
             wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) -> HRESULT {
        current->events.push_back("script");
        current->scripts.push_back(js);
        done->lpVtbl->AddRef(done);
        later([done] {
          current->events.push_back("script pris");
          done->lpVtbl->Invoke(done, S_OK, L"id");
          release(done);
        });
        return S_OK;
      };
      v.ExecuteScript = [](wv2::ICoreWebView2*, LPCWSTR js, wv2::ICoreWebView2ExecuteScriptCompletedHandler* done) -> HRESULT {
        current->evaluated.push_back(js);
        if (done) done->lpVtbl->Invoke(done, S_OK, L"null");
        return S_OK;
      };
      v.add_WebMessageReceived = [](wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventHandler* h,
                                    wv2::EventRegistrationToken* token) -> HRESULT {
        h->lpVtbl->AddRef(h);
        current->messages = h;
        token->value = 7;
        return S_OK;
      };
      return v;
    }();
    static const auto controllerTable = [] {
      auto v = FakeCom<FakeController, wv2::ICoreWebView2Controller>::table<wv2::ICoreWebView2ControllerVtbl>();
      v.put_IsVisible = [](wv2::ICoreWebView2Controller*, BOOL on) -> HRESULT {
        current->visible = on;
        return S_OK;
      };
      v.put_Bounds = [](wv2::ICoreWebView2Controller*, RECT r) -> HRESULT {
        current->bounds = r;
        return S_OK;
      };
      v.MoveFocus = [](wv2::ICoreWebView2Controller*, int reason) -> HRESULT {
        EXPECT_EQ(reason, 0);
        current->focusMoves++;
        return S_OK;
      };
      v.Close = [](wv2::ICoreWebView2Controller*) -> HRESULT {
        current->closes++;
        return S_OK;
      };
      v.get_CoreWebView2 = [](wv2::ICoreWebView2Controller*, wv2::ICoreWebView2** out) -> HRESULT {
        current->view.refs++;
        *out = reinterpret_cast<wv2::ICoreWebView2*>(&current->view);
        return S_OK;
      };
      return v;
    }();
    static const auto envTable = [] {
      auto v = FakeCom<FakeEnvironment, wv2::ICoreWebView2Environment>::table<wv2::ICoreWebView2EnvironmentVtbl>();
      v.CreateCoreWebView2Controller = [](wv2::ICoreWebView2Environment*, HWND owner,
                                          wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) -> HRESULT {
        current->controllerRequests++;
        current->parent = owner;
        h->lpVtbl->AddRef(h);
        if (current->answer == Answer::ControllerNever) {
          current->controllerHandler = h;
          return S_OK;
        }
        later([h] {
          h->lpVtbl->Invoke(h, S_OK, reinterpret_cast<wv2::ICoreWebView2Controller*>(&current->controller));
          release(h);
        });
        return S_OK;
      };
      return v;
    }();
    settings.lpVtbl = &settingsTable;
    view.lpVtbl = &viewTable;
    controller.lpVtbl = &controllerTable;
    env.lpVtbl = &envTable;
    current = this;
  }
  ~FakeRuntime() {
    if (envHandler) release(envHandler);
    if (controllerHandler) release(controllerHandler);
    if (messages) release(messages);
    // Whatever the host took, it gave back.
    EXPECT_EQ(env.refs, 1u);
    EXPECT_EQ(controller.refs, 1u);
    EXPECT_EQ(view.refs, 1u);
    EXPECT_EQ(settings.refs, 1u);
    current = nullptr;
  }

  // The runtime's entry point.
  static HRESULT STDMETHODCALLTYPE create(BOOL, int kind, PCWSTR dataFolder, IUnknown* options,
                                          wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* h) {
    EXPECT_EQ(options, nullptr);
    current->kind = kind;
    current->dataFolder = dataFolder ? dataFolder : L"";
    // It answers the interface it is, and IUnknown, and nothing else.
    void* same = nullptr;
    IID asked{};
    EXPECT_EQ(::IIDFromString(L"{4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d}", &asked), S_OK);
    EXPECT_EQ(h->lpVtbl->QueryInterface(h, asked, &same), S_OK);
    EXPECT_EQ(same, h);
    if (same) release(h);
    IID other{};
    EXPECT_EQ(::IIDFromString(L"{00020400-0000-0000-c000-000000000046}", &other), S_OK);  // IDispatch
    EXPECT_EQ(h->lpVtbl->QueryInterface(h, other, &same), E_NOINTERFACE);
    switch (current->answer) {
      case Answer::Refuse:
        return E_FAIL;
      case Answer::Never:
        h->lpVtbl->AddRef(h);
        current->envHandler = h;
        return S_OK;
      case Answer::EnvironmentFails:
        return h->lpVtbl->Invoke(h, E_ACCESSDENIED, nullptr);
      case Answer::ControllerNever:
      case Answer::Everything:
        h->lpVtbl->AddRef(h);
        later([h] {
          h->lpVtbl->Invoke(h, S_OK, reinterpret_cast<wv2::ICoreWebView2Environment*>(&current->env));
          release(h);
        });
        return S_OK;
    }
    return E_UNEXPECTED;
  }

  // The page posts `text` (or, with null, something that is not a string).
  void post(const wchar_t* text) {
    static const auto table = [] {
      auto v = FakeCom<FakeMessage, wv2::ICoreWebView2WebMessageReceivedEventArgs>::table<
          wv2::ICoreWebView2WebMessageReceivedEventArgsVtbl>();
      v.TryGetWebMessageAsString = [](wv2::ICoreWebView2WebMessageReceivedEventArgs* self, LPWSTR* out) -> HRESULT {
        const wchar_t* t = reinterpret_cast<FakeMessage*>(self)->text;
        *out = nullptr;
        if (!t) return E_INVALIDARG;
        const std::size_t bytes = (wcslen(t) + 1) * sizeof(wchar_t);
        *out = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
        std::memcpy(*out, t, bytes);
        return S_OK;
      };
      return v;
    }();
    FakeMessage m{&table, 1, text};
    ASSERT_NE(messages, nullptr);
    messages->lpVtbl->Invoke(messages, reinterpret_cast<wv2::ICoreWebView2*>(&view),
                             reinterpret_cast<wv2::ICoreWebView2WebMessageReceivedEventArgs*>(&m));
    EXPECT_EQ(m.refs, 1u);
  }
};

WebViewOptions fakeOptions() {
  WebViewOptions o;
  o.title = "Korvo 1.29 entre amis";
  o.dataFolder = "C:\\Users\\\xc3\xa9l\xc3\xa8ve\\AppData\\Local\\Brindel\\webview2";
  return o;
}

TEST(FakeRuntime, EveryFailureOnTheWayGivesNone) {
  struct Case {
    const char* what;
    Answer answer;
  };
  for (const Case c : {Case{"entry point refuses", Answer::Refuse},
                       Case{"environment fails", Answer::EnvironmentFails}}) {
    FakeRuntime rt(c.answer);
    EXPECT_EQ(webview2::createWithRuntime(fakeOptions(), &FakeRuntime::create, 5s), nullptr) << c.what;
    EXPECT_EQ(rt.controllerRequests, 0) << c.what;
    expectNothingLeft();
  }
}

TEST(FakeRuntime, NoAnswerInTimeGivesNoneAndALateAnswerIsDropped) {
  {
    FakeRuntime rt(Answer::Never);
    const auto start = Clock::now();
    EXPECT_EQ(webview2::createWithRuntime(fakeOptions(), &FakeRuntime::create, 300ms), nullptr);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 10s) << "l'attente doit être bornée";
    expectNothingLeft();
    // The environment comes after all: nothing is built on it.
    ASSERT_NE(rt.envHandler, nullptr);
    rt.envHandler->lpVtbl->Invoke(rt.envHandler, S_OK, reinterpret_cast<wv2::ICoreWebView2Environment*>(&rt.env));
    EXPECT_EQ(rt.controllerRequests, 0);
  }
  {
    FakeRuntime rt(Answer::ControllerNever);
    EXPECT_EQ(webview2::createWithRuntime(fakeOptions(), &FakeRuntime::create, 300ms), nullptr);
    EXPECT_EQ(rt.controllerRequests, 1);
    expectNothingLeft();
    // The controller comes after all: it is closed at once, not kept.
    ASSERT_NE(rt.controllerHandler, nullptr);
    rt.controllerHandler->lpVtbl->Invoke(rt.controllerHandler, S_OK,
                                         reinterpret_cast<wv2::ICoreWebView2Controller*>(&rt.controller));
    EXPECT_EQ(rt.closes, 1);
  }
}

TEST(FakeRuntime, TheWindowWithItsViewBindingsAndDispatch) {
  FakeRuntime rt(Answer::Everything);
  auto view = webview2::createWithRuntime(fakeOptions(), &FakeRuntime::create, 5s);
  ASSERT_NE(view, nullptr);
  const HWND hwnd = static_cast<HWND>(view->window());
  ASSERT_TRUE(::IsWindow(hwnd));

  // Created as the options say: the data folder, the installed runtime, our window; the
  // developer tools and the context menu off; shown.
  EXPECT_EQ(narrow(rt.dataFolder), fakeOptions().dataFolder);
  EXPECT_EQ(rt.kind, 0);
  EXPECT_EQ(rt.parent, hwnd);
  EXPECT_FALSE(rt.settings.devTools);
  EXPECT_FALSE(rt.settings.contextMenus);
  EXPECT_FALSE(rt.settings.zoom);
  EXPECT_TRUE(rt.visible);
  EXPECT_TRUE(::IsWindowVisible(hwnd));
  wchar_t title[64];
  ::GetWindowTextW(hwnd, title, 64);
  EXPECT_EQ(narrow(title), fakeOptions().title);

  // The fixed client area, the view filling it.
  view->setSize(880, 580, SizeHint::Fixed);
  RECT client{};
  ::GetClientRect(hwnd, &client);
  EXPECT_EQ(client.right - client.left, 880);
  EXPECT_EQ(client.bottom - client.top, 580);
  EXPECT_EQ(rt.bounds.right - rt.bounds.left, 880);
  EXPECT_EQ(rt.bounds.bottom - rt.bounds.top, 580);
  const auto style = ::GetWindowLongPtrW(hwnd, GWL_STYLE);
  EXPECT_FALSE(style & WS_THICKFRAME);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);
  RECT outer{};
  ::GetWindowRect(hwnd, &outer);
  EXPECT_LE(std::abs((outer.left + outer.right) / 2 - ::GetSystemMetrics(SM_CXSCREEN) / 2), 1) << "centrée";

  // Bound functions exist before the page's own script: the page is set only once the
  // runtime has taken the script that defines them.
  std::vector<std::string> called;
  view->bind("pret", [&] { called.push_back("pret"); });
  view->bind("quitter", [&] { called.push_back("quitter"); });
  view->setHtml("<p>Bonjour \xc3\xa9l\xc3\xa8ve</p>");
  EXPECT_EQ(rt.events, (std::vector<std::string>{"script", "script pris", "page"}));
  ASSERT_EQ(rt.scripts.size(), 1u);
  for (const wchar_t* part : {L"window[\"pret\"]", L"window[\"quitter\"]", L"window.chrome.webview.postMessage"})
    EXPECT_NE(rt.scripts[0].find(part), std::wstring::npos) << narrow(part);
  EXPECT_EQ(rt.pages, (std::vector<std::wstring>{L"<p>Bonjour \u00e9l\u00e8ve</p>"}));

  // The page's messages reach the function of that name, and nothing else.
  rt.post(L"pret");
  rt.post(L"inconnu");
  rt.post(nullptr);
  rt.post(L"quitter");
  EXPECT_EQ(called, (std::vector<std::string>{"pret", "quitter"}));

  view->eval("ui.ready(12,5000)");
  EXPECT_EQ(rt.evaluated, (std::vector<std::wstring>{L"ui.ready(12,5000)"}));

  // Dispatched from another thread, run on this one in order; terminate ends the loop.
  std::vector<int> order;
  const auto windowThread = std::this_thread::get_id();
  std::thread other([&] {
    for (int i = 1; i <= 3; ++i)
      view->dispatch([&, i] {
        EXPECT_EQ(std::this_thread::get_id(), windowThread);
        order.push_back(i);
      });
    view->dispatch([&] { view->terminate(); });
  });
  other.join();
  view->run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  // Activation gives the page the keyboard focus.
  const int moves = rt.focusMoves;
  ::SendMessageW(hwnd, WM_ACTIVATE, WA_ACTIVE, 0);
  EXPECT_GT(rt.focusMoves, moves);

  view->minimize();
  EXPECT_TRUE(::IsIconic(hwnd));

  // The close box asks first; No keeps the window, Yes closes it and ends the loop.
  int asked = 0;
  bool answer = false;
  view->onCloseRequest([&] {
    ++asked;
    return answer;
  });
  ::SendMessageW(hwnd, WM_CLOSE, 0, 0);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(::IsWindow(hwnd));
  EXPECT_EQ(rt.closes, 0);
  answer = true;
  ::SendMessageW(hwnd, WM_CLOSE, 0, 0);
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(::IsWindow(hwnd));
  EXPECT_EQ(rt.closes, 1);
  MSG msg;
  EXPECT_TRUE(::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "la fin de la fenêtre termine la boucle";

  view.reset();
  // A message the runtime still had in hand reaches nobody.
  rt.post(L"pret");
  EXPECT_EQ(called.size(), 2u);
}

TEST(FakeRuntime, DestroyingTheViewClosesItWithoutEndingALaterLoop) {
  FakeRuntime rt(Answer::Everything);
  auto view = webview2::createWithRuntime(fakeOptions(), &FakeRuntime::create, 5s);
  ASSERT_NE(view, nullptr);
  view.reset();
  EXPECT_EQ(rt.closes, 1);
  expectNothingLeft();
}

// ---- Brindel.exe without -headless ----

std::string launcherPath() {
  std::string p = BRINDEL_TEST_LAUNCHER;
  if (!p.empty() && p[0] == '/') {
    std::replace(p.begin(), p.end(), '/', '\\');
    p = "Z:" + p;  // a Linux build path, seen through Wine
  }
  return p;
}

// Wine has no WebView2 runtime: the real program says so in its log and opens the native
// window instead.
TEST(Launcher, WithoutTheRuntimeTheFallbackWindowTakesOver) {
  wchar_t buf[MAX_PATH + 1];
  ASSERT_GT(::GetTempPathW(MAX_PATH + 1, buf), 0u);
  const fs::path base = fs::path(buf) / (L"brindel-secours-" + std::to_wstring(::GetCurrentProcessId()));
  fs::create_directories(base);
  std::wstring cmd = L"\"" + *sys::toWide(launcherPath()) + L"\" -dir \"" + base.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  ::CloseHandle(pi.hThread);

  // Whatever fails below, the program does not outlive the test.
  struct Reaper {
    HANDLE process;
    ~Reaper() {
      if (::WaitForSingleObject(process, 0) == WAIT_TIMEOUT) ::TerminateProcess(process, 99);
      ::CloseHandle(process);
    }
  } reaper{pi.hProcess};

  // By its class: the error box of the failed preparation (there is no server here) bears
  // the same title.
  const std::wstring title = *sys::toWide(settings::serverTitle);
  HWND window = nullptr;
  for (int i = 0; i < 300 && !window; ++i) {
    window = ::FindWindowW(L"BrindelLauncher", title.c_str());
    if (!window) ::Sleep(100);
  }
  ASSERT_NE(window, nullptr) << "pas de fenêtre de secours";
  EXPECT_EQ(::FindWindowW(kWindowClass, nullptr), nullptr);
  ::PostMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_EQ(::WaitForSingleObject(pi.hProcess, 60'000), WAIT_OBJECT_0);
  DWORD code = 1;
  ::GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 0u);

  std::ifstream in(base / L"launcher.log", std::ios::binary);
  std::ostringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("WebView2 indisponible sur ce poste : interface de secours\n"), std::string::npos)
      << log.str();
  std::error_code ec;
  fs::remove_all(base, ec);
}

}  // namespace
}  // namespace brindel::ui
