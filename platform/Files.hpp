// Writing files whole, and making folders.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Replaces the file at path with data. A regular file, or a new one, is
// written beside itself and renamed over the path, so the path holds either
// its old content or all of the new; anything else (a terminal, a pipe) is
// written in place. On failure returns false and sets error to the system's
// reason.
bool writeFile(const std::string& path, std::string_view data, std::string& error);

// The same, but never waits: a pipe or FIFO without a reader, or one that
// is full, is a failure (ENXIO, EAGAIN) instead of a wait for a reader.
bool writeFileWithoutWaiting(const std::string& path, std::string_view data, std::string& error);

// Makes the folder and its missing parents; true when it exists afterwards.
bool createDirectories(const std::string& path, std::string& error);

}  // namespace platform
