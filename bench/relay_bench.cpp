// The relay polling and following the event stream, side by side, with the real program against
// the Authentication emulator and the database stand-in on 127.0.0.1:
//
//   farwick_bench_relay [--prompts N] [--first-output N] [--idle SECONDS] [--sizes 10,1000,100000]
//                       [--baseline PATH-TO-ANOTHER-FARWICK]
//   farwick_bench_relay --e2e [--prompts N]
//
// pickup: `farwick --headless --autostart` (forcePolling in relay.json, or not), N prompts written
//   one at a time, each at a random moment up to 2.5 s after the last answer; the time from the
//   write to the answer record, both stamped by the stand-in on arrival.
// first output: on the stream, the time from the CLI's first output line to its progress record.
// idle: the branch holds M messages; once the program is signed in and has synced (5 s), the bytes
//   the stand-in sends it (per request kind) and its CPU over SECONDS, scaled to an hour (polling
//   over at most 20 s: at 100 000 messages each poll is tens of MiB); its resident memory then. With
//   --baseline, that program is measured on the stream too, beside this build's.
// --e2e: end-to-end encryption off and on side by side in one run: two programs on the stream, one
//   holding the account key, taking turns prompt by prompt (the paired client's prompt sealed under
//   a push id, with PUT); pickup as above. Then the relay's answer write for a 100 KiB answer
//   (seal, record, body) in this process, off and on.
#include <algorithm>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "bench_util.hpp"
#include "crypto/account_key_file.hpp"
#include "crypto/branch_texts.hpp"
#include "crypto/prompt_settings.hpp"
#include "crypto/push_id.hpp"
#include "live_program.hpp"
#include "platform/branch_schema.hpp"

namespace farwick::bench {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AuthEmulator;
using testing::DbStandin;
using testing::TempDir;

enum class Mode { Polling, Stream };
const char* name_of(Mode m) { return m == Mode::Polling ? "polling (forcePolling)" : "event stream"; }

void set_mode(const Profile& p, Mode m) {
  p.dir.write("home/.config/farwick/relay.json",
              std::string("{\"forcePolling\": ") + (m == Mode::Polling ? "true" : "false") + "}\n");
}

struct Pickup {
  std::vector<double> latency, to_claim, claim_to_answer;
  int lost = 0;
  double cpu = 0;
};

// Writes one prompt into `conv` and waits (15 s at most) for its done mark. The prompt's message
// path (without ".json") and the requests the stand-in saw meanwhile; nothing when it was not
// written or not answered in time.
struct Sent {
  std::string message;
  json requests;
};
std::optional<Sent> send_and_wait(DbStandin& db, const Profile& p, const std::string& conv, const std::string& text) {
  const std::string base = "/sessions/" + p.uid;
  db.clear_requests();
  auto w = testing::http_request(
      "POST", db.url() + base + "/" + conv + "/messages.json?auth=" + p.tokens.id_token,
      json{{"role", "user"}, {"status", "pending"}, {"text", text}, {"timestamp", wall_ms()}}.dump());
  if (w.status != 200) return std::nullopt;
  Sent out;
  out.message = base + "/" + conv + "/messages/" + w.json()["name"].get<std::string>();
  const std::string status_path = out.message + "/status.json";
  const bool done = testing::wait_until(
      [&] {
        out.requests = db.requests();
        for (auto& r : out.requests) {
          if (r["method"] == "PUT" && r["path"] == status_path && r["body"] == "\"done\"") return true;
        }
        return false;
      },
      15s);
  if (!done) return std::nullopt;
  return out;
}

// `farwick --headless --autostart` on profile `p`, signed in and switched on; nothing when it did
// not get there (its log is printed). Its log folder lives as long as it.
struct Started {
  TempDir logs{"farwick-bench-logs-"};
  std::unique_ptr<testing::Child> child;
};
std::unique_ptr<Started> start_ready(AuthEmulator& auth, DbStandin& db, const Profile& p,
                                     const std::string& program = FARWICK_BINARY) {
  auto s = std::make_unique<Started>();
  const auto log = s->logs.path() / "farwick.log";
  s->child = start_farwick(p, auth, {"--headless", "--autostart"}, {}, log, program);
  if (!wait_ready(db, p, log, *s->child)) return nullptr;
  return s;
}

Pickup run_pickup(AuthEmulator& auth, DbStandin& db, Mode mode, int prompts) {
  Pickup out;
  Profile p(auth, db, std::string("pickup-") + (mode == Mode::Polling ? "poll" : "stream"));
  set_mode(p, mode);
  auto started = start_ready(auth, db, p);
  if (!started) {
    out.lost = prompts;
    return out;
  }
  auto& child = started->child;
  std::this_thread::sleep_for(2s);  // the first sync (stream) or a first poll
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<int> pause_ms(0, 2500);
  const double cpu0 = cpu_seconds(child->pid());
  for (int i = 0; i < prompts; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    auto sent = send_and_wait(db, p, "c" + std::to_string(i % 5), "bench prompt " + std::to_string(i));
    if (!sent) {
      ++out.lost;
      continue;
    }
    const std::string message_path = sent->message + ".json";
    const json& seen = sent->requests;
    long long write = -1, claim = -1, answer = -1;
    for (auto& r : seen) {
      const long long t = r["time_ms"];
      const std::string body = r["body"];
      if (r["method"] == "POST" && write < 0 && body.find("\"user\"") != std::string::npos) write = t;
      if (r["method"] == "PUT" && r["path"] == message_path && body.find("claimedBy") != std::string::npos) claim = t;
      if (r["method"] == "POST" && body.find("\"assistant\"") != std::string::npos) answer = t;
    }
    if (write < 0 || claim < 0 || answer < 0) {
      ++out.lost;
      continue;
    }
    out.latency.push_back(static_cast<double>(answer - write));
    out.to_claim.push_back(static_cast<double>(claim - write));
    out.claim_to_answer.push_back(static_cast<double>(answer - claim));
  }
  out.cpu = cpu_seconds(child->pid()) - cpu0;
  child->stop(10s);
  return out;
}

// first output: on the stream, a CLI script that stamps the clock, prints one assistant line, works
// for 1.5 s and answers; the time from its stamp to the progress record's arrival at the stand-in.
struct FirstOutput {
  std::vector<double> latency;
  int lost = 0;
};

FirstOutput run_first_output(AuthEmulator& auth, DbStandin& db, int prompts) {
  FirstOutput out;
  Profile p(auth, db, "first-output");
  set_mode(p, Mode::Stream);
  const auto stamps = p.dir.path() / "stamps";
  const auto cli = p.dir.write(
      "home/.local/bin/claude",
      "#!/bin/sh\n"
      "t=$(date +%s%3N)\n"
      "echo '{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"Looking at it\"}]}}'\n"
      "echo \"$t\" >> '" + stamps.string() + "'\n"
      "sleep 1.5\n"
      "echo '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"Looked.\"}'\n");
  std::filesystem::permissions(cli, std::filesystem::perms::owner_all);
  auto started = start_ready(auth, db, p);
  if (!started) {
    out.lost = prompts;
    return out;
  }
  auto& child = started->child;
  std::this_thread::sleep_for(2s);  // the first sync
  for (int i = 0; i < prompts; ++i) {
    auto sent = send_and_wait(db, p, "f" + std::to_string(i), "look " + std::to_string(i));
    if (!sent) {
      ++out.lost;
      continue;
    }
    // The first write under the progress: its first text chunk, or the record beside the chunks.
    const std::string progress_path = sent->message + "/progress";
    const json& seen = sent->requests;
    long long progress = -1;
    for (auto& r : seen) {
      const std::string path = r["path"];
      if ((r["method"] == "PUT" || r["method"] == "PATCH") && path.rfind(progress_path, 0) == 0) {
        progress = r["time_ms"];
        break;
      }
    }
    std::vector<long long> stamped;
    std::istringstream lines(slurp(stamps));
    for (std::string line; std::getline(lines, line);) stamped.push_back(std::atoll(line.c_str()));
    if (progress < 0 || stamped.size() != static_cast<std::size_t>(i + 1)) {
      ++out.lost;
      continue;
    }
    out.latency.push_back(static_cast<double>(progress - stamped.back()));
  }
  child->stop(10s);
  return out;
}

// `messages` messages over 50 conversations, all answered long ago.
json branch_of(int messages) {
  json branch = json::object();
  for (int i = 0; i < messages; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "-Mbench%013d", i);
    branch["conv" + std::to_string(i % 50)]["messages"][key] = {
        {"role", i % 2 ? "assistant" : "user"},
        {"status", "done"},
        {"text", "an earlier message of this conversation, about as long as a short prompt " + std::to_string(i)},
        {"timestamp", 1797000000000LL + i}};
  }
  return branch;
}

struct Idle {
  double bytes_per_hour = 0, stream = 0, gets = 0, writes = 0;
  double cpu_per_hour = 0;
  long rss_kib = 0;
  bool ok = false;
};

Idle run_idle(AuthEmulator& auth, DbStandin& db, Mode mode, int messages, int seconds,
              const std::string& program = FARWICK_BINARY) {
  Idle out;
  // One account per program measured: the baseline gets its own.
  const std::string which = program == FARWICK_BINARY ? "" : "-baseline";
  Profile p(auth, db, "idle-" + std::to_string(messages) + (mode == Mode::Polling ? "-poll" : "-stream") + which);
  set_mode(p, mode);
  json tree = db.get_data();
  if (!tree.is_object()) tree = json::object();
  tree["sessions"][p.uid] = branch_of(messages);
  db.put_data(tree);
  auto started = start_ready(auth, db, p, program);
  if (!started) return out;
  auto& child = started->child;
  std::this_thread::sleep_for(5s);  // the first sync
  db.clear_bytes_sent();
  const double cpu0 = cpu_seconds(child->pid());
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double took = seconds_since(t0);
  const json bytes = db.bytes_sent();
  out.cpu_per_hour = (cpu_seconds(child->pid()) - cpu0) * 3600 / took;
  out.rss_kib = status_kib(child->pid(), "VmRSS");
  child->stop(10s);
  // Other profiles' programs are stopped by now, so what the stand-in sent went to this one.
  for (auto& [kind, n] : bytes.items()) {
    const double per_hour = n.get<double>() * 3600 / took;
    out.bytes_per_hour += per_hour;
    if (kind == "stream") out.stream += per_hour;
    else if (kind == "get") out.gets += per_hour;
    else out.writes += per_hour;
  }
  tree["sessions"].erase(p.uid);
  db.put_data(tree);
  out.ok = true;
  return out;
}

// ---- encryption off and on ------------------------------------------------------------------

// One program of the pair: its account, and its key when it holds one.
struct E2eSide {
  std::unique_ptr<Profile> profile;
  std::unique_ptr<Started> started;
  BranchTexts texts;  // sealing() for the side with the key
  std::string computer;  // the program's computer id, as its presence record names it
  Pickup pickup;
};

// Writes one prompt as a client writes it on that side and waits for its done mark; the pickup
// figures from the stand-in's log (write -> claim -> answer record).
void e2e_prompt(DbStandin& db, E2eSide& side, const std::string& conv, const std::string& text) {
  const Profile& p = *side.profile;
  const std::string base = "/sessions/" + p.uid;
  const std::string key = make_push_id().value();
  const std::string message = base + "/" + conv + "/messages/" + key;
  const std::string value = side.texts.seal(conv, key, text_field::kText, text).value();
  // What a client of today writes beside the text (a build that predates it passes it over).
  const PromptSettings settings{"user", side.computer, "skip", "", "", ""};
  const std::string sealed_settings = seal_prompt_settings(side.texts, conv, key, settings).value();
  db.clear_requests();
  auto w = testing::http_request("PUT", db.url() + message + ".json?auth=" + p.tokens.id_token,
                                 json{{"role", "user"}, {"status", "pending"}, {"text", value}, {"settings", sealed_settings},
                                      {"timestamp", wall_ms()}}.dump());
  if (w.status != 200) {
    ++side.pickup.lost;
    return;
  }
  const std::string status_path = message + "/status.json";
  json seen;
  const bool done = testing::wait_until(
      [&] {
        seen = db.requests();
        for (auto& r : seen) {
          if (r["method"] == "PUT" && r["path"] == status_path && r["body"] == "\"done\"") return true;
        }
        return false;
      },
      15s);
  long long write = -1, claim = -1, answer = -1;
  for (auto& r : seen) {
    const long long t = r["time_ms"];
    const std::string body = r["body"], path = r["path"];
    const bool writes = r["method"] == "PUT" || r["method"] == "POST";
    if (writes && write < 0 && path == message + ".json" && body.find("\"pending\"") != std::string::npos) write = t;
    if (r["method"] == "PUT" && path == message + ".json" && body.find("claimedBy") != std::string::npos) claim = t;
    if (writes && answer < 0 && body.find("\"assistant\"") != std::string::npos) answer = t;
  }
  if (!done || write < 0 || claim < 0 || answer < 0) {
    ++side.pickup.lost;
    return;
  }
  side.pickup.latency.push_back(static_cast<double>(answer - write));
  side.pickup.to_claim.push_back(static_cast<double>(claim - write));
  side.pickup.claim_to_answer.push_back(static_cast<double>(answer - claim));
}

// The answer record's body as the relay writes it: `texts` seals the text at a new push id.
std::string answer_body(const BranchTexts& texts, const std::string& text) {
  const std::string key = make_push_id().value();
  schema::Answer a{texts.seal("conv-00001", key, text_field::kText, text).value(), false};
  return schema::answer_record(a).dump();
}

int run_e2e(AuthEmulator& auth, DbStandin& db, int prompts) {
  auto keys = std::make_shared<const AccountKeys>(make_account_key().value());
  E2eSide sides[2];
  for (int on = 0; on < 2; ++on) {
    E2eSide& side = sides[on];
    side.profile = std::make_unique<Profile>(auth, db, on ? "e2e-on" : "e2e-off");
    set_mode(*side.profile, Mode::Stream);
    if (on) {
      if (!save_account_key(side.profile->settings(), side.profile->uid, *keys)) return 1;
      side.texts = BranchTexts(side.profile->uid, keys);
    }
    side.started = start_ready(auth, db, *side.profile);
    if (!side.started) return 1;
  }
  std::this_thread::sleep_for(2s);  // the first sync
  for (auto& side : sides) {
    // Its presence record names it, so a prompt can be addressed to it.
    const bool named = testing::wait_until(
        [&] {
          const json computers = db.get_data()["sessions"][side.profile->uid]["_computers"];
          if (!computers.is_object() || computers.empty()) return false;
          side.computer = computers.begin().key();
          return true;
        },
        30s);
    if (!named) return 1;
  }
  std::mt19937 rng(20261218);
  std::uniform_int_distribution<int> pause_ms(0, 2500);
  const double cpu0[2] = {cpu_seconds(sides[0].started->child->pid()), cpu_seconds(sides[1].started->child->pid())};
  for (int i = 0; i < prompts; ++i) {
    for (int on = 0; on < 2; ++on) {
      // Off first on even prompts, on first on odd ones: neither always follows the other.
      E2eSide& side = sides[(on + i) % 2];
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
      e2e_prompt(db, side, "c" + std::to_string(i % 5), "bench prompt " + std::to_string(i));
    }
  }
  std::vector<std::vector<std::string>> rows;
  int rc = 0;
  for (int on = 0; on < 2; ++on) {
    E2eSide& side = sides[on];
    side.pickup.cpu = cpu_seconds(side.started->child->pid()) - cpu0[on];
    side.started->child->stop(10s);
    const Summary l = summarize(side.pickup.latency), c = summarize(side.pickup.to_claim),
                  a = summarize(side.pickup.claim_to_answer);
    rows.push_back({on ? "encryption on" : "encryption off", fmt(l.p50, 0), fmt(l.p95, 0), fmt(l.max, 0),
                    fmt(c.p50, 0), fmt(a.p50, 0), std::to_string(side.pickup.lost), fmt(side.pickup.cpu, 2)});
    rc |= side.pickup.lost ? 1 : 0;
  }
  print_table("Pickup on the event stream, write -> answer record, " + std::to_string(prompts) +
                  " prompts each, taking turns (ms, the stand-in's clock; a CLI script that answers at once)",
              {"", "p50", "p95", "max", "write->claim p50", "claim->answer p50", "lost", "daemon CPU s"}, rows);

  // The answer write of a 100 KiB answer: without a key the text as it is, with one sealed.
  std::string text;
  while (text.size() < 100 * 1024) text += "The largest file is src/daemon/relay_loop.cpp (1 204 lines). ";
  text.resize(100 * 1024);
  rows.clear();
  for (int on = 0; on < 2; ++on) {
    const BranchTexts& texts = sides[on].texts;
    std::vector<double> seal_us, record_us;
    std::size_t bytes = 0;
    for (int i = 0; i < 400; ++i) {
      const std::string key = make_push_id().value();
      auto t0 = std::chrono::steady_clock::now();
      const std::string sealed = texts.seal("conv-00001", key, text_field::kText, text).value();
      seal_us.push_back(seconds_since(t0) * 1e6);
      t0 = std::chrono::steady_clock::now();
      const std::string body = answer_body(texts, text);
      record_us.push_back(seconds_since(t0) * 1e6);
      bytes = body.size();
    }
    const Summary s = summarize(seal_us), r = summarize(record_us);
    rows.push_back({on ? "encryption on" : "encryption off", fmt(s.p50, 0), fmt(s.p95, 0), fmt(r.p50, 0), fmt(r.p95, 0),
                    fmt(r.max, 0), fmt_bytes(static_cast<double>(bytes))});
  }
  print_table("A 100 KiB answer: its text sealed (without a key: copied), and its whole record made (push id, "
              "seal, record, JSON body); 400 times (µs)",
              {"", "seal p50", "seal p95", "record p50", "record p95", "record max", "body"}, rows);
  return rc;
}

std::vector<int> parse_sizes(const std::string& text) {
  std::vector<int> sizes;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) sizes.push_back(std::atoi(part.c_str()));
  return sizes;
}

}  // namespace
}  // namespace farwick::bench

int main(int argc, char** argv) {
  using namespace farwick::bench;
  int prompts = 40, idle = 120, first_output = 20;
  std::string baseline;  // another build's farwick, measured idle beside this one
  std::vector<int> sizes = {10, 1000, 100000};
  bool e2e = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--e2e") {
      e2e = true;
    } else if (a == "--prompts" && i + 1 < argc) {
      prompts = std::atoi(argv[++i]);
    } else if (a == "--idle" && i + 1 < argc) {
      idle = std::atoi(argv[++i]);
    } else if (a == "--baseline" && i + 1 < argc) {
      baseline = argv[++i];
    } else if (a == "--first-output" && i + 1 < argc) {
      first_output = std::atoi(argv[++i]);
    } else if (a == "--sizes" && i + 1 < argc) {
      sizes = parse_sizes(argv[++i]);
    } else {
      std::cerr << "usage: farwick_bench_relay [--prompts N] [--first-output N] [--idle SECONDS] "
                   "[--sizes 10,1000,100000] [--baseline PATH-TO-ANOTHER-FARWICK] | --e2e [--prompts N]\n";
      return 2;
    }
  }
  try {
    farwick::testing::AuthEmulator auth;
    farwick::testing::DbStandin db({.open = true});
    if (e2e) return run_e2e(auth, db, prompts);
    int rc = 0;
    std::vector<std::vector<std::string>> rows;
    for (Mode m : {Mode::Polling, Mode::Stream}) {
      const Pickup r = run_pickup(auth, db, m, prompts);
      const Summary l = summarize(r.latency), c = summarize(r.to_claim), a = summarize(r.claim_to_answer);
      rows.push_back({name_of(m), fmt(l.p50, 0), fmt(l.p95, 0), fmt(l.max, 0), fmt(c.p50, 0), fmt(a.p50, 0),
                      std::to_string(r.lost), fmt(r.cpu, 2)});
      rc |= r.lost ? 1 : 0;
    }
    print_table("Pickup, write -> answer record, " + std::to_string(prompts) +
                    " prompts one at a time (ms, the stand-in's clock; a CLI script that answers at once)",
                {"", "p50", "p95", "max", "write->claim p50", "claim->answer p50", "lost", "daemon CPU s"}, rows);

    {
      const FirstOutput r = run_first_output(auth, db, first_output);
      const Summary l = summarize(r.latency);
      print_table("First output of the CLI -> progress record at the stand-in, " + std::to_string(first_output) +
                      " runs (ms, one wall clock)",
                  {"", "p50", "p95", "max", "lost"},
                  {{"event stream", fmt(l.p50, 0), fmt(l.p95, 0), fmt(l.max, 0), std::to_string(r.lost)}});
      rc |= r.lost ? 1 : 0;
    }

    rows.clear();
    struct Program {
      std::string label, path;
    };
    std::vector<Program> programs;
    if (!baseline.empty()) programs.push_back({" (baseline)", baseline});
    programs.push_back({"", FARWICK_BINARY});
    for (int size : sizes) {
      std::vector<std::pair<Mode, Program>> runs{{Mode::Polling, programs.back()}};
      for (const auto& program : programs) runs.push_back({Mode::Stream, program});
      for (const auto& [m, program] : runs) {
        const int window = m == Mode::Polling ? std::min(idle, 20) : idle;
        const Idle r = run_idle(auth, db, m, size, window, program.path);
        const std::string name = name_of(m) + program.label;
        if (!r.ok) {
          rows.push_back({std::to_string(size), name, "failed"});
          rc = 1;
          continue;
        }
        rows.push_back({std::to_string(size), name, fmt_bytes(r.bytes_per_hour), fmt_bytes(r.stream),
                        fmt_bytes(r.gets), fmt_bytes(r.writes), fmt(r.cpu_per_hour, 2),
                        fmt_bytes(static_cast<double>(r.rss_kib) * 1024), std::to_string(window)});
      }
    }
    print_table("Idle, after the first sync: bytes the daemon received and its CPU, per hour",
                {"messages", "", "received/h", "stream", "GET replies", "write replies", "CPU s/h", "VmRSS", "window s"},
                rows);
    return rc;
  } catch (const std::exception& e) {
    std::cerr << "farwick_bench_relay: " << e.what() << "\n";
    return 1;
  }
}
