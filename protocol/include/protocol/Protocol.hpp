// SPDX-License-Identifier: MIT
// What Kivora and kivora-inputd say to each other over the helper's stream
// socket: one connection per lock (or per question), fixed-size messages in
// the host's byte order (both ends run on the same machine).
//
// The helper judges a caller as it connects. One that may not lock is sent
// refused, unasked and before anything it sent is read, and the connection
// closes; any other refusal closes it too. A client reads what the helper
// said even when its own send failed (the helper may have hung up first).
//
// Every message is a Header followed by exactly the body its kind names;
// a header whose length is not that body's size, an unknown kind or a
// message in the wrong state ends the connection (and lets go of a lock).
// No size is ever taken from the peer: the kind fixes it.
//
// What the client never learns: a key code, the timing of a key, anything
// on request. Buttons carry their number and time, for the 3 s hold; counts
// of what the lock kept back travel only with a button or the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kivora::inputd {

inline constexpr uint16_t protocolMagic = 0x4B49;  // "KI"
inline constexpr uint8_t protocolVersion = 1;

// Where the shipped socket unit listens.
inline constexpr const char* defaultSocketPath = "/run/kivora/inputd.socket";

// The longest lock the helper takes; the helper's own deadline is the
// lock's length plus the grace.
inline constexpr uint32_t longestLockMs = 600'000;
inline constexpr uint32_t graceMs = 3'000;
// A client that sends nothing for this long is taken to be stopped.
inline constexpr uint32_t heartbeatTimeoutMs = 1'500;
// How often Kivora sends one.
inline constexpr uint32_t heartbeatIntervalMs = 250;
// A seat's new lock comes at least this long after its last one ended,
// whoever asks.
inline constexpr uint32_t relockPauseMs = 2'000;
// A button held this long on the grabbed devices ends the lock by the
// helper's own hand.
inline constexpr uint32_t ownReleaseHoldMs = 3'000;

// The lock's event types are counted by their numbers, below this.
inline constexpr size_t countedTypes = 40;

enum class Kind : uint8_t {
    // client → helper
    query = 1,      // may this caller lock? → allowed | refused
    lock = 2,       // → locked | refused
    heartbeat = 3,  // during a lock, every heartbeatIntervalMs
    stop = 4,       // the client's end of the lock → released(stopped)
    relock = 5,     // after released(...) that allows it → locked | refused
    post = 6,       // one of the self-check's fixed events → posted
    // helper → client
    allowed = 64,
    refused = 65,
    locked = 66,
    button = 67,
    released = 68,
    posted = 69,
};

// Why the helper will not lock for this caller.
enum class Refusal : uint8_t {
    notAuthorized = 1,    // polkit said no (or the caller is not root where no polkit runs)
    sessionInactive = 2,  // the caller's session is not the active one of its seat
    sessionRemote = 3,    // not a local session
    noSession = 4,        // the caller belongs to no seat session
    tooSoon = 5,          // within relockPauseMs of the end of the seat's last lock
    tooLong = 6,          // longer than longestLockMs
    pastDeadline = 7,     // a re-lock after the first lock's deadline
    busy = 8,             // another lock holds the seat's devices; or the helper is going, or
                          // every connection the caller's uid may have holds a lock
    noDevices = 9,        // nothing to grab on the caller's seat
    grabFailed = 10,      // a device could not be grabbed: nothing kept
    badRequest = 11,
};

// Why a lock ended, as the helper tells it.
enum class Release : uint8_t {
    stopped = 1,          // the client asked
    deadline = 2,         // the lock's length plus the grace passed
    heartbeatMissed = 3,  // the client went quiet: stopped, traced, frozen
    sessionInactive = 4,  // a user switch
    ownHold = 5,          // a button held ownReleaseHoldMs on the devices
    terminated = 6,       // SIGTERM to the helper
    sendBlocked = 7,      // the client stopped reading
};

// The self-check's fixed events: nothing else can be posted.
enum class PostEvent : uint8_t {
    f19Down = 1,
    f19Up = 2,
    illuminationToggleDown = 3,  // KEY_KBDILLUMTOGGLE
    illuminationToggleUp = 4,
    move = 5,
    wheelNotch = 6,
    buttonDown = 7,  // BTN_MIDDLE
    buttonUp = 8,
};

struct Header {
    uint16_t magic = protocolMagic;
    uint8_t version = protocolVersion;
    Kind kind{};
    uint32_t length = 0;  // of the body that follows
};

// Counts per event type (indexed by the lock's event-type number), each
// event counted once per report: one move is one motion.
struct Counts {
    uint32_t byType[countedTypes] = {};
};

// Bodies, client → helper.
struct Query {};
struct Lock {
    uint32_t lengthMs = 0;  // the cleaning's length; the helper adds the grace
    uint8_t wantPost = 0;   // create the self-check's virtual device
    uint8_t reserved[3] = {};
};
struct Heartbeat {};
struct Stop {};
struct Relock {};
struct Post {
    PostEvent event{};
    uint8_t reserved[3] = {};
};

// Bodies, helper → client.
struct Allowed {};
struct Refused {
    Refusal why{};
    uint8_t reserved[3] = {};
};
struct Locked {
    uint64_t deadlineNs = 0;  // CLOCK_BOOTTIME, when the helper lets go whatever is said
    uint8_t canPost = 0;      // the virtual device exists and is grabbed
    uint8_t reserved[7] = {};
};
struct Button {
    uint64_t timeNs = 0;  // CLOCK_BOOTTIME of the report
    uint8_t number = 0;   // 0 left, 1 right, 2 middle, 3 and up side, extra, …
    uint8_t down = 0;
    uint8_t reserved[6] = {};
    Counts counts;        // since the lock began
};
struct Released {
    Release why{};
    uint8_t mayRelock = 0;  // a relock within the first deadline would be taken
    uint8_t reserved[6] = {};
    Counts counts;
};
struct Posted {
    uint8_t ok = 0;
    uint8_t reserved[7] = {};
};

// Which side may send each kind: a message of the other side's kinds is a
// malformed one.
constexpr bool fromClient(Kind kind) {
    switch (kind) {
        case Kind::query:
        case Kind::lock:
        case Kind::heartbeat:
        case Kind::stop:
        case Kind::relock:
        case Kind::post: return true;
        default: return false;
    }
}

constexpr bool fromHelper(Kind kind) {
    switch (kind) {
        case Kind::allowed:
        case Kind::refused:
        case Kind::locked:
        case Kind::button:
        case Kind::released:
        case Kind::posted: return true;
        default: return false;
    }
}

// The size of each kind's body: the only sizes a peer's message may have.
constexpr size_t bodySize(Kind kind) {
    switch (kind) {
        case Kind::query: return 0;
        case Kind::lock: return sizeof(Lock);
        case Kind::heartbeat: return 0;
        case Kind::stop: return 0;
        case Kind::relock: return 0;
        case Kind::post: return sizeof(Post);
        case Kind::allowed: return 0;
        case Kind::refused: return sizeof(Refused);
        case Kind::locked: return sizeof(Locked);
        case Kind::button: return sizeof(Button);
        case Kind::released: return sizeof(Released);
        case Kind::posted: return sizeof(Posted);
    }
    return SIZE_MAX;
}

inline constexpr size_t largestBody = sizeof(Button) > sizeof(Released) ? sizeof(Button) : sizeof(Released);

static_assert(sizeof(Header) == 8);
static_assert(std::is_trivially_copyable_v<Button> && std::is_trivially_copyable_v<Released>);

}  // namespace kivora::inputd
