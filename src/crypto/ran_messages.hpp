// Replay guard: the keys of the prompts this computer has run, so that none runs twice, across
// restarts, even when the database sets one back to "pending".
//
// Message keys are push ids: 20 letters of "-0-9A-Z_a-z" whose first 8 spell the time they were
// made (milliseconds, base 64, most significant first), so they sort by time. The set keeps the
// keys of the last 30 days and at most 20 000 of them; below a floor that only ever rises
// (30 days back, or past the newest key it had to drop) every key is refused as too old. So
// whatever is at or above the floor and ran is still in the set, and storage stays bounded.
//
// File e2e-ran.json beside the key file, owner-only, replaced atomically:
//   {"floor": <ms>, "ran": ["<push id>", ...]}
// and beside it e2e-ran.log, to which each key is appended ("<push id>\n", one fdatasync) before
// its prompt runs: one short write instead of the whole set each time. The set is e2e-ran.json
// with the log's keys added; every kRanLogCompaction keys the whole set is written to
// e2e-ran.json and the log emptied. A last line cut short by a crash never had its prompt run
// (the run starts only once the line is on disk) and is passed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "crypto/push_id.hpp"
#include "platform/result.hpp"

namespace farwick {

inline constexpr std::string_view kRanMessagesFileName = "e2e-ran.json";
inline constexpr std::string_view kRanLogFileName = "e2e-ran.log";
inline constexpr std::size_t kRanLogCompaction = 256;
inline constexpr std::int64_t kReplayHorizonMs = std::int64_t{30} * 24 * 60 * 60 * 1000;
inline constexpr std::size_t kReplayCapacity = 20000;

enum class ReplayVerdict {
  Fresh,       // never ran here: may run (admit() has recorded it)
  AlreadyRan,  // ran here before
  TooOld,      // made before the floor: whether it ran is no longer known
  NotAPushId,  // not a key a client makes: nothing tells when it was made
};

class RanMessages {
 public:
  // An empty set refusing keys made before `floor_ms`. Callers that hold a key but lost the file
  // start at the present time, so that nothing made earlier can run again.
  explicit RanMessages(std::int64_t floor_ms = 0, std::size_t capacity = kReplayCapacity);

  // What admit() would say, without recording.
  ReplayVerdict check(std::string_view message_key, std::int64_t now_ms) const;

  // check(); when Fresh, records the key and drops what the horizon and the capacity no longer
  // keep. Save the set before running the prompt: a crash must not forget a run.
  ReplayVerdict admit(std::string_view message_key, std::int64_t now_ms);

  std::int64_t floor_ms() const { return floor_ms_; }
  std::size_t size() const { return keys_.size(); }

  std::string file_text() const;
  // Adds a key read back from the log: as admit(), at the time it was made.
  void restore(std::string_view message_key);
  // Invalid unless the text is the form above with push ids only; more keys than the capacity
  // are dropped oldest first, raising the floor.
  static Result<RanMessages> parse(std::string_view text, std::size_t capacity = kReplayCapacity);

 private:
  void raise_floor(std::int64_t floor_ms);

  std::int64_t floor_ms_;
  std::size_t capacity_;
  std::set<std::string, std::less<>> keys_;
};

// Nothing when `folder` holds no e2e-ran.json; an error when it cannot be read or is invalid (the
// caller then sets it aside and starts a set at the present time). The log's keys are added;
// `logged` (when given) is how many lines it held.
Result<std::optional<RanMessages>> load_ran_messages(const std::filesystem::path& folder,
                                                     std::size_t* logged = nullptr);

// Replaces e2e-ran.json with the whole set and empties the log.
Result<void> save_ran_messages(const std::filesystem::path& folder, const RanMessages& ran);

// Appends one key to e2e-ran.log and waits until it is on disk.
Result<void> append_ran_message(const std::filesystem::path& folder, std::string_view message_key);

}  // namespace farwick
