#include "shell/tray_icon.hpp"

#include "shell/shell_resources.hpp"

namespace farwick {

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(TrayMenu& menu, TrayIconOptions options) {
  auto glyph = resource_pixbuf(kTrayGlyphResource);
  if (!glyph) return Error{"the tray icon cannot be decoded: " + glyph.error()};
  if (!gdk_pixbuf_get_has_alpha(glyph.value())) {
    g_object_unref(glyph.value());
    return Error{"the tray icon has no transparency"};
  }
  auto icon = std::make_unique<TrayIcon>(glyph.value(), menu, std::move(options));
  g_object_unref(glyph.value());
  return icon;
}

TrayIcon::TrayIcon(GdkPixbuf* glyph, TrayMenu& menu, TrayIconOptions options) : glyph_(g_object_ref(glyph)) {
  auto activate = options.activate;
  xembed_ = std::make_unique<XembedIcon>(glyph, options.tooltip.c_str(), options.title.c_str(),
                                         XembedIcon::Actions{activate, [&menu] { menu.popup_at_pointer(); }});
  sni_ = std::make_unique<SniItem>(glyph, options.id, options.title, options.tooltip, menu,
                                   SniItem::Actions{activate, [&menu](int x, int y) { menu.popup_at(x, y); }});
  // The XEmbed icon stays hidden until it is known that no watcher hosts the item, so that a
  // desktop with both kinds of tray shows one icon.
  sni_->start([this](bool hosted) { xembed_->set_visible(!hosted); });
}

TrayIcon::~TrayIcon() { g_object_unref(glyph_); }

}  // namespace farwick
