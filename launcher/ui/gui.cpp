// The normal presentation: the launcher page in the web-view window, its bridge, and the end
// of the run. Without a web view the platform's half takes the whole run over.
//
// A start that never comes back: a web view whose creation kills the process (a broken
// runtime on one PC) would do so at every start. The marker kWebViewStarting in the base
// folder is written before the view is made and removed once its start is over (the page has
// loaded, or the run went on without it); a start that finds it goes without the web view this
// once, and removes it, so the start after tries the web view again.
#include "platform/platform.h"
#include "ui/bridge.h"
#include "ui/gui.h"
#include "ui/page.h"
#include "ui/webview.h"

namespace brindel::ui {

namespace {

// The web view's own storage, entered without following a link: one planted there is
// replaced by a real folder, and a file or special file (a FIFO) in its place is removed.
Result<Folder> dataFolder(const Folder& base) {
  if (auto st = base.status(kWebViewDataFolder); st && !st->isDir && !st->isLink) {
    if (auto err = base.remove(kWebViewDataFolder)) return *err;
  }
  return base.enter(kWebViewDataFolder, true);
}

}  // namespace

Status runGUI(Launcher& l) {
  const BuildInfo build = BuildInfo::fromSettings();
  auto base = Folder::open(parentDir(l.stateFile));
  if (!base) return base.error();

  if (base->status(kWebViewStarting)) {
    (void)base->remove(kWebViewStarting);
    return runWithoutWebView(l, WithoutWebView::LastStartStopped);
  }
  auto data = dataFolder(*base);
  if (!data) {
    l.log->printf("dossier de la vue web : {}", data.error());
    return runWithoutWebView(l, WithoutWebView::Missing);
  }
  bool marked = false;
  if (auto marker = base->createNew(kWebViewStarting)) marked = !marker->close();
  const auto settled = [&] {
    if (marked) (void)base->remove(kWebViewStarting);
    marked = false;
  };

  WebViewOptions o;
  o.dataFolder = data->path();
  o.title = build.title;
  std::unique_ptr<WebView> view = createWebView(o);
  if (!view) {
    settled();
    return runWithoutWebView(l, WithoutWebView::Missing);
  }

  view->setSize(o.width, o.height, SizeHint::Fixed);
  {
    BridgeHooks hooks = BridgeHooks::real(l);
    hooks.viewSettled = settled;
    Bridge bridge(l, *view, std::move(hooks), build);
    bridge.install();
    view->setHtml(std::string(embeddedPage));
    for (;;) {
      view->run();
      // After a second death of the web process: its window goes, the native one runs on.
      auto next = bridge.takeReplacement();
      if (!next) break;
      view = std::move(next);
    }
    settled();
    bridge.finish();
  }
  return {};
}

}  // namespace brindel::ui
