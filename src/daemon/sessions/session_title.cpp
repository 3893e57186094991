#include "daemon/sessions/session_title.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "daemon/sessions/cli_session_store.hpp"
#include "daemon/sessions/terminal_use.hpp"
#include "platform/unique_fd.hpp"
#include "state/conversation_sessions.hpp"

namespace farwick::sessions {
namespace {

// The CLI's field order, so the lines read as its own.
std::string line_of(std::string_view type, std::string_view field, std::string_view id, std::string_view title) {
  nlohmann::ordered_json line;
  line["type"] = type;
  line[std::string(field)] = title;
  line["sessionId"] = id;
  std::string out = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out.push_back('\n');
  return out;
}

// A `claude` started plainly writes a session of its own; one that names a session, continues the
// folder's newest (-c) or picks one (--resume without an id) may be writing one we made.
bool may_write_an_older_session(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "-c" || a == "--continue" || a == "-r" || a == "--resume" || a.starts_with("--resume=")) return true;
    if (a.size() >= 36 && is_session_uuid(a.substr(a.size() - 36))) return true;
  }
  return false;
}

}  // namespace

std::string session_title_lines(std::string_view id, std::string_view title) {
  std::string out = line_of("custom-title", "customTitle", id, title);
  out.append(line_of("agent-name", "agentName", id, title));
  return out;
}

Result<void> append_session_title(const std::filesystem::path& file, std::string_view id, std::string_view title) {
  const UniqueFd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    return Error{"Could not open the session's transcript " + file.string() + ": " + ::strerror(errno), ErrorKind::Io};
  }
  // A transcript is the CLI's when it belongs to whoever owns the store's folder (the person, who
  // runs both the CLI and the relay).
  struct stat st{}, folder{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || ::stat(file.parent_path().c_str(), &folder) != 0 ||
      st.st_uid != folder.st_uid) {
    return Error{"The session's transcript " + file.string() + " is not a file of the store's owner; it was left alone",
                 ErrorKind::Refused};
  }
  std::string lines;
  if (st.st_size > 0) {
    char last = '\n';
    if (::pread(fd.get(), &last, 1, st.st_size - 1) != 1) {
      return Error{"Could not read the session's transcript " + file.string() + ": " + ::strerror(errno), ErrorKind::Io};
    }
    if (last != '\n') lines.push_back('\n');
  }
  lines.append(session_title_lines(id, title));
  std::size_t done = 0;
  while (done < lines.size()) {
    const ssize_t n = ::write(fd.get(), lines.data() + done, lines.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return Error{"Could not write the session's transcript " + file.string() + ": " + ::strerror(errno), ErrorKind::Io};
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<bool> name_session(const std::filesystem::path& config, const std::string& working_dir, const std::string& id,
                          std::string_view title) {
  if (title.empty()) return false;
  if (!is_session_uuid(id)) return Error{"Not a session id: " + id, ErrorKind::Invalid};
  const auto file = config / "projects" / store_folder_name(working_dir) / (id + ".jsonl");
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) return false;  // the CLI never started it
  SessionLister lister;
  const auto newest = lister.newest(config, working_dir);
  const SessionInUse use{working_dir, id, newest == id, std::chrono::system_clock::now()};
  // Where processes cannot be seen, our own run's end is the file's last change: named all the same.
  auto running = foreign_cli_processes();
  if (running) std::erase_if(*running, [](const CliProcess& p) { return !may_write_an_older_session(p.args); });
  if (running && looks_in_use(running, use)) {
    return Error{"The session " + id + " is open in a terminal; it keeps the name it has", ErrorKind::Refused};
  }
  auto appended = append_session_title(file, id, title);
  if (!appended) return appended.failure();
  return true;
}

}  // namespace farwick::sessions
