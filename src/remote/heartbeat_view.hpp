// The relay's heartbeat record (/sessions/{uid}/_heartbeat) as farwick-remote shows it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace farwick::remote {

// Three missed beats of the relay's 30 s rhythm: beyond this the relay is taken for gone.
inline constexpr std::int64_t kStaleHeartbeatSeconds = 90;

struct HeartbeatView {
  std::string status;    // "idle", "busy", "stopped"; "unknown" when absent
  std::string hostname;  // "unknown" when absent
  std::optional<std::int64_t> age_s;  // now - lastHeartbeat, never negative; nothing without one
  bool stale() const { return !age_s || *age_s > kStaleHeartbeatSeconds; }
};

// Nothing when there is no heartbeat record at all.
std::optional<HeartbeatView> read_heartbeat(const nlohmann::json& record, std::int64_t now_ms);

// "status: idle\nhostname: box\nlast heartbeat: 3 s ago\n"
std::string heartbeat_text(const HeartbeatView& view);

// One line for messages: "idle on box, last heartbeat 3 s ago" or "no heartbeat".
std::string heartbeat_summary(const std::optional<HeartbeatView>& view);

}  // namespace farwick::remote
