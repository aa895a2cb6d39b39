// SPDX-License-Identifier: MIT
// The user's preferences: $XDG_CONFIG_HOME/kivora/kivora.conf, group
// [Kivora], read afresh on every use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

class UserDefaults {
public:
    static UserDefaults standard() { return UserDefaults(); }

    // 0 when the key is absent or not an integer.
    int64_t integerForKey(const std::string& key) const;
    // Absent when the key is absent or not a boolean.
    std::optional<bool> booleanForKey(const std::string& key) const;

    // Each write replaces the file atomically and keeps every other key,
    // group and comment, the file's mode, and a symbolic link as a link (its
    // target is written). A file that cannot be parsed is first kept aside
    // under the first free name of kivora.conf.bad, .bad.1, .bad.2, ...;
    // one that cannot be read is left alone and the write fails. False when
    // the value was not stored.
    bool setInteger(int64_t value, const std::string& key);
    bool setBool(bool value, const std::string& key);
    // The same, and when the value was not stored, why: the file or folder
    // and the reason, in one line.
    bool setInteger(int64_t value, const std::string& key, std::string& why);
    bool setBool(bool value, const std::string& key, std::string& why);

    // Where the file is, from the environment as it is now.
    static std::string path();
};

}  // namespace platform
