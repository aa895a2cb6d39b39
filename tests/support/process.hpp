// SPDX-License-Identifier: MIT
// Runs the kivora binary as a person would, and collects what it printed.
#pragma once

#include <string>
#include <vector>

struct Outcome {
    int status = -1;  // exit status, or -1 when it did not exit
    std::string out;
    std::string err;
};

// envPrefix is put before the command as given (for example "env -u DISPLAY").
Outcome kivora(const std::vector<std::string>& args, const std::string& envPrefix = "");

// The whole content of a file, or empty.
std::string readFile(const std::string& path);
