#pragma once

namespace farwick {

// The whole program: start-up on the main thread, then a front end until the user quits.
int run(int argc, char** argv);

}  // namespace farwick
