// Text conversions, checked against tables and against outside programs (coreutils base64, iconv,
// python3's UTF-8 decoder and ipaddress module).
#include "foundation/os/inet.h"
#include "foundation/text.h"

#include "tests/support/child_process.h"
#include "tests/support/sockets.h"

#include <gtest/gtest.h>

#include <random>

namespace tv {
namespace {

using test::run_child;

// Each byte takes one draw from the caller's generator and keeps its low eight bits, so zero bytes
// and bytes above 0x7f turn up too. With a fixed seed the same inputs come back on every run, as
// long as the order of the draws is kept.
std::string random_bytes(std::mt19937& rng, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s.push_back(static_cast<char>(rng() & 0xff));
    return s;
}

// Writes each unit low byte first whatever the machine's own order, with no byte order mark:
// U+20AC gives ac 20. A surrogate pair is simply two units in a row, which is the layout iconv and
// python are asked for below.
std::string utf16le(const std::u16string& w) {
    std::string b;
    for (char16_t c : w) {
        b.push_back(static_cast<char>(c & 0xff));
        b.push_back(static_cast<char>(c >> 8));
    }
    return b;
}

// ---- UTF-8 / UTF-16

struct utf_case {
    const char* what;
    std::string utf8;
    // For invalid input this is the expected result of decoding only; encoding it again would give
    // ef bf bd, not the original bytes.
    std::u16string wide;
};

TEST(utf, converts_valid_text_both_ways) {
    // U+1F600 shows the pair arithmetic: less 0x10000 it is 0xF600, whose upper ten bits make D83D
    // and lower ten DE00. The embedded zero needs explicit lengths, since a string built from a
    // bare literal would end at the zero.
    const utf_case cases[] = {
        {"empty", "", u""},
        {"ascii", "Tervane 1.0", u"Tervane 1.0"},
        {"two-byte", "caf\xc3\xa9", u"caf\u00e9"},
        {"three-byte", "\xe2\x82\xac 5", u"\u20ac 5"},
        {"four-byte becomes a surrogate pair", "\xf0\x9f\x98\x80!", u"\U0001F600!"},
        {"highest code point", "\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
        {"embedded zero", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(utf8_to_wide(c.utf8), c.wide);
        EXPECT_EQ(wide_to_utf8(c.wide), c.utf8);
    }
}

// A run of bytes that could still have begun a valid character counts as one error, so f0 9f 98
// gives one replacement. A byte that cannot continue the sequence starts a new error: a0 is not
// allowed after ed, nor 90 after f4, so every byte of those rows is replaced separately.
TEST(utf, each_invalid_sequence_becomes_one_replacement_character) {
    const std::u16string r = u"\uFFFD";
    // The first literal is split after \xff because a hex escape takes in all hex digits that
    // follow, and b is one.
    const utf_case cases[] = {
        {"stray byte",
         "a\xff"
         "b",
         u"a" + r + u"b"},
        {"lone continuation", "\x80", r},
        {"truncated two-byte at the end", "\xc3", r},
        {"truncated three-byte before ascii", "\xe2\x82x", r + u"x"},
        {"overlong slash", "\xc0\xaf", r + r},
        {"encoded surrogate", "\xed\xa0\x80", r + r + r},
        {"past U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
        {"truncated four-byte", "\xf0\x9f\x98", r},
        {"good after bad", "\xff\xc3\xa9", r + u"\u00e9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(utf8_to_wide(c.utf8), c.wide);
    }
}

TEST(utf, lone_surrogates_become_replacement_characters) {
    EXPECT_EQ(wide_to_utf8(std::u16string(1, char16_t(0xD800))), "\xef\xbf\xbd");
    // In reversed order the two halves are no pair, so each is replaced by itself.
    EXPECT_EQ(wide_to_utf8(std::u16string{char16_t(0xDC00), char16_t(0xD800)}),
              "\xef\xbf\xbd\xef\xbf\xbd");
    // The unit after an unpaired high surrogate must not be swallowed with it: x is still there
    // after the replacement.
    EXPECT_EQ(wide_to_utf8(std::u16string{char16_t(0xD83D), u'x'}), "\xef\xbf\xbdx");
}

TEST(utf, agrees_with_iconv_on_valid_text) {
    std::string text;
    for (char32_t cp : {U'A', U'z', U'\u00e9', U'\u0416', U'\u20ac', U'\u4e2d', U'\uffee',
                        U'\U0001F600', U'\U00010348', U'\U0010FFFF', U'\n'}) {
        // Code points above 0xFFFF are split into surrogates by hand: U+10348 leaves 0x348, which
        // gives D800 and DF48. The UTF-8 text therefore comes from wide_to_utf8 itself, and
        // iconv's exit code is the first outside check on it.
        text +=
            wide_to_utf8(cp > 0xFFFF ? std::u16string{char16_t(0xD800 + ((cp - 0x10000) >> 10)),
                                                      char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF))}
                                     : std::u16string(1, char16_t(cp)));
    }
    // Naming the byte order keeps iconv from writing a byte order mark, which would spoil the
    // byte-for-byte comparison.
    auto r = run_child({"iconv", "-f", "UTF-8", "-t", "UTF-16LE"}, text);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(utf16le(utf8_to_wide(text)), r.out);
    auto back = run_child({"iconv", "-f", "UTF-16LE", "-t", "UTF-8"}, r.out);
    ASSERT_EQ(back.exit_code, 0) << back.err;
    EXPECT_EQ(wide_to_utf8(utf8_to_wide(text)), back.out);
}

TEST(utf, agrees_with_python_on_invalid_text) {
    // Inputs framed as 4-byte length + bytes; python answers each with the UTF-16LE of its
    // replacing decoder, framed the same way.
    const char* script =
        "import sys,struct\n"
        "d=sys.stdin.buffer.read();o=b'';i=0\n"
        "while i<len(d):\n"
        "  n=struct.unpack('>I',d[i:i+4])[0];s=d[i+4:i+4+n];i+=4+n\n"
        "  w=s.decode('utf-8','replace').encode('utf-16-le');o+=struct.pack('>I',len(w))+w\n"
        "sys.stdout.buffer.write(o)\n";
    std::mt19937 rng(11);
    std::vector<std::string> inputs;
    // Five chars hold the longest piece, four bytes, and its terminator. No piece contains a zero,
    // so building a string from one stops in the right place; zero bytes can come only from
    // random_bytes.
    const char pieces[][5] = {
        "a",    "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x80",     "\xff",
        "\xc3", "\xe2\x82", "\xed\xa0\x80", "\xf4\x90",         "\xc0\xaf", "\xf0"};
    for (int i = 0; i < 500; ++i) {
        std::string s;
        // Zero to seven pieces, so empty inputs are among them. About one piece in four is a
        // random byte, the rest whole or broken sequences whose joins make new valid and invalid
        // runs.
        size_t n = rng() % 8;
        for (size_t k = 0; k < n; ++k)
            s += (rng() % 4 == 0) ? random_bytes(rng, 1)
                                  : std::string(pieces[rng() % std::size(pieces)]);
        inputs.push_back(s);
    }
    std::string framed;
    for (const auto& s : inputs) {
        // The length has to be big-endian, as the script unpacks it with '>I'. Framing lets one
        // python process answer all 500 inputs, even those containing zeros or newlines.
        put_u32(framed, static_cast<uint32_t>(s.size()));
        framed += s;
    }
    auto r = run_child({"python3", "-c", script}, framed);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    msg_reader rd(r.out);
    for (const auto& s : inputs) {
        // The answers come in input order, and each length counts bytes of UTF-16, not units. It
        // must be read before the text it measures, or all later answers would be read out of
        // step.
        uint32_t n = get_u32(rd);
        std::string expected(rd.take(n));
        EXPECT_EQ(utf16le(utf8_to_wide(s)), expected) << hex_str(s);
    }
    // Leftover bytes would mean that python had split the stream into other inputs than ours.
    EXPECT_TRUE(rd.at_end());
}

// ---- hex, hardware addresses, bits, escapes

TEST(hex, encodes_lower_case_up_to_a_limit) {
    EXPECT_EQ(hex_str("\x0a\xff\x10"), "0aff10");
    // The limit counts input bytes, not digits: 2 gives four digits. A limit beyond the end, as in
    // the next two checks, changes nothing.
    EXPECT_EQ(hex_str("\x0a\xff\x10", 2), "0aff");
    EXPECT_EQ(hex_str("", 5), "");
    EXPECT_EQ(hex_wstr("\xab", 9), u"ab");
}

struct hex_decode_case {
    const char* text;
    bool ok;
    bytes out; // what the output holds afterwards (starting from "old")
};

TEST(hex, decodes_pairs_and_stops_at_a_bad_character) {
    const hex_decode_case cases[] = {
        {"0aFF", true, "\x0a\xff"}, {"", true, ""},
        {"abc", false, "old"},   // odd length: untouched
        {"0ag0", false, "\x0a"}, // the pair before the bad one stays
        {"zz00", false, ""},        {"DeadBEEF", true, "\xde\xad\xbe\xef"},
    };
    for (const auto& c : cases) {
        // Starting from "old" tells three outcomes apart: odd length leaves it, a bad first pair
        // leaves an empty output, and a good decode replaces it rather than appending.
        bytes out = "old";
        EXPECT_EQ(hex_decode(c.text, out), c.ok) << c.text;
        EXPECT_EQ(out, c.out) << c.text;
    }
}

TEST(text, mac_bits_and_escapes) {
    const uint8_t mac[6] = {0x7a, 0x79, 0x05, 0x00, 0x00, 0xff};
    EXPECT_EQ(mac_to_str(mac), "7a:79:05:00:00:ff");

    // One byte starts clear and one full, so that setting and clearing both show. Bits count from
    // the low end of each byte: 0 and 7 make 0x81, and bit 9 is bit 1 of the second byte, turning
    // 0xff into 0xfd.
    uint8_t bits[2] = {0, 0xff};
    set_bit(bits, 0, true);
    set_bit(bits, 7, true);
    set_bit(bits, 9, false);
    set_bit(bits, 16, true); // past the array: nothing
    EXPECT_EQ(bits[0], 0x81);
    EXPECT_EQ(bits[1], 0xfd);

    EXPECT_EQ(escape_crlf("a\r\nb\nc\r"), "a\\r\\nb\\nc\\r");
    EXPECT_EQ(escape_crlf("plain"), "plain");
}

// ---- dotted IPv4 and ranges

struct ip_case {
    const char* text;
    bool ok;
    uint32_t ip;
};

TEST(ipv4, parses_only_four_dotted_numbers_up_to_255) {
    const ip_case cases[] = {
        {"192.168.0.1", true, 0xC0A80001},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFF},
        {" 10.0.0.1", true, 0x0A000001}, // blanks before a number, as "%u" skips them
        {"1.2.3", false, 0},
        {"1.2.3.4x", false, 0},
        {"1.2.3.4 ", false, 0},
        {"1.2.3.256", false, 0},
        {"-1.2.3.4", false, 0},
        {"1.+2.3.4", false, 0},
        {"1.2.3.-0", false, 0},
        {"99999999999.1.1.1", false, 0},
        {"4294967297.0.0.1", false, 0}, // wraps to 1 under a 32-bit "%u"
        {"1..2.3", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        // The preset value shows that a refused text leaves the output alone, even when the first
        // parts were good, as in 1.2.3.256.
        uint32_t ip = 0xdeadbeef;
        EXPECT_EQ(str_to_ip(c.text, ip), c.ok) << c.text;
        EXPECT_EQ(ip, c.ok ? c.ip : 0xdeadbeef) << c.text;
        uint32_t wip = 0xdeadbeef;
        EXPECT_EQ(wstr_to_ip(utf8_to_wide(c.text), wip), c.ok) << c.text;
    }
    EXPECT_EQ(ip_to_str(0xC0A80001), "192.168.0.1");
    EXPECT_EQ(ip_to_wstr(0xFFFFFFFF), u"255.255.255.255");
}

struct range_case {
    const char* text;
    bool ok;
    // Both ends belong to the range, and first may be the larger one.
    uint32_t first, last;
};

TEST(ip_range, parses_pairs_prefixes_and_single_addresses) {
    const range_case cases[] = {
        {"10.0.0.5-10.0.0.9", true, 0x0A000005, 0x0A000009},
        {"10.0.0.9-10.0.0.5", true, 0x0A000009, 0x0A000005}, // kept as written
        {"10.1.2.3/24", true, 0x0A010200, 0x0A0102FF},
        {"10.1.2.3/32", true, 0x0A010203, 0x0A010203},
        {"10.1.2.3/0", true, 0, 0xFFFFFFFF},
        {"10.1.2.3/1", true, 0, 0x7FFFFFFF},
        {"10.0.0.0/33", false, 0, 0},
        {"10.0.0.0/-1", false, 0, 0},
        {"10.0.0.0/", false, 0, 0},
        {"10.0.0.7", true, 0x0A000007, 0x0A000007},
        {"10.0.0.1-", false, 0, 0},
        {"-10.0.0.1", false, 0, 0},
        {"10.0.0/8", false, 0, 0},
        {"word", false, 0, 0},
    };
    for (const auto& c : cases) {
        ip_range r{1, 2};
        EXPECT_EQ(parse_ip_range(c.text, r), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(r.first, c.first) << c.text;
            EXPECT_EQ(r.last, c.last) << c.text;
        } else {
            EXPECT_EQ(r.first, 1u);
            EXPECT_EQ(r.last, 2u);
        }
    }
}

TEST(ip_range, prefixes_agree_with_python_ipaddress) {
    std::mt19937 rng(3);
    std::string input, ours;
    for (int i = 0; i < 300; ++i) {
        // i % 33 walks through the prefix lengths 0 to 32, each at least nine times in 300 rounds.
        std::string text = ip_to_str(rng()) + "/" + std::to_string(i % 33);
        input += text + "\n";
        ip_range r;
        ASSERT_TRUE(parse_ip_range(text, r)) << text;
        ours += ip_to_str(r.first) + " " + ip_to_str(r.last) + "\n";
    }
    // strict=False is needed because the random addresses have host bits set, which ip_network
    // otherwise rejects.
    auto p = run_child({"python3", "-c",
                        "import sys,ipaddress\n"
                        "for l in sys.stdin.read().split():\n"
                        "  n=ipaddress.ip_network(l,strict=False)\n"
                        "  print(n.network_address,n.broadcast_address)\n"},
                       input);
    ASSERT_EQ(p.exit_code, 0) << p.err;
    EXPECT_EQ(ours, p.out);
}

// ---- socket addresses and time-to-live

TEST(inet, socket_address_text) {
    EXPECT_EQ(test::sockaddr_text(0x0A000001, 80), "10.0.0.1:80");
    EXPECT_EQ(test::sockaddr_wtext(0xC0A80101, 65535), "192.168.1.1:65535");
}

TEST(inet, ttl_is_one_sign_extended_byte_that_reads_back_unchanged) {
    unique_fd sock = test::udp_socket();
    ASSERT_TRUE(sock);
    const int fd = sock.get();
    // 200 is 0xC8, which read as a signed byte is 200 - 256 = -56. Values below 128, such as 64
    // further down, read back as they were written.
    ASSERT_EQ(socket_set_ttl(fd, 200), 0);
    int ttl = 0;
    ASSERT_EQ(socket_get_ttl(fd, ttl), 0);
    EXPECT_EQ(ttl, -56);
    ASSERT_EQ(socket_set_ttl(fd, ttl), 0); // written back: still 200
    ASSERT_EQ(socket_get_ttl(fd, ttl), 0);
    EXPECT_EQ(ttl, -56);
    ASSERT_EQ(socket_set_ttl(fd, 64), 0);
    ASSERT_EQ(socket_get_ttl(fd, ttl), 0);
    EXPECT_EQ(ttl, 64);
    EXPECT_EQ(socket_get_ttl(-1, ttl), -1);
}

// ---- base64

TEST(base64, lengths) {
    EXPECT_EQ(b64_encoded_len(0), 0u);
    EXPECT_EQ(b64_encoded_len(1), 4u);
    EXPECT_EQ(b64_encoded_len(3), 4u);
    EXPECT_EQ(b64_encoded_len(4), 8u);
    // Whole groups count three bytes each, less one per padding sign: YWJjYQ== is 6 - 2 = 4. Empty
    // text gives -1, the same as a length that is not a multiple of four.
    const std::pair<const char*, int> decoded[] = {
        {"", -1},    {"YQ=", -1},     {"YQ==", 1},     {"YWI=", 2},
        {"YWJj", 3}, {"YWJjYQ==", 4}, {"YWJjZGVm", 6},
    };
    for (const auto& [text, n] : decoded)
        EXPECT_EQ(b64_decoded_len(text), n) << text;
}

TEST(base64, known_answers) {
    EXPECT_EQ(b64_encode("abc"), "YWJj");
    EXPECT_EQ(b64_encode("a"), "YQ==");
    EXPECT_EQ(b64_encode("ab"), "YWI=");
    EXPECT_EQ(b64_encode(""), "");
    // These bits split into 62, 63 and 60, so the two signs of the alphabet, + and /, both appear.
    EXPECT_EQ(b64_encode("\xfb\xff"), "+/8=");
}

struct b64_case {
    const char* text;
    bool ok;
    bytes out;
};

TEST(base64, decode_accepts_padding_only_at_the_end) {
    const b64_case cases[] = {
        {"", true, ""},
        {"YWJj", true, "abc"},
        {"YQ==", true, "a"},
        {"YWI=", true, "ab"},
        {"+/8=", true, "\xfb\xff"},
        {"Y===", true, ""},  // padding in the second place: no whole byte
        {"YQ=A", false, ""}, // data after padding
        {"YQ==YQ==", false, ""},
        {"=AAA", false, ""}, // padding first
        {"YW*j", false, ""},
        {"YWJj\n", false, ""},
        {"YQ=", false, ""}, // not whole groups: the tail would be lost
        {"YWJjZA", false, ""},
        {"YWJ", false, ""},
        {"Y{Jj", false, ""},
    };
    for (const auto& c : cases) {
        // Unlike hex_decode, a failed decode empties the output in every row: YQ=A leaves neither
        // "old" nor a partial "a".
        bytes out = "old";
        EXPECT_EQ(b64_decode(c.text, out), c.ok) << c.text;
        EXPECT_EQ(out, c.out) << c.text;
    }
}

TEST(base64, agrees_with_coreutils_base64) {
    std::mt19937 rng(5);
    std::vector<std::string> inputs;
    for (size_t n = 0; n <= 20; ++n) // every length mod 3, several times
        inputs.push_back(random_bytes(rng, n));
    for (int i = 0; i < 150; ++i)
        inputs.push_back(random_bytes(rng, rng() % 65));
    for (const auto& in : inputs) {
        bytes ours = b64_encode(in);
        EXPECT_EQ(ours.size(), b64_encoded_len(in.size()));
        // -w0 turns off line wrapping. By default the tool breaks lines at 76 characters, and 64
        // input bytes already make 88.
        auto enc = run_child({"base64", "-w0"}, in);
        ASSERT_EQ(enc.exit_code, 0) << enc.err;
        EXPECT_EQ(ours, enc.out) << hex_str(in);

        // Each side decodes the other's text, so an error that our encoder and decoder shared
        // could not cancel out.
        auto dec = run_child({"base64", "-d"}, ours);
        ASSERT_EQ(dec.exit_code, 0) << dec.err;
        EXPECT_EQ(dec.out, in);

        bytes back;
        ASSERT_TRUE(b64_decode(enc.out, back));
        EXPECT_EQ(back, in);
        // Empty input is left out because b64_decoded_len answers -1 for it, although b64_decode
        // accepts it.
        if (!in.empty()) {
            EXPECT_EQ(b64_decoded_len(enc.out), static_cast<int>(in.size()));
        }
    }
}

} // namespace
} // namespace tv
