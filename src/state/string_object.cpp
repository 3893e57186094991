#include "state/string_object.hpp"

#include <nlohmann/json.hpp>
#include <set>

namespace farwick {
namespace {

using json = nlohmann::json;

// Watches the token stream for keys that appear twice in the same object: the tree parser
// would keep only the last one silently.
class DuplicateKeyCheck : public nlohmann::json_sax<json> {
 public:
  bool duplicate = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!keys_.back().insert(k).second) {
      duplicate = true;
      return false;
    }
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::vector<std::set<std::string>> keys_;
};

}  // namespace

std::optional<std::map<std::string, std::string>> read_string_object(
    std::string_view text, const std::vector<std::string>& keys) {
  DuplicateKeyCheck check;
  // Strict parse: invalid UTF-8 inside strings, anything after the value, or a syntax error fails.
  if (!json::sax_parse(text, &check, json::input_format_t::json, true) || check.duplicate) {
    return std::nullopt;
  }
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& k : keys) {
    auto it = doc.find(k);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    out.emplace(k, it->get<std::string>());
  }
  return out;
}

std::string write_string_object(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out = "{\n";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    out += "  ";
    out += json(fields[i].first).dump(-1, ' ', false, json::error_handler_t::replace);
    out += ": ";
    out += json(fields[i].second).dump(-1, ' ', false, json::error_handler_t::replace);
    if (i + 1 < fields.size()) out += ',';
    out += '\n';
  }
  out += '}';
  return out;
}

}  // namespace farwick
