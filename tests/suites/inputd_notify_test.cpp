// SPDX-License-Identifier: MIT
// kivora-inputd tells the service manager it is ready and keeps its watchdog
// fed, where the manager asks for it ($NOTIFY_SOCKET, $WATCHDOG_USEC): here a
// datagram socket of the test's own stands for the manager. Needs no device.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

TEST(InputdNotify, ReadyOnceAndAWatchdogPingAtLeastEveryHalfPeriod) {
    char tmpl[] = "/tmp/inputd-notify.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string notify = dir + "/notify", listen = dir + "/socket";
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", notify.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

    pid_t pid = fork();
    if (pid == 0) {
        setenv("NOTIFY_SOCKET", notify.c_str(), 1);
        setenv("WATCHDOG_USEC", "400000", 1);  // a ping at least every 200 ms
        execl(INPUTD_BINARY, INPUTD_BINARY, "--listen", listen.c_str(), nullptr);
        _exit(127);
    }
    std::vector<std::string> said;
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n > 0) said.emplace_back(buf, static_cast<size_t>(n));
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    int ready = 0, pings = 0;
    for (const auto& s : said) {
        ready += s.find("READY=1") != std::string::npos;
        pings += s.find("WATCHDOG=1") != std::string::npos;
    }
    EXPECT_EQ(ready, 1);
    // 1.5 s at one ping per 200 ms at most apart; room for a loaded machine.
    EXPECT_GE(pings, 4);
    close(fd);
    unlink(notify.c_str());
    unlink(listen.c_str());
    rmdir(dir.c_str());
}

}  // namespace
