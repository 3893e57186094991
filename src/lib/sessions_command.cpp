/*
 * Lists the computer's sessions as a table, or replaces this process with the interactive CLI on
 * one of them. Both commands begin with load_context, which gathers the folders to look in, the
 * stored conversations and the CLI's path. Resuming turns the given word into a session id and a
 * folder, refuses while a relay is running that session, then enters the folder and executes the
 * CLI. That order matters, since nothing after a successful exec runs.
 */
#include "lib/sessions_command.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>

#include "daemon/sessions/computer_sessions.hpp"
#include "daemon/sessions/terminal_use.hpp"
#include "platform/runtime.hpp"
#include "state/paths.hpp"

namespace farwick {
namespace {

constexpr const char* kSessionsUsage = "Usage: farwick sessions [--project NAME]\n";
constexpr const char* kResumeUsage = "Usage: farwick resume KEY|SESSION-ID\n";

std::string local_time(std::int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// What both commands need to know, read once at the start; later changes to the settings or the
// stored conversations are not seen.
struct Context {
  std::vector<sessions::SessionPlace> places;
  std::vector<ConversationSessions::Stored> conversations;
  std::string claude_path;
};

Context load_context(SharedState state) {
  Context c;
  const AppConfig config = run_blocking<AppConfig>([&]() { return state->config.get(); });
  // A bare "claude" is looked up on PATH by execvp.
  c.claude_path = config.claude_path.empty() ? "claude" : config.claude_path;
  const auto folder = settings_folder();
  c.places = sessions::session_places(folder ? load_projects(*folder) : std::vector<Project>{}, config.working_dir);
  if (folder) {
    // Conversations that cannot be read count as none, so sessions found in the folders can still
    // be listed and resumed.
    if (auto stored = ConversationSessions(*folder).all()) c.conversations = std::move(stored.value());
  }
  return c;
}

void print_table(const std::vector<std::vector<std::string>>& rows) {
  // One width for each column, grown to the longest row, so rows may differ in length.
  std::vector<std::size_t> width;
  for (const auto& r : rows) {
    width.resize(std::max(width.size(), r.size()));
    for (std::size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  }
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      // The last cell of a row gets no padding, which avoids trailing spaces.
      if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
    }
    std::cout << line << "\n";
  }
}

}  // namespace

int run_sessions_command(SharedState state, const std::vector<std::string>& args) {
  std::optional<std::string> project;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      std::cout << kSessionsUsage;
      return 0;
    }
    // A --project at the very end has no name to take and falls through to the usage mistake
    // below.
    if (args[i] == "--project" && i + 1 < args.size()) {
      project = args[++i];
    } else {
      std::cerr << "farwick sessions: " << (args[i] == "--project" ? "--project needs a name" : "unexpected argument '" + args[i] + "'")
                << "\n" << kSessionsUsage;
      return 2;
    }
  }
  const Context c = load_context(state);
  auto places = sessions::pick_places(c.places, project);
  if (!places) {
    std::cerr << "farwick sessions: " << places.error() << "\n";
    return 1;
  }
  sessions::SessionLister lister;
  const auto listed = sessions::computer_sessions(lister, *places, c.conversations);
  if (listed.empty()) {
    std::cout << "No sessions yet.\n";
    return 0;
  }
  std::vector<std::vector<std::string>> rows{{"KEY", "PROJECT", "TITLE", "LAST ACTIVITY", "SESSION"}};
  for (const auto& s : listed) {
    // A "-" under KEY marks a session that belongs to no stored conversation; such a session is
    // resumed by the id in the last column.
    rows.push_back({s.conversation.empty() ? "-" : s.conversation, s.place.project_name,
                    s.entry.title.empty() ? "(untitled)" : s.entry.title, local_time(s.entry.last_activity_ms),
                    s.entry.id + (s.in_use ? " (in use)" : "")});
  }
  print_table(rows);
  return 0;
}

int run_resume_command(SharedState state, const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << kResumeUsage;
    return 0;
  }
  if (args.size() != 1) {
    std::cerr << "farwick resume: " << (args.empty() ? "name the conversation's KEY or a SESSION-ID" : "resume takes one KEY or SESSION-ID")
              << "\n" << kResumeUsage;
    return 2;
  }
  const std::string& wanted = args[0];
  const Context c = load_context(state);
  std::string id, folder;
  for (const auto& conv : c.conversations) {
    if (conv.key == wanted) {
      id = conv.session_id;
      folder = conv.working_dir;
    }
  }
  // A conversation's key goes first. Only a word in the form of a session id is searched for in
  // the folders, and the first folder that has it wins.
  if (id.empty() && is_session_uuid(wanted)) {
    sessions::SessionLister lister;
    for (const auto& place : c.places) {
      if (lister.find(sessions::cli_config_folder(), place.folder, wanted)) {
        id = wanted;
        folder = place.folder;
        break;
      }
    }
  }
  if (id.empty()) {
    std::cerr << "farwick resume: this computer has no conversation or session '" << wanted << "'; `farwick sessions` lists them\n";
    return 1;
  }
  // A prompt of the conversation runs now when a relay's `claude` names its session.
  if (auto running = sessions::foreign_cli_processes()) {
    for (const auto& p : *running) {
      // An argument has to equal the id in full. The parent has to be "farwick" as well, so the
      // same session open in somebody's own terminal does not stop the resume here.
      const bool names = std::any_of(p.args.begin(), p.args.end(), [&](const std::string& a) { return a == id; });
      if (names && p.parent == "farwick") {
        std::cerr << "This conversation is running from the phone right now; wait for it or stop it first.\n";
        return 1;
      }
    }
  }
  // The new program inherits the current folder, so this has to come before the exec.
  if (::chdir(folder.c_str()) != 0) {
    std::cerr << "farwick resume: cannot enter " << folder << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  std::vector<std::string> argv{c.claude_path, "--resume", id};
  std::vector<char*> raw;
  // `raw` points into the strings of `argv`, which must not change from here on; execvp also needs
  // the closing null.
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  ::execvp(raw[0], raw.data());
  // Reached only when execvp failed, as on success it does not return.
  std::cerr << "farwick resume: cannot start " << c.claude_path << ": " << std::strerror(errno) << "\n";
  return 1;
}

}  // namespace farwick
