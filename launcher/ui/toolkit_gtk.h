#pragma once
// The GTK 3, GLib and WebKitGTK 4.1 functions the Linux windows call, bound by name at run
// time so that a -headless run never loads those libraries (nearly 200 of them). Each entry
// is typed from the library's own header, so every call is checked against the real
// signature; the launcher links none of them, and a call that misses the table fails to link.
//
// Call load() before anything else, on the window thread: it opens WebKitGTK (whose
// dependencies bring GTK and GLib) once per process and binds the whole table; false when the
// library or any function is missing, and then nothing of the table may be called. Call them
// as gtk::gtk_window_new(...). Only for the *_gtk and *_posix files of ui/.
#ifndef G_DISABLE_CAST_CHECKS
#define G_DISABLE_CAST_CHECKS  // GTK_WIDGET(p) and the like stay plain casts, calling nothing
#endif
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace brindel::gtk {

#define BRINDEL_GTK_FUNCTIONS(X)                               \
  X(g_bytes_get_data)                                          \
  X(g_bytes_unref)                                             \
  X(g_idle_add)                                                \
  X(g_main_context_iteration)                                  \
  X(g_main_loop_new)                                           \
  X(g_main_loop_quit)                                          \
  X(g_main_loop_run)                                           \
  X(g_main_loop_unref)                                         \
  X(g_object_new)                                              \
  X(g_object_unref)                                            \
  X(g_signal_connect_data)                                     \
  X(g_signal_handlers_disconnect_matched)                      \
  X(g_source_remove)                                           \
  X(gtk_bin_get_child)                                         \
  X(gtk_box_new)                                               \
  X(gtk_box_pack_start)                                        \
  X(gtk_container_add)                                         \
  X(gtk_container_remove)                                      \
  X(gtk_container_set_border_width)                            \
  X(gtk_dialog_add_button)                                     \
  X(gtk_dialog_add_buttons)                                    \
  X(gtk_dialog_run)                                            \
  X(gtk_dialog_set_default_response)                           \
  X(gtk_drag_dest_unset)                                       \
  X(gtk_events_pending)                                        \
  X(gtk_image_new_from_icon_name)                              \
  X(gtk_init_check)                                            \
  X(gtk_label_new)                                             \
  X(gtk_label_set_line_wrap)                                   \
  X(gtk_label_set_max_width_chars)                             \
  X(gtk_main_iteration)                                        \
  X(gtk_message_dialog_new)                                    \
  X(gtk_widget_destroy)                                        \
  X(gtk_widget_grab_focus)                                     \
  X(gtk_widget_set_halign)                                     \
  X(gtk_widget_set_size_request)                               \
  X(gtk_widget_set_valign)                                     \
  X(gtk_widget_show_all)                                       \
  X(gtk_window_iconify)                                        \
  X(gtk_window_new)                                            \
  X(gtk_window_resize)                                         \
  X(gtk_window_set_default_size)                               \
  X(gtk_window_set_position)                                   \
  X(gtk_window_set_resizable)                                  \
  X(gtk_window_set_title)                                      \
  X(jsc_value_is_string)                                       \
  X(jsc_value_to_string_as_bytes)                              \
  X(webkit_javascript_result_get_js_value)                     \
  X(webkit_navigation_action_get_request)                      \
  X(webkit_navigation_policy_decision_get_navigation_action)   \
  X(webkit_policy_decision_ignore)                             \
  X(webkit_policy_decision_use)                                \
  X(webkit_settings_new)                                       \
  X(webkit_settings_set_enable_developer_extras)               \
  X(webkit_uri_request_get_uri)                                \
  X(webkit_user_content_manager_add_script)                    \
  X(webkit_user_content_manager_new)                           \
  X(webkit_user_content_manager_register_script_message_handler)\
  X(webkit_user_content_manager_remove_all_scripts)            \
  X(webkit_user_script_new)                                    \
  X(webkit_user_script_unref)                                  \
  X(webkit_web_context_new_with_website_data_manager)          \
  X(webkit_web_view_evaluate_javascript)                       \
  X(webkit_web_view_get_type)                                  \
  X(webkit_web_view_get_uri)                                   \
  X(webkit_web_view_load_html)                                 \
  X(webkit_website_data_manager_new)

// decltype only reads the header's declaration: it references nothing in the library.
#define BRINDEL_GTK_POINTER(fn) inline decltype(&::fn) fn = nullptr;
BRINDEL_GTK_FUNCTIONS(BRINDEL_GTK_POINTER)
#undef BRINDEL_GTK_POINTER

bool load();

// The macros of the headers that name functions, over the table.
inline void connect(gpointer instance, const char* signal, GCallback handler, gpointer data) {
  (void)g_signal_connect_data(instance, signal, handler, data, nullptr, GConnectFlags(0));
}
inline void disconnectAll(gpointer instance, gpointer data) {
  (void)g_signal_handlers_disconnect_matched(instance, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data);
}

}  // namespace brindel::gtk
