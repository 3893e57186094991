#include "updates/package_owned.hpp"

#include <fstream>
#include <string>
#include <system_error>

namespace farwick {

bool installed_by_package(const std::filesystem::path& install_path, const std::filesystem::path& marker) {
  std::error_code ec;
  const auto status = std::filesystem::status(marker, ec);
  if (!std::filesystem::exists(status)) return false;  // also a path through a non-folder
  if (!std::filesystem::is_regular_file(status)) return true;
  std::ifstream in(marker);
  if (!in) return true;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() != '/') continue;
    if (std::filesystem::equivalent(line, install_path, ec) && !ec) return true;
  }
  return !in.eof();  // a read error part way is no proof of a plain install
}

}  // namespace farwick
