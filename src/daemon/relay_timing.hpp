// The relay's pauses and bounds; the defaults are the program's.
#pragma once

#include <chrono>

namespace farwick {

inline constexpr std::chrono::seconds kPollInterval{2};

struct RelayTiming {
  std::chrono::milliseconds poll_interval = kPollInterval;
  std::chrono::milliseconds stream_first_delay{0};
  std::chrono::milliseconds stream_backoff_base = std::chrono::seconds(1);
  std::chrono::milliseconds stream_backoff_cap = std::chrono::seconds(30);
  // The database sends a keep-alive about every 30 s: a stream silent three times as long is dead.
  std::chrono::milliseconds stream_idle = std::chrono::seconds(90);
  std::chrono::milliseconds stream_retry_while_polling = std::chrono::seconds(60);
  // ID tokens live an hour: renewed well before, so a healthy stream is never cut by expiry.
  std::chrono::milliseconds token_renew_age = std::chrono::minutes(50);
};

// Opens that many times in a row without a stream that delivers its snapshot: the relay polls.
inline constexpr int kStreamOpenAttempts = 3;

}  // namespace farwick
