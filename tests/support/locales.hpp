// SPDX-License-Identifier: MIT
// Locales made for one test in a folder of its own (localedef into it, read
// through LOCPATH): nothing is added to the machine's.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

class Locales {
public:
    // Makes each "lang_COUNTRY.CHARSET" (for example "ja_JP.EUC-JP") that
    // localedef can make from the machine's locale sources.
    explicit Locales(const std::vector<std::string>& names);
    ~Locales();
    Locales(const Locales&) = delete;
    Locales& operator=(const Locales&) = delete;

    bool has(const std::string& name) const;
    // What to put before a command so that it runs in that locale:
    // "env LOCPATH=… LC_ALL=name" (and LANGUAGE, when given).
    std::string env(const std::string& name, const std::string& language = "") const;
    // The same as NAME=value settings, for a process started directly.
    std::vector<std::string> variables(const std::string& name) const;
    // Why a locale could not be made, for a skip.
    const std::string& why() const { return why_; }

private:
    std::filesystem::path dir_;
    std::vector<std::string> made_;
    std::string why_;
};
