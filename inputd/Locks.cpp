// SPDX-License-Identifier: MIT
#include "inputd/Locks.hpp"

#include <algorithm>

#include "inputd/Devices.hpp"

namespace kivora::inputd {

bool Locks::makeRoom(uid_t uid) {
    size_t have = 0;
    Connection* oldest = nullptr;
    for (auto& c : connections_) {
        if (c->state == State::closing || c->caller.uid != uid) continue;
        ++have;
        bool holdsNothing = c->state == State::authorizing || c->state == State::idle ||
                            (c->state == State::released && !c->mayRelock);
        if (holdsNothing && !oldest) oldest = c.get();
    }
    if (have < connectionsPerUid) return true;
    if (!oldest) return false;
    drop(*oldest);
    return true;
}

Connection& Locks::admit(std::unique_ptr<Connection> c, bool judged) {
    uint64_t now = host_.now();
    c->lastHeard = now;
    c->closeAt = now + idleNs;
    // Until polkit has answered, what the caller sends waits unread; its
    // hanging up is still seen.
    c->state = judged ? State::idle : State::authorizing;
    connections_.push_back(std::move(c));
    return *connections_.back();
}

void Locks::authorized(Connection& c) {
    c.state = State::idle;
    c.closeAt = host_.now() + idleNs;
}

void Locks::send(Connection& c, Kind kind, const void* body, size_t size) {
    if (c.state == State::closing) return;
    encode(c.out, kind, body, size);
    host_.flush(c);
}

Seat* Locks::seatOf(const Connection& c) {
    auto it = seats_.find(c.grant.seat);
    if (it == seats_.end() || it->second->owner != &c) return nullptr;
    return it->second.get();
}

void Locks::drop(Connection& c) {
    if (c.state == State::closing) return;
    if (Seat* s = seatOf(c)) {
        if (s->phase == Phase::arming) cancel(*s);
        else {
            if (s->phase == Phase::locked) letGo(*s, Release::stopped, false);
            if (s->owner == &c) {
                s->orphanCounts = c.counts;
                s->owner = nullptr;
            }
        }
    }
    c.state = State::closing;
    host_.closed(c);
}

void Locks::sendBlocked(Connection& c) {
    if (Seat* s = seatOf(c); s && s->phase == Phase::locked) letGo(*s, Release::sendBlocked);
}

void Locks::reap() {
    connections_.remove_if([](const auto& c) { return c->state == State::closing; });
}

bool Locks::busy() const {
    return !connections_.empty() || !allFree();
}

bool Locks::allFree() const {
    return std::all_of(seats_.begin(), seats_.end(), [](const auto& seat) { return seat.second->phase == Phase::free; });
}

void Locks::handle(Connection& c, const ClientMessage& m) {
    uint64_t now = host_.now();
    c.lastHeard = now;
    Seat* s = seatOf(c);
    bool locked = s && s->phase == Phase::locked;
    // Its lock is being let go, or has been: what it sent before it read
    // so is no fault of its own.
    bool ended = c.state == State::released || (s && s->phase == Phase::releasing);
    switch (m.kind) {
        case Kind::query:
            if (c.state != State::idle) break;
            // Granted as it connected; the session may have gone since.
            if (!host_.stillActive(c.grant)) return refuse(c, Refusal::sessionInactive);
            c.closeAt = now + idleNs;
            send(c, Kind::allowed, nullptr, 0);
            return;
        case Kind::lock:
            if (c.state != State::idle) break;
            lock(c, m.lock.lengthMs, m.lock.wantPost != 0, false);
            return;
        case Kind::relock:
            if (c.state != State::released) break;
            lock(c, 0, c.wantPost, true);
            return;
        // Heartbeats may begin before the lock is answered.
        case Kind::heartbeat:
            if (!locked && !ended && c.state != State::arming) break;
            return;
        case Kind::stop:
            if (!locked && !ended) break;
            if (locked) letGo(*s, Release::stopped);
            else c.mayRelock = false;
            return;
        case Kind::post: {
            if (!locked && !ended) break;
            Posted p;
            p.ok = locked && s->hold->canPost() && s->hold->post(m.post.event);
            send(c, Kind::posted, p);
            return;
        }
        default: break;
    }
    // A message this state does not take: the connection ends.
    host_.outOfTurn(c);
    drop(c);
}

void Locks::refuse(Connection& c, Refusal why) {
    Refused r;
    r.why = why;
    send(c, Kind::refused, r);
    if (c.state == State::closing) return;
    host_.drain(c);
    drop(c);
}

void Locks::lock(Connection& c, uint32_t lengthMs, bool wantPost, bool relock) {
    uint64_t now = host_.now();
    if (relock) {
        if (now >= c.deadline) return refuse(c, Refusal::pastDeadline);
        if (!c.mayRelock) return refuse(c, Refusal::badRequest);
    } else {
        if (lengthMs == 0) return refuse(c, Refusal::badRequest);
        if (lengthMs > longestLockMs) return refuse(c, Refusal::tooLong);
    }
    if (!host_.stillActive(c.grant)) return refuse(c, Refusal::sessionInactive);
    std::unique_ptr<Seat>& slot = seats_[c.grant.seat];
    if (!slot) slot = std::make_unique<Seat>(c.grant.seat);
    Seat& s = *slot;
    if (stopping_ || s.phase != Phase::free) return refuse(c, Refusal::busy);
    // A new lock of the seat comes a while after its last one ended: the
    // person gets the input back for at least that long. A re-lock takes
    // back what was let go for the client's own silence.
    if (!relock && s.lastEnded && now < *s.lastEnded + relockPauseMs * ms) return refuse(c, Refusal::tooSoon);

    auto opened = host_.open(s.name);
    if (auto* why = std::get_if<Refusal>(&opened)) return refuse(c, *why);
    s.hold = std::move(std::get<std::unique_ptr<Hold>>(opened));
    s.owner = &c;
    s.relock = relock;
    s.phase = Phase::arming;
    s.until = now + upWaitNs;
    s.held.clear();
    c.state = State::arming;
    if (!relock) {
        c.lengthMs = lengthMs;
        c.wantPost = wantPost;
    }
    look(s);
}

// Arming: grabs once no key is down, or at the wait's bound. Letting go:
// ends once no key or button is down, or at the bound; what comes
// meanwhile is counted (the release that ends the wait too), and no button
// is told any more.
void Locks::look(Seat& s) {
    uint64_t now = host_.now();
    if (s.phase == Phase::arming) {
        if (!s.hold->anyDown(false, nullptr) || now >= s.until) return grab(s);
    } else if (s.phase == Phase::releasing) {
        if (!s.hold->anyDown(true, &s.counts()) || now >= s.until) return finish(s);
    } else {
        return;
    }
    s.nextLook = now + upPollNs;
}

void Locks::grab(Seat& s) {
    Connection& c = *s.owner;
    if (auto why = s.hold->grab(c.wantPost)) {
        cancel(s);
        return refuse(c, *why);
    }
    uint64_t now = host_.now();
    if (!s.relock) {
        c.deadline = now + (static_cast<uint64_t>(c.lengthMs) + graceMs) * ms;
        c.counts = {};
    }
    s.phase = Phase::locked;
    c.state = State::locked;
    c.mayRelock = false;
    c.lastHeard = now;
    Locked l;
    l.deadlineNs = c.deadline;
    l.canPost = s.hold->canPost();
    send(c, Kind::locked, l);
}

// A lock that never took the devices: nothing to give back, and nothing
// for the seat's pause either.
void Locks::cancel(Seat& s) {
    if (s.owner && s.owner->state == State::arming) s.owner->state = s.relock ? State::released : State::idle;
    s.hold.reset();
    s.owner = nullptr;
    s.phase = Phase::free;
}

void Locks::letGo(Seat& s, Release why, bool tell) {
    if (s.phase != Phase::locked) return;
    s.phase = Phase::releasing;
    s.why = why;
    s.tell = tell;
    s.until = host_.now() + upWaitNs;
    look(s);
}

// Gives the input back: the hold ends the self-check's device, then closes
// every grabbed descriptor; tells the client why, with the counts, when it
// can still hear.
void Locks::finish(Seat& s) {
    s.hold.reset();
    s.held.clear();
    uint64_t now = host_.now();
    s.lastEnded = now;
    s.phase = Phase::free;
    Connection* c = s.owner;
    s.owner = nullptr;
    if (!c) return;
    Release why = s.why;
    c->state = State::released;
    c->mayRelock = (why == Release::heartbeatMissed || why == Release::sendBlocked ||
                    why == Release::sessionInactive) &&
                   now < c->deadline;
    c->closeAt = c->mayRelock ? c->deadline : now + idleNs;
    if (!s.tell) return;
    Released r;
    r.why = why;
    r.mayRelock = c->mayRelock;
    r.counts = c->counts;
    send(*c, Kind::released, r);
}

void Locks::onButton(Seat& s, const Device& d, const ButtonChange& b, uint64_t timeNs) {
    Connection* c = s.owner;
    if (!c || s.phase != Phase::locked) return;
    // The 3 s rule is the person's: a button the self-check posts and
    // holds must not end the check's lock before it has looked.
    if (!d.selfCheck) {
        if (b.down) s.held.emplace(std::make_pair(&d, b.code), timeNs);
        else s.held.erase(std::make_pair(&d, b.code));
    }
    Button m;
    m.timeNs = timeNs;
    m.number = b.number;
    m.down = b.down;
    m.counts = c->counts;
    send(*c, Kind::button, m);
}

void Locks::tick() {
    uint64_t now = host_.now();
    for (auto& [name, slot] : seats_) {
        Seat& s = *slot;
        if (s.phase == Phase::arming || s.phase == Phase::releasing) {
            if (now >= s.nextLook) look(s);
            continue;
        }
        Connection* c = s.owner;
        if (s.phase != Phase::locked || !c) continue;
        // The helper itself may be the late one (descheduled, or busy with a
        // burst of events) and find the timer and the client's heartbeat ready
        // in the same round: what the client has sent counts first.
        if (now < c->deadline && now >= c->quietAt()) host_.readFrom(*c);
        if (s.phase != Phase::locked || s.owner != c) continue;
        if (now >= c->deadline) letGo(s, Release::deadline);
        else if (now >= c->quietAt()) letGo(s, Release::heartbeatMissed);
        else {
            for (const auto& [key, since] : s.held) {
                if (now >= since + ownReleaseHoldMs * ms) {
                    letGo(s, Release::ownHold);
                    break;
                }
            }
        }
    }
    for (auto& conn : connections_) {
        bool waits = conn->state == State::idle || conn->state == State::released;
        if (waits && now >= conn->closeAt) drop(*conn);
    }
}

std::optional<uint64_t> Locks::due() const {
    uint64_t next = UINT64_MAX;
    for (auto& [name, slot] : seats_) {
        const Seat& s = *slot;
        if (s.phase == Phase::arming || s.phase == Phase::releasing) {
            next = std::min(next, s.nextLook);
            continue;
        }
        const Connection* c = s.owner;
        if (s.phase != Phase::locked || !c) continue;
        next = std::min(next, c->deadline);
        next = std::min(next, c->quietAt());
        for (const auto& [key, since] : s.held) next = std::min(next, since + ownReleaseHoldMs * ms);
    }
    for (auto& c : connections_)
        if (c->state == State::idle || c->state == State::released) next = std::min(next, c->closeAt);
    if (next == UINT64_MAX) return std::nullopt;
    return next;
}

// Nobody new; the locks let go (each waits for its keys and buttons to be
// up, as ever) and the loop ends once every seat is free.
void Locks::stop() {
    if (stopping_) return;
    stopping_ = true;
    for (auto& [name, seat] : seats_) {
        if (seat->phase == Phase::arming) {
            Connection* c = seat->owner;
            cancel(*seat);
            if (c) refuse(*c, Refusal::busy);
        } else {
            letGo(*seat, Release::terminated);
        }
    }
}

void Locks::sessionsChanged() {
    for (auto& [name, seat] : seats_) {
        Connection* c = seat->owner;
        if (!c || host_.stillActive(c->grant)) continue;
        if (seat->phase == Phase::arming) {
            cancel(*seat);
            refuse(*c, Refusal::sessionInactive);
        } else {
            letGo(*seat, Release::sessionInactive);
        }
    }
}

}  // namespace kivora::inputd
