// SPDX-License-Identifier: MIT
// A connection to kivora-inputd: a non-blocking stream socket, never a
// blocking read or write, so that a stalled helper cannot hold the main
// loop longer than the bound each wait names.
#pragma once

#include <deque>
#include <initializer_list>
#include <optional>
#include <string>

#include "platform/helper/Reader.hpp"
#include "protocol/Wire.hpp"

namespace platform::helper {

// Where the helper listens: the shipped socket, or the path a test names
// in KIVORA_INPUTD_SOCKET (a path and nothing else is taken from it).
std::string socketPath();

class Connection {
public:
    Connection() = default;
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects within the bound; false when nothing listens there.
    bool open(const std::string& path, int timeoutMs);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Sends a whole message now or not at all; false when it would block
    // or the helper is gone (what it sent before it went stays pending).
    bool send(const std::string& bytes);
    template <class Body>
    bool send(inputd::Kind kind, const Body& body) {
        std::string bytes;
        inputd::encode(bytes, kind, body);
        return send(bytes);
    }

    // Reads whatever is there now into the pending messages; false once
    // the helper hung up or sent what the codec refuses (then the
    // connection is closed, which is what makes the helper let go, and
    // what was whole before stays pending).
    bool pump();
    // Waits up to the bound for a message of one of the kinds and takes it
    // out; every other message stays pending, in order.
    std::optional<Message> await(std::initializer_list<inputd::Kind> kinds, int timeoutMs);

    std::deque<Message> pending;

private:
    int fd_ = -1;
    Reader reader_;
};

}  // namespace platform::helper
