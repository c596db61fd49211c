// Without the WebView2 runtime the native fallback window takes the whole run over.
#include "ui/gui.h"

namespace brindel::ui {

Status runWithoutWebView(Launcher& l) {
  l.log->print("WebView2 indisponible sur ce poste : interface de secours");
  return runGUIBasic(l);
}

}  // namespace brindel::ui
