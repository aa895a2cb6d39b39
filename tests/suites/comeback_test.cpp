// SPDX-License-Identifier: MIT
// Input always comes back: a Kivora that cannot run (stopped, traced,
// frozen) loses the input to its guard past the deadline, a log line on a
// terminal never stops it, a wall-clock step moves nothing, and a stalled
// preference read holds no input.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <optional>
#include <thread>
#include <vector>

#include "desktop_fixture.hpp"
#include "x11_client.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The cleaning these tests start, and the guard's grace after it.
constexpr double cleaningSeconds = 3;
constexpr double graceSeconds = 3;

bool inputIsFree(OtherClient& other) {
    bool keyboard = other.grabKeyboard() == Success;
    if (keyboard) other.ungrabKeyboard();
    bool pointer = other.grabPointer() == Success;
    if (pointer) other.ungrabPointer();
    return keyboard && pointer;
}

// Seconds from `from` until another client can take keyboard and pointer,
// or -1 after `bound` seconds.
double inputBackAfter(OtherClient& other, Clock::time_point from, double bound) {
    if (!eventually([&] { return inputIsFree(other); }, bound)) return -1;
    return since(from);
}

std::vector<pid_t> threadsOf(pid_t pid) {
    std::vector<pid_t> tids;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& e : fs::directory_iterator(dir)) tids.push_back(std::stoi(e.path().filename()));
    return tids;
}

// Seizes and interrupts every thread, again for any that appeared meanwhile.
std::string stopEveryThread(pid_t pid) {
    std::set<pid_t> stopped;
    for (bool more = true; more;) {
        more = false;
        for (pid_t t : threadsOf(pid)) {
            if (stopped.count(t)) continue;
            more = true;
            if (ptrace(PTRACE_SEIZE, t, nullptr, nullptr) != 0) return std::string("ptrace refused: ") + std::strerror(errno);
            ptrace(PTRACE_INTERRUPT, t, nullptr, nullptr);
            int st;
            waitpid(t, &st, __WALL);
            stopped.insert(t);
        }
    }
    return {};
}

void resumeEveryThread(pid_t pid) {
    for (pid_t t : threadsOf(pid)) {
        if (ptrace(PTRACE_DETACH, t, nullptr, nullptr) == 0 || errno != ESRCH) continue;
        // Not in a stop of ours just now: stop it, then let it go.
        if (ptrace(PTRACE_INTERRUPT, t, nullptr, nullptr) == 0) {
            int st;
            waitpid(t, &st, __WALL);
            ptrace(PTRACE_DETACH, t, nullptr, nullptr);
        }
    }
}

// A way of keeping a process from running, and of letting it run again;
// skip() names why this machine cannot do it.
struct Stop {
    const char* name;
    std::function<std::string(pid_t)> apply;  // empty, or why it cannot be done here
    std::function<void(pid_t)> release;
};

// A cgroup freezer of this machine: cgroup v2's cgroup.freeze, else v1's
// freezer.state. A throwaway group, removed afterwards.
struct Freezer {
    fs::path group;
    fs::path parent;
    bool v2 = false;

    std::string freeze(pid_t pid) {
        for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
            if (!fs::exists(fs::path(root) / "cgroup.procs") || !fs::exists(fs::path(root) / "cgroup.controllers")) continue;
            fs::path g = fs::path(root) / ("kivora-test-" + std::to_string(getpid()));
            std::error_code ec;
            if (!fs::create_directory(g, ec) || !fs::exists(g / "cgroup.freeze")) {
                fs::remove(g, ec);
                continue;
            }
            group = g, parent = root, v2 = true;
            std::ofstream(g / "cgroup.procs") << pid;
            std::ofstream(g / "cgroup.freeze") << "1";
            return frozen(g / "cgroup.events", "frozen 1");
        }
        fs::path v1 = "/sys/fs/cgroup/freezer";
        if (fs::exists(v1 / "cgroup.procs")) {
            fs::path g = v1 / ("kivora-test-" + std::to_string(getpid()));
            std::error_code ec;
            if (fs::create_directory(g, ec)) {
                group = g, parent = v1;
                std::ofstream(g / "cgroup.procs") << pid;
                std::ofstream(g / "freezer.state") << "FROZEN";
                return frozen(g / "freezer.state", "FROZEN");
            }
        }
        return "this machine offers no cgroup freezer to this test";
    }

    // Freezing takes a moment; a group that never says it is frozen has not
    // stopped the process.
    static std::string frozen(const fs::path& state, const std::string& says) {
        bool ok = eventually([&] {
            std::ifstream in(state);
            std::string text((std::istreambuf_iterator<char>(in)), {});
            return text.find(says) != std::string::npos;
        }, 5);
        return ok ? std::string() : "the freezer did not freeze the process";
    }

    void thaw(pid_t pid) {
        if (group.empty()) return;
        if (v2) {
            std::ofstream(group / "cgroup.freeze") << "0";
        } else {
            std::ofstream(group / "freezer.state") << "THAWED";
        }
        std::ofstream(parent / "cgroup.procs") << pid;
        std::error_code ec;
        for (int i = 0; i < 50 && !fs::remove(group, ec); ++i) usleep(20000);
    }
};

class Comeback : public DesktopTest {};

// Each way a process can be kept from running, with the cleaning under
// way: another client has keyboard and pointer no later than the deadline,
// the grace and a second, and no curtain is left on the screen.
TEST_F(Comeback, AStoppedKivoraLosesTheInputToItsGuard) {
    Freezer freezer;
    std::vector<Stop> stops = {
        {"SIGSTOP", [](pid_t p) { kill(p, SIGSTOP); return std::string(); }, [](pid_t p) { kill(p, SIGCONT); }},
        {"SIGTSTP", [](pid_t p) { kill(p, SIGTSTP); return std::string(); }, [](pid_t p) { kill(p, SIGCONT); }},
        {"a debugger stopping every thread", stopEveryThread, resumeEveryThread},
        {"the cgroup freezer", [&](pid_t p) { return freezer.freeze(p); }, [&](pid_t p) { freezer.thaw(p); }},
    };
    for (const Stop& stop : stops) {
        SCOPED_TRACE(stop.name);
        OtherClient other;
        KivoraProcess kivora({"--clean-for", "3"});
        ASSERT_TRUE(kivora.awaitLog("Kivora: 開始 3秒\n", 10)) << kivora.log();
        // The deadline was set before the grab, so it is at most the length
        // from now.
        auto begun = Clock::now();
        ASSERT_FALSE(inputIsFree(other));
        std::string cannot = stop.apply(kivora.pid());
        if (!cannot.empty()) {
            stop.release(kivora.pid());
            kivora.signal(SIGKILL);
            std::printf("%s: skipped: %s\n", stop.name, cannot.c_str());
            continue;
        }
        double back = inputBackAfter(other, begun, 15);
        std::printf("%s: input back %.2f s after the start, the guard acting at the deadline + %.0f s\n", stop.name,
                    back, graceSeconds);
        EXPECT_GT(back, 0) << "the input never came back";
        EXPECT_LE(back, cleaningSeconds + graceSeconds + 1);
        // Not before the grace: a process that still runs ends by its own watchdog.
        EXPECT_GE(back, cleaningSeconds + graceSeconds - 2);
        EXPECT_TRUE(kivoraCurtains().empty()) << "a curtain was left";
        stop.release(kivora.pid());
        // Running again, it finds its lock over and ends.
        kivora.wait(10);
        if (kivora.running()) {
            for (pid_t t : threadsOf(kivora.pid())) {
                std::ifstream st("/proc/" + std::to_string(t) + "/stat"), wc("/proc/" + std::to_string(t) + "/wchan");
                std::string a((std::istreambuf_iterator<char>(st)), {}), b((std::istreambuf_iterator<char>(wc)), {});
                std::printf("thread %d: %s / %s\n", t, a.substr(0, 60).c_str(), b.c_str());
            }
        }
        EXPECT_FALSE(kivora.running());
    }
}

// A cleaning started from a terminal in the background, with `stty tostop`,
// writes its log line there and is not stopped for it.
TEST_F(Comeback, ALogLineOnATerminalNeverStopsTheCleaning) {
    int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    std::string name = ptsname(terminal);
    int told[2];
    ASSERT_EQ(pipe(told), 0);
    pid_t session = fork();
    ASSERT_GE(session, 0);
    if (session == 0) {
        // A shell's session: the terminal's own, its foreground group the
        // leader's, and the cleaning a background job in it.
        setsid();
        int tty = open(name.c_str(), O_RDWR);
        ioctl(tty, TIOCSCTTY, 0);
        termios t{};
        tcgetattr(tty, &t);
        t.c_lflag |= TOSTOP;
        tcsetattr(tty, TCSANOW, &t);
        pid_t job = fork();
        if (job == 0) {
            setpgid(0, 0);
            dup2(tty, 1);
            dup2(tty, 2);
            execl(KIVORA_BINARY, KIVORA_BINARY, "--clean-for", "3", nullptr);
            _exit(127);
        }
        setpgid(job, job);
        (void)!write(told[1], &job, sizeof job);
        int st = 0;
        while (waitpid(job, &st, 0) < 0 && errno == EINTR) {
        }
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 126);
    }
    close(told[1]);
    pid_t job = -1;
    ASSERT_EQ(read(told[0], &job, sizeof job), static_cast<ssize_t>(sizeof job));
    close(told[0]);
    // Whatever the outcome, nothing of this test stays behind.
    struct Reaper {
        pid_t job, session;
        ~Reaper() {
            kill(job, SIGKILL);
            kill(session, SIGKILL);
            waitpid(session, nullptr, 0);
        }
    } reaper{job, session};
    OtherClient other;
    ASSERT_TRUE(eventually([&] { return !inputIsFree(other); }, 10)) << "no cleaning began";
    auto begun = Clock::now();
    std::string said;
    auto read = [&] {
        pollfd p{terminal, POLLIN, 0};
        char buf[256];
        while (poll(&p, 1, 0) == 1) {
            ssize_t n = ::read(terminal, buf, sizeof buf);
            if (n <= 0) break;
            said.append(buf, static_cast<size_t>(n));
        }
        return said;
    };
    double back = inputBackAfter(other, begun, 15);
    EXPECT_GT(back, 0) << "the input never came back";
    EXPECT_LE(back, cleaningSeconds + graceSeconds + 1);
    EXPECT_TRUE(eventually([&] { return read().find("Kivora: 解除（時間）") != std::string::npos; }, 5)) << said;
    EXPECT_NE(said.find("Kivora: 開始 3秒"), std::string::npos) << said;
    int st = 0;
    EXPECT_TRUE(eventually([&] { return waitpid(session, &st, WNOHANG) == session; }, 5));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    close(terminal);
}

// The wall clock set back an hour during a cleaning changes neither its
// countdown nor its end: it ends on time, by itself.
TEST_F(Comeback, AWallClockStepMovesNothing) {
    const char* faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    if (!fs::exists(faketime)) GTEST_SKIP() << "libfaketime is not installed";
    fs::path offset = dir / "faketime";
    std::ofstream(offset) << "+0\n";
    // A sanitizer's runtime wants to come first among the libraries; here
    // it cannot, and need not.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asanOptions = std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0";
    KivoraProcess kivora({"--clean-for", "3"}, {asanOptions, std::string("LD_PRELOAD=") + faketime,
                                                "FAKETIME_TIMESTAMP_FILE=" + offset.string(), "FAKETIME_NO_CACHE=1",
                                                "FAKETIME_DONT_FAKE_MONOTONIC=1"});
    ASSERT_TRUE(kivora.awaitLog("Kivora: 開始 3秒\n", 10)) << kivora.log();
    auto begun = Clock::now();
    std::ofstream(offset) << "-1h\n";
    ASSERT_TRUE(kivora.awaitLog("Kivora: 解除（時間）\n", cleaningSeconds + 2)) << kivora.log();
    EXPECT_LE(since(begun), cleaningSeconds + 1);
    EXPECT_EQ(kivora.wait(5), 0);
}

// Reads a text from the traced process's memory, up to a NUL.
std::string tracedString(pid_t pid, unsigned long address) {
    char buf[4096] = {};
    iovec local{buf, sizeof buf - 1}, remote{reinterpret_cast<void*>(address), sizeof buf - 1};
    if (process_vm_readv(pid, &local, 1, &remote, 1, 0) <= 0) return {};
    return buf;
}

// Runs the traced thread from syscall to syscall until it is about to touch
// a path ending in `name`; it stays stopped there, as on a network home
// that does not answer. False after `seconds`.
bool stopAtPath(pid_t tid, const std::string& name, double seconds) {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (ptrace(PTRACE_SYSCALL, tid, nullptr, nullptr) != 0) return false;
        int st = 0;
        if (waitpid(tid, &st, __WALL) != tid || !WIFSTOPPED(st)) return false;
        if (WSTOPSIG(st) != (SIGTRAP | 0x80)) continue;
        user_regs_struct regs{};
        ptrace(PTRACE_GETREGS, tid, nullptr, &regs);
        unsigned long path = 0;
        switch (regs.orig_rax) {
            case SYS_open:
            case SYS_stat:
            case SYS_lstat:
            case SYS_access: path = regs.rdi; break;
            case SYS_openat:
            case SYS_newfstatat:
            case SYS_statx:
            case SYS_faccessat: path = regs.rsi; break;
            default: continue;
        }
        // The entry is the stop before the call; the exit comes with rax set.
        if (static_cast<long>(regs.rax) != -ENOSYS) continue;
        std::string p = tracedString(tid, path);
        if (p.size() >= name.size() && p.compare(p.size() - name.size(), name.size(), name) == 0) return true;
    }
    return false;
}

// A preference read that does not return takes no input: the length is read
// before the grab.
TEST_F(Comeback, AStalledPreferenceReadHoldsNoInput) {
    writePreferences("[Kivora]\nautoStart=false\nduration=60\n");
    OtherClient other;
    KivoraProcess kivora;
    std::optional<TrayMenu> menu = TrayMenu::await(kivora.pid(), 15);
    ASSERT_TRUE(menu) << kivora.log();
    // Only the main thread is traced: the toolkit's threads and the
    // watchdog's run on.
    ASSERT_EQ(ptrace(PTRACE_SEIZE, kivora.pid(), nullptr, PTRACE_O_TRACESYSGOOD), 0) << std::strerror(errno);
    ASSERT_EQ(ptrace(PTRACE_INTERRUPT, kivora.pid(), nullptr, nullptr), 0);
    int st = 0;
    ASSERT_EQ(waitpid(kivora.pid(), &st, __WALL), kivora.pid());
    std::thread click([&] { menu->click("始める"); });
    bool stalled = stopAtPath(kivora.pid(), "kivora.conf", 10);
    EXPECT_TRUE(stalled) << "the start never read the preference";
    if (stalled) {
        EXPECT_TRUE(inputIsFree(other)) << "the input was taken before the length was read";
        usleep(500000);
        EXPECT_TRUE(inputIsFree(other));
    }
    ptrace(PTRACE_DETACH, kivora.pid(), nullptr, nullptr);
    click.join();
    EXPECT_TRUE(kivora.awaitLog("Kivora: 開始 60秒\n", 10)) << kivora.log();
    kivora.signal(SIGTERM);
    EXPECT_EQ(kivora.wait(10), 0);
}

}  // namespace
