// The web-view window on Windows: a top-level window of our own holding a WebView2
// controller, made through the installed runtime's own entry point rather than Microsoft's
// loader DLL (the runtime is found in webview2_runtime_windows.cpp). Window, registry and COM
// functions are bound by name (syscalls_windows.h).
//
// Only the page loads: NavigationStarting lets through the one navigation that setHtml (or
// reload) starts and cancels every other, a frame's navigation included; NewWindowRequested is
// handled without a window; drops from outside, the browser's keys, host objects, script
// dialogs and the built-in error page are off; a bound function runs only for a message of the
// page's own top document (ui/webview_bindings.h). A dying browser or page process is
// reported to onProcessGone; reload() then makes the environment and the controller anew.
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
#include "ui/webview_bindings.h"
#include "ui/win32.h"

namespace brindel::ui {
namespace webview2 {

namespace {

using Clock = std::chrono::steady_clock;

// The window thread's private message: "run the dispatched closures".
constexpr UINT kDispatchMessage = WM_APP + 1;
constexpr GUID kIUnknown = wv2::iid("00000000-0000-0000-c000-000000000046");

void clearDebuggingVariables() {
  for (const wchar_t* name : kDebuggingVariables) (void)::SetEnvironmentVariableW(name, nullptr);
}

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

  // The same object as a later version of its interface, when the runtime has it.
  template <typename U>
  Ref<U> as(std::string_view iidText) const {
    Ref<U> out;
    const GUID iid = wv2::iid(iidText);
    if (p_ && FAILED(p_->lpVtbl->QueryInterface(p_, iid, reinterpret_cast<void**>(out.put())))) out.reset();
    return out;
  }

 private:
  T* p_ = nullptr;
};

// Calls a method through its slot: call(view, &Vtbl::NavigateToString, text).
template <typename T, typename M, typename... A>
HRESULT call(const Ref<T>& r, M method, A... args) {
  return (r.get()->lpVtbl->*method)(r.get(), args...);
}

// A string the runtime returns, freed with CoTaskMemFree; empty when the call failed.
template <typename T, typename M>
std::wstring taken(T* self, M method) {
  LPWSTR text = nullptr;
  std::wstring out;
  if (SUCCEEDED((self->lpVtbl->*method)(self, &text)) && text) out = text;
  if (text) sys::CoTaskMemFree(text);
  return out;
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
using NavigationHandler = Handler<wv2::ICoreWebView2NavigationStartingEventHandler, wv2::ICoreWebView2*,
                                  wv2::ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowHandler = Handler<wv2::ICoreWebView2NewWindowRequestedEventHandler, wv2::ICoreWebView2*,
                                 wv2::ICoreWebView2NewWindowRequestedEventArgs*>;
using ProcessFailedHandler = Handler<wv2::ICoreWebView2ProcessFailedEventHandler, wv2::ICoreWebView2*,
                                     wv2::ICoreWebView2ProcessFailedEventArgs*>;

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
  static std::unique_ptr<WebView> open(const WebViewOptions& options, CreateEnvironmentFn create, RuntimeKind kind,
                                       Millis wait) {
    std::unique_ptr<WebView2Window> w(new WebView2Window(options, create, kind, wait));
    if (!w->makeWindow(options) || !w->makeView()) return nullptr;
    return w;
  }

  ~WebView2Window() override {
    life_->window = nullptr;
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

  void bind(const std::string& name, std::function<void()> fn) override { bindings_.bind(name, std::move(fn)); }

  void setHtml(const std::string& html) override {
    html_ = html;
    loadPage();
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

  void onProcessGone(std::function<void()> fn) override { processGone_ = std::move(fn); }

  bool reload() override {
    if (!hwnd_ || html_.empty()) return false;
    closeView();
    if (!makeView()) return false;
    loadPage();
    return true;
  }

  void showNotice(const std::string& text) override {
    if (!hwnd_) return;
    closeView();
    RECT r{};
    sys::GetClientRect(hwnd_, &r);
    notice_ = createWindow(L"STATIC", text, WS_CHILD | WS_VISIBLE | SS_CENTER, 40, r.bottom / 2 - 40,
                           r.right - 80, 120, hwnd_, 0, sys::GetModuleHandleW(nullptr));
    if (notice_)
      (void)sys::SendMessageW(notice_, WM_SETFONT, reinterpret_cast<WPARAM>(sys::GetStockObject(DEFAULT_GUI_FONT)), TRUE);
  }

 private:
  // What the runtime's callbacks reach: the window while it lives, and which of its views
  // they were registered for (a late event of a closed view is dropped).
  struct Life {
    WebView2Window* window;
    int view = 0;
  };

  WebView2Window(const WebViewOptions& options, CreateEnvironmentFn create, RuntimeKind kind, Millis wait)
      : wait_(wait), create_(create), kind_(kind), centred_(options.centred), autoFocus_(options.autoFocus),
        debug_(options.debug), dataFolder_(options.dataFolder) {}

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

  // The environment and the controller, their settings and events, the view shown.
  bool makeView() {
    std::wstring folder;
    if (!dataFolder_.empty()) {
      auto w = sys::toWide(dataFolder_);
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

    clearDebuggingVariables();
    const auto deadline = Clock::now() + wait_;
    auto handler = EnvironmentHandler::create(wv2::kEnvironmentCompletedIid, onEnvironment);
    const HRESULT hr = create_(TRUE, static_cast<int>(kind_), folder.empty() ? nullptr : folder.c_str(), nullptr,
                               handler.get());
    handler.reset();
    const bool finished = SUCCEEDED(hr) && pumpUntil([&] { return state->done; }, deadline);
    if (!finished || !state->controller) {
      state->abandoned = true;
      return false;
    }
    controller_ = std::move(state->controller);
    life_->view = ++views_;

    if (FAILED(call(controller_, &wv2::ICoreWebView2ControllerVtbl::get_CoreWebView2, view_.put())) || !view_)
      return false;
    if (!applySettings() || !listen()) return false;
    ignoreResult_ = ScriptResultHandler::create(wv2::kExecuteScriptCompletedIid, [](HRESULT, LPCWSTR) { return S_OK; });

    // Nothing dropped from outside reaches the page (a link or a file would be a navigation).
    if (auto c4 = controller_.as<wv2::ICoreWebView2Controller4>(wv2::kController4Iid))
      (void)call(c4, &wv2::ICoreWebView2Controller4Vtbl::put_AllowExternalDrop, FALSE);
    fitView();
    (void)call(controller_, &wv2::ICoreWebView2ControllerVtbl::put_IsVisible, TRUE);
    quitOnDestroy_ = true;
    sys::ShowWindow(hwnd_, SW_SHOW);
    sys::UpdateWindow(hwnd_);
    focusView();
    return true;
  }

  bool applySettings() {
    Ref<wv2::ICoreWebView2Settings> settings;
    if (FAILED(call(view_, &wv2::ICoreWebView2Vtbl::get_Settings, settings.put())) || !settings) return false;
    const BOOL debug = debug_ ? TRUE : FALSE;
    if (FAILED(call(settings, &wv2::ICoreWebView2SettingsVtbl::put_AreDevToolsEnabled, debug)) ||
        FAILED(call(settings, &wv2::ICoreWebView2SettingsVtbl::put_AreDefaultContextMenusEnabled, debug)) ||
        FAILED(call(settings, &wv2::ICoreWebView2SettingsVtbl::put_AreHostObjectsAllowed, FALSE)))
      return false;
    // The page is laid out for its fixed window and shows no dialog or error page of the
    // browser's own: no zooming it, no link preview bar.
    (void)call(settings, &wv2::ICoreWebView2SettingsVtbl::put_AreDefaultScriptDialogsEnabled, FALSE);
    (void)call(settings, &wv2::ICoreWebView2SettingsVtbl::put_IsBuiltInErrorPageEnabled, FALSE);
    (void)call(settings, &wv2::ICoreWebView2SettingsVtbl::put_IsZoomControlEnabled, FALSE);
    (void)call(settings, &wv2::ICoreWebView2SettingsVtbl::put_IsStatusBarEnabled, FALSE);
    // Reload, back, print, find...: the browser's keys do nothing.
    if (auto s3 = settings.as<wv2::ICoreWebView2Settings3>(wv2::kSettings3Iid))
      (void)call(s3, &wv2::ICoreWebView2Settings3Vtbl::put_AreBrowserAcceleratorKeysEnabled, FALSE);
    return true;
  }

  // The view's events, each reaching this window and this view only.
  bool listen() {
    const auto life = life_;
    const int mine = life_->view;
    const auto here = [life, mine]() -> WebView2Window* { return life->view == mine ? life->window : nullptr; };
    wv2::EventRegistrationToken token{};

    auto messages = MessageHandler::create(
        wv2::kWebMessageReceivedIid,
        [here](wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
          if (auto* w = here(); w && args) w->onMessage(args);
          return S_OK;
        });
    auto navigation = NavigationHandler::create(
        wv2::kNavigationStartingIid,
        [here](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
          if (!args) return S_OK;
          auto* w = here();
          if (w && w->expectingPage_) {
            w->expectingPage_ = false;  // the page's own load
            return S_OK;
          }
          return args->lpVtbl->put_Cancel(args, TRUE);
        });
    auto frames = NavigationHandler::create(
        wv2::kNavigationStartingIid,
        [](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
          return args ? args->lpVtbl->put_Cancel(args, TRUE) : S_OK;  // the page has no frames
        });
    auto windows = NewWindowHandler::create(
        wv2::kNewWindowRequestedIid,
        [](wv2::ICoreWebView2*, wv2::ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
          return args ? args->lpVtbl->put_Handled(args, TRUE) : S_OK;
        });
    auto failures = ProcessFailedHandler::create(
        wv2::kProcessFailedIid,
        [here](wv2::ICoreWebView2*, wv2::ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
          int kind = -1;
          if (!args || FAILED(args->lpVtbl->get_ProcessFailedKind(args, &kind))) return S_OK;
          if (kind != wv2::kBrowserProcessExited && kind != wv2::kRenderProcessExited) return S_OK;
          auto* w = here();
          if (!w || w->dying_ || !w->processGone_) return S_OK;
          w->dying_ = true;
          // After the event has returned: the view is then free to go.
          w->dispatch([w] { w->processGone_(); });
          return S_OK;
        });
    return SUCCEEDED(call(view_, &wv2::ICoreWebView2Vtbl::add_WebMessageReceived, messages.get(), &token)) &&
           SUCCEEDED(call(view_, &wv2::ICoreWebView2Vtbl::add_NavigationStarting, navigation.get(), &token)) &&
           SUCCEEDED(call(view_, &wv2::ICoreWebView2Vtbl::add_FrameNavigationStarting, frames.get(), &token)) &&
           SUCCEEDED(call(view_, &wv2::ICoreWebView2Vtbl::add_NewWindowRequested, windows.get(), &token)) &&
           SUCCEEDED(call(view_, &wv2::ICoreWebView2Vtbl::add_ProcessFailed, failures.get(), &token));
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

  // The page, with its functions for this load only: a fresh secret, the script given to the
  // runtime (and taken, before the page starts), then the one navigation let through.
  void loadPage() {
    if (!view_) return;
    bindings_.renew();
    pageSource_.reset();
    if (!bindings_.empty()) addBindingScript();
    expectingPage_ = true;
    const auto text = utf16(html_);
    if (FAILED(call(view_, &wv2::ICoreWebView2Vtbl::NavigateToString, text.c_str()))) expectingPage_ = false;
  }

  void addBindingScript() {
    if (!scriptId_.empty()) {
      (void)call(view_, &wv2::ICoreWebView2Vtbl::RemoveScriptToExecuteOnDocumentCreated, scriptId_.c_str());
      scriptId_.clear();
    }
    const auto text = utf16(bindings_.script("window.chrome.webview.postMessage.bind(window.chrome.webview)"));
    auto added = std::make_shared<std::optional<std::wstring>>();
    auto handler = AddScriptHandler::create(wv2::kAddScriptCompletedIid, [added](HRESULT hr, LPCWSTR id) {
      *added = SUCCEEDED(hr) && id ? std::wstring(id) : std::wstring();
      return S_OK;
    });
    if (FAILED(call(view_, &wv2::ICoreWebView2Vtbl::AddScriptToExecuteOnDocumentCreated, text.c_str(), handler.get())))
      return;
    if (pumpUntil([&] { return added->has_value(); }, Clock::now() + wait_)) scriptId_ = **added;
  }

  void onMessage(wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
    // As JSON: a string comes whole, a NUL inside it included.
    const auto json = sys::toUtf8(taken(args, &wv2::ICoreWebView2WebMessageReceivedEventArgsVtbl::get_WebMessageAsJson));
    if (!json) return;
    const auto value = nlohmann::json::parse(*json, nullptr, false);
    if (!value.is_string()) return;
    const auto fn = bindings_.find(value.get_ref<const std::string&>());
    if (!fn) return;
    // The first message of the page names its document; only that one is heard afterwards.
    const std::wstring source = taken(args, &wv2::ICoreWebView2WebMessageReceivedEventArgsVtbl::get_Source);
    if (pageSource_ && *pageSource_ != source) return;
    if (!pageSource_) {
      pageSource_ = source;
      expectingPage_ = false;
      // The page has its functions: no later document gets them.
      if (!scriptId_.empty()) {
        (void)call(view_, &wv2::ICoreWebView2Vtbl::RemoveScriptToExecuteOnDocumentCreated, scriptId_.c_str());
        scriptId_.clear();
      }
    }
    fn();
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
    life_->view = 0;  // whatever the closed view still reports goes nowhere
    dying_ = false;
    scriptId_.clear();
    ignoreResult_.reset();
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
      case WM_MOVE:
      case WM_MOVING:
        // The runtime places its own popups and reports the view to accessibility tools.
        if (self->controller_)
          (void)call(self->controller_, &wv2::ICoreWebView2ControllerVtbl::NotifyParentWindowPositionChanged);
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
  const CreateEnvironmentFn create_;
  const RuntimeKind kind_;
  const bool centred_, autoFocus_, debug_;
  const std::string dataFolder_;
  HWND hwnd_ = nullptr;    // null once the window is destroyed (window thread only)
  HWND target_ = nullptr;  // set once: where other threads post
  HWND notice_ = nullptr;
  bool quitOnDestroy_ = false;
  std::shared_ptr<Life> life_ = std::make_shared<Life>(Life{this});
  int views_ = 0;        // views made so far; life_->view is the current one's number
  bool dying_ = false;   // its death is reported already
  Ref<wv2::ICoreWebView2Controller> controller_;
  Ref<wv2::ICoreWebView2> view_;
  Ref<wv2::ICoreWebView2ExecuteScriptCompletedHandler> ignoreResult_;
  PageBindings bindings_;
  std::string html_;
  std::wstring scriptId_;                   // the binding script the runtime holds
  bool expectingPage_ = false;              // the next navigation is the page's own load
  std::optional<std::wstring> pageSource_;  // the page's document, once it has spoken
  std::mutex queueMutex_;
  std::deque<std::function<void()>> queue_;
  WNDPROC previous_ = nullptr;
  std::function<bool()> mayClose_;
  std::function<void()> processGone_;
};

}  // namespace

std::unique_ptr<WebView> createWithRuntime(const WebViewOptions& options, CreateEnvironmentFn create, RuntimeKind kind,
                                           Millis wait) {
  if (!create) return nullptr;
  try {
    return WebView2Window::open(options, create, kind, wait);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace webview2

std::unique_ptr<WebView> createWebView(const WebViewOptions& options) {
  try {
    const auto runtime = webview2::findRuntime(webview2::RuntimeSources::system());
    if (!runtime) return nullptr;
    // Before the library comes in, which may read its environment when it loads.
    webview2::clearDebuggingVariables();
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
    return webview2::createWithRuntime(options, create, runtime->kind, kWebViewCreateWait);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace brindel::ui
