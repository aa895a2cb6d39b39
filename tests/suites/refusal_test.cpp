// SPDX-License-Identifier: MIT
// kivora-inputd's refusals as the person meets them, with a stand-in
// helper of the test's own on KIVORA_INPUTD_SOCKET: under Wayland, where
// nothing else can take the input, a refusal at lock time shows its own
// reason once, and the dialogs that no longer hold close; on X11 the X grab
// takes over and the log says so. And the other way round: what the helper
// could not have sent, Kivora refuses, hanging up on it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

// Before X11's headers, whose macros (Status, ClientMessage) would rename
// the codec's.
#include "protocol/Wire.hpp"
#include "refused_messages.hpp"

#include "desktop_fixture.hpp"

namespace {

namespace fs = std::filesystem;

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
        pclose(p);
    }
    return out;
}

// Kivora's dialogs on the compositor: its windows there (the curtains are
// layer surfaces, no windows).
int dialogs() { return count(run("swaymsg -t get_tree"), "\"app_id\": \"kivora\""); }

class Refusals : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        socket = (dir / "inputd.socket").string();
        // One-second cleanings; a launch starts none.
        writePreferences("[Kivora]\nautoStart=false\nduration=1\n");
    }
    void TearDown() override {
        if (helper > 0) {
            kill(helper, SIGKILL);
            waitpid(helper, nullptr, 0);
        }
        DesktopTest::TearDown();
    }
    void startHelper(const std::vector<std::string>& answers) {
        helper = fork();
        if (helper == 0) {
            // What it says, for a test to read.
            int out = open(helperSaid().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (out >= 0) dup2(out, STDOUT_FILENO);
            std::vector<char*> argv{const_cast<char*>(INPUTD_STANDIN), socket.data()};
            for (const std::string& a : answers) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(INPUTD_STANDIN, argv.data());
            _exit(127);
        }
        ASSERT_TRUE(eventually([&] { struct stat st{}; return stat(socket.c_str(), &st) == 0; }, 5));
    }
    std::string helperSaid() const { return (dir / "standin.out").string(); }
    std::string said() const {
        std::ifstream in(helperSaid());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string socket;
    pid_t helper = -1;
};

TEST_F(Refusals, UnderWaylandARefusalAtLockTimeShowsItsReasonOnce) {
    if (!std::getenv("SWAYSOCK")) GTEST_SKIP() << "under sway only";
    startHelper({"busy", "tooSoon", "grabFailed", "noDevices", "locked"});
    KivoraProcess tray({}, {"KIVORA_INPUTD_SOCKET=" + socket});
    ASSERT_TRUE(awaitInstance(tray.pid(), 10)) << tray.log();
    struct Step { const char* says; } steps[] = {
        {"ほかの掃除が止めている"}, {"止め終わったばかり"}, {"止められない装置がある"}, {"止める装置がない"},
    };
    int step = 0;
    for (const Step& s : steps) {
        ++step;
        reopen();
        EXPECT_TRUE(tray.awaitLog(std::string("Kivora: kivora-inputd が断った（") + s.says + "）\n", 10)) << tray.log();
        EXPECT_TRUE(eventually([&] { return count(tray.log(), "Kivora: 入力の口を作れなかった\n") == step; }, 5));
        // Its own text, in one dialog however many refusals came.
        EXPECT_TRUE(eventually([] { return dialogs() == 1; }, 5)) << s.says;
    }
    usleep(500000);
    EXPECT_EQ(dialogs(), 1);
    // The next lock is had: what the dialog said no longer holds.
    reopen();
    EXPECT_TRUE(tray.awaitLog("Kivora: 開始 1秒\n", 10)) << tray.log();
    EXPECT_TRUE(eventually([] { return dialogs() == 0; }, 5)) << "the dialog closes";
    EXPECT_TRUE(tray.awaitLog("Kivora: 解除（時間）\n", 10)) << tray.log();
    EXPECT_EQ(count(tray.log(), "開始"), 1) << tray.log();
}

TEST_F(Refusals, UnderWaylandThePromptClosesOnceTheHelperAppearsAndALockIsHad) {
    if (!std::getenv("SWAYSOCK")) GTEST_SKIP() << "under sway only";
    KivoraProcess tray({}, {"KIVORA_INPUTD_SOCKET=" + socket});
    ASSERT_TRUE(awaitInstance(tray.pid(), 10)) << tray.log();
    reopen();  // no helper yet: the prompt, and its poll
    EXPECT_TRUE(eventually([] { return dialogs() == 1; }, 5)) << tray.log();
    startHelper({"locked"});
    EXPECT_TRUE(tray.awaitLog("Kivora: 開始 1秒\n", 10)) << tray.log();
    EXPECT_TRUE(eventually([] { return dialogs() == 0; }, 5)) << "the prompt closes once the cleaning starts";
    EXPECT_TRUE(tray.awaitLog("Kivora: 解除（時間）\n", 10)) << tray.log();
}

TEST_F(Refusals, OnX11ARefusalFallsBackToTheXGrabAndSaysSoInOneLine) {
    if (std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "on X11 only";
    startHelper({"busy"});
    KivoraProcess tray({}, {"KIVORA_INPUTD_SOCKET=" + socket});
    ASSERT_TRUE(awaitInstance(tray.pid(), 10)) << tray.log();
    reopen();
    ASSERT_TRUE(tray.awaitLog("Kivora: 解除（時間）\n", 10)) << tray.log();
    EXPECT_EQ(tray.log(),
              "Kivora: kivora-inputd が断った（ほかの掃除が止めている）ので、X の掴みで止める\n"
              "Kivora: 開始 1秒\n"
              "Kivora: 解除（時間）\n");
    EXPECT_EQ(kivoraDialogs(), 0);
}

// Bytes as the stand-in takes them in an answer.
std::string hexOf(const std::string& bytes) {
    std::string hex;
    for (unsigned char b : bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

// A message the helper's own codec refuses, in the middle of a lock: Kivora
// hangs up on it, which is what makes a helper let go, and takes the lock
// again on a fresh connection, as when the helper is lost; nothing of the
// message is acted on.
TEST_F(Refusals, UnderWaylandAMessageTheHelperCouldNotHaveSentEndsItsConnection) {
    if (!std::getenv("SWAYSOCK")) GTEST_SKIP() << "under sway only";
    std::vector<RefusedMessage> cases = refusedHelperMessages();
    std::vector<std::string> answers;
    for (const RefusedMessage& c : cases) answers.push_back("locked:" + hexOf(c.bytes));
    answers.push_back("locked");
    writePreferences("[Kivora]\nautoStart=false\nduration=120\n");
    startHelper(answers);
    KivoraProcess tray({}, {"KIVORA_INPUTD_SOCKET=" + socket});
    ASSERT_TRUE(awaitInstance(tray.pid(), 10)) << tray.log();
    reopen();
    ASSERT_TRUE(tray.awaitLog("Kivora: 開始 120秒\n", 10)) << tray.log();
    int n = 0;
    for (const RefusedMessage& c : cases) {
        ++n;
        // The lock's connection ends on the client's side: the stand-in
        // never hangs up by itself.
        ASSERT_TRUE(eventually([&] { return count(said(), "closed while locked\n") == n; }, 10))
            << c.what << "\n" << said() << tray.log();
        EXPECT_TRUE(eventually([&] {
            return count(tray.log(), "Kivora: kivora-inputd が入力を放した（接続が切れた）\n") == n &&
                   count(tray.log(), "Kivora: kivora-inputd で入力を取り直した\n") == n;
        }, 10)) << c.what << "\n" << tray.log();
        std::printf("refused, connection ended, lock taken again: %s\n", c.what);
    }
    EXPECT_EQ(count(said(), "sent bytes\n"), n) << said();
    EXPECT_EQ(count(said(), "locked "), n + 1) << said();
    // Past a hold's length: the button that was neither down nor up
    // started none, and no release was taken from the refused ones.
    usleep(3500000);
    EXPECT_TRUE(tray.running());
    EXPECT_EQ(count(tray.log(), "解除"), 0) << tray.log();
    EXPECT_EQ(count(tray.log(), "（不明）"), 0) << tray.log();
    EXPECT_EQ(count(said(), "closed while locked\n"), n) << "the last lock is held on: " << said();
}

// A lock whose answer came on a connection that ended with it (here on a
// message the codec refuses, read with the answer) is no lock: the
// helper's end let go of the devices with it. The cleaning does not start
// as if it held one.
TEST_F(Refusals, UnderWaylandALockAnsweredOnAConnectionThatEndsWithItIsNotTakenAsHeld) {
    if (!std::getenv("SWAYSOCK")) GTEST_SKIP() << "under sway only";
    const std::string bad = refusedHelperMessages().front().bytes;
    writePreferences("[Kivora]\nautoStart=false\nduration=120\n");
    startHelper({"locked+" + hexOf(bad), "locked"});
    KivoraProcess tray({}, {"KIVORA_INPUTD_SOCKET=" + socket});
    ASSERT_TRUE(awaitInstance(tray.pid(), 10)) << tray.log();
    reopen();
    EXPECT_TRUE(tray.awaitLog("Kivora: 入力の口を作れなかった\n", 10)) << tray.log() << said();
    EXPECT_TRUE(eventually([&] { return count(said(), "closed while locked\n") == 1; }, 5)) << said();
    EXPECT_EQ(count(tray.log(), "開始"), 0) << tray.log();
    // The next lock is had on a connection that stays.
    reopen();
    EXPECT_TRUE(tray.awaitLog("Kivora: 開始 120秒\n", 10)) << tray.log() << said();
    EXPECT_EQ(count(said(), "locked "), 2) << said();
    usleep(500000);
    EXPECT_EQ(count(said(), "closed while locked\n"), 1) << said();
}

}  // namespace
