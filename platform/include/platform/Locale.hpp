// SPDX-License-Identifier: MIT
// Number conversion independent of the user's locale.
#pragma once

namespace platform {

// strtod as in the "C" locale: "." is the decimal point whatever LC_NUMERIC
// says; hexadecimal, "inf" and "nan" forms and a leading "+" as strtod reads
// them.
double strtodC(const char* text, char** end);

}  // namespace platform
