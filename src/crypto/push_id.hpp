// Message keys the way the database makes them with POST ("push ids"): 20 letters of
// "-0-9A-Z_a-z", the first 8 the time they were made (milliseconds, base 64, most significant
// first) and 12 random ones, so keys sort by time. A device makes its own when a text must be
// sealed at its place before the record is written (with PUT).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace farwick {

inline constexpr std::size_t kPushIdLength = 20;

// The time a push id was made, in ms since the Unix epoch; nothing for any other key.
std::optional<std::int64_t> push_id_time(std::string_view key);

// A new push id made at `now_ms`; Failed only when no random bytes can be had.
Result<std::string> make_push_id(std::int64_t now_ms);
// The same at the present time.
Result<std::string> make_push_id();

}  // namespace farwick
