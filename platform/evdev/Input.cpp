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
#include <memory>
#include <string>

#include "inputd/Protocol.hpp"
#include "platform/Clock.hpp"
#include "platform/Feedback.hpp"
#include "platform/backend/Events.hpp"
#include "platform/backend/Input.hpp"
#include "platform/evdev/Connection.hpp"
#include "platform/evdev/Counts.hpp"
#include "platform/evdev/Wire.hpp"

namespace platform::evdev {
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
                case 5: case 6: case 7: case 27: return PostEvent::move;
                // The helper's virtual pointer has one button, an other one
                // (middle): any press of the check is that one.
                case 1: case 3: case 25: return PostEvent::buttonDown;
                case 2: case 4: case 26: return PostEvent::buttonUp;
                default: return std::nullopt;
            }
        case Event::Kind::other: return std::nullopt;
    }
    return std::nullopt;
}

struct FdSource;
GSourceFuncs* fdSourceFuncs();

class Tap final : public EventTap::Backend {
public:
    Tap(backend::Input& input, TapCallback callback, void* userInfo)
        : EventTap::Backend(input), callback(callback), userInfo(userInfo) {}
    ~Tap() override { close(); }

    Connection conn;
    TapCallback callback;
    void* userInfo;
    bool locked = false;
    bool stopping = false;   // a stop sent, its release not yet read
    bool mayRelock = false;
    bool postable = false;
    bool invalid = false;
    Catchup catchup;
    GSource* source = nullptr;
    guint heartbeat = 0;

    // Takes the lock on a fresh connection; false when it was refused or
    // not answered in time.
    bool lock(uint32_t lengthMs, bool forPosting) {
        if (!conn.open(socketPath(), connectMs)) return false;
        inputd::Lock request;
        request.lengthMs = lengthMs;
        request.wantPost = forPosting ? 1 : 0;
        if (!conn.send(Kind::lock, request)) return false;
        return answered(conn.await({Kind::locked, Kind::refused}, lockAnswerMs));
    }

    bool answered(std::optional<Message> answer) {
        if (!answer) return false;
        if (answer->kind == Kind::refused) {
            backend::noteHelperRefusal(answer->as<inputd::Refused>().why);
            return false;
        }
        backend::noteHelperRefusal(std::nullopt);
        postable = answer->as<inputd::Locked>().canPost != 0;
        locked = true;
        mayRelock = false;
        return true;
    }

    void startHeartbeats() {
        // A timer of the main loop, never a thread: when the loop stops or
        // stalls, so do they, and the helper lets go.
        heartbeat = g_timeout_add(inputd::heartbeatIntervalMs, [](gpointer data) -> gboolean {
            auto* t = static_cast<Tap*>(data);
            if (t->conn.isOpen()) t->conn.send(Kind::heartbeat, inputd::Heartbeat{});
            return G_SOURCE_CONTINUE;
        }, this);
    }

    void close() {
        if (heartbeat) g_source_remove(heartbeat);
        heartbeat = 0;
        if (source) {
            g_source_destroy(source);
            g_source_unref(source);
            source = nullptr;
        }
        conn.close();
    }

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
                auto b = m.as<inputd::Button>();
                deliverCounts(b.counts);
                Event e = backend::buttonEvent(b.number, b.down != 0, Point{});
                deliver(e.type, e);
                break;
            }
            case Kind::released: {
                auto r = m.as<inputd::Released>();
                deliverCounts(r.counts);
                mayRelock = r.mayRelock != 0;
                if (stopping) {
                    stopping = false;
                    locked = false;
                } else {
                    lostInput(releaseWords(r.why));
                }
                break;
            }
            default: break;  // an answer that came too late
        }
    }

    void dispatch() {
        std::shared_ptr<EventTap::Backend> keep = shared_from_this();  // a callback may stop the tap
        bool alive = conn.pump();
        while (!conn.pending.empty() && !invalid) {
            Message m = conn.pending.front();
            conn.pending.pop_front();
            handle(m);
        }
        if (!alive && !invalid) {
            // The helper is gone: the kernel gave every device back with it.
            if (locked) logLine("Kivora: kivora-inputd との接続が切れた");
            lostInput("接続が切れた");
            close();
        }
    }

    void enable(bool on) override {
        if (invalid) return;
        if (!on) {
            if (locked && conn.send(Kind::stop, inputd::Stop{})) stopping = true;
            locked = false;
            return;
        }
        if (locked || !conn.isOpen()) return;
        if (stopping) {
            if (std::optional<Message> r = conn.await({Kind::released}, releaseAnswerMs)) {
                conn.pending.push_front(*r);
                while (!conn.pending.empty()) {
                    Message m = conn.pending.front();
                    conn.pending.pop_front();
                    handle(m);
                }
            }
        }
        if (!mayRelock) return;
        if (!conn.send(Kind::relock, inputd::Relock{})) return;
        answered(conn.await({Kind::locked, Kind::refused}, lockAnswerMs));
    }

    bool isEnabled() const override { return !invalid && locked; }

    void invalidate() override {
        if (invalid) return;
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
        if (source && !g_source_get_context(source)) g_source_attach(source, nullptr);
    }
    void removeSource() override {
        if (source) {
            g_source_destroy(source);
            g_source_unref(source);
            source = nullptr;
        }
    }

    TapLevel level() const override { return TapLevel::device; }
    bool canPost() const override { return postable; }

    bool post(inputd::PostEvent event) {
        if (!locked || !postable) return false;
        inputd::Post request;
        request.event = event;
        if (!conn.send(Kind::post, request)) return false;
        std::optional<Message> answer = conn.await({Kind::posted}, postAnswerMs);
        // What came meanwhile (the posted button, the helper's release) is
        // the source's to hand on.
        if (source && !conn.pending.empty()) g_main_context_wakeup(g_source_get_context(source));
        return answer && answer->as<inputd::Posted>().ok != 0;
    }
};

struct FdSource {
    GSource base;
    GPollFD fd;
    Tap* tap;
};

// Ready with messages already read (while a post or a relock waited) and
// once the connection is gone, which only dispatching makes known.
bool ready(Tap* tap) { return !tap->conn.pending.empty() || !tap->conn.isOpen(); }

gboolean fdPrepare(GSource* s, gint* timeout) {
    *timeout = -1;
    return ready(reinterpret_cast<FdSource*>(s)->tap);
}

gboolean fdCheck(GSource* s) {
    auto* f = reinterpret_cast<FdSource*>(s);
    return (f->fd.revents & (G_IO_IN | G_IO_HUP | G_IO_ERR | G_IO_NVAL)) || ready(f->tap);
}

gboolean fdDispatch(GSource* s, GSourceFunc, gpointer) {
    reinterpret_cast<FdSource*>(s)->tap->dispatch();
    return G_SOURCE_CONTINUE;
}

GSourceFuncs* fdSourceFuncs() {
    static GSourceFuncs funcs = {fdPrepare, fdCheck, fdDispatch, nullptr, nullptr, nullptr};
    return &funcs;
}

void Tap::createSource() {
    if (source || !conn.isOpen()) return;
    GSource* s = g_source_new(fdSourceFuncs(), sizeof(FdSource));
    auto* f = reinterpret_cast<FdSource*>(s);
    f->tap = this;
    f->fd.fd = conn.fd();
    f->fd.events = G_IO_IN | G_IO_HUP | G_IO_ERR;
    g_source_add_poll(s, &f->fd);
    g_source_set_can_recurse(s, FALSE);
    source = s;
}

class EvdevInput final : public backend::Input {
public:
    const char* name() const override { return "evdev"; }

    backend::Unavailable availability() override {
        Connection c;
        if (!c.open(socketPath(), connectMs) || !c.send(Kind::query, inputd::Query{}))
            return backend::Unavailable::helperSilent;
        std::optional<Message> answer = c.await({Kind::allowed, Kind::refused}, queryAnswerMs);
        if (!answer) return backend::Unavailable::helperSilent;
        if (answer->kind == Kind::refused) {
            backend::noteHelperRefusal(answer->as<inputd::Refused>().why);
            return backend::Unavailable::helperRefused;
        }
        backend::noteHelperRefusal(std::nullopt);
        return backend::Unavailable::none;
    }

    std::shared_ptr<EventTap::Backend> createTap(double deadline, TapCallback callback, void* userInfo,
                                                 bool forPosting) override {
        double seconds = deadline - systemUptime();
        if (!(seconds > 0)) return nullptr;
        double ms = std::ceil(seconds * 1000.0);
        uint32_t lengthMs = ms >= inputd::longestLockMs ? inputd::longestLockMs : static_cast<uint32_t>(ms);
        auto tap = std::make_shared<Tap>(*this, callback, userInfo);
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
};

}  // namespace

backend::Input* connectInput() {
    // Present where the helper's socket is: installed, or started by a test.
    struct stat st{};
    if (stat(socketPath().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return nullptr;
    static EvdevInput input;
    return &input;
}

}  // namespace platform::evdev
