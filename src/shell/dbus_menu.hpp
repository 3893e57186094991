// The tray menu exported as com.canonical.dbusmenu, which StatusNotifierItem hosts (KDE Plasma,
// GNOME's AppIndicator extension) read to draw the menu themselves.
#pragma once

#include <gio/gio.h>

#include "platform/result.hpp"
#include "shell/tray_menu.hpp"

namespace farwick {

inline constexpr const char* kDbusMenuPath = "/MenuBar";

class DbusMenu {
 public:
  explicit DbusMenu(TrayMenu& menu);
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;

  Result<void> export_on(GDBusConnection* connection);

 private:
  static void on_call(GDBusConnection*, const char* sender, const char* path, const char* iface,
                      const char* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const char* sender, const char* path, const char* iface,
                                   const char* name, GError** error, gpointer self);

  GVariant* item_properties(int id, GVariant* names) const;  // a{sv}, floating
  GVariant* item_layout(int id) const;                        // (ia{sv}av), floating
  bool has_item(int id) const;
  void event(int id, const char* kind);
  void label_changed(std::size_t entry);

  TrayMenu& menu_;
  GDBusConnection* connection_ = nullptr;
  guint revision_ = 1;
};

}  // namespace farwick
