// SPDX-License-Identifier: MIT
// The helper's locks as plain state over the boot clock: each connection
// (being judged, asking, arming, locked, released) and each seat's one lock
// (free, arming, locked, letting go), moved on by what a client says, by
// the buttons its devices report and by the time. What a lock needs of the
// system (the clock, the seat's devices, logind's word, the connection's
// bytes) it asks of its Host, so that it runs with no device and no socket.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "inputd/Authority.hpp"
#include "protocol/Protocol.hpp"
#include "inputd/Tally.hpp"
#include "protocol/Wire.hpp"

namespace kivora::inputd {

struct Device;

inline constexpr uint64_t ms = 1'000'000;
// A connection that has said nothing this long, and holds no lock that it
// may take again, is closed.
inline constexpr uint64_t idleNs = 10'000 * ms;
// How long a lock waits for keys (before grabbing) or keys and buttons
// (before letting go) to be up: a key held across the grab would repeat in
// the session, or its release be lost. The loop goes on meanwhile; the
// devices are looked at this often.
inline constexpr uint64_t upWaitNs = 1'000 * ms;
inline constexpr uint64_t upPollNs = 5 * ms;
// Connections of one uid at once that the helper serves. Only a caller that
// may lock gets one (root, or the user of an active local seat session):
// any other is told why not and closed as it connects. One at the limit
// makes room by closing the uid's oldest connection that holds no lock, so
// that the person at the seat always gets in.
inline constexpr size_t connectionsPerUid = 4;

enum class State : uint8_t {
    authorizing,  // logind said yes, polkit has not answered yet
    idle,         // may ask and lock
    arming,       // its lock waits for keys to be up
    locked,
    released,     // its lock ended; it may take it again when told so
    closing,
};

// One caller's connection as the locks see it; what only the loop needs (the
// descriptor, what is read) lives in what it derives from this.
struct Connection {
    virtual ~Connection() = default;
    uint64_t id = 0;
    Caller caller;
    Grant grant;  // logind's; while authorizing, polkit's yes is still to come
    State state = State::idle;
    std::string out;  // encoded, not sent yet
    uint64_t lastHeard = 0;
    // When its silence, during a lock, counts as heartbeats missed.
    uint64_t quietAt() const { return lastHeard + heartbeatTimeoutMs * ms; }
    uint64_t deadline = 0;  // the first lock's, kept for a re-lock
    uint32_t lengthMs = 0;
    bool wantPost = false;
    bool mayRelock = false;
    uint64_t closeAt = 0;
    Counts counts;
};

enum class Phase : uint8_t { free, arming, locked, releasing };

// What a lock holds of its seat's devices: opened as it arms, grabbed as it
// locks, and let go of all at once as it is destroyed.
class Hold {
public:
    virtual ~Hold() = default;
    // Whether a key (and with buttons, a pointer button) is down, counting
    // what was queued meanwhile when counts is given.
    virtual bool anyDown(bool buttons, Counts* counts) = 0;
    // Grabs them all, and the self-check's own device too when asked; on
    // failure nothing stays grabbed.
    virtual std::optional<Refusal> grab(bool wantPost) = 0;
    virtual bool canPost() const = 0;
    virtual bool post(PostEvent event) = 0;
};

// A seat's one lock and what it holds, and what a lock leaves behind there
// for the next: when it ended.
struct Seat {
    explicit Seat(std::string name) : name(std::move(name)) {}
    std::string name;
    Phase phase = Phase::free;
    Connection* owner = nullptr;  // none while a lock whose connection is gone is let go
    bool relock = false;          // the lock being armed is a re-lock
    uint64_t until = 0;           // arming or releasing: the wait's bound
    uint64_t nextLook = 0;        // arming or releasing: when the devices are looked at again
    Release why{};
    bool tell = false;
    std::optional<uint64_t> lastEnded;
    std::unique_ptr<Hold> hold;
    std::map<std::pair<const Device*, uint16_t>, uint64_t> held;  // button down since
    Counts orphanCounts;  // what is counted once the connection is gone
    Counts& counts() { return owner ? owner->counts : orphanCounts; }
};

class Host {
public:
    // CLOCK_BOOTTIME, in ns.
    virtual uint64_t now() = 0;
    // The seat's devices to lock, opened and not grabbed yet; or why not.
    virtual std::variant<std::unique_ptr<Hold>, Refusal> open(const std::string& seat) = 0;
    // Whether the grant's session is still the active one of its seat.
    virtual bool stillActive(const Grant& grant) = 0;
    // Sends what the connection has queued, as far as it goes now.
    virtual void flush(Connection& c) = 0;
    // Hands what the client has sent meanwhile to Locks::handle.
    virtual void readFrom(Connection& c) = 0;
    // Reads and throws away what a refused client sent, so that the close
    // does not reset what it is told.
    virtual void drain(Connection& c) = 0;
    // The connection is over: its descriptor goes.
    virtual void closed(Connection& c) = 0;
    // The client sent what its state does not take.
    virtual void outOfTurn(const Connection& c) = 0;

protected:
    ~Host() = default;
};

class Locks {
public:
    explicit Locks(Host& host) : host_(host) {}
    Locks(const Locks&) = delete;
    Locks& operator=(const Locks&) = delete;

    // Whether a uid at its limit may have one more connection, closing its
    // oldest that holds nothing.
    bool makeRoom(uid_t uid);
    // A connection from now on; judged when no yes of polkit's is awaited.
    Connection& admit(std::unique_ptr<Connection> c, bool judged);
    // polkit said yes.
    void authorized(Connection& c);

    void handle(Connection& c, const ClientMessage& m);
    // Any refusal is the connection's end: the client asks anew.
    void refuse(Connection& c, Refusal why);
    // The connection is over: whatever it held is let go at once.
    void drop(Connection& c);
    // The client stopped reading what it is sent.
    void sendBlocked(Connection& c);
    Seat* seatOf(const Connection& c);

    void look(Seat& s);
    void onButton(Seat& s, const Device& d, const ButtonChange& b, uint64_t timeNs);

    // What is due by now: a lock's deadline, its heartbeats missed or a
    // button held, a wait looked at again, an idle connection closed.
    void tick();
    // When tick() is next due; nothing when nothing waits.
    std::optional<uint64_t> due() const;

    // No new lock from now on; every lock lets go.
    void stop();
    bool stopping() const { return stopping_; }
    // The state of a session changed: a lock of one no longer active ends.
    void sessionsChanged();

    // Connections that are over are let go of.
    void reap();
    bool busy() const;
    bool allFree() const;

    std::list<std::unique_ptr<Connection>>& connections() { return connections_; }
    std::map<std::string, std::unique_ptr<Seat>>& seats() { return seats_; }

private:
    void lock(Connection& c, uint32_t lengthMs, bool wantPost, bool relock);
    void grab(Seat& s);
    void cancel(Seat& s);
    void letGo(Seat& s, Release why, bool tell = true);
    void finish(Seat& s);
    void send(Connection& c, Kind kind, const void* body, size_t size);
    template <typename Body>
    void send(Connection& c, Kind kind, const Body& body) {
        send(c, kind, &body, sizeof(Body));
    }

    Host& host_;
    std::list<std::unique_ptr<Connection>> connections_;
    std::map<std::string, std::unique_ptr<Seat>> seats_;  // never removed: the loop's sources point at them
    bool stopping_ = false;  // SIGTERM: no new lock, out once every seat is free
};

}  // namespace kivora::inputd
