// For the window tests only: a GTK module (loaded by GTK itself from GTK_MODULES, never part
// of Brindel) through which a test asks the launcher's page to run a script, as the page's own
// script could: set location, open a window, submit a form. The test writes the script to
// $BRINDEL_TEST_PAGE_HOOK/script.js; the module runs it in the page of the launcher's view and
// writes its JSON value, or "erreur : <message>", to resultat.txt next to it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

std::string folder;

WebKitWebView* findView() {
  WebKitWebView* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w && !found; w = w->next) {
    if (!GTK_IS_BIN(w->data)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(windows);
  return found;
}

void answer(const std::string& text) {
  const std::string part = folder + "/resultat.txt.part";
  if (!g_file_set_contents(part.c_str(), text.c_str(), static_cast<gssize>(text.size()), nullptr)) return;
  (void)std::rename(part.c_str(), (folder + "/resultat.txt").c_str());
}

void evaluated(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!value) {
    answer(std::string("erreur : ") + (error ? error->message : "?"));
    if (error) g_error_free(error);
    return;
  }
  char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
  answer(json ? json : "undefined");
  g_free(json);
  g_object_unref(value);
}

gboolean poll(gpointer) {
  const std::string request = folder + "/script.js";
  gchar* script = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(request.c_str(), &script, &size, nullptr)) return G_SOURCE_CONTINUE;
  (void)std::remove(request.c_str());
  if (WebKitWebView* view = findView())
    webkit_web_view_evaluate_javascript(view, script, static_cast<gssize>(size), nullptr, nullptr, nullptr,
                                        &evaluated, nullptr);
  else
    answer("erreur : pas de vue web");
  g_free(script);
  return G_SOURCE_CONTINUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  const char* dir = g_getenv("BRINDEL_TEST_PAGE_HOOK");
  if (!dir || !*dir) return;
  folder = dir;
  // The web processes that the view starts inherit GTK_MODULES: only this process answers.
  g_unsetenv("BRINDEL_TEST_PAGE_HOOK");
  g_timeout_add(50, &poll, nullptr);
}
