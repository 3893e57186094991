#include "daemon/cli/stream_reader.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "daemon/cli/progress_step.hpp"
#include "platform/json_member.hpp"
#include "platform/json_mend.hpp"
#include "platform/text.hpp"

namespace farwick {
namespace {

using json = nlohmann::json;

std::optional<std::string> string_member(const json& object, const char* key) {
  const std::string* v = json_string(object, key);
  if (!v) return std::nullopt;
  return *v;
}

CliFinalResult final_result(const json& event) {
  CliFinalResult r;
  r.text = string_member(event, "result").value_or("");
  r.subtype = string_member(event, "subtype").value_or("");
  r.session_id = string_member(event, "session_id").value_or("");
  if (const json* e = json_member(event, "is_error"); e && e->is_boolean()) {
    r.is_error = e->get<bool>();
  } else {
    r.is_error = r.subtype != "success";
  }
  if (const json* c = json_member(event, "total_cost_usd"); c && c->is_number()) r.total_cost_usd = c->get<double>();
  if (const json* d = json_member(event, "duration_ms"); d && d->is_number()) {
    if (d->is_number_integer()) {
      r.duration_ms = d->get<std::int64_t>();
    } else if (double ms = d->get<double>(); ms >= 0 && ms < 9.2e18) {
      r.duration_ms = static_cast<std::int64_t>(ms);
    }
  }
  return r;
}

}  // namespace

CliStreamReader::CliStreamReader(std::size_t max_line_bytes) : max_line_(max_line_bytes) {}

Result<void> CliStreamReader::feed(std::string_view bytes) {
  bool overflowed = false;
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    if (skipping_) {
      if (nl != std::string_view::npos) skipping_ = false;
    } else if (pending_.size() + piece.size() > max_line_) {
      overflowed = true;
      pending_.clear();
      pending_.shrink_to_fit();
      skipping_ = nl == std::string_view::npos;
    } else if (nl == std::string_view::npos) {
      pending_.append(piece);
    } else if (pending_.empty()) {
      take_line(piece);  // the common case: a whole line inside one chunk, no copy
    } else {
      pending_.append(piece);
      take_line(pending_);
      pending_.clear();
    }
    if (nl == std::string_view::npos) break;
    bytes.remove_prefix(nl + 1);
  }
  if (overflowed) {
    return Error{"a line of the CLI's output is longer than " + std::to_string(max_line_) + " bytes; it was left out",
                 ErrorKind::Invalid};
  }
  return {};
}

Result<void> CliStreamReader::finish() {
  if (!pending_.empty()) take_line(pending_);
  pending_.clear();
  skipping_ = false;
  return {};
}

void CliStreamReader::take_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  const std::size_t first = line.find_first_not_of(" \t");
  if (line[first] == '{') {
    take_event(line);
    return;
  }
  plain_ += utf8_lossy(line);
  plain_ += '\n';
  ++generation_;
}

void CliStreamReader::take_event(std::string_view line) {
  std::string storage;
  auto mended = mend_json_strings(line, storage);
  json event = mended ? json::parse(mended.value(), nullptr, false) : json(json::value_t::discarded);
  if (event.is_discarded() || !event.is_object()) {
    plain_ += utf8_lossy(line);
    plain_ += '\n';
    ++generation_;
    return;
  }
  const std::string type = string_member(event, "type").value_or("");
  if (type == "system") {
    if (string_member(event, "subtype").value_or("") == "init") {
      if (auto id = string_member(event, "session_id"); id && *id != session_id_) {
        session_id_ = *id;
        ++generation_;
      }
    }
  } else if (type == "stream_event") {
    if (const json* inner = json_member(event, "event"); inner && inner->is_object()) take_stream_event(*inner);
  } else if (type == "assistant") {
    const json* message = json_member(event, "message");
    const json* content = message ? json_member(*message, "content") : nullptr;
    if (!content || !content->is_array()) return;
    const std::string id = message ? string_member(*message, "id").value_or("") : "";
    // Its text came as deltas already.
    const bool streamed = id.empty() ? streamed_without_id_
                                     : std::find(streamed_ids_.begin(), streamed_ids_.end(), id) != streamed_ids_.end();
    for (const json& block : *content) {
      const std::string kind = string_member(block, "type").value_or("");
      if (kind == "text") {
        auto text = string_member(block, "text");
        if (!text || text->empty() || streamed) continue;
        add_text(*text, true);
      } else if (kind == "tool_use") {
        const json* input = json_member(block, "input");
        note_file_use(block, input);
        std::string step = describe_tool_use(string_member(block, "name").value_or(""),
                                             input ? *input : json::object());
        if (step != step_) {
          step_ = std::move(step);
          ++generation_;
        }
      }
    }
  } else if (type == "user") {
    // Tool results: a file tool's use that came back as an error wrote nothing.
    const json* message = json_member(event, "message");
    const json* content = message ? json_member(*message, "content") : nullptr;
    if (!content || !content->is_array()) return;
    for (const json& block : *content) {
      if (string_member(block, "type").value_or("") != "tool_result") continue;
      const json* error = json_member(block, "is_error");
      if (!error || !error->is_boolean() || !error->get<bool>()) continue;
      const std::string id = string_member(block, "tool_use_id").value_or("");
      for (auto& use : file_uses_) {
        if (!id.empty() && use.id == id) use.failed = true;
      }
    }
  } else if (type == "result") {
    result_ = final_result(event);
    if (session_id_.empty() && !result_->session_id.empty()) session_id_ = result_->session_id;
    ++generation_;
  }
}

void CliStreamReader::note_file_use(const json& block, const json* input) {
  static constexpr std::string_view kFileTools[] = {"Write", "Edit", "MultiEdit", "NotebookEdit"};
  const std::string name = string_member(block, "name").value_or("");
  if (std::find(std::begin(kFileTools), std::end(kFileTools), name) == std::end(kFileTools)) return;
  if (!input || !input->is_object() || file_uses_.size() >= kMaxWrittenFiles) return;
  // NotebookEdit names its file notebook_path; the others file_path.
  auto path = string_member(*input, "file_path");
  if (!path || path->empty()) path = string_member(*input, "notebook_path");
  if (!path || path->empty()) return;
  file_uses_.push_back({string_member(block, "id").value_or(""), *path, false});
}

std::vector<std::string> CliStreamReader::written_files() const {
  std::vector<std::string> out;
  for (const auto& use : file_uses_) {
    if (use.failed) continue;
    // A file named again after a failed use is still written by the use that worked.
    if (std::find(out.begin(), out.end(), use.path) == out.end()) out.push_back(use.path);
  }
  return out;
}

void CliStreamReader::take_stream_event(const json& event) {
  const std::string type = string_member(event, "type").value_or("");
  if (type == "message_start") {
    const json* message = json_member(event, "message");
    streaming_message_ = message ? string_member(*message, "id").value_or("") : "";
    streaming_block_ = -1;
    block_started_ = false;
    streamed_without_id_ = false;
    return;
  }
  std::int64_t index = -1;
  if (const json* i = json_member(event, "index"); i && i->is_number_integer()) index = i->get<std::int64_t>();
  if (type == "content_block_start") {
    streaming_block_ = index;
    block_started_ = false;
    return;
  }
  if (type != "content_block_delta") return;  // stops, message_delta, thinking and tool input: no text
  const json* delta = json_member(event, "delta");
  if (!delta || string_member(*delta, "type").value_or("") != "text_delta") return;
  auto text = string_member(*delta, "text");
  if (!text || text->empty()) return;
  if (index != streaming_block_) {  // a block whose start was not seen
    streaming_block_ = index;
    block_started_ = false;
  }
  add_text(*text, !block_started_);
  block_started_ = true;
  if (streaming_message_.empty()) {
    streamed_without_id_ = true;
  } else if (streamed_ids_.empty() || streamed_ids_.back() != streaming_message_) {
    streamed_ids_.push_back(streaming_message_);
    if (streamed_ids_.size() > 16) streamed_ids_.erase(streamed_ids_.begin());
  }
}

void CliStreamReader::add_text(std::string_view text, bool new_block) {
  if (new_block && !text_.empty()) text_ += "\n\n";
  text_ += text;
  ++generation_;
}

}  // namespace farwick
