// The executables a plain-executable release may carry side by side.
#pragma once

#include <array>
#include <string_view>

namespace farwick {

// The program that starts the others: `farwick` execs `farwick-tray` found beside it.
inline constexpr std::string_view kLauncherProgram = "farwick";

// In the order an update puts them in place, the launcher last: an install cut short then leaves
// an older launcher beside newer programs, and a newer program accepts what an older launcher
// hands it (the same command line).
inline constexpr std::array<std::string_view, 3> kReleasePrograms = {"farwick-remote", "farwick-tray",
                                                                     kLauncherProgram};

}  // namespace farwick
