// `farwick logout` on the terminal: forgets the saved session (session.json) and this computer's
// end-to-end key (e2e-key.json), asking first when there is a key, since it may exist nowhere else.
#pragma once

#include <string>
#include <vector>

namespace farwick {

// The exit status: 0 signed out, 1 the person said no or a file stayed (the reason on stderr),
// 2 a usage mistake (a key to remove with no terminal to ask on and no --yes).
int run_logout_command(const std::vector<std::string>& args);

}  // namespace farwick
