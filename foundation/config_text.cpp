// Small text conversions of the configuration.
#include "foundation/config_text.h"

#include <charconv>
#include <cstdio>

namespace tv::cfgtxt {

namespace {

// Converts between text and the configuration's numbers, IPv4 addresses, Unicode strings, binary
// data and versions. Number parsing ends in one strict routine, which the address and version
// parsers call for each part; the UTF-8 functions share a decoder that moves an index forward and
// an encoder that appends to a string. Parsers report bad input by returning false and write the
// caller's output only once the whole input has been accepted. The UTF-8 and UTF-16 converters
// never fail but put U+FFFD in place of bad input.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool parse_base(std::string_view s, int base, uint64_t max, uint32_t& out) {
    if (s.empty() || hex_digit(s[0]) < 0 || hex_digit(s[0]) >= base)
        return false;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // Conversion stops at the first character that is no digit, so "12a" is caught by comparing p
    // with the end. The 64-bit value lets "256" be compared with a max of 255 before it is
    // narrowed.
    if (ec != std::errc() || p != s.data() + s.size() || v > max)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// Picks the shortest encoding, with six bits in each byte after the first: U+20AC becomes E2 82
// AC. The caller must pass at most 0x10FFFF, as nothing is checked here.
void put_utf8(std::string& o, uint32_t cp) {
    if (cp < 0x80) {
        o.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        o.push_back(static_cast<char>(0xC0 | cp >> 6));
        o.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        o.push_back(static_cast<char>(0xE0 | cp >> 12));
        o.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        o.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        o.push_back(static_cast<char>(0xF0 | cp >> 18));
        o.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
        o.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        o.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes one code point at i; an invalid sequence yields U+FFFD and consumes one byte.
uint32_t next_utf8(std::string_view s, size_t& i) {
    auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    // n is the number of continuation bytes the lead byte calls for. Stray continuation bytes, C0,
    // C1 and anything above F4 cannot start a sequence and give -1.
    int n = b >= 0xF0 && b <= 0xF4 ? 3 : b >= 0xE0 && b < 0xF0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : -1;
    if (n < 0) {
        ++i;
        return 0xFFFD;
    }
    // The mask keeps the payload bits of the lead byte: five for n = 1, four for n = 2, three for
    // n = 3.
    uint32_t cp = b & (0x3F >> n);
    for (int k = 1; k <= n; ++k) {
        // Only the lead byte is consumed when the text ends early, so the rest is decoded afresh:
        // E2 82 at the end gives two U+FFFD.
        if (i + static_cast<size_t>(k) >= s.size()) {
            ++i;
            return 0xFFFD;
        }
        auto c = static_cast<uint8_t>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = cp << 6 | (c & 0x3F);
    }
    static const uint32_t min_cp[] = {0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, such as E0 80 80 for zero, as well as surrogates and values beyond
    // Unicode.
    if (cp < min_cp[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += static_cast<size_t>(n) + 1;
    return cp;
}

// The order must match b64_value, which computes the same positions in reverse.
constexpr char b64_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

bool parse_dec(std::string_view s, uint64_t max, uint32_t& out) { return parse_base(s, 10, max, out); }

bool parse_hex(std::string_view s, uint64_t max, uint32_t& out) {
    // A bare "0x" is not stripped; parsing then stops at the x and fails.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s.remove_prefix(2);
    return parse_base(s, 16, max, out);
}

std::string ip_to_str(uint32_t a) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255);
    return buf;
}

bool str_to_ip(std::string_view s, uint32_t& out) {
    uint32_t v = 0;
    for (int part = 0; part < 4; ++part) {
        // The last part takes all that remains, so a fifth part leaves a dot in it and fails as a
        // number.
        size_t end = part < 3 ? s.find('.') : s.size();
        if (end == std::string_view::npos)
            return false;
        uint32_t p;
        // At most three digits are allowed, so "0001" is refused, while "010" is decimal 10.
        if (end > 3 || !parse_dec(s.substr(0, end), 255, p))
            return false;
        v = v << 8 | p;
        s.remove_prefix(part < 3 ? end + 1 : end);
    }
    out = v;
    return true;
}

bool parse_ip_range(std::string_view s, ip_range& out) {
    if (auto dash = s.find('-'); dash != std::string_view::npos) {
        uint32_t a, b;
        if (!str_to_ip(s.substr(0, dash), a) || !str_to_ip(s.substr(dash + 1), b))
            return false;
        out = {a, b};
        return true;
    }
    if (auto slash = s.find('/'); slash != std::string_view::npos) {
        uint32_t a, n;
        if (!str_to_ip(s.substr(0, slash), a) || !parse_dec(s.substr(slash + 1), 32, n))
            return false;
        uint32_t host = n == 0 ? 0xFFFFFFFFu : (n == 32 ? 0 : (1u << (32 - n)) - 1);
        out = {a & ~host, a | host};
        return true;
    }
    uint32_t a;
    if (!str_to_ip(s, a))
        return false;
    out = {a, a};
    return true;
}

std::u16string utf8_to_wide(std::string_view s) {
    std::u16string o;
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = next_utf8(s, i);
        if (cp >= 0x10000) {
            // Splits the 20 bits left after the subtraction into a surrogate pair: U+1F600 becomes
            // D83D DE00.
            cp -= 0x10000;
            o.push_back(static_cast<char16_t>(0xD800 | cp >> 10));
            o.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
        } else {
            o.push_back(static_cast<char16_t>(cp));
        }
    }
    return o;
}

std::string wide_to_utf8(std::u16string_view s) {
    std::string o;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        // A high surrogate counts only with a low one right after it, and then both units are
        // consumed; any other surrogate is replaced below.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        put_utf8(o, c);
    }
    return o;
}

std::string utf8_clean(std::string_view s) {
    std::string o;
    // Only a starting size: each bad byte grows to the three bytes of U+FFFD.
    o.reserve(s.size());
    for (size_t i = 0; i < s.size();)
        put_utf8(o, next_utf8(s, i));
    return o;
}

std::string base64_encode(std::string_view s) {
    std::string o;
    size_t i = 0;
    for (; i + 3 <= s.size(); i += 3) {
        // Three bytes make 24 bits, sent out as four groups of six from the top: "Man" gives
        // "TWFu".
        uint32_t v = uint32_t(uint8_t(s[i])) << 16 | uint32_t(uint8_t(s[i + 1])) << 8 | uint8_t(s[i + 2]);
        for (int k = 3; k >= 0; --k)
            o.push_back(b64_chars[v >> (6 * k) & 63]);
    }
    // One or two bytes remain, and the missing ones count as zero bits: "M" gives "TQ==" and "Ma"
    // gives "TWE=".
    if (size_t rest = s.size() - i) {
        uint32_t v = uint32_t(uint8_t(s[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(s[i + 1])) << 8 : 0);
        o.push_back(b64_chars[v >> 18 & 63]);
        o.push_back(b64_chars[v >> 12 & 63]);
        o.push_back(rest == 2 ? b64_chars[v >> 6 & 63] : '=');
        o.push_back('=');
    }
    return o;
}

bool base64_decode(std::string_view s, std::string& out) {
    if (s.size() % 4 != 0)
        return false;
    std::string o;
    for (size_t i = 0; i < s.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s[i + k];
            // Padding is accepted only in the last two places of the final group, and once it
            // starts nothing else may follow, so "TQ=A" fails.
            if (c == '=' && i + 4 == s.size() && k >= 2) {
                v[k] = 0;
                ++pad;
            } else if (pad != 0 || (v[k] = b64_value(c)) < 0) {
                return false;
            }
        }
        uint32_t w = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
        o.push_back(static_cast<char>(w >> 16));
        // Each padding character stands for one byte less in the group.
        if (pad < 2)
            o.push_back(static_cast<char>(w >> 8));
        if (pad < 1)
            o.push_back(static_cast<char>(w));
    }
    out = std::move(o);
    return true;
}

std::string hex_str(std::string_view s) {
    static const char d[] = "0123456789abcdef";
    std::string o;
    o.reserve(s.size() * 2);
    for (char c : s) {
        // Without the cast a byte from 0x80 up could be negative and index outside the table.
        o.push_back(d[uint8_t(c) >> 4]);
        o.push_back(d[uint8_t(c) & 15]);
    }
    return o;
}

bool hex_decode(std::string_view s, std::string& out) {
    if (s.size() % 2 != 0)
        return false;
    std::string o;
    o.reserve(s.size() / 2);
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        o.push_back(static_cast<char>(hi << 4 | lo));
    }
    out = std::move(o);
    return true;
}

} // namespace tv::cfgtxt

namespace tv::cfgtxt {

namespace {

// Reads n numbers separated by sep from the start of s; each may be preceded by blanks.
bool scan_parts(std::string_view s, char sep, int n, version4& v) {
    size_t i = 0;
    for (int k = 0; k < n; ++k) {
        if (k > 0) {
            // Blanks are skipped only after the separator, so "1 .2" fails here.
            if (i >= s.size() || s[i] != sep)
                return false;
            ++i;
        }
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
        size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i;
        // An empty run of digits, as in "1..2", is refused by parse_dec. Parts already read stay
        // in v, so the caller must discard it on failure.
        if (!parse_dec(s.substr(start, i - start), 0xFFFFFFFFu, v.part[k]))
            return false;
    }
    return true;
}

} // namespace

bool parse_version(std::string_view s, version4& out) {
    for (int n : {4, 3}) {
        for (char sep : {'.', ','}) {
            // A fresh value for each try keeps parts of a failed scan out and leaves the fourth
            // part 0 when only three are read.
            version4 v;
            if (scan_parts(s, sep, n, v)) {
                out = v;
                return true;
            }
        }
    }
    return false;
}

std::string format_version(const version4& v) {
    // Four numbers of up to ten digits, three dots and the terminator need 44 bytes.
    char buf[48];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", v.part[0], v.part[1], v.part[2], v.part[3]);
    return buf;
}

} // namespace tv::cfgtxt
