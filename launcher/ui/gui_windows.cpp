// Without the WebView2 runtime the native fallback window takes the whole run over.
#include "ui/gui.h"
#include "ui/webview.h"

namespace brindel::ui {

// The WebView2 host (webview_windows.cpp) is not in this tree yet: every run on Windows
// takes the fallback window.
std::unique_ptr<WebView> createWebView(const WebViewOptions&) { return nullptr; }

Status runWithoutWebView(Launcher& l) {
  l.log->print("WebView2 indisponible sur ce poste : interface de secours");
  return runGUIBasic(l);
}

}  // namespace brindel::ui
