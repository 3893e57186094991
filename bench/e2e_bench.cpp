// What end-to-end encryption costs one text: sealing and opening answers of 200 B, 10 KiB and
// 100 KiB (goal for 100 KiB: at most 1 ms each), and taking a pairing offer.
//
//   farwick_bench_e2e [google benchmark flags]
#include <benchmark/benchmark.h>

#include <string>

#include "crypto/account_key.hpp"
#include "crypto/pairing_code.hpp"
#include "crypto/pairing_offer.hpp"
#include "crypto/sealed_text.hpp"

namespace farwick::bench {
namespace {

// Sealing and opening are both given this same place.
const TextPlace kPlace{"uidBench", "conv-00001", "-Ogbptg-abcdefghijkl", "text"};

// Repeats a 61-byte sentence and cuts it to exactly n bytes: for 200, four copies make 244 and the
// last 44 are dropped. The text is regular, so a run does not depend on random content.
std::string answer_text(std::size_t n) {
  std::string s;
  s.reserve(n);
  while (s.size() < n) s += "The largest file is src/daemon/relay_loop.cpp (1 204 lines). ";
  s.resize(n);
  return s;
}

// The key and the text are made before the loop, so only sealing is timed. DoNotOptimize keeps the
// unused result from being optimised away.
void BM_SealText(benchmark::State& state) {
  const auto keys = make_account_key().value();
  const std::string text = answer_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(seal_text(keys, kPlace, text).value());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealText)->Arg(200)->Arg(10 * 1024)->Arg(100 * 1024)->Unit(benchmark::kMicrosecond);

void BM_OpenText(benchmark::State& state) {
  const auto keys = make_account_key().value();
  // Sealed once up front; each iteration opens the same sealed text. The throughput counts the
  // plain text's size, so it compares directly with the sealing figure.
  const std::string sealed = seal_text(keys, kPlace, answer_text(static_cast<std::size_t>(state.range(0)))).value();
  for (auto _ : state) benchmark::DoNotOptimize(open_text(keys, kPlace, sealed).value());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenText)->Arg(200)->Arg(10 * 1024)->Arg(100 * 1024)->Unit(benchmark::kMicrosecond);

void BM_DeriveAccountKeys(benchmark::State& state) {
  // Only the raw key is kept, so the loop times the derivation without the making of a new key.
  const auto raw = make_account_key().value().raw;
  for (auto _ : state) benchmark::DoNotOptimize(account_keys_from(raw).value());
}
BENCHMARK(BM_DeriveAccountKeys)->Unit(benchmark::kMicrosecond);

void BM_TakePairingOffer(benchmark::State& state) {
  const auto keys = make_account_key().value();
  const auto secret = make_pairing_secret().value();
  // The offer is made once and opened again on each iteration, so making it is not part of the
  // figure.
  const auto offer = make_pairing_offer(keys, secret, "uidBench", 2'000'000'000'000).value();
  for (auto _ : state) benchmark::DoNotOptimize(open_pairing_offer(offer, secret, "uidBench", 1).value());
}
BENCHMARK(BM_TakePairingOffer)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace farwick::bench

BENCHMARK_MAIN();
