// A node of the user's branch, as the keys that lead to it from the branch.
#pragma once

#include <string>
#include <vector>

namespace farwick {

// Keys from the branch down to a node; {} is the branch itself.
using DbPath = std::vector<std::string>;

}  // namespace farwick
