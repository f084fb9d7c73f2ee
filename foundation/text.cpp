// UTF-8/UTF-16, hex, base64, dotted IPv4 and range conversions.
#include "foundation/text.h"
#include "foundation/utf8.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace tv {

namespace {

// Converts between text encodings and parses or prints addresses, hex and base64, without any
// state between calls. Unicode conversion goes through single code points: a decoder yields one,
// with U+FFFD standing in for broken input, and push_utf16 or push_utf8 writes it out. Address
// parsing is layered, with scan_u32 reading a number, str_to_ip joining four of them and
// parse_ip_range combining addresses and prefix lengths. The wide variants convert and then call
// the byte versions, so both follow the same rules.
constexpr char32_t replacement = 0xFFFD;

// Code points from 0x10000 up become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose upper
// bits give 0xD83D and lower ten bits 0xDE00. Callers must pass no surrogates, since they would be
// written as they are.
void push_utf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Uses the shortest form, six bits per continuation byte: U+20AC becomes E2 82 AC.
void push_utf8(bytes& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

constexpr char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> b64_table() {
    std::array<int8_t, 256> t{};
    // Zero is the value of 'A', so entries outside the alphabet need -1 to be told apart. '='
    // stays at -1 as well, and b64_decode has to deal with it before the lookup.
    for (auto& v : t)
        v = -1;
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(b64_alphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto b64_values = b64_table();

} // namespace

std::u16string utf8_to_wide(std::string_view s) {
    std::u16string out;
    // Enough for any input: no sequence yields more UTF-16 units than it has bytes, a four-byte
    // one giving two.
    out.reserve(s.size());
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        // Lead byte: how many continuation bytes follow and the range the first of them must lie
        // in (which rules out overlong forms, encoded surrogates and values past U+10FFFF).
        int need;
        // These limits apply to the first continuation byte only. E0 80 would begin an overlong
        // form and ED A0 a surrogate, so E0 needs at least A0 and ED at most 9F.
        unsigned char lo = 0x80, hi = 0xBF;
        char32_t cp;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0F;
            if (b == 0xE0)
                lo = 0xA0;
            else if (b == 0xED)
                hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07;
            if (b == 0xF0)
                lo = 0x90;
            else if (b == 0xF4)
                hi = 0x8F;
        } else {
            // Continuation bytes without a lead, C0, C1 and F5 to FF end up here, each replaced on
            // its own.
            out.push_back(static_cast<char16_t>(replacement));
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < need; ++k, ++j) {
            if (j >= n) {
                ok = false;
                break;
            }
            auto c = static_cast<unsigned char>(s[j]);
            if (c < lo || c > hi) {
                ok = false;
                break;
            }
            // From the second continuation byte on, the full range 80 to BF applies again.
            lo = 0x80;
            hi = 0xBF;
            // For E2 82 AC, cp goes from 0x02 to 0x82 to 0x20AC.
            cp = cp << 6 | (c & 0x3F);
        }
        // A broken sequence is replaced once; the byte that broke it starts the next one.
        push_utf16(out, ok ? cp : replacement);
        // j is at least i + 1, so the loop always advances. In E2 82 41 it stops at 41: one U+FFFD
        // comes out, then 'A' is read normally.
        i = j;
    }
    return out;
}

bytes wide_to_utf8(std::u16string_view s) {
    bytes out;
    // Only a starting size, as one unit can take up to three bytes.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] <= 0xDFFF) {
            // Reverses push_utf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
            // ++i skips the low half, which would otherwise be replaced as a lone surrogate.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = replacement;
        }
        push_utf8(out, c);
    }
    return out;
}

bytes hex_str(std::string_view b, size_t limit) {
    static const char digits[] = "0123456789abcdef";
    size_t n = std::min(b.size(), limit);
    bytes out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(b[i]);
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::u16string hex_wstr(std::string_view b, size_t limit) {
    return utf8_to_wide(hex_str(b, limit));
}

bool hex_decode(std::string_view text, bytes& out) {
    // Tested before out is cleared, which is why an odd length leaves out untouched. Past this
    // point text must not be a view of out itself.
    if (text.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int h = hex_value(text[i]);
        int l = hex_value(text[i + 1]);
        if (h < 0 || l < 0)
            return false;
        out.push_back(static_cast<char>(h << 4 | l));
    }
    return true;
}

bytes mac_to_str(std::span<const uint8_t, 6> mac) {
    // 17 characters and the terminating zero; the return leaves the zero out.
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
    return bytes(buf, 17);
}

bytes ip_to_str(uint32_t ip) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255,
                          (ip >> 8) & 255, ip & 255);
    return bytes(buf, static_cast<size_t>(n));
}

std::u16string ip_to_wstr(uint32_t ip) { return utf8_to_wide(ip_to_str(ip)); }

bool scan_u32(std::string_view& s, uint32_t& v) {
    size_t i = 0;
    while (i < s.size() && is_blank(s[i]))
        ++i;
    size_t start = i;
    uint64_t acc = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        acc = acc * 10 + static_cast<unsigned>(s[i] - '0');
        // Checking after each digit keeps acc below 2^32 before the next multiplication, so the
        // 64-bit sum cannot overflow however many digits follow. 4294967295 passes and 4294967296
        // fails. No failure changes s or v.
        if (acc > 0xFFFFFFFFu)
            return false;
        ++i;
    }
    if (i == start)
        return false;
    v = static_cast<uint32_t>(acc);
    s.remove_prefix(i);
    return true;
}

bool str_to_ip(std::string_view text, uint32_t& ip) {
    uint32_t value = 0;
    for (int k = 0; k < 4; ++k) {
        if (k > 0) {
            if (text.empty() || text.front() != '.')
                return false;
            text.remove_prefix(1);
        }
        uint32_t part;
        if (!scan_u32(text, part) || part > 255)
            return false;
        value = value << 8 | part;
    }
    if (!text.empty())
        return false;
    ip = value;
    return true;
}

bool wstr_to_ip(std::u16string_view text, uint32_t& ip) {
    return str_to_ip(wide_to_utf8(text), ip);
}

bool parse_ip_range(std::string_view text, ip_range& out) {
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        ip_range r;
        if (!str_to_ip(text.substr(0, dash), r.first) || !str_to_ip(text.substr(dash + 1), r.last))
            return false;
        out = r;
        return true;
    }
    if (auto slash = text.find('/'); slash != std::string_view::npos) {
        uint32_t addr;
        if (!str_to_ip(text.substr(0, slash), addr))
            return false;
        // Like "%d": what follows the digits is not examined.
        std::string_view rest = text.substr(slash + 1);
        uint32_t bits;
        if (!scan_u32(rest, bits) || bits > 32)
            return false;
        // Shifting a u32 by 32 is undefined (and on x86 leaves it unchanged): /0 is every address.
        uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
        out.first = addr & mask;
        out.last = out.first | ~mask;
        return true;
    }
    uint32_t addr;
    if (!str_to_ip(text, addr))
        return false;
    out.first = out.last = addr;
    return true;
}

void set_bit(std::span<uint8_t> bits, size_t index, bool value) {
    if (index / 8 >= bits.size())
        return;
    // Index 10 is byte 1, mask 0x04.
    auto m = static_cast<uint8_t>(1u << (index % 8));
    if (value)
        bits[index / 8] |= m;
    else
        bits[index / 8] &= static_cast<uint8_t>(~m);
}

// Backslashes are not doubled, so the result cannot be turned back for certain: a text that
// already held the two characters \r looks the same.
bytes escape_crlf(std::string_view s) {
    bytes out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out.push_back(c);
    }
    return out;
}

bytes b64_encode(std::string_view in) {
    bytes out;
    out.reserve(b64_encoded_len(in.size()));
    size_t i = 0;
    auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
    for (; i + 3 <= in.size(); i += 3) {
        // Three bytes form 24 bits, cut into four groups of six: "Man" is 0x4D616E, giving 19, 22,
        // 5, 46 and so "TWFu".
        uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out.push_back(b64_alphabet[v >> 18]);
        out.push_back(b64_alphabet[(v >> 12) & 63]);
        out.push_back(b64_alphabet[(v >> 6) & 63]);
        out.push_back(b64_alphabet[v & 63]);
    }
    size_t left = in.size() - i;
    if (left > 0) {
        // Missing bytes count as zero bits and their places become '=': "M" gives "TQ==", "Ma"
        // gives "TWE=".
        uint32_t v = at(i) << 16 | (left == 2 ? at(i + 1) << 8 : 0);
        out.push_back(b64_alphabet[v >> 18]);
        out.push_back(b64_alphabet[(v >> 12) & 63]);
        out.push_back(left == 2 ? b64_alphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

int b64_decoded_len(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0)
        return -1;
    // Looks only at the length and the ending, so a size does not mean that b64_decode will accept
    // the text. "TQ==" gives 3 - 2 = 1.
    auto n = static_cast<int>(text.size() / 4 * 3);
    if (text.ends_with("=="))
        return n - 2;
    if (text.ends_with("="))
        return n - 1;
    return n;
}

bool b64_decode(std::string_view text, bytes& out) {
    out.clear();
    // A text cut short of a whole group would otherwise lose its tail without an error.
    if (text.size() % 4 != 0)
        return false;
    size_t i = 0;
    for (; i < text.size(); i += 4) {
        uint32_t v = 0;
        int got = 0;
        for (; got < 4; ++got) {
            char c = text[i + got];
            // Padding cannot open a group: there '=' falls through to the table, gets -1 and
            // fails.
            if (c == '=' && got > 0)
                break;
            int d = b64_values[static_cast<unsigned char>(c)];
            if (d < 0) {
                out.clear();
                return false;
            }
            v = v << 6 | static_cast<uint32_t>(d);
        }
        if (got == 4) {
            out.push_back(static_cast<char>(v >> 16));
            out.push_back(static_cast<char>(v >> 8));
            out.push_back(static_cast<char>(v));
            continue;
        }
        // Padding: the whole bytes of this group end the data; only '=' may follow.
        v <<= 6 * (4 - got);
        if (got >= 2)
            out.push_back(static_cast<char>(v >> 16));
        if (got >= 3)
            out.push_back(static_cast<char>(v >> 8));
        for (size_t k = i + got; k < text.size(); ++k) {
            // The length is a multiple of 4, so a fourth character after the data would already
            // belong to another group; more than three are refused even if all are '='.
            if (text[k] != '=' || k - (i + got) >= 3) {
                out.clear();
                return false;
            }
        }
        return true;
    }
    return true;
}

bool is_space_byte(char c) { return is_blank(c); }

std::string_view trim_space(std::string_view s) {
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Gives a length of at most max_bytes that does not split a character where that can be avoided:
// for 61 C3 A9 and a limit of 2 it gives 1.
size_t utf8_cut(std::string_view s, size_t max_bytes) {
    if (s.size() <= max_bytes)
        return s.size();
    auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
    size_t n = max_bytes; // s[n] is the first byte after the cut
    // A character has at most three continuation bytes, so three steps back are enough to find the
    // lead byte of valid text.
    while (n > 0 && max_bytes - n < 3 && continuation(s[n]))
        --n;
    // When no character boundary above 0 is found, the cut stays at max_bytes, even inside a
    // character. The result is therefore 0 only for an empty text or a limit of 0.
    if (n == 0 || continuation(s[n]))
        return max_bytes;
    return n;
}

} // namespace tv
