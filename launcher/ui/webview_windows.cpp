// The web-view window on Windows: a top-level window of our own holding a WebView2
// controller, made through the installed runtime's own entry point rather than Microsoft's
// loader DLL. Window, registry and COM functions are bound by name (syscalls_windows.h).
#include "ui/webview_windows.h"

#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/com_windows.h"
#include "platform/syscalls_windows.h"
#include "ui/win32.h"

namespace brindel::ui {
namespace webview2 {

namespace {

bool isDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// "X:\..." with no "." or ".." component: a folder named by the registry is used as it is,
// so it must not climb out of itself nor depend on the working folder.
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

std::optional<Candidate> candidate(const RegistryEntry& entry) {
  const auto pv = parseVersion(entry.pv);
  if (!pv) return std::nullopt;
  if (!entry.location.empty()) {
    auto folder = withoutTrailingSeparators(entry.location) + L"\\" + entry.pv;
    if (!fullLocalPath(folder)) return std::nullopt;
    return Candidate{std::move(folder), *pv};
  }
  if (entry.ebWebView.empty()) return std::nullopt;
  auto folder = withoutTrailingSeparators(entry.ebWebView);
  if (!fullLocalPath(folder)) return std::nullopt;
  const auto version = parseVersion(std::wstring_view(folder).substr(folder.rfind(L'\\') + 1));
  if (!version) return std::nullopt;
  return Candidate{std::move(folder), *version};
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

std::optional<Runtime> chooseRuntime(const std::vector<RegistryEntry>& entries,
                                     const std::function<bool(const std::wstring&)>& fileExists) {
  std::optional<Runtime> best;
  for (const auto& entry : entries) {
    auto c = candidate(entry);
    if (!c || c->version < kMinimumRuntime || (best && c->version <= best->version)) continue;
    auto library = clientLibrary(c->folder);
    if (!fileExists(library)) continue;
    best = Runtime{std::move(library), c->version};
  }
  return best;
}

namespace {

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
  explicit operator bool() const { return key_ != nullptr; }

  // A REG_SZ value; empty when it is absent, of another type or unreasonably long.
  std::wstring text(const wchar_t* name) const {
    if (!key_) return {};
    DWORD size = 0;
    if (sys::RegGetValueW(key_, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS ||
        size < sizeof(wchar_t) || size > 65536)
      return {};
    std::wstring buf(size / sizeof(wchar_t), L'\0');
    if (sys::RegGetValueW(key_, nullptr, name, RRF_RT_REG_SZ, nullptr, buf.data(), &size) != ERROR_SUCCESS) return {};
    buf.resize(std::min<std::size_t>(buf.size(), size / sizeof(wchar_t)));
    if (const auto nul = buf.find(L'\0'); nul != std::wstring::npos) buf.resize(nul);
    return buf;
  }

 private:
  HKEY key_ = nullptr;
};

bool isFile(const std::wstring& path) {
  const DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

std::vector<RegistryEntry> readRegistry() {
  std::vector<RegistryEntry> out;
  const std::wstring clients = std::wstring(kClientsKey) + std::wstring(kClientId);
  const std::wstring state = std::wstring(kClientStateKey) + std::wstring(kClientId);
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
      RegKey key(root, clients, view);
      if (!key) continue;
      RegistryEntry e{key.text(L"pv"), key.text(L"location"), RegKey(root, state, view).text(L"EBWebView")};
      out.push_back(std::move(e));
    }
  }
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

// The window thread's private message: "run the dispatched closures".
constexpr UINT kDispatchMessage = WM_APP + 1;
constexpr GUID kIUnknown = wv2::iid("00000000-0000-0000-c000-000000000046");

// One reference to a COM interface, released once.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* adopted) : p_(adopted) {}
  static Ref retain(T* p) {
    if (p) p->lpVtbl->AddRef(p);
    return Ref(p);
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->lpVtbl->Release(p);
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** put() {
    reset();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// Calls a method through its slot: call(view, &Vtbl::NavigateToString, text).
template <typename T, typename M, typename... A>
HRESULT call(const Ref<T>& r, M method, A... args) {
  return (r.get()->lpVtbl->*method)(r.get(), args...);
}

// A handler that the runtime calls back: interface I, whose Invoke takes A...; the closure
// runs on the window thread. Reference-counted as COM wants, so that a late call after we
// gave up still finds it alive.
template <typename I, typename... A>
class Handler {
  using Vtbl = std::remove_const_t<std::remove_pointer_t<decltype(I::lpVtbl)>>;

 public:
  using Fn = std::function<HRESULT(A...)>;
  static Ref<I> create(std::string_view iid, Fn fn) {
    return Ref<I>(reinterpret_cast<I*>(new Handler(wv2::iid(iid), std::move(fn))));
  }

 private:
  Handler(GUID iid, Fn fn) : iid_(iid), fn_(std::move(fn)) {}
  static Handler* of(I* self) { return reinterpret_cast<Handler*>(self); }

  static HRESULT STDMETHODCALLTYPE queryInterface(I* self, REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (IsEqualGUID(riid, kIUnknown) || IsEqualGUID(riid, of(self)->iid_)) {
      addRef(self);
      *out = self;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE addRef(I* self) { return ++of(self)->refs_; }
  static ULONG STDMETHODCALLTYPE release(I* self) {
    const ULONG n = --of(self)->refs_;
    if (n == 0) delete of(self);
    return n;
  }
  static HRESULT STDMETHODCALLTYPE invoke(I* self, A... args) {
    try {
      return of(self)->fn_(args...);
    } catch (...) {
      return E_FAIL;  // nothing may unwind into the runtime
    }
  }

  static constexpr Vtbl kVtbl{&queryInterface, &addRef, &release, &invoke};
  const Vtbl* vtbl_ = &kVtbl;  // first: a Handler* is its I*
  std::atomic<ULONG> refs_{1};
  GUID iid_;
  Fn fn_;
};

using EnvironmentHandler = Handler<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                   wv2::ICoreWebView2Environment*>;
using ControllerHandler = Handler<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                  wv2::ICoreWebView2Controller*>;
using AddScriptHandler = Handler<wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>;
using ScriptResultHandler = Handler<wv2::ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>;
using MessageHandler = Handler<wv2::ICoreWebView2WebMessageReceivedEventHandler, wv2::ICoreWebView2*,
                               wv2::ICoreWebView2WebMessageReceivedEventArgs*>;

// Runs the thread's messages until done() or the deadline. False when the deadline passed
// or a quit request came; that request is posted again for the loop that owns it.
bool pumpUntil(const std::function<bool()>& done, Clock::time_point deadline) {
  for (;;) {
    MSG msg;
    while (!done() && sys::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        sys::PostQuitMessage(static_cast<int>(msg.wParam));
        return false;
      }
      sys::TranslateMessage(&msg);
      sys::DispatchMessageW(&msg);
    }
    if (done()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    sys::MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(std::min<long long>(left, 0x7fffffff)),
                                     QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
}

// What the asynchronous creation has reached; shared with the runtime's callbacks, which
// may come after we gave up.
struct Creation {
  bool done = false;
  bool abandoned = false;
  Ref<wv2::ICoreWebView2Controller> controller;
};

class WebView2Window final : public WebView {
 public:
  static std::unique_ptr<WebView> open(const WebViewOptions& options, CreateEnvironmentFn create, Millis wait) {
    std::unique_ptr<WebView2Window> w(new WebView2Window(options, wait));
    if (!w->makeWindow(options) || !w->makeView(options, create)) return nullptr;
    return w;
  }

  ~WebView2Window() override {
    *alive_ = nullptr;
    quitOnDestroy_ = false;  // a later loop of this thread must not see our quit
    closeView();
    if (hwnd_) sys::DestroyWindow(hwnd_);
  }

  void setSize(int width, int height, SizeHint hint) override {
    if (!hwnd_) return;
    auto style = static_cast<DWORD>(sys::GetWindowLongPtrW(hwnd_, GWL_STYLE));
    if (hint == SizeHint::Fixed)
      style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    else
      style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
    sys::SetWindowLongPtrW(hwnd_, GWL_STYLE, static_cast<LONG_PTR>(style));
    place(width, height);
  }

  void* window() const override { return target_; }

  void bind(const std::string& name, std::function<void()> fn) override {
    auto it = std::find_if(bindings_.begin(), bindings_.end(), [&](const auto& b) { return b.first == name; });
    if (it != bindings_.end()) {
      it->second = std::move(fn);
      return;
    }
    bindings_.emplace_back(name, std::move(fn));
    if (pageSet_) addBindingScript({name}, false);
  }

  void setHtml(const std::string& html) override {
    if (!view_) return;
    if (!pageSet_ && !bindings_.empty()) {
      std::vector<std::string> names;
      for (const auto& b : bindings_) names.push_back(b.first);
      addBindingScript(names, true);
    }
    pageSet_ = true;
    const auto text = utf16(html);
    (void)call(view_, &wv2::ICoreWebView2Vtbl::NavigateToString, text.c_str());
  }

  void run() override {
    MSG msg;
    while (sys::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      sys::TranslateMessage(&msg);
      sys::DispatchMessageW(&msg);
    }
  }

  void dispatch(std::function<void()> fn) override {
    {
      std::lock_guard lock(queueMutex_);
      queue_.push_back(std::move(fn));
    }
    sys::PostMessageW(target_, kDispatchMessage, 0, 0);
  }

  void eval(const std::string& js) override {
    if (!view_) return;
    const auto text = utf16(js);
    (void)call(view_, &wv2::ICoreWebView2Vtbl::ExecuteScript, text.c_str(), ignoreResult_.get());
  }

  void terminate() override { sys::PostQuitMessage(0); }

  void onCloseRequest(std::function<bool()> mayClose) override {
    mayClose_ = std::move(mayClose);
    if (previous_ || !hwnd_) return;
    previous_ = reinterpret_cast<WNDPROC>(
        sys::SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&closeInterceptor)));
  }

  void minimize() override {
    if (hwnd_) sys::ShowWindow(hwnd_, SW_SHOWMINNOACTIVE);
  }

  bool confirm(const std::string& text, const std::string& caption) override {
    return ui::confirm(hwnd_, text, caption);
  }

  void showError(const std::string& text, const std::string& caption) override {
    (void)ui::messageBox(target_, text, caption, MB_ICONERROR | MB_OK);
  }

 private:
  WebView2Window(const WebViewOptions& options, Millis wait)
      : wait_(wait), centred_(options.centred), autoFocus_(options.autoFocus) {}

  static WebView2Window* of(HWND h) { return reinterpret_cast<WebView2Window*>(sys::GetWindowLongPtrW(h, GWLP_USERDATA)); }

  static bool registerClass(HINSTANCE instance) {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [&] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = &windowProc;
      wc.hInstance = instance;
      wc.hCursor = sys::LoadCursorW(nullptr, IDC_ARROW);
      // Dark until the page paints, rather than a white flash.
      wc.hbrBackground = static_cast<HBRUSH>(sys::GetStockObject(BLACK_BRUSH));
      wc.lpszClassName = kWebViewWindowClass;
      ok = sys::RegisterClassExW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    });
    return ok;
  }

  bool makeWindow(const WebViewOptions& options) {
    const HINSTANCE instance = sys::GetModuleHandleW(nullptr);
    if (!registerClass(instance)) return false;
    hwnd_ = createWindow(kWebViewWindowClass, options.title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                         options.width, options.height, nullptr, 0, instance);
    if (!hwnd_) return false;
    target_ = hwnd_;
    sys::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    place(options.width, options.height);
    return true;
  }

  bool makeView(const WebViewOptions& options, CreateEnvironmentFn create) {
    std::wstring folder;
    if (!options.dataFolder.empty()) {
      auto w = sys::toWide(options.dataFolder);
      if (!w) return false;
      folder = std::move(*w);
    }
    auto state = std::make_shared<Creation>();
    const HWND parent = hwnd_;
    auto onController = [state](HRESULT hr, wv2::ICoreWebView2Controller* controller) -> HRESULT {
      if (state->abandoned) {
        if (controller) (void)controller->lpVtbl->Close(controller);
        return S_OK;
      }
      state->done = true;
      if (SUCCEEDED(hr)) state->controller = Ref<wv2::ICoreWebView2Controller>::retain(controller);
      return S_OK;
    };
    auto onEnvironment = [state, parent, onController](HRESULT hr, wv2::ICoreWebView2Environment* env) -> HRESULT {
      if (state->abandoned || state->done) return S_OK;
      if (FAILED(hr) || !env) {
        state->done = true;
        return S_OK;
      }
      auto handler = ControllerHandler::create(wv2::kControllerCompletedIid, onController);
      if (FAILED(env->lpVtbl->CreateCoreWebView2Controller(env, parent, handler.get()))) state->done = true;
      return S_OK;
    };

    const auto deadline = Clock::now() + wait_;
    auto handler = EnvironmentHandler::create(wv2::kEnvironmentCompletedIid, onEnvironment);
    const HRESULT hr = create(TRUE, 0, folder.empty() ? nullptr : folder.c_str(), nullptr, handler.get());
    handler.reset();
    const bool finished = SUCCEEDED(hr) && pumpUntil([&] { return state->done; }, deadline);
    if (!finished || !state->controller) {
      state->abandoned = true;
      return false;
    }
    controller_ = std::move(state->controller);

    if (FAILED(call(controller_, &wv2::ICoreWebView2ControllerVtbl::get_CoreWebView2, view_.put())) || !view_)
      return false;
    Ref<wv2::ICoreWebView2Settings> settings;
    if (FAILED(call(view_, &wv2::ICoreWebView2Vtbl::get_Settings, settings.put())) || !settings) return false;
    const BOOL debug = options.debug ? TRUE : FALSE;
    if (FAILED(call(settings, &wv2::ICoreWebView2SettingsVtbl::put_AreDevToolsEnabled, debug)) ||
        FAILED(call(settings, &wv2::ICoreWebView2SettingsVtbl::put_AreDefaultContextMenusEnabled, debug)))
      return false;
    // The page is laid out for its fixed window: no zooming it, no link preview bar.
    (void)call(settings, &wv2::ICoreWebView2SettingsVtbl::put_IsZoomControlEnabled, FALSE);
    (void)call(settings, &wv2::ICoreWebView2SettingsVtbl::put_IsStatusBarEnabled, FALSE);

    auto messages = MessageHandler::create(
        wv2::kWebMessageReceivedIid,
        [alive = alive_](wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
          if (*alive && args) (*alive)->onMessage(args);
          return S_OK;
        });
    wv2::EventRegistrationToken token{};
    if (FAILED(call(view_, &wv2::ICoreWebView2Vtbl::add_WebMessageReceived, messages.get(), &token))) return false;
    ignoreResult_ = ScriptResultHandler::create(wv2::kExecuteScriptCompletedIid, [](HRESULT, LPCWSTR) { return S_OK; });

    fitView();
    (void)call(controller_, &wv2::ICoreWebView2ControllerVtbl::put_IsVisible, TRUE);
    quitOnDestroy_ = true;
    sys::ShowWindow(hwnd_, SW_SHOW);
    sys::UpdateWindow(hwnd_);
    focusView();
    return true;
  }

  // Client area width × height, centred on the screen when asked.
  void place(int width, int height) {
    RECT r{0, 0, width, height};
    sys::AdjustWindowRect(&r, static_cast<DWORD>(sys::GetWindowLongPtrW(hwnd_, GWL_STYLE)), FALSE);
    const int w = r.right - r.left, h = r.bottom - r.top;
    UINT flags = SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED;
    int x = 0, y = 0;
    if (centred_) {
      x = std::max(0, (sys::GetSystemMetrics(SM_CXSCREEN) - w) / 2);
      y = std::max(0, (sys::GetSystemMetrics(SM_CYSCREEN) - h) / 2);
    } else {
      flags |= SWP_NOMOVE;
    }
    sys::SetWindowPos(hwnd_, nullptr, x, y, w, h, flags);
  }

  // Every page gets one function per name, posting its name to us; defined before the
  // page's own script. Before the first page we wait for the runtime to take the script, so
  // that the page cannot start without it.
  void addBindingScript(const std::vector<std::string>& names, bool waitForIt) {
    std::string js = "(function(){var post=function(n){return function(){window.chrome.webview.postMessage(n);};};";
    for (const auto& n : names) {
      const auto quoted = nlohmann::json(n).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      js += "window[" + quoted + "]=post(" + quoted + ");";
    }
    js += "})();";
    const auto text = utf16(js);
    auto added = std::make_shared<bool>(false);
    auto handler = AddScriptHandler::create(wv2::kAddScriptCompletedIid, [added](HRESULT, LPCWSTR) {
      *added = true;
      return S_OK;
    });
    if (FAILED(call(view_, &wv2::ICoreWebView2Vtbl::AddScriptToExecuteOnDocumentCreated, text.c_str(), handler.get())))
      return;
    if (waitForIt) (void)pumpUntil([&] { return *added; }, Clock::now() + wait_);
  }

  void onMessage(wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR text = nullptr;
    const HRESULT hr = args->lpVtbl->TryGetWebMessageAsString(args, &text);
    std::optional<std::string> name;
    if (SUCCEEDED(hr) && text) {
      if (auto u = sys::toUtf8(text)) name = std::move(*u);
    }
    if (text) sys::CoTaskMemFree(text);
    if (!name) return;
    for (const auto& [bound, fn] : bindings_) {
      if (bound != *name) continue;
      auto copy = fn;  // the function may bind again
      if (copy) copy();
      return;
    }
  }

  void fitView() {
    RECT r;
    if (controller_ && hwnd_ && sys::GetClientRect(hwnd_, &r))
      (void)call(controller_, &wv2::ICoreWebView2ControllerVtbl::put_Bounds, r);
  }

  void focusView() {
    if (controller_ && autoFocus_) (void)call(controller_, &wv2::ICoreWebView2ControllerVtbl::MoveFocus, wv2::kMoveFocusProgrammatic);
  }

  void closeView() {
    view_.reset();
    if (controller_) (void)call(controller_, &wv2::ICoreWebView2ControllerVtbl::Close);
    controller_.reset();
  }

  void drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(queueMutex_);
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        if (fn) fn();
      } catch (...) {
        // nothing may unwind through the window procedure
      }
    }
  }

  static LRESULT CALLBACK windowProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    WebView2Window* self = of(h);
    if (!self) return sys::DefWindowProcW(h, msg, wp, lp);
    switch (msg) {
      case WM_SIZE:
        self->fitView();
        break;
      case WM_ACTIVATE: {
        const LRESULT r = sys::DefWindowProcW(h, msg, wp, lp);
        if (LOWORD(wp) != WA_INACTIVE) self->focusView();
        return r;
      }
      case WM_SETFOCUS:
        self->focusView();
        return 0;
      case kDispatchMessage:
        self->drain();
        return 0;
      case WM_DESTROY:
        self->closeView();
        if (self->quitOnDestroy_) sys::PostQuitMessage(0);
        return 0;
      case WM_NCDESTROY:
        sys::SetWindowLongPtrW(h, GWLP_USERDATA, 0);
        self->hwnd_ = nullptr;
        break;
      default:
        break;
    }
    return sys::DefWindowProcW(h, msg, wp, lp);
  }

  // The subclass: a close request asks first; everything goes on to the procedure it replaced.
  static LRESULT CALLBACK closeInterceptor(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    WebView2Window* self = of(h);
    if (!self || !self->previous_) return sys::DefWindowProcW(h, msg, wp, lp);
    if (msg == WM_CLOSE && self->mayClose_) {
      auto ask = self->mayClose_;
      if (!ask()) return 0;
    }
    return sys::CallWindowProcW(self->previous_, h, msg, wp, lp);
  }

  // Declared first, destroyed last: COM outlives every reference below.
  sys::ComScope com_;
  const Millis wait_;
  const bool centred_, autoFocus_;
  HWND hwnd_ = nullptr;    // null once the window is destroyed (window thread only)
  HWND target_ = nullptr;  // set once: where other threads post
  bool quitOnDestroy_ = false;
  bool pageSet_ = false;
  std::shared_ptr<WebView2Window*> alive_ = std::make_shared<WebView2Window*>(this);
  Ref<wv2::ICoreWebView2Controller> controller_;
  Ref<wv2::ICoreWebView2> view_;
  Ref<wv2::ICoreWebView2ExecuteScriptCompletedHandler> ignoreResult_;
  std::vector<std::pair<std::string, std::function<void()>>> bindings_;
  std::mutex queueMutex_;
  std::deque<std::function<void()>> queue_;
  WNDPROC previous_ = nullptr;
  std::function<bool()> mayClose_;
};

}  // namespace

std::unique_ptr<WebView> createWithRuntime(const WebViewOptions& options, CreateEnvironmentFn create, Millis wait) {
  if (!create) return nullptr;
  try {
    return WebView2Window::open(options, create, wait);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace webview2

std::unique_ptr<WebView> createWebView(const WebViewOptions& options) {
  try {
    const auto runtime = webview2::chooseRuntime(webview2::readRegistry(), webview2::isFile);
    if (!runtime) return nullptr;
    // By its full path; what it needs in turn comes from its own folder or the system's,
    // never from the program's folder, the working folder or PATH.
    HMODULE lib = ::LoadLibraryExW(runtime->library.c_str(), nullptr,
                                   LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!lib) return nullptr;
    auto create = reinterpret_cast<webview2::CreateEnvironmentFn>(
        reinterpret_cast<void*>(::GetProcAddress(lib, webview2::kEntryPoint)));
    if (!create) {
      ::FreeLibrary(lib);
      return nullptr;
    }
    // Once called, the library stays for the life of the process: the runtime may still
    // call back into it after a late answer.
    return webview2::createWithRuntime(options, create, kWebViewCreateWait);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace brindel::ui
