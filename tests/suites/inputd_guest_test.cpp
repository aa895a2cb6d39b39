// SPDX-License-Identifier: MIT
// kivora-inputd on real devices: run as root inside the QEMU guest
// (scripts/guest.sh), with uinput keyboard, mouse and clickpad that udev has
// classified. Each test starts a helper of its own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>

#include "inputd_rig.hpp"
#include "protocol/EventTypes.hpp"

using namespace kivora::inputd;
using rig::Uinput;
namespace et = kivora::inputd::eventType;

namespace {

// Asks for one of the self-check's fixed events.
void post(rig::Client& c, PostEvent event) {
    Post p;
    p.event = event;
    c.send(Kind::post, p);
}

class InputdGuest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "runs as root in the guest: scripts/guest.sh";
        keyboard = std::make_unique<Uinput>(Uinput::Kind::keyboard);
        mouse = std::make_unique<Uinput>(Uinput::Kind::mouse);
        clickpad = std::make_unique<Uinput>(Uinput::Kind::clickpad);
        rig::settle();
        helper = std::make_unique<rig::Helper>();
    }
    void TearDown() override {
        helper.reset();
        // No test leaves a grab behind for the next.
        for (auto* d : {keyboard.get(), mouse.get(), clickpad.get()}) {
            if (!d) continue;
            EXPECT_FALSE(rig::grabbedByOther(d->node())) << d->node();
        }
    }
    std::vector<std::string> nodes() const { return {keyboard->node(), mouse->node(), clickpad->node()}; }
    bool allGrabbed() const {
        for (const auto& n : nodes())
            if (!rig::grabbedByOther(n)) return false;
        return true;
    }
    bool noneGrabbed() const {
        for (const auto& n : nodes())
            if (rig::grabbedByOther(n)) return false;
        return true;
    }
    // A finger's stroke on the clickpad: touch, moves, lift.
    void stroke(int fingers = 1) {
        unsigned tool = fingers == 1 ? BTN_TOOL_FINGER : fingers == 2 ? BTN_TOOL_DOUBLETAP : BTN_TOOL_TRIPLETAP;
        clickpad->emit(EV_ABS, ABS_MT_TRACKING_ID, 1);
        clickpad->emit(EV_KEY, BTN_TOUCH, 1);
        clickpad->emit(EV_KEY, tool, 1);
        for (int x = 100; x < 150; x += 10) clickpad->emit(EV_ABS, ABS_X, x);
        clickpad->emit(EV_KEY, tool, 0);
        clickpad->emit(EV_KEY, BTN_TOUCH, 0);
        clickpad->emit(EV_ABS, ABS_MT_TRACKING_ID, -1);
    }

    std::unique_ptr<Uinput> keyboard, mouse, clickpad;
    std::unique_ptr<rig::Helper> helper;
};

// A client's heartbeats, one an interval, until the helper lets go or ms
// have passed since startNs: the release, if it came.
std::optional<HelperMessage> beatUntilReleased(rig::Client& c, uint64_t startNs, unsigned ms) {
    std::optional<HelperMessage> r;
    while (!r && rig::sinceMs(startNs) < ms) {
        c.send(Kind::heartbeat);
        r = c.until(Kind::released, heartbeatIntervalMs);
    }
    return r;
}

// A client in a process of its own, locked and sending heartbeats until it
// is killed or stopped.
pid_t lockingChild(const std::string& socket, uint32_t lengthMs) {
    int ready[2];
    if (pipe(ready) < 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        rig::Client c(socket);
        auto m = c.lock(lengthMs);
        char ok = m && m->kind == Kind::locked ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        for (;;) {
            c.send(Kind::heartbeat);
            c.next(heartbeatIntervalMs);
        }
    }
    close(ready[1]);
    char ok = 0;
    if (read(ready[0], &ok, 1) != 1) ok = 0;
    close(ready[0]);
    if (ok != 'y') {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

TEST_F(InputdGuest, NoOtherReaderGetsAnythingDuringALockAndNothingIsReplayed) {
    std::vector<std::unique_ptr<rig::Reader>> readers;
    for (const auto& n : nodes()) readers.push_back(std::make_unique<rig::Reader>(n));
    rig::Reader mice("/dev/input/mice");
    rig::Client c(helper->socket());
    auto locked = c.lock(30'000);
    ASSERT_TRUE(locked && locked->kind == Kind::locked);
    EXPECT_TRUE(allGrabbed());
    for (auto& r : readers) r->drain(0);
    mice.drain(0);

    for (unsigned key : {KEY_A, KEY_LEFTCTRL, KEY_F2, KEY_SYSRQ, KEY_VOLUMEUP}) {
        keyboard->key(key, true);
        keyboard->key(key, false);
    }
    mouse->emit(EV_REL, REL_X, 5);
    mouse->emit(EV_REL, REL_WHEEL, 1);
    mouse->emit(EV_KEY, BTN_RIGHT, 1);
    mouse->emit(EV_KEY, BTN_RIGHT, 0);
    stroke(1);
    stroke(2);
    clickpad->emit(EV_KEY, BTN_LEFT, 1);
    clickpad->emit(EV_KEY, BTN_LEFT, 0);

    // The grabber still sees the buttons: right on the mouse, the pad's click.
    auto b1 = c.until(Kind::button, 2000);
    ASSERT_TRUE(b1);
    EXPECT_EQ(b1->button.number, 1);
    EXPECT_EQ(b1->button.down, 1);
    auto b2 = c.until(Kind::button, 2000);
    ASSERT_TRUE(b2);
    EXPECT_EQ(b2->button.down, 0);
    auto b3 = c.until(Kind::button, 2000);
    ASSERT_TRUE(b3);
    EXPECT_EQ(b3->button.number, 0);
    auto b4 = c.until(Kind::button, 2000);
    ASSERT_TRUE(b4);
    size_t leaked = mice.drain(300);
    for (auto& r : readers) leaked += r->drain(0);
    EXPECT_EQ(leaked, 0u);

    c.send(Kind::stop);
    auto released = c.until(Kind::released, 3000);
    ASSERT_TRUE(released);
    EXPECT_EQ(released->released.why, Release::stopped);
    EXPECT_EQ(released->released.mayRelock, 0);
    const auto& n = released->released.counts.byType;
    EXPECT_EQ(n[et::keyDown], 3u);        // A, F2, SysRq
    EXPECT_EQ(n[et::keyUp], 3u);
    EXPECT_EQ(n[et::flagsChanged], 2u);   // Ctrl, either edge
    EXPECT_EQ(n[et::systemDefined], 2u);  // volume up, either edge
    EXPECT_EQ(n[et::rightMouseDown], 1u);
    EXPECT_EQ(n[et::rightMouseUp], 1u);
    EXPECT_EQ(n[et::leftMouseDown], 1u);
    EXPECT_EQ(n[et::leftMouseUp], 1u);
    EXPECT_EQ(n[et::mouseMoved], 1u + 5u);  // the mouse's one report, the stroke's five
    EXPECT_EQ(n[et::scrollWheel], 1u + 5u); // the wheel's notch, two fingers' five
    EXPECT_TRUE(noneGrabbed());

    // Nothing kept back comes out afterwards; new input flows again.
    for (auto& r : readers) EXPECT_EQ(r->drain(200), 0u);
    EXPECT_EQ(mice.drain(0), 0u);
    mouse->emit(EV_REL, REL_X, 5);
    EXPECT_GT(mice.drain(500), 0u);
}

TEST_F(InputdGuest, TheClientKilledGivesInputBackWithinHalfASecond) {
    pid_t child = lockingChild(helper->socket(), 30'000);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(allGrabbed());
    uint64_t t0 = rig::bootNs();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    for (const auto& n : nodes()) EXPECT_GE(rig::waitGrab(n, false, 500 - static_cast<int>(rig::sinceMs(t0))), 0) << n;
}

TEST_F(InputdGuest, TheClientStoppedGivesInputBackWithinTwoSeconds) {
    pid_t child = lockingChild(helper->socket(), 30'000);
    ASSERT_GT(child, 0);
    usleep(600'000);  // a few heartbeats went through
    EXPECT_TRUE(allGrabbed());
    uint64_t t0 = rig::bootNs();
    kill(child, SIGSTOP);
    double took = rig::waitGrab(keyboard->node(), false, 2000);
    EXPECT_GE(took, 0);
    // Not before the heartbeats' timeout.
    EXPECT_GE(took + 50, heartbeatTimeoutMs - heartbeatIntervalMs);
    EXPECT_LE(rig::sinceMs(t0), 2000u);
    EXPECT_TRUE(noneGrabbed());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// A helper kept from running for longer than the heartbeats' timeout
// (descheduled on a busy machine, or stopped) wakes to its timer and the
// heartbeats that came meanwhile at once: those count, and the lock of a
// client that never stopped beating holds.
TEST_F(InputdGuest, AHelperThatWasLateItselfKeepsTheLockOfAClientThatKeptBeating) {
    rig::Client c(helper->socket());
    ASSERT_EQ(c.lock(30'000)->kind, Kind::locked);
    std::optional<HelperMessage> released;
    auto beatFor = [&](unsigned ms) {
        if (!released) released = beatUntilReleased(c, rig::bootNs(), ms);
    };
    beatFor(600);
    helper->kill(SIGSTOP);
    beatFor(heartbeatTimeoutMs + 1000);
    helper->kill(SIGCONT);
    beatFor(1000);
    EXPECT_FALSE(released) << "let go for " << static_cast<int>(released->released.why);
    EXPECT_TRUE(allGrabbed());
    c.send(Kind::stop);
    auto r = c.until(Kind::released, 3000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->released.why, Release::stopped);
}

// A client that sends heartbeats but never reads: the helper never blocks on
// it, and lets go as soon as a send would block.
TEST_F(InputdGuest, AClientThatStopsReadingGetsInputBackNotAHungHelper) {
    rig::Client c(helper->socket());
    ASSERT_EQ(c.lock(30'000)->kind, Kind::locked);
    uint64_t lastBeat = rig::bootNs();
    bool freed = false;
    // Each press and release is a message of the helper's; the socket's
    // buffer holds about a thousand.
    // Paced, so that the helper reads every one (the kernel drops what a
    // reader leaves behind).
    uint64_t t0 = rig::bootNs();
    for (int i = 0; !freed && rig::sinceMs(t0) < 15'000; ++i) {
        mouse->key(BTN_RIGHT, i % 2 == 0);
        if (i % 16 == 15) usleep(2000);
        if (rig::sinceMs(lastBeat) >= heartbeatIntervalMs) {
            c.send(Kind::heartbeat);
            lastBeat = rig::bootNs();
            freed = !rig::grabbedByOther(keyboard->node());
        }
    }
    mouse->key(BTN_RIGHT, false);
    EXPECT_TRUE(freed);
    EXPECT_TRUE(rig::waitGrab(mouse->node(), false, 1500) >= 0);
    auto r = c.until(Kind::released, 5000);
    ASSERT_TRUE(r) << c.seen.size() << " messages before, the last of kind "
                   << (c.seen.empty() ? 0 : static_cast<int>(c.seen.back().kind));
    EXPECT_EQ(r->released.why, Release::sendBlocked);
    EXPECT_EQ(r->released.mayRelock, 1);
}

TEST_F(InputdGuest, TheHelperKilledGivesInputBackAtOnce) {
    rig::Client c(helper->socket());
    ASSERT_EQ(c.lock(30'000)->kind, Kind::locked);
    EXPECT_TRUE(allGrabbed());
    // Free as soon as the helper is reaped: the kernel ends the grabs with
    // its descriptors.
    helper->kill(SIGKILL);
    EXPECT_TRUE(noneGrabbed());
}

TEST_F(InputdGuest, SigtermLetsGoAndSaysSo) {
    rig::Client c(helper->socket());
    ASSERT_EQ(c.lock(30'000)->kind, Kind::locked);
    helper->kill(SIGTERM);
    auto r = c.until(Kind::released, 3000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->released.why, Release::terminated);
    EXPECT_TRUE(noneGrabbed());
}

// Not the person's typing or pointing: a power button alone (logind's
// inhibitor has it), a lid switch; and a device a key remapper already holds
// (its events reach the session only through the remapper's own device).
TEST_F(InputdGuest, WhatALockLeavesAlone) {
    Uinput power(Uinput::Kind::powerButton);
    Uinput lid(Uinput::Kind::lidSwitch);
    rig::settle();
    int remapper = open(mouse->node().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(remapper, 0);
    ASSERT_EQ(ioctl(remapper, EVIOCGRAB, 1), 0);
    rig::Client c(helper->socket());
    auto l = c.lock(30'000);
    ASSERT_TRUE(l && l->kind == Kind::locked);
    EXPECT_TRUE(rig::grabbedByOther(keyboard->node()));
    EXPECT_TRUE(rig::grabbedByOther(clickpad->node()));
    EXPECT_FALSE(rig::grabbedByOther(power.node()));
    EXPECT_FALSE(rig::grabbedByOther(lid.node()));
    // The remapper's grab is still its own: its events still come to it.
    mouse->emit(EV_REL, REL_X, 1);
    pollfd p{remapper, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 1000), 1);
    close(remapper);
}

// A key down when the lock is asked for: the helper waits for it to come up
// (at most a second), so that the session sees its release and nothing
// repeats; at the end a button still down is waited for the same way.
TEST_F(InputdGuest, KeysAndButtonsDownAreWaitedForAtEitherEnd) {
    rig::Reader session(keyboard->node());
    keyboard->key(KEY_A, true);
    session.drain(100);
    rig::Client c(helper->socket());
    Lock body;
    body.lengthMs = 30'000;
    uint64_t asked = rig::bootNs();
    c.send(Kind::lock, body);
    usleep(300'000);
    keyboard->key(KEY_A, false);
    EXPECT_GT(session.drain(200), 0u);  // the release reached the session
    auto l = c.until(Kind::locked, 3000);
    ASSERT_TRUE(l);
    EXPECT_GE(rig::sinceMs(asked), 280u);
    EXPECT_TRUE(allGrabbed());

    mouse->emit(EV_KEY, BTN_LEFT, 1);
    ASSERT_TRUE(c.until(Kind::button, 2000));
    uint64_t stopped = rig::bootNs();
    c.send(Kind::stop);
    usleep(300'000);
    EXPECT_TRUE(allGrabbed());
    mouse->emit(EV_KEY, BTN_LEFT, 0);
    auto r = c.until(Kind::released, 3000);
    ASSERT_TRUE(r);
    EXPECT_GE(rig::sinceMs(stopped), 280u);
    EXPECT_EQ(r->released.counts.byType[et::leftMouseUp], 1u) << [&] {
        std::string s;
        for (size_t i = 0; i < countedTypes; ++i)
            if (r->released.counts.byType[i]) s += std::to_string(i) + ":" + std::to_string(r->released.counts.byType[i]) + " ";
        return s;
    }();
    EXPECT_TRUE(noneGrabbed());

    // A key held on: the helper waits no more than its second.
    usleep(relockPauseMs * 1000);
    keyboard->key(KEY_B, true);
    rig::Client d(helper->socket());
    asked = rig::bootNs();
    auto held = d.lock(30'000);
    ASSERT_TRUE(held && held->kind == Kind::locked);
    EXPECT_GE(rig::sinceMs(asked), 900u);
    EXPECT_LE(rig::sinceMs(asked), 2500u);
    d.send(Kind::stop);
    keyboard->key(KEY_B, false);
    ASSERT_TRUE(d.until(Kind::released, 3000));
}

TEST_F(InputdGuest, ADevicePluggedInDuringALockIsGrabbed) {
    rig::Client c(helper->socket());
    ASSERT_EQ(c.lock(30'000)->kind, Kind::locked);
    Uinput late(Uinput::Kind::keyboard, "rig keyboard plugged in");
    // Generous: udev classifies it first; the figure is in bench/.
    EXPECT_GE(rig::waitGrab(late.node(), true, 5000), 0);
    // Its events are the lock's: a mouse plugged in reports its button.
    auto lateMouse = std::make_unique<Uinput>(Uinput::Kind::mouse, "rig mouse plugged in");
    EXPECT_GE(rig::waitGrab(lateMouse->node(), true, 5000), 0);
    lateMouse->emit(EV_KEY, BTN_LEFT, 1);
    auto b = c.until(Kind::button, 2000);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->button.down, 1);
    lateMouse->emit(EV_KEY, BTN_LEFT, 0);
    c.send(Kind::stop);
    ASSERT_TRUE(c.until(Kind::released, 3000));
    EXPECT_FALSE(rig::grabbedByOther(late.node()));
}

TEST_F(InputdGuest, ItsOwnDeadlineEndsALockWhateverTheClientDoes) {
    rig::Client c(helper->socket());
    uint64_t t0 = rig::bootNs();
    auto l = c.lock(1000);
    ASSERT_EQ(l->kind, Kind::locked);
    EXPECT_NEAR(static_cast<double>(l->locked.deadlineNs - t0) / 1e6, 1000 + graceMs, 500);
    // Heartbeats all along, never a stop.
    auto r = beatUntilReleased(c, t0, 8000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->released.why, Release::deadline);
    EXPECT_EQ(r->released.mayRelock, 0);
    EXPECT_GE(rig::bootNs(), l->locked.deadlineNs);
    EXPECT_TRUE(noneGrabbed());
    // Past it, a re-lock is refused.
    c.send(Kind::relock);
    auto refused = c.until(Kind::refused, 2000);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->refused.why, Refusal::pastDeadline);
}

TEST_F(InputdGuest, AButtonHeldThreeSecondsEndsTheLockByTheHelpersOwnHand) {
    rig::Client c(helper->socket());
    ASSERT_EQ(c.lock(30'000)->kind, Kind::locked);
    mouse->emit(EV_KEY, BTN_LEFT, 1);
    auto down = c.until(Kind::button, 2000);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->button.number, 0);
    EXPECT_EQ(down->button.down, 1);
    uint64_t t0 = down->button.timeNs;
    auto r = beatUntilReleased(c, t0, 8000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->released.why, Release::ownHold);
    // Three seconds from the press, and the wait for the button to be up
    // (which it is not) at most one more.
    uint64_t held = (rig::bootNs() - t0) / 1'000'000;
    EXPECT_GE(held, ownReleaseHoldMs);
    EXPECT_LE(held, ownReleaseHoldMs + 2500);
    mouse->emit(EV_KEY, BTN_LEFT, 0);
    EXPECT_TRUE(noneGrabbed());
}

TEST_F(InputdGuest, APostedButtonHeldThreeSecondsLeavesTheLockOn) {
    // The helper's own 3 s release is the person's: the self-check holds
    // its posted button past it and looks before it lets go.
    rig::Client c(helper->socket());
    auto l = c.lock(30'000, true);
    ASSERT_EQ(l->kind, Kind::locked);
    ASSERT_EQ(l->locked.canPost, 1);
    post(c, PostEvent::buttonDown);
    auto down = c.until(Kind::button, 2000);
    ASSERT_TRUE(down);
    uint64_t t0 = down->button.timeNs;
    auto r = beatUntilReleased(c, t0, ownReleaseHoldMs + 1500);
    EXPECT_FALSE(r) << "released by the helper's own hand";
    post(c, PostEvent::buttonUp);
    auto up = c.until(Kind::button, 2000);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->button.down, 0);
    c.send(Kind::stop);
    r = c.until(Kind::released, 3000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->released.why, Release::stopped);
}

TEST_F(InputdGuest, ASecondLockIsRefusedAsBusy) {
    rig::Client first(helper->socket());
    ASSERT_EQ(first.lock(30'000)->kind, Kind::locked);
    rig::Client second(helper->socket());
    auto r = second.lock(30'000);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->kind, Kind::refused);
    EXPECT_EQ(r->refused.why, Refusal::busy);
    EXPECT_TRUE(allGrabbed());
}

TEST_F(InputdGuest, ANewLockOfTheSameUserComesTwoSecondsAfterTheLast) {
    {
        rig::Client c(helper->socket());
        ASSERT_EQ(c.lock(30'000)->kind, Kind::locked);
        c.send(Kind::stop);
        ASSERT_TRUE(c.until(Kind::released, 3000));
    }
    uint64_t ended = rig::bootNs();
    rig::Client soon(helper->socket());
    auto r = soon.lock(30'000);
    ASSERT_TRUE(r && r->kind == Kind::refused);
    EXPECT_EQ(r->refused.why, Refusal::tooSoon);
    usleep(static_cast<useconds_t>(relockPauseMs * 1000 - std::min<uint64_t>(rig::sinceMs(ended), 1900) * 1000 + 200'000));
    rig::Client later(helper->socket());
    EXPECT_EQ(later.lock(30'000)->kind, Kind::locked);
}

TEST_F(InputdGuest, ALockLetGoForMissedHeartbeatsMayBeTakenAgainWithItsFirstDeadline) {
    rig::Client c(helper->socket());
    auto l = c.lock(30'000);
    ASSERT_EQ(l->kind, Kind::locked);
    auto r = c.until(Kind::released, 4000);  // no heartbeat sent
    ASSERT_TRUE(r);
    EXPECT_EQ(r->released.why, Release::heartbeatMissed);
    EXPECT_EQ(r->released.mayRelock, 1);
    EXPECT_TRUE(noneGrabbed());
    c.send(Kind::relock);
    auto again = c.next(3000);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->kind, Kind::locked);
    EXPECT_EQ(again->locked.deadlineNs, l->locked.deadlineNs);
    EXPECT_TRUE(allGrabbed());
}

// Each malformed message, sent during a lock, ends the connection and frees
// the input.
TEST_F(InputdGuest, MalformedOversizedAndWrongKindMessagesEndTheConnection) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    auto header = [](uint16_t magic, uint8_t version, uint8_t kind, uint32_t length) {
        Header h;
        h.magic = magic;
        h.version = version;
        h.kind = static_cast<Kind>(kind);
        h.length = length;
        return std::string(reinterpret_cast<const char*>(&h), sizeof(h));
    };
    Post badPost;
    badPost.event = static_cast<PostEvent>(99);
    std::string badPostBytes;
    encode(badPostBytes, Kind::post, badPost);
    const Case cases[] = {
        {"bad magic", header(0x1234, protocolVersion, 3, 0)},
        {"other version", header(protocolMagic, protocolVersion + 1, 3, 0)},
        {"oversized", header(protocolMagic, protocolVersion, 3, 0x7FFFFFFF) + std::string(64, 'x')},
        {"heartbeat with a body", header(protocolMagic, protocolVersion, 3, 4) + std::string(4, '\0')},
        {"a helper's kind", header(protocolMagic, protocolVersion, static_cast<uint8_t>(Kind::released), sizeof(Released)) +
                                std::string(sizeof(Released), '\0')},
        {"unknown kind", header(protocolMagic, protocolVersion, 200, 0)},
        {"a second lock", [] { std::string s; Lock l; l.lengthMs = 1000; encode(s, Kind::lock, l); return s; }()},
        {"a post out of range", badPostBytes},
        {"garbage", std::string("GET / HTTP/1.0\r\n\r\n")},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // A fresh helper each time: the user's pause between locks.
        helper = std::make_unique<rig::Helper>();
        rig::Client c(helper->socket());
        ASSERT_EQ(c.lock(30'000)->kind, Kind::locked);
        c.sendRaw(k.bytes);
        EXPECT_TRUE(c.hungUp(2000));
        EXPECT_TRUE(noneGrabbed());
    }
    // Before any lock, too.
    helper = std::make_unique<rig::Helper>();
    rig::Client c(helper->socket());
    c.send(Kind::stop);
    EXPECT_TRUE(c.hungUp(2000));
}

// A flood of faulty clients writes a few lines, not one each.
TEST_F(InputdGuest, AFloodOfMalformedMessagesWritesAFewLinesNotOneEach) {
    for (int i = 0; i < 40; ++i) {
        rig::Client c(helper->socket());
        c.sendRaw("GET / HTTP/1.0\r\n\r\n");
        EXPECT_TRUE(c.hungUp(2000));
    }
    std::string log = helper->log();
    size_t lines = std::count(log.begin(), log.end(), '\n');
    std::printf("40 malformed messages: %zu lines\n", lines);
    EXPECT_GE(lines, 1u) << "a faulty client goes unmentioned";
    EXPECT_LE(lines, 6u) << log;
}

TEST_F(InputdGuest, ANonRootCallerIsRefusedWhereNoPolkitAnswers) {
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(result[0]);
        // A uid no account has.
        if (setresgid(54321, 54321, 54321) < 0 || setresuid(54321, 54321, 54321) < 0) _exit(2);
        uint8_t out[2] = {};
        try {
            rig::Client c(helper->socket());
            c.send(Kind::query);
            auto q = c.next(3000);
            out[0] = q ? static_cast<uint8_t>(q->kind) : 0;
            rig::Client d(helper->socket());
            auto r = d.lock(30'000);
            out[1] = r && r->kind == Kind::refused ? static_cast<uint8_t>(r->refused.why) : 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "non-root client: %s\n", e.what());
        }
        if (write(result[1], out, 2) != 2) _exit(1);
        _exit(0);
    }
    close(result[1]);
    uint8_t got[2] = {};
    ASSERT_EQ(read(result[0], got, 2), 2);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(got[0], static_cast<uint8_t>(Kind::refused));
    EXPECT_EQ(got[1], static_cast<uint8_t>(Refusal::notAuthorized));
    EXPECT_TRUE(noneGrabbed());
}

// As the service manager runs it (Accept=no): one helper for every
// connection, which keeps the seat's one holder and its pause between
// locks, lets go when a client is killed, and exits by itself once idle;
// the next connection starts another.
TEST_F(InputdGuest, OneActivatedHelperServesEveryConnectionAndExitsOnceIdle) {
    helper = std::make_unique<rig::Helper>(true);
    {
        rig::Client first(helper->socket());
        ASSERT_EQ(first.lock(30'000)->kind, Kind::locked);
        EXPECT_TRUE(allGrabbed());
        {
            rig::Client second(helper->socket());
            auto r = second.lock(30'000);
            ASSERT_TRUE(r && r->kind == Kind::refused);
            EXPECT_EQ(r->refused.why, Refusal::busy);
            EXPECT_TRUE(second.hungUp(2000)) << "a refusal ends the connection";
        }
        // Questions while it locks: answered by the same process.
        for (int i = 0; i < 5; ++i) {
            rig::Client q(helper->socket());
            q.send(Kind::query);
            auto a = q.next(3000);
            ASSERT_TRUE(a);
            EXPECT_EQ(a->kind, Kind::allowed);
        }
        first.send(Kind::stop);
        auto released = first.until(Kind::released, 3000);
        ASSERT_TRUE(released);
        EXPECT_EQ(released->released.why, Release::stopped);
        EXPECT_TRUE(noneGrabbed());
        rig::Client third(helper->socket());
        auto r = third.lock(30'000);
        ASSERT_TRUE(r && r->kind == Kind::refused);
        EXPECT_EQ(r->refused.why, Refusal::tooSoon);
    }
    usleep(relockPauseMs * 1000 + 100'000);
    pid_t child = lockingChild(helper->socket(), 30'000);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(allGrabbed());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_GE(rig::waitGrab(keyboard->node(), false, 500), 0);
    EXPECT_EQ(helper->starts(), 1);

    // Nobody connected: it ends on its own, well, within its idle time
    // and a loaded guest's slack.
    uint64_t idle = rig::bootNs();
    while (helper->pid() > 0 && rig::sinceMs(idle) < 60'000) usleep(100'000);
    std::printf("the idle helper ended %.1f s after its last connection\n", static_cast<double>(rig::sinceMs(idle)) / 1e3);
    EXPECT_EQ(helper->endings(), std::vector<int>{0});
    EXPECT_GE(rig::sinceMs(idle), 25'000u);
    rig::Client again(helper->socket());
    again.send(Kind::query);
    auto a = again.next(5000);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->kind, Kind::allowed);
    EXPECT_EQ(helper->starts(), 2);
}

// The self-check's device: its node by name.
std::string nodeNamed(const char* name) {
    DIR* dir = opendir("/sys/class/input");
    std::string found;
    while (dirent* e = dir ? readdir(dir) : nullptr) {
        if (std::strncmp(e->d_name, "event", 5) != 0) continue;
        std::ifstream f(std::string("/sys/class/input/") + e->d_name + "/device/name");
        std::string n;
        std::getline(f, n);
        if (n == name) found = std::string("/dev/input/") + e->d_name;
    }
    if (dir) closedir(dir);
    return found;
}

TEST_F(InputdGuest, PostingWritesOnlyTheFixedEventsAndOnlyTheGrabberGetsThem) {
    rig::Reader mice("/dev/input/mice");
    rig::Client c(helper->socket());
    auto l = c.lock(30'000, true);
    ASSERT_EQ(l->kind, Kind::locked);
    ASSERT_EQ(l->locked.canPost, 1);
    std::string node = nodeNamed("kivora-inputd self-check");
    ASSERT_FALSE(node.empty());
    EXPECT_TRUE(rig::grabbedByOther(node));
    rig::Reader other(node);
    mice.drain(0);
    for (PostEvent e : {PostEvent::f19Down, PostEvent::f19Up, PostEvent::illuminationToggleDown,
                        PostEvent::illuminationToggleUp, PostEvent::move, PostEvent::wheelNotch,
                        PostEvent::buttonDown, PostEvent::buttonUp}) {
        post(c, e);
        auto posted = c.until(Kind::posted, 2000);
        ASSERT_TRUE(posted);
        EXPECT_EQ(posted->posted.ok, 1);
    }
    auto down = c.until(Kind::button, 2000);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->button.number, 2) << "an other button, as the check's own";
    EXPECT_EQ(other.drain(300) + mice.drain(0), 0u);
    c.send(Kind::stop);
    auto r = c.until(Kind::released, 3000);
    ASSERT_TRUE(r);
    const auto& n = r->released.counts.byType;
    EXPECT_EQ(n[et::keyDown], 1u);
    EXPECT_EQ(n[et::keyUp], 1u);
    EXPECT_EQ(n[et::systemDefined], 2u);
    EXPECT_EQ(n[et::mouseMoved], 1u);
    EXPECT_EQ(n[et::scrollWheel], 1u);
    EXPECT_EQ(n[et::otherMouseDown], 1u);
    EXPECT_EQ(n[et::otherMouseUp], 1u);
    uint32_t total = 0;
    for (auto v : n) total += v;
    EXPECT_EQ(total, 8u);
    // Gone before the helper let go.
    EXPECT_TRUE(nodeNamed("kivora-inputd self-check").empty());
}

TEST_F(InputdGuest, WithoutAskingThereIsNoVirtualDeviceAndPostingFails) {
    rig::Client c(helper->socket());
    auto l = c.lock(30'000);
    ASSERT_EQ(l->kind, Kind::locked);
    EXPECT_EQ(l->locked.canPost, 0);
    post(c, PostEvent::f19Down);
    auto posted = c.until(Kind::posted, 2000);
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->posted.ok, 0);
    EXPECT_TRUE(nodeNamed("kivora-inputd self-check").empty());
}

}  // namespace
