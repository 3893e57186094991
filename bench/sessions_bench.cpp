// The CLI's session store as the relay reads it for a remote client: one list of a project with 500
// sessions, some of them 50 MB, and the history page of a 50 MB session. Times are wall clock of
// the relay's own work (store reads, JSON of the answer); memory is the peak resident size above
// what the process held before, with the page cache warm (the files were just written).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "bench_util.hpp"
#include "daemon/sessions/cli_session_store.hpp"
#include "daemon/sessions/desk_session.hpp"
#include "daemon/sessions/session_title.hpp"
#include "daemon/sessions/session_history.hpp"
#include "daemon/sessions/session_requests.hpp"

namespace fs = std::filesystem;
using namespace farwick;
using nlohmann::json;

namespace {

constexpr int kSessions = 500;
constexpr int kBigSessions = 6;
constexpr std::size_t kBigBytes = 50u * 1024 * 1024;

std::string line(const std::string& type, json content, const std::string& cwd) {
  return json{{"parentUuid", nullptr}, {"isSidechain", false}, {"type", type},
              {"message", {{"role", type}, {"content", std::move(content)}}}, {"uuid", "u"},
              {"timestamp", "2027-01-04T10:00:00.000Z"}, {"userType", "external"}, {"cwd", cwd},
              {"sessionId", "s"}, {"version", "2.1.328"}}
             .dump() + "\n";
}

// A session of the observed shape: prompts, tool steps with their results (some of a MB), answers,
// attachments, subagents' lines; `bytes` long at least.
void write_session(const fs::path& file, const std::string& cwd, std::size_t bytes, int n) {
  std::ofstream out(file, std::ios::binary);
  std::size_t written = 0;
  const std::string result(2000, 'r'), big_result(1024 * 1024, 'R');
  for (int turn = 0; written < bytes || turn == 0; ++turn) {
    std::string chunk = line("user", "Session " + std::to_string(n) + ", prompt " + std::to_string(turn) + "\nmore", cwd);
    chunk += line("assistant", json::array({{{"type", "text"}, {"text", "Looking."}},
                                            {{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "npm test"}}}}}), cwd);
    chunk += line("user", json::array({{{"type", "tool_result"}, {"content", turn % 50 == 49 ? big_result : result}}}), cwd);
    chunk += line("user", "a subagent's task", cwd).replace(20, 5, "true,");  // "isSidechain":true
    chunk += "{\"type\":\"attachment\",\"attachment\":{\"type\":\"todo\"},\"cwd\":\"" + cwd + "\"}\n";
    chunk += line("assistant", json::array({{{"type", "text"}, {"text", std::string(400, 'a')}}}), cwd);
    out << chunk;
    written += chunk.size();
  }
}

double ms_since(std::chrono::steady_clock::time_point t0) { return bench::seconds_since(t0) * 1000; }

long rss_kib() { return bench::status_kib(::getpid(), "VmRSS"); }
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "farwick-sessions-bench";
  const std::string cwd = "/srv/work/big.project";
  const fs::path config = root / "config";
  const fs::path folder = config / "projects" / sessions::store_folder_name(cwd);
  fs::create_directories(folder);
  ::setenv("CLAUDE_CONFIG_DIR", config.c_str(), 1);
  std::string big_id;
  if (!fs::exists(root / "made")) {
    for (int n = 0; n < kSessions; ++n) {
      char id[40];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
      const bool big = n % (kSessions / kBigSessions) == 0;
      write_session(folder / (std::string(id) + ".jsonl"), cwd, big ? kBigBytes : 20 * 1024 + n * 40, n);
    }
    std::ofstream(root / "made") << "1";
  }
  std::size_t total = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    total += e.file_size();
    if (e.file_size() >= kBigBytes) big_id = e.path().stem().string();
  }
  // The big sessions among the newest 50, as a busy project's would be.
  const auto now = fs::file_time_type::clock::now();
  int k = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    const bool big = e.file_size() >= kBigBytes;
    fs::last_write_time(e.path(), now - std::chrono::seconds(big ? k++ : 1000 + k++));
  }

  sessions::SessionAnswerContext context;
  context.computer = "c";
  context.working_dir = cwd;
  std::vector<std::vector<std::string>> rows;
  auto measure = [&](const std::string& what, auto&& run) {
    const long before = rss_kib();
    reset_peak();
    const auto t0 = std::chrono::steady_clock::now();
    const std::size_t answer_bytes = run();
    const double ms = ms_since(t0);
    const long peak = bench::own_hwm_kib();
    rows.push_back({what, bench::fmt(ms, 1) + " ms", bench::fmt_bytes(double(peak - before) * 1024),
                    bench::fmt_bytes(double(answer_bytes))});
  };
  sessions::SessionLister lister;
  schema::SessionRequest list{"c", schema::kListSessions, std::nullopt, "", std::nullopt, std::nullopt, false};
  measure("list, first (every transcript read)", [&] { return sessions::session_answer(lister, context, "r1", list).dump().size(); });
  for (int i = 0; i < 3; ++i) {
    measure("list again (nothing changed)", [&] { return sessions::session_answer(lister, context, "r2", list).dump().size(); });
  }
  schema::SessionRequest history{"c", schema::kSessionHistory, std::nullopt, big_id, std::nullopt, std::nullopt, false};
  for (int i = 0; i < 3; ++i) {
    sessions::SessionLister fresh;
    measure("history of a 50 MB session, last page", [&] { return sessions::session_answer(fresh, context, "r3", history).dump().size(); });
  }
  auto page = sessions::read_history(folder / (big_id + ".jsonl")).value();
  history.before = static_cast<std::int64_t>(*page.earlier);
  measure("history, the page before (\"Earlier\")", [&] { return sessions::session_answer(lister, context, "r4", history).dump().size(); });

  // What a prompt adds now: before it runs, whether a terminal opened its session (one walk of
  // /proc); after a new session's run, its name appended (the folder's transcripts stat'ed, /proc
  // walked, one write).
  for (int i = 0; i < 3; ++i) {
    measure("before a prompt: its session opened at the desk?", [&] {
      return std::size_t(sessions::resumed_in_terminal(cwd, big_id) ? 1 : 0);
    });
  }
  const fs::path named = folder / "00000000-0000-4000-8000-999999999999.jsonl";
  write_session(named, cwd, 20 * 1024, 999);
  for (int i = 0; i < 3; ++i) {
    measure("after a new session's run: its name appended", [&] {
      auto done = sessions::name_session(config, cwd, named.stem().string(), "Draft the notes");
      return std::size_t(done && *done ? 1 : 0);
    });
  }
  fs::remove(named);

  std::cout << "store: " << kSessions << " sessions in one project, " << kBigSessions << " of 50 MB, "
            << bench::fmt_bytes(double(total)) << " in all; page cache warm\n";
  bench::print_table("The relay's answers about the CLI's sessions", {"answer", "time", "peak RSS above before", "answer size"}, rows);
  return 0;
}
