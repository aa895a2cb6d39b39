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

Load load(GKeyFile* file, const std::string& path) {
    GStatBuf st;
    if (g_stat(path.c_str(), &st) != 0) return errno == ENOENT ? Load::missing : Load::unreadable;
    if (!S_ISREG(st.st_mode) || st.st_size > maxFileBytes) return Load::unreadable;
    GError* error = nullptr;
    bool ok = g_key_file_load_from_file(file, path.c_str(),
                                        static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
                                        &error);
    if (ok) return Load::ok;
    Load result = error->domain == G_KEY_FILE_ERROR ? Load::unparsable
                  : (error->domain == G_FILE_ERROR && error->code == G_FILE_ERROR_NOENT) ? Load::missing
                                                                                        : Load::unreadable;
    g_error_free(error);
    return result;
}

// Kept files beside one store, at most: past that a write gives up rather
// than look further for a free name.
constexpr int maxKeptFiles = 1000;

// Keeps what a person wrote, which we cannot parse, under the first free
// name of kivora.conf.bad, kivora.conf.bad.1, kivora.conf.bad.2, ... beside
// the store (beside the link, for a linked store: the content is the
// target's), with the store's mode, never over an earlier kept file.
bool keepAside(const std::string& path) {
    gchar* content = nullptr;
    gsize length = 0;
    GStatBuf st;
    if (g_stat(path.c_str(), &st) != 0 || !g_file_get_contents(path.c_str(), &content, &length, nullptr)) return false;
    std::string data(content, length);
    g_free(content);
    std::string error;
    for (int i = 0; i < maxKeptFiles; ++i) {
        std::string kept = path + ".bad" + (i == 0 ? "" : "." + std::to_string(i));
        switch (createNewFile(kept, data, st.st_mode & 07777, error)) {
        case NewFile::made: return true;
        case NewFile::nameTaken: continue;
        case NewFile::failed:
            std::fprintf(stderr, "kivora: cannot write %s: %s\n", kept.c_str(), error.c_str());
            return false;
        }
    }
    std::fprintf(stderr, "kivora: %s.bad to .bad.%d are all taken\n", path.c_str(), maxKeptFiles - 1);
    return false;
}

template <typename Set>
bool write(const std::string& key, Set set) {
    std::string dir = directory(), path = UserDefaults::path();
    GKeyFile* file = g_key_file_new();
    Load state = load(file, path);
    if (state == Load::unreadable) {
        std::fprintf(stderr, "kivora: cannot read %s; the preference is not stored\n", path.c_str());
        g_key_file_free(file);
        return false;
    }
    if (state == Load::unparsable) {
        // Whatever the person wrote stays, beside the new file.
        if (!keepAside(path)) {
            std::fprintf(stderr, "kivora: cannot keep %s aside; the preference is not stored\n", path.c_str());
            g_key_file_free(file);
            return false;
        }
        g_key_file_free(file);
        file = g_key_file_new();
    }
    set(file, key.c_str());
    g_mkdir_with_parents(dir.c_str(), 0700);
    gsize length = 0;
    gchar* text = g_key_file_to_data(file, &length, nullptr);
    g_key_file_free(file);
    // Not g_key_file_save_to_file, which would replace a link with a plain
    // file and give a 0600 file the default mode: the file is written
    // through a link, whole, and keeps its mode.
    std::string error;
    bool ok = writeFile(path, std::string_view(text, length), error);
    g_free(text);
    if (!ok) std::fprintf(stderr, "kivora: cannot write %s: %s\n", path.c_str(), error.c_str());
    return ok;
}

}  // namespace

std::string UserDefaults::path() { return directory() + "/kivora.conf"; }

int64_t UserDefaults::integerForKey(const std::string& key) const {
    GKeyFile* file = g_key_file_new();
    int64_t value = 0;
    if (load(file, path()) == Load::ok) {
        // Strictly an integer in range: an overflowing value is no integer,
        // not the largest one.
        if (gchar* text = g_key_file_get_value(file, group, key.c_str(), nullptr)) {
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
    return write(key, [value](GKeyFile* f, const char* k) { g_key_file_set_int64(f, group, k, value); });
}

bool UserDefaults::setBool(bool value, const std::string& key) {
    return write(key, [value](GKeyFile* f, const char* k) { g_key_file_set_boolean(f, group, k, value); });
}

}  // namespace platform
