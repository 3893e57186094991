// The folders a computer offers its remote clients: relay.json's "projects", a list of
// {id, name, path}. A conversation names one by id and its prompts run in that folder. With none,
// the working folder is the one project, as before there were projects.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace farwick {

struct Project {
  std::string id;    // short, handed out once per folder and never to another one
  std::string name;  // what the remote clients show; unique on the computer
  std::string path;  // absolute; never leaves the computer
  bool operator==(const Project&) const = default;
};

// relay.json's projects in `folder`: empty when there is no file, no "projects" or it cannot be
// read (the reason is logged once per distinct reason, since the relay reads it before every
// prompt and beat).
std::vector<Project> load_projects(const std::filesystem::path& folder);

// Adds `path` (an existing folder; made absolute) named `name`, or the folder's own name. Its id
// is the one handed out to that folder before, else a new one no other folder ever had. Invalid,
// with a sentence to show, for a missing path, a file, a name taken or unusable, a folder that is
// a project already, or a relay.json that is not valid (left as it is). Io when a file cannot be
// written. relay.json's other fields are kept; the file is replaced atomically.
Result<Project> add_project(const std::filesystem::path& folder, const std::string& path,
                            const std::optional<std::string>& name);

// Removes the project named `name_or_id` (a name first, then an id). Invalid, listing the
// projects, when there is none such.
Result<Project> remove_project(const std::filesystem::path& folder, const std::string& name_or_id);

// Whether any folder was ever made a project here: a computer that never had one runs every
// conversation in its working folder without asking which project it names.
bool projects_ever_added(const std::filesystem::path& folder);

// The names, comma separated, for messages ("a, b").
std::string project_names(const std::vector<Project>& projects);

// The project a conversation runs in: `id` among `projects`; without an id, or with no projects
// at all and no id, the working folder. Error texts are the answers the remote client gets.
struct ProjectFolder {
  std::string folder;
  std::optional<std::string> refusal;  // the answer instead of a run
};
ProjectFolder folder_for_conversation(const std::vector<Project>& projects, const std::optional<std::string>& id,
                                      const std::string& working_dir);

}  // namespace farwick
