// The tray icon for StatusNotifierItem hosts (KDE Plasma, GNOME's AppIndicator extension, …):
// an org.kde.StatusNotifierItem object on the session bus, registered with the host's watcher.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include "shell/dbus_menu.hpp"
#include "shell/tray_menu.hpp"

namespace farwick {

inline constexpr const char* kSniPath = "/StatusNotifierItem";

class SniItem {
 public:
  struct Actions {
    std::function<void()> activate;                   // primary click
    std::function<void(int x, int y)> context_menu;   // secondary click, at a screen point
  };

  SniItem(GdkPixbuf* glyph, std::string id, std::string title, std::string tooltip, TrayMenu& menu,
          Actions actions);
  SniItem(const SniItem&) = delete;
  SniItem& operator=(const SniItem&) = delete;

  // Connects to the session bus and follows the watcher: `hosted(true)` once registered with one,
  // `hosted(false)` while there is none (no bus, no watcher, refused, or it went away).
  void start(std::function<void(bool)> hosted);

 private:
  static void on_bus(GObject*, GAsyncResult* result, gpointer self);
  static void on_watcher_appeared(GDBusConnection*, const char* name, const char* owner, gpointer self);
  static void on_watcher_vanished(GDBusConnection*, const char* name, gpointer self);
  static void on_registered(GObject* connection, GAsyncResult* result, gpointer self);
  static void on_call(GDBusConnection*, const char* sender, const char* path, const char* iface,
                      const char* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const char* sender, const char* path, const char* iface,
                                   const char* name, GError** error, gpointer self);

  GVariant* pixmap() const;  // a(iiay), floating

  std::string id_;
  std::string title_;
  std::string tooltip_;
  GBytes* argb_ = nullptr;  // the glyph as ARGB32, big-endian
  int width_ = 0;
  int height_ = 0;
  Actions actions_;
  DbusMenu menu_export_;
  std::function<void(bool)> hosted_;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace farwick
