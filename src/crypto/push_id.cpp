/*
 * Builds and reads 20-letter keys whose first 8 letters are a time in base 64 and whose rest is
 * random. Both directions share one alphabet, where a letter's position is its digit value.
 */
#include "crypto/push_id.hpp"

#include <chrono>

#include "crypto/crypto_primitives.hpp"

namespace farwick {
namespace {

// The letters stand in ascending ASCII order, so comparing keys as plain strings compares their
// times.
constexpr std::string_view kPushLetters = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
constexpr std::size_t kTimeLetters = 8;

}  // namespace

std::optional<std::int64_t> push_id_time(std::string_view key) {
  if (key.size() != kPushIdLength) return std::nullopt;
  std::int64_t ms = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto v = kPushLetters.find(key[i]);
    if (v == std::string_view::npos) return std::nullopt;
    // Eight digits of 6 bits make 48 bits, which fit in an int64. The later letters are checked
    // but add nothing.
    if (i < kTimeLetters) ms = ms * 64 + static_cast<std::int64_t>(v);
  }
  return ms;
}

Result<std::string> make_push_id(std::int64_t now_ms) {
  if (now_ms < 0) return Error{"a push id needs a time after 1970", ErrorKind::Invalid};
  auto random = random_bytes(kPushIdLength - kTimeLetters);
  if (!random) return random.failure();
  std::string id(kPushIdLength, '-');
  auto t = static_cast<std::uint64_t>(now_ms);
  // Fills from the last time letter backwards. For 65 ms, 65 % 64 = 1 puts '0' at index 7, then t
  // = 1 puts '0' at index 6, and the rest become '-'.
  for (std::size_t i = kTimeLetters; i-- > 0;) {
    id[i] = kPushLetters[t % 64];
    t /= 64;
  }
  // 256 is a multiple of 64: each letter is uniform.
  for (std::size_t i = 0; i < random->size(); ++i) {
    id[kTimeLetters + i] = kPushLetters[static_cast<unsigned char>((*random)[i]) % 64];
  }
  wipe(*random);
  return id;
}

Result<std::string> make_push_id() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return make_push_id(now.count());
}

}  // namespace farwick
