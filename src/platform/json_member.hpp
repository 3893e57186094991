// Reading one member of a JSON object from outside, where anything may be missing or of another
// kind: the one helper every reader uses (nlohmann::json and ordered_json alike).
#pragma once

#include <string>
#include <string_view>

namespace farwick {

// The member `key` of `object`; nothing when `object` is no object or has no such member.
template <class Json>
const Json* json_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member `key` when it is a string; nothing otherwise.
template <class Json>
const std::string* json_string(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  return v && v->is_string() ? &v->template get_ref<const std::string&>() : nullptr;
}

}  // namespace farwick
