// SPDX-License-Identifier: MIT
// The device-level input backend: kivora-inputd holds an exclusive grab of
// every keyboard and pointer device of the seat for Kivora, and tells it
// only the buttons (for the 3 s hold) and how many of each kind of event it
// kept back. One connection per lock; heartbeats from the main loop, so a
// stopped or stalled Kivora stops them and the helper lets go on its own;
// the connection closing (a crash, a kill) lets go at once.
#include <glib.h>
#include <linux/input-event-codes.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/Clock.hpp"
#include "platform/EventTypes.hpp"
#include "platform/Feedback.hpp"
#include "platform/backend/Events.hpp"
#include "platform/backend/Input.hpp"
#include "platform/glib/FdWatch.hpp"
#include "platform/helper/Connection.hpp"
#include "platform/helper/Counts.hpp"
#include "protocol/Protocol.hpp"

namespace platform::helper {
namespace {

using inputd::Kind;

// The helper answers a question as soon as polkit has; a helper that
// does not within this is taken as absent.
constexpr int queryAnswerMs = 1000;
// A lock's answer comes once no key is down (the helper waits up to 1 s)
// and every device is grabbed.
constexpr int lockAnswerMs = 3000;
// After a stop the helper waits up to 1 s for keys and buttons to be up.
constexpr int releaseAnswerMs = 2000;
constexpr int postAnswerMs = 1000;
constexpr int connectMs = 500;
// A lock lost during a cleaning (the helper gone, or letting go on its own)
// is asked for again at once, on a fresh connection; if the input is not
// had again within this, the cleaning ends: curtains over a keyboard that
// is free stay no longer than 2 s, the next frame and their going in the
// rest.
constexpr double regainSeconds = 1.5;
// Where the X grab can stand in, the helper gets this long to answer first,
// and the grab the rest: the grab itself waits up to a second for keys to
// be up, and on a loaded machine it stood in 2.0-2.25 s after the loss when
// the helper had a whole second.
constexpr double helperFirstSeconds = 0.5;
// How often it is tried again meanwhile.
constexpr guint regainTryMillis = 100;
// A start asks whether it may lock (the permission), then the selector asks
// again before it takes the lock: a yes this recent is taken as the
// answer, so that a start costs the helper two round trips, not three. A
// no is always asked again; the lock itself is judged anew whatever was
// said.
constexpr double allowedFreshSeconds = 1.0;

const char* releaseWords(inputd::Release why) {
    switch (why) {
        case inputd::Release::stopped: return "止めた";
        case inputd::Release::deadline: return "時間切れ";
        case inputd::Release::heartbeatMissed: return "応答なし";
        case inputd::Release::sessionInactive: return "セッションの切り替え";
        case inputd::Release::ownHold: return "長押し";
        case inputd::Release::terminated: return "終了";
        case inputd::Release::sendBlocked: return "受け取りの停止";
    }
    return "不明";
}

// The self-check's events as the helper's fixed ones; none for anything
// else, which cannot be posted here.
std::optional<inputd::PostEvent> fixedEventOf(const Event& e) {
    using inputd::PostEvent;
    switch (e.kind) {
        case Event::Kind::key:
            if (e.keyCode == KEY_F19) return e.keyDown ? PostEvent::f19Down : PostEvent::f19Up;
            return std::nullopt;
        case Event::Kind::systemDefined:
            if (std::optional<backend::KeyEdge> key = backend::mediaKeyOf(e); key && key->code == KEY_KBDILLUMTOGGLE)
                return key->down ? PostEvent::illuminationToggleDown : PostEvent::illuminationToggleUp;
            return std::nullopt;
        case Event::Kind::scroll: return PostEvent::wheelNotch;
        case Event::Kind::mouse:
            switch (e.type) {
                case eventType::mouseMoved:
                case eventType::leftMouseDragged:
                case eventType::rightMouseDragged:
                case eventType::otherMouseDragged: return PostEvent::move;
                // The helper's virtual pointer has one button, an other one
                // (middle): any press of the check is that one.
                case eventType::leftMouseDown:
                case eventType::rightMouseDown:
                case eventType::otherMouseDown: return PostEvent::buttonDown;
                case eventType::leftMouseUp:
                case eventType::rightMouseUp:
                case eventType::otherMouseUp: return PostEvent::buttonUp;
                default: return std::nullopt;
            }
        case Event::Kind::other: return std::nullopt;
    }
    return std::nullopt;
}

class Tap final : public EventTap::Backend, glib::FdWatch::Reader {
public:
    Tap(backend::Input& input, double deadline, TapCallback callback, void* userInfo)
        : EventTap::Backend(input), deadline(deadline), callback(callback), userInfo(userInfo) {}
    ~Tap() override { close(); }

    Connection conn;
    double deadline;  // the cleaning's, on the boot-time clock
    TapCallback callback;
    void* userInfo;
    bool locked = false;
    bool stopping = false;   // a stop sent, its release not yet read
    bool mayRelock = false;
    bool postable = false;
    bool invalid = false;
    Catchup catchup;
    glib::FdWatch source;
    bool sourceMade = false;   // createSource was asked for
    bool sourceAdded = false;  // and addSource, not yet removeSource
    guint heartbeat = 0;
    // Taking the input again after it was lost.
    std::optional<double> lostAt;
    bool asking = false;      // a lock sent on a fresh connection, unanswered
    bool retake = true;       // false when the person's own hold let go
    guint regainTimer = 0;
    bool gone = false;        // not had again in time: lost for good
    std::shared_ptr<EventTap::Backend> standIn;  // the X grab, where the helper could not be had

    // Takes the lock on a fresh connection; false when it was refused or
    // not answered in time.
    bool lock(uint32_t lengthMs, bool forPosting) {
        if (!conn.open(socketPath(), connectMs)) return false;
        inputd::Lock request;
        request.lengthMs = lengthMs;
        request.wantPost = forPosting ? 1 : 0;
        // A helper that turns the caller away answers before it reads.
        conn.send(Kind::lock, request);
        return answered(conn.await({Kind::locked, Kind::refused}, lockAnswerMs));
    }

    bool answered(std::optional<Message> answer) {
        if (!answer) return false;
        if (answer->kind == Kind::refused) {
            backend::noteHelperRefusal(answer->refused.why);
            return false;
        }
        // An answer read together with the connection's end (the helper
        // gone, or what followed it refused) is no lock: the helper's end
        // let go of the devices with it.
        if (!conn.isOpen()) return false;
        backend::noteHelperRefusal(std::nullopt);
        postable = answer->locked.canPost != 0;
        locked = true;
        mayRelock = false;
        return true;
    }

    void startHeartbeats() {
        // A timer of the main loop, never a thread: when the loop stops or
        // stalls, so do they, and the helper lets go.
        heartbeat = g_timeout_add(inputd::heartbeatIntervalMs, [](gpointer data) -> gboolean {
            auto* t = static_cast<Tap*>(data);
            if (t->locked && t->conn.isOpen()) t->conn.send(Kind::heartbeat, inputd::Heartbeat{});
            return G_SOURCE_CONTINUE;
        }, this);
    }

    void close() {
        if (heartbeat) g_source_remove(heartbeat);
        heartbeat = 0;
        stopRegaining();
        dropSource();
        conn.close();
    }

    void dropSource() { source.drop(); }

    // The source follows the connection: a fresh one gets a source of its
    // own, attached as the old one was.
    void watchConnection();

    void deliver(uint32_t type, const Event& e) {
        if (!invalid) callback(nullptr, type, e, userInfo);
    }

    void deliverCounts(const inputd::Counts& counts) {
        for (const Catchup::Due& due : catchup.take(counts)) {
            for (uint32_t i = 0; i < due.times && !invalid; ++i) deliver(due.event.type, due.event);
        }
    }

    // The helper let go (its own deadline, its own hold, a user switch…)
    // or is gone: as when a window server takes a grab away, the lock is
    // told its tap was disabled, and enabling it asks for the input again.
    void lostInput(const std::string& why) {
        bool was = locked;
        locked = false;
        if (was && !invalid) {
            logLine("Kivora: kivora-inputd が入力を放した（" + why + "）");
            deliver(tapDisabledByUserInput, Event{});
        }
    }

    void handle(const Message& m) {
        switch (m.kind) {
            case Kind::button: {
                const inputd::Button& b = m.button;
                deliverCounts(b.counts);
                Event e = backend::buttonEvent(b.number, b.down != 0, Point{});
                deliver(e.type, e);
                break;
            }
            case Kind::released: {
                const inputd::Released& r = m.released;
                deliverCounts(r.counts);
                mayRelock = r.mayRelock != 0;
                // The person held a button to end it: the cleaning ends by
                // the same hold, and nothing takes the input again.
                retake = r.why != inputd::Release::ownHold;
                if (stopping) {
                    stopping = false;
                    locked = false;
                } else {
                    lostInput(releaseWords(r.why));
                }
                break;
            }
            case Kind::locked:
            case Kind::refused:
                if (asking) regained(m);
                break;
            default: break;  // an answer that came too late
        }
    }

    void dispatch() {
        std::shared_ptr<EventTap::Backend> keep = shared_from_this();  // a callback may stop the tap
        unsigned mine = source.generation();
        bool alive = conn.pump();
        while (!conn.pending.empty() && !invalid) {
            Message m = conn.pending.front();
            conn.pending.pop_front();
            handle(m);
        }
        if (alive || invalid || conn.isOpen() || source.generation() != mine) return;
        // Nothing more comes on this connection: its source goes.
        dropSource();
        if (asking) {
            // The fresh connection went without an answer.
            asking = false;
            standInOrWait();
            return;
        }
        // The helper is gone: the kernel gave every device back with it.
        if (locked) logLine("Kivora: kivora-inputd との接続が切れた");
        lostInput("接続が切れた");
    }

    // Asks again at once, on a fresh connection, for the rest of the
    // cleaning; the answer comes through the source.
    void regain() {
        if (!lostAt) lostAt = systemUptime();
        if (!regainTimer) {
            regainTimer = g_timeout_add(regainTryMillis, [](gpointer data) -> gboolean {
                auto* t = static_cast<Tap*>(data);
                std::shared_ptr<EventTap::Backend> keep = t->shared_from_this();  // the cleaning may end meanwhile
                t->regainTick();
                return G_SOURCE_CONTINUE;  // a timer the tick removed is not kept
            }, this);
        }
        if (retake) askHelper();
    }

    void askHelper() {
        if (asking || invalid) return;
        double seconds = deadline - systemUptime();
        if (!(seconds > 0)) return;  // the cleaning ends by its time now
        double ms = std::ceil(seconds * 1000.0);
        conn.close();
        catchup = Catchup();
        mayRelock = false;
        if (!conn.open(socketPath(), connectMs)) {
            dropSource();
            standInOrWait();
            return;
        }
        inputd::Lock request;
        request.lengthMs = ms >= inputd::longestLockMs ? inputd::longestLockMs : static_cast<uint32_t>(ms);
        conn.send(Kind::lock, request);
        asking = true;
        if (!conn.isOpen()) {
            // Turned away as it connected: the answer is here already.
            std::optional<Message> answer = conn.await({Kind::locked, Kind::refused}, 0);
            asking = false;
            if (answer) regained(*answer);
            else standInOrWait();
            return;
        }
        watchConnection();
    }

    void regained(const Message& answer) {
        asking = false;
        if (!answered(answer)) {
            conn.close();
            standInOrWait();
            return;
        }
        stopRegaining();
        logLine("Kivora: kivora-inputd で入力を取り直した");
    }

    // Where the session is X11 the grab stands in for the rest of the
    // cleaning; elsewhere nothing can, and the next try waits.
    void standInOrWait() {
        if (standIn || invalid || !retake) return;
        backend::Input* x11 = x11::connectInput();
        if (!x11 || x11->availability() != backend::Unavailable::none) return;
        std::shared_ptr<EventTap::Backend> keep = shared_from_this();
        // The grab's own retry turns the main loop: the cleaning may end
        // meanwhile.
        std::shared_ptr<EventTap::Backend> grab = x11->createTap(deadline, callback, userInfo, false);
        if (!grab) return;
        if (invalid) {
            grab->invalidate();
            return;
        }
        backend::noteUsed(x11);
        standIn = grab;
        if (sourceMade) standIn->createSource();
        if (sourceAdded) standIn->addSource();
        stopRegaining();
        conn.close();
        dropSource();
        logLine("Kivora: kivora-inputd を使えないので X の掴みで続ける");
    }

    void regainTick() {
        if (locked || standIn || invalid) return stopRegaining();
        double now = systemUptime();
        // The helper has had its turn: where the X grab can stand in, it
        // does, even on a main loop so slow that this comes late.
        if (retake && now >= *lostAt + helperFirstSeconds) {
            backend::Input* x11 = x11::connectInput();
            if (x11 && x11->availability() == backend::Unavailable::none) {
                asking = false;
                conn.close();
                dropSource();
                standInOrWait();
                if (standIn) return;
            }
        }
        if (now >= *lostAt + regainSeconds) return giveUp();
        if (retake && !asking) askHelper();
    }

    void stopRegaining() {
        if (regainTimer) g_source_remove(regainTimer);
        regainTimer = 0;
        lostAt.reset();
    }

    void giveUp() {
        stopRegaining();
        gone = true;
        asking = false;
        conn.close();
        dropSource();
        char seconds[16];
        std::snprintf(seconds, sizeof seconds, "%.1f", regainSeconds);
        logLine(retake ? std::string("Kivora: kivora-inputd から入力を") + seconds + "秒のうちに取り直せなかったので掃除を終える"
                       : std::string("Kivora: kivora-inputd が長押しで入力を放したので掃除を終える"));
    }

    void enable(bool on) override {
        if (invalid || gone) return;
        if (standIn) return standIn->enable(on);
        if (!on) {
            if (locked && conn.send(Kind::stop, inputd::Stop{})) stopping = true;
            locked = false;
            return;
        }
        if (locked || asking) return;
        if (stopping && conn.isOpen()) {
            if (std::optional<Message> r = conn.await({Kind::released}, releaseAnswerMs)) {
                conn.pending.push_front(*r);
                while (!conn.pending.empty()) {
                    Message m = conn.pending.front();
                    conn.pending.pop_front();
                    handle(m);
                }
            }
        }
        if (retake && mayRelock && conn.isOpen() && conn.send(Kind::relock, inputd::Relock{}) &&
            answered(conn.await({Kind::locked, Kind::refused}, lockAnswerMs)))
            return;
        regain();
    }

    bool isEnabled() const override { return standIn ? standIn->isEnabled() : !invalid && locked; }
    bool isValid() const override { return !invalid && !gone && (!standIn || standIn->isValid()); }

    void invalidate() override {
        if (invalid) return;
        if (standIn) standIn->invalidate();
        if (locked) conn.send(Kind::stop, inputd::Stop{});
        locked = false;
        invalid = true;
        // Closing is what ends the lock for the helper whatever it read:
        // it waits for keys and buttons to be up itself, so nothing here
        // needs to wait.
        close();
    }

    void createSource() override;
    void addSource() override {
        sourceAdded = true;
        source.attach();
        if (standIn) standIn->addSource();
    }
    void removeSource() override {
        sourceAdded = false;
        dropSource();
        if (standIn) standIn->removeSource();
    }

    TapLevel level() const override { return standIn ? standIn->level() : TapLevel::device; }
    bool canPost() const override { return !standIn && postable; }

    bool post(inputd::PostEvent event) {
        if (!locked || !postable || standIn) return false;
        inputd::Post request;
        request.event = event;
        if (!conn.send(Kind::post, request)) return false;
        std::optional<Message> answer = conn.await({Kind::posted}, postAnswerMs);
        // What came meanwhile (the posted button, the helper's release) is
        // the source's to hand on.
        if (!conn.pending.empty()) source.wakeUp();
        return answer && answer->posted.ok != 0;
    }

    // Ready with messages already read (while a post or a relock waited)
    // and once the connection is gone, which only dispatching makes known.
    bool ready() const { return !conn.pending.empty() || !conn.isOpen(); }
    bool readyBeforePoll() override { return ready(); }
    bool readyAfterPoll(bool signalled, bool invalid) override { return signalled || invalid || ready(); }
    void dispatchReady() override { dispatch(); }
};

void Tap::createSource() {
    sourceMade = true;
    if (standIn) standIn->createSource();
    if (source.made() || !conn.isOpen()) return;
    source.make(conn.fd(), *this);
}

void Tap::watchConnection() {
    dropSource();
    if (!sourceMade || !conn.isOpen()) return;
    sourceMade = false;
    createSource();
    if (sourceAdded) source.attach();
}

class HelperInput final : public backend::Input {
public:
    const char* name() const override { return "helper"; }

    backend::Unavailable availability() override {
        if (allowedAt && systemUptime() < *allowedAt + allowedFreshSeconds) return backend::Unavailable::none;
        allowedAt.reset();
        Connection c;
        if (!c.open(socketPath(), connectMs)) return backend::Unavailable::helperSilent;
        // A helper that turns the caller away answers before it reads.
        c.send(Kind::query, inputd::Query{});
        std::optional<Message> answer = c.await({Kind::allowed, Kind::refused}, queryAnswerMs);
        if (!answer) return backend::Unavailable::helperSilent;
        if (answer->kind == Kind::refused) {
            backend::noteHelperRefusal(answer->refused.why);
            return backend::Unavailable::helperRefused;
        }
        backend::noteHelperRefusal(std::nullopt);
        allowedAt = systemUptime();
        return backend::Unavailable::none;
    }

    std::shared_ptr<EventTap::Backend> createTap(double deadline, TapCallback callback, void* userInfo,
                                                 bool forPosting) override {
        double seconds = deadline - systemUptime();
        if (!(seconds > 0)) return nullptr;
        double ms = std::ceil(seconds * 1000.0);
        uint32_t lengthMs = ms >= inputd::longestLockMs ? inputd::longestLockMs : static_cast<uint32_t>(ms);
        auto tap = std::make_shared<Tap>(*this, deadline, callback, userInfo);
        if (!tap->lock(lengthMs, forPosting)) return nullptr;
        tap->startHeartbeats();
        current = tap;
        return tap;
    }

    bool post(const Event& event) override {
        std::shared_ptr<Tap> tap = current.lock();
        std::optional<inputd::PostEvent> fixed = fixedEventOf(event);
        // Never into the window system instead: while the devices are
        // grabbed an X server's XTest input would pass the lock and reach
        // the person's windows.
        return tap && fixed && tap->post(*fixed);
    }

    std::optional<Point> pointerLocation() override {
        // The helper never says where the pointer is; the check only needs
        // somewhere to press, and the window system may know.
        return x11::connectInput()->pointerLocation();
    }

    void awaitReleasedInput() override {}

    std::weak_ptr<Tap> current;
    std::optional<double> allowedAt;  // when the helper last said yes
};

}  // namespace

backend::Input* connectInput() {
    // Present where the helper's socket is: installed, or started by a test.
    struct stat st{};
    if (stat(socketPath().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return nullptr;
    static HelperInput input;
    return &input;
}

}  // namespace platform::helper
