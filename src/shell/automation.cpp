/*
 * Lets a WebKit automation session use the control window's view instead of a new one. When a
 * session starts, it is told the program's name and version, gets a handler that supplies the
 * view, and the window is shown.
 */
#include "shell/automation.hpp"

#include <cstdio>

#include "build_settings.hpp"

namespace farwick {
namespace {

// The view counts as controlled by automation only if the window's options had automation set when
// it was made.
WebKitWebView* hand_over_view(WebKitAutomationSession*, gpointer window) {
  return ensure_view(*static_cast<ControlWindow*>(window));
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer window) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, build::product_name);
  // Parts that the version text lacks stay 0.
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(build::version, "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);

  g_signal_connect(session, "create-web-view", G_CALLBACK(hand_over_view), window);
  show_and_focus(*static_cast<ControlWindow*>(window));
}

}  // namespace

void allow_automation(WebKitWebContext* context, ControlWindow* window) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started),
                   window);
}

}  // namespace farwick
