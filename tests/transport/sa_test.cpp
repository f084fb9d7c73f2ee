// Security associations: key agreement between two ends, packet sizes and layout, forgery, fill
// and replay checks.
#include "transport/sa.h"

#include "foundation/log.h"
#include "tests/transport/crypto_test_util.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

using test::from_hex;
using test::to_hex;
using test::u8;

// Two ends of a tunnel, each with its own group key pair, as two processes would have.
struct sa_pair {
    // Members are built in this order and destroyed in reverse, so the groups exist before new_sa
    // is called on them and outlive the associations made from them.
    dh_group group_a, group_b;
    std::unique_ptr<sa> a = group_a.new_sa(true);
    std::unique_ptr<sa> b = group_b.new_sa(false);

    // Only the public values and nonces cross over, and each private value stays in its own group.
    // All four copies must come before derive(), which needs the peer's value and both nonces.
    sa_pair() {
        // What the key exchange carries across.
        b->gi = a->gi;
        b->ni = a->ni;
        a->gr = b->gr;
        a->nr = b->nr;
        EXPECT_TRUE(a->derive());
        EXPECT_TRUE(b->derive());
    }
};

// The first 8 bytes are room for the header that protect() fills in: the first word and the
// sequence number. The payload starts at offset 8 before and after the trip.
bytes packet(std::string_view payload) { return bytes(8, '\0') + bytes(payload); }

// The 60 bytes all differ (the values wrap at 256, so 253 is followed by 4). Taking a key from the
// wrong offset therefore gives a different key and shows up as a refused packet.
bytes keymat_pattern() {
    bytes k;
    for (int i = 0; i < 60; ++i)
        k += static_cast<char>(i * 7 + 1);
    return k;
}

TEST(dh_group, new_sa_takes_the_group_value_and_a_fresh_nonce) {
    dh_group g;
    // The initiator's nonce may be 64 to 95 bytes long, so several rounds are made to see more
    // than one length. The responder's is 64 bytes each time.
    for (int i = 0; i < 20; ++i) {
        auto ini = g.new_sa(true);
        EXPECT_TRUE(ini->initiator());
        EXPECT_EQ(ini->gi, g.public_value());
        EXPECT_GE(ini->ni.size(), 64u);
        EXPECT_LE(ini->ni.size(), 95u);
        EXPECT_TRUE(ini->nr.empty());
        auto res = g.new_sa(false);
        EXPECT_EQ(res->gr, g.public_value());
        EXPECT_EQ(res->nr.size(), 64u);
        EXPECT_NE(res->nr, g.new_sa(false)->nr);
        EXPECT_FALSE(res->keyed());
        // tx_seq() is the number the next packet will carry, while rx_seq() is the last one
        // accepted, with 0 before any packet.
        EXPECT_EQ(res->tx_seq(), 1u);
        EXPECT_EQ(res->rx_seq(), 0u);
        EXPECT_TRUE(res->spi_word());
    }
}

TEST(sa, initiator_and_responder_derive_the_same_keys_and_talk_both_ways) {
    sa_pair s;
    // The lengths include an empty payload and one of exactly 16 bytes, which needs a whole
    // further block of fill. protect() and unprotect() work in place, so each direction gets its
    // own packet.
    for (std::string_view msg : {"", "x", "a payload of some length", "0123456789abcdef"}) {
        bytes p = packet(msg);
        s.a->protect(p);
        ASSERT_TRUE(s.b->unprotect(p)) << msg;
        EXPECT_EQ(p.substr(8), msg);
        bytes q = packet(msg);
        s.b->protect(q);
        ASSERT_TRUE(s.a->unprotect(q)) << msg;
        EXPECT_EQ(q.substr(8), msg);
    }
}

TEST(sa, keys_are_prf_blocks_over_the_padded_secret_and_both_nonces) {
    sa_pair s;
    // Recompute the keying material from the initiator's side by the published construction.
    bignum k;
    ASSERT_TRUE(dh_shared(s.group_a.params(), s.group_a.private_value(), s.a->gr, k));
    // Each block is 20 bytes, the full SHA-0 length, so three give the 60 bytes of material. Note
    // that the third covers both earlier blocks, not just the second.
    auto prf = hmac_new(*sha0_desc, k.to_bytes(), 20);
    bytes t1 = prf->digest(s.a->ni + s.a->nr + '\x01');
    bytes t2 = prf->digest(t1 + s.a->ni + s.a->nr + '\x02');
    bytes t3 = prf->digest(t1 + t2 + s.a->ni + s.a->nr + '\x03');
    dh_group g;
    auto c = g.new_sa(false);
    // This third association took no part in the exchange and knows only the recomputed material.
    // If it opens the packet, derive() must have arrived at the same keys.
    ASSERT_TRUE(c->set_keys(t1 + t2 + t3));
    bytes p = packet("checked by a third party");
    s.a->protect(p);
    EXPECT_TRUE(c->unprotect(p));
}

TEST(sa, derive_traces_the_keying_material_and_both_keys) {
    test::temp_dir dir;
    // Tracing must be on before the pair is made, because derive() runs in its constructor. It is
    // switched off again before the file is read.
    log_crypto_setup(true, dir.file("crypto.log"));
    sa_pair s;
    log_crypto_setup(false, "");
    bytes trace = dir.read("crypto.log");
    // Each end writes Keymat (60 bytes: 24 + 24 + 12 per line), then Key_e and Key_a.
    auto block = [&](const std::string& label, size_t from) {
        size_t at = trace.find("     " + label + " =\n", from);
        EXPECT_NE(at, std::string::npos) << label;
        std::string hex;
        size_t line = trace.find('\n', at) + 1;
        while (line < trace.size()) {
            size_t end = trace.find('\n', line);
            std::string text = trace.substr(line, end - line);
            size_t body = text.find("     ");
            if (body == std::string::npos || text.find(" =", body) != std::string::npos)
                break;
            hex += text.substr(text.find_last_of(' ') + 1);
            line = end + 1;
        }
        return std::pair{hex, line};
    };
    // Each search continues from the previous one because the labels occur once for each end.
    // Starting from 0 every time would find the first end's block again.
    auto [keymat, next] = block("Keymat", 0);
    ASSERT_EQ(keymat.size(), 120u);
    auto [key_e, after_e] = block("Key_e", next);
    auto [key_a, after_a] = block("Key_a", after_e);
    // Two hex digits stand for a byte: Key_e is bytes 0 to 31 and Key_a bytes 32 to 51. The last 8
    // bytes of the material go into neither key.
    EXPECT_EQ(key_e, keymat.substr(0, 64));
    EXPECT_EQ(key_a, keymat.substr(64, 40));
    auto [other, unused] = block("Keymat", after_a);
    EXPECT_EQ(other, keymat) << "both ends derive the same material";
}

TEST(sa, refuses_to_derive_from_a_degenerate_peer_value) {
    dh_group g;
    auto a = g.new_sa(true);
    // The responder's nonce is filled in so that the peer value is what makes derive() fail.
    a->nr = bytes(64, 'n');
    // The values 0 and 1 stay 0 and 1 whatever exponent they are raised to, so the shared secret
    // would be known without any private value.
    for (const char* y : {"", "01"}) {
        ASSERT_TRUE(a->gr.from_bytes(from_hex(y)));
        EXPECT_FALSE(a->derive()) << y;
        EXPECT_FALSE(a->keyed());
    }
}

TEST(sa, packet_sizes) {
    struct row {
        size_t payload;
        bool auth_only;
        size_t size;
    };
    // An encrypted packet is 8 header bytes, the payload with 1 to 16 bytes of fill, a 16-byte IV
    // and a 12-byte MAC. So 15 bytes give 8 + 16 + 16 + 12 = 52, while 16 need a second block and
    // give 68. With authentication only there is no fill or IV: 8 + 100 + 12 = 120.
    const row rows[] = {
        {0, false, 52},  {1, false, 52},      {15, false, 52}, {16, false, 68},
        {17, false, 68}, {1400, false, 1444}, {0, true, 20},   {100, true, 120},
    };
    for (const auto& r : rows) {
        sa_pair s;
        s.a->set_auth_only(r.auth_only);
        s.b->set_auth_only(r.auth_only);
        bytes payload(r.payload, 'p');
        bytes p = packet(payload);
        s.a->protect(p);
        EXPECT_EQ(p.size(), r.size) << r.payload << (r.auth_only ? " auth only" : "");
        // overhead() leaves out the 8 header bytes, which the caller has already allowed for: for
        // 1400 bytes it is 1444 - 8 - 1400 = 36.
        EXPECT_EQ(p.size(), 8 + r.payload + s.a->overhead(r.payload));
        if (r.auth_only) {
            EXPECT_EQ(p.substr(8, r.payload), payload) << "the payload travels in clear";
        }
        ASSERT_TRUE(s.b->unprotect(p));
        EXPECT_EQ(p.size(), 8 + r.payload);
        EXPECT_EQ(p.substr(8), payload);
    }
}

TEST(sa, first_word_and_sequence_number) {
    sa_pair s;
    s.a->set_remote_spi(7);
    bytes p = packet(bytes(100, 'z'));
    s.a->protect(p);
    EXPECT_EQ(to_hex(p.substr(0, 8)), "00000007"
                                      "00000001");
    EXPECT_EQ(s.a->tx_seq(), 2u);

    s.a->set_spi_word(false);
    p = packet(bytes(100, 'z'));
    s.a->protect(p);
    // The length does not count the word itself: 100 bytes fill up to 112, the packet has 148, and
    // the word says 144. Changing the flag does not restart the sequence numbers.
    EXPECT_EQ(load_be32(p.data()), p.size() - 4) << "the frame length";
    EXPECT_EQ(load_be32(p.data() + 4), 2u);

    // Unkeyed: the length, whatever the SPI flag says; bytes 4 to 7 stay as the caller set them.
    dh_group g;
    auto u = g.new_sa(true);
    u->set_remote_spi(7);
    bytes q = from_hex("ffffffff"
                       "01020304") +
              "hello";
    u->protect(q);
    EXPECT_EQ(to_hex(q), "00000009"
                         "01020304" +
                             to_hex("hello"));
    // Without keys nothing is added or checked, so the packet keeps its 8 + 5 = 13 bytes and the
    // length word is 9.
    EXPECT_TRUE(u->unprotect(q));
    EXPECT_EQ(q.size(), 13u);
}

TEST(sa, any_flipped_bit_is_refused) {
    for (bool auth_only : {false, true}) {
        sa_pair s;
        s.a->set_auth_only(auth_only);
        s.b->set_auth_only(auth_only);
        bytes p = packet("bits");
        s.a->protect(p);
        // Every position is tried, so the MAC must also cover the first word, the sequence number
        // and the IV, not just the payload.
        for (size_t bit = 0; bit < p.size() * 8; ++bit) {
            bytes q = p;
            q[bit / 8] ^= static_cast<char>(1 << (bit % 8));
            EXPECT_FALSE(s.b->unprotect(q)) << "bit " << bit << (auth_only ? " auth only" : "");
        }
        EXPECT_TRUE(s.b->unprotect(p)) << "the original still passes: nothing was consumed";
    }
}

TEST(sa, wrong_lengths_and_foreign_keys_are_refused) {
    sa_pair s, other;
    bytes p = packet("hello");
    s.a->protect(p);
    ASSERT_EQ(p.size(), 52u);
    // Lengths 51 and 53 break the block multiple. 36 does not: it is header, IV and MAC sizes with
    // no cipher block left, so it needs a minimum length check of its own.
    const bytes bad[] = {p.substr(0, 51), p + '\0', p.substr(0, 20), "", p.substr(0, 36)};
    for (const auto& b : bad) {
        bytes q = b;
        EXPECT_FALSE(s.b->unprotect(q)) << b.size() << " bytes";
    }
    bytes q = p;
    EXPECT_FALSE(other.b->unprotect(q)) << "another association's keys";
    s.b->set_auth_only(true);
    // One byte less than the smallest packet with authentication only, which is 8 + 12 = 20.
    bytes tiny(19, '\0');
    EXPECT_FALSE(s.b->unprotect(tiny));
}

// Builds a keyed packet by hand from its published layout, with our own fill, so that the receiver
// is checked independently of protect().
bytes hand_packet(const bytes& keymat, uint32_t seq, const bytes& plain_with_fill) {
    // The first 32 bytes of the material are the AES key and the next 20 the MAC key, whose output
    // is cut to 12 bytes.
    auto c = cbc_new(aes_desc->new_context(256, 1, u8(keymat)));
    auto mac = hmac_new(*sha0_desc, keymat.substr(32, 20), 12);
    bytes iv = from_hex("000102030405060708090a0b0c0d0e0f");
    bytes ct = plain_with_fill;
    c->set_iv(u8(iv));
    // Encryption is in place and adds no fill, so the caller must pass whole 16-byte blocks.
    c->encrypt(u8(ct), u8(ct), ct.size());
    bytes p = from_hex("00000000");
    put_u32(p, seq);
    p += ct + iv;
    // The MAC comes last and covers everything before it, including the IV, which travels behind
    // the ciphertext.
    return p + mac->digest(p);
}

TEST(sa, receiver_accepts_the_layout_built_by_hand_and_checks_the_fill) {
    const bytes keymat = keymat_pattern();
    struct row {
        const char* what;
        bytes plain;
        bool ok;
        size_t payload;
    };
    // The last byte gives the length of the fill, itself included, from 1 to 16, and the others
    // must be zero. All rows carry a correct MAC, so only the fill check can refuse them. The row
    // with 17 has 32 bytes, so it is the block limit that is broken, not the packet's length.
    const row rows[] = {
        {"three bytes and fill 13", "abc" + bytes(12, '\0') + '\x0d', true, 3},
        {"a full block of fill", bytes(15, '\0') + '\x10', true, 0},
        {"fill byte 0", "abcdefghijklmno" + bytes(1, '\0'), false, 0},
        {"fill byte 17", bytes(31, 'q') + '\x11', false, 0},
        {"non-zero fill", "abc" + bytes(11, '\0') + "\x01\x0d", false, 0},
    };
    uint32_t seq = 1;
    for (const auto& r : rows) {
        dh_group g;
        auto rx = g.new_sa(false);
        ASSERT_TRUE(rx->set_keys(keymat));
        bytes p = hand_packet(keymat, seq, r.plain);
        EXPECT_EQ(rx->unprotect(p), r.ok) << r.what;
        if (r.ok) {
            EXPECT_EQ(p.size(), 8 + r.payload) << r.what;
            EXPECT_EQ(p.substr(8), r.plain.substr(0, r.payload));
            EXPECT_EQ(rx->rx_seq(), seq);
        } else {
            // A refused packet does not use up its sequence number.
            bytes good = hand_packet(keymat, seq, bytes(15, '\0') + '\x10');
            EXPECT_TRUE(rx->unprotect(good)) << r.what;
        }
        ++seq;
    }
}

TEST(sa, set_keys_needs_52_bytes_and_ignores_more) {
    dh_group g;
    auto tx = g.new_sa(true), rx = g.new_sa(false);
    bytes keymat = keymat_pattern();
    EXPECT_FALSE(tx->set_keys(keymat.substr(0, 51)));
    EXPECT_FALSE(tx->keyed());
    ASSERT_TRUE(tx->set_keys(keymat));
    // Both ends share bytes 0 to 51 and differ in the last 8. The packet can open only if those 8
    // play no part.
    bytes other_tail = keymat.substr(0, 52) + bytes(8, '\xee');
    ASSERT_TRUE(rx->set_keys(other_tail));
    bytes p = packet("only the first 52 bytes count");
    tx->protect(p);
    EXPECT_TRUE(rx->unprotect(p));
    // Too short a rekey keeps the old keys.
    EXPECT_FALSE(rx->set_keys(bytes(40, 'x')));
    p = packet("still keyed");
    tx->protect(p);
    EXPECT_TRUE(rx->unprotect(p));
}

TEST(sa, replayed_and_stale_packets_are_dropped_and_counted) {
    sa_pair s;
    // Setting the sender's counter by hand lets packets be made with gaps and out of order.
    auto make = [&](uint32_t seq) {
        s.a->set_tx_seq(seq);
        bytes p = packet("seq " + std::to_string(seq));
        s.a->protect(p);
        return p;
    };
    bytes p5 = make(5), p3 = make(3);
    bytes q = p5;
    EXPECT_TRUE(s.b->unprotect(q));
    q = p3;
    EXPECT_TRUE(s.b->unprotect(q)) << "older but inside the window";
    q = p3;
    EXPECT_FALSE(s.b->unprotect(q)) << "the same packet again";
    // rx_seq() is the number accepted last, not the highest: 5 came first and then 3.
    EXPECT_EQ(s.b->rx_seq(), 3u);
    EXPECT_EQ(s.b->replay_drops(), 1u);

    // A forged packet with a high number must not move the window.
    bytes forged = make(5000);
    // Byte 20 lies in the ciphertext, so the MAC check fails. Had the forgery's number 5000 been
    // recorded, the packet numbered 100 below would be too old.
    forged[20] ^= 1;
    EXPECT_FALSE(s.b->unprotect(forged));
    EXPECT_EQ(s.b->replay_drops(), 1u) << "a forgery is not a replay";
    q = make(100);
    EXPECT_TRUE(s.b->unprotect(q));

    // Far ahead, then the old numbers are out of the window.
    q = make(100 + replay_window::window_packets + 10);
    EXPECT_TRUE(s.b->unprotect(q));
    q = make(101);
    EXPECT_FALSE(s.b->unprotect(q));
    EXPECT_EQ(s.b->replay_drops(), 2u);

    // New keys start a new window.
    bytes keymat = keymat_pattern();
    ASSERT_TRUE(s.a->set_keys(keymat));
    ASSERT_TRUE(s.b->set_keys(keymat));
    // Number 3 was used under the old keys and is far behind the old window. It passes only
    // because set_keys() cleared the record.
    q = make(3);
    EXPECT_TRUE(s.b->unprotect(q));
}

TEST(replay_window, table) {
    struct step {
        uint32_t seq;
        bool accept;
    };
    struct row {
        const char* what;
        std::vector<step> steps;
    };
    const uint32_t w = replay_window::window_packets;
    // With newest number n, the window reaches back to n - (w - 1). Distances are taken modulo
    // 2^32, so 0 is one step after 0xffffffff. In the jump row 64 and 64 + 1024 would share a
    // place in a ring of 1024 numbers, so the old mark must be cleared or the new number would
    // look like a repeat.
    const row rows[] = {
        {"in order", {{1, true}, {2, true}, {3, true}, {2, false}, {3, false}, {4, true}}},
        {"out of order inside the window",
         {{10, true}, {7, true}, {9, true}, {8, true}, {7, false}, {11, true}, {1, true}}},
        {"first number can be anything", {{0xabcdef, true}, {0xabcdef, false}}},
        {"edge of the window",
         {{5000, true}, {5000 - (w - 1), true}, {5000 - w, false}, {5000 - (w - 1), false}}},
        {"jump clears the words it slides over",
         {{64, true},
          {65, true},
          {64 + 1024 + 5, true},
          {64 + 1024, true},
          {65 + 1024, true},
          {64 + 1024, false}}},
        {"jump further than the whole ring",
         {{1, true}, {1000000, true}, {999999, true}, {1, false}, {1000000 - w, false}}},
        {"the counter wraps",
         {{0xfffffffe, true},
          {0xffffffff, true},
          {0, true},
          {1, true},
          {0xffffffff, false},
          {0xfffffffd, true},
          {0, false},
          {2, true}}},
        {"half the number space away counts as old", {{0x80000005, true}, {5, false}}},
    };
    for (const auto& r : rows) {
        replay_window win;
        int i = 0;
        for (const auto& s : r.steps) {
            bool ok = win.check(s.seq);
            EXPECT_EQ(ok, s.accept) << r.what << ", step " << i << " (" << s.seq << ")";
            // check() only answers, and update() records the number. They are separate so that a
            // receiver can verify the MAC in between and leave the window untouched by a forgery.
            if (ok)
                win.update(s.seq);
            ++i;
        }
    }
}

} // namespace
} // namespace tv
