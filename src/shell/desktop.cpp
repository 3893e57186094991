#include "shell/desktop.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "build_settings.hpp"
#include "shell/app_scheme.hpp"
#include "shell/automation.hpp"
#include "shell/command_bridge.hpp"
#include "shell/control_window.hpp"
#include "shell/folder_chooser.hpp"
#include "shell/status_follower.hpp"
#include "shell/tray_icon.hpp"
#include "shell/tray_menu.hpp"

namespace farwick {
namespace {

constexpr unsigned kTrayStatusIntervalMs = 2000;

// Everything the shell builds; it lives until the process ends (nothing is ever torn down).
struct Shell {
  WebKitWebContext* context = nullptr;
  std::vector<std::unique_ptr<ControlWindow>> windows;
  std::unique_ptr<CommandBridge> bridge;
  TrayMenu menu;
  std::unique_ptr<TrayIcon> tray;

  ControlWindow* find_window(std::string_view label) {
    for (auto& w : windows) {
      if (w->label == label) return w.get();
    }
    return nullptr;
  }
};

// Made with the first web view (or at once for WebKitWebDriver, which connects through it):
// WebKit starts its network process as soon as a context has its website data.
WebKitWebContext* web_context(Shell& shell) {
  if (!shell.context) {
    // Private, in-memory website data: the page keeps nothing on disk.
    shell.context = webkit_web_context_new_ephemeral();
    trim_web_context(shell.context);
    register_app_scheme(shell.context);
  }
  return shell.context;
}

void create_windows(Shell& shell, const DesktopLaunch& launch) {
  auto main_window = std::make_unique<ControlWindow>();
  if (launch.automation) allow_automation(web_context(shell), main_window.get());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  shell.bridge = std::make_unique<CommandBridge>(content, *launch.commands);
  *main_window = create_control_window(
      ControlWindowOptions{build::window_label, build::window_title, build::window_width, build::window_height,
                           launch.automation},
      [&shell] { return web_context(shell); }, content,
      [bridge = shell.bridge.get()](WebKitWebView* view) { bridge->attach(view); });
  g_object_unref(content);
  // What the desktop offers the commands; set before the page or the tray can call any.
  launch.commands->context().choose_folder = folder_chooser(main_window->window);
  shell.windows.push_back(std::move(main_window));
}

Result<void> set_up(Shell& shell, const DesktopLaunch& launch) {
  ControlWindow* main = shell.find_window(build::window_label);
  if (!main) return Error{std::string("no window labelled \"") + build::window_label + "\""};

  shell.menu.add_entry(MenuEntry{"show", "Settings", true, [main] { show_and_focus(*main); }});
  shell.menu.add_entry(MenuEntry{"status", status_menu_label("disconnected"), false, {}});
  // The same way out as the page's button: the relay is stopped before the process ends.
  CommandTable* commands = launch.commands;
  shell.menu.add_entry(MenuEntry{"quit", "Quit", true, [commands] { commands->call("quit_app", nullptr, {}); }});
  shell.menu.build({"status", "", "show", "quit"});

  auto tray = TrayIcon::create(shell.menu, TrayIconOptions{build::package_name, build::product_name,
                                                           build::product_name, [main] { show_and_focus(*main); }});
  if (!tray) return Error{tray.error()};
  shell.tray = std::move(tray.value());

  hide_on_close(*main);

  follow_status(*launch.commands, kTrayStatusIntervalMs,
                [&shell](const std::string& word) { shell.menu.set_label("status", status_menu_label(word)); });

  if (launch.start_loops) launch.start_loops();
  return {};
}

}  // namespace

Result<int> run_desktop(DesktopLaunch launch) {
  if (!launch.commands || !launch.runtime) return Error{"the desktop shell needs the command table and the runtime"};
  // Named before GTK starts: the window class comes from the program name.
  g_set_prgname(build::package_name);
  g_set_application_name(build::product_name);
  if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open the display"};

  static Shell shell;
  create_windows(shell, launch);
  auto ready = set_up(shell, launch);
  if (!ready) return Error{"setting up the application failed: " + ready.error()};

  gtk_main();
  return 0;
}

}  // namespace farwick
