// Helpers for the crypto tests: hex text, random strings and running outside programs.
#pragma once

#include "foundation/bytes.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

namespace tv::test {

// Turns bytes to small-letter hex and back, views byte strings as uint8_t, makes repeatable random
// strings and captures what shell commands print.
inline std::string to_hex(std::string_view b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}
inline std::string to_hex(const uint8_t* p, size_t n) {
    return to_hex(std::string_view(reinterpret_cast<const char*>(p), n));
}

// Reads two digits per byte and drops an odd one at the end.
inline bytes from_hex(std::string_view h) {
    bytes out;
    // Setting bit 0x20 folds capitals to small letters: 'F' becomes 'f', and 'f' - 'a' + 10 = 15.
    // Input must be hex digits, as nothing else is refused.
    auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(nib(h[i]) << 4 | nib(h[i + 1]));
    return out;
}

// The pointer is good only while the string lives and keeps its size.
inline const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
inline uint8_t* u8(bytes& s) { return reinterpret_cast<uint8_t*>(s.data()); }

// Runs a shell command and returns its standard output; the exit status must be 0.
inline std::string run(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) {
        ADD_FAILURE() << "cannot run: " << cmd;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    int rc = pclose(f);
    // EXPECT lets the output reach the caller even after a failure.
    EXPECT_EQ(rc, 0) << "command failed: " << cmd;
    return out;
}

// Keeps the low byte of each draw.
inline bytes random_string(std::mt19937& rng, size_t n) {
    bytes b(n, '\0');
    for (auto& c : b)
        c = static_cast<char>(rng());
    return b;
}

} // namespace tv::test
