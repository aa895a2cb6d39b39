// SPDX-License-Identifier: MIT
// Kivora's device lock on real input devices: run as root inside a QEMU
// guest (scripts/guest.sh), with uinput keyboard and mouse, kivora-inputd
// listening on a socket of the test's own, and Kivora itself under Xvfb.
// Input is "back" when a second reader of the mouse's node receives a move
// written to the device.
#include <gtest/gtest.h>

#include "e2e_lines.hpp"
#include "guest_child.hpp"
#include "inputd_rig.hpp"

#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

using guest::end;
using guest::now;
using guest::reap;
using guest::slurp;
using guest::spawn;
using guest::waitFor;

// A uinput device and a second reader of its node.
struct Device {
    libevdev* dev = nullptr;
    libevdev_uinput* ui = nullptr;
    int reader = -1;

    void make(const char* name, const std::vector<std::pair<unsigned, unsigned>>& codes) {
        dev = libevdev_new();
        libevdev_set_name(dev, name);
        libevdev_set_id_bustype(dev, BUS_USB);
        for (auto [type, code] : codes) libevdev_enable_event_code(dev, type, code, nullptr);
        ASSERT_EQ(libevdev_uinput_create_from_device(dev, LIBEVDEV_UINPUT_OPEN_MANAGED, &ui), 0);
        reader = open(libevdev_uinput_get_devnode(ui), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
    }
    ~Device() {
        if (reader >= 0) close(reader);
        if (ui) libevdev_uinput_destroy(ui);
        if (dev) libevdev_free(dev);
    }
    void write(unsigned type, unsigned code, int value) {
        libevdev_uinput_write_event(ui, type, code, value);
        libevdev_uinput_write_event(ui, EV_SYN, SYN_REPORT, 0);
    }
    void drain() {
        input_event e;
        while (read(reader, &e, sizeof e) > 0) {
        }
    }
    // Whether a move written now reaches the second reader.
    bool reaches() {
        drain();
        write(EV_REL, REL_X, 1);
        pollfd p{reader, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) return false;
        drain();
        return true;
    }
};

class DeviceLock : public testing::Test {
protected:
    static void SetUpTestSuite() {
        mouse = new Device;
        mouse->make("kivora test mouse", {{EV_KEY, BTN_LEFT}, {EV_KEY, BTN_RIGHT}, {EV_REL, REL_X}, {EV_REL, REL_Y},
                                          {EV_REL, REL_WHEEL}});
        std::vector<std::pair<unsigned, unsigned>> keys;
        for (unsigned k = KEY_ESC; k <= KEY_F12; ++k) keys.push_back({EV_KEY, k});
        keyboard = new Device;
        keyboard->make("kivora test keyboard", keys);
        // udev tags them (ID_INPUT_MOUSE, ID_INPUT_KEYBOARD), which the helper goes by.
        ASSERT_EQ(std::system("udevadm settle --timeout=20"), 0);
        dir = fs::temp_directory_path() / "kivora-guest";
        fs::create_directories(dir);
        display = spawn({"Xvfb", ":5", "-nolisten", "tcp", "-screen", "0", "800x600x24"}, dir / "xvfb.log");
        ASSERT_TRUE(waitFor([] { return fs::exists("/tmp/.X11-unix/X5"); }, 30)) << slurp(dir / "xvfb.log");
        // A session bus of the suite's own, so that the pid a test signals
        // is Kivora's.
        bus = spawn({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + (dir / "bus").string()},
                    dir / "bus.log");
        ASSERT_TRUE(waitFor([] { return fs::exists(dir / "bus"); }, 30)) << slurp(dir / "bus.log");
    }
    static void TearDownTestSuite() {
        end(bus);
        end(display);
        delete mouse;
        delete keyboard;
    }

    void SetUp() override {
        socket = (dir / "inputd.socket").string();
        fs::remove(socket);
        helper = spawn({KIVORA_INPUTD, "--listen", socket}, dir / "inputd.log");
        ASSERT_TRUE(waitFor([&] { return fs::exists(socket); }, 10)) << slurp(dir / "inputd.log");
    }
    void TearDown() override {
        end(app);
        end(helper);
    }

    std::vector<std::string> env(bool withDisplay = true) {
        std::vector<std::string> e{"KIVORA_INPUTD_SOCKET=" + socket, "XDG_SESSION_TYPE=x11", "NO_AT_BRIDGE=1",
                                   "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "bus").string()};
        e.push_back(withDisplay ? "DISPLAY=:5" : "DISPLAY=");
        return e;
    }

    // A cleaning, until the helper holds the devices.
    void startCleaning(int seconds) {
        app = spawn({KIVORA_BINARY, "--clean-for", std::to_string(seconds)}, dir / "kivora.log",
                    env());
        ASSERT_TRUE(waitFor([] { return !mouse->reaches() && !keyboard->reaches(); }, 30)) << slurp(dir / "kivora.log");
    }

    // Seconds until input reaches another reader again.
    double untilBack(double bound) {
        double begun = now();
        waitFor([] { return mouse->reaches(); }, bound);
        return now() - begun;
    }

    static Device* mouse;
    static Device* keyboard;
    static fs::path dir;
    static pid_t display;
    static pid_t bus;
    std::string socket;
    pid_t helper = 0;
    pid_t app = 0;
};

Device* DeviceLock::mouse = nullptr;
Device* DeviceLock::keyboard = nullptr;
fs::path DeviceLock::dir;
pid_t DeviceLock::display = 0;
pid_t DeviceLock::bus = 0;

TEST_F(DeviceLock, TheSelfCheckChecksTheDeviceLock) {
    fs::path out = dir / "e2e.txt";
    pid_t run = spawn({KIVORA_BINARY, "--e2e", out.string()}, dir / "e2e.log", env(false));
    EXPECT_EQ(reap(run, 60), 0) << slurp(dir / "e2e.log");
    std::string printed = slurp(dir / "e2e.log");
    // The eight lines of the check, in its order, as on the X11 grab: the
    // helper's own release after 3 s does not count the check's own held
    // button. Which lock it was is a log line beside them.
    const std::string passing = e2ePassingLines;
    EXPECT_EQ(slurp(out), passing) << printed;
    EXPECT_NE(printed.find(passing + "e2e OK\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Kivora: 確かめた口: デバイスの掴み（kivora-inputd）\n"), std::string::npos) << printed;
    EXPECT_TRUE(mouse->reaches());
}

TEST_F(DeviceLock, AThreeSecondHoldReachesKivoraAndEndsTheCleaning) {
    startCleaning(60);
    keyboard->write(EV_KEY, KEY_A, 1);
    keyboard->write(EV_KEY, KEY_A, 0);
    mouse->write(EV_KEY, BTN_LEFT, 1);
    double pressed = now();
    // Room for a guest under emulation on a busy machine: after the hold
    // the helper waits up to a second for the button to come up, and the
    // process's own end is slow there. That it was Kivora's hold, and not
    // the helper's own release or a deadline, the log says.
    int status = reap(app, 30);
    double took = now() - pressed;
    mouse->write(EV_KEY, BTN_LEFT, 0);
    app = 0;
    std::printf("a held button ended the cleaning after %.2f s\n", took);
    std::string log = slurp(dir / "kivora.log");
    EXPECT_EQ(status, 0) << log;
    EXPECT_NE(log.find("Kivora: 解除（長押し）"), std::string::npos) << log;
    EXPECT_GE(took, 2.9);
    EXPECT_LE(took, 25.0);
    EXPECT_TRUE(waitFor([] { return mouse->reaches(); }, 3));
}

TEST_F(DeviceLock, KilledKivoraGivesInputBackAtOnce) {
    startCleaning(60);
    kill(app, SIGKILL);
    double took = untilBack(5);
    std::printf("input back %.3f s after SIGKILL\n", took);
    EXPECT_LE(took, 0.5);
}

TEST_F(DeviceLock, StoppedKivoraGivesInputBackWithinTwoSeconds) {
    startCleaning(60);
    kill(app, SIGSTOP);
    double took = untilBack(10);
    std::printf("input back %.3f s after SIGSTOP\n", took);
    EXPECT_LE(took, 2.0);
}

// Kivora's log: the time a line first shows in it, polled, from now.
double untilLogged(const fs::path& log, const std::string& line, double bound) {
    double begun = now();
    waitFor([&] { return slurp(log).find(line) != std::string::npos; }, bound);
    return now() - begun;
}

// A helper that dies and nothing restarts: the kernel gives the input back
// at once, and on X11 the X grab takes the rest of the cleaning.
TEST_F(DeviceLock, AKilledHelperGivesInputBackAndTheXGrabStandsIn) {
    startCleaning(60);
    kill(helper, SIGKILL);
    double took = untilBack(5);
    std::printf("input back %.3f s after the helper's SIGKILL\n", took);
    EXPECT_LE(took, 0.5);
    double standIn = untilLogged(dir / "kivora.log", "X の掴みで続ける", 5) + took;
    std::printf("the X grab stood in %.3f s after it\n", standIn);
    EXPECT_LE(standIn, 2.0) << slurp(dir / "kivora.log");
    std::string log = slurp(dir / "kivora.log");
    EXPECT_NE(log.find("kivora-inputd との接続が切れた"), std::string::npos) << log;
    EXPECT_EQ(log.find("解除"), std::string::npos) << "the cleaning goes on: " << log;
    EXPECT_LT(reap(app, 0.5), 0) << log;
}

// Under a service manager the socket outlives the helper: Kivora asks
// again at once, on a fresh connection, which starts another helper. Where
// that one answers within its second it takes the devices again; a slower
// one (a loaded machine's guest) leaves the X grab to stand in. Either way
// the input is held again within 2 s.
TEST_F(DeviceLock, AKilledHelperStartedAgainByItsSocketTakesTheInputBack) {
    rig::Helper activated(true);
    socket = activated.socket();
    startCleaning(60);
    activated.kill(SIGKILL);
    double killed = now();
    fs::path log = dir / "kivora.log";
    bool held = waitFor([&] {
        std::string said = slurp(log);
        return said.find("kivora-inputd で入力を取り直した") != std::string::npos ||
               said.find("X の掴みで続ける") != std::string::npos;
    }, 5);
    double back = now() - killed;
    std::string said = slurp(log);
    bool byHelper = said.find("kivora-inputd で入力を取り直した") != std::string::npos;
    std::printf("the input held again %.3f s after the helper's SIGKILL, by %s\n", back,
                byHelper ? "a helper its socket started" : "the X grab");
    ASSERT_TRUE(held) << said;
    EXPECT_LE(back, 2.0);
    EXPECT_EQ(activated.starts(), 2) << "the fresh connection started no helper";
    EXPECT_EQ(said.find("解除"), std::string::npos) << "the cleaning goes on: " << said;
    if (!byHelper) return;
    EXPECT_FALSE(mouse->reaches());
    // Its hold ends the cleaning as the first helper's would have.
    mouse->write(EV_KEY, BTN_LEFT, 1);
    int status = reap(app, 30);
    mouse->write(EV_KEY, BTN_LEFT, 0);
    app = 0;
    said = slurp(log);
    EXPECT_EQ(status, 0) << said;
    EXPECT_NE(said.find("Kivora: 解除（長押し）"), std::string::npos) << said;
    EXPECT_TRUE(waitFor([] { return mouse->reaches(); }, 3));
}

}  // namespace
