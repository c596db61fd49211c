// Without a web view on Linux (no display, or WebKitGTK cannot start) there is no window at
// all: the run ends with a plain error that start-up logs, pointing at -headless.
#include "platform/platform.h"
#include "settings.h"
#include "ui/bridge.h"
#include "ui/gui.h"
#include "ui/toolkit_gtk.h"

namespace brindel::ui {
namespace {

bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (auto v = getEnv(name); v && !v->empty()) return true;
  return false;
}

}  // namespace

Status runWithoutWebView(Launcher&, WithoutWebView why) {
  if (why == WithoutWebView::LastStartStopped)
    return Error("le démarrage précédent s'est arrêté pendant l'ouverture de la fenêtre (WebKitGTK) : "
                 "relancer Brindel pour réessayer, ou le lancer avec -headless");
  if (!hasDisplay())
    return Error("aucun affichage (DISPLAY et WAYLAND_DISPLAY vides) : lancer Brindel avec -headless");
  return Error("fenêtre du launcher impossible à ouvrir (WebKitGTK) : lancer Brindel avec -headless");
}

// The web view's window itself keeps a notice when its page cannot come back.
std::unique_ptr<NativeWindow> openNativeWindow(const std::string&) { return nullptr; }

void showAlreadyRunning(const std::string& text) {
  if (!hasDisplay() || !gtk::load() || !gtk::gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* box = gtk::gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                          text.c_str());
  gtk::gtk_dialog_add_button(GTK_DIALOG(box), "OK", GTK_RESPONSE_OK);
  gtk::gtk_window_set_title(GTK_WINDOW(box), std::string(settings::serverTitle).c_str());
  gtk::gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  (void)gtk::gtk_dialog_run(GTK_DIALOG(box));
  gtk::gtk_widget_destroy(box);
  while (gtk::gtk_events_pending()) gtk::gtk_main_iteration();
}

}  // namespace brindel::ui
