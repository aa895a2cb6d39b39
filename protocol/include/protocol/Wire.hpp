// SPDX-License-Identifier: MIT
// The protocol's bytes: a pure parser for each direction (bytes in, one
// message or the reason to hang up out) and the encoder. No system call, no
// state: what the fuzzer runs is exactly what the helper and Kivora run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "protocol/Protocol.hpp"

namespace kivora::inputd {

enum class WireError : uint8_t {
    badMagic = 1,
    badVersion,
    unknownKind,   // not a kind of this direction
    wrongLength,   // the header's length is not the kind's body size
    badField,      // a reserved byte set, a flag that is not 0 or 1, an unknown event
};

const char* describe(WireError error);

// What a client may send.
struct ClientMessage {
    Kind kind{};
    Lock lock;  // kind lock
    Post post;  // kind post
};

// What the helper sends.
struct HelperMessage {
    Kind kind{};
    Refused refused;
    Locked locked;
    Button button;
    Released released;
    Posted posted;
};

template <typename Message>
struct Parsed {
    enum class Status : uint8_t { incomplete, message, error } status = Status::incomplete;
    size_t consumed = 0;  // bytes of the message, when there is one
    Message message;
    WireError error{};
};

// The first message at the start of bytes. Incomplete only while what is
// there could still become a valid message: a header is judged as soon as
// its eight bytes are in, before any body is waited for.
Parsed<ClientMessage> parseClient(std::span<const uint8_t> bytes);
Parsed<HelperMessage> parseHelper(std::span<const uint8_t> bytes);

// Header and body, appended to out.
void encode(std::string& out, Kind kind, const void* body, size_t size);

template <typename Body>
void encode(std::string& out, Kind kind, const Body& body) {
    static_assert(std::is_trivially_copyable_v<Body>);
    encode(out, kind, &body, std::is_empty_v<Body> ? 0 : sizeof(Body));
}

}  // namespace kivora::inputd
