// SPDX-License-Identifier: MIT
// The catalogues through gettext, in a text domain of Kivora's own: the
// toolkit's texts stay in theirs.
#include "platform/Translation.hpp"

#include <libintl.h>
#include <limits.h>
#include <locale.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace platform {
namespace {

constexpr const char* domain = "kivora";
// The C locale reads the originals, whatever LANGUAGE says: scripts run
// with LC_ALL=C to read what they parse, and a C.UTF-8 session has chosen
// no language.
bool originals = true;

// Installed, the catalogues are in share/locale beside bin/; in a build
// tree, in its own locale/ beside the program (which always holds ja, the
// originals' own catalogue).
std::string catalogueDir() {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
    dir = dir.substr(0, dir.rfind('/'));
    std::string built = dir + "/locale";
    if (access((built + "/ja/LC_MESSAGES/kivora.mo").c_str(), R_OK) == 0) return built;
    return dir + "/../share/locale";
}

}  // namespace

void useTheSessionLanguage() {
    setlocale(LC_ALL, "");
    std::string messages = setlocale(LC_MESSAGES, nullptr) ? setlocale(LC_MESSAGES, nullptr) : "C";
    originals = messages == "C" || messages == "POSIX" || messages.rfind("C.", 0) == 0;
    bindtextdomain(domain, catalogueDir().c_str());
    // Whatever the locale's own character set: every text Kivora writes is
    // UTF-8, as its originals are.
    bind_textdomain_codeset(domain, "UTF-8");
}

const char* tr(const char* original) { return originals ? original : dgettext(domain, original); }

const char* trn(const char* original, int64_t n) {
    if (originals) return original;
    return dngettext(domain, original, original, static_cast<unsigned long>(n < 0 ? -n : n));
}

std::string catalogueLanguage() {
    if (originals) return "";
    // The catalogue's header, which gettext finds for the empty text, names
    // its language; none where no catalogue of the person's language is.
    const char* header = dgettext(domain, "");
    if (!header || !*header) return "";
    std::string h = header;
    const std::string key = "\nLanguage: ";
    size_t at = ("\n" + h).find(key);
    if (at == std::string::npos) return "";
    size_t begin = at + key.size() - 1, end = h.find('\n', begin);
    std::string language = h.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    // The originals' own catalogue is Japanese.
    return language == "ja" || language.rfind("ja_", 0) == 0 ? "" : language;
}

std::string format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int size = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (size > 0) {
        std::vector<char> buffer(static_cast<size_t>(size) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, again);
        text.assign(buffer.data(), static_cast<size_t>(size));
    }
    va_end(again);
    return text;
}

}  // namespace platform
