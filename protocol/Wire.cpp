// SPDX-License-Identifier: MIT
#include "protocol/Wire.hpp"

#include <cstring>

namespace kivora::inputd {

// Turns a byte stream into checked protocol messages and back again. Both parsers run the same
// header checks first, then copy out the body the kind names, test its fields and let the last
// step set the status. They keep nothing between calls, so the caller holds the buffer, calls
// again with more bytes while the answer is incomplete, and drops the consumed bytes after a
// message. Encoding appends to a string and does no checking of its own.
const char* describe(WireError error) {
    switch (error) {
        case WireError::badMagic: return "not the protocol's magic";
        case WireError::badVersion: return "another protocol version";
        case WireError::unknownKind: return "a kind this side may not send";
        case WireError::wrongLength: return "a length that is not the kind's";
        case WireError::badField: return "a field out of its range";
    }
    // Reached by a value outside the enumerators, such as the zero that Parsed's error holds when
    // nothing failed.
    return "?";
}

namespace {

bool zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Call only after readHeader returned true for a kind whose body is Body: that is what guarantees
// the bytes are there. The copy also spares the span any alignment need.
template <typename Body>
Body copyBody(std::span<const uint8_t> bytes) {
    Body body;
    std::memcpy(&body, bytes.data() + sizeof(Header), sizeof(Body));
    return body;
}

// The header's checks, common to both directions. Returns the body's size
// or sets the error.
template <typename Message>
bool readHeader(std::span<const uint8_t> bytes, bool (*allowed)(Kind), Parsed<Message>& out, Header& header) {
    using Status = typename Parsed<Message>::Status;
    if (bytes.size() < sizeof(Header)) {
        // A wrong magic is known from its first bytes: hang up at once.
        uint8_t magic[2] = {protocolMagic & 0xFF, protocolMagic >> 8};
        for (size_t i = 0; i < bytes.size() && i < 2; ++i) {
            if (bytes[i] != magic[i]) {
                out.status = Status::error;
                out.error = WireError::badMagic;
                return false;
            }
        }
        out.status = Status::incomplete;
        return false;
    }
    std::memcpy(&header, bytes.data(), sizeof(Header));
    auto fail = [&](WireError e) {
        out.status = Status::error;
        out.error = e;
        return false;
    };
    if (header.magic != protocolMagic) return fail(WireError::badMagic);
    if (header.version != protocolVersion) return fail(WireError::badVersion);
    // Asked before bodySize, which answers SIZE_MAX for a kind it does not know.
    if (!allowed(header.kind)) return fail(WireError::unknownKind);
    // Must come before the wait below: otherwise a peer's huge length would keep the reader
    // waiting for a body that no kind has.
    if (header.length != bodySize(header.kind)) return fail(WireError::wrongLength);
    if (bytes.size() < sizeof(Header) + header.length) {
        out.status = Status::incomplete;
        return false;
    }
    // A lock takes 8 + 8 = 16 bytes, a query just the 8 of its header.
    out.consumed = sizeof(Header) + header.length;
    return true;
}

// A range test, so it relies on PostEvent's values having no gaps: 1 to 8 pass, 0 and 9 do not.
bool validPost(PostEvent e) {
    auto v = static_cast<uint8_t>(e);
    return v >= static_cast<uint8_t>(PostEvent::f19Down) && v <= static_cast<uint8_t>(PostEvent::buttonUp);
}

// A whole message whose header was good: a message, or a bad field that
// ends the stream as the header's faults do.
template <typename Message>
Parsed<Message> settle(Parsed<Message>& out, bool fieldsOk) {
    using Status = typename Parsed<Message>::Status;
    if (!fieldsOk) {
        out.status = Status::error;
        out.error = WireError::badField;
        // readHeader had already set this; an error must not report bytes as used.
        out.consumed = 0;
        return out;
    }
    out.status = Status::message;
    return out;
}

}  // namespace

Parsed<ClientMessage> parseClient(std::span<const uint8_t> bytes) {
    Parsed<ClientMessage> out;
    Header header;
    if (!readHeader(bytes, fromClient, out, header)) return out;
    out.message.kind = header.kind;
    // Stays true for the kinds without a body, which have no field to check.
    bool ok = true;
    if (header.kind == Kind::lock) {
        out.message.lock = copyBody<Lock>(bytes);
        ok = out.message.lock.wantPost <= 1 && zero(out.message.lock.reserved, sizeof(out.message.lock.reserved));
    } else if (header.kind == Kind::post) {
        out.message.post = copyBody<Post>(bytes);
        ok = validPost(out.message.post.event) && zero(out.message.post.reserved, sizeof(out.message.post.reserved));
    }
    return settle(out, ok);
}

Parsed<HelperMessage> parseHelper(std::span<const uint8_t> bytes) {
    Parsed<HelperMessage> out;
    Header header;
    if (!readHeader(bytes, fromHelper, out, header)) return out;
    HelperMessage& m = out.message;
    m.kind = header.kind;
    bool ok = true;
    switch (header.kind) {
        case Kind::refused:
            m.refused = copyBody<Refused>(bytes);
            // Zero is no reason, so a body left at its defaults is turned down here. A reason
            // added after badRequest needs this bound moved.
            ok = static_cast<uint8_t>(m.refused.why) >= 1 &&
                 static_cast<uint8_t>(m.refused.why) <= static_cast<uint8_t>(Refusal::badRequest);
            break;
        case Kind::locked:
            m.locked = copyBody<Locked>(bytes);
            ok = m.locked.canPost <= 1;
            break;
        case Kind::button:
            m.button = copyBody<Button>(bytes);
            ok = m.button.down <= 1;
            break;
        case Kind::released:
            m.released = copyBody<Released>(bytes);
            ok = static_cast<uint8_t>(m.released.why) >= 1 &&
                 static_cast<uint8_t>(m.released.why) <= static_cast<uint8_t>(Release::sendBlocked) &&
                 m.released.mayRelock <= 1;
            break;
        case Kind::posted:
            m.posted = copyBody<Posted>(bytes);
            ok = m.posted.ok <= 1;
            break;
        default: break;
    }
    return settle(out, ok);
}

// The size must be bodySize(kind), or the receiver's readHeader answers wrongLength. Magic and
// version come from Header's defaults.
void encode(std::string& out, Kind kind, const void* body, size_t size) {
    Header header;
    header.kind = kind;
    header.length = static_cast<uint32_t>(size);
    out.append(reinterpret_cast<const char*>(&header), sizeof(header));
    // With size 0 the body is never touched and may be null.
    if (size) out.append(static_cast<const char*>(body), size);
}

}  // namespace kivora::inputd
