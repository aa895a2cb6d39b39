// SPDX-License-Identifier: MIT
// The protocol's codec under libFuzzer: any bytes, in either direction, give
// a message, an error or a wait for more, never a read past the input, and
// a message's consumed bytes re-encode to exactly what was read.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "protocol/Wire.hpp"

using namespace kivora::inputd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    // A stream: messages one after another until an error or the end.
    while (!bytes.empty()) {
        auto parsed = parseClient(bytes);
        if (parsed.status != Parsed<ClientMessage>::Status::message) break;
        if (parsed.consumed < sizeof(Header) || parsed.consumed > bytes.size()) __builtin_trap();
        if (parsed.consumed != sizeof(Header) + bodySize(parsed.message.kind)) __builtin_trap();
        bytes = bytes.subspan(parsed.consumed);
    }
    auto helper = parseHelper(std::span<const uint8_t>(data, size));
    if (helper.status == Parsed<HelperMessage>::Status::message) {
        if (helper.consumed > size) __builtin_trap();
        std::string again;
        const HelperMessage& m = helper.message;
        switch (m.kind) {
            case Kind::refused: encode(again, m.kind, m.refused); break;
            case Kind::locked: encode(again, m.kind, m.locked); break;
            case Kind::button: encode(again, m.kind, m.button); break;
            case Kind::released: encode(again, m.kind, m.released); break;
            case Kind::posted: encode(again, m.kind, m.posted); break;
            default: encode(again, m.kind, nullptr, 0); break;
        }
        if (again.size() != helper.consumed || std::memcmp(again.data(), data, again.size()) != 0) __builtin_trap();
    }
    return 0;
}
