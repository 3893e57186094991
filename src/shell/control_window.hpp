// The control window: one GtkWindow holding the web view with the control page.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace farwick {

struct ControlWindowOptions {
  std::string label;
  std::string title;
  int width = 0;   // inner size, logical pixels
  int height = 0;
  bool automation = false;  // the view is driven by WebKitWebDriver
};

// The web view, and with it WebKit's web and network processes, is made the first time the
// window is shown: a tray program that sits in the tray all day does not keep them.
struct ControlWindow {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;  // null until the window is first shown
  ControlWindowOptions options;
  std::function<WebKitWebContext*()> context;
  WebKitUserContentManager* content = nullptr;  // one reference, kept for the view
  std::function<void(WebKitWebView*)> on_view_made;
};

// Tunes a web context for one small local page: no memory cache between pages, no spell checker.
void trim_web_context(WebKitWebContext* context);

// Builds the window hidden and empty. `context` gives the web context when the view is made;
// `on_view_made` is called with the view once it exists.
ControlWindow create_control_window(const ControlWindowOptions& options,
                                    std::function<WebKitWebContext*()> context,
                                    WebKitUserContentManager* content,
                                    std::function<void(WebKitWebView*)> on_view_made);

// The window's web view, made (with the start page loading in it) on the first call.
WebKitWebView* ensure_view(ControlWindow& w);

// Shows the window (again) and gives it the focus.
void show_and_focus(ControlWindow& w);

// A close request hides the window instead; the page and its state stay.
void hide_on_close(const ControlWindow& w);

}  // namespace farwick
