// The control page is served from memory through the program's own URI scheme; the web view
// never reads a file or the network.
#pragma once

#include <webkit2/webkit2.h>

namespace farwick {

inline constexpr const char* kAppScheme = "farwick";
inline constexpr const char* kStartPage = "farwick://app/index.html";

// Serves farwick://app/index.html (and farwick://app/) from the compiled-in page.
void register_app_scheme(WebKitWebContext* context);

// True for addresses of the app scheme, the only ones the web view may open.
bool is_app_uri(const char* uri);

}  // namespace farwick
