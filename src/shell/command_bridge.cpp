/*
 * Carries command calls from the page to the CommandTable and their outcomes back. A call arrives
 * as JSON text through on_message, handle checks it and passes it on, and the outcome returns to
 * the GTK thread, where settle runs a script that resolves or rejects the page's promise. The
 * signal handler and the callbacks of running commands hold a plain pointer to the bridge, so it
 * must outlive both.
 */
#include "shell/command_bridge.hpp"

#include <jsc/jsc.h>

#include "platform/log.hpp"
#include "shell/gtk_thread.hpp"

namespace farwick {
namespace {

constexpr const char* kChannel = "farwick";

// Runs before the page's own scripts. Ids carry a per-load prefix so that an answer arriving
// after a reload can never settle a newer call.
constexpr const char* kPageSide = R"JS((() => {
  if (window.__FARWICK__) return;
  const channel = window.webkit.messageHandlers.farwick;
  const pending = new Map();
  const load = Math.random().toString(36).slice(2);
  let next = 0;
  const settle = (id, ok, value) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    (ok ? call.resolve : call.reject)(value);
  };
  const invoke = (cmd, args = {}) => new Promise((resolve, reject) => {
    const id = `${load}-${++next}`;
    pending.set(id, { resolve, reject });
    try {
      channel.postMessage(JSON.stringify({ id, cmd, args }));
    } catch (e) {
      pending.delete(id);
      reject(String(e));
    }
  });
  Object.defineProperty(window, '__FARWICK__', { value: Object.freeze({ invoke, settle }) });
})();)JS";

// JSON text is also a JavaScript expression, so quotes and line breaks inside a value stay escaped
// and cannot end the call around it. Invalid UTF-8 is replaced, where the default would throw.
std::string js_literal(const Json& value) {
  // ensure_ascii keeps U+2028/U+2029 and invalid bytes out of the script text.
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace

CommandBridge::CommandBridge(WebKitUserContentManager* content, CommandTable& commands) : commands_(commands) {
  WebKitUserScript* script =
      webkit_user_script_new(kPageSide, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Connected before the channel is registered, so that no message can arrive unheard. The part
  // after "::" must equal kChannel.
  g_signal_connect(content, "script-message-received::farwick", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler(content, kChannel);
}

void CommandBridge::on_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self) {
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  // The page script posts a string, which is taken as it is; any other value is turned into JSON
  // first. That conversion can give null, which is dropped.
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  if (text) static_cast<CommandBridge*>(self)->handle(text);
  g_free(text);
}

void CommandBridge::handle(const std::string& text) {
  // With exceptions off, bad JSON gives a discarded value instead of a throw.
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object() || !message.contains("id")) {
    log_line("[page] message ignored: not a call");  // nothing to answer without an id
    return;
  }
  // The id may be any JSON value and goes back unchanged.
  Json id = message["id"];
  if (!message.contains("cmd") || !message["cmd"].is_string()) {
    settle(id, Error{"invalid call: the command name must be a string"});
    return;
  }
  std::string name = message["cmd"].get<std::string>();
  Json args = message.contains("args") ? message["args"] : Json::object();
  commands_.call(std::move(name), std::move(args), [this, id = std::move(id)](CommandOutcome outcome) {
    // A runtime thread: the web view belongs to the GTK thread.
    on_gtk_thread([this, id, outcome = std::move(outcome)] { settle(id, outcome); });
  });
}

// Must run on the GTK thread. Without an attached view the answer is dropped. An id "a-1" that
// failed with "no" becomes window.__FARWICK__.settle("a-1", false, "no");.
void CommandBridge::settle(const Json& id, const CommandOutcome& outcome) {
  if (!view_) return;
  const std::string script = "window.__FARWICK__.settle(" + js_literal(id) + ", " +
                             (outcome ? "true, " + js_literal(outcome.value())
                                      : "false, " + js_literal(Json(outcome.error()))) +
                             ");";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

}  // namespace farwick
