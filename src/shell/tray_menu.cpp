#include "shell/tray_menu.hpp"

namespace farwick {

void TrayMenu::add_entry(MenuEntry entry) { entries_.push_back(std::move(entry)); }

void TrayMenu::build(const std::vector<std::string>& order) {
  menu_ = GTK_MENU(gtk_menu_new());
  g_object_ref_sink(menu_);
  items_.assign(entries_.size(), nullptr);
  rows_.clear();
  for (const auto& id : order) {
    if (id.empty()) {
      rows_.push_back(Row{true, 0});
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
      continue;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].id != id) continue;
      rows_.push_back(Row{false, i});
      GtkWidget* item = gtk_menu_item_new_with_label(entries_[i].label.c_str());
      gtk_widget_set_sensitive(item, entries_[i].enabled);
      g_object_set_data(G_OBJECT(item), "farwick-entry", GSIZE_TO_POINTER(i));
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer self) {
                         auto* menu = static_cast<TrayMenu*>(self);
                         const auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(it), "farwick-entry"));
                         menu->click(menu->entries_[index].id);
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
      items_[i] = item;
      break;
    }
  }
  gtk_widget_show_all(GTK_WIDGET(menu_));
}

void TrayMenu::set_label(const std::string& id, const std::string& label) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].id != id || entries_[i].label == label) continue;
    entries_[i].label = label;
    if (items_.size() > i && items_[i]) gtk_menu_item_set_label(GTK_MENU_ITEM(items_[i]), label.c_str());
    for (auto& listener : label_listeners_) listener(i);
  }
}

void TrayMenu::click(const std::string& id) {
  for (auto& e : entries_) {
    if (e.id == id && e.enabled && e.on_click) e.on_click();
  }
}

void TrayMenu::popup_at_pointer() {
  if (menu_) gtk_menu_popup_at_pointer(menu_, nullptr);
}

void TrayMenu::popup_at(int x, int y) {
  if (!menu_) return;
  GdkWindow* root = gdk_get_default_root_window();
  GdkRectangle point{x, y, 1, 1};
  gtk_menu_popup_at_rect(menu_, root, &point, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
}

std::string status_menu_label(const std::string& word) {
  if (word == "connected") return "Status: Connected";
  if (word == "authenticated") return "Status: Authenticated";
  return "Status: Disconnected";
}

}  // namespace farwick
