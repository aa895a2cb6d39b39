// SPDX-License-Identifier: MIT
// Kivora's X error policy on a real X server: its own connections log what
// nobody expected and count what a stretch expects; the toolkit's
// connection keeps the handlers GDK installed; a connection of its own that
// the server ends ends the process.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/x11/Display.hpp"
#include "platform/x11/Errors.hpp"

namespace {

// A window id no client has made: every request on it fails with BadWindow.
constexpr Window noSuchWindow = 0x7FFFFFF;

class XErrors : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        gdkHandler = XSetErrorHandler(nullptr);
        XSetErrorHandler(gdkHandler);
    }
    static inline XErrorHandler gdkHandler = nullptr;
    static Display* toolkit() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }
};

TEST_F(XErrors, AnUnexpectedErrorOnAConnectionOfOurOwnIsLoggedAndTheProcessGoesOn) {
    Display* own = platform::x11::openDisplay();
    ASSERT_TRUE(own);
    testing::internal::CaptureStderr();
    XMapWindow(own, noSuchWindow);
    XSync(own, False);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("kivora: 自分の接続で X のエラー: BadWindow"), std::string::npos) << said;
    EXPECT_NE(said.find("要求 8.0"), std::string::npos) << "X_MapWindow is request 8: " << said;
    platform::x11::closeDisplay(own);
}

TEST_F(XErrors, AnExpectedErrorIsCountedAndNotLogged) {
    Display* own = platform::x11::openDisplay();
    ASSERT_TRUE(own);
    XSync(own, False);
    testing::internal::CaptureStderr();
    int errors = -1;
    {
        platform::x11::ExpectErrors expected(own);
        XMapWindow(own, noSuchWindow);
        XUnmapWindow(own, noSuchWindow);
        errors = expected.end();
    }
    {
        platform::x11::ExpectErrors none(own);
        XNoOp(own);
        EXPECT_EQ(none.end(), 0) << "a new stretch counts afresh";
    }
    EXPECT_EQ(errors, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // After the stretch an error is unexpected again.
    testing::internal::CaptureStderr();
    XMapWindow(own, noSuchWindow);
    XSync(own, False);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("BadWindow"), std::string::npos);
    platform::x11::closeDisplay(own);
}

// Another client's connection in this process (not ours, not the toolkit's)
// still reaches the handler that was there before ours.
TEST_F(XErrors, AnyOtherConnectionKeepsTheHandlerThatWasThere) {
    static int seen = 0;
    XErrorHandler theirs = +[](Display*, XErrorEvent*) -> int {
        ++seen;
        return 0;
    };
    XErrorHandler before = XSetErrorHandler(theirs);
    Display* own = platform::x11::openDisplay();
    ASSERT_TRUE(own);
    Display* other = XOpenDisplay(nullptr);
    ASSERT_TRUE(other);
    XMapWindow(other, noSuchWindow);
    XSync(other, False);
    EXPECT_EQ(seen, 1);
    testing::internal::CaptureStderr();
    XMapWindow(own, noSuchWindow);
    XSync(own, False);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen, 1) << "our connection's error went to theirs";
    XCloseDisplay(other);
    platform::x11::closeDisplay(own);
    // GDK's back, as it was before this test: the next connection of ours
    // puts the policy over it again.
    (void)before;
    XSetErrorHandler(gdkHandler);
}

struct Ended {
    int status = -1;
    std::string said;
};

// Runs `body` in a child with the toolkit initialised; its exit status and
// what it printed (GDK's debug lines go to standard output).
template <typename F>
Ended inChild(F body) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {};
    pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[1], STDERR_FILENO);
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        body();
        _exit(99);
    }
    close(pipeFds[1]);
    std::string said;
    char buffer[512];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) said.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, said};
}

// Ends the client that owns `resource`, as the guard does.
void killClientOf(XID resource) {
    Display* killer = XOpenDisplay(nullptr);
    XKillClient(killer, resource);
    XSync(killer, False);
    XCloseDisplay(killer);
}

// An error on the toolkit's connection that GDK did not trap is GDK's to
// report: it warns and ends the program, as it always did.
TEST_F(XErrors, TheToolkitsConnectionKeepsTheToolkitsHandler) {
    Ended ended = inChild([] {
        Display* own = platform::x11::openDisplay();  // our handlers go in over GDK's
        if (!own) _exit(98);
        XMapWindow(toolkit(), noSuchWindow);
        XSync(toolkit(), False);
        _exit(0);
    });
    EXPECT_EQ(ended.status, 1) << ended.said;
    EXPECT_NE(ended.said.find("received an X Window System error"), std::string::npos) << ended.said;
    EXPECT_EQ(ended.said.find("kivora: X error"), std::string::npos) << ended.said;
}

TEST_F(XErrors, AConnectionOfOurOwnThatTheServerEndsEndsTheProcess) {
    Ended ended = inChild([] {
        Display* own = platform::x11::openDisplay();
        if (!own) _exit(98);
        Pixmap p = XCreatePixmap(own, DefaultRootWindow(own), 1, 1, 1);
        XSync(own, False);
        killClientOf(p);
        XSync(own, False);  // meets the closed connection
        for (;;) pause();   // never reached: not a spin, and not a hang
    });
    EXPECT_EQ(ended.status, 1) << ended.said;
    EXPECT_NE(ended.said.find("kivora: X サーバーとの接続が切れました"), std::string::npos) << ended.said;
}

TEST_F(XErrors, TheToolkitsConnectionEndedGoesToTheToolkitsHandler) {
    Ended ended = inChild([] {
        Display* own = platform::x11::openDisplay();  // our handlers in place
        if (!own) _exit(98);
        // GDK says so at its debug level.
        setenv("G_MESSAGES_DEBUG", "Gdk", 1);
        Display* dpy = toolkit();
        killClientOf(gdk_x11_window_get_xid(gdk_display_get_default_group(gdk_display_get_default())));
        XSync(dpy, False);
        for (;;) pause();
    });
    EXPECT_EQ(ended.status, 1) << ended.said;
    EXPECT_EQ(ended.said.find("kivora: lost"), std::string::npos) << ended.said;
    EXPECT_NE(ended.said.find("Gdk-DEBUG"), std::string::npos) << "GDK's own handler said it: " << ended.said;
    EXPECT_NE(ended.said.find("Fatal IO error"), std::string::npos) << ended.said;
}

}  // namespace
