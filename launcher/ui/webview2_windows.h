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
// tests/webview2_windows_test.cpp hold the declarations to both tables. A later version of an
// interface (ICoreWebView2Settings3, ICoreWebView2Controller4) extends the one before it: its
// struct declares the whole chain, and it is reached by QueryInterface with its own IID.
// Source of every interface, slot, IID and constant here: WebView2.idl of the WebView2 SDK
// (the interface definition Microsoft publishes with it), cross-checked against the type
// library's own listing of the same interfaces (Microsoft.Web.WebView2.Core's interop types).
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
// COREWEBVIEW2_PROCESS_FAILED_KIND: the browser process ended (the WebView is closed and must
// be made anew), the main frame's render process ended (its page is lost); the other kinds
// (an unresponsive renderer, a frame's renderer, the GPU or a utility process) leave the page.
inline constexpr int kBrowserProcessExited = 0;
inline constexpr int kRenderProcessExited = 1;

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
struct ICoreWebView2NavigationStartingEventArgs;
struct ICoreWebView2NavigationStartingEventHandler;
struct ICoreWebView2NewWindowRequestedEventArgs;
struct ICoreWebView2NewWindowRequestedEventHandler;
struct ICoreWebView2ProcessFailedEventArgs;
struct ICoreWebView2ProcessFailedEventHandler;
struct ICoreWebView2Settings3;
struct ICoreWebView2Controller4;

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
  HRESULT(STDMETHODCALLTYPE* NotifyParentWindowPositionChanged)(ICoreWebView2Controller* self);
  HRESULT(STDMETHODCALLTYPE* Close)(ICoreWebView2Controller* self);
  HRESULT(STDMETHODCALLTYPE* get_CoreWebView2)(ICoreWebView2Controller* self, ICoreWebView2** coreWebView2);
};

// ICoreWebView2Controller, then ICoreWebView2Controller2, 3 and 4.
struct ICoreWebView2Controller4Vtbl {
  BRINDEL_WV2_IUNKNOWN(ICoreWebView2Controller4);
  void* controller[23];  // ICoreWebView2Controller's own, get_IsVisible to get_CoreWebView2
  void* get_DefaultBackgroundColor;
  void* put_DefaultBackgroundColor;
  void* get_RasterizationScale;
  void* put_RasterizationScale;
  void* get_ShouldDetectMonitorScaleChanges;
  void* put_ShouldDetectMonitorScaleChanges;
  void* add_RasterizationScaleChanged;
  void* remove_RasterizationScaleChanged;
  void* get_BoundsMode;
  void* put_BoundsMode;
  void* get_AllowExternalDrop;
  HRESULT(STDMETHODCALLTYPE* put_AllowExternalDrop)(ICoreWebView2Controller4* self, BOOL allow);
};

struct ICoreWebView2Vtbl {
  BRINDEL_WV2_IUNKNOWN(ICoreWebView2);
  HRESULT(STDMETHODCALLTYPE* get_Settings)(ICoreWebView2* self, ICoreWebView2Settings** settings);
  void* get_Source;
  void* Navigate;
  HRESULT(STDMETHODCALLTYPE* NavigateToString)(ICoreWebView2* self, LPCWSTR htmlContent);
  HRESULT(STDMETHODCALLTYPE* add_NavigationStarting)(ICoreWebView2* self,
                                                     ICoreWebView2NavigationStartingEventHandler* handler,
                                                     EventRegistrationToken* token);
  void* remove_NavigationStarting;
  void* add_ContentLoading;
  void* remove_ContentLoading;
  void* add_SourceChanged;
  void* remove_SourceChanged;
  void* add_HistoryChanged;
  void* remove_HistoryChanged;
  void* add_NavigationCompleted;
  void* remove_NavigationCompleted;
  HRESULT(STDMETHODCALLTYPE* add_FrameNavigationStarting)(ICoreWebView2* self,
                                                          ICoreWebView2NavigationStartingEventHandler* handler,
                                                          EventRegistrationToken* token);
  void* remove_FrameNavigationStarting;
  void* add_FrameNavigationCompleted;
  void* remove_FrameNavigationCompleted;
  void* add_ScriptDialogOpening;
  void* remove_ScriptDialogOpening;
  void* add_PermissionRequested;
  void* remove_PermissionRequested;
  HRESULT(STDMETHODCALLTYPE* add_ProcessFailed)(ICoreWebView2* self, ICoreWebView2ProcessFailedEventHandler* handler,
                                                EventRegistrationToken* token);
  void* remove_ProcessFailed;
  HRESULT(STDMETHODCALLTYPE* AddScriptToExecuteOnDocumentCreated)(
      ICoreWebView2* self, LPCWSTR javaScript, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler);
  HRESULT(STDMETHODCALLTYPE* RemoveScriptToExecuteOnDocumentCreated)(ICoreWebView2* self, LPCWSTR id);
  HRESULT(STDMETHODCALLTYPE* ExecuteScript)(ICoreWebView2* self, LPCWSTR javaScript,
                                            ICoreWebView2ExecuteScriptCompletedHandler* handler);
  void* CapturePreview;
  void* Reload;
  void* PostWebMessageAsJson;
  void* PostWebMessageAsString;
  HRESULT(STDMETHODCALLTYPE* add_WebMessageReceived)(ICoreWebView2* self,
                                                     ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                     EventRegistrationToken* token);
  void* remove_WebMessageReceived;
  void* CallDevToolsProtocolMethod;
  void* get_BrowserProcessId;
  void* get_CanGoBack;
  void* get_CanGoForward;
  void* GoBack;
  void* GoForward;
  void* GetDevToolsProtocolEventReceiver;
  void* Stop;
  HRESULT(STDMETHODCALLTYPE* add_NewWindowRequested)(ICoreWebView2* self,
                                                     ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                     EventRegistrationToken* token);
};

struct ICoreWebView2SettingsVtbl {
  BRINDEL_WV2_IUNKNOWN(ICoreWebView2Settings);
  void* get_IsScriptEnabled;
  void* put_IsScriptEnabled;
  void* get_IsWebMessageEnabled;
  void* put_IsWebMessageEnabled;
  void* get_AreDefaultScriptDialogsEnabled;
  HRESULT(STDMETHODCALLTYPE* put_AreDefaultScriptDialogsEnabled)(ICoreWebView2Settings* self, BOOL enabled);
  void* get_IsStatusBarEnabled;
  HRESULT(STDMETHODCALLTYPE* put_IsStatusBarEnabled)(ICoreWebView2Settings* self, BOOL isStatusBarEnabled);
  void* get_AreDevToolsEnabled;
  HRESULT(STDMETHODCALLTYPE* put_AreDevToolsEnabled)(ICoreWebView2Settings* self, BOOL areDevToolsEnabled);
  void* get_AreDefaultContextMenusEnabled;
  HRESULT(STDMETHODCALLTYPE* put_AreDefaultContextMenusEnabled)(ICoreWebView2Settings* self, BOOL enabled);
  void* get_AreHostObjectsAllowed;
  HRESULT(STDMETHODCALLTYPE* put_AreHostObjectsAllowed)(ICoreWebView2Settings* self, BOOL allowed);
  void* get_IsZoomControlEnabled;
  HRESULT(STDMETHODCALLTYPE* put_IsZoomControlEnabled)(ICoreWebView2Settings* self, BOOL enabled);
  void* get_IsBuiltInErrorPageEnabled;
  HRESULT(STDMETHODCALLTYPE* put_IsBuiltInErrorPageEnabled)(ICoreWebView2Settings* self, BOOL enabled);
};

// ICoreWebView2Settings, then ICoreWebView2Settings2 and 3.
struct ICoreWebView2Settings3Vtbl {
  BRINDEL_WV2_IUNKNOWN(ICoreWebView2Settings3);
  void* settings[18];  // ICoreWebView2Settings's own, get_IsScriptEnabled to put_IsBuiltInErrorPageEnabled
  void* get_UserAgent;
  void* put_UserAgent;
  void* get_AreBrowserAcceleratorKeysEnabled;
  HRESULT(STDMETHODCALLTYPE* put_AreBrowserAcceleratorKeysEnabled)(ICoreWebView2Settings3* self, BOOL enabled);
};

// The strings the runtime returns are freed with CoTaskMemFree.
struct ICoreWebView2WebMessageReceivedEventArgsVtbl {
  BRINDEL_WV2_IUNKNOWN(ICoreWebView2WebMessageReceivedEventArgs);
  // The address of the document that posted the message.
  HRESULT(STDMETHODCALLTYPE* get_Source)(ICoreWebView2WebMessageReceivedEventArgs* self, LPWSTR* source);
  // The posted value as JSON: a string comes whole, a NUL inside it escaped.
  HRESULT(STDMETHODCALLTYPE* get_WebMessageAsJson)(ICoreWebView2WebMessageReceivedEventArgs* self,
                                                   LPWSTR* webMessageAsJson);
  void* TryGetWebMessageAsString;
};

struct ICoreWebView2NavigationStartingEventArgsVtbl {
  BRINDEL_WV2_IUNKNOWN(ICoreWebView2NavigationStartingEventArgs);
  HRESULT(STDMETHODCALLTYPE* get_Uri)(ICoreWebView2NavigationStartingEventArgs* self, LPWSTR* uri);
  void* get_IsUserInitiated;
  void* get_IsRedirected;
  void* get_RequestHeaders;
  void* get_Cancel;
  HRESULT(STDMETHODCALLTYPE* put_Cancel)(ICoreWebView2NavigationStartingEventArgs* self, BOOL cancel);
};

struct ICoreWebView2NewWindowRequestedEventArgsVtbl {
  BRINDEL_WV2_IUNKNOWN(ICoreWebView2NewWindowRequestedEventArgs);
  void* get_Uri;
  void* put_NewWindow;
  void* get_NewWindow;
  // Handled without a NewWindow: no window opens (window.open gives null).
  HRESULT(STDMETHODCALLTYPE* put_Handled)(ICoreWebView2NewWindowRequestedEventArgs* self, BOOL handled);
};

struct ICoreWebView2ProcessFailedEventArgsVtbl {
  BRINDEL_WV2_IUNKNOWN(ICoreWebView2ProcessFailedEventArgs);
  HRESULT(STDMETHODCALLTYPE* get_ProcessFailedKind)(ICoreWebView2ProcessFailedEventArgs* self, int* kind);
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

// For NavigationStarting and FrameNavigationStarting alike.
struct ICoreWebView2NavigationStartingEventHandlerVtbl {
  BRINDEL_WV2_IUNKNOWN(ICoreWebView2NavigationStartingEventHandler);
  HRESULT(STDMETHODCALLTYPE* Invoke)(ICoreWebView2NavigationStartingEventHandler* self, ICoreWebView2* sender,
                                     ICoreWebView2NavigationStartingEventArgs* args);
};

struct ICoreWebView2NewWindowRequestedEventHandlerVtbl {
  BRINDEL_WV2_IUNKNOWN(ICoreWebView2NewWindowRequestedEventHandler);
  HRESULT(STDMETHODCALLTYPE* Invoke)(ICoreWebView2NewWindowRequestedEventHandler* self, ICoreWebView2* sender,
                                     ICoreWebView2NewWindowRequestedEventArgs* args);
};

struct ICoreWebView2ProcessFailedEventHandlerVtbl {
  BRINDEL_WV2_IUNKNOWN(ICoreWebView2ProcessFailedEventHandler);
  HRESULT(STDMETHODCALLTYPE* Invoke)(ICoreWebView2ProcessFailedEventHandler* self, ICoreWebView2* sender,
                                     ICoreWebView2ProcessFailedEventArgs* args);
};

#undef BRINDEL_WV2_IUNKNOWN

// IIDs, as the reference writes them: 8-4-4-4-12 hexadecimal digits.
inline constexpr std::string_view kEnvironmentCompletedIid = "4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d";
inline constexpr std::string_view kControllerCompletedIid = "6c4819f3-c9b7-4260-8127-c9f5bde7f68c";
inline constexpr std::string_view kAddScriptCompletedIid = "b99369f3-9b11-47b5-bc6f-8e7895fcea17";
inline constexpr std::string_view kExecuteScriptCompletedIid = "49511172-cc67-4bca-9923-137112f4c4cc";
inline constexpr std::string_view kWebMessageReceivedIid = "57213f19-00e6-49fa-8e07-898ea01ecbd2";
inline constexpr std::string_view kNavigationStartingIid = "9adbe429-f36d-432b-9ddc-f8881fbd76e3";
inline constexpr std::string_view kNewWindowRequestedIid = "d4c185fe-c81c-4989-97af-2d3fa7ab5651";
inline constexpr std::string_view kProcessFailedIid = "79e0aea4-990b-42d9-aa1d-0fcc2e5bc7f1";
// The later versions that the host asks the runtime's objects for.
inline constexpr std::string_view kSettings3Iid = "fdb5ab74-af33-4854-84f0-0a631deb5eba";
inline constexpr std::string_view kController4Iid = "97d418d5-a426-4e49-a151-e1a10f327d9e";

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
BRINDEL_WV2_INTERFACE(ICoreWebView2NavigationStartingEventArgs)
BRINDEL_WV2_INTERFACE(ICoreWebView2NavigationStartingEventHandler)
BRINDEL_WV2_INTERFACE(ICoreWebView2NewWindowRequestedEventArgs)
BRINDEL_WV2_INTERFACE(ICoreWebView2NewWindowRequestedEventHandler)
BRINDEL_WV2_INTERFACE(ICoreWebView2ProcessFailedEventArgs)
BRINDEL_WV2_INTERFACE(ICoreWebView2ProcessFailedEventHandler)
BRINDEL_WV2_INTERFACE(ICoreWebView2Settings3)
BRINDEL_WV2_INTERFACE(ICoreWebView2Controller4)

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

// The IIDs of the reference. The handlers' are asked for by the runtime (we answer its
// QueryInterface), Settings3's and Controller4's by us; the others are listed for the record.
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
    BRINDEL_WV2_INFO(ICoreWebView2NavigationStartingEventArgs, "5b495469-e119-438a-9b18-7604f25f2e49"),
    BRINDEL_WV2_INFO(ICoreWebView2NavigationStartingEventHandler, kNavigationStartingIid),
    BRINDEL_WV2_INFO(ICoreWebView2NewWindowRequestedEventArgs, "34acb11c-fc37-4418-9132-f9c21d1eafb9"),
    BRINDEL_WV2_INFO(ICoreWebView2NewWindowRequestedEventHandler, kNewWindowRequestedIid),
    BRINDEL_WV2_INFO(ICoreWebView2ProcessFailedEventArgs, "8155a9a4-1474-4a86-8cae-151b0fa6b8ca"),
    BRINDEL_WV2_INFO(ICoreWebView2ProcessFailedEventHandler, kProcessFailedIid),
    BRINDEL_WV2_INFO(ICoreWebView2Settings3, kSettings3Iid),
    BRINDEL_WV2_INFO(ICoreWebView2Controller4, kController4Iid),
};

// Every slot that the host calls or implements, numbered as in the reference (0 to 2 are
// IUnknown's QueryInterface, AddRef, Release).
inline constexpr SlotInfo kSlots[] = {
    BRINDEL_WV2_SLOT(ICoreWebView2Environment, CreateCoreWebView2Controller, 3),
    BRINDEL_WV2_SLOT(ICoreWebView2Controller, put_IsVisible, 4),
    BRINDEL_WV2_SLOT(ICoreWebView2Controller, put_Bounds, 6),
    BRINDEL_WV2_SLOT(ICoreWebView2Controller, MoveFocus, 12),
    BRINDEL_WV2_SLOT(ICoreWebView2Controller, NotifyParentWindowPositionChanged, 23),
    BRINDEL_WV2_SLOT(ICoreWebView2Controller, Close, 24),
    BRINDEL_WV2_SLOT(ICoreWebView2Controller, get_CoreWebView2, 25),
    BRINDEL_WV2_SLOT(ICoreWebView2, get_Settings, 3),
    BRINDEL_WV2_SLOT(ICoreWebView2, NavigateToString, 6),
    BRINDEL_WV2_SLOT(ICoreWebView2, add_NavigationStarting, 7),
    BRINDEL_WV2_SLOT(ICoreWebView2, add_FrameNavigationStarting, 17),
    BRINDEL_WV2_SLOT(ICoreWebView2, add_ProcessFailed, 25),
    BRINDEL_WV2_SLOT(ICoreWebView2, AddScriptToExecuteOnDocumentCreated, 27),
    BRINDEL_WV2_SLOT(ICoreWebView2, RemoveScriptToExecuteOnDocumentCreated, 28),
    BRINDEL_WV2_SLOT(ICoreWebView2, ExecuteScript, 29),
    BRINDEL_WV2_SLOT(ICoreWebView2, add_WebMessageReceived, 34),
    BRINDEL_WV2_SLOT(ICoreWebView2, add_NewWindowRequested, 44),
    BRINDEL_WV2_SLOT(ICoreWebView2Settings, put_AreDefaultScriptDialogsEnabled, 8),
    BRINDEL_WV2_SLOT(ICoreWebView2Settings, put_IsStatusBarEnabled, 10),
    BRINDEL_WV2_SLOT(ICoreWebView2Settings, put_AreDevToolsEnabled, 12),
    BRINDEL_WV2_SLOT(ICoreWebView2Settings, put_AreDefaultContextMenusEnabled, 14),
    BRINDEL_WV2_SLOT(ICoreWebView2Settings, put_AreHostObjectsAllowed, 16),
    BRINDEL_WV2_SLOT(ICoreWebView2Settings, put_IsZoomControlEnabled, 18),
    BRINDEL_WV2_SLOT(ICoreWebView2Settings, put_IsBuiltInErrorPageEnabled, 20),
    BRINDEL_WV2_SLOT(ICoreWebView2Settings3, put_AreBrowserAcceleratorKeysEnabled, 24),
    BRINDEL_WV2_SLOT(ICoreWebView2Controller4, put_AllowExternalDrop, 37),
    BRINDEL_WV2_SLOT(ICoreWebView2WebMessageReceivedEventArgs, get_Source, 3),
    BRINDEL_WV2_SLOT(ICoreWebView2WebMessageReceivedEventArgs, get_WebMessageAsJson, 4),
    BRINDEL_WV2_SLOT(ICoreWebView2NavigationStartingEventArgs, get_Uri, 3),
    BRINDEL_WV2_SLOT(ICoreWebView2NavigationStartingEventArgs, put_Cancel, 8),
    BRINDEL_WV2_SLOT(ICoreWebView2NewWindowRequestedEventArgs, put_Handled, 6),
    BRINDEL_WV2_SLOT(ICoreWebView2ProcessFailedEventArgs, get_ProcessFailedKind, 3),
    BRINDEL_WV2_SLOT(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, Invoke, 3),
    BRINDEL_WV2_SLOT(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, Invoke, 3),
    BRINDEL_WV2_SLOT(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, Invoke, 3),
    BRINDEL_WV2_SLOT(ICoreWebView2ExecuteScriptCompletedHandler, Invoke, 3),
    BRINDEL_WV2_SLOT(ICoreWebView2WebMessageReceivedEventHandler, Invoke, 3),
    BRINDEL_WV2_SLOT(ICoreWebView2NavigationStartingEventHandler, Invoke, 3),
    BRINDEL_WV2_SLOT(ICoreWebView2NewWindowRequestedEventHandler, Invoke, 3),
    BRINDEL_WV2_SLOT(ICoreWebView2ProcessFailedEventHandler, Invoke, 3),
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
