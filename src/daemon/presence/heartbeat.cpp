#include "daemon/presence/heartbeat.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <nlohmann/json.hpp>

#include "build_settings.hpp"
#include "daemon/attachments/branch_attachments.hpp"
#include "daemon/cycle/computer_identity.hpp"
#include "daemon/cycle/loop_stop.hpp"
#include "daemon/cycle/token_renewal.hpp"
#include "platform/branch_client.hpp"
#include "platform/branch_schema.hpp"
#include "platform/heap_trim.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"
#include "state/projects.hpp"
#include "state/relay_options.hpp"

namespace farwick {
namespace {

unsigned long long seconds_since_epoch() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<unsigned long long>(s.count());
}

// One multi-path update writes `_heartbeat` (whole, as a PUT would) and this computer's
// `_computers/{id}` record together, and `print=silent` keeps the reply to its status line. Every
// 30 s for as long as the computer is on, the two writes' replies and their echo on the relay's own
// event stream were most of what an idle relay downloaded. A 401 renews the token as the relay
// renews it, so a switched-off daemon goes on saying "stopped".
Task<Result<HttpResponse>> patch_beat(HttpClient& client, AppState& state, const AppConfig& config, std::string uid,
                                      std::string token, std::string body) {
  BranchClient db(client, BranchAccount{config.firebase_db_url, std::move(uid), std::move(token)},
                  renewal_for(state, config.firebase_api_key));
  co_return co_await db.patch(schema::branch(), std::move(body), "print=silent");
}

// The attachments' folders beside the beat: those of conversations deleted since are removed every
// kTidyEveryBeats beats (one small read per conversation that has a folder, none when there is
// none: about ten minutes apart, so a computer that keeps files reads little), and those older than
// a week at the first beat and daily.
constexpr unsigned kTidyEveryBeats = 20;

Task<> tidy_attachments(HttpClient& client, AppState& state, bool sweep) {
  const auto id_token = co_await state.id_token.get();
  const auto uid = co_await state.uid.get();
  if (!id_token || !uid) co_return;
  auto root = attachments_root();
  if (!root) co_return;  // nothing was kept
  const AppConfig config = co_await state.config.get();
  BranchClient db(client, BranchAccount{config.firebase_db_url, *uid, *id_token},
                  renewal_for(state, config.firebase_api_key));
  co_await tidy_attachment_folders(db, *root, sweep);
}

// relay.json's projects now: published with every beat, and a change is published at once.
std::vector<Project> current_projects() {
  auto folder = settings_folder();
  return folder ? load_projects(*folder) : std::vector<Project>{};
}

// What a beat publishes from relay.json: a change of either is published at once.
struct PublishedSettings {
  std::vector<Project> projects;
  RunMode limit = RunMode::Skip;
  std::vector<std::string> models = default_models();
  bool operator==(const PublishedSettings&) const = default;
};

PublishedSettings current_settings() {
  auto folder = settings_folder();
  if (!folder) return {};
  const RelayOptions options = load_relay_options(*folder);
  return {load_projects(*folder), options.mode_limit, options.models};
}

// A presence record's `projects`: the names sealed at ("_computers", computer, "projects/<id>/name")
// with a key, as they are without one; nothing when there are none, or when the key file cannot
// be used (a strict computer writes no readable name).
std::optional<nlohmann::ordered_json> presence_projects(const KeySnapshot& keys, const std::string& computer,
                                                        const std::vector<Project>& projects) {
  if (projects.empty() || keys.state == KeySnapshot::State::Unusable) return std::nullopt;
  std::vector<schema::ProjectName> names;
  for (const auto& p : projects) {  // never the paths
    auto name = keys.texts.seal(text_field::kPresenceConversation, computer, text_field::project_name(p.id), p.name);
    if (!name) return std::nullopt;
    names.push_back({p.id, std::move(*name)});
  }
  return schema::published_projects(names);
}

// What a change of the key changes in a beat.
std::pair<KeySnapshot::State, std::string> key_look(const KeySnapshot& keys) {
  return {keys.state, std::string(keys.texts.key_id())};
}

Task<KeySnapshot> key_now(AppState& state, RelayKeys& keys) {
  const auto uid = co_await state.uid.get();
  if (!uid) co_return KeySnapshot{};  // signed out: no account for the key to be
  co_return keys.snapshot(*uid);
}

// Logged once, not once a beat: without its identity the computer still beats, unlisted.
std::atomic<bool> identity_missing{false};

}  // namespace

Task<> send_heartbeat(HttpClient& client, AppState& state) {
  KeySnapshot none;
  co_await send_heartbeat(client, state, std::move(none));
}

Task<> send_heartbeat(HttpClient& client, AppState& state, KeySnapshot keys) {
  const auto id_token = co_await state.id_token.get();
  const auto uid = co_await state.uid.get();
  const AppConfig config = co_await state.config.get();
  const bool running = co_await state.daemon_running.get();
  const bool busy = co_await state.busy.get();
  if (!id_token || !uid) co_return;

  const std::string status = !running ? schema::kStopped : busy ? schema::kBusy : schema::kIdle;
  nlohmann::ordered_json update;
  update[schema::kHeartbeat] = schema::heartbeat_record(schema::Beat{host_name(), status, seconds_since_epoch()});

  // `_computers/{id}`: the remote client lists each computer on the account by these names.
  if (auto me = this_computer()) {
    identity_missing = false;
    auto record = schema::presence_record(status, me->host, build::version);
    if (auto projects = presence_projects(keys, me->id, current_projects())) record[schema::kProjects] = *projects;
    // The loosest mode this computer runs and the models and efforts it offers, so a client offers
    // only those.
    const auto folder = settings_folder();
    const RelayOptions options = folder ? load_relay_options(*folder) : RelayOptions{};
    record[schema::kPermissions] = mode_word(options.mode_limit);
    record[schema::kModels] = options.models;
    record[schema::kEfforts] = effort_levels();
    update[schema::presence_key(me->id)] = std::move(record);
  } else if (!identity_missing.exchange(true)) {
    log_line("[heartbeat] Presence not sent: " + me.error());
  }

  auto reply = co_await patch_beat(client, state, config, *uid, *id_token, update.dump());
  if (reply) {
    log_line("[heartbeat] Sent: HTTP " + status_text(reply->status));
  } else if (reply.kind() != ErrorKind::Cancelled) {
    log_line("[heartbeat] Error: " + reply.error());
  }
}

Task<> heartbeat_loop(SharedState state, std::shared_ptr<RelayKeys> keys, std::chrono::milliseconds first_delay,
                      std::chrono::milliseconds interval) {
  co_await asio::this_coro::throw_if_cancelled(false);  // a stop is looked at between steps, never thrown
  HttpClient client(co_await asio::this_coro::executor);
  co_await sleep_for(first_delay);
  // relay.json is looked at every second between beats, so the remote clients see a project added
  // or removed, or the approval mode changed, beside the running relay within about a second
  // rather than at the next beat.
  const auto look = std::min<std::chrono::milliseconds>(interval, std::chrono::seconds(1));
  std::optional<std::chrono::steady_clock::time_point> last_sweep;
  unsigned beats = 0;
  while (!co_await stop_requested()) {
    const auto published = current_settings();
    KeySnapshot key = co_await key_now(*state, *keys);
    const auto published_key = key_look(key);
    co_await send_heartbeat(client, *state, std::move(key));
    const auto now = std::chrono::steady_clock::now();
    const bool sweep = !last_sweep || now - *last_sweep >= std::chrono::hours(24);
    if (sweep) last_sweep = now;
    if (beats++ % kTidyEveryBeats == 0 || sweep) co_await tidy_attachments(client, *state, sweep);
    return_free_heap_pages();  // the heartbeat paces the idle relay: a good moment to give back
    return_idle_code_pages();
    for (auto waited = std::chrono::milliseconds(0); waited < interval; waited += look) {
      if (co_await stop_requested()) co_return;
      co_await sleep_for(look);
      if (current_settings() != published) break;
      const KeySnapshot now = co_await key_now(*state, *keys);
      if (key_look(now) != published_key) break;
    }
  }
}

}  // namespace farwick
