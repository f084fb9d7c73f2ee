// Splits a fuzz input into records of [selector u8][length u8][body], the form of the targets that
// drive a handler table; a length past the end takes what is left.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tv::fuzz {

// Calls fn(selector, body) for every record, in order.
template <class Fn> void for_each_record(const uint8_t* data, size_t size, Fn&& fn) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    while (in.size() >= 2) {
        const uint8_t sel = static_cast<uint8_t>(in[0]);
        const size_t len = std::min<size_t>(static_cast<uint8_t>(in[1]), in.size() - 2);
        const std::string body(in.substr(2, len));
        in.remove_prefix(2 + len);
        fn(sel, body);
    }
}

} // namespace tv::fuzz
