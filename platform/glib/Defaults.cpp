#include "platform/Defaults.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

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
        std::string bad = path + ".bad";
        if (g_rename(path.c_str(), bad.c_str()) != 0) {
            std::fprintf(stderr, "kivora: cannot keep %s aside; the preference is not stored\n", path.c_str());
            g_key_file_free(file);
            return false;
        }
        g_key_file_free(file);
        file = g_key_file_new();
    }
    set(file, key.c_str());
    g_mkdir_with_parents(dir.c_str(), 0700);
    GError* error = nullptr;
    // g_key_file_save_to_file writes a temporary file and renames it over.
    bool ok = g_key_file_save_to_file(file, path.c_str(), &error);
    if (!ok) {
        std::fprintf(stderr, "kivora: cannot write %s: %s\n", path.c_str(), error->message);
        g_error_free(error);
    }
    g_key_file_free(file);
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
