// Without the WebView2 runtime the native fallback window takes the whole run over.
#include "ui/gui.h"

#include "platform/syscalls_windows.h"
#include "settings.h"
#include "ui/win32.h"

namespace brindel::ui {

Status runWithoutWebView(Launcher& l, WithoutWebView why) {
  l.log->print(why == WithoutWebView::LastStartStopped
                   ? "le démarrage précédent s'est arrêté pendant l'ouverture de WebView2 : interface de secours cette fois"
                   : "WebView2 indisponible sur ce poste : interface de secours");
  return runGUIBasic(l);
}

void showAlreadyRunning(const std::string& text) {
  (void)messageBox(nullptr, text, std::string(settings::serverTitle), MB_OK | MB_ICONWARNING);
  // After the box: the player has just answered it, so Windows lets this process hand the
  // foreground over.
  for (const wchar_t* cls : {kWebViewWindowClass, kFallbackWindowClass}) {
    if (HWND other = sys::FindWindowW(cls, nullptr)) {
      if (sys::IsIconic(other)) (void)sys::ShowWindow(other, SW_RESTORE);
      (void)sys::SetForegroundWindow(other);
      return;
    }
  }
}

}  // namespace brindel::ui
