// The tray icon, wherever the desktop keeps one: a StatusNotifierItem when a watcher is on the
// session bus, otherwise (or when it goes away) an XEmbed icon.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/result.hpp"
#include "shell/sni_item.hpp"
#include "shell/tray_menu.hpp"
#include "shell/xembed_icon.hpp"

namespace farwick {

struct TrayIconOptions {
  std::string id;       // stable name for hosts
  std::string title;
  std::string tooltip;
  std::function<void()> activate;  // primary click; the menu opens on the secondary click only
};

class TrayIcon {
 public:
  static Result<std::unique_ptr<TrayIcon>> create(TrayMenu& menu, TrayIconOptions options);

  TrayIcon(GdkPixbuf* glyph, TrayMenu& menu, TrayIconOptions options);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

 private:
  GdkPixbuf* glyph_;
  std::unique_ptr<XembedIcon> xembed_;
  std::unique_ptr<SniItem> sni_;
};

}  // namespace farwick
