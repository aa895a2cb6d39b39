// SPDX-License-Identifier: MIT
// The person's language. The texts in the program are its Japanese
// originals, which are also the keys of the catalogues under po/: where a
// catalogue of the person's language has a text, they read that instead.
// The C locale and every Japanese one read the originals.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Takes the language from the environment (LANGUAGE, LC_ALL, LC_MESSAGES,
// LANG) and finds the catalogues installed beside the program, or those of
// its build tree. Once, before the first text is looked up.
void useTheSessionLanguage();

// The text in the person's language; the original itself where no
// catalogue has it.
const char* tr(const char* original);

// The same for a text that says a count: the catalogue's form for n (the
// original has one form for every count: Japanese has no plural).
const char* trn(const char* original, int64_t n);

// The language of the catalogue the texts are read from ("en"); empty
// where they are the originals. Pages translated one a language (the help
// page) are chosen by it, so that they say what the program says.
std::string catalogueLanguage();

// Marks a text for the catalogues where it is only named, as a constant
// or a table's entry; tr() looks it up where it is said.
constexpr const char* N_(const char* original) { return original; }

// printf over a format that a catalogue may have reordered (%1$s, %2$s).
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace platform
