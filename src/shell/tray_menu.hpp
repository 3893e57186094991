// The tray menu: a few labelled entries, shown as a GtkMenu and (for StatusNotifierItem hosts)
// exported over D-Bus from the same entries.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace farwick {

struct MenuEntry {
  std::string id;
  std::string label;
  bool enabled = true;
  std::function<void()> on_click;
};

class TrayMenu {
 public:
  // One row of the menu: an entry's index, or a separator.
  struct Row {
    bool separator = false;
    std::size_t entry = 0;
  };

  TrayMenu() = default;
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  void add_entry(MenuEntry entry);
  // Lays the menu out from entry ids in order; "" is a separator. Unknown ids are skipped.
  void build(const std::vector<std::string>& order);

  void set_label(const std::string& id, const std::string& label);
  void click(const std::string& id);

  const std::vector<MenuEntry>& entries() const { return entries_; }
  const std::vector<Row>& rows() const { return rows_; }
  GtkMenu* gtk_menu() const { return menu_; }

  // Told the index of an entry whose label changed (the D-Bus export re-publishes it).
  void on_label_change(std::function<void(std::size_t)> listener) { label_listeners_.push_back(std::move(listener)); }

  // Pops the GTK menu up at the pointer (inside a click handler) or at a screen point.
  void popup_at_pointer();
  void popup_at(int x, int y);

 private:
  std::vector<MenuEntry> entries_;
  std::vector<Row> rows_;
  std::vector<GtkWidget*> items_;  // per entry, once built
  std::vector<std::function<void(std::size_t)>> label_listeners_;
  GtkMenu* menu_ = nullptr;
};

// The status entry's text for a status word from get_status.
std::string status_menu_label(const std::string& word);

}  // namespace farwick
