// The test mediation server against a minimal client: login, discovery, SYNC, knobs and faults.
#include "foundation/log.h"
#include "foundation/process.h"
#include "tests/mediator/mediator.h"
#include "tests/mediator/test_client.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace tv::med {
namespace {

constexpr int wait_ms = 10000; // guard against a hang, not a speed requirement
// The value sent in SYNC and expected back in its answer. It has bit 0x80000 set (0x1B0000 =
// 0x100000 + 0x80000 + 0x30000), so the echo check also shows that the server leaves that bit
// alone.
constexpr uint32_t own_bits = 0x1B3004;

// Each test gets its own server on its own thread and ephemeral loopback ports, while the two RSA
// keys are shared by the suite. The helpers follow the protocol's order: connect_and_helo() agrees
// the keys, enrol() or auth() logs in, disc_and_sync() brings the link online. Calling them out of
// order makes the server note a bad state.
class mediator_fixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Kept as a serialized record because options take the key in that form; every mediator
        // started from it has the same fingerprint, so m_key_file fits them all.
        s_server_key = server_key::generate(2048)->private_record();
        s_client_key = server_key::generate(1024);
    }
    static void TearDownTestSuite() { s_client_key.reset(); }

    void SetUp() override {
        mediator::options o;
        // A given record takes precedence over generating a key, so starting a server for each
        // test costs no RSA key generation.
        o.key_record = s_server_key;
        ASSERT_TRUE(m.start(o));
        m.start_thread();
        // Read only after start(), which is what loads the key.
        m_key_file = m.key_file_record();
    }

    // The server's public key as the client holds it: n and e from the key file record.
    void server_public(bytes& n, bytes& e) {
        // The key file has two-byte counts, unlike the records inside messages, so the count form
        // is switched for as long as this object lives. It must outlive both get_blob() calls, or
        // the modulus length 01 00 would not be read as 256.
        count_form_scope two_byte(false);
        msg_reader r(m_key_file);
        // Skips the kind byte in front of the modulus.
        get_u8(r);
        n = get_blob(r);
        e = get_blob(r);
    }
    bool server_signed(const bytes& sig, const bytes& digest) {
        bytes n, e;
        // Checks against the key file record, which is what a real client holds, and not against
        // the server's own key object.
        server_public(n, e);
        return rsa_verify_digest(n, e, sig, digest);
    }

    bytes recv(test_client& c, uint32_t* seq = nullptr) {
        bytes msg;
        // An EXPECT, since a gtest ASSERT cannot be used in a function that returns a value. A
        // lost frame therefore marks the test failed but lets it run on, and callers that loop
        // have to stop by themselves on an empty result.
        EXPECT_TRUE(c.recv(msg, seq)) << "no frame from the server";
        return msg;
    }

    void connect_and_helo(test_client& c) { connect_and_helo(c, m.tcp_endpoint()); }
    void connect_and_helo(test_client& c, endpoint at) {
        // The ASSERTs in this helper and in disc_and_sync() leave only the helper; the calling
        // test goes on after a failure.
        ASSERT_TRUE(c.connect(at));
        // The server is named by the SHA-0 of its whole key file record in 40 lowercase hex
        // digits. The server at this endpoint must therefore own the key in m_key_file; a test
        // that talks to another key has to replace that field first.
        ASSERT_TRUE(c.send(c.helo(hex_lower(sha0(m_key_file)))));
        ASSERT_TRUE(c.take_helo_answer(recv(c)));
    }

    // ENRL with the suite's client key; returns the identity (0 on failure).
    uint32_t enrol(test_client& c, const std::string& nick = "alice") {
        // ENRL is the type byte, the public record with compact counts, then three counted
        // strings: nickname, build tag and machine fingerprint. Nothing may follow them.
        bytes msg(1, '\x03');
        msg += s_client_key->public_record();
        put_blob(msg, nick);
        put_blob(msg, "tervane-linux-1.0.0.1");
        put_blob(msg, "fingerprint-a");
        EXPECT_TRUE(c.send(msg));
        bytes a = recv(c);
        msg_reader r(a);
        // The answer is type 3, code 1, the new identity, the signature and the server's SPI, with
        // nothing after that.
        EXPECT_EQ(get_u8(r), 3);
        EXPECT_EQ(get_u8(r), 1);
        uint32_t id = get_u32(r);
        bytes sig = get_blob(r);
        // Remembered so that a test can compare it with the SPI at the front of a UDP ping.
        m_spi = get_u32(r);
        EXPECT_TRUE(r.at_end());
        EXPECT_TRUE(server_signed(sig, c.hash_r())) << "SigR must sign HashR";
        return id;
    }

    // AUTH answer [2, code, ...]; returns the code and the signature when 1.
    uint8_t auth(test_client& c, uint32_t id, uint8_t method, const bytes& sig,
                 bytes* sig_r = nullptr) {
        // Method 1 takes an RSA signature over HashI, method 2 an HMAC of HashI under the shared
        // secret. The caller makes the proof itself, so it can also pass a wrong one.
        bytes msg(1, '\x02');
        put_u32(msg, id);
        put_u8(msg, method);
        put_blob(msg, sig);
        put_blob(msg, "tervane-linux-1.0.0.1");
        put_blob(msg, "fingerprint-a");
        EXPECT_TRUE(c.send(msg));
        bytes a = recv(c);
        msg_reader r(a);
        EXPECT_EQ(get_u8(r), 2);
        uint8_t code = get_u8(r);
        // Only code 1 is followed by a signature and an SPI. On a refusal the rest of the answer
        // stays unread, and sig_r and m_spi keep their earlier values.
        if (code == 1) {
            bytes s = get_blob(r);
            if (sig_r)
                *sig_r = s;
            m_spi = get_u32(r);
            EXPECT_TRUE(r.at_end());
        }
        return code;
    }

    // Takes a logged-in link to the online phase. Both answers must be the next frames on the
    // link, so a knob that puts a frame in between needs its own recv() first.
    void disc_and_sync(test_client& c) {
        bytes d(1, '\x18');
        put_u32(d, 0x7f000001);
        put_u16(d, 40000);
        put_u32(d, 0);
        put_u16(d, 0);
        put_u32(d, 0);
        ASSERT_TRUE(c.send(d));
        EXPECT_EQ(recv(c), bytes("\x18\x01", 2));
        bytes s(1, '\x05');
        put_u32(s, own_bits);
        ASSERT_TRUE(c.send(s));
        bytes a = recv(c);
        msg_reader r(a);
        EXPECT_EQ(get_u8(r), 5);
        EXPECT_EQ(get_u8(r), 1);
        // Only the first word after the code is compared; whatever comes behind it is left to the
        // knobs that set it.
        EXPECT_EQ(get_u32(r), own_bits)
            << "the flags word echoes the bits (0x80000 keeps key exchange)";
    }

    link_info only_link() {
        // The snapshot holds ended links too, so this also works after a logout. With no link at
        // all the test fails but gets a default link_info, which avoids calling back() on an empty
        // vector.
        auto ls = m.links();
        EXPECT_EQ(ls.size(), 1u);
        return ls.empty() ? link_info{} : ls.back();
    }

    static inline bytes s_server_key;
    static inline std::unique_ptr<server_key> s_client_key;
    mediator m;
    bytes m_key_file; // the key the client checks signatures with
    // Set by the last successful enrol() or auth(), whichever client made it.
    uint32_t m_spi = 0;
};

TEST_F(mediator_fixture, enrols_then_logs_in_with_rsa_on_a_second_link) {
    test_client a;
    connect_and_helo(a);
    uint32_t id = enrol(a);
    EXPECT_EQ(id, 0x05010001u) << "identities start at 5.1.0.1";
    disc_and_sync(a);
    // The client can hold the SYNC answer before the server's thread has published the online
    // state, so the test waits before it looks at the account.
    ASSERT_TRUE(m.wait_online(id, wait_ms));
    // accounts() returns a copy. The count check comes first because operator[] would otherwise
    // add an empty account to that copy and hide a missing one.
    auto acc = m.accounts();
    ASSERT_EQ(acc.count(id), 1u);
    EXPECT_EQ(acc[id].nickname, "alice");
    EXPECT_EQ(acc[id].public_record, s_client_key->public_record());
    EXPECT_EQ(acc[id].bits, own_bits);
    EXPECT_TRUE(acc[id].online);

    // The first link stays open, so this also covers two links of one identity at the same time.
    test_client b;
    connect_and_helo(b);
    bytes sig_r;
    ASSERT_EQ(auth(b, id, 1, s_client_key->sign(b.hash_i()), &sig_r), 1);
    EXPECT_TRUE(server_signed(sig_r, b.hash_r()));
    // A signature that fits HashR must fail on HashI. If both digests were equal, a server could
    // simply send the client's own proof back and pass the check above.
    EXPECT_FALSE(server_signed(sig_r, b.hash_i())) << "HashR and HashI differ only in order";
    disc_and_sync(b);
    for (const auto& l : m.links())
        EXPECT_TRUE(l.violations.empty()) << l.violations.front();
}

TEST_F(mediator_fixture, refuses_auth_that_does_not_prove_the_key) {
    test_client a;
    connect_and_helo(a);
    uint32_t id = enrol(a);
    // Each row spoils one thing in an otherwise valid AUTH. The last one sends an HMAC for an
    // account that was never given a secret.
    struct row {
        const char* what;
        uint32_t id;
        uint8_t method;
        bool sign_hash_r; // the server's digest instead of the client's
        bool damage;
    } rows[] = {
        {"unknown identity", 0x05010099, 1, false, false},
        {"signature over HashR", id, 1, true, false},
        {"damaged signature", id, 1, false, true},
        {"psk without a secret", id, 2, false, false},
    };
    for (const auto& r : rows) {
        // A new link for each row brings new digests, so no signature from an earlier row can fit.
        test_client c;
        connect_and_helo(c);
        bytes sig = r.method == 1 ? s_client_key->sign(r.sign_hash_r ? c.hash_r() : c.hash_i())
                                  : hmac_sha0("nothing", c.hash_i());
        if (r.damage)
            sig[5] ^= 1;
        // Any code but 1 counts as a refusal; the exact code is not fixed here.
        EXPECT_NE(auth(c, r.id, r.method, sig), 1) << r.what;
        // Still in the login: a correct AUTH on the same link succeeds.
        EXPECT_EQ(auth(c, id, 1, s_client_key->sign(c.hash_i())), 1) << r.what;
    }
}

TEST_F(mediator_fixture, pre_made_account_logs_in_without_enrolment) {
    // This record says kind 1 where a public key is kind 0, and it ends after the one-byte blob
    // "n", so there is no exponent either.
    EXPECT_FALSE(m.add_account(0x05010203, bytes("\x01\x01n", 3)));
    // A valid record with one byte too many has to be refused as well: the whole input must be
    // used up. The next call reuses the same identity, so a refused call must not stand in its
    // way.
    EXPECT_FALSE(m.add_account(0x05010203, s_client_key->public_record() + "x"));
    ASSERT_TRUE(m.add_account(0x05010203, s_client_key->public_record(), "bob"));
    test_client c;
    connect_and_helo(c);
    EXPECT_EQ(auth(c, 0x05010203, 1, s_client_key->sign(c.hash_i())), 1);
    EXPECT_EQ(m.accounts()[0x05010203].nickname, "bob");
}

TEST_F(mediator_fixture, server_frames_are_clear_until_the_helo_answer_then_numbered_from_one) {
    test_client c;
    ASSERT_TRUE(c.connect(m.tcp_endpoint()));
    ASSERT_TRUE(c.send(c.helo(hex_lower(m.key_fingerprint()))));
    bytes msg;
    // Starts at a value the server would not send, so that a recv() that leaves it untouched fails
    // the check for 0 below.
    uint32_t seq = 99;
    bool clear = false;
    ASSERT_TRUE(c.recv(msg, &seq, &clear));
    EXPECT_TRUE(clear);
    EXPECT_EQ(seq, 0u);
    ASSERT_TRUE(c.take_helo_answer(msg));
    enrol(c);
    bytes d(1, '\x18');
    // Sixteen zero bytes are a complete DISC body (4 + 2 + 4 + 2 + 4), so the message is well
    // formed although it names no endpoint.
    d += bytes(16, '\0');
    ASSERT_TRUE(c.send(d));
    uint32_t s1 = 0, s2 = 0;
    recv(c, &s1); // the ENRL answer was read by enrol(); this is the DISC answer
    EXPECT_EQ(s1, 2u) << "ENRL answer = 1, DISC answer = 2";
    bytes s(1, '\x05');
    put_u32(s, own_bits);
    ASSERT_TRUE(c.send(s));
    recv(c, &s2);
    EXPECT_EQ(s2, 3u);
}

TEST_F(mediator_fixture, helo_refusals_carry_their_code_and_data) {
    // Six bytes, 7f 00 00 02 32 b0: the address, then port 12976 = 0x32b0, both big-endian. The
    // short form in the second row loses the final b0.
    bytes redirect;
    put_u32(redirect, 0x7f000002);
    put_u16(redirect, 12976);
    bytes delay;
    // The delay is a four-byte count of milliseconds, 5000 = 00 00 13 88, and follows code 236 =
    // 0xec.
    put_u32(delay, 5000);
    struct row {
        const char* what;
        std::function<void()> arm;
        bytes expect;
    } rows[] = {
        {"redirect",
         [&] {
             m.redirect_next_helo({0x7f000002, 12976});
         },
         bytes("\x01\x04", 2) + redirect},
        {"short redirect",
         [&] {
             m.redirect_next_helo_short({0x7f000002, 12976});
         },
         bytes("\x01\x04", 2) + redirect.substr(0, 5)},
        {"delay", [&] { m.delay_next_helo(5000); }, bytes("\x01\xec", 2) + delay},
        {"error message",
         [&] { m.with_knobs([](knobs& k) {
                   // With as_error set, the refusal travels as message 14 (0x0e): code 7 and the
                   // text, with no HELO answer type in front.
                   k.helo.push_back({7, "why", true});
               }); },
         bytes("\x0e\x07why", 5)},
    };
    for (const auto& r : rows) {
        // Armed one row at a time, because the queue gives one entry to each HELO. Arming all rows
        // at once would hand the second refusal to the client that expects a real answer.
        r.arm();
        test_client c;
        ASSERT_TRUE(c.connect(m.tcp_endpoint()));
        ASSERT_TRUE(c.send(c.helo(hex_lower(m.key_fingerprint()))));
        EXPECT_EQ(recv(c), r.expect) << r.what;
        // The refusal is used up: the next HELO gets a real answer.
        test_client next;
        connect_and_helo(next);
    }
}

TEST_F(mediator_fixture, psk_from_secret_replaces_rsa_until_refused) {
    // A plain value and not a queue: it stays set for later logins until a test clears it.
    m.with_knobs([](knobs& k) { k.secret_after_login = "psk-1"; });
    test_client a;
    connect_and_helo(a);
    uint32_t id = enrol(a);
    disc_and_sync(a);
    EXPECT_EQ(recv(a), bytes("\x21\x05psk-1", 7)) << "SECRET follows the SYNC answer";

    test_client b;
    connect_and_helo(b);
    bytes sig_r;
    // With the secret, both sides prove themselves by HMAC: the client over HashI, the server over
    // HashR in the place where its RSA signature would be.
    ASSERT_EQ(auth(b, id, 2, hmac_sha0("psk-1", b.hash_i()), &sig_r), 1);
    EXPECT_EQ(sig_r, hmac_sha0("psk-1", b.hash_r()));
    auto ls = m.links();
    ASSERT_EQ(ls.size(), 2u);
    // The snapshot lists the links in the order they connected: a enrolled, b used the secret.
    EXPECT_EQ(ls[0].login, link_info::method::enrol);
    EXPECT_EQ(ls[1].login, link_info::method::psk);

    m.with_knobs([](knobs& k) { k.refuse_psk = true; });
    test_client c;
    connect_and_helo(c);
    // The proof is correct this time, so the refusal can only come from the knob. It stays on, yet
    // leaves method 1 alone.
    EXPECT_NE(auth(c, id, 2, hmac_sha0("psk-1", c.hash_i())), 1);
    EXPECT_EQ(auth(c, id, 1, s_client_key->sign(c.hash_i())), 1) << "RSA retry on the same link";
}

TEST_F(mediator_fixture, secret_before_helo_answer_travels_in_clear_and_is_not_kept) {
    m.with_knobs([](knobs& k) { k.secret_before_helo = "evil"; });
    test_client a;
    ASSERT_TRUE(a.connect(m.tcp_endpoint()));
    ASSERT_TRUE(a.send(a.helo(hex_lower(m.key_fingerprint()))));
    bytes msg;
    bool clear = false;
    // The secret is the first frame and the HELO answer the second, so this frame must be read
    // before take_helo_answer() gets its turn.
    ASSERT_TRUE(a.recv(msg, nullptr, &clear));
    EXPECT_TRUE(clear);
    // The literal is split because a hex escape takes every hex digit after it: \x04 directly
    // followed by "evil" would swallow the e. The length is 1 type byte + 1 count + 4 characters =
    // 6.
    EXPECT_EQ(msg, bytes("\x21\x04"
                         "evil",
                         6));
    ASSERT_TRUE(a.take_helo_answer(recv(a)));
    uint32_t id = enrol(a);
    EXPECT_TRUE(m.accounts()[id].psk.empty());
}

TEST_F(mediator_fixture, corrupt_signature_knob_damages_one_answer) {
    m.with_knobs([](knobs& k) { k.corrupt_signatures = 1; });
    test_client a;
    connect_and_helo(a);
    // ENRL is built by hand here because enrol() itself expects a good signature and would fail
    // the test.
    bytes msg(1, '\x03');
    msg += s_client_key->public_record();
    put_blob(msg, "n");
    put_blob(msg, "b");
    put_blob(msg, "f");
    ASSERT_TRUE(a.send(msg));
    bytes ans = recv(a);
    msg_reader r(ans);
    // Skips the type (1), the code (1) and the identity (4) to reach the signature.
    r.skip(6);
    bytes sig = get_blob(r);
    EXPECT_FALSE(server_signed(sig, a.hash_r()));
    test_client b;
    connect_and_helo(b);
    enrol(b); // checks the signature: good again
}

TEST_F(mediator_fixture, drop_after_login_closes_after_the_sync_answer) {
    m.with_knobs([](knobs& k) { k.drop_after_login = 1; });
    test_client a;
    connect_and_helo(a);
    uint32_t id = enrol(a);
    // The SYNC answer still arrives in full; the connection ends only after it.
    disc_and_sync(a);
    EXPECT_TRUE(a.closed_by_server());
    // The client may see the close before the server has updated the account, so the offline state
    // is waited for.
    ASSERT_TRUE(
        m.wait_until([&](const auto&, const auto& acc) { return !acc.at(id).online; }, wait_ms));
}

TEST_F(mediator_fixture, disc_refusals_and_logout) {
    // Takes the place of one DISC answer: the client reads 0x80 = 128 and has to send DISC again.
    m.with_knobs([](knobs& k) { k.disc.push_back({128, {}}); });
    test_client a;
    connect_and_helo(a);
    uint32_t id = enrol(a);
    bytes d(1, '\x18');
    put_u32(d, 0x7f000001);
    put_u16(d, 40000);
    d += bytes(6, '\0');
    // Flags 6 here and 0 in the repeated DISC. The check for 0 at the end shows that the last DISC
    // overwrites what the first one left.
    put_u32(d, 6);
    ASSERT_TRUE(a.send(d));
    EXPECT_EQ(recv(a), bytes("\x18\x80", 2));
    disc_and_sync(a);                      // the repeated DISC is answered 1
    // A keepalive gets no answer, so the next frame can be sent without reading.
    ASSERT_TRUE(a.send(bytes(1, '\x0f'))); // keepalive
    ASSERT_TRUE(a.send(bytes(1, '\x20'))); // logout
    EXPECT_TRUE(a.closed_by_server());
    // The snapshot below is meaningful only once the server has handled the logout; the closed
    // socket alone does not tell that.
    ASSERT_TRUE(m.wait_until(
        [&](const auto& ls, const auto& acc) {
            return !ls.empty() && ls.back().logged_out && !acc.at(id).online;
        },
        wait_ms));
    auto l = only_link();
    EXPECT_EQ(l.disc_count, 2u);
    EXPECT_EQ(l.disc_flags, 0u);
    EXPECT_EQ(l.keepalives, 1u);
    EXPECT_TRUE(l.violations.empty());
}

// Client faults the server notes (so engine tests can assert there were none).
TEST_F(mediator_fixture, records_client_faults) {
    struct row {
        const char* what;
        std::function<void(test_client&)> act;
        // Compared as a whole string, so changing the wording of a violation in the server breaks
        // the row that expects it.
        const char* violation;
        // Whether the server must end the link for this fault, or only note it and keep the link.
        bool closes;
    } rows[] = {
        {"clear frame other than HELO", [](test_client& c) { c.send(bytes("\x05\0\0\0\0", 5)); },
         "clear frame before keying", true},
        {"HELO naming another key", [](test_client& c) { c.send(c.helo(bytes(40, 'a'))); },
         "HELO names another server key", false},
        {"HELO naming the key by raw bytes",
         [&](test_client& c) { c.send(c.helo(m.key_fingerprint())); },
         "HELO names another server key", false},
        {"HELO naming the key in upper case",
         [&](test_client& c) {
             std::string up = hex_lower(m.key_fingerprint());
             for (auto& ch : up)
                 ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             c.send(c.helo(up));
         },
         "HELO names another server key", false},
        {"DISC before login",
         [&](test_client& c) {
             c.send(c.helo(hex_lower(m.key_fingerprint())));
             // The HELO answer must be read and taken before any other message: it gives the
             // client the keys that later frames are protected with.
             bytes msg;
             c.recv(msg);
             c.take_helo_answer(msg);
             // The body is a valid all-zero DISC, so the state is the only thing wrong with it.
             c.send(bytes(1, '\x18') + bytes(16, '\0'));
         },
         "msg 24 - bad state", false},
        {"trailing byte after ENRL",
         [&](test_client& c) {
             c.send(c.helo(hex_lower(m.key_fingerprint())));
             bytes msg;
             c.recv(msg);
             c.take_helo_answer(msg);
             bytes e(1, '\x03');
             e += s_client_key->public_record();
             put_blob(e, "n");
             put_blob(e, "b");
             put_blob(e, "f");
             // One byte behind a complete ENRL is enough to make it malformed.
             e += "!";
             c.send(e);
         },
         "malformed message 3", true},
        {"replayed frame",
         [&](test_client& c) {
             c.send(c.helo(hex_lower(m.key_fingerprint())));
             bytes msg;
             c.recv(msg);
             c.take_helo_answer(msg);
             // frame() fixes the sequence number when it builds the frame, so sending the same
             // bytes twice repeats number 1. Two send() calls would have been numbered 1 and 2.
             bytes f = c.frame(bytes(1, '\x0f')); // keepalive before login: also bad state
             c.send_raw(f);
             c.send_raw(f);
         },
         "sequence 1 after 1", false},
        {"unknown type",
         [&](test_client& c) {
             c.send(c.helo(hex_lower(m.key_fingerprint())));
             bytes msg;
             c.recv(msg);
             c.take_helo_answer(msg);
             c.send(bytes(1, '\xc8'));
         },
         "unknown message type 200", false},
    };
    for (const auto& r : rows) {
        // A server of its own for each row, so that the one link and its violations belong to this
        // row alone.
        mediator fresh;
        mediator::options o;
        // The same key as the fixture's server. The rows ask that one for its fingerprint, and
        // with another key every HELO would name the wrong server.
        o.key_record = s_server_key;
        ASSERT_TRUE(fresh.start(o));
        fresh.start_thread();
        test_client c;
        ASSERT_TRUE(c.connect(fresh.tcp_endpoint()));
        r.act(c);
        // It is enough that the expected line is among the violations; the early keepalive, for
        // example, also leaves a bad-state line. The client stays open until the end of the round,
        // so a closed link was closed by the server.
        bool seen = fresh.wait_until(
            [&](const auto& ls, const auto&) {
                for (const auto& l : ls)
                    for (const auto& v : l.violations)
                        if (v == r.violation)
                            return true;
                return false;
            },
            wait_ms);
        EXPECT_TRUE(seen) << r.what;
        auto ls = fresh.links();
        ASSERT_EQ(ls.size(), 1u) << r.what;
        EXPECT_EQ(ls[0].at == link_info::phase::closed, r.closes) << r.what;
    }
}

TEST_F(mediator_fixture, probes_after_disc_reach_the_client_and_record_its_answers) {
    m.with_knobs([](knobs& k) { k.probe_after_disc = true; });
    // The client's real UDP socket. Its address goes into DISC below, which is how the server
    // learns where to send the ping.
    unique_fd udp = udp_socket_blocking(test_client::recv_timeout_ms);
    ASSERT_TRUE(udp);
    endpoint mine = local_endpoint(udp.get());
    test_client a;
    connect_and_helo(a);
    enrol(a);
    bytes d(1, '\x18');
    put_u32(d, mine.ip);
    put_u16(d, mine.port);
    d += bytes(10, '\0');
    ASSERT_TRUE(a.send(d));
    EXPECT_EQ(recv(a), bytes("\x18\x01", 2));
    // Message 34: one probe towards the server's UDP socket; echo id and probe id differ, so a
    // client that mixes them up is seen.
    bytes ereq = recv(a);
    msg_reader r(ereq);
    ASSERT_EQ(get_u8(r), 34);
    ASSERT_EQ(get_count(r), 1u);
    // Braced initialisers are evaluated from left to right, so the address is read before the
    // port. Ordinary function arguments would give no such order.
    endpoint to{get_u32(r), get_u16(r)};
    uint32_t echo_id = get_u32(r), probe_id = get_u32(r);
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(to, m.udp_endpoint());
    EXPECT_NE(echo_id, probe_id);
    // The UDP ping: server SPI first, protected with the link's keys.
    char buf[256];
    endpoint from;
    long n = -1;
    // Each try is bounded by the socket's receive timeout, so a ping that never comes fails the
    // test and does not hang it.
    for (int i = 0; i < 3 && n < 0; ++i)
        n = sock_recvfrom(udp.get(), buf, sizeof buf, from);
    ASSERT_GT(n, 0);
    bytes ping(buf, static_cast<size_t>(n));
    // The SPI is readable before unprotect(), since the receiver needs it to find the right keys.
    EXPECT_EQ(load_be32(ping.data()), m_spi);
    ASSERT_TRUE(a.csx().unprotect(ping));
    // After unprotect() in place: 8 bytes of header, the type byte 0x1a = 26 at offset 8 and the
    // four-byte ping id at offset 9, 13 in all.
    ASSERT_EQ(ping.size(), 13u);
    EXPECT_EQ(uint8_t(ping[8]), 0x1a);
    uint32_t ping_id = load_be32(ping.data() + 9);
    // The echo comes back whole from the server's UDP socket.
    bytes echo(76, '\0');
    // The echo id stands at offset 8 of the 76-byte datagram; the rest is zero, and all of it must
    // come back unchanged.
    store_be32(echo.data() + 8, echo_id);
    ASSERT_TRUE(sock_sendto(udp.get(), echo, to));
    n = sock_recvfrom(udp.get(), buf, sizeof buf, from);
    ASSERT_EQ(n, 76);
    EXPECT_EQ(bytes(buf, 76), echo);
    // Answers 27 and 35 are recorded.
    bytes p27(1, '\x1b');
    // Message 27 reports the ping id and the endpoint the ping came from, which is the server's
    // UDP socket.
    put_u32(p27, ping_id);
    put_u32(p27, m.udp_endpoint().ip);
    put_u16(p27, m.udp_endpoint().port);
    ASSERT_TRUE(a.send(p27));
    bytes p35(1, '\x23');
    // Message 35 carries the probe id, not the echo id, and then the round trip in milliseconds.
    put_u32(p35, probe_id);
    put_u32(p35, 3);
    ASSERT_TRUE(a.send(p35));
    // Waiting for the echo result also covers the ping answer: message 27 went out first on the
    // same link, and messages are handled in order.
    ASSERT_TRUE(m.wait_until(
        [](const auto& ls, const auto&) { return !ls.empty() && ls[0].echo_results.size() == 1; },
        wait_ms));
    auto l = only_link();
    ASSERT_EQ(l.ping_answers.size(), 1u);
    EXPECT_EQ(l.ping_answers[0].first, ping_id);
    EXPECT_EQ(l.echo_results[0], std::make_pair(probe_id, 3u));
    ASSERT_EQ(l.probes.size(), 1u);
    EXPECT_EQ(l.probes[0].echo_id, echo_id);
    EXPECT_EQ(l.probes[0].probe_id, probe_id);
}

TEST_F(mediator_fixture, rtt_port_echoes_four_bytes) {
    unique_fd s = tcp_connect_blocking(m.rtt_endpoint(), test_client::recv_timeout_ms);
    ASSERT_TRUE(s);
    // The four bytes contain no zero, so the plain literal keeps its full length of 4 here and in
    // the comparison below.
    ASSERT_TRUE(write_all(s.get(), "\x12\x34\x56\x78"));
    char back[4];
    ASSERT_TRUE(read_exact(s.get(), back, 4));
    EXPECT_EQ(bytes(back, 4), "\x12\x34\x56\x78");
}

TEST_F(mediator_fixture, server_sends_pushed_errors_and_secrets_to_logged_in_links) {
    test_client a;
    connect_and_helo(a);
    uint32_t id = enrol(a);
    disc_and_sync(a);
    // The explicit length is needed because the data contains zero bytes, at which a plain literal
    // would end.
    m.send_error(id, 4, bytes("\x7f\0\0\x01\x32\xaf", 6));
    EXPECT_EQ(recv(a), bytes("\x0e\x04\x7f\0\0\x01\x32\xaf", 8));
    m.send_secret(id, "s2");
    EXPECT_EQ(recv(a), bytes("\x21\x02s2", 4));
    // Pushing a secret also stores it in the account, so a later login may use it.
    EXPECT_EQ(m.accounts()[id].psk, "s2");
}

// A request to manage an account reaches the client at once and again at each later login, until
// the client answers naming the user who asked; an answer naming someone else settles nothing.
TEST_F(mediator_fixture, management_request_waits_for_the_answer_that_names_the_user) {
    bytes asked(1, '\x17');
    put_u8(asked, 2);
    put_blob(asked, "boss");
    put_blob(asked, "boss@example.org");
    auto answer = [](const bytes& user, uint8_t yes) {
        bytes msg(1, '\x24');
        put_blob(msg, user);
        put_u8(msg, yes);
        return msg;
    };
    // The frames up to the first of that type (the login may bring others first).
    auto frames_to = [&](test_client& c, char type) {
        std::vector<bytes> seen;
        for (int i = 0; i < 16; ++i) {
            seen.push_back(recv(c));
            // An empty frame means that recv() failed. Stopping there avoids waiting out the
            // timeout again for each of the remaining tries.
            if (seen.back().empty() || seen.back()[0] == type)
                break;
        }
        return seen;
    };
    auto log_in_again = [&](test_client& c, uint32_t id) {
        connect_and_helo(c);
        ASSERT_EQ(auth(c, id, 1, s_client_key->sign(c.hash_i())), 1);
        disc_and_sync(c);
    };

    test_client a;
    connect_and_helo(a);
    const uint32_t id = enrol(a);
    disc_and_sync(a);
    ASSERT_TRUE(m.wait_online(id, wait_ms));
    m.ask_to_manage(id, "boss", "boss@example.org");
    EXPECT_EQ(frames_to(a, '\x17').back(), asked);
    // The answer has the right form but names someone who never asked, so the request has to stay
    // open.
    ASSERT_TRUE(a.send(answer("eve", 1)));

    test_client b;
    log_in_again(b, id);
    EXPECT_EQ(frames_to(b, '\x17').back(), asked) << "unanswered: told again at the next login";
    ASSERT_TRUE(b.send(answer("boss", 1)));
    // The answer that named "eve" is not counted: the list holds exactly one entry, the one from
    // "boss".
    ASSERT_TRUE(m.wait_manage_answers(1, wait_ms));
    EXPECT_EQ(m.manage_answers(), (std::vector<manage_answer>{{id, "boss", 1}}));

    test_client c;
    log_in_again(c, id);
    // Used as an end marker. Frames keep their order, so whatever the login brought comes before
    // this error, and the request can be shown absent without waiting for a timeout.
    m.send_error(id, 4, bytes("\x7f\0\0\x01\x32\xaf", 6));
    for (const bytes& f : frames_to(c, '\x0e'))
        EXPECT_NE(f, asked) << "answered: not told again";
    for (const auto& l : m.links())
        EXPECT_TRUE(l.violations.empty()) << l.violations.front();
}

// The program: flags, its key and ready files, and accounts (with their secret) kept across a
// restart.
TEST_F(mediator_fixture, program_keeps_accounts_and_secrets_across_a_restart) {
    const test::temp_dir made;
    const std::filesystem::path dir = made.path();
    // Starts the program, waits for its ready file and returns the TCP endpoint it names. It also
    // loads the program's public key into m_key_file, so from here on the helpers check against
    // the program and not against the fixture's server.
    auto run = [&](child_process& p, std::vector<std::string> extra) {
        // A ready file left by the first run would end the wait at once and give the old port to
        // the second.
        std::filesystem::remove(dir / "ready");
        std::vector<std::string> argv = {TV_MEDIATOR_BIN,
                                         "--port",
                                         "0",
                                         "--write-key",
                                         dir.string(),
                                         "--ready-file",
                                         (dir / "ready").string(),
                                         "--accounts",
                                         (dir / "accounts").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        EXPECT_TRUE(p.start(argv));
        // Up to 1000 steps of 10 ms, about ten seconds.
        for (int i = 0; i < 1000 && !std::filesystem::exists(dir / "ready"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream f(dir / "ready");
        std::string word, at;
        f >> word >> at;
        EXPECT_EQ(word, "tcp");
        endpoint e;
        unsigned a, b, c, d, port;
        EXPECT_EQ(std::sscanf(at.c_str(), "%u.%u.%u.%u:%u", &a, &b, &c, &d, &port), 5);
        e.ip = a << 24 | b << 16 | c << 8 | d;
        e.port = static_cast<uint16_t>(port);
        std::ifstream k(dir / "tervane.key", std::ios::binary);
        m_key_file.assign(std::istreambuf_iterator<char>(k), std::istreambuf_iterator<char>());
        EXPECT_EQ(m_key_file.size(), 264u);
        return e;
    };
    uint32_t id = 0;
    {
        child_process p;
        // The private key is saved so that the second run can present the same server key to the
        // client.
        endpoint at = run(p, {"--save-key", (dir / "server.pri").string(), "--secret", "kept"});
        test_client a;
        connect_and_helo(a, at);
        id = enrol(a);
        disc_and_sync(a);
        EXPECT_EQ(recv(a), bytes("\x21\x04kept", 6));
        p.kill();
        int code;
        // Waits for the first process to be gone before the second one opens the same accounts
        // file.
        p.wait(wait_ms, code);
    }
    {
        child_process p;
        // No --secret this time, so a psk login can succeed only if the secret came back from the
        // accounts file.
        endpoint at = run(p, {"--key", (dir / "server.pri").string()});
        test_client b;
        connect_and_helo(b, at);
        bytes sig_r;
        EXPECT_EQ(auth(b, id, 2, hmac_sha0("kept", b.hash_i()), &sig_r), 1);
        EXPECT_EQ(sig_r, hmac_sha0("kept", b.hash_r()));
        p.kill();
        int code;
        p.wait(wait_ms, code);
    }
}

// Asked only for its key files, the program writes them and ends, without serving (a key made for a
// setup's payload before any server runs); the private key it saved, its owner's alone, gives the
// same public key.
TEST(mediator_program, asked_only_for_its_key_files_writes_them_and_ends) {
    const test::temp_dir made;
    const std::filesystem::path dir = made.path();
    auto run_to_end = [](std::vector<std::string> argv) {
        argv.insert(argv.begin(), TV_MEDIATOR_BIN);
        child_process p;
        EXPECT_TRUE(p.start(argv));
        int code = -1;
        // A bound for a program that never ends, not a measure of its speed.
        if (!p.wait(600000, code)) {
            // Recorded before the kill, so the test fails whatever exit code the killed program
            // leaves behind. The second wait collects the process.
            ADD_FAILURE() << "it did not end";
            p.kill();
            p.wait(600000, code);
        }
        return code;
    };
    auto key_in = [&dir](const char* folder) {
        // A file that does not exist reads as an empty string. The size check on the first key
        // therefore matters: without it, two absent files would compare as equal.
        std::ifstream k(dir / folder / "tervane.key", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(k), std::istreambuf_iterator<char>());
    };
    std::filesystem::create_directories(dir / "new");
    std::filesystem::create_directories(dir / "again");
    EXPECT_EQ(run_to_end({"--save-key", (dir / "server.pri").string(), "--write-key",
                          (dir / "new").string()}),
              0);
    EXPECT_EQ(key_in("new").size(), 264u);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "server.pri"));
    // The private key is its owner's alone.
    EXPECT_EQ(std::filesystem::status(dir / "server.pri").permissions() &
                  (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
    EXPECT_EQ(run_to_end({"--key", (dir / "server.pri").string(), "--write-key",
                          (dir / "again").string()}),
              0);
    EXPECT_EQ(key_in("again"), key_in("new"));
}

// The server keeps no networks of its own across a restart: started with its accounts, it lists
// every account of the file in the auto-join network, as each joined it when first online.
TEST_F(mediator_fixture, auto_join_network_lists_the_accounts_a_restart_started_with) {
    const test::temp_dir dir;
    std::map<uint32_t, account> kept;
    // Only the identity is set: this account never connects in the test, so it can enter the
    // network only by being in the file.
    kept[0x05010007].identity = 0x05010007;
    dir.write("accounts", encode_accounts(kept));
    mediator again;
    mediator::options o;
    o.key_record = s_server_key;
    o.accounts_file = dir.file("accounts");
    ASSERT_TRUE(again.start(o));
    again.with_knobs([](knobs& k) { k.auto_join = "lan"; });
    again.start_thread();
    test_client a;
    // This server was started from the fixture's key record, so connect_and_helo() can check it
    // with m_key_file as it stands.
    connect_and_helo(a, again.tcp_endpoint());
    const uint32_t id = enrol(a);
    disc_and_sync(a);
    ASSERT_TRUE(again.wait_online(id, wait_ms));
    auto nets = again.networks();
    ASSERT_EQ(nets.count("lan"), 1u);
    EXPECT_EQ(nets["lan"].members, (std::set<uint32_t>{0x05010007, id}));
    // A server started without accounts lists only who came online.
    test_client b;
    connect_and_helo(b);
    // Setting the knob after HELO is early enough, because a client joins when it comes online.
    m.with_knobs([](knobs& k) { k.auto_join = "lan"; });
    const uint32_t id_b = enrol(b);
    disc_and_sync(b);
    ASSERT_TRUE(m.wait_online(id_b, wait_ms));
    EXPECT_EQ(m.networks()["lan"].members, std::set<uint32_t>{id_b});
    again.stop();
}

TEST(mediator_key, key_file_is_the_two_byte_count_public_record) {
    mediator m;
    ASSERT_TRUE(m.start());
    bytes rec = m.key_file_record();
    // For the default 2048-bit key: kind 1 + count 2 + modulus 256 + count 2 + exponent 3 = 264
    // bytes. The exponent part therefore begins at 1 + 2 + 256 = 259.
    ASSERT_EQ(rec.size(), 264u);
    EXPECT_EQ(rec.substr(0, 3), bytes("\x00\x01\x00", 3)) << "kind 0, count 256";
    EXPECT_EQ(rec.substr(259), bytes("\x00\x03\x01\x00\x01", 5)) << "count 3, 65537";
    EXPECT_EQ(m.key_fingerprint(), sha0(rec));
    const test::temp_dir made;
    const std::filesystem::path dir = made.path();
    ASSERT_TRUE(m.write_key_file(dir.string()));
    std::ifstream f(dir / "tervane.key", std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, rec);
    // The private record reloads into the same key.
    auto again = server_key::from_private_record(m.private_key_record());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->key_file_record(), rec);
}

TEST(mediator_accounts, file_round_trips_and_rejects_damage) {
    std::map<uint32_t, account> accs;
    account a;
    a.identity = 0x05010001;
    a.public_record = "rec";
    a.modulus = "n";
    a.exponent = "e";
    a.nickname = "nick";
    a.psk = "psk";
    a.bits = own_bits;
    accs[a.identity] = a;
    bytes data = encode_accounts(accs);
    auto back = decode_accounts(data);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[a.identity].nickname, "nick");
    EXPECT_EQ(back[a.identity].psk, "psk");
    EXPECT_EQ(back[a.identity].bits, own_bits);
    // Nothing at all, a cut near the start and a file one byte short must all throw; a damaged
    // file may not pass for one with fewer accounts.
    for (size_t cut : {size_t(0), size_t(3), data.size() - 1})
        EXPECT_THROW(decode_accounts(data.substr(0, cut)), parser::err) << cut;
    EXPECT_THROW(decode_accounts(data + "x"), parser::err);
    account_store store;
    store.put(a);
    EXPECT_EQ(store.enrol({}).identity, 0x05010002u) << "new identities follow the loaded ones";
}

} // namespace
} // namespace tv::med

namespace tv::med {
namespace {

// The stream may split frames anywhere: fed one byte at a time, the answers are the same.
TEST(mediator_stream, frames_split_into_single_bytes_are_reassembled) {
    mediator m;
    mediator::options o;
    o.key_bits = 1024;
    // prepare() makes the key without opening sockets or starting a thread, which is all that a
    // detached_link needs.
    ASSERT_TRUE(m.prepare(o));
    detached_link l(m);
    auto client = link_crypto::make(true);
    bytes helo(1, '\x01');
    put_u8(helo, 15);
    put_blob(helo, hex_lower(m.key_fingerprint()));
    put_blob(helo, client->own_nonce());
    put_blob(helo, client->own_public());
    // Room for the frame header that protect() fills in. The message type therefore stands at
    // offset 8, as in the answer checked below.
    bytes f(8, '\0');
    f += helo;
    client->protect(f);
    for (char c : f)
        l.feed(std::string_view(&c, 1));
    bytes out = l.take_output();
    // Guards the two reads below: 8 header bytes, the type and the code.
    ASSERT_GE(out.size(), 10u);
    // The length word does not count its own four bytes. One frame exactly also shows that no
    // answer was made from a partly received HELO.
    EXPECT_EQ(load_be32(out.data()), out.size() - 4) << "exactly one frame";
    EXPECT_EQ(out.substr(8, 2), bytes("\x01\x01", 2));
    EXPECT_EQ(l.info().at, link_info::phase::login);
    EXPECT_TRUE(l.info().violations.empty());
}

TEST(mediator_stream, client_dh_value_outside_the_group_gets_no_answer) {
    mediator m;
    mediator::options o;
    o.key_bits = 1024;
    ASSERT_TRUE(m.prepare(o));
    detached_link l(m);
    // Built by hand, without link_crypto, so that the Diffie-Hellman value can be chosen freely.
    // The header stays zero until the size is known.
    bytes helo(8, '\0');
    put_u8(helo, 1);
    put_u8(helo, 15);
    put_blob(helo, hex_lower(m.key_fingerprint()));
    put_blob(helo, bytes(64, 'n'));
    // With 1 as the client's value the shared secret is 1 whatever the server's private value is,
    // so the keys would depend on no secret at all.
    put_blob(helo, bytes(1, '\x01')); // g^x = 1
    // Has to come last, since the length covers everything after its own four bytes.
    store_be32(helo.data(), static_cast<uint32_t>(helo.size() - 4));
    l.feed(helo);
    EXPECT_TRUE(l.take_output().empty());
    EXPECT_EQ(l.info().at, link_info::phase::closed);
}

} // namespace
} // namespace tv::med

namespace tv::med {
namespace {

TEST(mediator_log, lines_can_be_kept_out_of_the_shared_log) {
    set_med_log(false);
    med_log("quiet line %d\n", 1);
    EXPECT_EQ(log_history().find("quiet line"), std::string::npos);
    // Turned on again for the second half of the check and for the tests that run later in this
    // process, because the switch outlives the test.
    set_med_log(true);
    med_log("loud line %d\n", 2);
    EXPECT_NE(log_history().find("med: loud line 2"), std::string::npos);
}

} // namespace
} // namespace tv::med
