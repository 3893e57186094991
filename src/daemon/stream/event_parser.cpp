#include "daemon/stream/event_parser.hpp"

namespace farwick {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

EventStreamParser::EventStreamParser(std::size_t max_event_bytes) : max_event_bytes_(max_event_bytes) {}

Result<void> EventStreamParser::feed(std::string_view bytes, std::vector<ServerEvent>& out) {
  const Error too_large{"an event of the stream is larger than " + std::to_string(max_event_bytes_) + " bytes",
                        ErrorKind::Invalid};
  if (failed_) return too_large;

  // A byte order mark may arrive split over chunks: hold its bytes until it is complete, or
  // until a byte shows it was ordinary text after all.
  std::string held;
  if (!bom_done_) {
    while (!bytes.empty() && bom_seen_ < kBom.size() && bytes.front() == kBom[bom_seen_]) {
      ++bom_seen_;
      bytes.remove_prefix(1);
    }
    if (bom_seen_ == kBom.size()) {
      bom_done_ = true;
    } else if (!bytes.empty()) {
      bom_done_ = true;
      held.assign(kBom.substr(0, bom_seen_));
      held.append(bytes);
      bytes = held;
    } else {
      return {};  // still possibly a mark
    }
  }

  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    const char c = *p;
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') {
        ++p;
        continue;
      }
    }
    if (c == '\r' || c == '\n') {
      after_cr_ = c == '\r';
      ++p;
      end_line(out);
      if (event_bytes() > max_event_bytes_) {  // many empty `data` lines grow it too
        failed_ = true;
        return too_large;
      }
      continue;
    }
    // The rest of the line up to its end, or of the chunk, in one go.
    const char* stop = p;
    while (stop < end && *stop != '\r' && *stop != '\n') ++stop;
    std::string_view run(p, static_cast<std::size_t>(stop - p));
    p = stop;
    while (!run.empty()) {
      switch (line_) {
        case LineState::Start:
          if (run.front() == ':') {
            line_ = LineState::Comment;
            run = {};
            break;
          }
          line_ = LineState::FieldName;
          [[fallthrough]];
        case LineState::FieldName: {
          const auto colon = run.find(':');
          field_name_.append(run.substr(0, colon));
          if (colon == std::string_view::npos) {
            run = {};
            break;
          }
          run.remove_prefix(colon + 1);
          field_ = field_name_ == "data" ? Field::Data : field_name_ == "event" ? Field::Event : Field::Other;
          field_name_.clear();
          line_ = LineState::Value;
          skip_space_ = true;
          break;
        }
        case LineState::Value:
          if (skip_space_) {
            skip_space_ = false;
            if (run.front() == ' ') run.remove_prefix(1);
          }
          if (field_ == Field::Data) {
            data_.append(run);
          } else if (field_ == Field::Event) {
            value_.append(run);
          }
          run = {};
          break;
        case LineState::Comment:
          run = {};
          break;
      }
      if (event_bytes() > max_event_bytes_) {
        failed_ = true;
        return too_large;
      }
    }
  }
  return {};
}

void EventStreamParser::end_line(std::vector<ServerEvent>& out) {
  switch (line_) {
    case LineState::Start:  // a blank line: dispatch
      if (!data_.empty()) {
        data_.pop_back();  // the '\n' after the last data line
        out.push_back({event_.empty() ? "message" : std::move(event_), std::move(data_)});
      }
      data_.clear();
      event_.clear();
      break;
    case LineState::FieldName:  // a field with no colon: its value is empty
      if (field_name_ == "data") {
        data_ += '\n';
      } else if (field_name_ == "event") {
        event_.clear();
      }
      field_name_.clear();
      break;
    case LineState::Value:
      if (field_ == Field::Data) {
        data_ += '\n';
      } else if (field_ == Field::Event) {
        event_ = std::move(value_);
        value_.clear();
      }
      break;
    case LineState::Comment:
      break;
  }
  line_ = LineState::Start;
}

}  // namespace farwick
