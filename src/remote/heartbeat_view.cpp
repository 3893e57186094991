#include "remote/heartbeat_view.hpp"

namespace farwick::remote {
namespace {

std::string text_or_unknown(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() && !it->get<std::string>().empty() ? it->get<std::string>()
                                                                                   : std::string("unknown");
}

std::string age_text(const HeartbeatView& v) {
  return v.age_s ? std::to_string(*v.age_s) + " s ago" : std::string("never");
}

}  // namespace

std::optional<HeartbeatView> read_heartbeat(const nlohmann::json& record, std::int64_t now_ms) {
  if (!record.is_object()) return std::nullopt;
  HeartbeatView v{text_or_unknown(record, "status"), text_or_unknown(record, "hostname"), std::nullopt};
  if (auto it = record.find("lastHeartbeat"); it != record.end() && it->is_number()) {
    const std::int64_t age = (now_ms - it->get<std::int64_t>()) / 1000;
    v.age_s = age < 0 ? 0 : age;  // the server's clock may run ahead of ours
  }
  return v;
}

std::string heartbeat_text(const HeartbeatView& v) {
  return "status: " + v.status + "\nhostname: " + v.hostname + "\nlast heartbeat: " + age_text(v) + "\n";
}

std::string heartbeat_summary(const std::optional<HeartbeatView>& v) {
  if (!v) return "no heartbeat";
  return v->status + " on " + v->hostname + ", last heartbeat " + age_text(*v);
}

}  // namespace farwick::remote
