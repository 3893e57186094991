// Who this computer is to the branch: the installation's stable id (its settings folder's
// installation-id file) and the host name, as claims and presence records carry them.
#pragma once

#include <string>

#include "platform/result.hpp"

namespace farwick {

struct ComputerIdentity {
  std::string id;    // 32 lowercase hex digits
  std::string host;  // the host name, "unknown" when it cannot be read
};

// Read once and kept for the life of the process (the id never changes once made). Io when the
// settings folder is unknown or the id file cannot be made.
Result<ComputerIdentity> this_computer();

std::string host_name();

}  // namespace farwick
