/*
 * Keeps the list of projects inside relay.json and decides which folder a conversation runs in.
 * Adding and removing go through edit_projects, which takes the folder lock, reads and checks the
 * file, and holds the lock until the changed list is saved. A second file maps each id to its
 * folder and outlives removal, so a folder added again gets its old id back. Plain reads take no
 * lock, because files are replaced by a rename and a reader sees a whole old or new one.
 */
#include "state/projects.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "platform/log.hpp"
#include "platform/text.hpp"
#include "state/file_io.hpp"
#include "state/folder_lock.hpp"
#include "state/paths.hpp"
#include "state/relay_options.hpp"
#include "state/strict_json.hpp"

namespace farwick {
namespace {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* kRelayFile = "relay.json";
constexpr const char* kProjectsKey = "projects";
// Every id ever handed out, with its folder: an id is never given to another folder, even after
// its project was removed (a conversation naming it must not run somewhere else).
constexpr const char* kIdsFile = "project_ids.json";
constexpr std::size_t kMaxNameChars = 80;

Error invalid(std::string why) { return Error{std::move(why), ErrorKind::Invalid}; }

// One bad entry refuses the whole list, so an edit never writes back a list with entries silently
// dropped. A missing or null "projects" counts as an empty list.
Result<std::vector<Project>> projects_of(const ojson& doc) {
  std::vector<Project> out;
  auto it = doc.find(kProjectsKey);
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_array()) return invalid("\"projects\" is not a list");
  for (const auto& entry : *it) {
    if (!entry.is_object()) return invalid("a project is not an object");
    Project p;
    // Pairs each key with the field it fills, so a missing, non-text or empty value is refused the
    // same way for all three.
    for (auto [key, field] : {std::pair{"id", &p.id}, {"name", &p.name}, {"path", &p.path}}) {
      auto f = entry.find(key);
      if (f == entry.end() || !f->is_string() || f->get_ref<const std::string&>().empty()) {
        return invalid(std::string("a project has no \"") + key + "\" text");
      }
      *field = f->get<std::string>();
    }
    out.push_back(std::move(p));
  }
  return out;
}

// relay.json as a JSON object: its usual fields when there is no file yet.
Result<ojson> read_relay_doc(const fs::path& folder) {
  const fs::path file = folder / kRelayFile;
  auto text = read_small_file(file);
  std::string body;
  if (text) {
    body = text.value();
  } else {
    std::error_code ec;
    // Only a file that is truly absent gets the defaults; any other read failure is passed on, so
    // the edit cannot replace a file it could not read. symlink_status does not follow links, so a
    // dangling link counts as present.
    if (fs::symlink_status(file, ec).type() != fs::file_type::not_found) return text.failure();
    body = relay_options_text(RelayOptions{});
  }
  // The strict parse only checks the text and supplies the reason for a refusal. The document
  // itself comes from the second parse, whose ordered type keeps the fields in their order when
  // the file is written back.
  auto strict = parse_strict_json(body, RepeatedKeys{false, {}});
  if (!strict) return invalid(path_text(file) + " is not valid (" + strict.error() + "); put it right first");
  ojson doc = ojson::parse(body, nullptr, false);
  if (!doc.is_object()) return invalid(path_text(file) + " is not a JSON object; put it right first");
  return doc;
}

Result<void> write_relay_doc(const fs::path& folder, const ojson& doc) {
  return save_small_file(folder / kRelayFile, doc.dump(2) + "\n", 0600);
}

std::map<std::string, std::string> read_ids(const fs::path& folder) {
  std::map<std::string, std::string> ids;
  auto text = read_small_file(folder / kIdsFile);
  if (!text) return ids;
  ojson doc = ojson::parse(text.value(), nullptr, false);
  if (!doc.is_object()) return ids;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.value().is_string()) ids[it.key()] = it.value().get<std::string>();
  }
  return ids;
}

// FNV-1a: the same folder gets the same first guess on every computer and every build.
std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  h ^= h >> 33;  // FNV's low bits barely differ between similar paths: mix the high ones in
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

// Five letters or digits (lower case, no look-alikes), longer only when taken by another folder.
std::string new_id(const std::string& path, const std::map<std::string, std::string>& ids) {
  static constexpr char kDigits[] = "0123456789abcdefghjkmnpqrstvwxyz";
  for (std::uint64_t salt = 0;; ++salt) {
    // Salt 0 hashes the bare path, which gives the stable first guess. Later rounds append a NUL
    // and the salt to get fresh digits.
    std::uint64_t h = fnv1a(salt == 0 ? path : path + '\0' + std::to_string(salt));
    std::string id;
    // Each digit uses five bits, lowest first: low bits of 10 give 'a'. The id is tried at 5
    // digits and then at each length up to 12, so one hash offers eight candidates before the salt
    // changes.
    for (int i = 0; i < 12; ++i, h >>= 5) {
      id += kDigits[h & 31];
      if (id.size() >= 5 && !ids.contains(id)) return id;
    }
  }
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", two bytes long,
// counts as one. This is right only for valid UTF-8, which usable_name checks first.
std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool usable_name(const std::string& name) {
  if (name.empty() || !is_valid_utf8(name) || characters(name) > kMaxNameChars) return false;
  if (trim_unicode_space(name) != name) return false;
  // Refuses ASCII control characters, line breaks and tabs among them, wherever they stand in the
  // name.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

ojson to_json(const std::vector<Project>& projects) {
  ojson list = ojson::array();
  for (const auto& p : projects) list.push_back(ojson{{"id", p.id}, {"name", p.name}, {"path", p.path}});
  return list;
}

// relay.json's projects for a change, read under the settings folder's lock and written back
// whole with the rest of the file as it was.
struct ProjectsEdit {
  // Held as long as the edit lives, so the checks a caller makes on `projects` still hold when it
  // saves.
  FolderLock lock;
  ojson doc;
  std::vector<Project> projects;

  Result<void> save(const fs::path& folder) {
    doc[kProjectsKey] = to_json(projects);
    return write_relay_doc(folder, doc);
  }
};

Result<ProjectsEdit> edit_projects(const fs::path& folder) {
  // Taken before the read: two edits that both read the old list would otherwise each write it
  // back without the other's change.
  auto lock = FolderLock::take(folder);
  if (!lock) return lock.failure();
  auto doc = read_relay_doc(folder);
  if (!doc) return doc.failure();
  auto projects = projects_of(*doc);
  if (!projects) return invalid("relay.json's projects are not valid (" + projects.error() + "); put them right first");
  return ProjectsEdit{std::move(lock.value()), std::move(doc.value()), std::move(projects.value())};
}

}  // namespace

std::vector<Project> load_projects(const fs::path& folder) {
  auto text = read_small_file(folder / kRelayFile);
  if (!text) return {};
  ojson doc = ojson::parse(text.value(), nullptr, false);
  Result<std::vector<Project>> found = doc.is_object() ? projects_of(doc) : Result<std::vector<Project>>{
                                                                                 invalid("not a JSON object")};
  if (found) return found.value();
  // Read before every prompt and beat: say it once, not every time.
  static std::mutex guard;
  // The last reason logged. The same reason again stays silent, while a different one is logged
  // and remembered in its place.
  static std::string said;
  std::lock_guard lock(guard);
  if (said != found.error()) {
    said = found.error();
    log_line("[relay] relay.json's projects are not used: " + found.error());
  }
  return {};
}

Result<Project> add_project(const fs::path& folder, const std::string& path, const std::optional<std::string>& name) {
  if (path.empty()) return invalid("Name the folder to add.");
  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::path(path), ec);
  if (ec) return invalid("Cannot use " + path + ": " + ec.message());
  const auto status = fs::status(absolute, ec);
  if (status.type() == fs::file_type::not_found) return invalid("There is no folder " + path_text(absolute) + ".");
  if (status.type() != fs::file_type::directory) return invalid(path_text(absolute) + " is not a folder.");
  // Resolves links and dot parts, so two spellings of one folder compare equal in the checks below
  // and find the same recorded id. If that fails, the path is tidied as text only.
  const fs::path canonical = fs::canonical(absolute, ec);
  const std::string where = (ec ? absolute.lexically_normal() : canonical).string();
  Project added{"", name.value_or(fs::path(where).filename().string()), where};
  if (added.name.empty()) added.name = where;  // the root folder
  if (!usable_name(added.name)) {
    return invalid("A project's name is 1 to 80 characters, without line breaks or spaces at its ends.");
  }

  // The checks above touch no settings file and need no lock; from here to the return the lock is
  // held.
  auto edit = edit_projects(folder);
  if (!edit) return edit.failure();
  for (const auto& p : edit->projects) {
    if (p.path == added.path) return invalid(path_text(added.path) + " is project '" + p.name + "' already.");
    if (p.name == added.name) {
      return invalid("There is a project named '" + p.name + "' already; choose another name with --name.");
    }
  }
  auto ids = read_ids(folder);
  // Looks for an id this folder was given before; a new one is made only when there is none.
  for (const auto& [id, at] : ids) {
    if (at == added.path) added.id = id;
  }
  if (added.id.empty()) {
    // `ids` includes those of removed projects, so new_id passes over them too.
    added.id = new_id(added.path, ids);
    ids[added.id] = added.path;
    ojson record = ojson::object();
    for (const auto& [id, at] : ids) record[id] = at;
    // Recorded before relay.json names it: an id in use is always on record.
    if (auto saved = save_small_file(folder / kIdsFile, record.dump(2) + "\n", 0600); !saved) return saved.failure();
  }
  edit->projects.push_back(added);
  if (auto saved = edit->save(folder); !saved) return saved.failure();
  return added;
}

Result<Project> remove_project(const fs::path& folder, const std::string& name_or_id) {
  auto edit = edit_projects(folder);
  if (!edit) return edit.failure();
  std::vector<Project>* projects = &edit->projects;
  // Names are searched before ids, so if one project's name equals another's id, the one with that
  // name is removed.
  auto match = std::find_if(projects->begin(), projects->end(), [&](const Project& p) { return p.name == name_or_id; });
  if (match == projects->end()) {
    match = std::find_if(projects->begin(), projects->end(), [&](const Project& p) { return p.id == name_or_id; });
  }
  if (match == projects->end()) {
    return invalid("There is no project '" + name_or_id + "'. Projects: " +
                   (projects->empty() ? std::string("none") : project_names(*projects)) + ".");
  }
  // Copied before erase, which destroys the entry or overwrites it with the next one. The id
  // record is left alone, so the id stays reserved for this folder.
  Project removed = *match;
  projects->erase(match);
  if (auto saved = edit->save(folder); !saved) return saved.failure();
  return removed;
}

bool projects_ever_added(const fs::path& folder) { return !read_ids(folder).empty(); }

std::string project_names(const std::vector<Project>& projects) {
  std::string out;
  for (const auto& p : projects) out += (out.empty() ? "" : ", ") + p.name;
  return out;
}

ProjectFolder folder_for_conversation(const std::vector<Project>& projects, const std::optional<std::string>& id,
                                      const std::string& working_dir) {
  // Without an id the working folder is used, even when there are projects.
  if (!id) return {working_dir, std::nullopt};
  for (const auto& p : projects) {
    if (p.id != *id) continue;
    std::error_code ec;
    // With the error code passed in, a failed check does not throw; it gives false and so ends in
    // the refusal.
    if (!fs::is_directory(p.path, ec)) {
      return {{}, "The folder of project '" + p.name + "' no longer exists on this computer."};
    }
    return {p.path, std::nullopt};
  }
  // With no projects, only the last part of the working folder's path is named, so the answer does
  // not reveal the full path.
  const std::string names =
      projects.empty() ? fs::path(working_dir).filename().string() : project_names(projects);
  return {{}, "This computer has no project '" + *id + "'. Its projects: " + names + "."};
}

}  // namespace farwick
