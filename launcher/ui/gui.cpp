// The normal presentation: the launcher page in the web-view window, its bridge, and the end
// of the run. Without a web view the platform's half takes the whole run over.
#include "platform/platform.h"
#include "ui/bridge.h"
#include "ui/gui.h"
#include "ui/page.h"
#include "ui/webview.h"

namespace brindel::ui {

Status runGUI(Launcher& l) {
  const BuildInfo build = BuildInfo::fromSettings();
  WebViewOptions o;
  o.dataFolder = joinPath(parentDir(l.stateFile), "webview2");
  o.title = build.title;
  std::unique_ptr<WebView> view = createWebView(o);
  if (!view) return runWithoutWebView(l);

  view->setSize(o.width, o.height, SizeHint::Fixed);
  {
    Bridge bridge(l, *view, BridgeHooks::real(l), build);
    bridge.install();
    view->setHtml(std::string(embeddedPage));
    view->run();
    bridge.finish();
  }
  return {};
}

}  // namespace brindel::ui
