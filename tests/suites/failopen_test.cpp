// SPDX-License-Identifier: MIT
// A cleaning can never lock a person out: the watchdog, a kill, the X
// server's death, contention, and keys or buttons still down at the end.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <linux/input-event-codes.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>

#include "process.hpp"

#include "desktop_fixture.hpp"
#include "platform/Event.hpp"
#include "x11_client.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The steady clock does not follow changes of the system time, so the intervals checked below stay
// true.
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A fatal assertion ends only the function it stands in: when a post fails, the test is marked
// failed but the caller carries on.
void postKey(int code, bool down) { ASSERT_TRUE(platform::postEvent(*platform::createKeyboardEvent(code, down))); }
void postButton(int64_t number, bool down) {
    platform::Point p = platform::pointerLocation().value();
    uint32_t type = number == 0 ? (down ? 1 : 2) : (down ? 25 : 26);
    ASSERT_TRUE(platform::postEvent(*platform::createMouseEvent(type, p, number)));
}

// Types one B and counts what the client sees of it: press and release make 2, the value the tests
// expect once input is free again. Whatever came before is drained and cleared first, so a test
// that cares about the earlier counts must read them before calling this.
int keysReaching(OtherClient& other) {
    other.drain();
    other.clear();
    postKey(KEY_B, true);
    postKey(KEY_B, false);
    usleep(200000);
    other.drain();
    return other.keys;
}

class FailOpen : public DesktopTest {};

// With its main thread stopped, the process cannot end the cleaning the usual way, so an exit
// within the bounds has to come from another thread.
TEST_F(FailOpen, TheWatchdogEndsACleaningWhoseMainThreadStopped) {
    OtherClient other;
    KivoraProcess kivora({"--clean-for", "2"});
    ASSERT_TRUE(kivora.awaitLog("Kivora: 開始 2秒\n", 10)) << kivora.log();
    auto begun = Clock::now();
    // Stop only the main thread; the watchdog's thread runs on.
    ASSERT_EQ(ptrace(PTRACE_SEIZE, kivora.pid(), nullptr, nullptr), 0) << "ptrace refused: " << std::strerror(errno);
    // PTRACE_SEIZE only attaches; this request is what stops the thread. Both act on the one
    // thread whose id is given, and a process id is the id of its main thread.
    ASSERT_EQ(ptrace(PTRACE_INTERRUPT, kivora.pid(), nullptr, nullptr), 0) << std::strerror(errno);
    int status = kivora.wait(15);
    // Takes the 2 s cleaning off the time since its start line was seen: an exit 5 s after that
    // line gives 3.0, inside the 2.5 to 5.0 allowed.
    double afterDeadline = since(begun) - 2.0;
    std::printf("watchdog: the process ended %.2f s after the deadline\n", afterDeadline);
    EXPECT_EQ(status, 0);
    EXPECT_GE(afterDeadline, 2.5);
    EXPECT_LE(afterDeadline, 5.0);
    // An ordinary end logs this word with its reason, so its absence shows that the main thread
    // did not do the ending.
    EXPECT_EQ(kivora.log().find("解除（"), std::string::npos) << kivora.log();
    EXPECT_EQ(keysReaching(other), 2);
}

TEST_F(FailOpen, AKillGivesTheInputBackAtOnce) {
    OtherClient other;
    KivoraProcess kivora({"--clean-for", "30"});
    ASSERT_TRUE(kivora.awaitLog("Kivora: 開始 30秒\n", 10));
    // Shows that the cleaning really holds the keyboard; without this, the successful grab after
    // the kill would prove nothing.
    EXPECT_EQ(other.grabKeyboard(), AlreadyGrabbed);
    // SIGKILL cannot be caught, so no clean-up code runs in the process. The grabs go because the
    // X server drops those of a client whose connection closes.
    kivora.signal(SIGKILL);
    EXPECT_EQ(kivora.wait(5), -1);
    EXPECT_EQ(other.grabKeyboard(), Success);
    other.ungrabKeyboard();
    EXPECT_EQ(keysReaching(other), 2);
}

TEST_F(FailOpen, TheXServerDyingEndsTheProcessWithoutSpinning) {
    // An X server of this test's own, to kill.
    fs::path displayFile = dir / "display";
    pid_t server = fork();
    if (server == 0) {
        int fd = open(displayFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Xvfb picks a free display number and writes it to descriptor 3 once it is ready, so a
        // file that is no longer empty also means that clients can connect.
        dup2(fd, 3);
        execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp", nullptr);
        // Reached only if Xvfb could not be started. Plain exit would run the test program's own
        // exit handlers in the child; the parent then sees the file stay empty and gives up after
        // 10 s.
        _exit(127);
    }
    ASSERT_TRUE(eventually([&] { return fs::exists(displayFile) && fs::file_size(displayFile) > 0; }, 10));
    std::string display = ":" + readPreferences().substr(0, 0) + [&] {
        // Extraction stops at the newline after the number, so a file holding "7" and a newline
        // gives the display ":7".
        std::ifstream in(displayFile);
        std::string n;
        in >> n;
        return n;
    }();
    KivoraProcess kivora({"--clean-for", "30"}, {"DISPLAY=" + display});
    ASSERT_TRUE(kivora.awaitLog("Kivora: 開始 30秒\n", 10)) << kivora.log();
    auto killed = Clock::now();
    kill(server, SIGKILL);
    // Returns only when the server is dead, and reaps it so that no zombie stays behind.
    waitpid(server, nullptr, 0);
    // The status is not checked, since how the process ends does not matter here, only that it
    // does so soon and with little CPU time.
    kivora.wait(5);
    double took = since(killed);
    std::printf("X server died: the process ended after %.2f s, %.3f s of CPU\n", took, kivora.cpuSeconds());
    EXPECT_FALSE(kivora.running());
    EXPECT_LE(took, 2.0);
    EXPECT_LE(kivora.cpuSeconds(), 1.5) << "it must not spin";
}

TEST_F(FailOpen, AGrabHeldElsewhereDelaysTheStartForASecondAtMost) {
    OtherClient other;
    // The master keyboard, or a slave, which floats while it is held.
    for (GrabHolder::Device held : {GrabHolder::Device::keyboard, GrabHolder::Device::xtestPointer}) {
        KivoraProcess idle;
        ASSERT_TRUE(awaitInstance(idle.pid(), 10)) << idle.log();
        {
            // The tray must be up before this, or the second launch would find no instance to hand
            // its request to. The 300 ms are short enough for the start's retries to outlast the
            // grab.
            GrabHolder holder(std::chrono::milliseconds(300), held);
            ASSERT_TRUE(holder.grabbed());
            KivoraProcess reopen;  // a second launch starts a cleaning in the first
            EXPECT_EQ(reopen.wait(10), 0);
        }
        EXPECT_TRUE(idle.awaitLog("Kivora: 開始 120秒\n", 5)) << idle.log();
        // What the attempts met on the way is expected there: counted, not
        // logged.
        EXPECT_EQ(idle.log().find("X error"), std::string::npos) << idle.log();
        idle.signal(SIGTERM);
        EXPECT_EQ(idle.wait(5), 0);
    }
}

TEST_F(FailOpen, ReopensDuringAHeldGrabMakeOneStartWhoseWatchdogStillHolds) {
    writePreferences("[Kivora]\nautoStart=false\nduration=3\n");
    OtherClient other;
    KivoraProcess tray;
    ASSERT_TRUE(awaitInstance(tray.pid(), 10)) << tray.log();
    // Another client holds the keyboard for 800 ms; the tray is opened
    // again twice in that time, 0.2 s apart.
    ASSERT_EQ(other.grabKeyboard(), Success);
    auto grabbed = Clock::now();
    reopen();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    reopen();
    std::this_thread::sleep_until(grabbed + std::chrono::milliseconds(800));
    other.ungrabKeyboard();
    ASSERT_TRUE(tray.awaitLog("Kivora: 開始 3秒\n", 5)) << tray.log();
    // Past the retry bound of any start still being made.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // About 0.8 + 1.5 = 2.3 s have passed since the grab, short of the 3 s deadline, so the
    // cleaning is still running when its main thread is stopped. Longer sleeps would let it end by
    // itself first.
    std::string log = tray.log();
    size_t starts = 0;
    // Stepping on by one byte lands inside a multibyte character, which does no harm: in UTF-8 a
    // match cannot begin there.
    for (size_t at = log.find("開始"); at != std::string::npos; at = log.find("開始", at + 1)) ++starts;
    EXPECT_EQ(starts, 1u) << log;
    EXPECT_EQ(log.find("作れなかった"), std::string::npos) << log;
    // The main thread stops now: the cleaning's own watchdog still ends it,
    // 3 s after its deadline, which was set as the start began (at the first
    // re-open) and not when the grab was had.
    ASSERT_EQ(ptrace(PTRACE_SEIZE, tray.pid(), nullptr, nullptr), 0) << "ptrace refused: " << std::strerror(errno);
    ASSERT_EQ(ptrace(PTRACE_INTERRUPT, tray.pid(), nullptr, nullptr), 0) << std::strerror(errno);
    int status = tray.wait(12);
    double afterDeadline = since(grabbed) - 3.0;
    std::printf("reopens during a held grab: the stalled process ended %.2f s after the deadline\n", afterDeadline);
    EXPECT_EQ(status, 0) << "ended by the watchdog";
    EXPECT_GE(afterDeadline, 2.5);
    EXPECT_LE(afterDeadline, 5.0);
    EXPECT_EQ(keysReaching(other), 2);
}

TEST_F(FailOpen, AGrabHeldTooLongFailsWithTheLogLineAndABeep) {
    OtherClient other;
    KivoraProcess idle;
    ASSERT_TRUE(awaitInstance(idle.pid(), 10)) << idle.log();
    {
        // Three seconds outlast the retries, so this start has to fail rather than be delayed.
        GrabHolder holder(std::chrono::milliseconds(3000));
        ASSERT_TRUE(holder.grabbed());
        other.drain();
        other.clear();
        KivoraProcess reopen;
        // The second launch ends with 0 although the cleaning fails: the failure is reported in
        // the tray's log, not in this status.
        EXPECT_EQ(reopen.wait(10), 0);
        EXPECT_TRUE(idle.awaitLog("Kivora: 入力の口を作れなかった\n", 5)) << idle.log();
        EXPECT_TRUE(eventually([&] { other.drain(); return other.bells > 0; }, 3)) << "a beep";
        EXPECT_TRUE(kivoraCurtains().empty());
    }
    EXPECT_EQ(idle.log().find("開始"), std::string::npos);
    EXPECT_TRUE(idle.running());
    // The holder's block has to be closed by now, or the posted keys would go to the holder and
    // not to this client.
    EXPECT_EQ(keysReaching(other), 2);
}

TEST_F(FailOpen, ACleanForThatCannotTakeTheInputEndsWithStatusOne) {
    OtherClient other;
    GrabHolder holder(std::chrono::milliseconds(4000));
    ASSERT_TRUE(holder.grabbed());
    KivoraProcess kivora({"--clean-for", "2"});
    // Unlike the tray, which stays running after a failed start, a process launched for one
    // cleaning ends, and its status carries the failure.
    EXPECT_EQ(kivora.wait(8), 1) << kivora.log();
    EXPECT_NE(kivora.log().find("Kivora: 入力の口を作れなかった\n"), std::string::npos) << kivora.log();
    EXPECT_EQ(kivora.log().find("開始"), std::string::npos) << kivora.log();
}

TEST_F(FailOpen, KeysAndButtonsDownAtTheEndDoNotReachTheUncoveredWindow) {
    OtherClient other;
    KivoraProcess kivora({"--clean-for", "2"});
    ASSERT_TRUE(kivora.awaitLog("Kivora: 開始 2秒\n", 10));
    // Both presses have to come after the start line, while the input is taken; posted earlier
    // they would reach the other client and be counted.
    postKey(KEY_A, true);
    postButton(0, true);
    ASSERT_TRUE(kivora.awaitLog("Kivora: 解除（時間）\n", 6));
    usleep(400000);  // auto-repeat would have typed by now
    // The releases come after the end was logged. Had the input been given back with the key and
    // button still down, they would show up in the other client's counts.
    postKey(KEY_A, false);
    postButton(0, false);
    EXPECT_EQ(kivora.wait(5), 0);
    usleep(200000);
    other.drain();
    // Read before keysReaching, which clears the counts.
    EXPECT_EQ(other.total(), 0) << other.keys << " keys, " << other.buttons << " buttons";
    EXPECT_EQ(keysReaching(other), 2);
}

TEST_F(FailOpen, AKeyHeldOnAndOnIsLetGoWithinASecond) {
    KivoraProcess kivora({"--clean-for", "1"});
    ASSERT_TRUE(kivora.awaitLog("Kivora: 開始 1秒\n", 10));
    postKey(KEY_C, true);
    // The key is still down here and stays so until the process has exited, so an end that waited
    // for the release without limit would run into the 5 s wait.
    ASSERT_TRUE(kivora.awaitLog("Kivora: 解除（時間）\n", 6));
    auto ended = Clock::now();
    EXPECT_EQ(kivora.wait(5), 0);
    EXPECT_LE(since(ended), 2.0);
    // Leaves the key up on the display, so that it is not still held for whatever runs next.
    postKey(KEY_C, false);
    OtherClient other;
    EXPECT_EQ(other.grabKeyboard(), Success);
}

TEST_F(FailOpen, NothingKeySpecificIsWrittenAnywhere) {
    KivoraProcess kivora({"--clean-for", "2"});
    ASSERT_TRUE(kivora.awaitLog("Kivora: 開始 2秒\n", 10));
    for (int code : {KEY_P, KEY_A, KEY_S, KEY_W, KEY_O, KEY_R, KEY_D, KEY_ENTER}) {
        postKey(code, true);
        postKey(code, false);
    }
    EXPECT_EQ(kivora.wait(10), 0);
    std::string log = kivora.log();
    // Compared whole, not searched, so an extra line fails the test whatever it says.
    EXPECT_EQ(log, "Kivora: 開始 2秒\nKivora: 解除（時間）\n");
    // The only files of ours: the preferences as they were, the tray icons.
    for (const auto& e : fs::recursive_directory_iterator(std::getenv("HOME"))) {
        if (!e.is_regular_file()) continue;
        std::string text = readFile(e.path().string());
        for (const char* secret : {"password", "PASSWORD", "keycode", "KEY_"})
            EXPECT_EQ(text.find(secret), std::string::npos) << e.path();
    }
    EXPECT_EQ(readPreferences(), "[Kivora]\nautoStart=false\n");
}

TEST_F(FailOpen, BadCommandLinesNeverLockOrCrash) {
    // Mistyped, with the defaults (a launch starts a cleaning), and again
    // with a tray running (a re-open always does): nothing starts.
    const std::vector<std::string> mistakes[] = {{"--hepl"}, {"--clean-for", "5s"}, {"--version", "extra"},
                                                  {"--clean-for"}};
    writePreferences("[Kivora]\n");
    for (const std::vector<std::string>& args : mistakes) {
        KivoraProcess kivora(args);
        // Status 2 marks a mistake on the command line, apart from the 1 of a cleaning that could
        // not take the input.
        EXPECT_EQ(kivora.wait(10), 2) << args.back() << ": " << kivora.log();
        EXPECT_EQ(kivora.log().find("開始"), std::string::npos) << args.back();
        EXPECT_TRUE(kivoraCurtains().empty()) << args.back();
    }
    writePreferences("[Kivora]\nautoStart=false\n");
    KivoraProcess tray;
    ASSERT_TRUE(awaitInstance(tray.pid(), 10)) << tray.log();
    for (const std::vector<std::string>& args : mistakes) {
        KivoraProcess kivora(args);
        EXPECT_EQ(kivora.wait(10), 2) << args.back();
    }
    KivoraProcess reopen;  // a re-open, last: the ones before it had their chance
    EXPECT_EQ(reopen.wait(10), 0);
    ASSERT_TRUE(tray.awaitLog("開始", 10)) << tray.log();
    // The preferences name no duration, so the default of 120 s applies. A further start or a
    // failed one would add a line and break the equality.
    EXPECT_EQ(tray.log(), "Kivora: 開始 120秒\n");
    tray.signal(SIGTERM);
    EXPECT_EQ(tray.wait(5), 0);
    // Huge, negative and zero lengths are bounded.
    for (auto [value, says] : {std::pair{"-999999", "開始 1秒"}, {"0", "開始 1秒"}}) {
        KivoraProcess kivora({"--clean-for", value});
        EXPECT_TRUE(kivora.awaitLog(says, 10)) << value;
        EXPECT_EQ(kivora.wait(10), 0);
    }
    KivoraProcess longest({"--clean-for", "9223372036854775807"});
    EXPECT_TRUE(longest.awaitLog("開始 600秒", 10));
    // Ends the cleaning early, with status 0, instead of sitting out its 600 s.
    longest.signal(SIGTERM);
    EXPECT_EQ(longest.wait(5), 0);
}

}  // namespace
