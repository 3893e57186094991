// Approvals in ask mode, with the real program against the Authentication emulator and the
// database stand-in on 127.0.0.1:
//
//   farwick_bench_approvals [--requests N] [--per-prompt K] [--kind tool|plan|question]
//
// --kind plan: each prompt runs in Plan mode and asks once, its plan (ExitPlanMode), approved
// with "then": "ask"; --kind question: the K uses are AskUserQuestion, answered with a label.
// `farwick --headless --autostart` with "permissions": "ask" in relay.json runs the CLI double,
// which starts the real `farwick approval-server` from --mcp-config and asks it before each of
// the K tool uses of a prompt (N requests in all). Two legs per request:
//   request: the double sends its tools/call -> the request's record arrives at the stand-in;
//   decision: the decision arrives at the stand-in -> the double reads the server's answer.
// The double's side is stamped as it happens: its JSON-RPC log (CLAUDE_DOUBLE_MCP_LOG) is a FIFO
// read here line by line. The stand-in stamps what arrives (whole ms, the same system clock). A
// person takes a while to decide: each decision is written 100 to 400 ms after the record is seen.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include "bench_util.hpp"
#include "live_program.hpp"
#include "state/app_config.hpp"

namespace farwick::bench {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AuthEmulator;
using testing::DbStandin;

double wall_ms_exact() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The double's JSON-RPC messages with the approval server, stamped as they come through the FIFO.
class McpWatch {
 public:
  struct Seen {
    double at = 0;
    std::string dir;  // "out": to the server, "in": from it
    json message;
  };

  explicit McpWatch(std::filesystem::path fifo) : path_(std::move(fifo)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("cannot make " + path_.string());
    // Read and write: the FIFO never reports an end between the double's short-lived opens.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path_.string());
    reader_ = std::thread([this] { read_lines(); });
  }
  ~McpWatch() {
    const char stop[] = "{\"stop\":true}\n";
    (void)!::write(fd_, stop, sizeof stop - 1);
    reader_.join();
    ::close(fd_);
  }
  const std::filesystem::path& path() const { return path_; }

  // The first message after `from` (an index) that `match` takes, waiting up to `deadline`;
  // its index is put in `index`.
  std::optional<Seen> next(std::size_t from, const std::function<bool(const Seen&)>& match,
                           std::chrono::milliseconds deadline, std::size_t* index = nullptr) {
    std::unique_lock lock(m_);
    std::optional<Seen> found;
    cv_.wait_for(lock, deadline, [&] {
      for (std::size_t i = from; i < seen_.size(); ++i) {
        if (match(seen_[i])) {
          found = seen_[i];
          if (index) *index = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t size() {
    std::lock_guard lock(m_);
    return seen_.size();
  }

 private:
  void read_lines() {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return;
      const double at = wall_ms_exact();
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
        json line = json::parse(buffer.substr(0, nl), nullptr, false);
        buffer.erase(0, nl + 1);
        if (line.is_object() && line.contains("stop")) return;
        if (!line.is_object()) continue;
        std::lock_guard lock(m_);
        seen_.push_back({at, line.value("dir", ""), line["message"]});
        cv_.notify_all();
      }
    }
  }

  std::filesystem::path path_;
  int fd_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

struct Legs {
  std::vector<double> request, decision;
  int lost = 0;
};

// The stand-in's arrival stamp of the first request that `match` takes; -1 when there is none.
double arrival(const json& requests, const std::function<bool(const json&)>& match) {
  for (const auto& r : requests) {
    if (match(r)) return r["time_ms"].get<double>();
  }
  return -1;
}

Legs run(AuthEmulator& auth, DbStandin& db, int requests, int per_prompt, const std::string& kind) {
  if (kind == "plan") per_prompt = 1;
  Legs out;
  Profile p(auth, db, "approvals");
  p.dir.write("home/.config/farwick/relay.json", "{\"permissions\": \"ask\"}\n");
  const auto double_cli = testing::source_dir() / "tests" / "support" / "claude_double.py";
  p.dir.write("home/.config/farwick/config.json",
              config_file_text(AppConfig{(p.home() / "work").string(), double_cli.string(), AuthEmulator::kApiKey,
                                         db.url()}));
  McpWatch mcp(p.dir.path() / "mcp.fifo");
  testing::TempDir logs("farwick-bench-logs-");
  const auto log = logs.path() / "farwick.log";
  auto child = start_farwick(p, auth, {"--headless", "--autostart"}, {{"CLAUDE_DOUBLE_MCP_LOG", mcp.path().string()}},
                             log);
  if (!wait_ready(db, p, log, *child)) {
    out.lost = requests;
    return out;
  }
  std::this_thread::sleep_for(2s);  // the first sync of the event stream
  std::mt19937 rng(20261218);
  std::uniform_int_distribution<int> think_ms(100, 400);
  const std::string base = db.url() + "/sessions/" + p.uid + "/";
  const std::string auth_query = ".json?auth=" + p.tokens.id_token;

  for (int done = 0, prompt = 0; done < requests; ++prompt) {
    const int uses = std::min(per_prompt, requests - done);
    std::string text = "bench prompt " + std::to_string(prompt);
    const std::string conv = "a" + std::to_string(prompt);
    for (int k = 0; kind != "plan" && k < uses; ++k) {
      const std::string mark = std::to_string(prompt) + "-" + std::to_string(k);
      if (kind == "question") {
        text += "\nuse-tool AskUserQuestion {\"questions\": [{\"question\": \"Which " + mark +
                "?\", \"header\": \"Q\", \"multiSelect\": false, \"options\": [{\"label\": \"A\"}, {\"label\": \"B\"}]}]}";
      } else {
        text += "\nuse-tool Bash {\"command\": \"echo " + mark + "\"}";
      }
    }
    if (kind == "plan") {
      text += "\nplan: # Plan " + std::to_string(prompt);
      testing::http_request("PUT", base + conv + "/mode" + auth_query, "\"plan\"");
    }
    db.clear_requests();
    const std::size_t mcp_from = mcp.size();
    auto w = testing::http_request("POST", base + conv + "/messages" + auth_query,
                                   json{{"role", "user"}, {"status", "pending"}, {"text", text}, {"timestamp", wall_ms()}}.dump());
    if (w.status != 200) {
      out.lost += uses;
      done += uses;
      continue;
    }
    const std::string message = conv + "/messages/" + w.json()["name"].get<std::string>();
    struct Leg {
      double call = -1, answer = -1;
      std::string id;
    };
    std::vector<Leg> legs;
    std::size_t cursor = mcp_from;
    for (int k = 0; k < uses; ++k) {
      Leg leg;
      std::size_t at = 0;
      auto call = mcp.next(cursor, [](const McpWatch::Seen& s) {
        return s.dir == "out" && s.message.value("method", "") == "tools/call";
      }, 60s, &at);
      if (!call) break;
      leg.call = call->at;
      cursor = at + 1;
      const json rpc_id = call->message["id"];
      // The record, as a phone would find it (the one not decided yet); polled lightly so the
      // relay's writes are not slowed.
      testing::wait_until([&] {
        auto r = testing::http_request("GET", base + message + "/approvals" + auth_query);
        const json all = json::parse(r.body, nullptr, false);
        if (!all.is_object()) return false;
        for (const auto& [id, record] : all.items()) {
          if (record.is_object() && !record.contains("decision")) leg.id = id;
        }
        return !leg.id.empty();
      }, 60s);
      if (leg.id.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(think_ms(rng)));
      json decision{{"decision", "allow"}};
      if (kind == "plan") decision["then"] = "ask";
      if (kind == "question") {
        decision["answers"] = json{{"Which " + std::to_string(prompt) + "-" + std::to_string(k) + "?", "A"}}.dump();
      }
      testing::http_request("PATCH", base + message + "/approvals/" + leg.id + auth_query, decision.dump());
      auto answer = mcp.next(cursor, [&](const McpWatch::Seen& s) {
        return s.dir == "in" && s.message.contains("id") && s.message["id"] == rpc_id;
      }, 60s, &at);
      if (!answer) break;
      leg.answer = answer->at;
      cursor = at + 1;
      legs.push_back(leg);
    }
    // The done mark, so the next prompt starts from a quiet relay.
    const std::string status_path = "/sessions/" + p.uid + "/" + message + "/status.json";
    testing::wait_until([&] {
      for (const auto& r : db.requests()) {
        if (r["method"] == "PUT" && r["path"] == status_path && r["body"] == "\"done\"") return true;
      }
      return false;
    }, 60s);
    const json seen = db.requests();
    for (const auto& leg : legs) {
      const std::string record_path = "/sessions/" + p.uid + "/" + message + "/approvals/" + leg.id + ".json";
      const double record = arrival(seen, [&](const json& r) {
        return r["method"] == "PUT" && r["path"] == record_path;
      });
      const double decision = arrival(seen, [&](const json& r) {
        return r["method"] == "PATCH" && r["path"] == record_path &&
               r["body"].get<std::string>().find("decision") != std::string::npos;
      });
      if (record < 0 || decision < 0) {
        ++out.lost;
        continue;
      }
      out.request.push_back(record - leg.call);
      out.decision.push_back(leg.answer - decision);
    }
    out.lost += uses - static_cast<int>(legs.size());
    done += uses;
  }
  child->stop(10s);
  return out;
}

}  // namespace
}  // namespace farwick::bench

int main(int argc, char** argv) {
  using namespace farwick::bench;
  int requests = 60, per_prompt = 3;
  std::string kind = "tool";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--requests" && i + 1 < argc) {
      requests = std::atoi(argv[++i]);
    } else if (a == "--per-prompt" && i + 1 < argc) {
      per_prompt = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--kind" && i + 1 < argc && (std::string(argv[i + 1]) == "tool" || std::string(argv[i + 1]) == "plan" ||
                                                  std::string(argv[i + 1]) == "question")) {
      kind = argv[++i];
    } else {
      std::cerr << "usage: farwick_bench_approvals [--requests N] [--per-prompt K] [--kind tool|plan|question]\n";
      return 2;
    }
  }
  try {
    farwick::testing::AuthEmulator auth;
    farwick::testing::DbStandin db({.open = true});
    const Legs r = run(auth, db, requests, per_prompt, kind);
    const Summary q = summarize(r.request), d = summarize(r.decision);
    print_table("Approvals in ask mode, " + std::to_string(requests) + " " + kind + " requests, " +
                    std::to_string(kind == "plan" ? 1 : per_prompt) + " per prompt (ms; the double's stamps and the stand-in's, one system clock)",
                {"", "n", "p50", "p95", "max", "goal p50/p95"},
                {{"tools/call -> request record at the stand-in", std::to_string(q.n), fmt(q.p50, 1), fmt(q.p95, 1),
                  fmt(q.max, 1), "20 / 50"},
                 {"decision at the stand-in -> the CLI has its answer", std::to_string(d.n), fmt(d.p50, 1),
                  fmt(d.p95, 1), fmt(d.max, 1), "20 / 50"}});
    if (r.lost) std::cout << "lost: " << r.lost << "\n";
    return r.lost ? 1 : 0;
  } catch (const std::exception& e) {
    std::cerr << "farwick_bench_approvals: " << e.what() << "\n";
    return 1;
  }
}
