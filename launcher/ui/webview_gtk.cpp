// The web-view host on Linux: a GTK 3 top-level window holding a WebKitGTK 4.1 view. The
// window thread is the thread that owns the default GLib main context (the one that called
// createWebView). Bound functions are one script message channel (ui/webview_bindings.h). The
// libraries are loaded when the first window is made (ui/toolkit_gtk.h).
//
// Only the page loads: the one navigation that setHtml (or reload) starts is let through by the
// view's policy, every other navigation and new window is refused; the view takes no drop, and
// the browser's reload and history keys are swallowed by the window.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include "ui/toolkit_gtk.h"
#include "ui/webview.h"
#include "ui/webview_bindings.h"

namespace brindel::ui {

namespace {

constexpr const char* kChannel = "brindel";
// load_html without a base address gives the document this one.
constexpr std::string_view kPageAddress = "about:blank";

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
    if (view_) gtk::disconnectAll(view_, this);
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
    width_ = width;
    height_ = height;
    GtkWidget* content = gtk::gtk_bin_get_child(GTK_BIN(window_));
    if (hint == SizeHint::Fixed) {
      if (content) gtk::gtk_widget_set_size_request(content, width, height);
      gtk::gtk_window_set_resizable(window_, FALSE);
    } else {
      if (content) gtk::gtk_widget_set_size_request(content, -1, -1);
      gtk::gtk_window_set_resizable(window_, TRUE);
      gtk::gtk_window_resize(window_, width, height);
    }
  }

  void* window() const override { return window_; }

  void bind(const std::string& name, std::function<void()> fn) override { bindings_.bind(name, std::move(fn)); }

  void setHtml(const std::string& html) override {
    html_ = html;
    load();
  }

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
    if (view_) gtk::webkit_web_view_evaluate_javascript(view_, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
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

  void onProcessGone(std::function<void()> fn) override { processGone_ = std::move(fn); }

  // The same view: WebKit gives its next load a new web process.
  bool reload() override {
    if (!view_ || html_.empty()) return false;
    load();
    return true;
  }

  void showNotice(const std::string& text) override {
    if (!window_) return;
    if (view_) {
      gtk::disconnectAll(view_, this);
      gtk::gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_));  // the window held the view
      view_ = nullptr;
    }
    GtkWidget* area = gtk::gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk::gtk_widget_set_size_request(area, width_, height_);
    GtkWidget* row = gtk::gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 18);
    gtk::gtk_widget_set_halign(row, GTK_ALIGN_CENTER);
    gtk::gtk_widget_set_valign(row, GTK_ALIGN_CENTER);
    gtk::gtk_container_set_border_width(GTK_CONTAINER(row), 32);
    GtkWidget* icon = gtk::gtk_image_new_from_icon_name("dialog-warning", GTK_ICON_SIZE_DIALOG);
    GtkWidget* label = gtk::gtk_label_new(text.c_str());
    gtk::gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk::gtk_label_set_max_width_chars(GTK_LABEL(label), 56);
    gtk::gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);
    gtk::gtk_box_pack_start(GTK_BOX(row), label, FALSE, FALSE, 0);
    gtk::gtk_box_pack_start(GTK_BOX(area), row, TRUE, TRUE, 0);
    gtk::gtk_container_add(GTK_CONTAINER(window_), area);
    gtk::gtk_widget_show_all(area);
  }

 private:
  explicit GtkWebView(const WebViewOptions& o)
      : thread_(std::this_thread::get_id()), debug_(o.debug), width_(o.width), height_(o.height) {
    loop_ = gtk::g_main_loop_new(nullptr, FALSE);
    const std::string cache = o.dataFolder + "/cache";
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
    gtk::connect(view_, "decide-policy", G_CALLBACK(&GtkWebView::onDecidePolicy), this);
    gtk::connect(view_, "load-changed", G_CALLBACK(&GtkWebView::onLoadChanged), this);
    gtk::connect(view_, "web-process-terminated", G_CALLBACK(&GtkWebView::onProcessTerminated), this);
    // Nothing dropped on the window reaches the page (a link would be a navigation).
    gtk::gtk_drag_dest_unset(GTK_WIDGET(view_));

    window_ = GTK_WINDOW(gtk::gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk::gtk_window_set_title(window_, o.title.c_str());
    gtk::gtk_window_set_default_size(window_, o.width, o.height);
    if (o.centred) gtk::gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk::gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk::connect(window_, "delete-event", G_CALLBACK(&GtkWebView::onDelete), this);
    gtk::connect(window_, "destroy", G_CALLBACK(&GtkWebView::onDestroy), this);
    gtk::connect(window_, "key-press-event", G_CALLBACK(&GtkWebView::onKey), this);
    if (o.autoFocus) gtk::connect(window_, "focus-in-event", G_CALLBACK(&GtkWebView::onFocusIn), this);
  }

  // Loads the page with a fresh secret; the policy lets exactly this navigation through.
  void load() {
    if (!view_) return;
    bindings_.renew();
    gtk::webkit_user_content_manager_remove_all_scripts(ucm_);
    if (!bindings_.empty()) {
      const std::string js = bindings_.script(std::string("window.webkit.messageHandlers.") + kChannel +
                                              ".postMessage.bind(window.webkit.messageHandlers." + kChannel + ")");
      WebKitUserScript* s = gtk::webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      gtk::webkit_user_content_manager_add_script(ucm_, s);
      gtk::webkit_user_script_unref(s);
    }
    expectingPage_ = true;
    gtk::webkit_web_view_load_html(view_, html_.c_str(), nullptr);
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
    if (!v->view_) return;
    const char* at = gtk::webkit_web_view_get_uri(v->view_);
    if (!at || std::string_view(at) != kPageAddress) return;
    JSCValue* value = gtk::webkit_javascript_result_get_js_value(result);
    if (!gtk::jsc_value_is_string(value)) return;
    // With its length: a NUL inside the text must not cut it short.
    GBytes* bytes = gtk::jsc_value_to_string_as_bytes(value);
    if (!bytes) return;
    gsize size = 0;
    const auto* data = static_cast<const char*>(gtk::g_bytes_get_data(bytes, &size));
    const auto fn = v->bindings_.find(std::string_view(data ? data : "", data ? size : 0));
    gtk::g_bytes_unref(bytes);
    if (!fn) return;
    // The page has its functions: no later document gets them.
    gtk::webkit_user_content_manager_remove_all_scripts(v->ucm_);
    fn();
  }

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self) {
    auto* v = static_cast<GtkWebView*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // of a navigation let through
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && v->expectingPage_) {
      WebKitNavigationAction* action =
          gtk::webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = action ? gtk::webkit_navigation_action_get_request(action) : nullptr;
      const char* uri = request ? gtk::webkit_uri_request_get_uri(request) : nullptr;
      if (uri && std::string_view(uri) == kPageAddress) {
        v->expectingPage_ = false;
        gtk::webkit_policy_decision_use(decision);
        return TRUE;
      }
    }
    gtk::webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    // However the page's own load went, it is no longer awaited.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkWebView*>(self)->expectingPage_ = false;
  }

  static void onProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
    auto* v = static_cast<GtkWebView*>(self);
    // After the signal has returned: the view is then free to load again.
    if (v->processGone_) v->dispatch([v] { v->processGone_(); });
  }

  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer self) {
    return static_cast<GtkWebView*>(self)->debug_ ? FALSE : TRUE;
  }

  // The browser's keys that would reload the page or move in its history do nothing.
  static gboolean onKey(GtkWidget*, GdkEventKey* key, gpointer) {
    const guint k = key->keyval;
    const bool ctrl = key->state & GDK_CONTROL_MASK, alt = key->state & GDK_MOD1_MASK;
    if (k == GDK_KEY_F5 || k == GDK_KEY_Refresh || k == GDK_KEY_Reload || k == GDK_KEY_Back || k == GDK_KEY_Forward)
      return TRUE;
    if (ctrl && (k == GDK_KEY_r || k == GDK_KEY_R)) return TRUE;
    if (alt && (k == GDK_KEY_Left || k == GDK_KEY_Right || k == GDK_KEY_KP_Left || k == GDK_KEY_KP_Right ||
                k == GDK_KEY_Home))
      return TRUE;
    return FALSE;
  }

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* v = static_cast<GtkWebView*>(self);
    return v->mayClose_ && !v->mayClose_() ? TRUE : FALSE;
  }

  static void onDestroy(GtkWidget*, gpointer self) {
    auto* v = static_cast<GtkWebView*>(self);
    v->window_ = nullptr;
    v->view_ = nullptr;
    gtk::g_main_loop_quit(v->loop_);
  }

  static gboolean onFocusIn(GtkWidget*, GdkEvent*, gpointer self) {
    auto* v = static_cast<GtkWebView*>(self);
    if (v->view_) gtk::gtk_widget_grab_focus(GTK_WIDGET(v->view_));
    return FALSE;
  }

  const std::thread::id thread_;
  const bool debug_;
  int width_, height_;
  GMainLoop* loop_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;  // owned by window_; none once a notice replaced it
  WebKitUserContentManager* ucm_ = nullptr;
  PageBindings bindings_;
  std::string html_;
  bool expectingPage_ = false;  // the next navigation is the page's own load
  std::function<bool()> mayClose_;
  std::function<void()> processGone_;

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
