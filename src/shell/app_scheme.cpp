/*
 * Answers requests for the app's own URI scheme with the HTML page held in the program's
 * resources, and with an error for any other address. Registration hands such requests to serve,
 * which finishes each one exactly once. is_app_uri looks at the scheme alone, so an address can
 * pass it and still be refused by serve for its host or path.
 */
#include "shell/app_scheme.hpp"

#include <gio/gio.h>

#include <cstring>
#include <string>

#include "shell/shell_resources.hpp"

namespace farwick {
namespace {

bool is_page_path(const char* path) {
  return path && (std::strcmp(path, "/index.html") == 0 || std::strcmp(path, "/") == 0 || *path == '\0');
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  // Host and path belong to the parsed URI, so the verdict is reached before that is released.
  const bool ours = parsed && g_strcmp0(g_uri_get_host(parsed), "app") == 0 && is_page_path(g_uri_get_path(parsed));
  if (parsed) g_uri_unref(parsed);

  if (!ours) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: no such page", uri);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto page = resource_bytes(kPageResource);
  if (!page) {
    // The literal form keeps a percent sign in the message from being read as a format.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, page.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = g_bytes_get_size(page.value());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(page.value());
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  // The stream holds its own reference to the bytes, so this one can go.
  g_bytes_unref(page.value());
}

}  // namespace

void register_app_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kAppScheme, serve, nullptr, nullptr);
}

bool is_app_uri(const char* uri) {
  if (!uri) return false;
  // The colon keeps a longer scheme such as "farwicks:" from matching. Case is ignored, as URI
  // schemes have none.
  const std::string prefix = std::string(kAppScheme) + ":";
  return g_ascii_strncasecmp(uri, prefix.c_str(), prefix.size()) == 0;
}

}  // namespace farwick
