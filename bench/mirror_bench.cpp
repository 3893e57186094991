// What the branch mirror costs: the memory it keeps after the first put of a branch of 10 /
// 1 000 / 100 000 messages (each size in a child process of its own), the time of that first put
// beside the walk of the same bytes, and the time to apply one small event to a full mirror.
//
//   farwick_bench_mirror [--quick] [google benchmark flags]
//   farwick_bench_mirror --mirror-once N     (child: prints "hwm0 hwm1 kept_bytes pending")
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <random>

#include <nlohmann/json.hpp>

#include "bench_util.hpp"
#include "daemon/stream/branch_mirror.hpp"
#include "daemon/stream/snapshot_walk.hpp"

namespace farwick::bench {
namespace {

// make_branch fills conversations by this count, and the event benchmarks divide a message index
// by it to find the conversation, so both sides must use the same value.
constexpr int kPerConversation = 50;

// Push-id-like keys: 20 characters that sort in creation order.
std::string push_key(long long ms, int seq) {
  // The characters stand in ascending ASCII order, so comparing keys as bytes gives the same order
  // as comparing the numbers.
  static const char* alphabet = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
  std::string k(20, '-');
  // Digits are written from the right in base 64: eight for ms, then twelve for seq. With seq 65
  // the remainders are 1 and 1, so the key ends in "00" after ten dashes. Both arguments must be
  // non-negative, since a negative remainder is no index into alphabet.
  for (int i = 7; i >= 0; --i, ms /= 64) k[i] = alphabet[ms % 64];
  for (int i = 19; i >= 8; --i, seq /= 64) k[i] = alphabet[seq % 64];
  return k;
}

// Padding to five digits keeps names in numeric order; 100000 messages need only conv-00000 to
// conv-01999.
std::string conversation_name(int c) {
  char name[32];
  std::snprintf(name, sizeof name, "conv-%05d", c);
  return name;
}

// As snapshot_bench's branch: conversations of 50 alternating turns of ~200 bytes, all done but
// the last user turn of the last three conversations.
std::string make_branch(int messages) {
  // The fixed seed makes the text repeatable, so a child process builds the same branch as the
  // parent whose event size is printed beside its figures.
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> len(120, 280);
  // Rounds up, so 10 messages give 59 / 50 = 1 conversation and 1000 give 20.
  const int conversations = (messages + kPerConversation - 1) / kPerConversation;
  const long long t0 = 1765900000000LL;
  int seq = 0;
  std::string out = "{";
  for (int c = 0; c < conversations; ++c) {
    out.append("\"").append(conversation_name(c)).append("\":{\"computer\":\"bench-host\",\"messages\":{");
    const int here = std::min(kPerConversation, messages - c * kPerConversation);
    for (int m = 0; m < here; ++m, ++seq) {
      const bool user = m % 2 == 0;
      // In a full conversation only m = 48 qualifies: it is even and among the last two. So 10
      // messages leave one prompt pending, and 1000 leave three.
      const bool pending = user && m >= here - 2 && c >= conversations - 3;
      if (m) out += ",";
      std::string text(static_cast<std::size_t>(len(rng)), 'x');
      for (auto& ch : text) ch = static_cast<char>('a' + rng() % 26);
      nlohmann::json rec = {{"role", user ? "user" : "assistant"},
                            {"status", pending ? "pending" : "done"},
                            {"text", text},
                            {"timestamp", t0 + seq * 1000LL}};
      // seq runs on across conversations, so a message's key follows from its index in the whole
      // branch. The status benchmark rebuilds keys that way.
      out.append("\"").append(push_key(t0 + seq * 1000LL, seq)).append("\":").append(rec.dump());
    }
    out += "}},";
  }
  // Coming last, the heartbeat also takes up the comma left after the final conversation, which
  // keeps the JSON valid.
  out += "\"_heartbeat\":{\"hostname\":\"bench-host\",\"lastHeartbeat\":1765900000000,\"status\":\"idle\"}}";
  return out;
}

std::string first_put(int messages) { return "{\"path\":\"/\",\"data\":" + make_branch(messages) + "}"; }

// Counts allocated bytes rather than what the process holds from the system, so memory that was
// freed but retained by malloc does not show.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

// Child: the mirror's peak and kept memory after the first put.
int mirror_once(int messages) {
  // The baseline is read before the event exists and the event is released before the second
  // reading, so the difference is what the mirror retains. hwm0 is read after the event is built,
  // which keeps the cost of building it out of the peak growth.
  const std::size_t heap0 = heap_in_use();
  std::string event = first_put(messages);
  const long hwm0 = own_hwm_kib();
  BranchMirror mirror;
  auto applied = mirror.apply("put", event);
  const long hwm1 = own_hwm_kib();
  event.clear();
  // clear() alone would leave the capacity allocated, and the event would be counted as kept
  // memory.
  event.shrink_to_fit();
  const std::size_t kept = heap_in_use() - heap0;  // the event's bytes are freed by now
  // run_self parses these four numbers in this order, so nothing else may be printed to stdout
  // ahead of them.
  std::printf("%ld %ld %zu %zu\n", hwm0, hwm1, kept, mirror.pending().size());
  return applied ? 0 : 1;
}

// The hwm values are in KiB and are multiplied by 1024 for the table, while kept is already in
// bytes.
struct ChildFigures {
  long hwm0 = 0, hwm1 = 0;
  std::size_t kept = 0, pending = 0;
};

// Starts this same binary through the shell and reads its single output line. A new process is
// needed because a peak reached by one size would hide the growth of a smaller one.
ChildFigures run_self(const std::string& self, int messages) {
  const std::string cmd = "'" + self + "' --mirror-once " + std::to_string(messages);
  ChildFigures f;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    // Output with fewer than four numbers resets the whole struct, so a row shows zeros rather
    // than a mix of read and unread fields.
    if (std::fscanf(p, "%ld %ld %zu %zu", &f.hwm0, &f.hwm1, &f.kept, &f.pending) != 4) f = {};
    ::pclose(p);
  }
  return f;
}

int run_all(int argc, char** argv, bool quick) {
  const std::vector<int> sizes = {10, 1000, 100000};
  std::map<int, std::string> events;
  // The benchmark lambdas keep pointers to these strings. std::map does not move its elements, and
  // the map lives until run_all returns, after the benchmarks have run.
  for (int n : sizes) events[n] = first_put(n);

  for (int n : sizes) {
    benchmark::RegisterBenchmark(("first_put/" + std::to_string(n)).c_str(),
                                 [e = &events[n]](benchmark::State& st) {
                                   for (auto _ : st) {
                                     // A new mirror per iteration makes each put a first one;
                                     // destroying it falls inside the timed loop too.
                                     BranchMirror m;
                                     benchmark::DoNotOptimize(m.apply("put", *e));
                                   }
                                 })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(quick ? 0.1 : 0.5);
    benchmark::RegisterBenchmark(("walk_same_bytes/" + std::to_string(n)).c_str(),
                                 [e = &events[n]](benchmark::State& st) {
                                   for (auto _ : st) benchmark::DoNotOptimize(find_pending_prompts(*e));
                                 })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(quick ? 0.1 : 0.5);
  }
  // One small event on a full mirror: a status flipped back and forth, and a message added then
  // deleted (two events an iteration).
  for (int n : sizes) {
    benchmark::RegisterBenchmark(("status_put/" + std::to_string(n)).c_str(),
                                 [e = &events[n], n](benchmark::State& st) {
                                   BranchMirror m;
                                   (void)m.apply("put", *e);
                                   // The path must name an existing message, so it repeats
                                   // make_branch's start time and spacing. For n = 1000, middle is
                                   // 500, which is the first message of conv-00010.
                                   const int middle = n / 2;
                                   std::string at("/");
                                   at.append(conversation_name(middle / kPerConversation))
                                       .append("/messages/")
                                       .append(push_key(1765900000000LL + middle * 1000LL, middle))
                                       .append("/status");
                                   const std::string done = R"({"path":")" + at + R"(","data":"done"})";
                                   const std::string pending = R"({"path":")" + at + R"(","data":"pending"})";
                                   bool flip = false;
                                   for (auto _ : st) {
                                     // The chosen message starts as done and the first event sends
                                     // pending, so each event changes the stored value instead of
                                     // repeating it.
                                     benchmark::DoNotOptimize(m.apply("put", (flip = !flip) ? pending : done));
                                   }
                                 })
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(quick ? 0.1 : 0.5);
    benchmark::RegisterBenchmark(("message_put_then_delete/" + std::to_string(n)).c_str(),
                                 [e = &events[n], n](benchmark::State& st) {
                                   BranchMirror m;
                                   (void)m.apply("put", *e);
                                   std::string at("/");
                                   // Targets the last conversation, conv-00019 for n = 1000. The
                                   // key's time is later than any in the branch, so the added
                                   // message sorts last and cannot collide with an existing one.
                                   at.append(conversation_name((n - 1) / kPerConversation))
                                       .append("/messages/")
                                       .append(push_key(1865900000000LL, 1));
                                   const std::string add =
                                       R"({"path":")" + at + R"(","data":{"role":"user","status":"pending","text":"a new prompt"}})";
                                   // Deleting what was just added returns the mirror to its
                                   // starting content, so iterations do not make it grow.
                                   const std::string del = R"({"path":")" + at + R"(","data":null})";
                                   for (auto _ : st) {
                                     benchmark::DoNotOptimize(m.apply("put", add));
                                     benchmark::DoNotOptimize(m.apply("put", del));
                                   }
                                 })
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(quick ? 0.1 : 0.5);
  }
  // Must come before the run, as it takes the library's own flags out of argv and applies them.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  char exe[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  const std::string me = len > 0 ? std::string(exe, static_cast<std::size_t>(len)) : "/proc/self/exe";
  std::vector<std::vector<std::string>> rows;
  for (int n : sizes) {
    const ChildFigures f = run_self(me, n);
    rows.push_back({std::to_string(n), fmt_bytes(static_cast<double>(events[n].size())),
                    fmt_bytes(static_cast<double>(f.kept)), fmt(n ? static_cast<double>(f.kept) / n : 0, 1),
                    fmt_bytes(static_cast<double>(f.hwm1 - f.hwm0) * 1024), std::to_string(f.pending)});
  }
  print_table("Branch mirror after the first put (each size in a fresh process)",
              {"messages", "event data", "kept heap", "bytes/message", "peak +mem during put", "pending"}, rows);
  return 0;
}

}  // namespace
}  // namespace farwick::bench

int main(int argc, char** argv) {
  using namespace farwick::bench;
  // Checked before anything else, so a child prints only its figures and registers no benchmarks.
  if (argc == 3 && std::string(argv[1]) == "--mirror-once") return mirror_once(std::atoi(argv[2]));
  std::vector<char*> rest(argv, argv + argc);
  const bool quick = take_flag(rest, "--quick");
  // Counted after take_flag, so that the count matches what rest holds when it is passed on.
  int n = static_cast<int>(rest.size());
  return run_all(n, rest.data(), quick);
}
