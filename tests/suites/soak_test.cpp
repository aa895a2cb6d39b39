// SPDX-License-Identifier: MIT
// Two hundred one-second cleanings in one process, each started from the
// tray menu over D-Bus: nothing it holds may grow.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop_client.hpp"

namespace {

namespace fs = std::filesystem;

// The count includes the first, warming-up cleaning, which runs whatever the variable says. A
// value that is no number becomes 0, and the count of started cleanings at the end then fails with
// 1 against 0.
const int cleanings = std::getenv("KIVORA_SOAK_CLEANINGS") ? std::atoi(std::getenv("KIVORA_SOAK_CLEANINGS")) : 200;

int openFiles(pid_t pid) {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) n += !e.path().empty();
    return n;
}

// The file is read word by word until the key; the next word is the number, in KiB. Without such a
// key the result is -1.
long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "VmRSS:") {
            in >> value;
            return value;
        }
    }
    return -1;
}

// Counts the descendants and not w itself: a window with two children, one of which has three of
// its own, gives 5. Each level's list belongs to the caller and is freed here.
int windows(Display* dpy, Window w) {
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return 0;
    int total = static_cast<int>(n);
    for (unsigned i = 0; i < n; ++i) total += windows(dpy, children[i]);
    if (children) XFree(children);
    return total;
}

// Counts the windows of every client on the display, not just Kivora's, so both measurements need
// the rest of the desktop to be unchanged.
int xWindows() {
    Display* dpy = XOpenDisplay(nullptr);
    int n = windows(dpy, DefaultRootWindow(dpy));
    XCloseDisplay(dpy);
    return n;
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

TEST(Soak, TwoHundredCleaningsLeaveNothingBehind) {
    fs::path dir = fs::temp_directory_path() / ("kivora-soak-" + std::to_string(getpid()));
    fs::create_directories(dir);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    writePreferences("[Kivora]\nautoStart=false\nduration=1\n");
    KivoraProcess kivora;
    std::optional<TrayMenu> menu = TrayMenu::await(kivora.pid(), 10);
    ASSERT_TRUE(menu) << kivora.log();

    // The log is cumulative, so n is the total of releases so far, not one per call. Waiting for
    // the curtains to go as well keeps the next click, and the measurements, from meeting a
    // cleaning that is still closing.
    auto clean = [&](int n) {
        ASSERT_TRUE(menu->click("始める"));
        ASSERT_TRUE(eventually([&] { return count(kivora.log(), "Kivora: 解除（時間）") == n; }, 10)) << n << "\n" << kivora.log();
        ASSERT_TRUE(eventually([] { return kivoraCurtains().empty(); }, 5));
    };
    // The first cleaning makes what lives for good (fonts, caches).
    clean(1);
    usleep(300000);
    int files0 = openFiles(kivora.pid()), windows0 = xWindows();
    long rss0 = rssKiB(kivora.pid());
    for (int i = 2; i <= cleanings; ++i) {
        clean(i);
        // A failed ASSERT inside the lambda returns from the lambda only; without this the loop
        // would go on through all remaining cleanings.
        if (HasFatalFailure()) return;
    }
    usleep(300000);
    int files1 = openFiles(kivora.pid()), windows1 = xWindows();
    long rss1 = rssKiB(kivora.pid());
    std::printf("after %d cleanings: fds %d -> %d, X windows %d -> %d, RSS %ld -> %ld KiB\n", cleanings, files0, files1,
                windows0, windows1, rss0, rss1);
    EXPECT_EQ(files1, files0);
    EXPECT_EQ(windows1, windows0);
#ifndef KIVORA_SANITIZED
    // AddressSanitizer keeps freed memory in quarantine: RSS says nothing there.
    EXPECT_LE(rss1, rss0 + 1024) << "RSS grew by more than the allocator's slack";
#endif
    // One start for each click: a click that started two cleanings, or none, shows here.
    EXPECT_EQ(count(kivora.log(), "Kivora: 開始 1秒"), cleanings);
    EXPECT_FALSE(cursorIsBlank());
    EXPECT_TRUE(kivora.running());
    fs::remove_all(dir);
}

}  // namespace
