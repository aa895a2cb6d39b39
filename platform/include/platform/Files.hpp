// SPDX-License-Identifier: MIT
// Writing files whole, and making folders.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Replaces the file at path with data. A regular file, or a new one, is
// written beside itself and renamed over the path, so the path holds either
// its old content or all of the new, and keeps its mode; anything else (a
// terminal, a pipe) is written in place. Through a symbolic link, even one
// whose target is not there yet, the target is written and the link stays.
// On failure returns false and sets error to the system's reason.
bool writeFile(const std::string& path, std::string_view data, std::string& error);

// The same, but never waits: a pipe or FIFO without a reader, or one that
// is full, is a failure (ENXIO, EAGAIN) instead of a wait for a reader.
bool writeFileWithoutWaiting(const std::string& path, std::string_view data, std::string& error);

// Makes a new file at path holding data, with exactly the given mode, never
// replacing whatever has the name already (not even a link). On failure the
// half-made file is removed and error says why.
enum class NewFile { made, nameTaken, failed };
NewFile createNewFile(const std::string& path, std::string_view data, unsigned mode, std::string& error);

// Makes the folder and its missing parents; true when it exists afterwards.
bool createDirectories(const std::string& path, std::string& error);

}  // namespace platform
