// SPDX-License-Identifier: MIT
// libFuzzer: the number rules never crash and always agree with the
// standard conversions.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "number_oracle.hpp"
#include "x86_64/Main.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string s(reinterpret_cast<const char*>(data), size);
    if (Main::integerArg(s) != integerOracle(s)) std::abort();
    if (!sameDouble(Main::doubleArg(s), doubleOracle(s))) std::abort();
    return 0;
}
