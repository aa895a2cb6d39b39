// SPDX-License-Identifier: MIT
// The helper's locks on the host, over a clock of the test's own: what a
// client is told, when a lock ends and why, and which second caller is
// turned away. Devices, sessions and sockets are the test's stand-ins; the
// bytes told are decoded with the client's own parser.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "inputd/Devices.hpp"
#include "inputd/Locks.hpp"
#include "protocol/Wire.hpp"

using namespace kivora::inputd;

namespace {

// The tests drive a Locks object through Rig, which is both the Host that Locks calls back and the
// driver that feeds it messages, button changes and time. An answer travels from Locks into a
// connection's out buffer, is decoded by Rig::flush() and lands in Rig::told with the clock's
// value, so a test can check what was said and when. Time is in nanoseconds and moves only when a
// test moves it, through runTo() or by setting clock. A Desk is the state shared between a test
// and the hold Locks owns: the test sets keys, buttons and failures there and reads back whether
// the devices are open or grabbed.
constexpr uint64_t s = 1000 * ms;

// What the stand-in devices of one seat are doing.
struct Desk {
    bool keysDown = false;
    bool buttonsDown = false;
    // When set, grab() returns this and leaves grabbed false, so the hold was opened but never
    // took the devices.
    std::optional<Refusal> grabFails;
    bool uinput = true;
    // True from the hold's construction to its destruction, so a test that finds it false knows
    // that Locks has let go of the hold object itself.
    bool open = false;
    bool grabbed = false;
    int posts = 0;
};

// Ties a Desk's flags to the life of the hold. It keeps a reference into Rig::desks, which stays
// good because a std::map doesn't move its elements as others are added.
class StandInHold : public Hold {
public:
    explicit StandInHold(Desk& desk) : desk_(desk) { desk_.open = true; }
    ~StandInHold() override { desk_.open = desk_.grabbed = false; }
    // Keys down count on each call, buttons only when the caller asks for them. Counts is left
    // unfilled.
    bool anyDown(bool buttons, Counts*) override { return desk_.keysDown || (buttons && desk_.buttonsDown); }
    // A failure returns before anything is changed. Posting needs both the client's wish and the
    // desk's uinput, and lacking either doesn't make the grab fail.
    std::optional<Refusal> grab(bool wantPost) override {
        if (desk_.grabFails) return desk_.grabFails;
        desk_.grabbed = true;
        posting_ = wantPost && desk_.uinput;
        return std::nullopt;
    }
    bool canPost() const override { return posting_; }
    bool post(PostEvent) override {
        ++desk_.posts;
        return posting_;
    }

private:
    Desk& desk_;
    bool posting_ = false;
};

// A decoded message with the clock's value at the flush that delivered it, not at the time a test
// looks.
struct Told {
    HelperMessage message;
    uint64_t at;
};

class Rig final : public Host {
public:
    uint64_t clock = 5000 * s;
    std::map<std::string, Desk> desks;
    // Seats whose open() is refused, with the reason to give.
    std::map<std::string, Refusal> cannotOpen;
    std::set<std::string> inactive;  // sessions
    // While an id is in here, flush() reports a blocked send and leaves the bytes in the
    // connection's out buffer.
    std::set<uint64_t> notReading;   // connections whose sends would block
    std::map<uint64_t, std::vector<Told>> told;
    std::map<uint64_t, std::vector<ClientMessage>> queued;  // sent, not read yet
    std::set<uint64_t> closedIds;
    int outOfTurns = 0;
    // Declared after desks so that it is destroyed first: a hold still alive in it writes to its
    // Desk as it goes.
    Locks locks{*this};

    uint64_t now() override { return clock; }
    std::variant<std::unique_ptr<Hold>, Refusal> open(const std::string& seat) override {
        if (auto it = cannotOpen.find(seat); it != cannotOpen.end()) return it->second;
        // The index creates a Desk with default values for a seat no test has set up, so tests
        // need to prepare only what differs.
        return std::make_unique<StandInHold>(desks[seat]);
    }
    bool stillActive(const Grant& grant) override { return !inactive.contains(grant.session); }
    void flush(Connection& c) override {
        if (notReading.contains(c.id)) return locks.sendBlocked(c);
        // One buffer can carry several messages, so it is taken apart until nothing is left, each
        // message removed by the length the parser says it used.
        while (!c.out.empty()) {
            auto parsed = parseHelper(std::span(reinterpret_cast<const uint8_t*>(c.out.data()), c.out.size()));
            // A failed ASSERT also returns from flush(). Without that, bytes that don't parse
            // could keep the loop going for good.
            ASSERT_EQ(parsed.status, Parsed<HelperMessage>::Status::message);
            told[c.id].push_back({parsed.message, clock});
            c.out.erase(0, parsed.consumed);
        }
    }
    void readFrom(Connection& c) override {
        // The queue is emptied before the first message is handled, so a nested readFrom() for
        // this connection wouldn't handle the same messages twice.
        auto pending = std::move(queued[c.id]);
        queued.erase(c.id);
        for (const auto& m : pending) {
            // An earlier message in the batch may have ended the connection; what came after it is
            // dropped.
            if (c.state == State::closing) return;
            locks.handle(c, m);
        }
    }
    void drain(Connection&) override {}
    void closed(Connection& c) override { closedIds.insert(c.id); }
    void outOfTurn(const Connection&) override { ++outOfTurns; }

    // A caller as the loop admits it, judged already; none when its uid
    // has no room.
    Connection* connect(uid_t uid, std::string seat = "seat0", std::string session = "s1") {
        // Room has to be made before the new connection is admitted. This may close an idle
        // connection of the same uid to get it.
        if (!locks.makeRoom(uid)) return nullptr;
        auto c = std::make_unique<Connection>();
        c->id = nextId_++;
        c->caller.pid = static_cast<pid_t>(1000 + c->id);
        c->caller.uid = uid;
        c->grant.seat = std::move(seat);
        c->grant.session = std::move(session);
        return &locks.admit(std::move(c), true);
    }
    // Hands the message straight to Locks at the present clock, past the queue. Lock and post
    // fields are filled whatever the kind, so one helper serves them all.
    void say(Connection& c, Kind kind, uint32_t lengthMs = 0, bool wantPost = false) {
        ClientMessage m;
        m.kind = kind;
        m.lock.lengthMs = lengthMs;
        m.lock.wantPost = wantPost;
        m.post.event = PostEvent::move;
        locks.handle(c, m);
    }
    // The loop's timer: every time due up to t, then t.
    void runTo(uint64_t t) {
        // Steps from one due time to the next, so each timer fires at its own time rather than at
        // t. A time due exactly at t still fires. The due time is asked for afresh each round,
        // because tick() may change it. t mustn't lie before the clock, which is set to it at the
        // end.
        for (int rounds = 0;; ++rounds) {
            ASSERT_LT(rounds, 100'000) << "a due time that tick() never resolves";
            std::optional<uint64_t> due = locks.due();
            if (!due || *due > t) break;
            // A due time already past is handled now; the clock doesn't go back for it.
            clock = std::max(clock, *due);
            locks.tick();
        }
        clock = t;
    }
    // A client that heartbeats as Kivora does, while its lock lasts.
    void keepAlive(Connection& c, uint64_t until) {
        // Stops early when the lock ends, so the clock may then stand short of until, at the end
        // of the heartbeat interval in which the lock was lost. Times of release are therefore
        // read from Told::at.
        while (clock < until && locks.seatOf(c) && c.state == State::locked) {
            runTo(std::min(until, clock + heartbeatIntervalMs * ms));
            // runTo() may just have ended the lock, so the state is looked at again before a
            // heartbeat is sent.
            if (c.state == State::locked) say(c, Kind::heartbeat);
        }
    }
    // For tests that need a lock at once: no key may be down on the seat, and the uid must have
    // room, as the connection is used unchecked. EXPECT is used because ASSERT can't return from a
    // function with a result.
    Connection& locked(uid_t uid, uint32_t lengthMs, std::string seat = "seat0") {
        Connection* c = connect(uid, seat);
        say(*c, Kind::lock, lengthMs);
        EXPECT_EQ(c->state, State::locked);
        return *c;
    }
    // Returns a copy, which stays as it was when later messages are added; nothing when the
    // connection hasn't been told anything.
    std::optional<Told> last(const Connection& c) {
        auto it = told.find(c.id);
        if (it == told.end() || it->second.empty()) return std::nullopt;
        return it->second.back();
    }
    // at() throws for a seat Locks has no entry for, so callers must know that one exists.
    Seat& seat(const std::string& name = "seat0") { return *locks.seats().at(name); }

private:
    uint64_t nextId_ = 1;
};

// Heartbeats go on towards 20 s, yet the lock ends at 10 s plus the grace: they keep a lock alive
// but don't lengthen it.
TEST(Locks, ALockTellsItsDeadlineAndHeartbeatsKeepItUntilThen) {
    Rig rig;
    Connection& c = rig.locked(1000, 10'000);
    uint64_t lockedAt = rig.clock;
    auto l = rig.last(c);
    ASSERT_TRUE(l);
    ASSERT_EQ(l->message.kind, Kind::locked);
    EXPECT_EQ(l->message.locked.deadlineNs, lockedAt + (10'000 + graceMs) * ms);
    EXPECT_TRUE(rig.desks["seat0"].grabbed);

    rig.keepAlive(c, lockedAt + 20 * s);
    auto r = rig.last(c);
    ASSERT_EQ(r->message.kind, Kind::released);
    EXPECT_EQ(r->message.released.why, Release::deadline);
    // Exact equality is possible because runTo() sets the clock to the due time before it calls
    // tick().
    EXPECT_EQ(r->at, lockedAt + (10'000 + graceMs) * ms);
    EXPECT_EQ(r->message.released.mayRelock, 0);
    EXPECT_FALSE(rig.desks["seat0"].open);
    EXPECT_EQ(rig.seat().phase, Phase::free);
}

TEST(Locks, AMissedHeartbeatEndsTheLockAtItsDeadlineAndAReLockTakesItBack) {
    Rig rig;
    Connection& c = rig.locked(1000, 60'000);
    // Saved now, as the release will replace this message as the last one told.
    uint64_t deadline = rig.last(c)->message.locked.deadlineNs;
    rig.keepAlive(c, rig.clock + 2 * s);
    uint64_t heard = c.lastHeard;
    // Silence is counted from the last heartbeat heard, and the lock ends at that timeout, well
    // before its 60 s are over.
    rig.runTo(heard + heartbeatTimeoutMs * ms);
    auto r = rig.last(c);
    ASSERT_EQ(r->message.kind, Kind::released);
    EXPECT_EQ(r->message.released.why, Release::heartbeatMissed);
    EXPECT_EQ(r->at, heard + heartbeatTimeoutMs * ms);
    EXPECT_EQ(r->message.released.mayRelock, 1);
    EXPECT_FALSE(rig.desks["seat0"].grabbed);

    // Within the seat's pause, and with the first lock's deadline.
    rig.say(c, Kind::relock);
    auto l = rig.last(c);
    ASSERT_EQ(l->message.kind, Kind::locked);
    // The old deadline still applies, so a client can't stretch its lock by losing it and taking
    // it back.
    EXPECT_EQ(l->message.locked.deadlineNs, deadline);
    EXPECT_TRUE(rig.desks["seat0"].grabbed);
}

TEST(Locks, AHeartbeatWaitingWhenTheTimerFiresCountsFirst) {
    Rig rig;
    Connection& c = rig.locked(1000, 60'000);
    // The clock is set directly, since runTo() would tick at this very moment, before the
    // heartbeat is queued. tick() must read what is waiting before it judges the silence, or a
    // live client would lose its lock.
    rig.clock = c.quietAt();
    rig.queued[c.id].push_back(ClientMessage{Kind::heartbeat, {}, {}});
    rig.locks.tick();
    EXPECT_EQ(c.state, State::locked);
    EXPECT_EQ(c.quietAt(), rig.clock + heartbeatTimeoutMs * ms);
}

TEST(Locks, AReLockAfterTheDeadlineOrAfterAStopIsRefused) {
    struct Case {
        const char* name;
        std::function<void(Rig&, Connection&)> end;
        Refusal why;
    };
    const Case cases[] = {
        {"stopped", [](Rig& rig, Connection& c) { rig.say(c, Kind::stop); }, Refusal::badRequest},
        {"silent past the deadline",
         [](Rig& rig, Connection& c) {
             // No heartbeat is sent, so the lock has ended by itself when this returns.
             rig.runTo(rig.clock + 2 * s);
             // Heard in the round that reaches the deadline, before the
             // timer closes the connection.
             rig.clock = c.deadline;
         },
         Refusal::pastDeadline},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Rig rig;
        Connection& c = rig.locked(1000, 1'000);
        k.end(rig, c);
        ASSERT_EQ(c.state, State::released);
        rig.say(c, Kind::relock);
        ASSERT_EQ(rig.last(c)->message.kind, Kind::refused);
        EXPECT_EQ(rig.last(c)->message.refused.why, k.why);
        EXPECT_TRUE(rig.closedIds.contains(c.id));
        EXPECT_FALSE(rig.desks["seat0"].open);
    }
}

TEST(Locks, EachEndIsToldWithWhetherItMayBeTakenBack) {
    struct Case {
        const char* name;
        std::function<void(Rig&, Connection&)> end;
        Release why;
        bool mayRelock;
    };
    // Declared ahead of the cases because one of them captures it by reference.
    Device person(-1, nullptr, 0, DeviceKind::pointer);
    const Case cases[] = {
        {"stop", [](Rig& rig, Connection& c) { rig.say(c, Kind::stop); }, Release::stopped, false},
        {"deadline", [](Rig& rig, Connection& c) { rig.keepAlive(c, c.deadline + s); }, Release::deadline, false},
        {"silence", [](Rig& rig, Connection&) { rig.runTo(rig.clock + 5 * s); }, Release::heartbeatMissed, true},
        {"session switched away",
         [](Rig& rig, Connection&) {
             // The set changes before the notice, so that stillActive() already answers no when
             // the locks are looked at again.
             rig.inactive.insert("s1");
             rig.locks.sessionsChanged();
         },
         Release::sessionInactive, true},
        {"helper stopped", [](Rig& rig, Connection&) { rig.locks.stop(); }, Release::terminated, false},
        {"button held",
         [&person](Rig& rig, Connection& c) {
             rig.locks.onButton(rig.seat(), person, ButtonChange{0, true, 0x110}, rig.clock);
             // Heartbeats continue while the button is down, so silence can't be what ends this
             // lock.
             rig.keepAlive(c, rig.clock + 5 * s);
         },
         Release::ownHold, false},
        {"client stopped reading",
         [](Rig& rig, Connection& c) {
             rig.notReading.insert(c.id);
             // The answer to the post is what meets the blocked send. Once the client reads again,
             // the flush by hand delivers the waiting bytes, the release last.
             rig.say(c, Kind::post);
             rig.notReading.clear();
             rig.flush(c);
         },
         Release::sendBlocked, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Rig rig;
        // 30 s is long enough that the deadline comes first only in the case that waits for it.
        Connection& c = rig.locked(1000, 30'000);
        k.end(rig, c);
        auto r = rig.last(c);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->message.kind, Kind::released);
        EXPECT_EQ(r->message.released.why, k.why);
        EXPECT_EQ(r->message.released.mayRelock != 0, k.mayRelock);
        EXPECT_EQ(c.state, State::released);
        EXPECT_EQ(rig.seat().phase, Phase::free);
        EXPECT_FALSE(rig.desks["seat0"].open);
        // One that may be taken back is kept open until the deadline, any
        // other only as long as an idle one.
        EXPECT_EQ(c.closeAt, k.mayRelock ? c.deadline : r->at + idleNs);
    }
}

TEST(Locks, OnlyThePersonsButtonHeldThreeSecondsEndsTheLock) {
    struct Case {
        const char* name;
        bool selfCheck;
        std::optional<uint64_t> upAfter;
        bool ends;
    };
    // The middle case lets go at 2.9 s, just inside the limit, and must still be locked at 10 s: a
    // press that ended in time leaves no timer behind.
    const Case cases[] = {
        {"held", false, std::nullopt, true},
        {"let go in time", false, 2'900 * ms, false},
        {"the self-check's", true, std::nullopt, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Rig rig;
        Device d(-1, nullptr, 0, DeviceKind::pointer);
        d.selfCheck = k.selfCheck;
        Connection& c = rig.locked(1000, 30'000);
        uint64_t down = rig.clock;
        rig.locks.onButton(rig.seat(), d, ButtonChange{0, true, 0x110}, down);
        // The client is told of the press in each case, the self-check's included; only the ending
        // of the lock differs.
        ASSERT_EQ(rig.last(c)->message.kind, Kind::button);
        EXPECT_EQ(rig.last(c)->message.button.down, 1);
        if (k.upAfter) {
            rig.keepAlive(c, down + *k.upAfter);
            // keepAlive() has brought the clock to the moment of release, so the current time is
            // the right one to pass.
            rig.locks.onButton(rig.seat(), d, ButtonChange{0, false, 0x110}, rig.clock);
        }
        rig.keepAlive(c, down + 10 * s);
        if (k.ends) {
            ASSERT_EQ(rig.last(c)->message.kind, Kind::released);
            EXPECT_EQ(rig.last(c)->message.released.why, Release::ownHold);
            EXPECT_EQ(rig.last(c)->at, down + ownReleaseHoldMs * ms);
        } else {
            EXPECT_EQ(c.state, State::locked);
        }
    }
}

// Arming waits for keys to come up before the lock is told, and letting go waits for buttons
// before the release is told. If they stay down, the wait ends after upWaitNs and the step goes
// ahead anyway.
TEST(Locks, KeysAndButtonsDownAreWaitedForWithABound) {
    struct Case {
        const char* name;
        bool releasing;
        std::optional<uint64_t> upAfter;
        uint64_t endsAfter;
    };
    const Case cases[] = {
        {"arming, keys come up", false, 300 * ms, 300 * ms},
        {"arming, a key stays down", false, std::nullopt, upWaitNs},
        {"letting go, a button comes up", true, 400 * ms, 400 * ms},
        {"letting go, a button stays down", true, std::nullopt, upWaitNs},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Rig rig;
        Desk& desk = rig.desks["seat0"];
        Connection* c = rig.connect(1000);
        if (k.releasing) {
            rig.say(*c, Kind::lock, 30'000);
            // Pressed only after the lock was taken, so that the stop is what has to wait for it.
            desk.buttonsDown = true;
            rig.say(*c, Kind::stop);
        } else {
            desk.keysDown = true;
            rig.say(*c, Kind::lock, 30'000);
        }
        uint64_t began = rig.clock;
        EXPECT_EQ(rig.seat().phase, k.releasing ? Phase::releasing : Phase::arming);
        // While arming, nothing has been told yet, so last() is checked for a value first.
        EXPECT_FALSE(rig.last(*c) && rig.last(*c)->message.kind == (k.releasing ? Kind::released : Kind::locked));
        uint64_t end = began + (k.upAfter ? *k.upAfter : 60 * s);
        // Steps of 100 ms land exactly on the 300 and 400 ms at which the cases let go. With no
        // release, the 60 s are only a stop for the loop; the change of phase should end it
        // sooner.
        while (rig.clock < end && rig.seat().phase != Phase::free && rig.seat().phase != Phase::locked) {
            rig.runTo(std::min(end, rig.clock + 100 * ms));
            // An arming client must be heard too, or its silence could end the attempt before the
            // wait does.
            if (!k.releasing) rig.say(*c, Kind::heartbeat);
        }
        desk.keysDown = desk.buttonsDown = false;
        // Two poll periods leave room for at least one look after the keys came up, wherever in a
        // period that was.
        rig.runTo(rig.clock + 2 * upPollNs);
        auto m = rig.last(*c);
        ASSERT_TRUE(m);
        ASSERT_EQ(m->message.kind, k.releasing ? Kind::released : Kind::locked);
        // Looked at every few ms: the end comes within one look of the key's release.
        EXPECT_GE(m->at, began + k.endsAfter);
        EXPECT_LE(m->at, began + k.endsAfter + upPollNs);
    }
}

TEST(Locks, ASeatHasOneLockAndAPauseAfterIt) {
    Rig rig;
    Connection& first = rig.locked(1000, 5'000);
    Connection* second = rig.connect(1001);
    rig.say(*second, Kind::lock, 5'000);
    ASSERT_EQ(rig.last(*second)->message.kind, Kind::refused);
    EXPECT_EQ(rig.last(*second)->message.refused.why, Refusal::busy);
    EXPECT_TRUE(rig.closedIds.contains(second->id));
    EXPECT_EQ(first.state, State::locked);

    // Owner and pause belong to a seat, so a lock elsewhere is neither busy nor too soon.
    Connection& elsewhere = rig.locked(1002, 5'000, "seat1");
    EXPECT_EQ(rig.seat("seat1").owner, &elsewhere);

    rig.say(first, Kind::stop);
    uint64_t ended = rig.last(first)->at;
    Connection* soon = rig.connect(1001);
    rig.say(*soon, Kind::lock, 5'000);
    ASSERT_EQ(rig.last(*soon)->message.kind, Kind::refused);
    EXPECT_EQ(rig.last(*soon)->message.refused.why, Refusal::tooSoon);

    // Heartbeats keep the other seat's lock from falling to silence as time passes. If that lock
    // ends by its own deadline, the next line still brings the clock to the end of the pause, from
    // which a lock is allowed again.
    rig.keepAlive(elsewhere, ended + relockPauseMs * ms);
    rig.runTo(ended + relockPauseMs * ms);
    Connection& later = rig.locked(1001, 5'000);
    EXPECT_EQ(rig.seat().owner, &later);
}

TEST(Locks, ALockThatCannotBeTakenIsRefusedAndLeavesNothingHeld) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> setUp;
        uint32_t lengthMs;
        std::optional<Refusal> why;
    };
    // The longest length is itself allowed: longestLockMs locks, and one millisecond more is
    // refused.
    const Case cases[] = {
        {"no length", [](Rig&) {}, 0, Refusal::badRequest},
        {"the longest", [](Rig&) {}, longestLockMs, std::nullopt},
        {"longer than the longest", [](Rig&) {}, longestLockMs + 1, Refusal::tooLong},
        {"session not active", [](Rig& rig) { rig.inactive.insert("s1"); }, 5'000, Refusal::sessionInactive},
        {"no devices", [](Rig& rig) { rig.cannotOpen["seat0"] = Refusal::noDevices; }, 5'000, Refusal::noDevices},
        {"grab fails", [](Rig& rig) { rig.desks["seat0"].grabFails = Refusal::grabFailed; }, 5'000,
         Refusal::grabFailed},
        {"helper stopping", [](Rig& rig) { rig.locks.stop(); }, 5'000, Refusal::busy},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Rig rig;
        k.setUp(rig);
        Connection* c = rig.connect(1000);
        rig.say(*c, Kind::lock, k.lengthMs);
        auto m = rig.last(*c);
        ASSERT_TRUE(m);
        if (!k.why) {
            EXPECT_EQ(m->message.kind, Kind::locked);
            continue;
        }
        ASSERT_EQ(m->message.kind, Kind::refused);
        EXPECT_EQ(m->message.refused.why, *k.why);
        EXPECT_TRUE(rig.closedIds.contains(c->id));
        EXPECT_FALSE(rig.desks["seat0"].open);
        // A request can be refused before its seat has an entry, and seat() would throw then.
        if (rig.locks.seats().contains("seat0")) {
            EXPECT_EQ(rig.seat().phase, Phase::free);
        }
        // A lock that never took the devices leaves the seat no pause.
        rig.inactive.clear();
        rig.cannotOpen.clear();
        rig.desks["seat0"].grabFails.reset();
        // Once stopping, Locks refuses each new lock, so the retry makes sense only in the other
        // cases.
        if (!rig.locks.stopping()) {
            EXPECT_EQ(rig.locked(1001, 5'000).state, State::locked);
        }
    }
}

TEST(Locks, AMessageOutOfTurnEndsTheConnectionAndLetsGo) {
    struct Case {
        const char* name;
        bool lockFirst;
        bool stopFirst;
        Kind kind;
        bool fault;
    };
    // After the end, a heartbeat, stop or post is no fault: the client may have sent it before it
    // read that its lock was over. A second lock request is one, as a connection gets a single
    // lock.
    const Case cases[] = {
        {"heartbeat before any lock", false, false, Kind::heartbeat, true},
        {"stop before any lock", false, false, Kind::stop, true},
        {"post before any lock", false, false, Kind::post, true},
        {"relock before any lock", false, false, Kind::relock, true},
        {"lock while locked", true, false, Kind::lock, true},
        {"query while locked", true, false, Kind::query, true},
        {"a second lock after the end", true, true, Kind::lock, true},
        {"heartbeat after the end", true, true, Kind::heartbeat, false},
        {"stop after the end", true, true, Kind::stop, false},
        {"post after the end", true, true, Kind::post, false},
        {"query before any lock", false, false, Kind::query, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Rig rig;
        Connection* c = rig.connect(1000);
        if (k.lockFirst) rig.say(*c, Kind::lock, 30'000);
        if (k.stopFirst) rig.say(*c, Kind::stop);
        // A valid length, so that a lock request is faulted for its turn and not for having no
        // length.
        rig.say(*c, k.kind, 5'000);
        EXPECT_EQ(rig.outOfTurns, k.fault ? 1 : 0);
        EXPECT_EQ(rig.closedIds.contains(c->id), k.fault);
        if (k.fault) {
            EXPECT_FALSE(rig.desks["seat0"].grabbed);
            // Without a lock the seat may have no entry to look up.
            if (k.lockFirst) {
                EXPECT_EQ(rig.seat().owner, nullptr);
            }
        }
    }
}

TEST(Locks, APostIsTakenOnlyWhileLockedWithTheSelfChecksDevice) {
    struct Case {
        const char* name;
        bool wantPost;
        bool uinput;
        bool ok;
    };
    const Case cases[] = {
        {"asked for and made", true, true, true},
        {"no uinput", true, false, false},
        {"not asked for", false, true, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Rig rig;
        // Set before the lock, because grab() decides then whether posting will work.
        rig.desks["seat0"].uinput = k.uinput;
        Connection* c = rig.connect(1000);
        rig.say(*c, Kind::lock, 30'000, k.wantPost);
        ASSERT_EQ(rig.last(*c)->message.kind, Kind::locked);
        EXPECT_EQ(rig.last(*c)->message.locked.canPost != 0, k.ok);
        rig.say(*c, Kind::post);
        // A post that can't be made is still answered, with ok at 0, and the lock stays.
        ASSERT_EQ(rig.last(*c)->message.kind, Kind::posted);
        EXPECT_EQ(rig.last(*c)->message.posted.ok != 0, k.ok);
    }
}

TEST(Locks, AConnectionGoneLetsGoAtOnceWithoutAWord) {
    struct Case {
        const char* name;
        bool keysDown;  // still arming as it goes
        bool pause;
    };
    const Case cases[] = {
        {"locked", false, true},
        {"arming", true, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Rig rig;
        rig.desks["seat0"].keysDown = k.keysDown;
        Connection* c = rig.connect(1000);
        rig.say(*c, Kind::lock, 30'000);
        // One message for the locked case, none for the arming one, which is still waiting for the
        // key.
        size_t toldBefore = rig.told[c->id].size();
        rig.locks.drop(*c);
        EXPECT_EQ(rig.told[c->id].size(), toldBefore);
        EXPECT_EQ(rig.seat().phase, Phase::free);
        EXPECT_FALSE(rig.desks["seat0"].open);
        // A dropped connection stays in the list until reap() removes it; c mustn't be used after
        // this.
        rig.locks.reap();
        EXPECT_TRUE(rig.locks.connections().empty());
        rig.desks["seat0"].keysDown = false;
        Connection& next = *rig.connect(1001);
        rig.say(next, Kind::lock, 5'000);
        // Only a lock that had taken the devices leaves a pause. The next caller is refused after
        // the first case and locks at once after the second, its key having been lifted above.
        EXPECT_EQ(rig.last(next)->message.kind, k.pause ? Kind::refused : Kind::locked);
    }
}

TEST(Locks, AUidAtItsLimitMakesRoomOnlyFromConnectionsThatHoldNothing) {
    Rig rig;
    std::vector<Connection*> idle;
    for (size_t i = 0; i < connectionsPerUid; ++i) idle.push_back(rig.connect(1000));
    // One past the limit: the oldest idle connection is closed to let it in.
    Connection* fifth = rig.connect(1000);
    ASSERT_NE(fifth, nullptr);
    EXPECT_TRUE(rig.closedIds.contains(idle.front()->id));
    EXPECT_EQ(rig.closedIds.size(), 1u);
    EXPECT_NE(rig.connect(1001), nullptr);  // another uid's count is its own

    Rig busy;
    // Each lock gets a seat of its own, since a seat takes only one. With all of them holding
    // something, the newcomer is turned away and nobody is closed.
    for (size_t i = 0; i < connectionsPerUid; ++i) busy.locked(1000, 30'000, "seat" + std::to_string(i));
    EXPECT_EQ(busy.connect(1000), nullptr);
    EXPECT_TRUE(busy.closedIds.empty());
}

TEST(Locks, AConnectionThatWaitsIsClosedOnceIdle) {
    Rig rig;
    Connection* c = rig.connect(1000);
    uint64_t opened = rig.clock;
    // The query at half the idle time starts the count again: a connection opened at 0 and heard
    // at 0.5 is still open at 1.0 and closed at 1.5 idle periods.
    rig.runTo(opened + idleNs / 2);
    rig.say(*c, Kind::query);
    ASSERT_EQ(rig.last(*c)->message.kind, Kind::allowed);
    rig.runTo(opened + idleNs);
    EXPECT_FALSE(rig.closedIds.contains(c->id));
    rig.runTo(opened + idleNs / 2 + idleNs);
    EXPECT_TRUE(rig.closedIds.contains(c->id));
}

}  // namespace
