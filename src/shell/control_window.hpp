// The control window: one GtkWindow holding the web view with the control page.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace farwick {

struct ControlWindow {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};

struct ControlWindowOptions {
  std::string label;
  std::string title;
  int width = 0;   // inner size, logical pixels
  int height = 0;
  bool automation = false;  // the view is driven by WebKitWebDriver
};

// Tunes a web context for one small local page: no memory cache between pages, no spell checker.
void trim_web_context(WebKitWebContext* context);

// Builds the window hidden, with the start page already loading in it.
ControlWindow create_control_window(const ControlWindowOptions& options, WebKitWebContext* context,
                                    WebKitUserContentManager* content);

// Shows the window (again) and gives it the focus.
void show_and_focus(const ControlWindow& w);

// A close request hides the window instead; the page and its state stay.
void hide_on_close(const ControlWindow& w);

}  // namespace farwick
