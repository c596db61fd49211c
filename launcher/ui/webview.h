#pragma once
// The web-view window host: one native top-level window holding the system's web view
// (WebView2 on Windows, webview_windows.cpp; WebKitGTK on Linux, webview_gtk.cpp), and the
// few window services the page bridge needs. The window thread is the thread that called
// createWebView: every operation runs there, except dispatch() (any thread) and showError()
// (any thread, waits until the box is dismissed).
#include <functional>
#include <memory>
#include <string>

namespace brindel::ui {

struct WebViewOptions {
  std::string dataFolder;  // the view's own storage and cache
  std::string title;
  int width = 880, height = 580;
  bool debug = false;      // on: developer tools and the view's own context menu
  bool autoFocus = true;   // the keyboard focus goes to the page whenever the window is activated
  bool centred = true;     // on the screen
};

enum class SizeHint { None, Fixed };  // Fixed: the user can neither resize nor maximise

class WebView {
 public:
  // Destroys the window and the view.
  virtual ~WebView() = default;

  // The client area's size.
  virtual void setSize(int width, int height, SizeHint hint) = 0;
  // HWND on Windows, GtkWindow* on Linux.
  virtual void* window() const = 0;
  // Every page loaded afterwards has a global function `name`, defined before the page's own
  // script runs; calling it runs fn on the window thread, without arguments; its result is
  // not used. Bind before setHtml.
  virtual void bind(const std::string& name, std::function<void()> fn) = 0;
  // Loads the page from this text.
  virtual void setHtml(const std::string& html) = 0;
  // Runs the message loop and the dispatched closures until terminate() or until the
  // window is destroyed.
  virtual void run() = 0;
  // Queues fn to run on the window thread, in the order of dispatch. Any thread.
  virtual void dispatch(std::function<void()> fn) = 0;
  // Runs the script in the page; the result is not awaited.
  virtual void eval(const std::string& js) = 0;
  // Ends run(); call it on the window thread (dispatch it from elsewhere).
  virtual void terminate() = 0;

  // A close request from the window's close box asks mayClose first: false keeps the window
  // open. Without it the window closes at once.
  virtual void onCloseRequest(std::function<bool()> mayClose) = 0;
  // Minimises the window without taking the activation from another program.
  virtual void minimize() = 0;
  // A modal Yes/No question owned by the window, No being the default; true only for Yes.
  virtual bool confirm(const std::string& text, const std::string& caption) = 0;
  // A modal error box with one OK button, owned by the window. Any thread; returns once it
  // is dismissed.
  virtual void showError(const std::string& text, const std::string& caption) = 0;

  // Only the page set by setHtml ever loads: every other navigation, new window, drop and
  // browser key is refused, and a bound function is reached only from that page's own top
  // document, by its whole name.

  // fn runs on the window thread when the view's web process has died (crash, memory): the
  // page and its bindings are gone until reload().
  virtual void onProcessGone(std::function<void()> fn) = 0;
  // After a death: a new view in the same window, with the same bindings, loads the last page
  // set again. False when it cannot be made.
  virtual bool reload() = 0;
  // Puts a plain text in the window instead of the dead page; the window's own services
  // (close request, minimise, boxes, dispatch) go on.
  virtual void showNotice(const std::string& text) = 0;
};

// The window with the view inside, or none when there is no display, no web-view control,
// or it cannot be created in time. Never throws.
std::unique_ptr<WebView> createWebView(const WebViewOptions& options);

}  // namespace brindel::ui
