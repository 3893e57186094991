#include "lib/run.hpp"

int main(int argc, char** argv) { return farwick::run(argc, argv); }
