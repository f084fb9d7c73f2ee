// Small text conversions the configuration needs: numbers, IPv4 text, UTF-8/UTF-16, base64, hex.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tv::cfgtxt {

// Digits only (no sign, no blanks), whole text, value <= max. Hex accepts an optional 0x/0X prefix.
bool parse_dec(std::string_view s, uint64_t max, uint32_t& out);
bool parse_hex(std::string_view s, uint64_t max, uint32_t& out);

std::string ip_to_str(uint32_t a);
// Four decimal parts of at most 255 joined by dots, the whole text used.
bool str_to_ip(std::string_view s, uint32_t& out);

// Inclusive range of addresses: "a-b", "a/n" (n 0..32) or a single address.
struct ip_range {
    uint32_t first = 0;
    uint32_t last = 0;
};
bool parse_ip_range(std::string_view s, ip_range& out);

// Invalid UTF-8 sequences become U+FFFD; unpaired surrogates in UTF-16 likewise.
std::u16string utf8_to_wide(std::string_view s);
std::string wide_to_utf8(std::u16string_view s);
std::string utf8_clean(std::string_view s);

std::string base64_encode(std::string_view s);
// Standard alphabet with padding; false on any other character or a bad length.
bool base64_decode(std::string_view s, std::string& out);

std::string hex_str(std::string_view s);
// An even run of hexadecimal digits (either case); false otherwise.
bool hex_decode(std::string_view s, std::string& out);

} // namespace tv::cfgtxt

namespace tv::cfgtxt {

// Four unsigned parts, major first.
struct version4 {
    uint32_t part[4] = {0, 0, 0, 0};
    bool operator==(const version4&) const = default;
};
// "a.b.c.d", "a,b,c,d", "a.b.c" or "a,b,c" (fourth part 0); blanks may precede a number; text after
// the last part is ignored. False (out unchanged) when none fits.
bool parse_version(std::string_view s, version4& out);
std::string format_version(const version4& v);

} // namespace tv::cfgtxt
