/*
 * Publishes the tray menu on D-Bus under the dbusmenu interface, for the desktop's tray to draw
 * and to report clicks on. on_call answers requests by building values from the TrayMenu at that
 * moment, so no second copy of the menu is kept. Clicks travel the other way, through event to
 * TrayMenu::click on a later turn of the GTK loop. Label changes are pushed as signals, once
 * export_on has stored the connection. Items are known by their row position, so an id is good
 * only while the rows keep their order.
 */
#include "shell/dbus_menu.hpp"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "shell/gtk_thread.hpp"

namespace farwick {
namespace {

// Must equal the interface name in the XML below, or the signals would go out under a name that is
// not described.
constexpr const char* kInterface = "com.canonical.dbusmenu";

// GDBus checks the arguments of a call against these signatures before on_call runs, which is why
// on_call unpacks them without testing types. A changed signature here needs the matching format
// string there.
constexpr const char* kIntrospection = R"XML(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)XML";

// Item ids: 0 is the root, row r of the menu is r + 1.
bool wanted(GVariant* names, const char* name) {
  // No list or an empty one asks for every property.
  if (!names || g_variant_n_children(names) == 0) return true;
  GVariantIter iter;
  const char* n = nullptr;
  g_variant_iter_init(&iter, names);
  // The text is borrowed from the list, so there is nothing to free on the early return.
  while (g_variant_iter_next(&iter, "&s", &n)) {
    if (std::strcmp(n, name) == 0) return true;
  }
  return false;
}

}  // namespace

// The listener holds a plain pointer to this object, which must therefore live as long as the menu
// can report changes. Changes before the export are ignored in label_changed.
DbusMenu::DbusMenu(TrayMenu& menu) : menu_(menu) {
  menu_.on_label_change([this](std::size_t entry) { label_changed(entry); });
}

// The object is registered with a plain pointer to itself and no release function, so it must
// outlive the registration. The connection is borrowed too, and the caller keeps it alive.
Result<void> DbusMenu::export_on(GDBusConnection* connection) {
  // Static, as GDBus goes on using the function table after this call returns; the XML is parsed
  // once.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, on_get_property, nullptr, {}};
  GError* error = nullptr;
  if (g_dbus_connection_register_object(connection, kDbusMenuPath, node->interfaces[0], &vtable, this, nullptr,
                                        &error) == 0) {
    std::string text = std::string("exporting the tray menu: ") + (error ? error->message : "failed");
    g_clear_error(&error);
    return Error{text};
  }
  // Stored only on success, so a failed export leaves label_changed silent.
  connection_ = connection;
  return {};
}

// With 5 rows the ids 0 to 5 exist, and -1 and 6 do not. The functions that index the rows by id
// rely on this test having been made.
bool DbusMenu::has_item(int id) const {
  return id == 0 || (id > 0 && static_cast<std::size_t>(id) <= menu_.rows().size());
}

// The id must have passed has_item. The result is a floating reference: a container value built
// around it takes it over, and any other user must sink it.
GVariant* DbusMenu::item_properties(int id, GVariant* names) const {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  // The root stands for no row; its one property says that it has children.
  if (id == 0) {
    if (wanted(names, "children-display")) {
      g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    }
    return g_variant_builder_end(&props);
  }
  const auto& row = menu_.rows()[static_cast<std::size_t>(id - 1)];
  // Returns before row.entry is used, as a separator shows no entry.
  if (row.separator) {
    if (wanted(names, "type")) g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
    return g_variant_builder_end(&props);
  }
  const auto& entry = menu_.entries()[row.entry];
  if (wanted(names, "label")) {
    g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(entry.label.c_str()));
  }
  if (wanted(names, "enabled")) {
    g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(entry.enabled));
  }
  if (wanted(names, "visible")) g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
  return g_variant_builder_end(&props);
}

// Gives an item with its properties and children. Only the root has children, so the recursion
// goes one level deep: for 3 rows it adds the layouts of ids 1, 2 and 3, each with an empty child
// list.
GVariant* DbusMenu::item_layout(int id) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0) {
    for (std::size_t r = 0; r < menu_.rows().size(); ++r) {
      g_variant_builder_add(&children, "v", item_layout(static_cast<int>(r + 1)));
    }
  }
  return g_variant_new("(i@a{sv}@av)", id, item_properties(id, nullptr), g_variant_builder_end(&children));
}

// Acts on clicks alone; other kinds, the root, unknown ids and separators are passed over without
// an error. The entry's own id is copied into the deferred call, so that call does not depend on
// the row position.
void DbusMenu::event(int id, const char* kind) {
  if (std::strcmp(kind, "clicked") != 0 || id <= 0 || !has_item(id)) return;
  const auto& row = menu_.rows()[static_cast<std::size_t>(id - 1)];
  if (row.separator) return;
  // After the reply has been queued: a click may end the process.
  on_gtk_thread([this, entry_id = menu_.entries()[row.entry].id] { menu_.click(entry_id); });
}

// Takes an index into the entries, not a row. Each row that shows the entry gets a signal of its
// own: an entry in rows 0 and 3 is announced for items 1 and 4, and the revision rises by 2.
void DbusMenu::label_changed(std::size_t entry) {
  if (!connection_) return;
  for (std::size_t r = 0; r < menu_.rows().size(); ++r) {
    const auto& row = menu_.rows()[r];
    if (row.separator || row.entry != entry) continue;
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(menu_.entries()[entry].label.c_str()));
    g_variant_builder_add(&updated, "(i@a{sv})", static_cast<int>(r + 1), g_variant_builder_end(&props));
    ++revision_;
    // No destination is named, so every listener gets it. The second array, of removed properties,
    // is empty and needs its element type spelled out, as there is no element to take it from.
    g_dbus_connection_emit_signal(connection_, nullptr, kDbusMenuPath, kInterface, "ItemsPropertiesUpdated",
                                  g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated),
                                                g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)),
                                  nullptr);
  }
}

// Each branch must answer the invocation exactly once, and the answer also gives up the
// invocation, so it must not be touched afterwards.
void DbusMenu::on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                       GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<DbusMenu*>(data);
  if (std::strcmp(method, "GetLayout") == 0) {
    gint32 parent = 0, depth = 0;
    // The wanted depth is read but not used, and the property names are skipped: the reply holds
    // the whole subtree with every property.
    g_variant_get(params, "(ii^a&s)", &parent, &depth, nullptr);
    if (!self->has_item(parent)) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no item %d", parent);
      return;
    }
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(u@(ia{sv}av))", self->revision_, self->item_layout(parent)));
  } else if (std::strcmp(method, "GetGroupProperties") == 0) {
    GVariant* ids = g_variant_get_child_value(params, 0);
    GVariant* names = g_variant_get_child_value(params, 1);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    auto add = [&](int id) {
      // Unknown ids are left out of the reply; they do not fail the whole request.
      if (self->has_item(id)) g_variant_builder_add(&out, "(i@a{sv})", id, self->item_properties(id, names));
    };
    // An empty list asks for every item. The loop runs up to and including rows().size(), because
    // the root takes id 0.
    if (g_variant_n_children(ids) == 0) {
      for (std::size_t r = 0; r <= self->menu_.rows().size(); ++r) add(static_cast<int>(r));
    } else {
      gsize n = 0;
      // The array points into ids, so ids is released only after the loop.
      const gint32* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
      for (gsize i = 0; i < n; ++i) add(list[i]);
    }
    g_variant_unref(ids);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
  } else if (std::strcmp(method, "GetProperty") == 0) {
    gint32 id = 0;
    const char* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    GVariant* value = nullptr;
    if (self->has_item(id)) {
      // The fresh value is floating and must be sunk before it can be released. The lookup gives a
      // reference of its own, which outlives props.
      GVariant* props = g_variant_ref_sink(self->item_properties(id, nullptr));
      value = g_variant_lookup_value(props, name, nullptr);
      g_variant_unref(props);
    }
    // Covers an unknown item as well as a property the item lacks, such as the label of a
    // separator.
    if (!value) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s",
                                            name);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (std::strcmp(method, "Event") == 0) {
    gint32 id = 0;
    const char* kind = nullptr;
    g_variant_get(params, "(i&svu)", &id, &kind, nullptr, nullptr);
    // The reply goes first, as the click that follows may end the process.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    self->event(id, kind);
  } else if (std::strcmp(method, "EventGroup") == 0) {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const char* kind = nullptr;
    // Collected first and acted on after the reply. The kinds are copied, because the text read in
    // the loop is only borrowed from the message.
    std::vector<std::pair<int, std::string>> accepted;
    while (g_variant_iter_next(events, "(i&svu)", &id, &kind, nullptr, nullptr)) {
      if (self->has_item(id)) {
        accepted.emplace_back(id, kind);
      } else {
        // An unknown id is reported back, and the other events of the group still count. A
        // separator passes here and is dropped later by event.
        g_variant_builder_add(&errors, "i", id);
      }
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    for (auto& [event_id, event_kind] : accepted) self->event(event_id, event_kind.c_str());
  } else if (std::strcmp(method, "AboutToShow") == 0) {
    // No refresh is needed before showing, as label changes have already been sent as signals.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (std::strcmp(method, "AboutToShowGroup") == 0) {
    // No item needs an update and no id is reported as wrong, whatever was asked.
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                        g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                          method);
  }
}

// These values are fixed and do not depend on the menu. A null return must come with the error
// set, since GDBus builds its error reply from it.
GVariant* DbusMenu::on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                    GError** error, gpointer) {
  if (std::strcmp(name, "Version") == 0) return g_variant_new_uint32(3);
  if (std::strcmp(name, "TextDirection") == 0) return g_variant_new_string("ltr");
  if (std::strcmp(name, "Status") == 0) return g_variant_new_string("normal");
  if (std::strcmp(name, "IconThemePath") == 0) return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s", name);
  return nullptr;
}

}  // namespace farwick
