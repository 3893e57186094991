/*
 * Pulls Firebase settings out of pasted text without parsing it as JavaScript or JSON: the text is
 * cut into names, strings and single punctuation characters, and a run of key, colon and string is
 * taken as a setting. tokens_of does the cutting and drops comments and whitespace, with
 * read_string handling quoted text and its escapes. parse_firebase_web_config then slides over the
 * tokens, collects the values by key and copies the known ones into the config. Braces, commas and
 * nesting are not checked, so a key is found at any depth.
 */
#include "account/firebase_web_config.hpp"

#include <map>
#include <optional>
#include <vector>

#include "platform/text.hpp"

namespace farwick {
namespace {

// The snippet is read as a stream of tokens, so that "https://…" inside a string is never taken
// for a comment and a commented-out old configuration is never taken for the current one.
struct Token {
  enum Kind { Name, String, Punct } kind;
  std::string text;
};

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// The one caller passes four hex digits, at most 0xFFFF, so three bytes are the longest form.
// U+00E9, for example, takes the middle branch: 0xC0 | 3 gives 0xC3, and 0x80 | 0x29 gives 0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A quoted string from text[i] (the opening quote); i ends past the closing quote. Nothing when
// the string does not end.
std::optional<std::string> read_string(std::string_view text, std::size_t& i) {
  const char quote = text[i++];
  std::string out;
  while (i < text.size()) {
    const char c = text[i++];
    if (c == quote) return out;
    // A newline inside plain quotes means the closing quote is not there; only a backtick string
    // may run over several lines.
    if (c == '\n' && quote != '`') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i >= text.size()) return std::nullopt;
    const char e = text[i++];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        char32_t cp = 0;
        int n = 0;
        while (n < 4 && i < text.size() && hex_value(text[i]) >= 0) cp = cp * 16 + hex_value(text[i++]), ++n;
        if (n != 4) return std::nullopt;
        append_utf8(out, cp);
        break;
      }
      default: out += e;  // \" \' \\ \/ and the rest stand for themselves
    }
  }
  return std::nullopt;
}

std::vector<Token> tokens_of(std::string_view text) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const auto end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else if (c == '"' || c == '\'' || c == '`') {
      auto s = read_string(text, i);
      if (!s) break;  // an unfinished string: nothing after it can be read with certainty
      out.push_back({Token::String, std::move(*s)});
    } else if (name_start(c)) {
      const std::size_t start = i;
      while (i < text.size() && name_char(text[i])) ++i;
      out.push_back({Token::Name, std::string(text.substr(start, i - start))});
    } else {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out.push_back({Token::Punct, std::string(1, c)});
      ++i;
    }
  }
  return out;
}

}  // namespace

Result<FirebaseWebConfig> parse_firebase_web_config(std::string_view text) {
  // Each field under the console's name first, then config.json's.
  static const std::vector<std::pair<std::string, std::string FirebaseWebConfig::*>> kNames = {
      {"apiKey", &FirebaseWebConfig::api_key},
      {"firebase_api_key", &FirebaseWebConfig::api_key},
      {"databaseURL", &FirebaseWebConfig::database_url},
      {"firebase_db_url", &FirebaseWebConfig::database_url},
      {"projectId", &FirebaseWebConfig::project_id},
      {"authDomain", &FirebaseWebConfig::auth_domain},
      {"webappUrl", &FirebaseWebConfig::webapp_url},
      {"webapp_url", &FirebaseWebConfig::webapp_url},
  };
  std::map<std::string, std::string> found;
  const auto tokens = tokens_of(text);
  // Written as `i + 2 < size` because the size is unsigned: `size - 2` would wrap round with fewer
  // than two tokens.
  for (std::size_t i = 0; i + 2 < tokens.size(); ++i) {
    const Token& key = tokens[i];
    if (key.kind == Token::Punct || tokens[i + 1].kind != Token::Punct || tokens[i + 1].text != ":" ||
        tokens[i + 2].kind != Token::String) {
      continue;
    }
    // emplace leaves an existing entry alone, which is what makes the first of a repeated key
    // count, even when its value is empty.
    found.emplace(key.text, std::string(trim_unicode_space(tokens[i + 2].text)));
  }
  FirebaseWebConfig config;
  for (const auto& [name, field] : kNames) {
    auto it = found.find(name);
    // A field that is already filled is kept, so `apiKey` wins over `firebase_api_key` whichever
    // comes first in the text. An empty `apiKey` still lets the other name supply the value.
    if (it != found.end() && (config.*field).empty()) config.*field = it->second;
  }
  // One of the two is enough to succeed, so a caller may get a config whose other fields are
  // empty.
  if (config.api_key.empty() && config.database_url.empty()) {
    return Error{"No Firebase web configuration found. In the Firebase console open Project settings → General → "
                 "Your apps, pick your web app (or Add app → Web) and copy the `firebaseConfig = { apiKey: …, "
                 "databaseURL: … }` object shown under SDK setup and configuration → Config",
                 ErrorKind::Invalid};
  }
  return config;
}

}  // namespace farwick
