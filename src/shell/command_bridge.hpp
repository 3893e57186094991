// The page's way to the native side: window.__FARWICK__.invoke(name, args) -> Promise, answered
// by the one dispatcher (CommandTable) without ever blocking the GTK loop.
#pragma once

#include <webkit2/webkit2.h>

#include "lib/command_table.hpp"

namespace farwick {

class CommandBridge {
 public:
  // Adds the page-side script and the "farwick" message channel to `content`; the web view made
  // with `content` must then be given to attach().
  CommandBridge(WebKitUserContentManager* content, CommandTable& commands);
  CommandBridge(const CommandBridge&) = delete;
  CommandBridge& operator=(const CommandBridge&) = delete;

  void attach(WebKitWebView* view) { view_ = view; }

 private:
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self);
  void handle(const std::string& text);
  void settle(const Json& id, const CommandOutcome& outcome);

  CommandTable& commands_;
  WebKitWebView* view_ = nullptr;
};

}  // namespace farwick
