// SPDX-License-Identifier: MIT
#include "platform/Defaults.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/Files.hpp"

namespace platform {
namespace {

constexpr const char* group = "Kivora";
// A preference file larger than this is no file a person wrote for us; it is
// read as absent rather than loaded.
constexpr goffset maxFileBytes = 1 << 20;

std::string directory() {
    return std::string(g_get_user_config_dir()) + "/kivora";
}

enum class Load { ok, missing, unparsable, unreadable };

// What an editor may put before the first line (Windows' Notepad does):
// the key-file parser would take it for part of the group's line.
constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

Load load(GKeyFile* file, const std::string& path) {
    GStatBuf st;
    if (g_stat(path.c_str(), &st) != 0) return errno == ENOENT ? Load::missing : Load::unreadable;
    if (!S_ISREG(st.st_mode) || st.st_size > maxFileBytes) return Load::unreadable;
    gchar* content = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (!g_file_get_contents(path.c_str(), &content, &length, &error)) {
        Load result = error->code == G_FILE_ERROR_NOENT ? Load::missing : Load::unreadable;
        g_error_free(error);
        return result;
    }
    std::string_view text(content, length);
    if (text.starts_with(byteOrderMark)) text.remove_prefix(byteOrderMark.size());
    bool ok = g_key_file_load_from_data(file, text.data(), text.size(),
                                        static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
                                        &error);
    g_free(content);
    if (ok) return Load::ok;
    g_error_free(error);
    return Load::unparsable;
}

// A store whose mode says it is not to be written (0444, say), or that this
// user may not write, is left as it is: renaming a new file over it would
// write it all the same.
bool readOnly(const std::string& path) {
    GStatBuf st;
    if (g_stat(path.c_str(), &st) != 0) return false;
    return !(st.st_mode & S_IWUSR) || g_access(path.c_str(), W_OK) != 0;
}

// Kept files beside one store, at most: past that a write gives up rather
// than look further for a free name.
constexpr int maxKeptFiles = 1000;

// Keeps what a person wrote, which we cannot parse, under the first free
// name of kivora.conf.bad, kivora.conf.bad.1, kivora.conf.bad.2, ... beside
// the store (beside the link, for a linked store: the content is the
// target's), with the store's mode, never over an earlier kept file.
bool keepAside(const std::string& path, std::string& why) {
    gchar* content = nullptr;
    gsize length = 0;
    GStatBuf st;
    if (g_stat(path.c_str(), &st) != 0 || !g_file_get_contents(path.c_str(), &content, &length, nullptr)) {
        why = "cannot keep " + path + " aside: it cannot be read";
        return false;
    }
    std::string data(content, length);
    g_free(content);
    std::string error;
    for (int i = 0; i < maxKeptFiles; ++i) {
        std::string kept = path + ".bad" + (i == 0 ? "" : "." + std::to_string(i));
        switch (createNewFile(kept, data, st.st_mode & 07777, error)) {
        case NewFile::made: return true;
        case NewFile::nameTaken: continue;
        case NewFile::failed:
            why = "cannot keep " + path + " aside as " + kept + ": " + error;
            return false;
        }
    }
    why = "cannot keep " + path + " aside: " + path + ".bad to .bad." + std::to_string(maxKeptFiles - 1) +
          " are all taken";
    return false;
}

template <typename Set>
bool write(const std::string& key, Set set, std::string& why) {
    std::string dir = directory(), path = UserDefaults::path();
    GKeyFile* file = g_key_file_new();
    Load state = load(file, path);
    if (state == Load::unreadable) {
        why = "cannot read " + path;
        g_key_file_free(file);
        return false;
    }
    if (state != Load::missing && readOnly(path)) {
        why = "cannot write " + path + ": it is read-only";
        g_key_file_free(file);
        return false;
    }
    if (state == Load::unparsable) {
        // Whatever the person wrote stays, beside the new file.
        if (!keepAside(path, why)) {
            g_key_file_free(file);
            return false;
        }
        g_key_file_free(file);
        file = g_key_file_new();
    }
    set(file, key.c_str());
    // Its own reason: the write below would only find the folder missing.
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
        why = "cannot make the folder " + dir + ": " + g_strerror(errno);
        g_key_file_free(file);
        return false;
    }
    gsize length = 0;
    gchar* text = g_key_file_to_data(file, &length, nullptr);
    g_key_file_free(file);
    // Not g_key_file_save_to_file, which would replace a link with a plain
    // file and give a 0600 file the default mode: the file is written
    // through a link, whole, and keeps its mode.
    std::string error;
    bool ok = writeFile(path, std::string_view(text, length), error);
    g_free(text);
    if (!ok) why = "cannot write " + path + ": " + error;
    return ok;
}

// Every write that did not store its value says why on standard error too.
bool said(bool stored, const std::string& why) {
    if (!stored) std::fprintf(stderr, "kivora: %s; the preference is not stored\n", why.c_str());
    return stored;
}

}  // namespace

std::string UserDefaults::path() { return directory() + "/kivora.conf"; }

int64_t UserDefaults::integerForKey(const std::string& key) const {
    GKeyFile* file = g_key_file_new();
    int64_t value = 0;
    if (load(file, path()) == Load::ok) {
        // Strictly an integer in range: an overflowing value is no integer,
        // not the largest one. White space after it is allowed, as the
        // key file's own integers allow it (g_key_file_get_integer).
        if (gchar* text = g_key_file_get_value(file, group, key.c_str(), nullptr)) {
            g_strchomp(text);
            gint64 v = 0;
            if (g_ascii_string_to_signed(text, 10, G_MININT64, G_MAXINT64, &v, nullptr)) value = v;
            g_free(text);
        }
    }
    g_key_file_free(file);
    return value;
}

std::optional<bool> UserDefaults::booleanForKey(const std::string& key) const {
    GKeyFile* file = g_key_file_new();
    std::optional<bool> value;
    if (load(file, path()) == Load::ok) {
        GError* error = nullptr;
        gboolean v = g_key_file_get_boolean(file, group, key.c_str(), &error);
        if (error) {
            g_error_free(error);
        } else {
            value = v != FALSE;
        }
    }
    g_key_file_free(file);
    return value;
}

bool UserDefaults::setInteger(int64_t value, const std::string& key) {
    std::string why;
    return setInteger(value, key, why);
}

bool UserDefaults::setBool(bool value, const std::string& key) {
    std::string why;
    return setBool(value, key, why);
}

bool UserDefaults::setInteger(int64_t value, const std::string& key, std::string& why) {
    return said(write(key, [value](GKeyFile* f, const char* k) { g_key_file_set_int64(f, group, k, value); }, why), why);
}

bool UserDefaults::setBool(bool value, const std::string& key, std::string& why) {
    return said(write(key, [value](GKeyFile* f, const char* k) { g_key_file_set_boolean(f, group, k, value); }, why), why);
}

}  // namespace platform
