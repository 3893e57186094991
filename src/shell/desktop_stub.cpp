#include "shell/desktop.hpp"

namespace farwick {

Result<int> run_desktop(DesktopLaunch) { return Error{"the desktop shell is not built"}; }

}  // namespace farwick
