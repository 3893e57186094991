// The records of what a run changed: the answer's changes text and the diff request.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/branch_schema.hpp"

namespace farwick::schema {
namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// A missing or non-integer value counts as 0, and that includes a double such as 3.0. Negative
// integers are passed on.
std::int64_t count_of(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::string plural(std::int64_t n, const char* one, const char* many) {
  std::string text = std::to_string(n);
  return text.append(n == 1 ? one : many);
}

}  // namespace

nlohmann::ordered_json run_diff_request(std::string_view computer, std::string_view conversation,
                                        std::string_view message, std::string_view file) {
  ojson r;
  r[kRequestComputer] = std::string(computer);
  r[kRequestKind] = kRunDiff;
  r[kRequestConversation] = std::string(conversation);
  r[kRequestMessage] = std::string(message);
  // An empty file name leaves the key out altogether instead of sending an empty string.
  if (!file.empty()) r[kRequestFile] = std::string(file);
  r[kRequested] = server_time();
  return r;
}

// The kind is not checked here, so a caller has to tell run-diff requests from others itself.
RunDiffRequest read_run_diff_request(const nlohmann::json& value) {
  if (!value.is_object()) return {};
  return RunDiffRequest{string_field(value, kRequestConversation), string_field(value, kRequestMessage),
                        string_field(value, kRequestFile)};
}

std::string changes_text(const RunChangesRecord& changes) {
  ojson files = ojson::array();
  for (const auto& f : changes.files) {
    ojson entry;
    entry[kChangePath] = f.path;
    // The old path is written for renames only, and read_changes() looks for it under the same
    // condition.
    if (f.kind == kChangeRenamed) entry[kChangeFrom] = f.from;
    entry[kChangeKind] = f.kind;
    // Without git the binary flag and the line counts are left out of each entry, though the
    // totals below are still written.
    if (changes.git) {
      entry[kChangeBinary] = f.binary;
      entry[kChangeAdded] = f.added;
      entry[kChangeRemoved] = f.removed;
    }
    // The key is missing when the size is unknown, which keeps that apart from a file of 0 bytes.
    if (f.size) entry[kChangeSize] = *f.size;
    files.push_back(std::move(entry));
  }
  ojson record;
  record[kChangesGit] = changes.git;
  record[kChangesFiles] = std::move(files);
  record[kChangesMore] = changes.more;
  record[kChangesAdded] = changes.added;
  record[kChangesRemoved] = changes.removed;
  // Invalid UTF-8 in a path becomes U+FFFD instead of throwing, so such a path may no longer match
  // the name on disk.
  return record.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// Only text that is not a JSON object is refused. A field that is missing or of the wrong type
// falls back to its default, so one odd entry does not lose the rest.
std::optional<RunChangesRecord> read_changes(std::string_view text) {
  const json doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  RunChangesRecord r;
  if (auto g = doc.find(kChangesGit); g != doc.end() && g->is_boolean()) r.git = g->get<bool>();
  if (auto files = doc.find(kChangesFiles); files != doc.end() && files->is_array()) {
    for (const auto& f : *files) {
      ChangedFile file;
      file.path = string_field(f, kChangePath);
      // An entry without a path is dropped, and `more` is not raised to make up for it.
      if (file.path.empty()) continue;
      file.kind = string_field(f, kChangeKind);
      // An unknown or missing kind is read as modified, so later code meets just the four known
      // kinds.
      if (file.kind != kChangeCreated && file.kind != kChangeDeleted && file.kind != kChangeRenamed) {
        file.kind = kChangeModified;
      }
      if (file.kind == kChangeRenamed) file.from = string_field(f, kChangeFrom);
      if (auto b = f.find(kChangeBinary); b != f.end() && b->is_boolean()) file.binary = b->get<bool>();
      file.added = count_of(f, kChangeAdded);
      file.removed = count_of(f, kChangeRemoved);
      if (auto size = f.find(kChangeSize); size != f.end() && size->is_number_integer()) file.size = size->get<std::int64_t>();
      r.files.push_back(std::move(file));
    }
  }
  r.more = count_of(doc, kChangesMore);
  r.added = count_of(doc, kChangesAdded);
  r.removed = count_of(doc, kChangesRemoved);
  return r;
}

// With 2 files listed, more = 3, added = 10 and removed = 4, a git record gives "5 files changed
// +10 −4" and one without git gives "5 files written".
std::string changes_summary(const RunChangesRecord& changes) {
  // A negative `more` from a bad record is raised to 0, so it cannot lower the count of listed
  // files.
  const auto files = static_cast<std::int64_t>(changes.files.size()) + std::max<std::int64_t>(changes.more, 0);
  if (!changes.git) return plural(files, " file written", " files written");
  std::string line = plural(files, " file changed", " files changed");
  line.append(" +").append(std::to_string(changes.added)).append(" \u2212").append(std::to_string(changes.removed));
  return line;
}

std::string answer_changes(const nlohmann::json& message) {
  return message.is_object() ? string_field(message, kChanges) : std::string();
}

}  // namespace farwick::schema
