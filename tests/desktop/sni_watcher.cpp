// A minimal org.kde.StatusNotifierWatcher for the tray tests, standing in for the watcher of a
// desktop (KDE Plasma, GNOME's AppIndicator extension). It owns the watcher name on the session
// bus and prints one line per event on stdout:
//   ready                          the name is ours
//   registered <service> <sender>  an item called RegisterStatusNotifierItem
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Answers D-Bus calls and property reads as the tray's watcher, all from one GLib main loop, so
// the shared list needs no lock. main exports the object before it asks for the name, so whoever
// sees the name finds the object already there. on_call adds items to the list and announces them
// by signal and on stdout; on_get reads the same list back.
constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

std::vector<std::string> items;

void on_call(GDBusConnection* connection, const char* sender, const char*, const char*, const char* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const char* service = nullptr;
    // "&s" borrows the text from params: it is not freed here and lasts only as long as params
    // does.
    g_variant_get(params, "(&s)", &service);
    // A path alone means "this object path on the caller's connection".
    std::string id = service[0] == '/' ? std::string(sender) + service : std::string(service);
    // From sender ":1.42" the path "/StatusNotifierItem" is kept as ":1.42/StatusNotifierItem"; a
    // bus name is kept unchanged.
    items.push_back(id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // A null destination broadcasts the signal to whoever listens.
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", id.c_str()), nullptr);
    std::printf("registered %s %s\n", service, sender);
    // A piped stdout is fully buffered, so without the flush a waiting test would not see the
    // line.
    std::fflush(stdout);
    return;
  }
  // RegisterStatusNotifierHost ends here: it gets an empty reply and nothing is recorded.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**, gpointer) {
  if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (auto& i : items) g_variant_builder_add(&b, "s", i.c_str());
    return g_variant_builder_end(&b);
  }
  // True from the start, whether or not a host ever called.
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  return g_variant_new_int32(0);
}

}  // namespace

int main() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "sni_watcher: no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
  // Without queueing, a name that is already owned runs the second callback, which ends the loop
  // instead of waiting for the owner to leave.
  g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const char*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const char*, gpointer l) {
        std::fprintf(stderr, "sni_watcher: the watcher name is taken\n");
        g_main_loop_quit(static_cast<GMainLoop*>(l));
      },
      loop, nullptr);
  // GLib runs this from the main loop, not inside the signal handler, so quitting the loop here is
  // allowed.
  auto stop = [](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, stop, loop);
  g_unix_signal_add(SIGINT, stop, loop);
  g_main_loop_run(loop);
  return 0;
}
