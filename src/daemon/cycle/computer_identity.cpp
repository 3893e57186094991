#include "daemon/cycle/computer_identity.hpp"

#include <unistd.h>

#include <climits>
#include <mutex>
#include <optional>

#include "platform/text.hpp"
#include "state/installation_id.hpp"
#include "state/paths.hpp"

namespace farwick {

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "unknown";
  return utf8_lossy(buf);
}

Result<ComputerIdentity> this_computer() {
  static std::mutex mu;
  static std::optional<ComputerIdentity> known;
  std::lock_guard lock(mu);
  if (known) return *known;
  auto folder = settings_folder();
  if (!folder) return Error{"the settings folder is unknown (no home folder)", ErrorKind::Io};
  auto id = installation_id(*folder);
  if (!id) return id.failure();
  known = ComputerIdentity{std::move(id.value()), host_name()};
  return *known;
}

}  // namespace farwick
