// Without a web view on Linux (no display, or WebKitGTK cannot start) there is no window at
// all: the run ends with a plain error that start-up logs, pointing at -headless.
#include "platform/platform.h"
#include "ui/gui.h"

namespace brindel::ui {
namespace {

bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (auto v = getEnv(name); v && !v->empty()) return true;
  return false;
}

}  // namespace

Status runWithoutWebView(Launcher&) {
  if (!hasDisplay())
    return Error("aucun affichage (DISPLAY et WAYLAND_DISPLAY vides) : lancer Brindel avec -headless");
  return Error("fenêtre du launcher impossible à ouvrir (WebKitGTK) : lancer Brindel avec -headless");
}

}  // namespace brindel::ui
