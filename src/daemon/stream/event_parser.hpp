// Cuts a text/event-stream (server-sent events) into events, as the database's streaming reads
// send them: fed the bytes as they arrive, in chunks split anywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace farwick {

struct ServerEvent {
  std::string name;  // the `event:` field; "message" when the event named none
  std::string data;  // the `data:` lines joined with '\n'
};

// Follows the HTML standard's framing: lines end with "\n", "\r\n" or "\r" (also when the "\r"
// and the "\n" come in different chunks); one space after a field's colon is dropped; lines
// starting with ':' are comments; unknown fields (`id`, `retry`, ...) are ignored; a blank line
// dispatches the event, unless it has no data; a byte order mark opening the stream is skipped.
// Bytes pass through as they are: the reader of `data` judges its encoding. An event larger than
// the limit is an Invalid error, after which the parser refuses everything: reopen the stream
// with a new parser.
class EventStreamParser {
 public:
  static constexpr std::size_t kDefaultMaxEventBytes = std::size_t{256} << 20;

  explicit EventStreamParser(std::size_t max_event_bytes = kDefaultMaxEventBytes);

  // Appends to `out` every event that `bytes` completes.
  Result<void> feed(std::string_view bytes, std::vector<ServerEvent>& out);

 private:
  enum class LineState { Start, FieldName, Value, Comment };
  enum class Field { Data, Event, Other };

  void end_line(std::vector<ServerEvent>& out);
  std::size_t event_bytes() const { return data_.size() + event_.size() + value_.size() + field_name_.size(); }

  std::size_t max_event_bytes_;
  bool failed_ = false;
  std::size_t bom_seen_ = 0;  // bytes of a leading byte order mark matched so far
  bool bom_done_ = false;
  bool after_cr_ = false;     // the last byte was "\r": a "\n" next belongs to the same line end
  LineState line_ = LineState::Start;
  Field field_ = Field::Other;
  bool skip_space_ = false;   // at the first byte of a value, where one space is dropped
  std::string field_name_;
  std::string value_;         // the value of an `event:` line being read
  std::string event_;         // the event type buffer
  std::string data_;          // the data buffer, each line followed by '\n'
};

}  // namespace farwick
