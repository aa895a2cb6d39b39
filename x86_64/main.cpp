// SPDX-License-Identifier: MIT
#include "x86_64/Main.hpp"

int main(int argc, char** argv) { return Main::run(argc, argv); }
