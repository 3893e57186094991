#include "state/relay_options.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "platform/log.hpp"
#include "state/file_io.hpp"
#include "state/paths.hpp"

namespace farwick {
namespace {

using json = nlohmann::json;

constexpr const char* kFileName = "relay.json";

// Refuses one of our keys repeated in the top-level object (the tree parser keeps the last one
// silently, so a hand edit could mean either).
class KeyCheck : public nlohmann::json_sax<json> {
 public:
  bool duplicate = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth_, true; }
  bool key(string_t& k) override {
    if (depth_ == 1 && (k == "context" || k == "forcePolling") && !seen_.insert(k).second) duplicate = true;
    return !duplicate;
  }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return ++depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::set<std::string> seen_;
  int depth_ = 0;
};

Error invalid(std::string why) { return Error{std::move(why), ErrorKind::Invalid}; }

Result<void> read_flag(const json& doc, const char* key, bool& out) {
  auto it = doc.find(key);
  if (it == doc.end()) return {};
  if (!it->is_boolean()) return invalid(std::string("the value of \"") + key + "\" is not true or false");
  out = it->get<bool>();
  return {};
}

}  // namespace

std::string relay_options_text(const RelayOptions& o) {
  return std::string("{\n  \"context\": ") + (o.context ? "true" : "false") + ",\n  \"forcePolling\": " +
         (o.force_polling ? "true" : "false") + "\n}\n";
}

Result<RelayOptions> parse_relay_options(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return invalid("a NUL byte");
  KeyCheck check;
  if (!json::sax_parse(text.begin(), text.end(), &check, json::input_format_t::json, true)) {
    return invalid(check.duplicate ? "a key appears twice" : "not valid JSON or not UTF-8");
  }
  const json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (!doc.is_object()) return invalid("not a JSON object");
  RelayOptions o;
  if (auto r = read_flag(doc, "context", o.context); !r) return r.failure();
  if (auto r = read_flag(doc, "forcePolling", o.force_polling); !r) return r.failure();
  return o;
}

RelayOptions load_relay_options(const std::filesystem::path& folder) {
  const auto file = folder / kFileName;
  auto text = read_small_file(file);
  std::string why;
  if (text) {
    auto parsed = parse_relay_options(text.value());
    if (parsed) return parsed.value();
    why = parsed.error();
  } else if (text.kind() == ErrorKind::Invalid) {
    why = text.error();
  } else {
    if (std::error_code ec; std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::not_found) {
      log_line("[relay] " + text.error() + "; using the default relay options");
    }
    return RelayOptions{};
  }
  // Kept aside so a hand edit is never lost.
  const std::filesystem::path aside = file.string() + ".invalid";
  if (std::rename(file.c_str(), aside.c_str()) != 0) {
    log_line("[relay] " + path_text(file) + " is invalid (" + why + ") and could not be kept aside (" +
             std::strerror(errno) + "); using the default relay options");
  } else {
    log_line("[relay] " + path_text(file) + " is invalid (" + why + "); kept it as " + path_text(aside.filename()) +
             " and using the default relay options");
  }
  return RelayOptions{};
}

Result<void> save_relay_options(const std::filesystem::path& folder, const RelayOptions& options) {
  return save_small_file(folder / kFileName, relay_options_text(options), 0600);
}

}  // namespace farwick
