#include "shell/sni_item.hpp"

#include <cstring>
#include <vector>

#include "platform/log.hpp"

namespace farwick {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)XML";

// GdkPixbuf rows are RGB(A) bytes; the item wants ARGB32 in network byte order.
GBytes* argb_from_pixbuf(GdkPixbuf* pixbuf, int& width, int& height) {
  width = gdk_pixbuf_get_width(pixbuf);
  height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<guchar> out;
  out.reserve(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    const guchar* p = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x, p += channels) {
      out.push_back(alpha ? p[3] : 0xff);
      out.push_back(p[0]);
      out.push_back(p[1]);
      out.push_back(p[2]);
    }
  }
  return g_bytes_new(out.data(), out.size());
}

GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

SniItem::SniItem(GdkPixbuf* glyph, std::string id, std::string title, std::string tooltip, TrayMenu& menu,
                 Actions actions)
    : id_(std::move(id)), title_(std::move(title)), tooltip_(std::move(tooltip)), actions_(std::move(actions)), menu_export_(menu) {
  argb_ = argb_from_pixbuf(glyph, width_, height_);
}

GVariant* SniItem::pixmap() const {
  GVariant* data = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, argb_, TRUE);
  GVariant* one = g_variant_new("(ii@ay)", width_, height_, data);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
}

void SniItem::start(std::function<void(bool)> hosted) {
  hosted_ = std::move(hosted);
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, this);
}

void SniItem::on_bus(GObject*, GAsyncResult* result, gpointer data) {
  auto* self = static_cast<SniItem*>(data);
  GError* error = nullptr;
  self->connection_ = g_bus_get_finish(result, &error);
  if (!self->connection_) {
    log_line(std::string("[tray] no session bus (") + (error ? error->message : "unknown") + "); using an XEmbed icon");
    g_clear_error(&error);
    self->hosted_(false);
    return;
  }
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, on_get_property, nullptr, {}};
  auto exported = self->menu_export_.export_on(self->connection_);
  if (!exported || g_dbus_connection_register_object(self->connection_, kSniPath, node->interfaces[0], &vtable, self,
                                                     nullptr, &error) == 0) {
    log_line("[tray] cannot export the status item (" +
             (exported ? std::string(error ? error->message : "unknown") : exported.error()) + "); using an XEmbed icon");
    g_clear_error(&error);
    self->hosted_(false);
    return;
  }
  g_bus_watch_name_on_connection(self->connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                 on_watcher_vanished, self, nullptr);
}

void SniItem::on_watcher_appeared(GDBusConnection* connection, const char*, const char* owner, gpointer self) {
  // The unique name stands for the item; the watcher finds it at /StatusNotifierItem.
  g_dbus_connection_call(connection, owner, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", g_dbus_connection_get_unique_name(connection)), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_registered, self);
}

void SniItem::on_watcher_vanished(GDBusConnection*, const char*, gpointer self) {
  static_cast<SniItem*>(self)->hosted_(false);
}

void SniItem::on_registered(GObject* connection, GAsyncResult* result, gpointer data) {
  auto* self = static_cast<SniItem*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
  if (!reply) {
    log_line(std::string("[tray] the status notifier watcher refused the item (") +
             (error ? error->message : "unknown") + "); using an XEmbed icon");
    g_clear_error(&error);
    self->hosted_(false);
    return;
  }
  g_variant_unref(reply);
  self->hosted_(true);
}

void SniItem::on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<SniItem*>(data);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (std::strcmp(method, "Activate") == 0) {
    if (self->actions_.activate) self->actions_.activate();
  } else if (std::strcmp(method, "ContextMenu") == 0) {
    gint32 x = 0, y = 0;
    g_variant_get(params, "(ii)", &x, &y);
    if (self->actions_.context_menu) self->actions_.context_menu(x, y);
  }
  // SecondaryActivate (middle click) and Scroll do nothing.
}

GVariant* SniItem::on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                   GError** error, gpointer data) {
  auto* self = static_cast<SniItem*>(data);
  if (std::strcmp(name, "Category") == 0) return g_variant_new_string("ApplicationStatus");
  if (std::strcmp(name, "Id") == 0) return g_variant_new_string(self->id_.c_str());
  if (std::strcmp(name, "Title") == 0) return g_variant_new_string(self->title_.c_str());
  if (std::strcmp(name, "Status") == 0) return g_variant_new_string("Active");
  if (std::strcmp(name, "WindowId") == 0) return g_variant_new_int32(0);
  if (std::strcmp(name, "IconPixmap") == 0) return self->pixmap();
  if (std::strcmp(name, "OverlayIconPixmap") == 0 || std::strcmp(name, "AttentionIconPixmap") == 0) {
    return empty_pixmaps();
  }
  if (std::strcmp(name, "IconName") == 0 || std::strcmp(name, "IconThemePath") == 0 ||
      std::strcmp(name, "OverlayIconName") == 0 || std::strcmp(name, "AttentionIconName") == 0 ||
      std::strcmp(name, "AttentionMovieName") == 0) {
    return g_variant_new_string("");
  }
  if (std::strcmp(name, "ToolTip") == 0) {
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), self->tooltip_.c_str(), "");
  }
  if (std::strcmp(name, "ItemIsMenu") == 0) return g_variant_new_boolean(FALSE);
  if (std::strcmp(name, "Menu") == 0) return g_variant_new_object_path(kDbusMenuPath);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s", name);
  return nullptr;
}

}  // namespace farwick
