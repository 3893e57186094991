// The page and images compiled into the program (shell_resources.gresource.xml).
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include "platform/result.hpp"

namespace farwick {

// Resource paths inside the bundle.
inline constexpr const char* kPageResource = "/app/farwick/index.html";
inline constexpr const char* kTrayGlyphResource = "/app/farwick/tray.png";
inline constexpr const char* kAppIconResource = "/app/farwick/app.png";

// Makes the bundle visible to g_resources_* and gdk_pixbuf_new_from_resource; safe to call again.
void register_shell_resources();

// The uncompressed bytes of one resource (a new reference).
Result<GBytes*> resource_bytes(const char* path);

// A decoded image (a new reference).
Result<GdkPixbuf*> resource_pixbuf(const char* path);

}  // namespace farwick
