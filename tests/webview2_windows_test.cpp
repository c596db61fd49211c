// The WebView2 host, run under Wine (scripts/test-windows.sh), which has no WebView2 runtime:
// the COM declarations against their table; the runtime lookup against registry entries, a
// policy and a variable written here; the host itself driven by a fake runtime that answers
// through the declared tables, late or not at all, and whose processes die; the run that goes
// on in the fallback window; and Brindel.exe with a stand-in runtime library of the tests,
// which refuses or ends the process while the web view is being made.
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
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/syscalls_windows.h"
#include "settings.h"
#include "ui/bridge.h"
#include "ui/gui.h"
#include "ui/webview_windows.h"

namespace brindel::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using webview2::Runtime;
using webview2::RuntimeKind;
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


// ---- The lookup against the registry, the policy and the variable ----

// One place of the registry: machine or user, one view.
struct Place {
  HKEY hive;
  REGSAM view;
};
const Place kMachine32{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY}, kMachine64{HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY},
    kUser32{HKEY_CURRENT_USER, KEY_WOW64_32KEY}, kUser64{HKEY_CURRENT_USER, KEY_WOW64_64KEY};

// A value that a row writes. A value starting with "@" names a folder of the test's own.
struct Entry {
  enum Kind { ClientState, Clients, Policy };
  Place place;
  Kind kind;
  int channel;  // in kChannels; unused for the policy
  std::wstring name, value;
};

class Lookup : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const Place& p : {kMachine32, kMachine64, kUser32, kUser64})
      for (const wchar_t* key : {L"SOFTWARE\\Microsoft\\EdgeUpdate", L"SOFTWARE\\Policies\\Microsoft\\Edge\\WebView2"}) {
        HKEY k = nullptr;
        if (::RegOpenKeyExW(p.hive, key, 0, KEY_READ | p.view, &k) == ERROR_SUCCESS) {
          ::RegCloseKey(k);
          GTEST_SKIP() << narrow(key) << " existe sur ce poste : le test ne l'écrase pas";
        }
      }
    HKEY k = nullptr;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\EdgeUpdate", 0, nullptr, 0, KEY_WRITE, nullptr, &k,
                          nullptr) != ERROR_SUCCESS)
      GTEST_SKIP() << "HKLM n'est pas accessible en écriture ici";
    ::RegCloseKey(k);
    wchar_t buf[MAX_PATH + 1];
    ASSERT_GT(::GetTempPathW(MAX_PATH + 1, buf), 0u);
    root_ = fs::path(buf) / (L"brindel-runtime-" + std::to_wstring(::GetCurrentProcessId()));
    clean();
  }
  void TearDown() override {
    clean();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  void clean() {
    for (const Place& p : {kMachine32, kMachine64, kUser32, kUser64}) {
      for (auto [parent, child] : {std::pair{L"SOFTWARE\\Microsoft", L"EdgeUpdate"},
                                   std::pair{L"SOFTWARE\\Policies\\Microsoft\\Edge", L"WebView2"}}) {
        HKEY k = nullptr;
        if (::RegOpenKeyExW(p.hive, parent, 0, KEY_ALL_ACCESS | p.view, &k) == ERROR_SUCCESS) {
          ::RegDeleteTreeW(k, child);
          ::RegCloseKey(k);
        }
      }
    }
    ::SetEnvironmentVariableW(webview2::kFixedRuntimeVariable, nullptr);
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::create_directories(root_);
  }

  std::wstring resolve(const std::wstring& value) const {
    return value.starts_with(L"@") ? (root_ / value.substr(1)).wstring() : value;
  }

  void write(const Entry& e) {
    std::wstring key;
    switch (e.kind) {
      case Entry::ClientState:
        key = std::wstring(webview2::kClientStateKey) + std::wstring(webview2::kChannels[e.channel]);
        break;
      case Entry::Clients:
        key = std::wstring(webview2::kClientsKey) + std::wstring(webview2::kChannels[e.channel]);
        break;
      case Entry::Policy:
        key = std::wstring(webview2::kFixedRuntimePolicyKey);
        break;
    }
    HKEY k = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(e.place.hive, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | e.place.view, nullptr, &k,
                                nullptr),
              ERROR_SUCCESS)
        << narrow(key);
    const std::wstring value = resolve(e.value);
    EXPECT_EQ(::RegSetValueExW(k, e.name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                               static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    ::RegCloseKey(k);
  }

  // A runtime's client library in the folder (an empty file: the lookup only looks for it).
  std::wstring runtimeIn(const std::wstring& folder) {
    const std::wstring library = webview2::clientLibrary(resolve(folder));
    fs::create_directories(fs::path(library).parent_path());
    std::ofstream(fs::path(library)).put('\0');
    return library;
  }

  fs::path root_;
};

TEST_F(Lookup, TheRuntimeAsThePublishedLoaderFindsIt) {
  using E = Entry;
  const std::wstring v120 = L"120.0.2210.91", v121 = L"121.0.2277.83";
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::optional<std::wstring> variable;
    std::vector<std::wstring> runtimes;  // folders holding a client library
    std::optional<std::wstring> want;    // the folder whose library is chosen; none: no runtime
    RuntimeKind kind = RuntimeKind::Installed;
  };
  const Case cases[] = {
      {"rien d'enregistré", {}, {}, {}, std::nullopt},
      {"stable, machine, vue 32 bits", {{kMachine32, E::ClientState, 0, L"EBWebView", L"@m\\" + v120}}, {},
       {L"@m\\" + v120}, L"@m\\" + v120},
      {"stable, utilisateur, vue 64 bits", {{kUser64, E::ClientState, 0, L"EBWebView", L"@u\\" + v121}}, {},
       {L"@u\\" + v121}, L"@u\\" + v121},
      {"la machine avant l'utilisateur, même plus ancienne",
       {{kMachine64, E::ClientState, 0, L"EBWebView", L"@m\\" + v120}, {kUser32, E::ClientState, 0, L"EBWebView", L"@u\\" + v121}},
       {}, {L"@m\\" + v120, L"@u\\" + v121}, L"@m\\" + v120},
      {"sans sa bibliothèque, la place suivante",
       {{kMachine32, E::ClientState, 0, L"EBWebView", L"@m\\" + v120}, {kUser32, E::ClientState, 0, L"EBWebView", L"@u\\" + v121}},
       {}, {L"@u\\" + v121}, L"@u\\" + v121},
      {"Clients là où EBWebView manque",
       {{kMachine32, E::Clients, 0, L"pv", v120}, {kMachine32, E::Clients, 0, L"location", L"@m"}}, {},
       {L"@m\\" + v120}, L"@m\\" + v120},
      {"EBWebView l'emporte sur Clients, même sans sa bibliothèque",
       {{kMachine32, E::ClientState, 0, L"EBWebView", L"@m\\" + v120}, {kMachine32, E::Clients, 0, L"pv", v121},
        {kMachine32, E::Clients, 0, L"location", L"@c"}},
       {}, {L"@c\\" + v121}, std::nullopt},
      {"Beta, faute de runtime, avant Canary de la machine",
       {{kUser32, E::ClientState, 1, L"EBWebView", L"@b\\123.0.1.1"}, {kMachine32, E::ClientState, 3, L"EBWebView", L"@k\\125.0.1.1"}},
       {}, {L"@b\\123.0.1.1", L"@k\\125.0.1.1"}, L"@b\\123.0.1.1"},
      {"Dev seul", {{kMachine64, E::ClientState, 2, L"EBWebView", L"@d\\124.0.1.1"}}, {}, {L"@d\\124.0.1.1"},
       L"@d\\124.0.1.1"},
      {"Canary seul", {{kUser64, E::ClientState, 3, L"EBWebView", L"@k\\125.0.1.1"}}, {}, {L"@k\\125.0.1.1"},
       L"@k\\125.0.1.1"},
      {"le runtime de l'utilisateur avant Beta de la machine",
       {{kUser32, E::ClientState, 0, L"EBWebView", L"@u\\" + v120}, {kMachine32, E::ClientState, 1, L"EBWebView", L"@b\\123.0.1.1"}},
       {}, {L"@u\\" + v120, L"@b\\123.0.1.1"}, L"@u\\" + v120},
      {"plus ancien que les interfaces", {{kMachine32, E::ClientState, 0, L"EBWebView", L"@m\\85.0.564.68"}}, {},
       {L"@m\\85.0.564.68"}, std::nullopt},
      {"désinstallé (pv 0.0.0.0)",
       {{kMachine32, E::Clients, 0, L"pv", L"0.0.0.0"}, {kMachine32, E::Clients, 0, L"location", L"@m"}}, {},
       {L"@m\\0.0.0.0"}, std::nullopt},
      {"un dossier relatif", {{kMachine32, E::ClientState, 0, L"EBWebView", L"EdgeWebView\\" + v120}}, {}, {},
       std::nullopt},
      {"la politique pour tous les programmes, avant le runtime installé",
       {{kUser64, E::Policy, 0, L"*", L"@fixe"}, {kMachine32, E::ClientState, 0, L"EBWebView", L"@m\\" + v120}}, {},
       {L"@fixe", L"@m\\" + v120}, L"@fixe", RuntimeKind::Fixed},
      {"la politique de ce programme avant « * »",
       {{kMachine64, E::Policy, 0, L"*", L"@b"}, {kMachine64, E::Policy, 0, L"Brindel.exe", L"@a"}}, {},
       {L"@a", L"@b"}, L"@a", RuntimeKind::Fixed},
      {"la politique de la machine avant celle de l'utilisateur",
       {{kMachine64, E::Policy, 0, L"*", L"@a"}, {kUser64, E::Policy, 0, L"Brindel.exe", L"@b"}}, {}, {L"@a", L"@b"},
       L"@a", RuntimeKind::Fixed},
      {"la politique d'un autre programme ne compte pas",
       {{kMachine64, E::Policy, 0, L"Autre.exe", L"@a"}, {kMachine32, E::ClientState, 0, L"EBWebView", L"@m\\" + v120}},
       {}, {L"@a", L"@m\\" + v120}, L"@m\\" + v120},
      {"la variable", {}, L"@fixe", {L"@fixe"}, L"@fixe", RuntimeKind::Fixed},
      {"la politique avant la variable", {{kUser64, E::Policy, 0, L"*", L"@a"}}, L"@b", {L"@a", L"@b"}, L"@a",
       RuntimeKind::Fixed},
      {"un runtime fixe nommé mais absent : aucun autre",
       {{kMachine32, E::ClientState, 0, L"EBWebView", L"@m\\" + v120}}, L"@vide", {L"@m\\" + v120}, std::nullopt},
      {"un runtime fixe dans une installation d'Edge",
       {{kUser64, E::Policy, 0, L"*", L"@Microsoft\\Edge\\Application\\" + v120}}, {},
       {L"@Microsoft\\Edge\\Application\\" + v120}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clean();
    for (const auto& e : c.entries) write(e);
    if (c.variable) ::SetEnvironmentVariableW(webview2::kFixedRuntimeVariable, resolve(*c.variable).c_str());
    for (const auto& folder : c.runtimes) runtimeIn(folder);
    auto sources = webview2::RuntimeSources::system();
    sources.programName = L"Brindel.exe";
    const auto found = webview2::findRuntime(sources);
    ASSERT_EQ(found.has_value(), c.want.has_value()) << (found ? narrow(found->library) : "aucun");
    if (found) {
      EXPECT_EQ(found->library, webview2::clientLibrary(resolve(*c.want)));
      EXPECT_EQ(found->kind, c.kind);
    }
  }
  // The program's own file name, as the system reports it.
  EXPECT_EQ(webview2::RuntimeSources::system().programName, L"webview2_windows_test.exe");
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

// The requests to end this thread's loop that pumpUntil has taken.
int quits = 0;

// Runs this thread's messages until done() or a few seconds have passed.
bool pumpUntil(const std::function<bool()>& done, Clock::duration limit = 10s) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        ++quits;
        continue;
      }
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
  return true;
}

IID iidOf(std::string_view text) { return wv2::iid(text); }

template <typename T, typename I>
struct FakeCom {
  static HRESULT STDMETHODCALLTYPE queryInterface(I*, REFIID, void** out) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The same object answers for a later version of its interface.
  template <const std::string_view& Later>
  static HRESULT STDMETHODCALLTYPE queryLater(I* self, REFIID riid, void** out) {
    if (!IsEqualGUID(riid, iidOf(Later))) return queryInterface(self, riid, out);
    addRef(self);
    *out = self;
    return S_OK;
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

// The later versions, declared here apart from the header: the base table, then what each
// version adds, so that the host's one-struct declarations meet the runtime's layout.
struct FakeSettingsVtbl {
  wv2::ICoreWebView2SettingsVtbl base;
  void* get_UserAgent;
  void* put_UserAgent;
  void* get_AreBrowserAcceleratorKeysEnabled;
  HRESULT(STDMETHODCALLTYPE* put_AreBrowserAcceleratorKeysEnabled)(wv2::ICoreWebView2Settings3*, BOOL);
};
static_assert(offsetof(FakeSettingsVtbl, put_AreBrowserAcceleratorKeysEnabled) ==
              offsetof(wv2::ICoreWebView2Settings3Vtbl, put_AreBrowserAcceleratorKeysEnabled));
struct FakeControllerVtbl {
  wv2::ICoreWebView2ControllerVtbl base;
  void* controller2[2];
  void* controller3[8];
  void* get_AllowExternalDrop;
  HRESULT(STDMETHODCALLTYPE* put_AllowExternalDrop)(wv2::ICoreWebView2Controller4*, BOOL);
};
static_assert(offsetof(FakeControllerVtbl, put_AllowExternalDrop) ==
              offsetof(wv2::ICoreWebView2Controller4Vtbl, put_AllowExternalDrop));

struct FakeRuntime;
FakeRuntime* current = nullptr;

struct FakeSettings {
  const FakeSettingsVtbl* lpVtbl;
  ULONG refs = 1;
  BOOL devTools = TRUE, contextMenus = TRUE, zoom = TRUE, statusBar = TRUE, hostObjects = TRUE, dialogs = TRUE,
       errorPage = TRUE, keys = TRUE;
};
struct FakeView {
  const wv2::ICoreWebView2Vtbl* lpVtbl;
  ULONG refs = 1;
};
struct FakeController {
  const FakeControllerVtbl* lpVtbl;
  ULONG refs = 1;
  BOOL externalDrop = TRUE;
};
struct FakeEnvironment {
  const wv2::ICoreWebView2EnvironmentVtbl* lpVtbl;
  ULONG refs = 1;
};
struct FakeMessage {
  const wv2::ICoreWebView2WebMessageReceivedEventArgsVtbl* lpVtbl;
  ULONG refs = 1;
  std::wstring source, json;
};
struct FakeNavigation {
  const wv2::ICoreWebView2NavigationStartingEventArgsVtbl* lpVtbl;
  ULONG refs = 1;
  BOOL cancelled = FALSE;
};
struct FakeNewWindow {
  const wv2::ICoreWebView2NewWindowRequestedEventArgsVtbl* lpVtbl;
  ULONG refs = 1;
  BOOL handled = FALSE;
};
struct FakeFailure {
  const wv2::ICoreWebView2ProcessFailedEventArgsVtbl* lpVtbl;
  ULONG refs = 1;
  int kind;
};

enum class Answer { Refuse, Never, EnvironmentFails, ControllerNever, Everything };

// Handlers registered with the fake view: the last of each kind answers, all are released.
template <typename I>
struct Registered {
  std::vector<I*> all;
  I* last() const { return all.empty() ? nullptr : all.back(); }
  void add(I* h) {
    h->lpVtbl->AddRef(h);
    all.push_back(h);
  }
  ~Registered() {
    for (I* h : all) release(h);
  }
};

struct FakeRuntime {
  Answer answer;
  FakeEnvironment env;
  FakeController controller;
  FakeView view;
  FakeSettings settings;
  std::vector<std::string> events;
  std::wstring dataFolder;
  int kind = -1, creations = 0;
  HWND parent = nullptr;
  RECT bounds{};
  BOOL visible = FALSE;
  int focusMoves = 0, closes = 0, controllerRequests = 0, positionNotes = 0;
  std::vector<std::wstring> scripts, removedScripts, pages, evaluated;
  std::vector<std::wstring> debuggingVariables;  // as the entry point found them
  wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* envHandler = nullptr;
  wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* controllerHandler = nullptr;
  Registered<wv2::ICoreWebView2WebMessageReceivedEventHandler> messages;
  Registered<wv2::ICoreWebView2NavigationStartingEventHandler> navigations, frameNavigations;
  Registered<wv2::ICoreWebView2NewWindowRequestedEventHandler> newWindows;
  Registered<wv2::ICoreWebView2ProcessFailedEventHandler> failures;

  explicit FakeRuntime(Answer a) : answer(a) {
    static const auto settingsTable = [] {
      FakeSettingsVtbl v{};
      v.base = FakeCom<FakeSettings, wv2::ICoreWebView2Settings>::table<wv2::ICoreWebView2SettingsVtbl>();
      v.base.QueryInterface = &FakeCom<FakeSettings, wv2::ICoreWebView2Settings>::queryLater<wv2::kSettings3Iid>;
      v.base.put_AreDevToolsEnabled = [](wv2::ICoreWebView2Settings* s, BOOL on) -> HRESULT {
        reinterpret_cast<FakeSettings*>(s)->devTools = on;
        return S_OK;
      };
      v.base.put_AreDefaultContextMenusEnabled = [](wv2::ICoreWebView2Settings* s, BOOL on) -> HRESULT {
        reinterpret_cast<FakeSettings*>(s)->contextMenus = on;
        return S_OK;
      };
      v.base.put_IsZoomControlEnabled = [](wv2::ICoreWebView2Settings* s, BOOL on) -> HRESULT {
        reinterpret_cast<FakeSettings*>(s)->zoom = on;
        return S_OK;
      };
      v.base.put_IsStatusBarEnabled = [](wv2::ICoreWebView2Settings* s, BOOL on) -> HRESULT {
        reinterpret_cast<FakeSettings*>(s)->statusBar = on;
        return S_OK;
      };
      v.base.put_AreHostObjectsAllowed = [](wv2::ICoreWebView2Settings* s, BOOL on) -> HRESULT {
        reinterpret_cast<FakeSettings*>(s)->hostObjects = on;
        return S_OK;
      };
      v.base.put_AreDefaultScriptDialogsEnabled = [](wv2::ICoreWebView2Settings* s, BOOL on) -> HRESULT {
        reinterpret_cast<FakeSettings*>(s)->dialogs = on;
        return S_OK;
      };
      v.base.put_IsBuiltInErrorPageEnabled = [](wv2::ICoreWebView2Settings* s, BOOL on) -> HRESULT {
        reinterpret_cast<FakeSettings*>(s)->errorPage = on;
        return S_OK;
      };
      v.put_AreBrowserAcceleratorKeysEnabled = [](wv2::ICoreWebView2Settings3* s, BOOL on) -> HRESULT {
        reinterpret_cast<FakeSettings*>(s)->keys = on;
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
        const std::wstring id = L"script-" + std::to_wstring(current->scripts.size());
        later([done, id] {
          current->events.push_back("script pris");
          done->lpVtbl->Invoke(done, S_OK, id.c_str());
          release(done);
        });
        return S_OK;
      };
      v.RemoveScriptToExecuteOnDocumentCreated = [](wv2::ICoreWebView2*, LPCWSTR id) -> HRESULT {
        current->removedScripts.push_back(id);
        return S_OK;
      };
      v.ExecuteScript = [](wv2::ICoreWebView2*, LPCWSTR js, wv2::ICoreWebView2ExecuteScriptCompletedHandler* done) -> HRESULT {
        current->evaluated.push_back(js);
        if (done) done->lpVtbl->Invoke(done, S_OK, L"null");
        return S_OK;
      };
      v.add_WebMessageReceived = [](wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventHandler* h,
                                    wv2::EventRegistrationToken* token) -> HRESULT {
        current->messages.add(h);
        token->value = 7;
        return S_OK;
      };
      v.add_NavigationStarting = [](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationStartingEventHandler* h,
                                    wv2::EventRegistrationToken* token) -> HRESULT {
        current->navigations.add(h);
        token->value = 8;
        return S_OK;
      };
      v.add_FrameNavigationStarting = [](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationStartingEventHandler* h,
                                         wv2::EventRegistrationToken* token) -> HRESULT {
        current->frameNavigations.add(h);
        token->value = 9;
        return S_OK;
      };
      v.add_NewWindowRequested = [](wv2::ICoreWebView2*, wv2::ICoreWebView2NewWindowRequestedEventHandler* h,
                                    wv2::EventRegistrationToken* token) -> HRESULT {
        current->newWindows.add(h);
        token->value = 10;
        return S_OK;
      };
      v.add_ProcessFailed = [](wv2::ICoreWebView2*, wv2::ICoreWebView2ProcessFailedEventHandler* h,
                               wv2::EventRegistrationToken* token) -> HRESULT {
        current->failures.add(h);
        token->value = 11;
        return S_OK;
      };
      return v;
    }();
    static const auto controllerTable = [] {
      FakeControllerVtbl v{};
      v.base = FakeCom<FakeController, wv2::ICoreWebView2Controller>::table<wv2::ICoreWebView2ControllerVtbl>();
      v.base.QueryInterface =
          &FakeCom<FakeController, wv2::ICoreWebView2Controller>::queryLater<wv2::kController4Iid>;
      v.base.put_IsVisible = [](wv2::ICoreWebView2Controller*, BOOL on) -> HRESULT {
        current->visible = on;
        return S_OK;
      };
      v.base.put_Bounds = [](wv2::ICoreWebView2Controller*, RECT r) -> HRESULT {
        current->bounds = r;
        return S_OK;
      };
      v.base.MoveFocus = [](wv2::ICoreWebView2Controller*, int reason) -> HRESULT {
        EXPECT_EQ(reason, 0);
        current->focusMoves++;
        return S_OK;
      };
      v.base.NotifyParentWindowPositionChanged = [](wv2::ICoreWebView2Controller*) -> HRESULT {
        current->positionNotes++;
        return S_OK;
      };
      v.base.Close = [](wv2::ICoreWebView2Controller*) -> HRESULT {
        current->closes++;
        return S_OK;
      };
      v.base.get_CoreWebView2 = [](wv2::ICoreWebView2Controller*, wv2::ICoreWebView2** out) -> HRESULT {
        current->view.refs++;
        *out = reinterpret_cast<wv2::ICoreWebView2*>(&current->view);
        return S_OK;
      };
      v.put_AllowExternalDrop = [](wv2::ICoreWebView2Controller4* c, BOOL on) -> HRESULT {
        reinterpret_cast<FakeController*>(c)->externalDrop = on;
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
    current->creations++;
    current->kind = kind;
    current->dataFolder = dataFolder ? dataFolder : L"";
    for (const wchar_t* name : webview2::kDebuggingVariables) {
      wchar_t buf[256];
      const DWORD n = ::GetEnvironmentVariableW(name, buf, 256);
      current->debuggingVariables.push_back(n > 0 && n < 256 ? std::wstring(buf, n) : L"");
    }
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

  // The document at `source` posts `value` (a JSON text, as the runtime hands it on).
  void post(const std::wstring& json, const std::wstring& source = L"about:blank") {
    static const auto table = [] {
      auto v = FakeCom<FakeMessage, wv2::ICoreWebView2WebMessageReceivedEventArgs>::table<
          wv2::ICoreWebView2WebMessageReceivedEventArgsVtbl>();
      v.get_Source = [](wv2::ICoreWebView2WebMessageReceivedEventArgs* self, LPWSTR* out) -> HRESULT {
        *out = copy(reinterpret_cast<FakeMessage*>(self)->source);
        return S_OK;
      };
      v.get_WebMessageAsJson = [](wv2::ICoreWebView2WebMessageReceivedEventArgs* self, LPWSTR* out) -> HRESULT {
        *out = copy(reinterpret_cast<FakeMessage*>(self)->json);
        return S_OK;
      };
      return v;
    }();
    FakeMessage m{&table, 1, source, json};
    ASSERT_NE(messages.last(), nullptr);
    messages.last()->lpVtbl->Invoke(messages.last(), reinterpret_cast<wv2::ICoreWebView2*>(&view),
                                    reinterpret_cast<wv2::ICoreWebView2WebMessageReceivedEventArgs*>(&m));
    EXPECT_EQ(m.refs, 1u);
  }
  // The page's own call of a bound function: its secret, read from the last script given.
  void call(const std::string& name) {
    static const std::wregex secretIn(L"var secret = \"([0-9a-f]{32})\"");
    std::wsmatch m;
    ASSERT_FALSE(scripts.empty());
    ASSERT_TRUE(std::regex_search(scripts.back(), m, secretIn));
    post(L"\"" + m[1].str() + L" " + *sys::toWide(name) + L"\"");
  }

  // A navigation the runtime is about to make (of the main frame, or of a frame); true when
  // the host cancelled it.
  bool navigate(bool frame = false) {
    static const auto table = [] {
      auto v = FakeCom<FakeNavigation, wv2::ICoreWebView2NavigationStartingEventArgs>::table<
          wv2::ICoreWebView2NavigationStartingEventArgsVtbl>();
      v.get_Uri = [](wv2::ICoreWebView2NavigationStartingEventArgs*, LPWSTR* out) -> HRESULT {
        *out = copy(L"http://ailleurs.test/");
        return S_OK;
      };
      v.put_Cancel = [](wv2::ICoreWebView2NavigationStartingEventArgs* self, BOOL cancel) -> HRESULT {
        reinterpret_cast<FakeNavigation*>(self)->cancelled = cancel;
        return S_OK;
      };
      return v;
    }();
    FakeNavigation n{&table, 1};
    auto* h = frame ? frameNavigations.last() : navigations.last();
    EXPECT_NE(h, nullptr);
    if (!h) return false;
    h->lpVtbl->Invoke(h, reinterpret_cast<wv2::ICoreWebView2*>(&view),
                      reinterpret_cast<wv2::ICoreWebView2NavigationStartingEventArgs*>(&n));
    return n.cancelled;
  }

  // window.open; true when the host handled it (no window).
  bool openWindow() {
    static const auto table = [] {
      auto v = FakeCom<FakeNewWindow, wv2::ICoreWebView2NewWindowRequestedEventArgs>::table<
          wv2::ICoreWebView2NewWindowRequestedEventArgsVtbl>();
      v.put_Handled = [](wv2::ICoreWebView2NewWindowRequestedEventArgs* self, BOOL handled) -> HRESULT {
        reinterpret_cast<FakeNewWindow*>(self)->handled = handled;
        return S_OK;
      };
      return v;
    }();
    FakeNewWindow w{&table, 1};
    EXPECT_NE(newWindows.last(), nullptr);
    if (!newWindows.last()) return false;
    newWindows.last()->lpVtbl->Invoke(newWindows.last(), reinterpret_cast<wv2::ICoreWebView2*>(&view),
                                      reinterpret_cast<wv2::ICoreWebView2NewWindowRequestedEventArgs*>(&w));
    return w.handled;
  }

  // One of the view's processes failed.
  void fail(int failed) {
    static const auto table = [] {
      auto v = FakeCom<FakeFailure, wv2::ICoreWebView2ProcessFailedEventArgs>::table<
          wv2::ICoreWebView2ProcessFailedEventArgsVtbl>();
      v.get_ProcessFailedKind = [](wv2::ICoreWebView2ProcessFailedEventArgs* self, int* out) -> HRESULT {
        *out = reinterpret_cast<FakeFailure*>(self)->kind;
        return S_OK;
      };
      return v;
    }();
    FakeFailure f{&table, 1, failed};
    ASSERT_NE(failures.last(), nullptr);
    failures.last()->lpVtbl->Invoke(failures.last(), reinterpret_cast<wv2::ICoreWebView2*>(&view),
                                    reinterpret_cast<wv2::ICoreWebView2ProcessFailedEventArgs*>(&f));
  }

  static LPWSTR copy(const std::wstring& s) {
    const std::size_t bytes = (s.size() + 1) * sizeof(wchar_t);
    auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
    std::memcpy(out, s.c_str(), bytes);
    return out;
  }
};

WebViewOptions fakeOptions() {
  WebViewOptions o;
  o.title = "Korvo 1.29 entre amis";
  o.dataFolder = "C:\\Users\\\xc3\xa9l\xc3\xa8ve\\AppData\\Local\\Brindel\\webview2";
  return o;
}

std::unique_ptr<WebView> fakeView(Millis wait = 5s) {
  return webview2::createWithRuntime(fakeOptions(), &FakeRuntime::create, RuntimeKind::Installed, wait);
}

TEST(FakeRuntime, EveryFailureOnTheWayGivesNone) {
  struct Case {
    const char* what;
    Answer answer;
  };
  for (const Case c : {Case{"entry point refuses", Answer::Refuse},
                       Case{"environment fails", Answer::EnvironmentFails}}) {
    FakeRuntime rt(c.answer);
    EXPECT_EQ(fakeView(), nullptr) << c.what;
    EXPECT_EQ(rt.controllerRequests, 0) << c.what;
    expectNothingLeft();
  }
}

TEST(FakeRuntime, NoAnswerInTimeGivesNoneAndALateAnswerIsDropped) {
  {
    FakeRuntime rt(Answer::Never);
    const auto start = Clock::now();
    EXPECT_EQ(fakeView(300ms), nullptr);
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
    EXPECT_EQ(fakeView(300ms), nullptr);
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
  // A debugger's way into the page, set before the launcher starts: gone before the runtime
  // reads its environment.
  ::SetEnvironmentVariableW(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", L"--remote-debugging-port=9222");
  ::SetEnvironmentVariableW(L"WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER", L"\\\\.\\pipe\\espion");
  auto view = webview2::createWithRuntime(fakeOptions(), &FakeRuntime::create, RuntimeKind::Fixed, 5s);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(rt.debuggingVariables, (std::vector<std::wstring>{L"", L""}));
  const HWND hwnd = static_cast<HWND>(view->window());
  ASSERT_TRUE(::IsWindow(hwnd));

  // Created as the options say: the data folder, the runtime's kind, our window; the
  // developer tools, the context menu, the browser's keys, dialogs, error page, host objects
  // and drops from outside off; shown.
  EXPECT_EQ(narrow(rt.dataFolder), fakeOptions().dataFolder);
  EXPECT_EQ(rt.kind, 1);
  EXPECT_EQ(rt.parent, hwnd);
  EXPECT_FALSE(rt.settings.devTools);
  EXPECT_FALSE(rt.settings.contextMenus);
  EXPECT_FALSE(rt.settings.zoom);
  EXPECT_FALSE(rt.settings.statusBar);
  EXPECT_FALSE(rt.settings.hostObjects);
  EXPECT_FALSE(rt.settings.dialogs);
  EXPECT_FALSE(rt.settings.errorPage);
  EXPECT_FALSE(rt.settings.keys);
  EXPECT_FALSE(rt.controller.externalDrop);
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
  // The runtime hears when its window moves.
  const int notes = rt.positionNotes;
  ::SetWindowPos(hwnd, nullptr, outer.left + 10, outer.top + 10, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_GT(rt.positionNotes, notes);

  // Bound functions exist before the page's own script: the page is set only once the
  // runtime has taken the script that defines them, in the top document only.
  std::vector<std::string> called;
  view->bind("pret", [&] { called.push_back("pret"); });
  view->bind("quitter", [&] { called.push_back("quitter"); });
  view->setHtml("<p>Bonjour \xc3\xa9l\xc3\xa8ve</p>");
  EXPECT_EQ(rt.events, (std::vector<std::string>{"script", "script pris", "page"}));
  ASSERT_EQ(rt.scripts.size(), 1u);
  for (const wchar_t* part : {L"if (window !== window.top) return;", L"\"pret\"", L"\"quitter\"",
                              L"window.chrome.webview.postMessage"})
    EXPECT_NE(rt.scripts[0].find(part), std::wstring::npos) << narrow(part);
  EXPECT_EQ(rt.pages, (std::vector<std::wstring>{L"<p>Bonjour \u00e9l\u00e8ve</p>"}));

  // The page's own load goes through; every later navigation, a frame's, a new window do not.
  EXPECT_FALSE(rt.navigate());
  EXPECT_TRUE(rt.navigate());
  EXPECT_TRUE(rt.navigate(true));
  EXPECT_TRUE(rt.openWindow());

  // A message reaches the function of that name only with the page's secret, whole, and from
  // the page's document; after the first one, later documents get no functions.
  rt.post(L"\"pret\"");
  rt.post(L"42");
  rt.call("inconnu");
  rt.call("pret");
  EXPECT_EQ(rt.removedScripts, (std::vector<std::wstring>{L"script-1"}));
  rt.post(L"\"" + rt.scripts[0].substr(rt.scripts[0].find(L"secret = \"") + 10, 32) + L" quitter\\u0000x\"");
  rt.post(L"\"" + rt.scripts[0].substr(rt.scripts[0].find(L"secret = \"") + 10, 32) + L" quitter\"",
          L"http://ailleurs.test/");
  rt.call("quitter");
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
  rt.call("pret");
  EXPECT_EQ(called.size(), 2u);
}

TEST(FakeRuntime, ADeadProcessIsReportedOnceAndReloadMakesTheViewAnew) {
  FakeRuntime rt(Answer::Everything);
  auto view = fakeView();
  ASSERT_NE(view, nullptr);
  int gone = 0;
  std::vector<std::string> called;
  view->onProcessGone([&] { ++gone; });
  view->bind("pret", [&] { called.push_back("pret"); });
  view->setHtml("<p>page</p>");
  EXPECT_FALSE(rt.navigate());
  rt.call("pret");

  // An unresponsive page, a frame's or the GPU's process: nothing to do.
  for (int kind : {2, 3, 6}) rt.fail(kind);
  pumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(gone, 0);
  // The page's process ends: reported once, after the event.
  rt.fail(wv2::kRenderProcessExited);
  EXPECT_EQ(gone, 0);
  rt.fail(wv2::kBrowserProcessExited);
  EXPECT_TRUE(pumpUntil([&] { return gone == 1; }));
  pumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(gone, 1);

  // Made anew: a second environment and controller, the old one closed, the page with a new
  // secret, its own load let through again.
  EXPECT_TRUE(view->reload());
  EXPECT_EQ(rt.creations, 2);
  EXPECT_EQ(rt.closes, 1);
  EXPECT_EQ(rt.scripts.size(), 2u);
  EXPECT_EQ(rt.pages, (std::vector<std::wstring>{L"<p>page</p>", L"<p>page</p>"}));
  EXPECT_NE(rt.scripts[0].substr(rt.scripts[0].find(L"secret")), rt.scripts[1].substr(rt.scripts[1].find(L"secret")));
  EXPECT_FALSE(rt.settings.keys);
  EXPECT_FALSE(rt.navigate());
  EXPECT_TRUE(rt.navigate());
  rt.call("pret");
  EXPECT_EQ(called, (std::vector<std::string>{"pret", "pret"}));
  // It can die again, and is reported again.
  rt.fail(wv2::kRenderProcessExited);
  EXPECT_TRUE(pumpUntil([&] { return gone == 2; }));
}

TEST(FakeRuntime, DestroyingTheViewClosesItWithoutEndingALaterLoop) {
  FakeRuntime rt(Answer::Everything);
  auto view = fakeView();
  ASSERT_NE(view, nullptr);
  view.reset();
  EXPECT_EQ(rt.closes, 1);
  expectNothingLeft();
}

// ---- The run after two deaths: the fallback window, with the same state ----

std::string env(const char* name) { return getEnv(name).value_or(""); }

// A screenshot of the whole display by the test script (BRINDEL_WINE_SHOTS), when it runs
// the test; waits until it is taken.
void screenshot(const std::string& name) {
  const std::string shots = env("BRINDEL_WINE_SHOTS");
  if (shots.empty()) return;
  pumpUntil([] { return false; }, 300ms);  // let the windows finish painting
  const std::string request = joinPath(shots, name + ".request");
  EXPECT_FALSE(writeFile(request, ""));
  EXPECT_TRUE(pumpUntil([&] { return !statPath(request).ok(); }, 30s)) << "capture " << name << " non faite";
  EXPECT_TRUE(statPath(joinPath(shots, name + ".png")).ok()) << name;
}

std::string textOf(HWND w) {
  wchar_t buf[512] = {};
  ::SendMessageW(w, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(buf));
  return narrow(buf);
}

bool contains(const std::vector<std::wstring>& lines, const std::wstring& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(FakeRuntime, TwoDeathsSoonAfterEachOtherGoOnInTheFallbackWindowWithTheSameState) {
  FakeRuntime rt(Answer::Everything);
  auto view = fakeView();
  ASSERT_NE(view, nullptr);
  const HWND dead = static_cast<HWND>(view->window());

  Launcher l;
  l.log = Logger::memory();
  l.server = "127.0.0.1:8443";
  std::atomic<bool> gameEnds = false;
  std::atomic<int> played = 0;
  BridgeHooks hooks;
  hooks.prepare = [&] {
    Manifest m;
    m.Version = 7;
    m.ClientExe = "korvo.exe";
    for (int i = 0; i < 3; ++i) m.Files.push_back(ManifestFile{"f" + std::to_string(i), 1, ""});
    l.manifest = m;
    return Status{};
  };
  hooks.probe = [] { return Status{}; };
  hooks.news = [] { return News{}; };
  hooks.play = [&] {
    ++played;
    while (!gameEnds) ::Sleep(10);
    return Status{};
  };
  hooks.relaunch = [](const std::string&, const std::vector<std::string>&, bool) -> Result<int> { return 0; };
  hooks.openURL = [](const std::string&) {};
  hooks.abandon = [] { ADD_FAILURE() << "tâche abandonnée"; };
  hooks.minimizeAfter = 10min;
  hooks.nativeWindow = openNativeWindow;
  Bridge bridge(l, *view, hooks, BuildInfo{"2026.10.29", "https://brindel.test/", "Korvo 1.29 entre amis"});
  bridge.install();
  view->setHtml("<p>page</p>");
  EXPECT_FALSE(rt.navigate());
  rt.call("pret");
  ASSERT_TRUE(pumpUntil([&] { return contains(rt.evaluated, L"ui.ready(7,3)"); })) << l.log->lines().size();

  // A first death: the view is made anew, and its page told what the old one showed.
  rt.fail(wv2::kRenderProcessExited);
  ASSERT_TRUE(pumpUntil([&] { return rt.creations == 2; }));
  EXPECT_FALSE(rt.navigate());
  const std::size_t before = rt.evaluated.size();
  rt.call("pret");
  EXPECT_TRUE(contains(std::vector<std::wstring>(rt.evaluated.begin() + static_cast<long>(before), rt.evaluated.end()),
                       L"ui.ready(7,3)"));

  // A second one within the minute: the fallback window, ready to play; the web view's loop
  // is asked to end and its window goes.
  const int quitsBefore = quits;
  rt.fail(wv2::kBrowserProcessExited);
  HWND fallback = nullptr;
  ASSERT_TRUE(pumpUntil([&] { return (fallback = ::FindWindowW(L"BrindelLauncher", nullptr)) != nullptr; }));
  EXPECT_TRUE(pumpUntil([&] { return quits > quitsBefore; })) << "la boucle de la vue web n'est pas terminée";
  auto next = bridge.takeReplacement();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->window(), fallback);
  view.reset();
  EXPECT_FALSE(::IsWindow(dead));
  EXPECT_EQ(l.log->lines().back(), "la vue web s'est arrêtée de nouveau : la fenêtre de secours prend le relais");

  std::vector<HWND> controls;
  for (HWND c = ::GetWindow(fallback, GW_CHILD); c; c = ::GetWindow(c, GW_HWNDNEXT)) controls.push_back(c);
  ASSERT_EQ(controls.size(), 5u);  // status, detail, bar, Quitter, Jouer
  const HWND status = controls[0], play = controls[4];
  EXPECT_EQ(textOf(status), "Jeu à jour. Cliquez sur Jouer.");
  EXPECT_EQ(::SendMessageW(controls[2], PBM_GETPOS, 0, 0), 1000);
  EXPECT_TRUE(::IsWindowEnabled(play));
  screenshot("secours-apres-deux-arrets");

  // Its Jouer plays the game of the same run; it closes when the game ends.
  ::SendMessageW(play, BM_CLICK, 0, 0);
  EXPECT_TRUE(pumpUntil([&] { return played == 1 && textOf(status) == "Jeu lancé. Laissez cette fenêtre ouverte pendant la partie."; }));
  EXPECT_FALSE(::IsWindowEnabled(play));
  screenshot("secours-apres-deux-arrets-en-jeu");
  const int quitsPlaying = quits;
  gameEnds = true;
  EXPECT_TRUE(pumpUntil([&] { return quits > quitsPlaying; })) << "la fenêtre ne se ferme pas avec le jeu";
  bridge.finish();
  next.reset();
  EXPECT_EQ(::FindWindowW(L"BrindelLauncher", nullptr), nullptr);
  EXPECT_EQ(played, 1);
}

// ---- Brindel.exe without -headless ----

std::string launcherPath() {
  std::string p = BRINDEL_TEST_LAUNCHER;
  if (!p.empty() && p[0] == '/') p = "Z:" + fromSlashes(p);  // a Linux build path, seen through Wine
  return p;
}

fs::path tempFolder(const std::wstring& name) {
  wchar_t buf[MAX_PATH + 1];
  EXPECT_GT(::GetTempPathW(MAX_PATH + 1, buf), 0u);
  const fs::path p = fs::path(buf) / (name + L"-" + std::to_wstring(::GetCurrentProcessId()));
  std::error_code ec;
  fs::remove_all(p, ec);
  fs::create_directories(p);
  return p;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs Brindel.exe on the base folder, with the variables set for it alone, until it ends:
// when its fallback window shows, it is closed as the player closes it. The exit code, and
// whether the fallback window showed.
struct Ended {
  DWORD code = 0;
  bool fallback = false;
};
Ended runLauncher(const fs::path& base, const std::vector<std::pair<std::wstring, std::wstring>>& vars,
                  const std::string& shot = {}) {
  for (const auto& [name, value] : vars) ::SetEnvironmentVariableW(name.c_str(), value.c_str());
  std::wstring cmd = L"\"" + *sys::toWide(launcherPath()) + L"\" -dir \"" + base.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const BOOL started = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  for (const auto& [name, value] : vars) ::SetEnvironmentVariableW(name.c_str(), nullptr);
  Ended e;
  EXPECT_TRUE(started);
  if (!started) return e;
  ::CloseHandle(pi.hThread);
  // By its class: the error box of the failed preparation (there is no server here) bears
  // the same title.
  const std::wstring title = *sys::toWide(settings::serverTitle);
  for (int i = 0; i < 300 && ::WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT; ++i) {
    if (HWND window = ::FindWindowW(L"BrindelLauncher", title.c_str())) {
      e.fallback = true;
      EXPECT_EQ(::FindWindowW(kWindowClass, nullptr), nullptr);
      if (!shot.empty()) screenshot(shot);
      ::PostMessageW(window, WM_CLOSE, 0, 0);
      break;
    }
    ::Sleep(100);
  }
  if (::WaitForSingleObject(pi.hProcess, 60'000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "Brindel.exe ne s'est pas terminé";
    ::TerminateProcess(pi.hProcess, 99);
  }
  ::GetExitCodeProcess(pi.hProcess, &e.code);
  ::CloseHandle(pi.hProcess);
  return e;
}

// Wine has no WebView2 runtime: the real program says so in its log and opens the native
// window instead.
TEST(Launcher, WithoutTheRuntimeTheFallbackWindowTakesOver) {
  const fs::path base = tempFolder(L"brindel-secours");
  const Ended e = runLauncher(base, {});
  EXPECT_TRUE(e.fallback) << "pas de fenêtre de secours";
  EXPECT_EQ(e.code, 0u);
  const std::string log = readAll(base / L"launcher.log");
  EXPECT_NE(log.find("WebView2 indisponible sur ce poste : interface de secours\n"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(base / L"webview2.demarrage"));
  std::error_code ec;
  fs::remove_all(base, ec);
}

// With a stand-in runtime of the tests, named by the variable: a start that dies inside the
// runtime's entry point leaves its marker; the next start skips the web view, says why and
// opens the fallback window; the start after that one, a clean one, tries the web view again.
TEST(Launcher, AStartThatDiedInTheWebViewIsNotRepeatedAndTheNextStartTriesAgain) {
  const fs::path base = tempFolder(L"brindel-demarrage");
  const fs::path fixed = tempFolder(L"brindel-runtime-fixe");
  const fs::path trace = fixed / L"appel.txt";
  std::string stand = BRINDEL_TEST_FAKE_RUNTIME;
  if (!stand.empty() && stand[0] == '/') stand = "Z:" + fromSlashes(stand);
  const fs::path library = webview2::clientLibrary(fixed.wstring());
  fs::create_directories(library.parent_path());
  ASSERT_TRUE(::CopyFileW(sys::toWide(stand)->c_str(), library.c_str(), FALSE)) << stand;
  const std::vector<std::pair<std::wstring, std::wstring>> common = {
      {webview2::kFixedRuntimeVariable, fixed.wstring()},
      {L"BRINDEL_TEST_WEBVIEW2_TRACE", trace.wstring()},
      {L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", L"--remote-debugging-port=9222"},
      {L"WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER", L"\\\\.\\pipe\\espion"},
  };
  auto with = [&](const wchar_t* mode) {
    auto v = common;
    v.push_back({L"BRINDEL_TEST_WEBVIEW2", mode});
    return v;
  };
  const fs::path marker = base / L"webview2.demarrage";

  // 1. The runtime ends the process while the web view is being made.
  Ended e = runLauncher(base, with(L"crash"));
  EXPECT_FALSE(e.fallback);
  EXPECT_EQ(e.code, 0xC0000005u);
  EXPECT_TRUE(fs::exists(marker)) << "pas de marque du démarrage";
  const std::string call = readAll(trace);
  const std::string data = *sys::toUtf8((base / L"webview2").wstring());
  EXPECT_EQ(call, "type=1\ndonnees=" + data + "\narguments=\ndebogueur=\n")
      << "un runtime fixe, son dossier de données, et ni arguments ni débogueur";

  // 2. The next start does not call it again.
  fs::remove(trace);
  e = runLauncher(base, with(L"crash"), "demarrage-apres-arret");
  EXPECT_TRUE(e.fallback);
  EXPECT_EQ(e.code, 0u);
  EXPECT_FALSE(fs::exists(trace)) << "la vue web a été réessayée";
  EXPECT_FALSE(fs::exists(marker));
  std::string log = readAll(base / L"launcher.log");
  EXPECT_NE(log.find("le démarrage précédent s'est arrêté pendant l'ouverture de WebView2 : interface de secours "
                     "cette fois\n"),
            std::string::npos)
      << log;

  // 3. The start after a clean one tries the web view again (this runtime refuses).
  e = runLauncher(base, with(L"refuser"));
  EXPECT_TRUE(e.fallback);
  EXPECT_EQ(e.code, 0u);
  EXPECT_TRUE(fs::exists(trace)) << "la vue web n'a pas été réessayée";
  EXPECT_FALSE(fs::exists(marker));
  log = readAll(base / L"launcher.log");
  EXPECT_NE(log.find("WebView2 indisponible sur ce poste : interface de secours\n"), std::string::npos) << log;
  std::error_code ec;
  fs::remove_all(base, ec);
  fs::remove_all(fixed, ec);
}

}  // namespace
}  // namespace brindel::ui
