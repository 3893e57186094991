// The real program against local services: the Authentication emulator (sign-in and token
// refresh) and the database stand-in, both on 127.0.0.1.
//
//   farwick_bench_live [--pickup N] [--idle SECONDS] [--no-desktop] [--baseline FOLDER]
//
// --pickup: `farwick --headless --autostart` with a script in place of the CLI that answers at
//   once; N prompts written one at a time, each at a random point of the poll period; the time
//   from the write to the answer record, both stamped by the stand-in on arrival.
// --idle: the headless program and the tray program (under a private Xvfb and session bus),
//   both signed in and switched on, left alone for SECONDS side by side; CPU and memory; then
//   what loading the binary costs (`farwick --version`). --baseline: an older build's `farwick`
//   (with its `farwick-tray` beside it) in FOLDER runs in the same window beside the current one,
//   so before and after are measured under the same load.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "bench_util.hpp"
#include "live_program.hpp"
#include "state/app_config.hpp"
#include "state/session_store.hpp"
#include "support/child.hpp"
#include "support/local_services.hpp"

extern char** environ;

namespace farwick::bench {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AuthEmulator;
using testing::Child;
using testing::ChildOptions;
using testing::DbStandin;
using testing::TempDir;

// Used both to spread the writes over one poll period and to work out the expected mean wait. It
// has to match the program's own pause between polls, or the spread and the printed floor no
// longer describe it.
constexpr double kPollSeconds = 2.0;
// Waited after the programs report ready and before the first CPU reading, so late start-up work
// lands in the start-up column and not in the idle window.
constexpr std::chrono::seconds kSettle{5};

// ---- pickup latency ------------------------------------------------------------------------

int run_pickup(AuthEmulator& auth, DbStandin& db, int prompts) {
  Profile p(auth, db, "pickup");
  TempDir logs("farwick-bench-logs-");
  const auto log = logs.path() / "farwick.log";
  auto child = start_farwick(p, auth, {"--headless", "--autostart"}, {}, log);
  if (!wait_ready(db, p, log, *child)) return 1;

  const std::string base = "/sessions/" + p.uid;
  auto path_of = [](const json& r) { return r["path"].get<std::string>(); };
  // The end of the last relay cycle, on the stand-in's clock: the next fetch comes one poll pause later.
  long long cycle_end = -1;
  // Waits for a fetch of the whole account, which shows that the relay is polling. Later fetches
  // in the same log overwrite earlier ones, so the newest one seen becomes the starting point for
  // the first prompt.
  testing::wait_until(
      [&] {
        for (auto& r : db.requests()) {
          if (r["method"] == "GET" && path_of(r) == base + ".json") cycle_end = r["time_ms"].get<long long>();
        }
        return cycle_end > 0;
      },
      10s);
  if (cycle_end < 0) {
    std::cerr << "no fetch from the relay seen\n";
    return 1;
  }

  // Each write lands at a random point of one poll period after the last cycle ended (plus a
  // margin to have seen that end). Stratified: one point in each of N equal slices of the period,
  // in random order, so 50 samples already give the mean wait without much sampling error.
  std::mt19937 rng(20251217);
  // Holds each number from 0 to prompts - 1 once, in shuffled order. The fixed seed gives the same
  // order on each run with the same library and count, which makes two runs comparable.
  std::vector<int> slice(static_cast<std::size_t>(prompts));
  for (int i = 0; i < prompts; ++i) slice[static_cast<std::size_t>(i)] = i;
  std::shuffle(slice.begin(), slice.end(), rng);
  std::uniform_real_distribution<double> within(0.0, 1.0);
  // With 50 prompts a slice is 2000 / 50 = 40 ms wide. Slice 12 with a random part of 0.5 gives
  // 100 + 12.5 * 40 = 600 ms after the cycle's end. Over all slices the offsets run from 100 up to
  // 2100 ms.
  auto offset_ms = [&](int i) {
    const double width = kPollSeconds * 1000 / prompts;
    return 100 + static_cast<long long>((slice[static_cast<std::size_t>(i)] + within(rng)) * width);
  };
  std::vector<double> latency, wait_poll, fetch_walk, cli_post;
  int lost = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < prompts; ++i) {
    const long long at = cycle_end + offset_ms(i);
    while (wall_ms() < at) std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(at - wall_ms(), 50)));
    // Emptied just before the write, so that the marks searched for below belong to this prompt
    // and not to the one before it.
    db.clear_requests();
    const std::string text = "bench prompt " + std::to_string(i) + ": summarise the last build log, please";
    // The prompts rotate over five conversations, c0 to c4, so prompt 7 goes to c2.
    auto w = testing::http_request("POST", db.url() + base + "/c" + std::to_string(i % 5) + "/messages.json?auth=" +
                                               p.tokens.id_token,
                                   json{{"role", "user"}, {"status", "pending"}, {"text", text}, {"timestamp", wall_ms()}}.dump());
    if (w.status != 200) {
      std::cerr << "client write failed: " << w.status << " " << w.body << w.error << "\n";
      return 1;
    }
    // The database answers a POST with the key it generated for the record, in "name". The relay's
    // status marks for this prompt are recognised by the path built from it.
    const std::string key = w.json()["name"];
    const std::string status_path = base + "/c" + std::to_string(i % 5) + "/messages/" + key + "/status.json";
    json log_now;
    const bool done = testing::wait_until(
        [&] {
          // The snapshot is kept outside the lambda: the one that contained the done mark is the
          // one analysed below, so the legs come from a single consistent log.
          log_now = db.requests();
          for (auto& r : log_now) {
            if (r["method"] == "PUT" && path_of(r) == status_path && r["body"] == "\"done\"") return true;
          }
          return false;
        },
        15s);
    if (!done) {
      ++lost;
      continue;
    }
    // -1 means not seen. The stamps for the write and the fetch keep their first match; the other
    // three keep their last.
    long long write = -1, fetch = -1, processing = -1, answer = -1, end = -1;
    for (auto& r : log_now) {
      const long long t = r["time_ms"];
      const std::string m = r["method"], path = path_of(r);
      if (m == "POST" && write < 0 && r["body"].get<std::string>().find("\"user\"") != std::string::npos) write = t;
      // A poll that arrived before the prompt could not have carried it. Only the first fetch
      // logged after the write, with a stamp no earlier, ends the poll wait.
      if (m == "GET" && path == base + ".json" && write >= 0 && fetch < 0 && t >= write) fetch = t;
      if (m == "PUT" && path == status_path && r["body"] == "\"processing\"") processing = t;
      if (m == "POST" && r["body"].get<std::string>().find("\"assistant\"") != std::string::npos) answer = t;
      if (m == "PUT" && path == status_path && r["body"] == "\"done\"") end = t;
    }
    // The end stamp needs no test here, because the wait above succeeded only once the done mark
    // was in this same log.
    if (write < 0 || fetch < 0 || processing < 0 || answer < 0) {
      ++lost;
      continue;
    }
    // The three legs add up to the total. With a write at 1000, a fetch at 1900, processing at
    // 1920 and the answer at 1980, the wait is 900, the walk 20 and the CLI leg 60, together 980
    // ms.
    latency.push_back(static_cast<double>(answer - write));
    wait_poll.push_back(static_cast<double>(fetch - write));
    fetch_walk.push_back(static_cast<double>(processing - fetch));
    cli_post.push_back(static_cast<double>(answer - processing));
    // The next offset counts from this prompt's done mark, which keeps the writes tied to where
    // the relay is in its cycle and not to a free-running timer.
    cycle_end = end;
  }
  const double took = seconds_since(started);
  // Both figures must be read while the program is still running, as its /proc entry is gone once
  // it has been stopped and reaped.
  const double cpu = cpu_seconds(child->pid());
  const long hwm = status_kib(child->pid(), "VmHWM");
  child->stop(10s);

  const Summary l = summarize(latency);
  // A write at a random moment of a 2000 ms period waits 1000 ms on average. That is the best mean
  // polling can give, so the ratio printed below shows what everything else adds.
  const double floor_ms = kPollSeconds * 1000 / 2;
  auto row = [](const std::string& name, const Summary& s) {
    return std::vector<std::string>{name, fmt(s.mean, 1), fmt(s.p50, 0), fmt(s.p95, 0), fmt(s.max, 0)};
  };
  print_table("Pickup latency, real `farwick --headless --autostart` (emulator sign-in), " + std::to_string(l.n) +
                  " prompts one at a time, ms on the stand-in's clock",
              {"", "mean", "p50", "p95", "max"},
              {row("write -> answer record", l), row("  write -> fetch (poll wait)", summarize(wait_poll)),
               row("  fetch -> processing mark", summarize(fetch_walk)),
               row("  processing -> answer (CLI + POST)", summarize(cli_post))});
  std::cout << "floor (mean wait for a 2 s poll) " << fmt(floor_ms, 0) << " ms; measured mean / floor = "
            << fmt(l.mean / floor_ms, 3) << "; " << lost << " lost; " << fmt(took, 1) << " s; daemon CPU "
            << fmt(cpu, 2) << " s, VmHWM " << fmt_bytes(static_cast<double>(hwm) * 1024) << "\n";
  return lost ? 1 : 0;
}

// ---- idle cost -----------------------------------------------------------------------------

// What loading the program costs before it does anything: `farwick --version`, wall and CPU.
void print_exec_cost(int runs) {
  std::vector<double> wall, cpu;
  // argv points into these strings, so they have to outlive the loop.
  std::vector<std::string> store = {FARWICK_BINARY, "--version"};
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Sends the version text to /dev/null so that it does not mix with the printed tables.
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = -1;
    // A failed spawn or wait ends the loop early; the table then covers the runs made so far, and
    // its title shows how many.
    if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) break;
    int status = 0;
    rusage ru{};
    // wait4 reports the usage of this one child, where getrusage on children would give a running
    // total over earlier runs as well. User and system time are added: 12000 and 4000 microseconds
    // make 0.016 s.
    if (::wait4(pid, &status, 0, &ru) != pid) break;
    wall.push_back(seconds_since(t0));
    cpu.push_back(static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                  static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6);
  }
  posix_spawn_file_actions_destroy(&fa);
  const Summary w = summarize(wall), c = summarize(cpu);
  print_table("Loading the program: `farwick --version`, " + std::to_string(w.n) + " runs",
              {"", "mean ms", "p50 ms", "max ms"},
              {{"wall", fmt(w.mean * 1e3, 1), fmt(w.p50 * 1e3, 1), fmt(w.max * 1e3, 1)},
               {"CPU (user+sys)", fmt(c.mean * 1e3, 1), fmt(c.p50 * 1e3, 1), fmt(c.max * 1e3, 1)}});
}

// A private X server, session bus and XEmbed tray for the tray program.
struct Desk {
  // Declared before the processes, so it is destroyed after them: their logs, the bus socket and
  // the runtime folder live in it.
  TempDir dir{"farwick-bench-desk-"};
  std::unique_ptr<Child> xvfb, bus, tray;
  std::string display, bus_address;

  // The order is fixed by what each step needs: the X server yields the display, the bus yields
  // its address, and only then can env() describe the desktop to the tray. Without a display or a
  // bus address it throws, and the caller decides how to go on.
  Desk() {
    ChildOptions x;
    // -displayfd 1: it picks a free display and writes its number on our pipe.
    x.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"};
    x.capture_stdout = true;
    x.log_file = (dir.path() / "xvfb.log").string();
    xvfb = std::make_unique<Child>(std::move(x));
    // The first line that is not empty is the display number, so "42" becomes ":42". Waiting for
    // it also means the server is up before a client is pointed at it.
    auto n = xvfb->read_line_until([](const std::string& l) { return !l.empty(); }, 20s);
    if (!n) throw std::runtime_error("Xvfb reported no display: " + slurp(dir.path() / "xvfb.log"));
    display = ":" + *n;

    std::filesystem::create_directories(dir.path() / "bus");
    std::filesystem::create_directories(dir.path() / "runtime");
    ::chmod((dir.path() / "runtime").c_str(), 0700);
    // No activatable services: nothing is started behind our back.
    const auto conf = dir.write("bus.conf",
                                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                "<busconfig><type>session</type><listen>unix:dir=" +
                                    (dir.path() / "bus").string() +
                                    "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                    "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                    "<allow own=\"*\"/></policy></busconfig>\n");
    ChildOptions b;
    // With --nofork the bus stays the process started here, so stopping the child stops the bus
    // itself.
    b.argv = {"dbus-daemon", "--nofork", "--config-file=" + conf.string(), "--print-address=1"};
    b.capture_stdout = true;
    b.log_file = (dir.path() / "bus.log").string();
    bus = std::make_unique<Child>(std::move(b));
    auto a = bus->read_line_until([](const std::string& l) { return l.rfind("unix:", 0) == 0; }, 20s);
    if (!a) throw std::runtime_error("dbus-daemon reported no address");
    bus_address = *a;

    ChildOptions t;
    t.argv = {"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "100", "--height", "32",
              "--SetDockType", "true", "--transparent", "false"};
    // Valid only from here on, since it copies the display and bus address set above.
    t.env = env();
    t.log_file = (dir.path() / "trayer.log").string();
    tray = std::make_unique<Child>(std::move(t));
  }
  // Clients go before the servers they depend on, the reverse of the start order. The null checks
  // cover members that were not started.
  ~Desk() {
    if (tray) tray->stop(5s);
    if (bus) bus->stop(5s);
    if (xvfb) xvfb->stop(5s);
  }
  // The desktop settings for each program run on this desk. GTK is held to the X11 backend so that
  // it uses the private display, its settings stay in memory so that the user's own are neither
  // read nor changed, and the accessibility bridge is off so that it adds no work to the figures.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"DISPLAY", display},
            {"DBUS_SESSION_BUS_ADDRESS", bus_address},
            {"XDG_RUNTIME_DIR", (dir.path() / "runtime").string()},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", "1"},
            {"GTK_A11Y", "none"},
            {"GSETTINGS_BACKEND", "memory"},
            {"LANG", "C.UTF-8"},
            {"SESSION_MANAGER", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt}};
  }
};

// Resident memory of one process per mapped object (file, [heap], [stack], anonymous), from
// /proc/PID/smaps: where its VmRSS goes.
struct MappingFigures {
  long rss = 0, pss = 0;
};
// The file is a series of blocks: a header line with the address range and path, then lines of
// sizes. The header sets the current name and the sizes that follow are added to it, so the
// several segments of one library end up in one entry. A process that is gone gives an empty map.
std::map<std::string, MappingFigures> mappings_of(pid_t pid) {
  std::map<std::string, MappingFigures> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line, current;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // A hex digit alone is not enough, because "Anonymous:" starts with one too. A header also has
    // its dash before the first space, as in "7f10-7f20 r-xp".
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode, path;
      fields >> range >> perms >> offset >> dev >> inode;
      // Takes the rest of the line, so a path with spaces stays whole.
      std::getline(fields >> std::ws, path);
      if (path.empty()) path = "[anonymous]";
      // Keeps only the file name. Files with the same name in different folders therefore share an
      // entry.
      if (auto slash = path.rfind('/'); slash != std::string::npos) path = path.substr(slash + 1);
      if (path.rfind("[stack:", 0) == 0) path = "[thread stack]";
      current = path;
      continue;
    }
    long kib = 0;
    // The colon in each format keeps similar lines out: "Pss_Dirty:" does not match "Pss:".
    if (std::sscanf(line.c_str(), "Rss: %ld kB", &kib) == 1) out[current].rss += kib;
    if (std::sscanf(line.c_str(), "Pss: %ld kB", &kib) == 1) out[current].pss += kib;
  }
  return out;
}

void print_mappings(const std::string& name, const std::map<std::string, MappingFigures>& maps) {
  std::vector<std::pair<std::string, MappingFigures>> sorted(maps.begin(), maps.end());
  // Largest resident size first, as only the head of the list is printed.
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.second.rss > b.second.rss; });
  long total = 0, objects = 0;
  for (auto& [path, f] : sorted) {
    // The total and the count of shared objects cover the whole list, including what the table
    // leaves out. Looking for ".so" anywhere in the name also catches versioned files such as
    // libc.so.6.
    total += f.rss;
    if (path.find(".so") != std::string::npos) ++objects;
  }
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < sorted.size() && i < 16; ++i) {
    rows.push_back({sorted[i].first, fmt_bytes(static_cast<double>(sorted[i].second.rss) * 1024),
                    fmt_bytes(static_cast<double>(sorted[i].second.pss) * 1024)});
  }
  print_table(name + ": resident memory per mapping (" + std::to_string(objects) + " shared objects, " +
                  fmt_bytes(static_cast<double>(total) * 1024) + " in all; the 16 largest)",
              {"mapping", "Rss", "Pss"}, rows);
}

// One measured process. The start reading is taken when the entry is made and the rest at the end
// of the window. Memory is in KiB, with -1 where it could not be read.
struct ProcFigures {
  std::string name;
  pid_t pid;
  std::string group;  // the top process a child belongs to: "tray", "webview"; empty for a top process
  double cpu_start = 0;  // CPU seconds used until ready
  double cpu_window = 0;
  long hwm = 0, rss = 0, anon = 0, pss = 0;
};

// All programs are started first and then waited for, so that they share one window and one
// machine load. CPU is read before and after the window, memory once at its end, and everything is
// stopped before the tables are printed. Only a headless program that does not come up makes the
// result 1; trouble with the desktop becomes a note under the report.
int run_idle(AuthEmulator& auth, DbStandin& db, int seconds, bool desktop, const std::string& baseline) {
  TempDir logs("farwick-bench-logs-");
  Profile ph(auth, db, "idle-headless");
  std::unique_ptr<Profile> pt, pbh, pbt;
  std::unique_ptr<Desk> desk;
  std::unique_ptr<Child> headless, tray, webview, base_headless, base_tray;
  std::string desktop_note;
  const std::string base_binary = baseline.empty() ? "" : (std::filesystem::path(baseline) / "farwick").string();

  headless = start_farwick(ph, auth, {"--headless", "--autostart"}, {}, logs.path() / "headless.log");
  if (!base_binary.empty()) {
    pbh = std::make_unique<Profile>(auth, db, "idle-headless-baseline");
    base_headless =
        start_farwick(*pbh, auth, {"--headless", "--autostart"}, {}, logs.path() / "base-headless.log", base_binary);
  }
  if (desktop) {
    try {
      desk = std::make_unique<Desk>();
      pt = std::make_unique<Profile>(auth, db, "idle-tray");
      tray = start_farwick(*pt, auth, {"--autostart"}, desk->env(), logs.path() / "tray.log");
      if (!base_binary.empty()) {
        pbt = std::make_unique<Profile>(auth, db, "idle-tray-baseline");
        base_tray = start_farwick(*pbt, auth, {"--autostart"}, desk->env(), logs.path() / "base-tray.log", base_binary);
      }
#ifdef FARWICK_BENCH_WEBVIEW
      ChildOptions w;
      w.argv = {FARWICK_BENCH_WEBVIEW};
      w.env = desk->env();
      w.log_file = (logs.path() / "webview.log").string();
      webview = std::make_unique<Child>(std::move(w));
#endif
    } catch (const std::exception& e) {
      // Without a working desktop the headless figures are still worth having, so the reason is
      // kept for the report and the run goes on.
      desktop_note = std::string("tray program not measured: ") + e.what();
      tray.reset();
      desk.reset();
    }
  }
  if (!wait_ready(db, ph, logs.path() / "headless.log", *headless)) return 1;
  if (base_headless && !wait_ready(db, *pbh, logs.path() / "base-headless.log", *base_headless)) return 1;
  if (base_tray && !wait_ready(db, *pbt, logs.path() / "base-tray.log", *base_tray)) {
    desktop_note += "baseline tray program did not come up; ";
    base_tray->stop(10s);
    base_tray.reset();
  }
  if (tray && !wait_ready(db, *pt, logs.path() / "tray.log", *tray)) {
    desktop_note = "tray program did not come up";
    tray->stop(10s);
    tray.reset();
  }
  // The process is alive in this case and still gets its rows, so the note is what tells the
  // reader that they do not describe a tray program.
  if (tray && slurp(logs.path() / "tray.log").find("running headless") != std::string::npos) {
    desktop_note = "the tray program fell back to headless: " + slurp(logs.path() / "tray.log");
  }

  std::this_thread::sleep_for(kSettle);  // the web view finishes loading its page
  // Start of the window: what each process has used so far is its start-up.
  std::vector<ProcFigures> procs;
  // Reads the CPU time at the moment of the call, so this is the start reading for the window. It
  // must run after the settling pause and before the sleep below.
  auto add = [&](const std::string& name, pid_t pid, const std::string& group = "") {
    procs.push_back({name, pid, group, cpu_seconds(pid)});
  };
  add("headless farwick", headless->pid());
  if (base_headless) add("headless farwick (baseline)", base_headless->pid());
  if (tray) {
    add("tray farwick", tray->pid());
    // The names are indented so that the children read as belonging to the row above; the group is
    // what later adds them to that row's sum.
    for (pid_t c : descendants(tray->pid())) add("  " + comm_of(c), c, "tray");
  }
  if (base_tray) {
    add("tray farwick (baseline)", base_tray->pid());
    for (pid_t c : descendants(base_tray->pid())) add("  " + comm_of(c), c, "tray (baseline)");
  }
  if (webview) {
    add("default WebKitGTK window", webview->pid());
    for (pid_t c : descendants(webview->pid())) add("  " + comm_of(c), c, "webview");
  }
  // Cleared right after the CPU readings, so the request counts cover the same window as the CPU
  // figures.
  db.clear_requests();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Children that came up during the window count from zero.
  for (auto& [top, group] : {std::pair{tray.get(), "tray"}, std::pair{base_tray.get(), "tray (baseline)"}}) {
    if (!top) continue;
    std::set<pid_t> known;
    for (auto& p : procs) known.insert(p.pid);
    for (pid_t c : descendants(top->pid())) {
      // A start value of 0 puts all the CPU such a child has used into the window, which is right
      // because it did not exist when the window opened.
      if (!known.count(c)) procs.push_back({"  " + comm_of(c) + " (new)", c, group, 0});
    }
  }
  for (auto& p : procs) {
    const double now = cpu_seconds(p.pid);
    // With 1.20 s at the start and 1.26 s now, the window cost 0.06 s. A process that has gone
    // gets -1 in place of a difference.
    p.cpu_window = now >= 0 ? now - p.cpu_start : -1;
    p.hwm = status_kib(p.pid, "VmHWM");
    p.rss = status_kib(p.pid, "VmRSS");
    p.anon = status_kib(p.pid, "RssAnon");
    p.pss = pss_kib(p.pid);
  }
  std::map<std::string, int> requests;
  for (auto& r : db.requests()) {
    const std::string path = r["path"];
    // Each program has its own account, so the uid in the path tells who sent the request. The
    // optional profiles are tested for null first, and whatever matches none of them is counted as
    // the tray program's.
    const std::string who = path.find(ph.uid) != std::string::npos                  ? "headless"
                            : pbh && path.find(pbh->uid) != std::string::npos ? "headless (baseline)"
                            : pbt && path.find(pbt->uid) != std::string::npos ? "tray (baseline)"
                                                                              : "tray";
    requests[who + " " + r["method"].get<std::string>()]++;
  }

  std::vector<std::pair<std::string, std::map<std::string, MappingFigures>>> headless_maps;
  // Taken after the window and before the stop: walking the mappings of a process is work that
  // should not fall into the measured time, and the data is gone once it exits.
  headless_maps.emplace_back("headless farwick", mappings_of(headless->pid()));
  if (base_headless) headless_maps.emplace_back("headless farwick (baseline)", mappings_of(base_headless->pid()));

  std::vector<pid_t> seen;
  // The pids are noted before anything stops, because the children can no longer be found through
  // their parent once it has exited.
  for (auto& p : procs) seen.push_back(p.pid);
  headless->stop(10s);
  if (base_headless) base_headless->stop(10s);
  if (tray) tray->stop(15s);
  if (base_tray) base_tray->stop(15s);
  if (webview) webview->stop(15s);
  // Taken down only after the programs that use its display and bus have been stopped.
  desk.reset();
  for (pid_t pid : seen) {  // a web process outside the group must not outlive us
    if (::kill(pid, 0) == 0 && comm_of(pid).size()) ::kill(pid, SIGKILL);
  }

  std::vector<std::vector<std::string>> rows;
  // Per top process: its own figures plus those of its children (the WebKit processes).
  struct Sum {
    double start = 0, window = 0, pss = 0;
  };
  std::map<std::string, Sum> sums;
  for (auto& p : procs) {
    // A child counts towards its group and a top process towards its own key. The headless
    // programs get an empty key and so no sum row.
    const std::string top = !p.group.empty()                      ? p.group
                            : p.name == "tray farwick"             ? "tray"
                            : p.name == "tray farwick (baseline)"  ? "tray (baseline)"
                            : p.name == "default WebKitGTK window" ? "webview"
                                                                   : "";
    if (top.empty()) continue;
    sums[top].start += p.cpu_start;
    sums[top].window += p.cpu_window;
    // Pss can be added up because each shared page is split among its users. Resident sizes would
    // count shared pages once per process, which is why those cells stay empty in the sum rows.
    sums[top].pss += static_cast<double>(p.pss);
  }
  for (auto& p : procs) {
    // The share is of one CPU: 0.06 s in a 60 s window is 0.100%.
    rows.push_back({p.name + " [" + std::to_string(p.pid) + "]", fmt(p.cpu_start, 2), fmt(p.cpu_window, 3),
                    fmt(100.0 * p.cpu_window / seconds, 3) + "%", fmt_bytes(static_cast<double>(p.hwm) * 1024),
                    fmt_bytes(static_cast<double>(p.rss) * 1024), fmt_bytes(static_cast<double>(p.anon) * 1024),
                    fmt_bytes(static_cast<double>(p.pss) * 1024)});
  }
  for (auto& [top, sum] : sums) {
    const std::string label = top == "webview" ? "default WebKitGTK window" : top == "tray" ? "tray farwick"
                                                                                           : "tray farwick (baseline)";
    rows.push_back({label + " + children",
                    fmt(sum.start, 2), fmt(sum.window, 3), fmt(100.0 * sum.window / seconds, 3) + "%", "", "", "",
                    fmt_bytes(sum.pss * 1024)});
  }
  print_table("Idle cost, signed in and switched on, " + std::to_string(seconds) +
                  " s window (both programs side by side; CPU = utime+stime)",
              {"process", "CPU s start-up", "CPU s in window", "CPU %", "VmHWM", "VmRSS", "RssAnon", "Pss"}, rows);
  std::cout << "(start-up: until signed in, first heartbeat seen, and " << kSettle.count()
            << " s more; the window starts after it)\n";
  std::cout << "requests in the window:";
  for (auto& [k, v] : requests) std::cout << " " << k << " " << v << ";";
  std::cout << "\n";
  if (!desktop_note.empty()) std::cout << desktop_note << "\n";
  for (auto& [name, maps] : headless_maps) print_mappings(name, maps);
  return 0;
}

}  // namespace
}  // namespace farwick::bench

int main(int argc, char** argv) {
  using namespace farwick::bench;
  int pickup = 0, idle = 0;
  bool desktop = true;
  std::string baseline;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--pickup" && i + 1 < argc) {
      pickup = std::atoi(argv[++i]);
    } else if (a == "--idle" && i + 1 < argc) {
      idle = std::atoi(argv[++i]);
    } else if (a == "--no-desktop") {
      desktop = false;
    } else if (a == "--baseline" && i + 1 < argc) {
      baseline = argv[++i];
    } else {
      std::cerr << "usage: farwick_bench_live [--pickup N] [--idle SECONDS] [--no-desktop] [--baseline FOLDER]\n";
      return 2;
    }
  }
  // The defaults apply only when neither measurement was asked for: "--pickup 10" alone runs no
  // idle part. A value that is not a number reads as 0 and counts as not asked for.
  if (!pickup && !idle) pickup = 50, idle = 60;
  try {
    const auto t0 = std::chrono::steady_clock::now();
    farwick::testing::AuthEmulator auth;
    farwick::testing::DbStandin db({.open = true});
    std::cout << "Authentication emulator up in " << fmt(seconds_since(t0), 1) << " s\n" << std::flush;
    // Results are combined with OR, so the idle part still runs after a pickup run with losses,
    // and the exit code is 1 if either reported a failure.
    int rc = 0;
    if (pickup) rc |= run_pickup(auth, db, pickup);
    if (idle) {
      rc |= run_idle(auth, db, idle, desktop, baseline);
      print_exec_cost(10);
    }
    return rc;
  } catch (const std::exception& e) {
    std::cerr << "farwick_bench_live: " << e.what() << "\n";
    return 1;
  }
}
