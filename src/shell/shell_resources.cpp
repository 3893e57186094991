#include "shell/shell_resources.hpp"

#include <gio/gio.h>

#include <string>

extern "C" {
// From the generated shell_resources.c (glib-compile-resources --manual-register).
void farwick_shell_register_resource(void);
}

namespace farwick {

void register_shell_resources() {
  static const bool once = (farwick_shell_register_resource(), true);
  (void)once;
}

Result<GBytes*> resource_bytes(const char* path) {
  register_shell_resources();
  GError* error = nullptr;
  GBytes* bytes = g_resources_lookup_data(path, G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  if (!bytes) {
    std::string text = std::string("resource ") + path + ": " + (error ? error->message : "not found");
    g_clear_error(&error);
    return Error{text};
  }
  return bytes;
}

Result<GdkPixbuf*> resource_pixbuf(const char* path) {
  register_shell_resources();
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_resource(path, &error);
  if (!pixbuf) {
    std::string text = std::string("image ") + path + ": " + (error ? error->message : "cannot be decoded");
    g_clear_error(&error);
    return Error{text};
  }
  return pixbuf;
}

}  // namespace farwick
