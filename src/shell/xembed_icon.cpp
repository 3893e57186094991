#include "shell/xembed_icon.hpp"

#include <gtk/gtk.h>

namespace farwick {

// GtkStatusIcon is deprecated in GTK 3 but is still the way into XEmbed trays.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

XembedIcon::XembedIcon(GdkPixbuf* glyph, const char* tooltip, const char* title, Actions actions)
    : actions_(std::move(actions)) {
  GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(glyph);
  gtk_status_icon_set_visible(icon, FALSE);
  gtk_status_icon_set_tooltip_text(icon, tooltip);
  gtk_status_icon_set_title(icon, title);
  gtk_status_icon_set_name(icon, title);
  // "activate" comes from a single primary press only; middle and double clicks do nothing.
  g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer self) {
                     auto& a = static_cast<XembedIcon*>(self)->actions_;
                     if (a.activate) a.activate();
                   }),
                   this);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer self) {
                     auto& a = static_cast<XembedIcon*>(self)->actions_;
                     if (a.context_menu) a.context_menu();
                   }),
                   this);
  icon_ = icon;
}

void XembedIcon::set_visible(bool visible) {
  gtk_status_icon_set_visible(static_cast<GtkStatusIcon*>(icon_), visible ? TRUE : FALSE);
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace farwick
