// What one poll costs as the branch grows: the parse-and-walk of the fetched bytes (Google
// Benchmark), the same walk in Python's json module as a plain reference, the peak memory of a
// walk and of a whole cycle (each in a child process of its own), and the full fetch over
// loopback from the database stand-in.
//
//   farwick_bench_snapshot [--quick] [google benchmark flags]
//   farwick_bench_snapshot --walk-once FILE        (child: prints "hwm0 hwm1 seconds pending")
//   farwick_bench_snapshot --fetch-once URL        (child: prints "hwm0 hwm1 seconds pending")
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "bench_util.hpp"
#include "platform/branch_schema.hpp"
#include "platform/db_address.hpp"
#include "daemon/stream/snapshot_walk.hpp"
#include "platform/http_client.hpp"
#include "platform/runtime.hpp"
#include "support/child.hpp"
#include "support/local_services.hpp"

namespace farwick::bench {
namespace {

using namespace std::chrono_literals;
using testing::DbStandin;
using testing::TempDir;

// The same id names the node the branch is stored under, the token's user and the address the
// cycles read, so all three agree only while they share this constant.
constexpr const char* kUid = "bench-user";
constexpr int kPerConversation = 50;
// Used twice in make_branch: as the number of trailing conversations that may hold a pending
// prompt, and as the cap on such prompts overall.
constexpr int kPending = 3;

// Words with multi-byte UTF-8, quotes and backslashes are mixed in so that the dumped JSON has
// escapes and non-ASCII bytes to walk, not just plain runs of letters.
const char* kWords[] = {"the",    "build",  "fails",  "when",   "tests", "run",   "in",     "parallel", "can",
                        "you",    "check",  "why",    "src/",   "main",  "cpp",   "error:", "undefined", "symbol",
                        "please", "refactor", "this", "function", "café", "naïve", "→",     "\"quoted\"", "日本語",
                        "and",    "then",   "commit", "diff",   "line",  "42",    "{",      "}",      "\\path"};

// Appends words until the text has at least `target` bytes, so it can overshoot by up to a
// separator and a word. Length is counted in bytes, not characters. About one separator in 17 is a
// newline, which JSON must escape.
std::string sentence(std::mt19937& rng, std::size_t target) {
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::string s;
  while (s.size() < target) {
    if (!s.empty()) s += (rng() % 17 == 0) ? "\n" : " ";
    s += kWords[pick(rng)];
  }
  return s;
}

// Push-id-like keys: 20 characters that sort in creation order.
std::string push_key(long long ms, int seq) {
  // The 64 symbols stand in ascending byte order, which is what makes comparing two keys as
  // strings the same as comparing their numbers. Reordering them would break the sort.
  static const char* alphabet = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
  std::string k(20, '-');
  // The time fills places 0 to 7 as base-64 digits, least significant last, and the sequence
  // number fills 8 to 19 the same way. With seq = 65 both 65 % 64 and 65 / 64 are 1, so the key
  // ends in "00"; higher digits stay '-', the zero symbol.
  for (int i = 7; i >= 0; --i, ms /= 64) k[i] = alphabet[ms % 64];
  for (int i = 19; i >= 8; --i, seq /= 64) k[i] = alphabet[seq % 64];
  return k;
}

// A user's branch holding `messages` messages in conversations of 50, user and assistant turns
// alternating, all done except the last user turn of the last few conversations.
std::string make_branch(int messages) {
  // The seed is fixed, so repeated runs of one build measure the same bytes.
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::size_t> len(120, 280);  // ~200 bytes on average
  // Rounded up so a partly filled conversation counts: 10 messages give (10 + 49) / 50 = 1, and
  // 1000 give 20.
  const int conversations = (messages + kPerConversation - 1) / kPerConversation;
  const long long t0 = 1765900000000LL;
  int seq = 0, pending_left = kPending;
  std::string out = "{";
  for (int c = 0; c < conversations; ++c) {
    char name[32];
    std::snprintf(name, sizeof name, "conv-%05d", c);
    out.append("\"").append(name).append("\":{\"messages\":{");
    // The last conversation takes what is left over, so a branch of 10 messages has one
    // conversation of 10.
    const int here = std::min(kPerConversation, messages - c * kPerConversation);
    for (int m = 0; m < here; ++m, ++seq) {
      const bool user = m % 2 == 0;
      // Even positions are the user's, so exactly one of the last two qualifies: position 48 of
      // 50, or 8 of 10.
      const bool last_user = user && m >= here - 2;
      // With 1000 messages, conversations 17, 18 and 19 each get one pending prompt, three in all.
      // With 10 messages there is one conversation, hence a single pending prompt.
      const bool pending = last_user && c >= conversations - kPending && pending_left > 0;
      if (pending) --pending_left;
      if (m) out += ",";
      const long long ts = t0 + seq * 1000LL;
      nlohmann::json rec = {{"role", user ? "user" : "assistant"},
                            {"status", pending ? "pending" : "done"},
                            {"text", sentence(rng, len(rng))},
                            {"timestamp", ts}};
      out.append("\"").append(push_key(ts, seq)).append("\":").append(rec.dump());
    }
    // `seq` has already moved past the last message, so updatedAt lies one second after it. The
    // trailing comma is legal because the heartbeat object below always follows.
    out += "},\"updatedAt\":" + std::to_string(t0 + seq * 1000LL) + "},";
  }
  out += "\"_heartbeat\":{\"hostname\":\"bench-host\",\"lastHeartbeat\":1765900000000,\"status\":\"idle\",\"uptime\":120}}";
  return out;
}

// Read into a buffer of the exact size, so no larger transient copy raises the high-water mark.
std::string read_file(const std::string& path) {
  // Opened at the end, so tellg gives the size before anything is read; the seek below then goes
  // back to the start.
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  std::string s(static_cast<std::size_t>(f.tellg()), '\0');
  f.seekg(0);
  f.read(s.data(), static_cast<std::streamsize>(s.size()));
  return s;
}

// ---- child modes ------------------------------------------------------------------------------

int walk_once(const std::string& file) {
  const std::string body = read_file(file);
  // The baseline is taken once the body is in memory, so the growth up to the second reading
  // belongs to the walk and not to the file.
  const long hwm0 = own_hwm_kib();
  const auto t0 = std::chrono::steady_clock::now();
  auto prompts = find_pending_prompts(body);
  const double s = seconds_since(t0);
  std::printf("%ld %ld %.6f %zu\n", hwm0, own_hwm_kib(), s, prompts ? prompts->size() : 0);
  return prompts ? 0 : 1;
}

// One relay cycle's worth of work: GET the branch, walk it, drop the body.
int fetch_once(const std::string& url) {
  // Unlike in walk_once, the baseline comes before the client and the body exist, so the growth
  // covers the connection, the received bytes and the walk together.
  const long hwm0 = own_hwm_kib();
  asio::io_context io;
  double s = 0;
  std::size_t found = 0;
  bool ok = false;
  asio::co_spawn(
      io,
      [&]() -> Task<> {
        HttpClient db(co_await asio::this_coro::executor);
        const auto t0 = std::chrono::steady_clock::now();
        auto reply = co_await db.get(url);
        if (reply && reply->status == 200) {
          auto prompts = find_pending_prompts(reply->body);
          // Dropping the body is part of the timed cycle. It can't lower the reported peak, since
          // a high-water mark keeps its highest value.
          reply->body.clear();
          reply->body.shrink_to_fit();
          ok = prompts.ok();
          found = prompts ? prompts->size() : 0;
        }
        s = seconds_since(t0);
      },
      asio::detached);
  // Blocks until the coroutine is done, so the locals it holds by reference outlive it and are
  // final when printed.
  io.run();
  std::printf("%ld %ld %.6f %zu\n", hwm0, own_hwm_kib(), s, found);
  return ok ? 0 : 1;
}

// Runs this program again in a child mode and reads its one line of figures.
struct ChildFigures {
  long hwm0 = 0, hwm1 = 0;
  double seconds = 0;
  std::size_t pending = 0;
};

// The command goes through a shell, and the single quotes keep spaces and characters such as & in
// a path or URL from being interpreted. The order of the four figures must match the printf in
// walk_once and fetch_once.
ChildFigures run_self(const std::string& self, const std::string& mode, const std::string& arg) {
  const std::string cmd = "'" + self + "' " + mode + " '" + arg + "'";
  ChildFigures f;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    // A line that doesn't give all four figures leaves them all at zero, rather than a half-filled
    // result.
    if (std::fscanf(p, "%ld %ld %lf %zu", &f.hwm0, &f.hwm1, &f.seconds, &f.pending) != 4) f = {};
    ::pclose(p);
  }
  return f;
}

// `hwm_delta` is already a difference in KiB, whereas ChildFigures carries the two absolute marks
// and leaves the subtraction to the caller.
struct PyFigures {
  double mean = 0, min = 0;
  long hwm_delta = 0;
  std::size_t pending = 0;
};

PyFigures run_python(const std::string& file, int reps) {
  const std::string script = (testing::source_dir() / "bench" / "snapshot_ref.py").string();
  const std::string cmd = "python3 '" + script + "' '" + file + "' " + std::to_string(reps);
  PyFigures f;
  std::string text;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) text += buf;
    ::pclose(p);
  }
  // Empty output, malformed JSON or a missing key all throw here. The benchmark then goes on, with
  // zeros for the figures not yet read, after showing what the script printed.
  try {
    auto j = nlohmann::json::parse(text);
    f.mean = j["mean_s"];
    f.min = j["min_s"];
    f.hwm_delta = j["hwm_delta_kib"];
    f.pending = j["pending"];
  } catch (const std::exception&) {
    std::cerr << "python reference failed: " << text << "\n";
  }
  return f;
}

// Records each benchmark's time per iteration while printing the usual console table.
class Recorder : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  // Keyed by the name given at registration; run_all looks its results up here once the benchmarks
  // have run.
  std::map<std::string, double> seconds;  // CPU time: the machine may be shared while this runs
  void ReportRuns(const std::vector<Run>& runs) override {
    for (auto& r : runs) {
      // Aggregate rows such as means and medians are skipped, as are runs that ended in an error.
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        std::string name = r.benchmark_name();
        // Setting MinTime makes the library append "/min_time:..." to the name. It is cut off so
        // the key equals the registered one; a name without the suffix is kept whole.
        name = name.substr(0, name.find("/min_time"));
        // The adjusted time is in the benchmark's own unit, so 2.5 in milliseconds is divided by
        // 1000 and stored as 0.0025 s.
        seconds[name] = r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Runs in a fixed order: build every branch, time the walks in process, then compare with Python
// and child processes, and last measure whole cycles. The later tables reuse the bodies, the files
// and the recorded times of the earlier steps.
int run_all(int argc, char** argv, bool quick) {
  const std::vector<int> sizes = quick ? std::vector<int>{10, 1000, 10000} : std::vector<int>{10, 1000, 10000, 100000};
  TempDir dir("farwick-bench-snapshot-");
  std::map<int, std::string> files;
  std::map<int, std::string> bodies;
  for (int n : sizes) {
    bodies[n] = make_branch(n);
    files[n] = dir.write("branch-" + std::to_string(n) + ".json", bodies[n]).string();
  }

  // 1. Parse and walk in process (Google Benchmark).
  for (int n : sizes) {
    // The lambda keeps a pointer into `bodies`, which is valid because map elements don't move and
    // the map outlives the run below.
    benchmark::RegisterBenchmark(("find_pending_prompts/" + std::to_string(n)).c_str(),
                                 [body = &bodies[n]](benchmark::State& st) {
                                   for (auto _ : st) {
                                     auto p = find_pending_prompts(*body);
                                     benchmark::DoNotOptimize(p);
                                   }
                                   st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * body->size()));
                                 })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(quick ? 0.1 : 0.3);
  }
  // Takes out the flags Google Benchmark knows; main has handled --quick by now.
  benchmark::Initialize(&argc, argv);
  Recorder rec(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&rec);

  const std::string self = "/proc/self/exe";
  char exe[4096];
  // The link is resolved here because run_self starts a shell, and in that shell /proc/self/exe
  // would name the shell. readlink adds no terminator, so the string is built from the returned
  // length.
  const ssize_t len = ::readlink(self.c_str(), exe, sizeof exe - 1);
  const std::string me = len > 0 ? std::string(exe, static_cast<std::size_t>(len)) : self;

  // 2. The Python reference, and the peak memory of one walk in a fresh process.
  std::vector<std::vector<std::string>> walk_rows;
  for (int n : sizes) {
    // A size left out by a benchmark filter has no entry and reads as 0, which the ratio below
    // guards against dividing by.
    const double ours = rec.seconds["find_pending_prompts/" + std::to_string(n)];
    const int reps = n <= 10 ? 2000 : n <= 1000 ? 100 : n <= 10000 ? 10 : 3;
    // A quarter of the repetitions in quick mode, but at least one: 3 / 4 would be 0.
    const PyFigures py = run_python(files[n], quick ? std::max(1, reps / 4) : reps);
    const ChildFigures walk = run_self(me, "--walk-once", files[n]);
    walk_rows.push_back({std::to_string(n), fmt_bytes(static_cast<double>(bodies[n].size())), fmt(ours * 1e3, 3),
                         fmt(py.mean * 1e3, 3), fmt(ours > 0 ? py.mean / ours : 0, 1) + "x",
                         fmt_bytes(static_cast<double>(walk.hwm1 - walk.hwm0) * 1024),
                         fmt_bytes(static_cast<double>(py.hwm_delta) * 1024),
                         std::to_string(walk.pending) + "/" + std::to_string(py.pending)});
  }
  print_table("Parse and walk of the fetched bytes (ours: nlohmann SAX walk; reference: python3 json.loads + walk)",
              {"messages", "body", "ours CPU ms", "python CPU ms", "python/ours", "walk peak +mem", "python peak +mem",
               "pending"},
              walk_rows);

  // 3. Whole cycles over loopback from the stand-in: GET + walk, and one cycle's peak in a child.
  DbStandin db;
  const std::string token = testing::make_emulator_id_token(kUid, std::chrono::hours(2));
  const DbAddress at(db.url(), kUid, token);
  std::vector<std::vector<std::string>> fetch_rows;
  for (int n : sizes) {
    // Wraps the branch under sessions and the user's id, the same id `at` was built with.
    const std::string tree = "{\"sessions\":{\"" + std::string(kUid) + "\":" + bodies[n] + "}}";
    auto put = testing::http_request("PUT", db.url() + "/_standin/data", tree, {}, 120s);
    if (put.status != 200) {
      std::cerr << "loading the stand-in failed: " << put.status << " " << put.error << "\n";
      return 1;
    }
    db.clear_requests();
    const int cycles = n <= 1000 ? 40 : n <= 10000 ? 8 : 3;
    std::vector<double> total, fetch;
    std::size_t found = 0;
    // A new context for each size, since one whose run() has returned would need a restart before
    // it could run again.
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> Task<> {
          HttpClient client(co_await asio::this_coro::executor);
          std::string heartbeat = at.node({schema::kHeartbeat});
          (void)co_await client.get(std::move(heartbeat));  // opens the kept-alive connection; not counted
          for (int i = 0; i < cycles; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            auto reply = co_await client.get(at.branch());
            const double f = seconds_since(t0);
            // A failed reply ends the cycles for this size. The "cycles" column shows how many
            // were completed and so how many the means rest on.
            if (!reply || reply->status != 200) co_return;
            auto prompts = find_pending_prompts(reply->body);
            found = prompts ? prompts->size() : 0;
            // Both vectors grow together, with no exit in between, so they cover the same cycles
            // and the difference of their means is the mean time of the walk.
            fetch.push_back(f);
            total.push_back(seconds_since(t0));
          }
        },
        asio::detached);
    io.run();
    const ChildFigures one = run_self(me, "--fetch-once", at.branch());
    const Summary t = summarize(total), f = summarize(fetch);
    fetch_rows.push_back({std::to_string(n), std::to_string(t.n), fmt(t.mean * 1e3, 2), fmt(t.max * 1e3, 2),
                          fmt(f.mean * 1e3, 2), fmt((t.mean - f.mean) * 1e3, 2),
                          fmt_bytes(static_cast<double>(one.hwm1 - one.hwm0) * 1024),
                          fmt_bytes(static_cast<double>(one.hwm1) * 1024), std::to_string(found)});
  }
  db.stop();
  print_table("Whole cycle over loopback (GET from the node stand-in + walk), per cycle",
              {"messages", "cycles", "mean ms", "max ms", "of which GET", "walk", "cycle peak +mem",
               "process VmHWM", "pending"},
              fetch_rows);
  std::cout << "\n(peak +mem: VmHWM growth of a fresh process over its own baseline, one walk or one cycle)\n";
  return 0;
}

}  // namespace
}  // namespace farwick::bench

int main(int argc, char** argv) {
  using namespace farwick::bench;
  // Child modes are matched before any flag handling and return at once, so a child runs no
  // benchmarks and prints only its line of figures.
  if (argc == 3 && std::string(argv[1]) == "--walk-once") return walk_once(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--fetch-once") return fetch_once(argv[2]);
  std::vector<char*> rest(argv, argv + argc);
  const bool quick = take_flag(rest, "--quick");
  // Counted after take_flag, so it matches what is left in `rest`.
  int n = static_cast<int>(rest.size());
  try {
    return run_all(n, rest.data(), quick);
  } catch (const std::exception& e) {
    std::cerr << "farwick_bench_snapshot: " << e.what() << "\n";
    return 1;
  }
}
