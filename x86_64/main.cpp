// SPDX-License-Identifier: MIT
#include "Main.hpp"

// Hands the command line unchanged to Main::run, whose return value becomes the exit status.
int main(int argc, char** argv) { return Main::run(argc, argv); }
