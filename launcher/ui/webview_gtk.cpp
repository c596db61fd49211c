// The web-view host on Linux: a GTK 3 top-level window holding a WebKitGTK 4.1 view. The
// window thread is the thread that owns the default GLib main context (the one that called
// createWebView). Bound functions are one script message channel: a user script injected at
// document start defines each name as a function posting its own name. The libraries are
// loaded when the first window is made (ui/toolkit_gtk.h).
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "ui/toolkit_gtk.h"
#include "ui/webview.h"

namespace brindel::ui {

namespace {

constexpr const char* kChannel = "brindel";

class GtkWebView final : public WebView {
 public:
  static std::unique_ptr<WebView> create(const WebViewOptions& o) {
    if (!gtk::load() || !gtk::gtk_init_check(nullptr, nullptr)) return nullptr;
    auto v = std::unique_ptr<GtkWebView>(new GtkWebView(o));
    if (!v->view_) return nullptr;
    return v;
  }

  ~GtkWebView() override {
    {
      std::lock_guard lock(mu_);
      queue_.clear();
      if (idle_) gtk::g_source_remove(idle_);
      idle_ = 0;
    }
    if (window_) {
      gtk::disconnectAll(window_, this);
      gtk::gtk_widget_destroy(GTK_WIDGET(window_));
    }
    if (ucm_) {
      gtk::disconnectAll(ucm_, this);
      gtk::g_object_unref(ucm_);
    }
    if (loop_) gtk::g_main_loop_unref(loop_);
    // Let the view's process and the window go away before the caller carries on.
    while (gtk::g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  void setSize(int width, int height, SizeHint hint) override {
    if (!window_) return;
    if (hint == SizeHint::Fixed) {
      gtk::gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
      gtk::gtk_window_set_resizable(window_, FALSE);
    } else {
      gtk::gtk_widget_set_size_request(GTK_WIDGET(view_), -1, -1);
      gtk::gtk_window_set_resizable(window_, TRUE);
      gtk::gtk_window_resize(window_, width, height);
    }
  }

  void* window() const override { return window_; }

  void bind(const std::string& name, std::function<void()> fn) override {
    bound_[name] = std::move(fn);
    const std::string quoted = nlohmann::json(name).dump();
    const std::string script = "window[" + quoted + "] = function () { window.webkit.messageHandlers." +
                               kChannel + ".postMessage(" + quoted + "); };";
    WebKitUserScript* s = gtk::webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    gtk::webkit_user_content_manager_add_script(ucm_, s);
    gtk::webkit_user_script_unref(s);
  }

  void setHtml(const std::string& html) override { gtk::webkit_web_view_load_html(view_, html.c_str(), nullptr); }

  void run() override {
    if (!window_) return;
    gtk::gtk_widget_show_all(GTK_WIDGET(window_));
    gtk::g_main_loop_run(loop_);
  }

  void dispatch(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    // One idle source drains the queue: the closures run in the order of dispatch.
    if (!idle_) idle_ = gtk::g_idle_add(&GtkWebView::drain, this);
  }

  void eval(const std::string& js) override {
    if (window_) gtk::webkit_web_view_evaluate_javascript(view_, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void terminate() override { gtk::g_main_loop_quit(loop_); }

  void onCloseRequest(std::function<bool()> mayClose) override { mayClose_ = std::move(mayClose); }

  void minimize() override {
    if (window_) gtk::gtk_window_iconify(window_);
  }

  bool confirm(const std::string& text, const std::string& caption) override {
    return ask(GTK_MESSAGE_WARNING, true, text, caption) == GTK_RESPONSE_YES;
  }

  void showError(const std::string& text, const std::string& caption) override {
    if (std::this_thread::get_id() == thread_) {
      (void)ask(GTK_MESSAGE_ERROR, false, text, caption);
      return;
    }
    // From a task: the box is the window thread's, and the task waits for its answer.
    struct Shown {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    auto shown = std::make_shared<Shown>();
    dispatch([this, shown, text, caption] {
      (void)ask(GTK_MESSAGE_ERROR, false, text, caption);
      std::lock_guard lock(shown->mu);
      shown->done = true;
      shown->cv.notify_all();
    });
    std::unique_lock lock(shown->mu);
    shown->cv.wait(lock, [&] { return shown->done; });
  }

 private:
  explicit GtkWebView(const WebViewOptions& o) : thread_(std::this_thread::get_id()), debug_(o.debug) {
    loop_ = gtk::g_main_loop_new(nullptr, FALSE);
    (void)makeDirs(o.dataFolder);
    const std::string cache = joinPath(o.dataFolder, "cache");
    WebKitWebsiteDataManager* data = gtk::webkit_website_data_manager_new(
        "base-data-directory", o.dataFolder.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = gtk::webkit_web_context_new_with_website_data_manager(data);
    gtk::g_object_unref(data);
    ucm_ = gtk::webkit_user_content_manager_new();
    gtk::connect(ucm_, (std::string("script-message-received::") + kChannel).c_str(),
                     G_CALLBACK(&GtkWebView::onMessage), this);
    if (!gtk::webkit_user_content_manager_register_script_message_handler(ucm_, kChannel)) {
      gtk::g_object_unref(context);
      return;
    }
    WebKitSettings* settings = gtk::webkit_settings_new();
    gtk::webkit_settings_set_enable_developer_extras(settings, o.debug);
    auto* widget = gtk::g_object_new(gtk::webkit_web_view_get_type(), "web-context", context, "user-content-manager", ucm_,
                                "settings", settings, nullptr);
    gtk::g_object_unref(settings);
    gtk::g_object_unref(context);
    if (!widget) return;
    view_ = WEBKIT_WEB_VIEW(widget);
    gtk::connect(view_, "context-menu", G_CALLBACK(&GtkWebView::onContextMenu), this);

    window_ = GTK_WINDOW(gtk::gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk::gtk_window_set_title(window_, o.title.c_str());
    gtk::gtk_window_set_default_size(window_, o.width, o.height);
    if (o.centred) gtk::gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk::gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk::connect(window_, "delete-event", G_CALLBACK(&GtkWebView::onDelete), this);
    gtk::connect(window_, "destroy", G_CALLBACK(&GtkWebView::onDestroy), this);
    if (o.autoFocus) gtk::connect(window_, "focus-in-event", G_CALLBACK(&GtkWebView::onFocusIn), this);
  }

  // The buttons are labelled here: GTK's own labels follow the system's language, and every
  // text the launcher shows is French.
  int ask(GtkMessageType type, bool yesNo, const std::string& text, const std::string& caption) {
    GtkWidget* box = gtk::gtk_message_dialog_new(window_, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            type, GTK_BUTTONS_NONE, "%s", text.c_str());
    gtk::gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
    if (yesNo) {
      gtk::gtk_dialog_add_buttons(GTK_DIALOG(box), "Non", GTK_RESPONSE_NO, "Oui", GTK_RESPONSE_YES, nullptr);
      gtk::gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_NO);
    } else {
      gtk::gtk_dialog_add_button(GTK_DIALOG(box), "OK", GTK_RESPONSE_OK);
      gtk::gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    }
    const int answer = gtk::gtk_dialog_run(GTK_DIALOG(box));
    gtk::gtk_widget_destroy(box);
    return answer;
  }

  static gboolean drain(gpointer self) {
    auto* v = static_cast<GtkWebView*>(self);
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(v->mu_);
      now.swap(v->queue_);
      v->idle_ = 0;
    }
    for (auto& fn : now) fn();
    return G_SOURCE_REMOVE;
  }

  static void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* v = static_cast<GtkWebView*>(self);
    JSCValue* value = gtk::webkit_javascript_result_get_js_value(result);
    if (!gtk::jsc_value_is_string(value)) return;
    char* name = gtk::jsc_value_to_string(value);
    const auto it = v->bound_.find(name);
    gtk::g_free(name);
    if (it != v->bound_.end()) it->second();
  }

  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer self) {
    return static_cast<GtkWebView*>(self)->debug_ ? FALSE : TRUE;
  }

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* v = static_cast<GtkWebView*>(self);
    return v->mayClose_ && !v->mayClose_() ? TRUE : FALSE;
  }

  static void onDestroy(GtkWidget*, gpointer self) {
    auto* v = static_cast<GtkWebView*>(self);
    v->window_ = nullptr;
    gtk::g_main_loop_quit(v->loop_);
  }

  static gboolean onFocusIn(GtkWidget*, GdkEvent*, gpointer self) {
    auto* v = static_cast<GtkWebView*>(self);
    gtk::gtk_widget_grab_focus(GTK_WIDGET(v->view_));
    return FALSE;
  }

  const std::thread::id thread_;
  const bool debug_;
  GMainLoop* loop_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;  // owned by window_
  WebKitUserContentManager* ucm_ = nullptr;
  std::map<std::string, std::function<void()>> bound_;
  std::function<bool()> mayClose_;

  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  guint idle_ = 0;
};

}  // namespace

std::unique_ptr<WebView> createWebView(const WebViewOptions& options) {
  try {
    return GtkWebView::create(options);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace brindel::ui
