// The window presentation on Linux (development machines). Without a display there can be
// no window at all; with one, the Linux window is not part of this build yet. Either way the
// run ends with a plain error that start-up logs, pointing at -headless.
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

Status runGUI(Launcher&) {
  if (!hasDisplay())
    return Error("aucun affichage (DISPLAY et WAYLAND_DISPLAY vides) : lancer Brindel avec -headless");
  return Error("fenêtre du launcher indisponible sous Linux dans cette version : lancer Brindel avec -headless");
}

}  // namespace brindel::ui
