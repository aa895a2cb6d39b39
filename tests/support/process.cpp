// SPDX-License-Identifier: MIT
#include "process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

// Runs the program under test through the shell and collects its exit status and both outputs.
// kivora sends the outputs to temporary files, reads them back and removes them.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Outcome kivora(const std::vector<std::string>& args, const std::string& envPrefix) {
    auto quote = [](const std::string& a) {
        std::string q = "'";
        // A quote inside an argument closes the string, adds an escaped quote and opens it again.
        // envPrefix is left unquoted, so the shell splits it into words.
        for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    };
    std::string cmd = envPrefix + " " + quote(KIVORA_BINARY);
    for (const std::string& a : args) cmd += " " + quote(a);
    static int serial = 0;
    // The pid separates test processes, the serial number separates runs within one.
    std::string base = (fs::temp_directory_path() / ("kivora-run-" + std::to_string(getpid()) + "-" + std::to_string(serial++))).string();
    cmd += " >" + base + ".out 2>" + base + ".err </dev/null";
    Outcome r;
    int raw = std::system(cmd.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = readFile(base + ".out");
    r.err = readFile(base + ".err");
    fs::remove(base + ".out");
    fs::remove(base + ".err");
    return r;
}
