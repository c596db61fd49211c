// The native fallback window: two text lines, a progress bar, Quitter and Jouer, made of
// standard controls. The window thread owns every control; the preparation and the game run
// in background tasks that reach the window only through gui->post, a queue of closures run
// on the window thread when it handles the private message kRunQueued.
#include <windows.h>
#include <commctrl.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/syscalls_windows.h"
#include "selfupdate/selfupdate.h"
#include "settings.h"
#include "ui/bridge.h"
#include "ui/gui.h"
#include "ui/win32.h"

namespace brindel::ui {
namespace {

constexpr UINT kRunQueued = WM_APP + 1;  // both parameters 0: run what gui->queue holds
constexpr int kPlayId = 1, kQuitId = 2;
constexpr int kProgressScale = 1000;  // the bar's range: positions are thousandths
constexpr int kWidth = 480, kHeight = 200;

constexpr DWORD kMainStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;  // fixed size, no maximise
constexpr DWORD kChildStyle = WS_CHILD | WS_VISIBLE;
constexpr DWORD kPlayStyle = WS_CHILD | WS_VISIBLE | WS_DISABLED | BS_DEFPUSHBUTTON;

static_assert(kRunQueued == 0x8001 && kMainStyle == 0xCA0000 && kChildStyle == 0x50000000 && kPlayStyle == 0x58000001);
static_assert(sizeof(void*) != 8 || (sizeof(WNDCLASSEXW) == 80 && sizeof(MSG) == 48));
static_assert(sizeof(INITCOMMONCONTROLSEX) == 8 && ICC_PROGRESS_CLASS == 0x20 && DEFAULT_GUI_FONT == 17);
static_assert(PBM_SETRANGE32 == 0x0406 && PBM_SETPOS == 0x0402 && WM_SETFONT == 0x0030 && MB_ICONERROR == 0x10);

// The status line of each state, and the detail line while playing.
constexpr const char* kPreparingText = "Vérification des fichiers du jeu…";
constexpr const char* kReadyText = "Jeu à jour. Cliquez sur Jouer.";
constexpr const char* kFailedText = "Échec de la préparation du jeu.";
constexpr const char* kPlayingText = "Jeu lancé. Laissez cette fenêtre ouverte pendant la partie.";
constexpr const char* kPlayingDetail = "Elle se fermera à la fin du jeu.";

struct Gui {
  HWND hwnd = nullptr;
  HWND hStatus = nullptr;    // the upper text
  HWND hDetail = nullptr;    // the lower text: the pipeline's detail texts
  HWND hProgress = nullptr;
  HWND hPlay = nullptr;
  std::mutex mu;             // guards queue only
  std::vector<std::function<void()>> queue;
  // What Jouer runs, window thread only. Set once the preparation has succeeded and taken
  // at the first press, so neither an early nor a second WM_COMMAND can start a game.
  std::function<void()> onPlay;
  bool gameRunning = false;  // window thread only
  // The close box asks this first (none: it closes); Quitter runs onQuit (none: it closes at
  // once). Window thread only.
  std::function<bool()> mayClose;
  std::function<void()> onQuit;
  bool quitOnDestroy = true;  // the window's end ends the thread's loop

  // Any thread. Every closure runs, in order; one pending message is enough to reach all
  // of them, which keeps a flood of progress calls far from the system's queue limit.
  void post(std::function<void()> fn) {
    bool wake;
    {
      std::lock_guard lock(mu);
      wake = queue.empty();
      queue.push_back(std::move(fn));
    }
    if (wake) (void)sys::PostMessageW(hwnd, kRunQueued, 0, 0);
  }

  // Window thread: the queue swapped out under mu and run after it is released, so a
  // closure may post again; one posted meanwhile runs at the next message.
  void runQueued() {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(mu);
      batch.swap(queue);
    }
    for (auto& fn : batch) fn();
  }
};

// The window procedure gets only its four arguments: the run's state lives here while
// runGUIBasic runs.
Gui* gui = nullptr;

std::string title() { return std::string(settings::serverTitle); }

LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_DESTROY:
      if (!gui || gui->quitOnDestroy) sys::PostQuitMessage(0);
      return 0;
    case WM_CLOSE:
      if (gui && gui->mayClose && !gui->mayClose()) return 0;
      (void)sys::DestroyWindow(hwnd);
      return 0;
    case WM_COMMAND:
      if (LOWORD(wParam) == kPlayId) {
        if (gui && gui->onPlay) std::exchange(gui->onPlay, nullptr)();
        return 0;
      }
      if (LOWORD(wParam) == kQuitId) {
        if (gui && gui->onQuit)
          gui->onQuit();
        else
          (void)sys::DestroyWindow(hwnd);
        return 0;
      }
      break;
    case kRunQueued:
      if (gui) gui->runQueued();
      return 0;
  }
  return sys::DefWindowProcW(hwnd, msg, wParam, lParam);
}

// The preparation and the game task. Each ends by handing one closure to the window; once
// it has, it no longer touches the Launcher.
class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // work runs on a new thread and returns the closure that shows its outcome; preparing:
  // it is the preparation, which may change the Launcher's listeners.
  void start(std::function<std::function<void()>()> work, bool preparing = false) {
    running_.fetch_add(1);
    if (preparing) preparing_.store(true);
    threads_.emplace_back([this, work = std::move(work), preparing] {
      auto outcome = work();
      if (preparing) preparing_.store(false);
      running_.fetch_sub(1);
      gui->post(std::move(outcome));
    });
  }
  // No task is still working on the Launcher.
  bool settled() const { return running_.load() == 0; }
  bool preparing() const { return preparing_.load(); }
  void join() {
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<int> running_{0};
  std::atomic<bool> preparing_{false};
  std::vector<std::thread> threads_;
};

void setProgress(std::int64_t done, std::int64_t total) {
  (void)sys::SendMessageW(gui->hProgress, PBM_SETPOS, static_cast<WPARAM>(done * kProgressScale / total), 0);
}

void play(Launcher& l, Tasks& tasks);

// The preparation task: Prepare, then the ready or failed display, or the newer build
// started in our place.
std::function<void()> prepare(Launcher& l, Tasks& tasks) {
  l.progress = [](std::int64_t done, std::int64_t total, const std::string& text) {
    gui->post([done, total, text] {
      setText(gui->hDetail, text);
      if (total >= 1) setProgress(done, total);
    });
  };

  const Status err = l.Prepare();
  if (!err) {
    return [&l, &tasks] {
      setText(gui->hStatus, kReadyText);
      setProgress(1, 1);
      (void)sys::EnableWindow(gui->hPlay, TRUE);
      gui->onPlay = [&l, &tasks] { play(l, tasks); };
    };
  }
  if (err->is(errRelaunched)) {
    auto started = relaunch(l.exe, l.args, false);
    if (started) return [] { (void)sys::DestroyWindow(gui->hwnd); };
    // The window shows why Prepare stopped ("nouvelle version du launcher installée"); the
    // log also keeps why the new build did not start.
    l.log->printf("relance de la nouvelle version : {}", started.error());
  }
  l.log->printf("ECHEC : {}", *err);
  return [text = err->message()] {
    setText(gui->hStatus, kFailedText);
    setText(gui->hDetail, text);
    (void)messageBox(gui->hwnd, text, title(), MB_ICONERROR);
  };
}

// Jouer pressed (window thread). The window stays as it is during the game and closes when
// the game ends.
void play(Launcher& l, Tasks& tasks) {
  (void)sys::EnableWindow(gui->hPlay, FALSE);
  gui->gameRunning = true;
  setText(gui->hStatus, kPlayingText);
  setText(gui->hDetail, kPlayingDetail);
  tasks.start([&l]() -> std::function<void()> {
    const Status err = l.LaunchAndWait();
    return [err] {
      gui->gameRunning = false;
      if (err) (void)messageBox(gui->hwnd, err->message(), title(), MB_ICONERROR);
      (void)sys::DestroyWindow(gui->hwnd);
    };
  });
}

// The window class, the main window and its controls, shown; state becomes the global `gui`.
// The errors of runGUIBasic.
Status openWindow(Gui& state) {
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS};
  (void)sys::InitCommonControlsEx(&icc);

  const HINSTANCE instance = sys::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = wndProc;
  wc.hInstance = instance;
  wc.hCursor = sys::LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  wc.lpszClassName = kFallbackWindowClass;
  // Registered once per process: the web view's run may have opened this window before.
  if (!sys::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return errorf("RegisterClassEx : {}", sys::windowsError(::GetLastError()));

  gui = &state;
  const int x = (sys::GetSystemMetrics(SM_CXSCREEN) - kWidth) / 2;
  const int y = (sys::GetSystemMetrics(SM_CYSCREEN) - kHeight) / 2;
  state.hwnd = createWindow(kFallbackWindowClass, title(), kMainStyle, x, y, kWidth, kHeight, nullptr, 0, instance);
  if (!state.hwnd) return Error("CreateWindowEx a échoué");

  // A control that cannot be made is simply missing; the rest works without it.
  const auto font = reinterpret_cast<WPARAM>(sys::GetStockObject(DEFAULT_GUI_FONT));
  state.hStatus = createWindow(L"STATIC", kPreparingText, kChildStyle, 20, 18, 430, 20, state.hwnd, 0, instance);
  state.hDetail = createWindow(L"STATIC", "", kChildStyle, 20, 42, 430, 20, state.hwnd, 0, instance);
  state.hProgress = createWindow(PROGRESS_CLASSW, "", kChildStyle, 20, 70, 430, 22, state.hwnd, 0, instance);
  (void)sys::SendMessageW(state.hProgress, PBM_SETRANGE32, 0, kProgressScale);
  const HWND quit = createWindow(L"BUTTON", "Quitter", kChildStyle, 200, 112, 120, 32, state.hwnd, kQuitId, instance);
  state.hPlay = createWindow(L"BUTTON", "Jouer", kPlayStyle, 330, 112, 120, 32, state.hwnd, kPlayId, instance);
  for (HWND c : {state.hStatus, state.hDetail, state.hPlay, quit})
    if (c) (void)sys::SendMessageW(c, WM_SETFONT, font, TRUE);

  (void)sys::ShowWindow(state.hwnd, SW_SHOW);
  (void)sys::UpdateWindow(state.hwnd);
  return {};
}

// The fallback window as the window of a run whose web view died twice: the bridge's tasks
// go on, and it shows what the page would (without the server's status and the news). The
// close box asks what the bridge says, Jouer and Quitter are its "jouer" and "quitter".
class FallbackWindow final : public NativeWindow {
 public:
  FallbackWindow() = default;
  ~FallbackWindow() override {
    state_.quitOnDestroy = false;  // its end is the run's, not a later loop's
    if (state_.hwnd) (void)sys::DestroyWindow(state_.hwnd);
    if (gui == &state_) gui = nullptr;
  }
  Status open() { return openWindow(state_); }

  void setSize(int, int, SizeHint) override {}
  void* window() const override { return state_.hwnd; }
  void bind(const std::string& name, std::function<void()> fn) override {
    if (name == "jouer") play_ = std::move(fn);
    if (name == "quitter") state_.onQuit = std::move(fn);
  }
  void setHtml(const std::string&) override {}
  void run() override {
    MSG msg;
    while (sys::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      (void)sys::TranslateMessage(&msg);
      (void)sys::DispatchMessageW(&msg);
    }
  }
  void dispatch(std::function<void()> fn) override { state_.post(std::move(fn)); }
  void eval(const std::string&) override {}
  void terminate() override { sys::PostQuitMessage(0); }
  void onCloseRequest(std::function<bool()> mayClose) override { state_.mayClose = std::move(mayClose); }
  void minimize() override { (void)sys::ShowWindow(state_.hwnd, SW_SHOWMINNOACTIVE); }
  bool confirm(const std::string& text, const std::string& caption) override {
    return ui::confirm(state_.hwnd, text, caption);
  }
  void showError(const std::string& text, const std::string& caption) override {
    (void)messageBox(state_.hwnd, text, caption, MB_ICONERROR);
  }
  void onProcessGone(std::function<void()>) override {}
  bool reload() override { return false; }
  void showNotice(const std::string& text) override { setText(state_.hDetail, text); }

  void show(const PageState& s) override {
    using Outcome = PageState::Outcome;
    const bool ready = s.outcome == Outcome::Ready && !s.started;
    std::string status = kPreparingText, detail;
    if (s.progress && s.progress->size() == 4) {
      detail = (*s.progress)[1].is_string() ? (*s.progress)[1].get<std::string>() : "";
      const auto done = (*s.progress)[2].get<std::int64_t>(), total = (*s.progress)[3].get<std::int64_t>();
      if (total >= 1) setProgress(done, total);
    }
    if (s.started) {
      status = kPlayingText;
      detail = kPlayingDetail;
    } else if (s.outcome == Outcome::Ready) {
      status = kReadyText;
      setProgress(1, 1);
    } else if (s.outcome == Outcome::Failed) {
      status = kFailedText;
      detail = !s.outcomeArgs.empty() && s.outcomeArgs[0].is_string() ? s.outcomeArgs[0].get<std::string>() : "";
    }
    setText(state_.hStatus, status);
    setText(state_.hDetail, detail);
    (void)sys::EnableWindow(state_.hPlay, ready ? TRUE : FALSE);
    state_.onPlay = ready ? play_ : nullptr;
  }

 private:
  Gui state_;
  std::function<void()> play_;
};

}  // namespace

std::unique_ptr<NativeWindow> openNativeWindow(const std::string&) {
  if (gui) return nullptr;  // one fallback window per process
  auto w = std::make_unique<FallbackWindow>();
  if (w->open()) return nullptr;
  return w;
}

Status runGUIBasic(Launcher& l) {
  Gui state;
  struct Forget {
    ~Forget() { gui = nullptr; }
  } forget;
  state.mayClose = [] { return !gui->gameRunning || confirm(gui->hwnd, std::string(kCloseWhilePlaying), title()); };
  if (auto err = openWindow(state)) return *err;

  Tasks tasks;
  tasks.start([&l, &tasks] { return prepare(l, tasks); }, true);

  MSG msg;
  while (sys::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    (void)sys::TranslateMessage(&msg);
    (void)sys::DispatchMessageW(&msg);
  }

  if (!tasks.settled()) {
    // Closed during the preparation or the game: that task is abandoned with the process,
    // at once, since returning would free the Launcher under it. The listeners are closed
    // first unless a preparation may be opening them; then the system closes them with us.
    if (!tasks.preparing()) CloseTunnels(l);
    ::TerminateProcess(::GetCurrentProcess(), 0);
  }
  tasks.join();
  l.progress = [](std::int64_t, std::int64_t, const std::string&) {};
  CloseTunnels(l);
  return {};
}

}  // namespace brindel::ui
