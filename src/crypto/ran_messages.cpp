/*
 * Decides whether a prompt's key may run and keeps that memory across restarts in a snapshot file
 * and a log. Keys enter the set through admit(), directly or by way of restore(), and from the
 * snapshot through parse(); they leave through raise_floor(), so every key held is at or above the
 * floor. Loading takes the snapshot first and replays the log onto it. Saving writes the snapshot
 * before it empties the log.
 */
#include "crypto/ran_messages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/file_io.hpp"
#include "state/paths.hpp"
#include "state/strict_json.hpp"

namespace farwick {
namespace {

// Every key in the set is a push id, so its time is known.
std::int64_t time_of(const std::string& key) { return *push_id_time(key); }

}  // namespace

RanMessages::RanMessages(std::int64_t floor_ms, std::size_t capacity)
    : floor_ms_(std::max<std::int64_t>(floor_ms, 0)), capacity_(std::max<std::size_t>(capacity, 1)) {}

ReplayVerdict RanMessages::check(std::string_view message_key, std::int64_t now_ms) const {
  const auto made = push_id_time(message_key);
  if (!made) return ReplayVerdict::NotAPushId;
  if (keys_.contains(message_key)) return ReplayVerdict::AlreadyRan;
  // Between admissions floor_ms_ stands still, so the horizon is worked out anew here; taking the
  // larger of the two keeps the floor in force if the clock is set back. With floor 0 and now
  // 3,000,000,000 the cutoff is 408,000,000, and a key made exactly then is Fresh.
  if (*made < std::max(floor_ms_, now_ms - kReplayHorizonMs)) return ReplayVerdict::TooOld;
  return ReplayVerdict::Fresh;
}

ReplayVerdict RanMessages::admit(std::string_view message_key, std::int64_t now_ms) {
  const auto verdict = check(message_key, now_ms);
  if (verdict != ReplayVerdict::Fresh) return verdict;
  keys_.emplace(message_key);
  // The new key is at or above this cutoff, so it survives this step. The loop after it then makes
  // room: if the oldest key was made at 5000, the floor becomes 5001 and all keys of that
  // millisecond go, even the new one, which the floor refuses from then on.
  raise_floor(now_ms - kReplayHorizonMs);
  while (keys_.size() > capacity_) raise_floor(time_of(*keys_.begin()) + 1);
  return verdict;
}

void RanMessages::raise_floor(std::int64_t floor_ms) {
  if (floor_ms <= floor_ms_) return;
  floor_ms_ = floor_ms;
  // Push ids sort by time: the dropped ones are at the front.
  while (!keys_.empty() && time_of(*keys_.begin()) < floor_ms_) keys_.erase(keys_.begin());
}

// With the key's own time as the present, the horizon cannot reject it; only the floor or a copy
// already in the set can, and then nothing changes.
void RanMessages::restore(std::string_view message_key) {
  const auto made = push_id_time(message_key);
  if (!made) return;
  (void)admit(message_key, *made);
}

std::string RanMessages::file_text() const {
  nlohmann::json ran = nlohmann::json::array();
  for (const auto& k : keys_) ran.push_back(k);
  return nlohmann::json{{"floor", floor_ms_}, {"ran", std::move(ran)}}.dump() + "\n";
}

Result<RanMessages> RanMessages::parse(std::string_view text, std::size_t capacity) {
  auto doc = parse_strict_json(text, RepeatedKeys{.anywhere = true, .watched = {}});
  if (!doc) return doc.failure();
  const Error invalid{"not {\"floor\": ms, \"ran\": [push ids]}", ErrorKind::Invalid};
  if (!doc->is_object()) return invalid;
  auto floor = doc->find("floor");
  auto ran = doc->find("ran");
  if (floor == doc->end() || !floor->is_number_integer() || ran == doc->end() || !ran->is_array()) return invalid;
  // Non-negative integers parse as unsigned, so a value beyond the signed range is caught here
  // before get<std::int64_t>() could wrap it. Push id times fill 48 bits, up to 2^48 - 1; a floor
  // of 2^48 is still accepted, being what dropping a key of that last millisecond gives.
  if (floor->is_number_unsigned() ? floor->get<std::uint64_t>() > (std::uint64_t{1} << 48)
                                  : floor->get<std::int64_t>() < 0) {
    return invalid;
  }
  RanMessages out(floor->get<std::int64_t>(), capacity);
  for (const auto& k : *ran) {
    if (!k.is_string() || !push_id_time(k.get_ref<const std::string&>())) return invalid;
    // A listed key below the floor is left out rather than treated as invalid: the floor refuses
    // it anyway.
    if (time_of(k.get_ref<const std::string&>()) >= out.floor_ms_) out.keys_.insert(k.get<std::string>());
  }
  while (out.keys_.size() > out.capacity_) out.raise_floor(time_of(*out.keys_.begin()) + 1);
  return out;
}

namespace {

// Takes the error number as an argument because a later call, such as the close() in
// append_ran_message(), may change errno.
Error io_failure(const char* doing, const std::filesystem::path& file, int err) {
  return Error{std::string("Could not ") + doing + " " + path_text(file) + ": " + std::strerror(err), ErrorKind::Io};
}

// The log's whole lines (a cut last one is passed over); nothing when there is no log.
Result<std::vector<std::string>> read_ran_log(const std::filesystem::path& folder) {
  const auto file = folder / kRanLogFileName;
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return io_failure("read", file, errno);
  }
  auto text = read_small_file(file);
  if (!text) return text.failure();
  std::vector<std::string> lines;
  std::string_view rest(*text);
  for (auto nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
    lines.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

Result<std::optional<RanMessages>> load_ran_messages(const std::filesystem::path& folder, std::size_t* logged) {
  const auto file = folder / kRanMessagesFileName;
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<RanMessages>{};
    return Error{"Could not read " + path_text(file) + ": " + std::strerror(errno), ErrorKind::Io};
  }
  auto text = read_small_file(file);
  if (!text) return text.failure();
  auto ran = RanMessages::parse(*text);
  if (!ran) return Error{path_text(file) + " is invalid: " + ran.error(), ErrorKind::Invalid};
  auto lines = read_ran_log(folder);
  if (!lines) return lines.failure();
  for (const auto& key : *lines) {
    // restore() passes over a bad key silently, so the check has to be made here.
    if (!push_id_time(key)) {
      return Error{path_text(folder / kRanLogFileName) + " is invalid: a line is not a push id", ErrorKind::Invalid};
    }
    ran->restore(key);
  }
  if (logged) *logged = lines->size();
  return std::optional<RanMessages>(std::move(*ran));
}

Result<void> save_ran_messages(const std::filesystem::path& folder, const RanMessages& ran) {
  if (auto saved = save_small_file(folder / kRanMessagesFileName, ran.file_text(), 0600); !saved) return saved;
  // Every logged key is in the file now; a crash before this only leaves them listed twice.
  const auto log = folder / kRanLogFileName;
  if (::truncate(log.c_str(), 0) != 0 && errno != ENOENT) return io_failure("empty", log, errno);
  return {};
}

Result<void> append_ran_message(const std::filesystem::path& folder, std::string_view message_key) {
  const auto log = folder / kRanLogFileName;
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return io_failure("write", log, errno);
  std::string line(message_key);
  line += '\n';
  int err = 0;
  // A short write need not set errno; EIO then keeps err non-zero, so that the failure is
  // reported.
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fdatasync(fd) != 0) err = errno ? errno : EIO;
  ::close(fd);
  if (err) return io_failure("write", log, err);
  return {};
}

}  // namespace farwick
