// farwick-remote from arguments to exit code.
#pragma once

namespace farwick::remote {

int run_remote(int argc, char** argv);

}  // namespace farwick::remote
