// The entry point.
#include <cstdio>
#include <string>
#include <vector>

namespace {
std::vector<std::string> args;
}

int main(int argc, char** argv) {
    args.assign(argv, argv + argc);
    std::fprintf(stderr, "kivora: the menu-bar application is not available yet\n");
    return 1;
}
