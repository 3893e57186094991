#include "state/string_object.hpp"

#include <nlohmann/json.hpp>

#include "state/strict_json.hpp"

namespace farwick {
namespace {

using json = nlohmann::json;

Error invalid(std::string reason) { return Error{std::move(reason), ErrorKind::Invalid}; }

}  // namespace

Result<std::map<std::string, std::string>> parse_string_object(std::string_view text,
                                                               const std::vector<std::string>& keys,
                                                               const std::vector<std::string>& optional_keys) {
  std::vector<std::string> checked = keys;
  checked.insert(checked.end(), optional_keys.begin(), optional_keys.end());
  auto parsed = parse_strict_json(text, RepeatedKeys{false, checked});
  if (!parsed) return parsed.failure();
  const json& doc = *parsed;
  if (!doc.is_object()) return invalid("not a JSON object");
  std::map<std::string, std::string> out;
  for (const auto& k : keys) {
    auto it = doc.find(k);
    if (it == doc.end()) return invalid("the key \"" + k + "\" is missing");
    if (!it->is_string()) return invalid("the value of \"" + k + "\" is not a string");
    out.emplace(k, it->get<std::string>());
  }
  for (const auto& k : optional_keys) {
    auto it = doc.find(k);
    if (it != doc.end() && it->is_string()) out.emplace(k, it->get<std::string>());
  }
  return out;
}

std::optional<std::map<std::string, std::string>> read_string_object(
    std::string_view text, const std::vector<std::string>& keys) {
  auto r = parse_string_object(text, keys);
  if (!r) return std::nullopt;
  return std::move(r).value();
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
