// The streaming walk of a fetched branch against a plain reading of the same body as a tree:
// both must find the same prompts in the same order, and reject the same bodies. Both read bad
// Unicode in strings as U+FFFD through the same mending pass, which is checked on its own here:
// it leaves a body the parser takes as it is, and mending twice changes nothing more.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/stream/snapshot_walk.hpp"
#include "platform/json_mend.hpp"

namespace {

// The tree reading: std::map keeps byte order and a repeated key's last value, as a parsed
// object does.
std::optional<std::vector<farwick::PendingPrompt>> reference(std::string_view body) {
  std::string storage;
  auto mended = farwick::mend_json_strings(body, storage);
  if (!mended) return std::nullopt;
  auto doc = nlohmann::json::parse(mended.value(), nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  std::vector<farwick::PendingPrompt> out;
  if (!doc.is_object()) return out;
  for (auto& [conversation, value] : doc.items()) {
    if (!value.is_object()) continue;
    auto messages = value.find("messages");
    if (messages == value.end() || !messages->is_object()) continue;
    for (auto& [key, m] : messages->items()) {
      if (!m.is_object()) continue;
      auto role = m.find("role"), status = m.find("status"), text = m.find("text");
      if (role == m.end() || status == m.end() || text == m.end()) continue;
      if (*role != "user" || *status != "pending" || !text->is_string() || text->get_ref<const std::string&>().empty())
        continue;
      out.push_back({conversation, key, text->get<std::string>()});
    }
  }
  return out;
}

void check_mending(std::string_view body) {
  std::string storage;
  auto mended = farwick::mend_json_strings(body, storage);
  if (!mended) {
    if (body.find('\0') == std::string_view::npos) std::abort();  // only a NUL is refused
    return;
  }
  const bool parses_as_is = !nlohmann::json::parse(body, nullptr, false).is_discarded();
  if (parses_as_is && mended.value() != body) std::abort();
  std::string again_storage;
  auto again = farwick::mend_json_strings(mended.value(), again_storage);
  if (!again || again.value() != mended.value()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check_mending(body);
  auto got = farwick::find_pending_prompts(body);
  auto want = reference(body);
  if (got.ok() != want.has_value()) std::abort();
  if (!got) return 0;
  if (got->size() != want->size()) std::abort();
  for (std::size_t i = 0; i < got->size(); ++i) {
    const auto& a = (*got)[i];
    const auto& b = (*want)[i];
    if (a.conversation != b.conversation || a.message != b.message || a.text != b.text) std::abort();
  }
  return 0;
}
