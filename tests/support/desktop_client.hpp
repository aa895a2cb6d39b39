// SPDX-License-Identifier: MIT
// What the application tests need of the desktop: a kivora process to start
// and watch, its tray menu over D-Bus, and what the X server shows.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// A running kivora, its standard error collected in a file. A toolkit
// critical in its log fails the test.
class KivoraProcess {
public:
    // binary: the program to run, the build's kivora when empty.
    explicit KivoraProcess(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {},
                           const std::string& binary = "");
    ~KivoraProcess();

    pid_t pid() const { return pid_; }
    std::string log() const;
    // Waits until the log holds the text; false after `seconds`.
    bool awaitLog(const std::string& text, double seconds) const;
    // Waits for the process to end; its exit status, or -1 (killed, or still
    // running after `seconds`).
    int wait(double seconds);
    bool running();
    void signal(int sig);
    // User and system time of the ended process.
    double cpuSeconds() const { return cpuSeconds_; }

private:
    pid_t pid_ = -1;
    std::string logPath_;
    bool ours_ = true;
    bool reaped_ = false;
    int status_ = -1;
    double cpuSeconds_ = 0;
};

// Waits until the process owns the application's name on the session bus:
// from then on a second launch hands over to it. False after `seconds`.
bool awaitInstance(pid_t pid, double seconds);

// Opens the running instance again, as a second launch does (its Activate
// on the session bus), without waiting for it to be handled: re-opens then
// arrive exactly as far apart as they were sent.
void reopen();

struct MenuEntry {
    int id = 0;
    std::string label;
    std::string type;  // "separator" or empty
    int toggleState = -1;
    std::string shortcut;  // e.g. "Control+q"
};

// The tray menu of a kivora process as the panel sees it, over DBusMenu.
class TrayMenu {
public:
    // Waits until the process's status item is registered with the watcher.
    static std::optional<TrayMenu> await(pid_t pid, double seconds);
    std::vector<MenuEntry> layout() const;
    bool click(const std::string& label) const;
    // A text property of the status notifier item itself (Title, ...).
    std::optional<std::string> itemProperty(const std::string& property) const;

private:
    std::string name_;
    std::string itemPath_;
    std::string path_;
};

// The key file as it is on disk now.
std::string preferencesPath();
void writePreferences(const std::string& text);
std::string readPreferences();

// X: the mapped override-redirect windows of kivora, as rectangles.
struct WindowRect {
    int x, y, w, h;
    bool operator==(const WindowRect& o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};
std::vector<WindowRect> kivoraCurtains();
// X: how many ordinary windows (dialogs) of kivora are mapped.
int kivoraDialogs();
// kivora's XEmbed tray icons, embedded in a tray or not.
int kivoraTrayIcons();
// The colour of one pixel of the root window, 0xRRGGBB.
unsigned long rootPixel(int x, int y);
// Whether the pointer shows the blank cursor of the grab.
bool cursorIsBlank();

// Polls a condition every 20 ms; false after `seconds`.
template <typename F>
bool eventually(F condition, double seconds);

bool sessionHasInhibit();

// Whether the process has a handler of its own for the signal: the tray
// installs its SIGTERM handler once it has launched, and a SIGTERM before
// that ends it the default way.
bool catchesSignal(pid_t pid, int sig);

#include "desktop_client_impl.hpp"
