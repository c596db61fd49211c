// The window presentation on Windows: the web-view window first; without the WebView2
// runtime, the log line and the native fallback window for the whole run.
#include "platform/platform.h"
#include "settings.h"
#include "ui/gui.h"
#include "ui/webview.h"

namespace brindel::ui {

Status runWithoutWebView(Launcher& l) {
  l.log->print("WebView2 indisponible sur ce poste : interface de secours");
  return runGUIBasic(l);
}

Status runGUI(Launcher& l) {
  WebViewOptions o;
  o.dataFolder = joinPath(parentDir(l.stateFile), "webview2");
  o.title = std::string(settings::serverTitle);
  std::unique_ptr<WebView> view = createWebView(o);
  if (!view) return runWithoutWebView(l);
  // The page's bridge is not in this build yet: the native window serves meanwhile.
  view.reset();
  return runGUIBasic(l);
}

}  // namespace brindel::ui
