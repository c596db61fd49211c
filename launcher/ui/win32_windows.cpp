#include "ui/win32.h"

#include "platform/syscalls_windows.h"

namespace brindel::ui {

std::wstring utf16(const std::string& text) {
  if (text.find('\0') != std::string::npos) return L"?";
  if (auto w = sys::toWide(text)) return std::move(*w);
  // An error text may carry a file name that is not valid UTF-8: shown with U+FFFD for the
  // bytes that do not read rather than not at all.
  if (text.size() > 0x7fffffff) return L"?";
  const int len = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), len, nullptr, 0);
  if (n <= 0) return L"?";
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), len, out.data(), n);
  return out;
}

HWND createWindow(const wchar_t* className, const std::string& text, DWORD style, int x, int y, int width,
                  int height, HWND parent, int id, HINSTANCE instance) {
  const std::wstring w = utf16(text);
  return sys::CreateWindowExW(0, className, w.c_str(), style, x, y, width, height, parent,
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
}

void setText(HWND window, const std::string& text) { (void)sys::SetWindowTextW(window, utf16(text).c_str()); }

int messageBox(HWND owner, const std::string& text, const std::string& caption, UINT flags) {
  return sys::MessageBoxW(owner, utf16(text).c_str(), utf16(caption).c_str(), flags);
}

bool confirm(HWND owner, const std::string& text, const std::string& caption) {
  static_assert((MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == 0x134 && IDYES == 6);
  return messageBox(owner, text, caption, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
}

}  // namespace brindel::ui
