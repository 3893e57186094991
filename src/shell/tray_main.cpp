// `farwick-tray`: the program with the desktop front end. `farwick` hands over to it by exec
// when there is a display; without one it still runs headless.
#include "lib/run.hpp"
#include "shell/desktop.hpp"

int main(int argc, char** argv) { return farwick::run(argc, argv, &farwick::run_desktop); }
