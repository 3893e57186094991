/*
 * Lists, adds and removes projects in the settings folder, one action per call.
 * run_projects_command picks the action from the first argument, checks the rest before anything
 * is changed, and hands the work to the project store. Usage mistakes go through usage() and give
 * 2, refusals from the store go through failed() and give 1.
 */
#include "lib/projects_command.hpp"

#include <algorithm>
#include <iostream>
#include <optional>

#include "platform/runtime.hpp"
#include "state/paths.hpp"
#include "state/projects.hpp"

namespace farwick {
namespace {

constexpr const char* kUsage =
    "Usage: farwick projects                          list the projects\n"
    "       farwick projects add PATH [--name NAME]   offer the folder PATH (named NAME, else by its own name)\n"
    "       farwick projects remove NAME              stop offering the project NAME (or its id)\n";

int usage(const std::string& problem) {
  std::cerr << "farwick projects: " << problem << "\n" << kUsage;
  return 2;
}

int failed(const Error& e) {
  std::cerr << "farwick projects: " << e.text << "\n";
  return 1;
}

void print_list(const std::vector<Project>& projects, const std::string& working_dir) {
  if (projects.empty()) {
    std::cout << "No projects: every conversation runs in the working folder"
              << (working_dir.empty() ? std::string(".") : " " + working_dir + ".") << "\n";
    return;
  }
  // The widths start at the lengths of the headings "ID" and "NAME", so the padding below cannot
  // go negative when the entries are shorter.
  std::size_t id_width = 2, name_width = 4;
  for (const auto& p : projects) {
    id_width = std::max(id_width, p.id.size());
    name_width = std::max(name_width, p.name.size());
  }
  auto row = [&](const std::string& id, const std::string& name, const std::string& path) {
    // Each column is filled to its width plus two: an id of 3 characters in a column of 5 gets 4
    // spaces. The path comes last and needs no padding.
    std::cout << id << std::string(id_width - id.size() + 2, ' ') << name << std::string(name_width - name.size() + 2, ' ')
              << path << "\n";
  };
  row("ID", "NAME", "FOLDER");
  for (const auto& p : projects) row(p.id, p.name, p.path);
}

}  // namespace

int run_projects_command(SharedState state, const std::vector<std::string>& args) {
  const auto folder = settings_folder();
  if (!folder) {
    std::cerr << "farwick projects: no home folder is known, so there is no relay.json\n";
    return 1;
  }
  if (args.empty()) {
    const AppConfig config = run_blocking<AppConfig>([&]() { return state->config.get(); });
    print_list(load_projects(*folder), config.working_dir);
    return 0;
  }
  if (args[0] == "--help" || args[0] == "-h") {
    std::cout << kUsage;
    return 0;
  }
  if (args[0] == "add") {
    std::optional<std::string> path, name;
    // PATH and --name may come in either order, and a repeated --name replaces the earlier one.
    // The word after --name is taken as it is, even when it begins with a dash.
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--name") {
        if (i + 1 >= args.size()) return usage("--name needs a name");
        name = args[++i];
      } else if (!path) {
        path = args[i];
      } else {
        return usage("unexpected argument '" + args[i] + "'");
      }
    }
    if (!path) return usage("name the folder to add");
    // `name` stays unset without --name, which leaves the naming to add_project.
    auto added = add_project(*folder, *path, name);
    if (!added) return failed(added.failure());
    std::cout << "Added project '" << added->name << "' (id " << added->id << "): " << added->path << "\n";
    return 0;
  }
  if (args[0] == "remove") {
    if (args.size() != 2) return usage(args.size() < 2 ? "name the project to remove" : "remove takes one name");
    auto removed = remove_project(*folder, args[1]);
    if (!removed) return failed(removed.failure());
    std::cout << "Removed project '" << removed->name << "'; its folder is left as it is.\n";
    return 0;
  }
  return usage("unknown command '" + args[0] + "'");
}

}  // namespace farwick
