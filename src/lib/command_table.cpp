#include "lib/command_table.hpp"

#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>

#include "account/account_commands.hpp"
#include "account/phone_link.hpp"
#include "account/service_setup.hpp"
#include "daemon/cli/claude_detect.hpp"
#include "daemon/presence/daemon_control.hpp"
#include "daemon/relay_service.hpp"
#include "lib/encryption_page_commands.hpp"
#include "platform/log.hpp"
#include "platform/qr_code.hpp"
#include "state/config_store.hpp"
#include "state/paths.hpp"
#include "state/projects.hpp"
#include "state/relay_options.hpp"

namespace farwick {
namespace {

CommandOutcome from(Result<std::string> r) {
  if (!r) return Error{r.error()};
  return Json(r.value());
}

Json service_settings_json(const ServiceSettings& s) {
  Json out;
  out["apiKey"] = s.api_key;
  out["databaseUrl"] = s.db_url;
  out["webappUrl"] = s.webapp_url;
  return out;
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

// The control page's list: it is on this computer, so it shows the folders too.
Json projects_json(const std::vector<Project>& projects) {
  Json out = Json::array();
  for (const auto& p : projects) out.push_back(Json{{"id", p.id}, {"name", p.name}, {"path", p.path}});
  return out;
}

// The front end's chooser as an awaitable: the answer comes back on the caller's executor, and a
// cancelled wait ends with nothing (a later answer from the chooser is then dropped).
Task<std::optional<std::string>> ask_for_folder(const FolderChooser& chooser, const std::string& title) {
  auto initiate = [&chooser, &title](auto handler) {
    using Handler = decltype(handler);
    struct Pending {
      std::mutex m;
      std::optional<Handler> handler;
      asio::cancellation_slot slot;
    };
    auto pending = std::make_shared<Pending>();
    pending->slot = asio::get_associated_cancellation_slot(handler);
    pending->handler.emplace(std::move(handler));
    auto finish = [pending](std::optional<std::string> path) {
      std::optional<Handler> h;
      {
        std::lock_guard lock(pending->m);
        if (pending->handler) {
          h.emplace(std::move(*pending->handler));
          pending->handler.reset();
        }
      }
      if (!h) return;  // answered already, or the wait was cancelled
      auto executor = asio::get_associated_executor(*h);
      asio::post(executor, [pending, h = std::move(*h), path = std::move(path)]() mutable {
        if (pending->slot.is_connected()) pending->slot.clear();
        std::move(h)(std::move(path));
      });
    };
    if (pending->slot.is_connected()) pending->slot.assign([finish](asio::cancellation_type_t) { finish(std::nullopt); });
    chooser(title, finish);
  };
  auto chosen = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<std::string>)>(
      initiate, asio::use_awaitable);
  co_return chosen;
}

}  // namespace

CommandTable::CommandTable(CommandContext ctx) : ctx_(std::move(ctx)) {
  using Args = std::vector<std::string>;
  if (!ctx_.pairing) ctx_.pairing = std::make_shared<PagePairing>();
  entries_ = {
      {"login", {"email", "password"},
       [](CommandContext& c, Args a) -> Task<CommandOutcome> {
         co_return from(co_await login(c.state, std::move(a[0]), std::move(a[1])));
       }},
      {"register", {"email", "password"},
       [](CommandContext& c, Args a) -> Task<CommandOutcome> {
         co_return from(co_await register_account(c.state, std::move(a[0]), std::move(a[1])));
       }},
      {"logout", {},
       [](CommandContext& c, Args) -> Task<CommandOutcome> {
         auto r = co_await logout(c.state);
         if (!r) co_return r.failure();
         co_return Json(nullptr);
       }},
      {"restore_session", {},
       [](CommandContext& c, Args) -> Task<CommandOutcome> {
         auto r = co_await restore_session(c.state);
         if (!r) co_return Error{r.error()};
         Json out;
         out["email"] = r->email;
         out["uid"] = r->uid;
         co_return out;
       }},
      {"detect_claude", {},
       [](CommandContext&, Args) -> Task<CommandOutcome> { co_return from(detect_claude()); }},
      {"start_daemon", {},
       [](CommandContext& c, Args) -> Task<CommandOutcome> {
         co_await start_daemon(*c.state);
         co_return Json(nullptr);
       }},
      {"stop_daemon", {},
       [](CommandContext& c, Args) -> Task<CommandOutcome> {
         co_await stop_daemon(*c.state);
         co_return Json(nullptr);
       }},
      {"get_status", {},
       [](CommandContext& c, Args) -> Task<CommandOutcome> { co_return Json(co_await get_status(*c.state)); }},
      {"check_for_updates", {},
       [](CommandContext& c, Args) -> Task<CommandOutcome> {
         if (!c.updates) co_return Error{"updates are not available in this program"};
         // The same answer as the check start-up made, without a second download of the release.
         auto r = co_await c.updates->check();
         if (!r) co_return Error{r.error()};
         co_return r.value() ? Json(*r.value()) : Json(nullptr);
       }},
      {"get_config", {},
       [](CommandContext& c, Args) -> Task<CommandOutcome> {
         const AppConfig config = co_await c.state->config.get();
         Json out = config_to_json(config);
         // Lets the page keep a chosen CLI path at load and detect only when it is gone.
         std::error_code ec;
         out["claude_path_exists"] =
             !config.claude_path.empty() && std::filesystem::is_regular_file(config.claude_path, ec);
         co_return out;
       }},
      {"save_config", {"workingDir", "claudePath"},
       [](CommandContext& c, Args a) -> Task<CommandOutcome> {
         auto config = co_await c.state->config.lock();
         config->working_dir = std::move(a[0]);
         config->claude_path = std::move(a[1]);
         // Written while the lock is held, so readers see the file's values. On failure the new
         // values still hold for this run; the error says they will not survive a restart.
         auto saved = save_config_to_disk(*config);
         if (!saved) co_return saved.failure();
         co_return Json(nullptr);
       }},
      // Whether the page must ask for the Firebase project before anything else.
      {"get_service_setup", {},
       [](CommandContext& c, Args) -> Task<CommandOutcome> {
         const AppConfig config = co_await c.state->config.get();
         const auto problem = service_settings_problem(config);
         Json out = service_settings_json({config.firebase_api_key, config.firebase_db_url,
                                           webapp_url_of(config).value_or("")});
         out["ready"] = !problem;
         out["problem"] = problem ? Json(*problem) : Json(nullptr);
         co_return out;
       }},
      // A pasted web configuration, taken apart for the form; nothing is checked or saved.
      {"parse_service_config", {"text"},
       [](CommandContext&, Args a) -> Task<CommandOutcome> {
         auto parsed = parse_firebase_web_config(a[0]);
         if (!parsed) co_return parsed.failure();
         co_return service_settings_json(service_settings_from(parsed.value()));
       }},
      // Checked against the services, then saved; the error lists every fault, one per line.
      {"set_up_service", {"apiKey", "databaseUrl", "webappUrl"},
       [](CommandContext& c, Args a) -> Task<CommandOutcome> {
         // Named first: g++ 12 mis-builds a braced temporary passed to a coroutine inside co_await.
         ServiceSettings wanted{a[0], a[1], a[2]};
         auto outcome = co_await set_up_service(c.state, std::move(wanted));
         if (!outcome) co_return outcome.failure();
         if (!outcome->check.passed()) {
           co_return Error{joined_lines(outcome->check.texts(CheckFinding::Failed)), ErrorKind::Refused};
         }
         if (!outcome->saved) co_return Error{outcome->save_error, ErrorKind::Io};
         Json out = service_settings_json(outcome->settings);
         out["passed"] = outcome->check.texts(CheckFinding::Passed);
         out["warnings"] = outcome->check.texts(CheckFinding::Warning);
         out["signUpOpen"] = outcome->check.sign_up_open();
         co_return out;
       }},
      // The link and QR code that set a phone up without typing.
      {"get_phone_link", {},
       [](CommandContext& c, Args) -> Task<CommandOutcome> {
         auto link = phone_link_for(co_await c.state->config.get());
         if (!link) co_return link.failure();
         const std::string url = phone_link_url(link.value());
         auto qr = make_qr_code(url);
         if (!qr) co_return qr.failure();
         Json out;
         out["link"] = url;
         out["qrSvg"] = qr_svg(qr.value());
         co_return out;
       }},
      {"get_progress", {},
       [](CommandContext& c, Args) -> Task<CommandOutcome> {
         const auto progress = co_await c.state->progress.get();
         if (!progress) co_return Json(nullptr);
         Json out;
         out["step"] = progress->step;
         out["lastLine"] = progress->last_line;
         co_return out;
       }},
      {"get_relay_options", {},
       [](CommandContext&, Args) -> Task<CommandOutcome> {
         const auto folder = settings_folder();
         const RelayOptions options = folder ? load_relay_options(*folder) : RelayOptions{};
         Json out;
         out["context"] = options.context;
         out["forcePolling"] = options.force_polling;
         out["permissions"] = mode_word(options.mode_limit);
         co_return out;
       }},
      // The loosest mode this computer runs: "skip" (all four), "accept-edits" or "ask" (Plan and Ask).
      // Read before each prompt, and published with the computer's next heartbeat.
      {"set_permissions", {"mode"},
       [](CommandContext&, Args a) -> Task<CommandOutcome> {
         if (a[0] != "skip" && a[0] != "accept-edits" && a[0] != "ask") {
           co_return Error{"invalid args `mode` for command `set_permissions`: expected \"skip\", \"accept-edits\" or "
                           "\"ask\""};
         }
         const auto folder = settings_folder();
         if (!folder) co_return Error{"Could not save relay.json: no home folder is known", ErrorKind::Io};
         RelayOptions options = load_relay_options(*folder);
         options.mode_limit = parse_mode_word(a[0]).value_or(RunMode::Ask);
         auto saved = save_relay_options(*folder, options);
         if (!saved) co_return saved.failure();
         co_return Json(a[0]);
       }},
      // Read by the relay before each prompt, so the choice holds from the next prompt on.
      {"set_context", {"enabled"},
       [](CommandContext&, Args a) -> Task<CommandOutcome> {
         if (a[0] != "true" && a[0] != "false") {
           co_return Error{"invalid args `enabled` for command `set_context`: expected \"true\" or \"false\""};
         }
         const auto folder = settings_folder();
         if (!folder) co_return Error{"Could not save relay.json: no home folder is known", ErrorKind::Io};
         RelayOptions options = load_relay_options(*folder);
         options.context = a[0] == "true";
         auto saved = save_relay_options(*folder, options);
         if (!saved) co_return saved.failure();
         co_return Json(nullptr);
       }},
      // relay.json's projects; the running relay picks a change up by itself.
      {"list_projects", {},
       [](CommandContext&, Args) -> Task<CommandOutcome> {
         const auto folder = settings_folder();
         co_return projects_json(folder ? load_projects(*folder) : std::vector<Project>{});
       }},
      // `name` empty: the folder's own name.
      {"add_project", {"path", "name"},
       [](CommandContext&, Args a) -> Task<CommandOutcome> {
         const auto folder = settings_folder();
         if (!folder) co_return Error{"Could not save relay.json: no home folder is known", ErrorKind::Io};
         auto added = add_project(*folder, a[0], a[1].empty() ? std::nullopt : std::optional<std::string>(a[1]));
         if (!added) co_return added.failure();
         co_return projects_json(load_projects(*folder));
       }},
      // The desktop's folder chooser: the chosen folder's path, or null when the person cancelled.
      {"choose_folder", {},
       [](CommandContext& c, Args) -> Task<CommandOutcome> {
         if (!c.choose_folder) {
           co_return Error{"There is no folder chooser without the desktop: add a folder with `farwick projects add PATH`."};
         }
         const std::string title = "Add a project folder";
         auto chosen = co_await ask_for_folder(c.choose_folder, title);
         co_return chosen ? Json(*chosen) : Json(nullptr);
       }},
      {"remove_project", {"name"},
       [](CommandContext&, Args a) -> Task<CommandOutcome> {
         const auto folder = settings_folder();
         if (!folder) co_return Error{"Could not save relay.json: no home folder is known", ErrorKind::Io};
         auto removed = remove_project(*folder, a[0]);
         if (!removed) co_return removed.failure();
         co_return projects_json(load_projects(*folder));
       }},
      // End-to-end encryption and pairing (lib/encryption_page_commands.hpp).
      {"get_encryption", {}, &get_encryption_command},
      {"turn_encryption_on", {}, &turn_encryption_on_command},
      {"start_pairing", {}, &start_pairing_command},
      {"get_pairing", {}, &get_pairing_command},
      {"cancel_pairing", {}, &cancel_pairing_command},
      {"join_with_code", {"code"}, &join_with_code_command},
      {"quit_app", {},
       [](CommandContext& c, Args) -> Task<CommandOutcome> {
         // The relay first: a running CLI ends with its process group and its prompt is answered.
         // Past the bound the program quits all the same.
         if (c.relay) (void)co_await c.relay->stop();
         if (c.quit) c.quit(0);
         co_return Json(nullptr);
       }},
  };
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  for (auto& e : entries_) {
    if (e.name == name) return &e;  // byte for byte, letter case included
  }
  return nullptr;
}

bool CommandTable::has(std::string_view name) const { return find(name) != nullptr; }

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (auto& e : entries_) out.push_back(e.name);
  return out;
}

Task<CommandOutcome> CommandTable::invoke(std::string name, Json args) {
  const Entry* entry = find(name);
  if (!entry) co_return Error{"command " + name + " not found"};
  if (!args.is_null() && !args.is_object()) {
    co_return Error{"invalid args for command " + name + ": expected an object of named arguments"};
  }
  std::vector<std::string> values;
  for (const auto& key : entry->args) {
    if (!args.is_object() || !args.contains(key)) {
      co_return Error{"invalid args `" + key + "` for command `" + name + "`: command " + name +
                      " missing required key " + key};
    }
    const auto& v = args[key];
    if (!v.is_string()) {
      co_return Error{"invalid args `" + key + "` for command `" + name + "`: expected a string, got " +
                      std::string(v.type_name())};
    }
    values.push_back(v.get<std::string>());
  }
  try {
    co_return co_await entry->run(ctx_, std::move(values));
  } catch (const std::exception& e) {
    co_return Error{std::string("command ") + name + " failed: " + e.what()};
  } catch (...) {
    co_return Error{std::string("command ") + name + " failed"};
  }
}

void CommandTable::call(std::string name, Json args, std::function<void(CommandOutcome)> done) {
  asio::co_spawn(
      ctx_.executor,
      [this, name = std::move(name), args = std::move(args), done = std::move(done)]() mutable -> Task<> {
        auto outcome = co_await invoke(std::move(name), std::move(args));
        if (done) done(std::move(outcome));
      },
      asio::detached);
}

}  // namespace farwick
