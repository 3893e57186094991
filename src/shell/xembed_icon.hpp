// The tray icon for XEmbed trays (GtkStatusIcon), used when no StatusNotifierItem host is around.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <functional>

namespace farwick {

class XembedIcon {
 public:
  struct Actions {
    std::function<void()> activate;     // primary click
    std::function<void()> context_menu; // secondary click, inside the click's handler
  };

  XembedIcon(GdkPixbuf* glyph, const char* tooltip, const char* title, Actions actions);
  XembedIcon(const XembedIcon&) = delete;
  XembedIcon& operator=(const XembedIcon&) = delete;

  void set_visible(bool visible);

 private:
  void* icon_ = nullptr;  // GtkStatusIcon*: its header is deprecated, so kept out of this one
  Actions actions_;
};

}  // namespace farwick
