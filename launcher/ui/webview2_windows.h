#pragma once
// The few WebView2 COM interfaces that the web-view host calls or implements, declared here
// (there is no SDK in the build). Each interface is a pointer to its table of methods, and
// each table a struct of function pointers in the order of the interface's declaration in
// the public WebView2 reference (webview2.idl, as published in the SDK's WebView2.h):
// IUnknown's three methods, then the interface's own. Every slot before the last one used is
// declared, the unused ones as plain pointers under their reference names, so that slot n
// is the n-th pointer of the struct.
//
// kSlots is the table of the slots used, as numbered by the reference; kInterfaces holds
// each interface's IID as the reference writes it. The static_asserts at the end and
// tests/webview2_windows_test.cpp hold the declarations to both tables.
// Only for *_windows.cpp files.
#include <windows.h>
#include <unknwn.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace brindel::wv2 {

struct EventRegistrationToken {
  std::int64_t value;
};

// COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC
inline constexpr int kMoveFocusProgrammatic = 0;

struct ICoreWebView2Environment;
struct ICoreWebView2Controller;
struct ICoreWebView2;
struct ICoreWebView2Settings;
struct ICoreWebView2WebMessageReceivedEventArgs;
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler;
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler;
struct ICoreWebView2ExecuteScriptCompletedHandler;
struct ICoreWebView2WebMessageReceivedEventHandler;

#define BRINDEL_WV2_IUNKNOWN(Self)                                                     \
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(Self * self, REFIID riid, void** object); \
  ULONG(STDMETHODCALLTYPE* AddRef)(Self * self);                                       \
  ULONG(STDMETHODCALLTYPE* Release)(Self * self)

struct ICoreWebView2EnvironmentVtbl {
  BRINDEL_WV2_IUNKNOWN(ICoreWebView2Environment);
  HRESULT(STDMETHODCALLTYPE* CreateCoreWebView2Controller)(
      ICoreWebView2Environment* self, HWND parentWindow,
      ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler);
};

struct ICoreWebView2ControllerVtbl {
  BRINDEL_WV2_IUNKNOWN(ICoreWebView2Controller);
  void* get_IsVisible;
  HRESULT(STDMETHODCALLTYPE* put_IsVisible)(ICoreWebView2Controller* self, BOOL isVisible);
  void* get_Bounds;
  HRESULT(STDMETHODCALLTYPE* put_Bounds)(ICoreWebView2Controller* self, RECT bounds);
  void* get_ZoomFactor;
  void* put_ZoomFactor;
  void* add_ZoomFactorChanged;
  void* remove_ZoomFactorChanged;
  void* SetBoundsAndZoomFactor;
  HRESULT(STDMETHODCALLTYPE* MoveFocus)(ICoreWebView2Controller* self, int reason);
  void* add_MoveFocusRequested;
  void* remove_MoveFocusRequested;
  void* add_GotFocus;
  void* remove_GotFocus;
  void* add_LostFocus;
  void* remove_LostFocus;
  void* add_AcceleratorKeyPressed;
  void* remove_AcceleratorKeyPressed;
  void* get_ParentWindow;
  void* put_ParentWindow;
  void* NotifyParentWindowPositionChanged;
  HRESULT(STDMETHODCALLTYPE* Close)(ICoreWebView2Controller* self);
  HRESULT(STDMETHODCALLTYPE* get_CoreWebView2)(ICoreWebView2Controller* self, ICoreWebView2** coreWebView2);
};

struct ICoreWebView2Vtbl {
  BRINDEL_WV2_IUNKNOWN(ICoreWebView2);
  HRESULT(STDMETHODCALLTYPE* get_Settings)(ICoreWebView2* self, ICoreWebView2Settings** settings);
  void* get_Source;
  void* Navigate;
  HRESULT(STDMETHODCALLTYPE* NavigateToString)(ICoreWebView2* self, LPCWSTR htmlContent);
  void* add_NavigationStarting;
  void* remove_NavigationStarting;
  void* add_ContentLoading;
  void* remove_ContentLoading;
  void* add_SourceChanged;
  void* remove_SourceChanged;
  void* add_HistoryChanged;
  void* remove_HistoryChanged;
  void* add_NavigationCompleted;
  void* remove_NavigationCompleted;
  void* add_FrameNavigationStarting;
  void* remove_FrameNavigationStarting;
  void* add_FrameNavigationCompleted;
  void* remove_FrameNavigationCompleted;
  void* add_ScriptDialogOpening;
  void* remove_ScriptDialogOpening;
  void* add_PermissionRequested;
  void* remove_PermissionRequested;
  void* add_ProcessFailed;
  void* remove_ProcessFailed;
  HRESULT(STDMETHODCALLTYPE* AddScriptToExecuteOnDocumentCreated)(
      ICoreWebView2* self, LPCWSTR javaScript, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler);
  void* RemoveScriptToExecuteOnDocumentCreated;
  HRESULT(STDMETHODCALLTYPE* ExecuteScript)(ICoreWebView2* self, LPCWSTR javaScript,
                                            ICoreWebView2ExecuteScriptCompletedHandler* handler);
  void* CapturePreview;
  void* Reload;
  void* PostWebMessageAsJson;
  void* PostWebMessageAsString;
  HRESULT(STDMETHODCALLTYPE* add_WebMessageReceived)(ICoreWebView2* self,
                                                     ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                     EventRegistrationToken* token);
};

struct ICoreWebView2SettingsVtbl {
  BRINDEL_WV2_IUNKNOWN(ICoreWebView2Settings);
  void* get_IsScriptEnabled;
  void* put_IsScriptEnabled;
  void* get_IsWebMessageEnabled;
  void* put_IsWebMessageEnabled;
  void* get_AreDefaultScriptDialogsEnabled;
  void* put_AreDefaultScriptDialogsEnabled;
  void* get_IsStatusBarEnabled;
  HRESULT(STDMETHODCALLTYPE* put_IsStatusBarEnabled)(ICoreWebView2Settings* self, BOOL isStatusBarEnabled);
  void* get_AreDevToolsEnabled;
  HRESULT(STDMETHODCALLTYPE* put_AreDevToolsEnabled)(ICoreWebView2Settings* self, BOOL areDevToolsEnabled);
  void* get_AreDefaultContextMenusEnabled;
  HRESULT(STDMETHODCALLTYPE* put_AreDefaultContextMenusEnabled)(ICoreWebView2Settings* self, BOOL enabled);
  void* get_AreHostObjectsAllowed;
  void* put_AreHostObjectsAllowed;
  void* get_IsZoomControlEnabled;
  HRESULT(STDMETHODCALLTYPE* put_IsZoomControlEnabled)(ICoreWebView2Settings* self, BOOL enabled);
};

struct ICoreWebView2WebMessageReceivedEventArgsVtbl {
  BRINDEL_WV2_IUNKNOWN(ICoreWebView2WebMessageReceivedEventArgs);
  void* get_Source;
  void* get_WebMessageAsJson;
  // The message when the page posted a string; freed with CoTaskMemFree.
  HRESULT(STDMETHODCALLTYPE* TryGetWebMessageAsString)(ICoreWebView2WebMessageReceivedEventArgs* self,
                                                       LPWSTR* webMessageAsString);
};

// The handlers are ours: the runtime calls Invoke with the outcome.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandlerVtbl {
  BRINDEL_WV2_IUNKNOWN(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler);
  HRESULT(STDMETHODCALLTYPE* Invoke)(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* self,
                                     HRESULT errorCode, ICoreWebView2Environment* createdEnvironment);
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandlerVtbl {
  BRINDEL_WV2_IUNKNOWN(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler);
  HRESULT(STDMETHODCALLTYPE* Invoke)(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* self,
                                     HRESULT errorCode, ICoreWebView2Controller* createdController);
};

struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandlerVtbl {
  BRINDEL_WV2_IUNKNOWN(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler);
  HRESULT(STDMETHODCALLTYPE* Invoke)(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* self,
                                     HRESULT errorCode, LPCWSTR id);
};

struct ICoreWebView2ExecuteScriptCompletedHandlerVtbl {
  BRINDEL_WV2_IUNKNOWN(ICoreWebView2ExecuteScriptCompletedHandler);
  HRESULT(STDMETHODCALLTYPE* Invoke)(ICoreWebView2ExecuteScriptCompletedHandler* self, HRESULT errorCode,
                                     LPCWSTR resultObjectAsJson);
};

struct ICoreWebView2WebMessageReceivedEventHandlerVtbl {
  BRINDEL_WV2_IUNKNOWN(ICoreWebView2WebMessageReceivedEventHandler);
  HRESULT(STDMETHODCALLTYPE* Invoke)(ICoreWebView2WebMessageReceivedEventHandler* self, ICoreWebView2* sender,
                                     ICoreWebView2WebMessageReceivedEventArgs* args);
};

#undef BRINDEL_WV2_IUNKNOWN

// IIDs, as the reference writes them: 8-4-4-4-12 hexadecimal digits.
inline constexpr std::string_view kEnvironmentCompletedIid = "4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d";
inline constexpr std::string_view kControllerCompletedIid = "6c4819f3-c9b7-4260-8127-c9f5bde7f68c";
inline constexpr std::string_view kAddScriptCompletedIid = "b99369f3-9b11-47b5-bc6f-8e7895fcea17";
inline constexpr std::string_view kExecuteScriptCompletedIid = "49511172-cc67-4bca-9923-137112f4c4cc";
inline constexpr std::string_view kWebMessageReceivedIid = "57213f19-00e6-49fa-8e07-898ea01ecbd2";

#define BRINDEL_WV2_INTERFACE(Name)                                 \
  struct Name {                                                     \
    const Name##Vtbl* lpVtbl;                                       \
  };                                                                \
  static_assert(std::is_standard_layout_v<Name##Vtbl>, #Name "Vtbl");

BRINDEL_WV2_INTERFACE(ICoreWebView2Environment)
BRINDEL_WV2_INTERFACE(ICoreWebView2Controller)
BRINDEL_WV2_INTERFACE(ICoreWebView2)
BRINDEL_WV2_INTERFACE(ICoreWebView2Settings)
BRINDEL_WV2_INTERFACE(ICoreWebView2WebMessageReceivedEventArgs)
BRINDEL_WV2_INTERFACE(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler)
BRINDEL_WV2_INTERFACE(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler)
BRINDEL_WV2_INTERFACE(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler)
BRINDEL_WV2_INTERFACE(ICoreWebView2ExecuteScriptCompletedHandler)
BRINDEL_WV2_INTERFACE(ICoreWebView2WebMessageReceivedEventHandler)

#undef BRINDEL_WV2_INTERFACE

// One interface of the reference: its name and IID, and how many methods our struct
// declares (IUnknown's included).
struct InterfaceInfo {
  std::string_view name;
  std::string_view iid;
  std::size_t declaredSlots;
};

// One slot used: its number in the reference, and where our struct puts it.
struct SlotInfo {
  std::string_view interfaceName;
  std::string_view method;
  std::size_t slot;
  std::size_t offset;
};

#define BRINDEL_WV2_INFO(Name, iid) InterfaceInfo{#Name, iid, sizeof(Name##Vtbl) / sizeof(void*)}
#define BRINDEL_WV2_SLOT(Name, method, n) SlotInfo{#Name, #method, n, offsetof(Name##Vtbl, method)}

// The IIDs of the reference. Only the handlers' are ever asked for (we answer the runtime's
// QueryInterface); the others are listed for the record.
inline constexpr InterfaceInfo kInterfaces[] = {
    BRINDEL_WV2_INFO(ICoreWebView2Environment, "b96d755e-0319-4e92-a296-23436f46a1fc"),
    BRINDEL_WV2_INFO(ICoreWebView2Controller, "4d00c0d1-9434-4eb6-8078-8697a560334f"),
    BRINDEL_WV2_INFO(ICoreWebView2, "76eceacb-0462-4d94-ac83-423a6793775e"),
    BRINDEL_WV2_INFO(ICoreWebView2Settings, "e562e4f0-d7fa-43ac-8d71-c05150499f00"),
    BRINDEL_WV2_INFO(ICoreWebView2WebMessageReceivedEventArgs, "0f99a40c-e962-4207-9e92-e3d542eff849"),
    BRINDEL_WV2_INFO(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, kEnvironmentCompletedIid),
    BRINDEL_WV2_INFO(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, kControllerCompletedIid),
    BRINDEL_WV2_INFO(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, kAddScriptCompletedIid),
    BRINDEL_WV2_INFO(ICoreWebView2ExecuteScriptCompletedHandler, kExecuteScriptCompletedIid),
    BRINDEL_WV2_INFO(ICoreWebView2WebMessageReceivedEventHandler, kWebMessageReceivedIid),
};

// Every slot that the host calls or implements, numbered as in the reference (0 to 2 are
// IUnknown's QueryInterface, AddRef, Release).
inline constexpr SlotInfo kSlots[] = {
    BRINDEL_WV2_SLOT(ICoreWebView2Environment, CreateCoreWebView2Controller, 3),
    BRINDEL_WV2_SLOT(ICoreWebView2Controller, put_IsVisible, 4),
    BRINDEL_WV2_SLOT(ICoreWebView2Controller, put_Bounds, 6),
    BRINDEL_WV2_SLOT(ICoreWebView2Controller, MoveFocus, 12),
    BRINDEL_WV2_SLOT(ICoreWebView2Controller, Close, 24),
    BRINDEL_WV2_SLOT(ICoreWebView2Controller, get_CoreWebView2, 25),
    BRINDEL_WV2_SLOT(ICoreWebView2, get_Settings, 3),
    BRINDEL_WV2_SLOT(ICoreWebView2, NavigateToString, 6),
    BRINDEL_WV2_SLOT(ICoreWebView2, AddScriptToExecuteOnDocumentCreated, 27),
    BRINDEL_WV2_SLOT(ICoreWebView2, ExecuteScript, 29),
    BRINDEL_WV2_SLOT(ICoreWebView2, add_WebMessageReceived, 34),
    BRINDEL_WV2_SLOT(ICoreWebView2Settings, put_IsStatusBarEnabled, 10),
    BRINDEL_WV2_SLOT(ICoreWebView2Settings, put_AreDevToolsEnabled, 12),
    BRINDEL_WV2_SLOT(ICoreWebView2Settings, put_AreDefaultContextMenusEnabled, 14),
    BRINDEL_WV2_SLOT(ICoreWebView2Settings, put_IsZoomControlEnabled, 18),
    BRINDEL_WV2_SLOT(ICoreWebView2WebMessageReceivedEventArgs, TryGetWebMessageAsString, 5),
    BRINDEL_WV2_SLOT(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, Invoke, 3),
    BRINDEL_WV2_SLOT(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, Invoke, 3),
    BRINDEL_WV2_SLOT(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, Invoke, 3),
    BRINDEL_WV2_SLOT(ICoreWebView2ExecuteScriptCompletedHandler, Invoke, 3),
    BRINDEL_WV2_SLOT(ICoreWebView2WebMessageReceivedEventHandler, Invoke, 3),
};

#undef BRINDEL_WV2_INFO
#undef BRINDEL_WV2_SLOT

// The IID text of the reference as the GUID it names; false when it is not 8-4-4-4-12
// hexadecimal digits.
constexpr bool parseIid(std::string_view text, GUID& out) {
  if (text.size() != 36) return false;
  std::uint8_t bytes[16] = {};
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return false;
    bytes[n / 2] = static_cast<std::uint8_t>(bytes[n / 2] << 4 | v);
    ++n;
  }
  out.Data1 = static_cast<unsigned long>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
  out.Data2 = static_cast<unsigned short>(bytes[4] << 8 | bytes[5]);
  out.Data3 = static_cast<unsigned short>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) out.Data4[i] = bytes[8 + i];
  return true;
}

constexpr GUID iid(std::string_view text) {
  GUID g{};
  if (!parseIid(text, g)) throw "IID illisible";  // in a constant expression: a compile error
  return g;
}

namespace detail {
constexpr bool slotsAgree() {
  for (const auto& s : kSlots)
    if (s.offset != s.slot * sizeof(void*)) return false;
  return true;
}
constexpr bool iidsRead() {
  for (const auto& i : kInterfaces) {
    GUID g{};
    if (!parseIid(i.iid, g)) return false;
  }
  return true;
}
}  // namespace detail

static_assert(detail::slotsAgree(), "une méthode WebView2 n'est pas à sa place dans sa table");
static_assert(detail::iidsRead(), "un IID WebView2 est illisible");
static_assert(sizeof(RECT) == 16 && sizeof(EventRegistrationToken) == 8);

}  // namespace brindel::wv2
