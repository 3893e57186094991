// What the updater needs to know about the platform it runs on.
#pragma once

#include <filesystem>
#include <string>

namespace farwick::update_platform {

// The platform's word in release manifests and endpoint addresses.
std::string target();

// The file the running program was started from; empty when it cannot be told.
std::filesystem::path running_executable();

}  // namespace farwick::update_platform
