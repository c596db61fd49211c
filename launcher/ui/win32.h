#pragma once
// Small wrappers of the window functions (bound by name, platform/syscalls_windows.h) that
// the fallback window and the web-view window share: texts are UTF-8 inside the launcher and
// UTF-16 at the call; a text holding a NUL character shows as "?", bytes that are not UTF-8
// as U+FFFD. Only for *_windows.cpp.
#include <windows.h>

#include <string>

namespace brindel::ui {

// The classes of the launcher's two windows, by which a second launcher finds the first.
inline constexpr wchar_t kFallbackWindowClass[] = L"BrindelLauncher";
inline constexpr wchar_t kWebViewWindowClass[] = L"BrindelWebView2";

// The text as NUL-terminated UTF-16: "?" for a text holding NUL, U+FFFD for invalid bytes.
std::wstring utf16(const std::string& text);

// CreateWindowExW with extended style 0, the identifier in the menu argument and no creation
// parameter; 0 on failure.
HWND createWindow(const wchar_t* className, const std::string& text, DWORD style, int x, int y, int width,
                  int height, HWND parent, int id, HINSTANCE instance);
// SetWindowTextW; the result is ignored.
void setText(HWND window, const std::string& text);
// MessageBoxW's answer.
int messageBox(HWND owner, const std::string& text, const std::string& caption, UINT flags);
// MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2 (No is the default); true only for IDYES.
bool confirm(HWND owner, const std::string& text, const std::string& caption);

}  // namespace brindel::ui
