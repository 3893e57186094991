// The web configuration that the Firebase console shows for a project's web app ("Add app → Web",
// or Project settings → Your apps), pasted as the console prints it (JavaScript) or as JSON.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace farwick {

struct FirebaseWebConfig {
  std::string api_key;       // apiKey
  std::string database_url;  // databaseURL
  std::string project_id;    // projectId
  std::string auth_domain;   // authDomain
  std::string webapp_url;    // webappUrl: ours, for a JSON file that names the web app's address
};

// Takes the named string values out of the text wherever they stand: `key: "value"` or
// `"key": 'value'`, in a JavaScript snippet (comments, `const firebaseConfig =`, imports and
// `initializeApp` around it) or in JSON. Other keys (storageBucket, appId, …) are ignored, the
// first of a repeated key counts, and keys inside comments do not. config.json's own names
// (firebase_api_key, firebase_db_url, webapp_url) are accepted too.
// Invalid, saying what to copy from the console, when neither apiKey nor databaseURL is there.
Result<FirebaseWebConfig> parse_firebase_web_config(std::string_view text);

}  // namespace farwick
