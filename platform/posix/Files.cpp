// SPDX-License-Identifier: MIT
#include "platform/Files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

namespace platform {
namespace {

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool fail(std::string& error) {
    error = std::strerror(errno);
    return false;
}

mode_t currentUmask() {
    mode_t m = umask(0);
    umask(m);
    return m;
}

// How many links a dangling chain may have before it counts as a loop, as
// the kernel's own limit for a path.
constexpr int maxLinkHops = 40;

// Where a chain of links that ends nowhere would have its file: the last
// name of the chain. The path itself when it is no link.
std::optional<std::string> danglingTarget(const std::string& path) {
    std::filesystem::path at = path;
    for (int hop = 0; hop < maxLinkHops; ++hop) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(at, ec))) return at.string();
        std::filesystem::path next = std::filesystem::read_symlink(at, ec);
        if (ec) {
            errno = ec.value();
            return std::nullopt;
        }
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    errno = ELOOP;
    return std::nullopt;
}

bool replaceFile(const std::string& path, std::string_view data, std::string& error, bool mayWait) {
    std::string target = path;
    struct stat st{};
    bool exists = ::stat(path.c_str(), &st) == 0;
    // Anything but a missing name (a loop of links, a parent that cannot be
    // searched) is the answer: a loop must not be replaced by a file.
    if (!exists && errno != ENOENT) return fail(error);
    if (!exists) {
        // A link whose file is not there yet: make that file, keep the link.
        std::optional<std::string> end = danglingTarget(path);
        if (!end) return fail(error);
        target = *end;
    }
    if (exists && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return fail(error);
    }
    if (exists && !S_ISREG(st.st_mode)) {
        // A terminal, a pipe, a device: nothing to rename over.
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (mayWait ? 0 : O_NONBLOCK));
        if (fd < 0) return fail(error);
        bool ok = writeAll(fd, data);
        int saved = errno;
        ::close(fd);
        errno = saved;
        return ok || fail(error);
    }
    if (exists) {
        // Through a symbolic link, replace the file it names, not the link.
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved)) target = resolved;
    }
    std::string temp = target + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return fail(error);
    // mkstemp makes 0600; the file gets what a plain create would give it,
    // or keeps the mode of the file it replaces.
    ::fchmod(fd, exists ? (st.st_mode & 07777) : (0666 & ~currentUmask()));
    bool ok = writeAll(fd, data) && ::fsync(fd) == 0;
    int saved = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        errno = saved;
        return fail(error);
    }
    return true;
}

}  // namespace

NewFile createNewFile(const std::string& path, std::string_view data, unsigned mode, std::string& error) {
    // O_EXCL fails on any name that is taken, a dangling link included, so
    // nothing earlier is overwritten and no link is followed.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
    if (fd < 0) {
        bool taken = errno == EEXIST;
        fail(error);
        return taken ? NewFile::nameTaken : NewFile::failed;
    }
    // The umask narrowed the mode at open: the copy gets the original's.
    bool ok = ::fchmod(fd, mode & 07777) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
    int saved = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        ::unlink(path.c_str());
        errno = saved;
        fail(error);
        return NewFile::failed;
    }
    return NewFile::made;
}

bool writeFile(const std::string& path, std::string_view data, std::string& error) {
    return replaceFile(path, data, error, true);
}

bool writeFileWithoutWaiting(const std::string& path, std::string_view data, std::string& error) {
    return replaceFile(path, data, error, false);
}

bool createDirectories(const std::string& path, std::string& error) {
    // The forms with an error code only: a parent that cannot be searched,
    // a loop of links or a name too long is an answer here, and the forms
    // without one throw it.
    std::error_code made, found;
    std::filesystem::create_directories(path, made);
    if (std::filesystem::is_directory(path, found)) return true;
    std::error_code why = made ? made : found;
    error = why ? why.message() : std::strerror(ENOTDIR);
    return false;
}

}  // namespace platform
