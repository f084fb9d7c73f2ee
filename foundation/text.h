// Text conversions shared by the whole client: UTF-8/UTF-16, hex, base64, dotted IPv4, address
// ranges.
#pragma once

#include "foundation/bytes.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace tv {

// UTF-8 byte strings <-> UTF-16 wide strings (the form of wide text in files and on the wire). Each
// invalid sequence (a stray byte, a truncated or overlong sequence, an encoded surrogate, a lone
// surrogate on the wide side) becomes U+FFFD, so one bad byte never erases the rest of a name.
std::u16string utf8_to_wide(std::string_view s);
bytes wide_to_utf8(std::u16string_view s);

// Lower-case hex of the first min(size, limit) bytes, no separators.
bytes hex_str(std::string_view b, size_t limit = std::numeric_limits<size_t>::max());
std::u16string hex_wstr(std::string_view b, size_t limit = std::numeric_limits<size_t>::max());
// Odd length: false, out untouched. Else out is replaced by the decoded pairs; a character that is
// no hex digit gives false with out holding the pairs completed before it.
bool hex_decode(std::string_view text, bytes& out);

// "xx:xx:xx:xx:xx:xx", lower case.
bytes mac_to_str(std::span<const uint8_t, 6> mac);

// IPv4 addresses are u32 with the first octet most significant (192.168.0.1 = 0xC0A80001).
bytes ip_to_str(uint32_t ip);
std::u16string ip_to_wstr(uint32_t ip);
// Exactly four decimal numbers of at most 255 joined by dots, nothing after them. Blanks before a
// number are allowed; signs are not. On failure ip is untouched.
bool str_to_ip(std::string_view text, uint32_t& ip);
bool wstr_to_ip(std::u16string_view text, uint32_t& ip);

// An inclusive range of addresses.
struct ip_range {
    uint32_t first = 0;
    uint32_t last = 0;
};
// "a-b" (as written), "a/n" (n = 0..32: the block that holds a), or "a" alone.
bool parse_ip_range(std::string_view text, ip_range& out);

// Sets (value true) or clears bit (index mod 8) of byte (index div 8); bit 0 is the least
// significant. An index past the array changes nothing.
void set_bit(std::span<uint8_t> bits, size_t index, bool value);

// Every CR becomes the two characters \r, then every LF becomes \n.
bytes escape_crlf(std::string_view s);

// Standard base64 (RFC 4648 alphabet, '=' padding, no line breaks).
constexpr size_t b64_encoded_len(size_t n) { return (n + 2) / 3 * 4; }
bytes b64_encode(std::string_view in);
// -1 when the length is 0 or not a multiple of 4; else the decoded size the padding announces.
int b64_decoded_len(std::string_view text);
// Replaces out with the decoded bytes. False for a character outside the alphabet, a length that is
// not a multiple of 4, data after the padding, or padding in the first place of a group; out is
// then empty. An empty text is valid and yields nothing.
bool b64_decode(std::string_view text, bytes& out);

// Scans an unsigned decimal as sscanf's "%u" does, minus its faults: blanks before the digits are
// skipped, at least one digit is needed, signs are refused and a value past 2^32-1 fails. On
// success the view is advanced past the digits. Shared by the address, range and version parsers.
bool scan_u32(std::string_view& s, uint32_t& v);

// True for the ASCII white-space bytes (space, tab, CR, LF, VT, FF).
bool is_space_byte(char c);
// The view without white-space bytes at either end.
std::string_view trim_space(std::string_view s);

} // namespace tv
