// SPDX-License-Identifier: MIT
#include "platform/Locale.hpp"

#include <locale.h>
#include <stdlib.h>

namespace platform {

// Parses in a "C" locale made once, so the session's locale cannot change the decimal point.
double strtodC(const char* text, char** end) {
    static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return strtod_l(text, end, c);
}

}  // namespace platform
