/*
 * Works out the next pause from a count of earlier ones, with a random generator seeded per
 * object.
 */
#include "daemon/stream/backoff.hpp"

#include <algorithm>
#include <random>

namespace farwick {

StreamBackoff::StreamBackoff(std::chrono::milliseconds base, std::chrono::milliseconds cap)
    : base_(std::max(base, std::chrono::milliseconds(1))), cap_(std::max(cap, base_)), seed_(std::random_device{}()) {}

std::chrono::milliseconds StreamBackoff::next() {
  auto full = base_;
  for (int i = 0; i < steps_ && full < cap_; ++i) full *= 2;
  full = std::min(full, cap_);
  if (full < cap_) ++steps_;
  // splitmix64: a cheap, well-spread sequence; nothing here needs a cryptographic source.
  seed_ += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = seed_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  // With a 1 s base and a 30 s cap, the first pause lies in 500 to 1000 ms, the sixth and later in
  // 15 to 30 s.
  const auto half = full.count() / 2;
  const auto span = static_cast<std::uint64_t>(full.count() - half) + 1;
  return std::chrono::milliseconds(half + static_cast<long long>(z % span));
}

}  // namespace farwick
