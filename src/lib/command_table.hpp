// The one dispatcher between any front end and the native side:
// name + JSON object of named arguments -> one JSON value, or an error text.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async.hpp"
#include "platform/result.hpp"
#include "state/app_state.hpp"
#include "updates/update_service.hpp"

namespace farwick {

class RelayService;
class PagePairing;

using Json = nlohmann::ordered_json;
using CommandOutcome = Result<Json>;

// A desktop's folder chooser, handed in by the front end that has one: shows a chooser titled
// `title` and calls `done` once, from any thread, with the chosen folder's path, or nothing when
// the person cancelled. Returns at once.
using FolderChooser =
    std::function<void(const std::string& title, std::function<void(std::optional<std::string>)> done)>;

struct CommandContext {
  SharedState state;
  Executor executor;                  // the runtime the commands (and what they start) run on
  std::function<void(int)> quit;      // ends the process with the given status
  UpdateService* updates = nullptr;   // check_for_updates shares its checks and installs
  RelayService* relay = nullptr;      // stopped by quit_app before the process ends
  FolderChooser choose_folder = nullptr;  // unset without a desktop
  std::shared_ptr<PagePairing> pairing{};  // the page's "Pair a device"; made by the table when not given
};

class CommandTable {
 public:
  explicit CommandTable(CommandContext ctx);

  bool has(std::string_view name) const;
  std::vector<std::string> names() const;

  // Runs one command; never throws. Unknown names and bad arguments are rejected before anything runs.
  Task<CommandOutcome> invoke(std::string name, Json args);

  // Starts the command as a task on the runtime and returns at once; `done` receives the outcome
  // on a runtime thread.
  void call(std::string name, Json args, std::function<void(CommandOutcome)> done);

  CommandContext& context() { return ctx_; }

 private:
  struct Entry {
    std::string name;
    std::vector<std::string> args;  // required string arguments, by key
    std::function<Task<CommandOutcome>(CommandContext&, std::vector<std::string>)> run;
  };
  const Entry* find(std::string_view name) const;

  CommandContext ctx_;
  std::vector<Entry> entries_;
};

}  // namespace farwick
