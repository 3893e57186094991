/*
 * Turns a raw heartbeat record into display values and words them as a block of lines or as one
 * line. read_heartbeat fills in "unknown" and works out the age; both text functions take the
 * result and share age_text, so they word the age alike.
 */
#include "remote/heartbeat_view.hpp"

#include "platform/branch_schema.hpp"

namespace farwick::remote {
namespace {

std::string or_unknown(std::string text) { return text.empty() ? std::string("unknown") : text; }

std::string age_text(const HeartbeatView& v) {
  return v.age_s ? std::to_string(*v.age_s) + " s ago" : std::string("never");
}

}  // namespace

std::optional<HeartbeatView> read_heartbeat(const nlohmann::json& record, std::int64_t now_ms) {
  auto beat = schema::read_heartbeat(record);
  if (!beat) return std::nullopt;
  HeartbeatView v{or_unknown(beat->status), or_unknown(beat->hostname), std::nullopt};
  if (beat->last_seen) {
    // Whole seconds, rounded down for a past beat: 3999 ms gives 3.
    const std::int64_t age = (now_ms - *beat->last_seen) / 1000;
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
