/*
 * Hands the arguments to run_remote and returns its exit code.
 */
#include "remote/remote_app.hpp"

int main(int argc, char** argv) { return farwick::remote::run_remote(argc, argv); }
