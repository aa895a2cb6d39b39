// SPDX-License-Identifier: MIT
#include "locales.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

// Builds locales in a temporary folder with localedef and gives the settings that make a program
// use them. The constructor sorts the names into made_ or why_, so callers ask has before they use
// env or variables. The destructor removes the folder, so commands must finish before then.
Locales::Locales(const std::vector<std::string>& names) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kivora-locales.XXXXXX").string();
    if (!mkdtemp(pattern.data())) return;
    dir_ = pattern;
    for (const std::string& name : names) {
        size_t dot = name.find('.');
        // "ja_JP.EUC-JP" splits into the source ja_JP and the charmap EUC-JP.
        std::string source = name.substr(0, dot), charmap = dot == std::string::npos ? "UTF-8" : name.substr(dot + 1);
        std::string cmd = "localedef -i " + source + " -f " + charmap + " '" + (dir_ / name).string() + "' >/dev/null 2>&1";
        // localedef warns, and exits 1, over details of some sources that
        // leave the locale whole: it is judged by what it wrote.
        (void)std::system(cmd.c_str());
        if (std::filesystem::exists(dir_ / name / "LC_MESSAGES")) {
            made_.push_back(name);
        } else {
            why_ += (why_.empty() ? "" : "; ") + ("localedef cannot make " + name);
        }
    }
}

Locales::~Locales() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

bool Locales::has(const std::string& name) const { return std::find(made_.begin(), made_.end(), name) != made_.end(); }

std::string Locales::env(const std::string& name, const std::string& language) const {
    // The inherited variables are cleared first, so that LANGUAGE cannot choose other
    // translations.
    std::string e = "env -u LC_ALL -u LANG -u LANGUAGE LOCPATH='" + dir_.string() + "' LC_ALL=" + name;
    if (!language.empty()) e += " LANGUAGE=" + language;
    return e;
}

std::vector<std::string> Locales::variables(const std::string& name) const {
    // A name without "=" makes glibc's putenv remove that variable.
    return {"LANG", "LANGUAGE", "LOCPATH=" + dir_.string(), "LC_ALL=" + name};
}
