#pragma once
// The window presentations. runGUI is what start-up calls for a run without -headless: the
// launcher page in the web view, or, on Windows, the native fallback window when the web
// view cannot be made. Both run on the calling thread (it becomes the window thread) and
// return once the window has closed, with the listeners closed.
#include "base/error.h"
#include "launcher.h"

#include <string>
#include <string_view>

namespace brindel::ui {

// Asked when the window is about to close while the game runs (both windows).
inline constexpr std::string_view kCloseWhilePlaying =
    "Le jeu est en cours : fermer le launcher coupera la connexion au serveur.\n\nFermer quand même ?";

// In the base folder: the web view's own data, and the marker of a web view being started
// (gui.cpp).
inline constexpr std::string_view kWebViewDataFolder = "webview2";
inline constexpr std::string_view kWebViewStarting = "webview2.demarrage";

Status runGUI(Launcher& l);

// Why the run goes without the web view.
enum class WithoutWebView {
  Missing,           // it cannot be made on this machine
  LastStartStopped,  // the last start ended while it was being made
};

// What runGUI does without the web view (gui_windows.cpp, gui_gtk.cpp): on Windows a log line
// that says why and the fallback window, elsewhere an error that says why and names -headless.
Status runWithoutWebView(Launcher& l, WithoutWebView why);

// For a launcher that stops because another one holds its base folder, when it was to open a
// window: text in a warning box titled like the window, then, on Windows, the other
// launcher's window brought to the front. Shows nothing where no window can be shown.
void showAlreadyRunning(const std::string& text);

#ifdef _WIN32
// The plain native window (status, detail, progress bar, Quitter, Jouer), for machines
// without the web view: prepares in the background, enables Jouer on success, shows a
// failure with an error box and no retry, closes itself when the game ends. Errors:
// "RegisterClassEx : %v", "CreateWindowEx a échoué", before anything else happens. When the
// window is closed while the preparation or the game task still runs, that task is
// abandoned with the process: it ends there with status 0, the game going on.
Status runGUIBasic(Launcher& l);
#endif

}  // namespace brindel::ui
