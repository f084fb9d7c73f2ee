// The session's state machine over a memory link: login paths, error handling, timers, logout.
#include "engine/network_tlv.h"
#include "engine/tunnels.h"
#include "engine/udp_sock.h"
#include "foundation/log.h"
#include "tests/engine/session_fixture.h"
#include "tests/support/udp_probe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <thread>

namespace tv {
// The options the session hands to its packet thread.
struct session_test_access {
    // Dereferences m_tunnels unchecked, so that pointer must be set first; the port-blocking test
    // calls this after log_in(). It returns a reference, so changes the session makes later show
    // through it without fetching the options again.
    static const dg_options& tunnel_options(session& s) { return s.m_tunnels->options(); }
};
} // namespace tv

namespace tv::test {
namespace {

// With no identity in the settings the client enrols instead of authenticating. Each answer()
// drives the session one step, and sent() hands over just the messages written since its previous
// call, so a size of 1 proves that a step sent nothing extra.
TEST_F(session_fx, new_client_enrols_and_reaches_logged_in) {
    connect();
    auto m = sent();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, msg::helo);
    answer(msg::helo_answer, helo_ok());
    m = sent();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, msg::enrl);
    EXPECT_EQ(cfg.last, io_native); // the mode that reached the server is remembered
    answer(msg::enrl_answer, enrl_ok(0x05010001));
    EXPECT_EQ(cfg.id, 0x05010001u);
    EXPECT_EQ(s.server_spi(), 0x5151u);
    ASSERT_NE(s.udp(), nullptr);
    m = sent();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, msg::disc);
    msg_reader disc(m[0].payload);
    EXPECT_EQ(get_u32(disc), 0x7f000001u);
    EXPECT_EQ(get_u16(disc), s.udp()->port());
    answer(msg::disc_answer, bytes(1, '\x01'));
    EXPECT_EQ(tp.mode, tap_mode_tun);
    EXPECT_EQ(tp.own, 0x05010001u);
    EXPECT_EQ(tp.server, 0x05000001u);
    EXPECT_EQ(tp.prefix, 8u);
    m = sent();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, msg::sync);
    msg_reader sync(m[0].payload);
    // The two constants share bits, so the OR gives 0x1B3004: 0x1A | 0x13 is 0x1B in the upper
    // byte, and the lower 0x3004 is unchanged.
    EXPECT_EQ(get_u32(sync), 0x1A3004u | 0x130000u);
    answer(msg::sync_answer, sync_ok(0x1B3005));
    EXPECT_EQ(s.state, st_online);
    EXPECT_EQ(s.substate, 1);
    // The flags kept are those of the answer. The request carried 0x1B3004 and the answer
    // 0x1B3005, so a session that held on to its own word would fail here.
    EXPECT_EQ(s.get_flags(), 0x1B3005u);
    EXPECT_EQ(s.sync_second_word(), 2u);
    EXPECT_TRUE(cb.errors.empty());
}

// The adapter's frame callbacks run on loop 1 inside its pass, the operations on loop 0: a call from
// anywhere else aborts, naming the place.
TEST_F(session_fx, calls_from_the_wrong_loop_abort) {
    // In this style the death test child runs the test binary again from the start instead of
    // continuing after a fork, which matters because statements below create threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    connect();
    EXPECT_DEATH(s.on_tap_round_begin(), "loop 1: lock not held in session::on_tap_round_begin");
    EXPECT_DEATH(s.on_tap_ip4(0, nullptr, 0, nullptr), "loop 1: lock not held in session::on_tap_ip4");
    {
        // With loop 1 held, the same call gets past the first check and stops at the next one. The
        // loop is therefore checked before the tap lock.
        fdl_guard loop1(1);
        EXPECT_DEATH(s.on_tap_ip4(0, nullptr, 0, nullptr), "tap lock: not held in session::on_tap_ip4");
        tap_lock::guard table(s.table_lock());
        // The end of a round has the opposite rule to the frame callbacks: the tap lock must
        // already be released when it is called.
        EXPECT_DEATH(s.on_tap_round_end(), "tap lock: held in session::on_tap_round_end");
    }
    fdl_wait(0, 0); // this thread runs loop 0
    // The abort happens on the new thread while join() waits for it. It runs in the death test's
    // child process, so the session in this process stays usable for the next check.
    EXPECT_DEATH(std::thread([&] { s.go_online(); }).join(),
                 "loop 0: called from another thread in session::go_online");
    EXPECT_DEATH(std::thread([&] { s.on_tap_ready(); }).join(),
                 "loop 0: called from another thread in session::on_tap_ready");
}

// A nonzero identity selects authentication instead of enrolment. The payload is read in wire
// order: identity, method byte, signature, then two more blobs, and at_end() proves that nothing
// follows them.
TEST_F(session_fx, known_client_signs_auth_with_its_key) {
    cfg.id = 0x05010002;
    connect();
    sent();
    answer(msg::helo_answer, helo_ok());
    auto m = sent();
    ASSERT_EQ(m.size(), 1u);
    ASSERT_EQ(m[0].type, msg::auth);
    msg_reader r(m[0].payload);
    EXPECT_EQ(get_u32(r), 0x05010002u);
    EXPECT_EQ(get_u8(r), 1); // RSA method
    // The client signs the hash with its own nonce and DH value in front of the server's. The
    // server's hash swaps each pair, so the two signatures can't be exchanged for one another.
    EXPECT_EQ(get_blob(r),
              "sig:" + login_hash_native("client-nonce", server_nonce, "client-dh", server_dh));
    EXPECT_EQ(get_blob(r), "tag");
    EXPECT_EQ(get_blob(r), "machine");
    EXPECT_TRUE(r.at_end());
}

// Every state the session passes through on the way in, in order.
TEST_F(session_fx, login_walks_the_states_in_order) {
    cfg.id = 7;
    log_in();
    // Pairs are state and substate. Each step is reported with substate 0 and then 1, except the
    // last, which appears just as 14.1. State 8 is not visited by a client that already has an
    // identity.
    std::vector<std::pair<uint32_t, uint8_t>> want = {
        {5, 0},  {5, 1},  {6, 0},  {6, 1},  {7, 0},  {7, 1},  {9, 0},  {9, 1}, {10, 0},
        {10, 1}, {11, 0}, {11, 1}, {12, 0}, {12, 1}, {13, 0}, {13, 1}, {14, 1}};
    EXPECT_EQ(cb.states, want);
}

// The log keeps its line forms: numbers in signed decimal, objects as the low eight hex digits of
// their address, peers by address without a port.
TEST_F(session_fx, login_log_lines_keep_their_form) {
    cfg.id = 7;
    // The cast to unsigned keeps the low 32 bits and the format pads to eight digits: an address
    // of 0x7ffd00345678 becomes 00345678.
    auto word = [](const void* p) {
        char w[16];
        std::snprintf(w, sizeof w, "%08x", unsigned(reinterpret_cast<uintptr_t>(p)));
        return std::string(w);
    };
    // Filled in by the step that answers the auth message, since the socket is first looked up
    // there. The last step prints this pointer after the socket was destroyed, so by then it may
    // be used as a number but not dereferenced.
    const udp_sock* udp = nullptr;
    struct step {
        std::function<void()> act;
        std::function<std::vector<std::string>()> lines; // read after the step ran
    };
    // The expected lines are functions because some depend on values that exist only after their
    // step ran, such as the socket's address and descriptor.
    std::vector<step> steps = {
        {[&] { s.set_ses_cb(&cb); },
         [&] {
             return std::vector<std::string>{"ses: set_ses_cb(" + word(&cb) + "), was " +
                                             word(&cb) + "\n"};
         }},
        {[&] { connect(); }, [] { return std::vector<std::string>{"ses: state 6.0 -> 6.1\n"}; }},
        {[&] { answer(msg::helo_answer, helo_ok()); },
         [] {
             return std::vector<std::string>{"ses: msg 1\n", "received helo 1\n",
                                             "ses: state 7.0 -> 7.1\n"};
         }},
        {[&] {
             answer(msg::auth_answer, auth_ok());
             udp = s.udp();
         },
         [&] {
             return std::vector<std::string>{
                 "received auth 1\n", "ses: state 9.0 -> 9.1\n", "$ udp_sock() " + word(udp) + "\n",
                 "bound udp sock " + std::to_string(udp ? udp->fd() : -1) + " to 127.0.0.1\n"};
         }},
        {[&] { answer(msg::disc_answer, bytes(1, '\x01')); },
         [] { return std::vector<std::string>{"received h2_disc 1\n"}; }},
        {[&] { answer(msg::sync_answer, sync_ok(0x1B3004)); },
         [] { return std::vector<std::string>{"received sync 1, 001b3004:00000002\n"}; }},
        {[&] { s.on_server_ping(0x01020304, 0x0a000001, 4500); },
         [] { return std::vector<std::string>{"received h2_ping 01020304 from 10.0.0.1\n"}; }},
        {[&] { s.go_offline(); },
         [&] {
             return std::vector<std::string>{"ses: state 14.1 -> 1.0\n",
                                             "$ ~udp_sock() " + word(udp) + "\n"};
         }},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        steps[i].act();
        // Each expected line is searched for in the history on its own, so other log lines may
        // appear around it and the order within a step is not checked.
        std::string log = log_history();
        for (const auto& line : steps[i].lines())
            EXPECT_NE(log.find(line), std::string::npos) << "step " << i << ": " << line << log;
    }
}

// The session must stay in st_tap, with no sync sent, until the adapter reports that it is ready.
// Sending the sync is what on_tap_ready() triggers.
TEST_F(session_fx, adapter_that_is_not_ready_holds_the_sync) {
    tp.ready_at_once = false;
    cfg.id = 7;
    connect();
    answer(msg::helo_answer, helo_ok());
    answer(msg::auth_answer, auth_ok());
    answer(msg::disc_answer, bytes(1, '\x01'));
    EXPECT_EQ(s.state, st_tap);
    // Discards the login messages, so that the next check sees just what on_tap_ready() sent.
    sent();
    s.on_tap_ready();
    EXPECT_EQ(sent_types(), std::vector<uint8_t>{msg::sync});
    EXPECT_EQ(s.state, st_sync);
    s.on_tap_ready(); // a second report changes nothing
    EXPECT_TRUE(sent().empty());
}

TEST_F(session_fx, adapter_timeout_asks_the_listener) {
    // The start flag sets the wait: 30 s for 0 and 120 s for 1. The listener's answer decides the
    // outcome: true takes the session offline, false leaves it waiting in st_tap.
    struct {
        uint8_t start_flag;
        bool answer;
        uint64_t deadline_ms;
        uint32_t final_state;
    } cases[] = {
        {0, true, 30000, st_offline}, {0, false, 30000, st_tap}, {1, true, 120000, st_offline}};
    for (const auto& c : cases) {
        // Each row needs a session of its own because the start flag is passed before going
        // online. The session is declared after the objects it points to, so it is destroyed
        // before them.
        fake_settings lcfg;
        lcfg.id = 7;
        fake_tap ltap;
        ltap.ready_at_once = false;
        recording_cb lcb;
        test_session ls(lcfg, keys);
        lcb.api = &ls;
        lcb.tap_timeout_answer = c.answer;
        ls.set_tap(&ltap);
        ls.set_ses_cb(&lcb);
        ls.start(c.start_flag);
        ls.go_online();
        ls.link->ready();
        // Does for the local session what answer() does for the fixture's: puts the type byte in
        // front of the payload, frames and seals the message, and feeds it to the link.
        auto feed = [&](uint8_t type, const bytes& p) {
            bytes f = frame_from_message(msgb(type) + p);
            seal_plain_frame(f);
            ls.link->feed(f);
        };
        feed(msg::helo_answer, helo_ok());
        feed(msg::auth_answer, auth_ok());
        feed(msg::disc_answer, bytes(1, '\x01'));
        ASSERT_EQ(ls.state, st_tap);
        // One millisecond short of the deadline nothing may happen. In the 30 s rows the clock
        // then goes from 29,999 to 30,199 ms, which is past it.
        clk.advance(c.deadline_ms - 1);
        ls.tick();
        EXPECT_EQ(lcb.tap_timeouts, 0);
        clk.advance(200);
        ls.tick();
        EXPECT_EQ(lcb.tap_timeouts, 1);
        EXPECT_EQ(ls.state, c.final_state);
        clk.advance(200000); // the deadline fires once
        ls.tick();
        EXPECT_EQ(lcb.tap_timeouts, 1);
        // Detached while both objects are alive, so that tearing down the session can't call into
        // a listener that holds a pointer back to it.
        ls.set_ses_cb(nullptr);
    }
}

// One keepalive goes out for each full interval, and sending it leaves the state alone.
TEST_F(session_fx, keepalives_keep_the_session_logged_in) {
    log_in();
    for (int i = 0; i < 3; ++i) {
        clk.advance(keepalive_ms);
        s.tick();
        EXPECT_EQ(sent_types(), std::vector<uint8_t>{msg::keepalive});
        EXPECT_EQ(s.state, st_online);
    }
    // The interval counts from the last keepalive, so 200 ms short of the next one nothing is due.
    clk.advance(keepalive_ms - 200);
    s.tick();
    EXPECT_TRUE(sent().empty());
}

TEST_F(session_fx, rates_are_taken_under_the_tap_lock) {
    // The packet thread's rate limiters read the session's copy of RateTx/RateRx per packet.
    lock_watch wt(s.table_lock());
    cfg.rate_tx_ = 81920;
    cfg.rate_rx_ = 40960;
    std::vector<int> depths;
    // Runs at the moment the session reads a rate and notes how deep the tap lock is held then. A
    // depth of 0 would mean that the read happened without the lock.
    cfg.on_rate_read = [&] { depths.push_back(wt.depth); };
    log_in();
    // Without this check the loop below would pass on an empty list, that is, if the rates were
    // never read at all.
    ASSERT_FALSE(depths.empty());
    for (int d : depths)
        EXPECT_GT(d, 0);
    EXPECT_EQ(wt.depth, 0);
    // The hook captures locals of this test by reference while the settings belong to the fixture,
    // so it is removed before the test ends.
    cfg.on_rate_read = nullptr;
    s.go_offline();
}

TEST_F(session_fx, channel_keys_that_do_not_take_fail_the_link) {
    // The secure channel's extra keys must key the server association, or frames would go in clear.
    keys.sa_keys_take = false;
    // The handler is called directly, without a login. The key object refuses the keys, and that
    // must surface as err_local, not as the err_crypto used for a server signature that does not
    // verify.
    s.on_traffic_hash("digest", "keys");
    ASSERT_EQ(cb.errors.size(), 1u);
    EXPECT_EQ(cb.errors[0].kind, err_local);
}

TEST_F(session_fx, port_blocking_reaches_the_packet_thread_under_the_tap_lock) {
    lock_watch wt(s.table_lock());
    log_in();
    // Fetched after the login, and a reference, so the probe below reads the live value and not a
    // snapshot.
    const dg_options& o = session_test_access::tunnel_options(s);
    // The probe turns the watched option into text, so that lock_watch can notice a change in it
    // and tell whether the lock was held. arm() comes after the probe is set, so that there is
    // something to compare.
    wt.probe = [&o] { return std::to_string(o.block_ms_ports); };
    wt.arm();
    // Both directions are tried: switching on alone would not show that switching off also takes
    // the lock.
    for (bool on : {true, false}) {
        SCOPED_TRACE(on);
        cfg.block_ports = on;
        // The setting is merely stored in cfg; the session picks it up during tick() and passes it
        // to the packet thread's options.
        clk.advance(100);
        s.tick();
        EXPECT_EQ(o.block_ms_ports, on);
    }
    EXPECT_EQ(wt.unlocked_changes(), 0);
    // The probe refers to options owned by the tunnels, so it is cleared before going offline may
    // change or destroy them.
    wt.probe = nullptr;
    s.go_offline();
}

TEST_F(session_fx, going_offline_sends_one_logout_only_when_logged_in) {
    log_in();
    s.go_offline();
    // the link is closed right after the logout was written
    ASSERT_TRUE(s.link);
    bytes w = s.link->st().written;
    msg_reader r(w);
    // Two 32-bit words precede the message. The byte after them is its type, and reaching the end
    // right after it shows that the logout has no payload and that no second message follows.
    get_u32(r);
    get_u32(r);
    EXPECT_EQ(get_u8(r), msg::logout);
    EXPECT_TRUE(r.at_end());
    EXPECT_TRUE(s.link->st().closed);
    EXPECT_EQ(s.state, st_offline);
    EXPECT_FALSE(cfg.autologin);

    cfg.id = 3;
    connect();
    answer(msg::helo_answer, helo_ok());
    // Empties the link's written bytes, which hold the auth message by now. Whatever is found
    // there after go_offline() must have been written by it.
    sent();
    s.go_offline(); // in state 9: no logout
    EXPECT_TRUE(s.link->st().written.empty());
}

// One payload for error code 4 and whether it is a usable redirect. Exactly six bytes are: a
// 32-bit address and a 16-bit port.
struct redirect_case {
    const char* name;
    bytes data;
    bool redirects;
};

class session_redirect : public session_fx, public ::testing::WithParamInterface<redirect_case> {};

TEST_P(session_redirect, error_code_4_moves_the_connection) {
    const redirect_case& c = GetParam();
    connect();
    answer(msg::helo_answer, error_msg(4, c.data));
    if (c.redirects) {
        // The first attempt is the original connection and the second the redirect. A redirect
        // that is followed is invisible to the listener.
        ASSERT_EQ(s.attempts.size(), 2u);
        EXPECT_EQ(s.attempts[1].addr, 0x7f000002u);
        EXPECT_EQ(s.attempts[1].port, 4321);
        EXPECT_EQ(s.state, st_connecting);
        EXPECT_TRUE(cb.errors.empty());
    } else {
        EXPECT_EQ(s.attempts.size(), 1u);
        // A payload of the wrong size is neither followed nor ignored: it ends the connection
        // attempt with an error that is not retryable.
        ASSERT_EQ(cb.errors.size(), 1u);
        EXPECT_EQ(cb.errors[0].kind, err_malformed);
        EXPECT_EQ(cb.errors[0].retryable, 0);
        EXPECT_EQ(s.state, st_offline);
    }
}

bytes addr_port(size_t cut, const bytes& extra = {}) {
    bytes b;
    put_u32(b, 0x7f000002);
    put_u16(b, 4321);
    return b.substr(0, cut) + extra;
}

// The case names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(session, session_redirect,
                         ::testing::Values(redirect_case{"six", addr_port(6), true},
                                           redirect_case{"five", addr_port(5), false},
                                           redirect_case{"seven", addr_port(6, "x"), false},
                                           redirect_case{"none", bytes(), false}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(session_fx, redirects_are_followed_a_bounded_number_of_times) {
    connect();
    // Sends one redirect more than the limit. Were the limit 3, the first three would open
    // attempts 2 to 4 and the fourth would end the session, which gives limit + 1 attempts and a
    // single error.
    for (uint32_t i = 0; i <= max_redirects; ++i) {
        // A followed redirect connects over a new link, which has to come up before the next error
        // can be delivered on it.
        s.link->ready();
        answer(msg::error, error_msg(4, addr_port(6)));
    }
    EXPECT_EQ(s.attempts.size(), size_t(max_redirects) + 1);
    EXPECT_EQ(s.state, st_offline);
    ASSERT_EQ(cb.errors.size(), 1u);
}

TEST_F(session_fx, delay_code_in_greeting_waits_the_servers_delay) {
    cfg.autologin = true;
    // With autologin and this flag set the session retries by itself, so the server's delay is
    // scheduled instead of being shown to the listener.
    s.auto_flag = 1;
    connect();
    bytes delay;
    put_u32(delay, 7000);
    answer(msg::helo_answer, error_msg(236, delay));
    EXPECT_EQ(s.state, st_waiting);
    ASSERT_TRUE(s.next_attempt());
    // The delay is taken as milliseconds from now: still waiting at 6,999, and at 7,199 tick()
    // starts the second attempt.
    EXPECT_EQ(*s.next_attempt(), clk.now_ms() + 7000);
    EXPECT_TRUE(cb.errors.empty());
    clk.advance(6999);
    s.tick();
    EXPECT_EQ(s.state, st_waiting);
    clk.advance(200);
    s.tick();
    EXPECT_EQ(s.attempts.size(), 2u); // went online again
}

// The same code without the automatic flag is reported to the listener. It is marked retryable,
// unlike a malformed answer, and this listener does not ask for a retry, so the session ends
// offline.
TEST_F(session_fx, delay_code_by_hand_offers_a_reconnect_then_goes_offline) {
    connect();
    answer(msg::helo_answer, error_msg(236));
    ASSERT_EQ(cb.errors.size(), 1u);
    EXPECT_EQ(cb.errors[0].kind, err_code);
    EXPECT_EQ(cb.errors[0].code, 236u);
    EXPECT_EQ(cb.errors[0].retryable, 1);
    EXPECT_EQ(s.state, st_offline);
}

// Identity 0 sends the client through enrolment and any other through authentication, so the two
// rows cover both places where a server signature is checked.
struct bad_sig_case {
    const char* name;
    uint32_t identity;
};
class session_bad_sig : public session_fx, public ::testing::WithParamInterface<bad_sig_case> {};

TEST_P(session_bad_sig, server_signature_that_fails_is_fatal) {
    cfg.id = GetParam().identity;
    connect();
    answer(msg::helo_answer, helo_ok());
    // The signature has the right form but covers the client's order of nonces and DH values. It
    // would pass if the client checked the server against the hash it signs itself.
    bytes wrong = "srv:" + login_hash_native("client-nonce", server_nonce, "client-dh",
                                             server_dh); // HashI, not HashR
    if (cfg.id == 0)
        answer(msg::enrl_answer, enrl_ok(0x05010009, wrong));
    else
        answer(msg::auth_answer, auth_ok(wrong));
    ASSERT_EQ(cb.errors.size(), 1u);
    EXPECT_EQ(cb.errors[0].kind, err_crypto);
    EXPECT_EQ(cb.errors[0].retryable, 0);
    EXPECT_EQ(s.state, st_offline);
    EXPECT_EQ(cfg.id, GetParam().identity); // an unverified enrolment is not kept
}

INSTANTIATE_TEST_SUITE_P(session, session_bad_sig,
                         ::testing::Values(bad_sig_case{"enrl", 0}, bad_sig_case{"auth", 5}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(session_fx, link_lost_when_logged_in_reconnects_after_a_random_minute) {
    log_in();
    // The automatic flag is off, so the wait that follows comes from having been logged in and not
    // from an automatic login.
    EXPECT_EQ(s.auto_flag, 0);
    s.link->peer_close();
    EXPECT_EQ(s.state, st_waiting);
    EXPECT_TRUE(cb.errors.empty());
    ASSERT_TRUE(s.next_attempt());
    uint64_t wait = *s.next_attempt() - clk.now_ms();
    // The wait is a whole number of seconds from 60 to 119. The remainder check rules out a value
    // such as 60,500 ms.
    EXPECT_GE(wait, 60000u);
    EXPECT_LE(wait, 119000u);
    EXPECT_EQ(wait % 1000, 0u);
    clk.advance(wait - 1);
    s.tick();
    EXPECT_EQ(s.state, st_waiting);
    clk.advance(100);
    s.tick();
    EXPECT_EQ(s.state, st_connecting);
    EXPECT_EQ(s.attempts.size(), 2u);
}

TEST_F(session_fx, reconnect_waits_at_least_half_a_second) {
    // A requested wait of 0 is raised to 500 ms. The call also counts the reconnect and turns on
    // the automatic flag.
    s.reconnect(0);
    EXPECT_EQ(*s.next_attempt() - clk.now_ms(), 500u);
    EXPECT_EQ(s.reconnect_count(), 1u);
    EXPECT_EQ(s.auto_flag, 1);
}

// A failed connect walks the modes the mask allows before anything reaches the listener.
TEST_F(session_fx, failed_connects_fall_through_the_io_modes) {
    // The mask is a set of mode bits. The mode that worked last is tried first, then the remaining
    // allowed ones in ascending order: mask 7 with last 2 gives 2, 1, 4.
    struct {
        uint32_t mask, last;
        bool proxy_auto;
        std::vector<uint32_t> want;
    } cases[] = {
        {7, 0, false, {1, 2, 4}}, {3, 0, false, {1, 2}},
        {7, 2, false, {2, 1, 4}}, {6, 0, false, {2, 4}},
        {4, 4, false, {4}},       {5, 0, true, {1, 4}}, // the proxy that discovery found
        {0, 0, false, {1}},                             // nothing allowed: native anyway
    };
    for (const auto& c : cases) {
        fake_settings lcfg;
        lcfg.mask = c.mask;
        lcfg.last = c.last;
        lcfg.pauto = c.proxy_auto;
        lcfg.proxy = "127.0.0.1";
        recording_cb lcb;
        test_session ls(lcfg, keys);
        // Supplies the proxy environment from the test, so that the outcome does not depend on the
        // machine it runs on.
        ls.set_proxy_sources([] {
            proxy_sources src;
            src.env["http_proxy"] = "127.0.0.1:3128";
            return src;
        });
        lcb.api = &ls;
        ls.set_ses_cb(&lcb);
        ls.secure_channel = true;
        ls.go_online();
        std::vector<uint32_t> modes;
        // Five turns are more than the three modes need, so a session that never reports an error
        // can't keep the loop going.
        for (int i = 0; i < 5 && lcb.errors.empty(); ++i) {
            while (ls.state == st_proxy_detect) // the discovery reports on loop 0
                fdl_wait(10, 0);
            if (ls.state != st_connecting || !ls.link)
                break;
            modes.push_back(ls.io_mode);
            // Failing the link makes the session move to the next allowed mode. The listener's
            // error list stays empty until no mode is left, which ends the loop.
            ls.link->error("hmm", 111);
        }
        std::vector<uint32_t> tried;
        for (auto& a : ls.attempts)
            tried.push_back(a.mode);
        EXPECT_EQ(tried, c.want) << "mask " << c.mask << " last " << c.last;
        // The whole walk yields one error, however many modes were tried, and it is retryable.
        ASSERT_EQ(lcb.errors.size(), 1u) << "mask " << c.mask << " last " << c.last;
        EXPECT_EQ(lcb.errors[0].kind, err_link);
        EXPECT_EQ(lcb.errors[0].retryable, 1);
        EXPECT_EQ(ls.state, st_offline);
        ls.set_ses_cb(nullptr);
    }
}

// With SrvProxyAuto the proxy of mode 4 comes from the system proxy discovery: what it finds is
// kept in the configuration and looked up; nothing found is a link error.
TEST_F(session_fx, proxy_mode_waits_for_the_discovery) {
    struct {
        const char* name;
        std::map<std::string, std::string> env;
        bytes want_lookup;
        uint16_t want_port;
    } cases[] = {
        {"environment proxy", {{"https_proxy", "http://proxy.test:3128"}}, "proxy.test", 3128},
        {"nothing found", {}, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_settings lcfg;
        lcfg.mask = 4;
        lcfg.pauto = true;
        recording_cb lcb;
        test_session ls(lcfg, keys);
        // The callback owns a copy of the environment, so it does not depend on how long the row
        // stays alive.
        ls.set_proxy_sources([env = c.env] {
            proxy_sources src;
            src.env = env;
            return src;
        });
        lcb.api = &ls;
        ls.set_ses_cb(&lcb);
        ls.secure_channel = true;
        ls.go_online();
        EXPECT_TRUE(ls.lookups.empty()) << "nothing is looked up before the discovery reports";
        while (ls.state == st_proxy_detect)
            fdl_wait(10, 0);
        // The discovery's result is stored in both rows. Finding nothing must also set the value,
        // with port 0, so that it can be told from a discovery that never reported.
        ASSERT_TRUE(lcfg.discovered.has_value());
        EXPECT_EQ(*lcfg.discovered, c.want_lookup);
        EXPECT_EQ(lcfg.discovered_port, c.want_port);
        if (c.want_port) {
            EXPECT_EQ(ls.state, st_connecting); // the fake look-up answers at once
            ASSERT_EQ(ls.attempts.size(), 1u);
            EXPECT_EQ(ls.attempts[0].mode, io_proxy);
            ASSERT_EQ(ls.lookups.size(), 1u);
            EXPECT_EQ(ls.lookups[0], c.want_lookup);
            EXPECT_TRUE(lcb.errors.empty());
        } else {
            EXPECT_TRUE(ls.lookups.empty());
            ASSERT_EQ(lcb.errors.size(), 1u);
            EXPECT_EQ(lcb.errors[0].kind, err_link);
        }
        ls.set_ses_cb(nullptr);
    }
}

// The link is up but the server never answers the greeting. One millisecond before the limit the
// session still waits; 100 ms later it reports a link error and goes offline.
TEST_F(session_fx, login_deadline_fails_the_link) {
    cfg.id = 7;
    connect();
    EXPECT_EQ(s.state, st_helo);
    clk.advance(login_timeout_ms - 1);
    s.tick();
    EXPECT_EQ(s.state, st_helo);
    clk.advance(100);
    s.tick();
    ASSERT_EQ(cb.errors.size(), 1u);
    EXPECT_EQ(cb.errors[0].kind, err_link);
    EXPECT_EQ(s.state, st_offline);
}

// A secret in clear before the HELO answer is somebody on the path choosing the key the client
// would sign with; it must not be used.
TEST_F(session_fx, secret_before_the_server_proved_itself_is_dropped) {
    cfg.id = 7;
    connect();
    bytes secret;
    put_blob(secret, "attacker-psk");
    answer(msg::secret, secret);
    answer(msg::helo_answer, helo_ok());
    answer(msg::secret, secret); // keyed but not yet verified
    EXPECT_TRUE(s.psk().empty());
    // Nothing was taken from the link since connect(), so the greeting is still in this list and
    // the auth message is the last entry.
    auto m = sent();
    ASSERT_EQ(m.back().type, msg::auth);
    msg_reader r(m.back().payload);
    get_u32(r);
    EXPECT_EQ(get_u8(r), 1); // signed with the key, not with the secret
}

TEST_F(session_fx, secret_from_the_logged_in_server_is_used_at_the_next_login) {
    cfg.id = 7;
    log_in();
    bytes secret;
    put_blob(secret, "shared");
    answer(msg::secret, secret);
    EXPECT_EQ(s.psk(), "shared");
    // The peer closes the link, so the session reconnects by itself. The random wait is at most
    // 119 s, so advancing 120 s is enough whatever value was drawn.
    s.link->peer_close();
    clk.advance(120000);
    s.tick();
    s.link->ready();
    answer(msg::helo_answer, helo_ok());
    auto m = sent();
    ASSERT_EQ(m.back().type, msg::auth);
    msg_reader r(m.back().payload);
    get_u32(r);
    // Method 2 means that the login is proved with the shared secret, and method 1 with the
    // client's key.
    EXPECT_EQ(get_u8(r), 2);
    bytes hash_i = login_hash_native("client-nonce", server_nonce, "client-dh", server_dh);
    // The HMAC is keyed with the secret and taken over the same hash the client would otherwise
    // sign.
    EXPECT_EQ(get_blob(r), login_hmac("shared", hash_i));

    // The server refuses the secret: the client signs with its key instead, once.
    answer(msg::auth_answer, bytes(1, '\x07'));
    // The refusal leads to a second auth message on the same link and no error. The secret is
    // dropped at that point, so the session can't fall back to it and repeat the exchange.
    m = sent();
    ASSERT_EQ(m.size(), 1u);
    msg_reader r2(m[0].payload);
    get_u32(r2);
    EXPECT_EQ(get_u8(r2), 1);
    EXPECT_TRUE(s.psk().empty());
    EXPECT_TRUE(cb.errors.empty());
}

// The secret survives going offline, so the second login uses it and the server must prove
// knowledge of it too.
TEST_F(session_fx, psk_login_verifies_the_servers_hmac) {
    cfg.id = 7;
    log_in();
    bytes secret;
    put_blob(secret, "shared");
    answer(msg::secret, secret);
    s.go_offline();
    connect();
    answer(msg::helo_answer, helo_ok());
    // The server's side of the hash puts its own nonce and DH value first. Using the client's
    // order here would make the HMAC fail.
    bytes hash_r = login_hash_native(server_nonce, "client-nonce", server_dh, "client-dh");
    answer(msg::auth_answer, auth_ok(login_hmac("shared", hash_r)));
    EXPECT_EQ(s.state, st_disc);
    EXPECT_TRUE(cb.errors.empty());
}

// An HMAC that differs from the right one in its last bit, is a prefix of it or runs past it is
// refused, and the secret that did not verify is not used again.
TEST_F(session_fx, psk_login_refuses_an_hmac_that_is_nearly_right) {
    const bytes hash_r = login_hash_native(server_nonce, "client-nonce", server_dh, "client-dh");
    const bytes right = login_hmac("shared", hash_r);
    bytes last_bit = right;
    // Flips the lowest bit of the last byte, so a comparison that stops before the end would
    // accept it.
    last_bit.back() ^= 1;
    cfg.id = 7;
    // Each turn relies on the one before having cleared the secret: log_in() must sign with the
    // key again before a new secret can be delivered.
    for (const bytes& wrong : {last_bit, right.substr(0, right.size() - 1), right + "x"}) {
        cb.errors.clear();
        log_in(); // signed with the key: no secret yet
        bytes secret;
        put_blob(secret, "shared");
        answer(msg::secret, secret);
        ASSERT_EQ(s.psk(), "shared");
        s.go_offline();
        connect();
        answer(msg::helo_answer, helo_ok());
        answer(msg::auth_answer, auth_ok(wrong));
        ASSERT_EQ(cb.errors.size(), 1u) << wrong.size();
        EXPECT_EQ(cb.errors[0].kind, err_crypto);
        EXPECT_EQ(s.state, st_offline);
        EXPECT_TRUE(s.psk().empty());
    }
}

TEST_F(session_fx, malformed_answers_are_fatal) {
    struct {
        const char* name;
        uint8_t type;
        bytes payload;
    } cases[] = {
        {"helo short", msg::helo_answer, bytes(1, '\x01')},
        {"helo long", msg::helo_answer, bytes("\x01\x01x\x01y!", 6)},
        {"relay ack long", msg::relay_ack, bytes("\x01\x02", 2)},
        {"error empty", msg::error, bytes()},
    };
    for (const auto& c : cases) {
        // A malformed answer takes the session offline, so each row starts from a new one with its
        // own settings and listener.
        fake_settings lcfg;
        recording_cb lcb;
        test_session ls(lcfg, keys);
        lcb.api = &ls;
        ls.set_ses_cb(&lcb);
        ls.go_online();
        ls.link->ready();
        // These settings hold no identity, so the way to a verified server is the greeting
        // followed by an enrolment.
        if (c.type == msg::relay_ack) {
            // a relay acknowledgement is taken only from a server that proved itself
            bytes f = frame_from_message(msgb(msg::helo_answer) + helo_ok());
            seal_plain_frame(f);
            ls.link->feed(f);
            bytes e = frame_from_message(msgb(msg::enrl_answer) + enrl_ok(9));
            seal_plain_frame(e);
            ls.link->feed(e);
        }
        bytes f = frame_from_message(msgb(c.type) + c.payload);
        seal_plain_frame(f);
        ls.link->feed(f);
        ASSERT_EQ(lcb.errors.size(), 1u) << c.name;
        EXPECT_EQ(lcb.errors[0].kind, err_malformed) << c.name;
        EXPECT_EQ(ls.state, st_offline) << c.name;
        ls.set_ses_cb(nullptr);
    }
}

TEST_F(session_fx, messages_in_the_wrong_state_are_dropped) {
    cfg.id = 7;
    log_in();
    // Both answers are well formed but belong to steps that are over. Were the sync taken, the
    // flags would become 1 instead of staying 0x1B3004.
    answer(msg::helo_answer, helo_ok());
    answer(msg::sync_answer, sync_ok(1));
    answer(0);
    answer(54);
    answer(200);
    EXPECT_EQ(s.state, st_online);
    EXPECT_EQ(s.get_flags(), 0x1B3004u);
    EXPECT_TRUE(cb.errors.empty());
}

TEST_F(session_fx, disc_answer_128_repeats_the_udp_step_and_other_codes_fail) {
    cfg.id = 7;
    connect();
    answer(msg::helo_answer, helo_ok());
    answer(msg::auth_answer, auth_ok());
    sent();
    // 0x80 is 128, which asks the client to send its UDP step again. The state does not advance,
    // so the code 5 below is still read as an answer to that step.
    answer(msg::disc_answer, bytes(1, '\x80'));
    EXPECT_EQ(sent_types(), std::vector<uint8_t>{msg::disc});
    EXPECT_EQ(s.state, st_disc);
    answer(msg::disc_answer, bytes(1, '\x05'));
    ASSERT_EQ(cb.errors.size(), 1u);
    EXPECT_EQ(cb.errors[0].kind, err_code);
    EXPECT_EQ(cb.errors[0].code, 5u);
    EXPECT_EQ(s.state, st_offline);
}

TEST_F(session_fx, failed_disc_with_retries_reconnects_later) {
    cfg.id = 7;
    cfg.retry_disc = true;
    connect();
    answer(msg::helo_answer, helo_ok());
    answer(msg::auth_answer, auth_ok());
    // With retries enabled the count starts at 8. A failure code then costs one and leads to a
    // wait, where the test above gets an error and goes offline.
    EXPECT_EQ(s.disc_retries(), 8u);
    answer(msg::disc_answer, bytes(1, '\x05'));
    EXPECT_EQ(s.state, st_waiting);
    EXPECT_EQ(s.disc_retries(), 7u);
    EXPECT_TRUE(cb.errors.empty());
}

TEST_F(session_fx, results_reach_the_result_listener) {
    log_in(); // the status text went out at the login
    s.create_network("lab1", "pw");
    set_account_password(s, "old", "new");
    s.send_netop("lab1", 1);
    // Own-info answers are matched to requests in the order sent. The login's status text is first
    // in line, so its answer is used up here and the password change gets the later one, 0xeb or
    // 235.
    answer(msg::own_info_result, bytes(1, '\x01')); // the status text's: nobody asked
    answer(msg::create_result, bytes(1, '\x01'));
    // The first byte repeats the operation and the second is its result, so the listener receives
    // 3 and not 1.
    answer(msg::netop_answer, bytes{1, 3}); // op 1, refused
    answer(msg::own_info_result, bytes(1, '\xeb'));
    EXPECT_EQ(results.codes, (std::vector<uint8_t>{1, 3, 235}));
    s.join_network("lab2", "pw", 0);
    // The join was sent while the listener was installed, but removing the listener ends its claim
    // to the answer.
    s.set_result_cb(nullptr);
    answer(msg::join_result, bytes(1, '\x01')); // dropped by the built-in listener
    EXPECT_EQ(results.codes.size(), 3u);
}

// An answer goes to the listener that was installed when its request went out: never to one that
// came after it (a dialog opened after the one that asked), even at the same address.
TEST_F(session_fx, an_answer_reaches_only_the_listener_that_asked) {
    log_in();
    recording_results first, second;
    // The create goes out under the first listener and the join under whichever is installed after
    // the change. Their answers carry 15 and 20, so the codes show who received which.
    const struct {
        const char* what;
        std::function<void()> between; // after the create, before the join
        std::vector<uint8_t> first_gets, second_gets;
    } rows[] = {
        {"the first asker closes, the next one asks",
         [&] {
             s.set_result_cb(nullptr);
             s.set_result_cb(&second);
         },
         {},
         {20}},
        {"the next one takes over without a close", [&] { s.set_result_cb(&second); }, {}, {20}},
        {"a new listener at the address of the closed one",
         [&] {
             // Removing and reinstalling the same object counts as a new listener, although the
             // pointer is equal. It gets 20 for the join but not 15 for the create. Without the
             // removal in between, the last row, it keeps both.
             s.set_result_cb(nullptr);
             s.set_result_cb(&first);
         },
         {20},
         {}},
        {"the asker installs itself again", [&] { s.set_result_cb(&first); }, {15, 20}, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Both lists outlive the rows, so they are emptied before each one.
        first.codes.clear();
        second.codes.clear();
        s.set_result_cb(&first);
        s.create_network("lab1", "pw");
        r.between();
        s.join_network("lab2", "pw", 0);
        answer(msg::create_result, bytes(1, '\x0f'));
        answer(msg::join_result, bytes(1, '\x14'));
        EXPECT_EQ(first.codes, r.first_gets);
        EXPECT_EQ(second.codes, r.second_gets);
    }
}

// Answers to the engine's own requests and answers that no request waits for reach no listener;
// the requests of a link that ended are not answered on the next one.
TEST_F(session_fx, answers_nobody_asked_for_reach_no_listener) {
    log_in();
    s.set_own_bits();
    s.create_network("lab1", "pw");
    // Two own-info requests of the engine are outstanding here, and these two answers use them up
    // without reaching the listener.
    answer(msg::own_info_result, bytes(1, '\x01')); // the status text's, sent at the login
    answer(msg::own_info_result, bytes(1, '\x01')); // the bits'
    answer(msg::join_result, bytes(1, '\x01'));     // no join is out
    answer(msg::create_result, bytes(1, '\x0f'));
    EXPECT_EQ(results.codes, (std::vector<uint8_t>{15}));

    s.join_network("lab2", "pw", 0);
    // The join is still unanswered when the link ends. The answer on the next link must not be
    // matched to it, so the count stays at 1.
    s.go_offline();
    log_in();
    answer(msg::join_result, bytes(1, '\x01'));
    EXPECT_EQ(results.codes.size(), 1u);
}

// When the link ends, the installed listener hears that its answers will not come, but only when
// a request of its own was out.
TEST_F(session_fx, a_listener_hears_when_its_requests_can_no_longer_be_answered) {
    struct counting : result_cb {
        int lost = 0;
        void on_no_answer() override { ++lost; }
    };
    // In the last row neither listener is told: the first is no longer installed, and the second
    // has no request of its own outstanding.
    const struct {
        const char* what;
        bool ask;     // the first listener sends a join
        bool replace; // a second listener is installed before the link ends
        int first_lost, second_lost;
    } rows[] = {
        {"its join is out", true, false, 1, 0},
        {"nothing of its own is out", false, false, 0, 0},
        {"another listener took over", true, true, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        counting first, second;
        log_in();
        s.set_result_cb(&first);
        s.set_own_bits(); // the engine's own request: nobody's
        if (r.ask)
            s.join_network("lab2", "pw", 0);
        if (r.replace)
            s.set_result_cb(&second);
        s.go_offline();
        EXPECT_EQ(first.lost, r.first_lost);
        EXPECT_EQ(second.lost, r.second_lost);
        // The listeners are locals of the loop body, so the session must let go of them before
        // they are destroyed.
        s.set_result_cb(nullptr);
    }
}

// A request whose own write fails the link can no longer be answered either: its listener hears
// so, and the next link's answer of that kind goes to the request made on that link.
TEST_F(session_fx, a_request_that_fails_the_link_is_not_left_waiting) {
    struct counting : recording_results {
        int lost = 0;
        void on_no_answer() override { ++lost; }
    };
    const struct {
        const char* what;
        std::function<void()> ask;
        uint8_t answer_type;
    } rows[] = {
        {"create", [&] { s.create_network("lab1", "pw"); }, msg::create_result},
        {"join", [&] { s.join_network("lab2", "pw", 0); }, msg::join_result},
        {"netop", [&] { s.send_netop("lab1", 1); }, msg::netop_answer},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        counting first, second;
        log_in();
        s.set_result_cb(&first);
        // The next write on this link fails, so the request ends the link from within its own
        // call. The session is waiting to reconnect by the time ask() returns.
        s.link->st().write_error = 32; // EPIPE
        r.ask();
        EXPECT_EQ(s.state, st_waiting);
        // The listener must be told although the failure happened during its own request, so the
        // request has to be on record before the write is attempted.
        EXPECT_EQ(first.lost, 1);

        log_in();
        s.set_result_cb(&second);
        r.ask();
        // A netop answer starts with the operation, so it needs two bytes where the others have
        // one. Either way the result is 7.
        answer(r.answer_type, r.answer_type == msg::netop_answer ? bytes{1, 7} : bytes(1, '\x07'));
        EXPECT_EQ(second.codes, std::vector<uint8_t>{7});
        // If the failed request were still waiting, this answer would have been matched to it
        // instead of to the second listener's.
        EXPECT_TRUE(first.codes.empty());
        s.set_result_cb(nullptr);
        s.go_offline();
    }
}

TEST_F(session_fx, nothing_is_sent_before_the_link_is_up) {
    // No connection has been started yet, so sending has to be harmless without a link. The second
    // call covers a link that exists but is not up.
    s.send_to_server(msgb(msg::keepalive));
    s.go_online();
    s.send_to_server(msgb(msg::keepalive)); // 6.0
    EXPECT_TRUE(s.link->st().written.empty());
}

} // namespace
} // namespace tv::test

namespace tv::test {
namespace {

// Builds one entry of a ping request: address, first port, number of ports, TTL and the data to
// send. The caller puts the number of entries in front with put_count().
bytes preq_item(uint32_t addr, uint16_t port, uint16_t nports, uint8_t ttl, const bytes& data) {
    bytes b;
    put_u32(b, addr);
    put_u16(b, port);
    put_u16(b, nports);
    put_u8(b, ttl);
    put_blob(b, data);
    return b;
}

// Logs in before each test, so the UDP socket exists and messages sent by the login are out of the
// way of the probes.
class session_probe_fx : public session_fx {
protected:
    void SetUp() override {
        session_fx::SetUp();
        log_in();
    }
};

TEST_F(session_probe_fx, ping_request_sends_one_datagram_per_port) {
    uint16_t base = 0;
    // The receivers sit on consecutive ports, and base is set to the first of them.
    auto rx = udp_receivers(4, base);
    ASSERT_EQ(rx.size(), 4u);
    bytes p;
    put_count(p, 2);
    // Three ports starting at base reach receivers 0 to 2. The second entry names receiver 3 with
    // a port count of 0 and must send nothing there.
    p += preq_item(0x7f000001, base, 3, 7, "ping!");
    p += preq_item(0x7f000001, uint16_t(base + 3), 0, 0, "none");
    answer(msg::h2_preq, p);
    for (int i = 0; i < 3; ++i) {
        auto got = udp_receive_all(rx[i].get());
        ASSERT_EQ(got.size(), 1u) << i;
        EXPECT_EQ(got[0].data, "ping!");
        EXPECT_EQ(got[0].ttl, 7);
        // The datagrams must leave from the session's own UDP socket, not from one opened for the
        // probe.
        EXPECT_EQ(got[0].from_port, s.udp()->port());
    }
    EXPECT_TRUE(udp_receive_all(rx[3].get()).empty());
    EXPECT_TRUE(cb.errors.empty());
}

TEST_F(session_probe_fx, no_udp_sends_nothing_but_logs_every_ping) {
    uint16_t base = 0;
    auto rx = udp_receivers(1, base);
    ASSERT_EQ(rx.size(), 1u);
    // Set after the login, so the socket already exists and the setting has to be honoured when
    // the ping is about to be sent.
    cfg.noudp = true;
    bytes p;
    put_count(p, 1);
    p += preq_item(0x7f000001, base, 1, 0, "x");
    answer(msg::h2_preq, p);
    EXPECT_TRUE(udp_receive_all(rx[0].get()).empty());
    EXPECT_NE(log_history().find("would've sent ping to 127.0.0.1"), std::string::npos);
}

// The server chooses items times ports; one message cannot make the client send without bound.
TEST_F(session_probe_fx, ping_request_is_bounded) {
    uint16_t base = 0;
    auto rx = udp_receivers(1, base);
    ASSERT_EQ(rx.size(), 1u);
    bytes p;
    put_count(p, 300);
    for (int i = 0; i < 300; ++i)
        p += preq_item(0x7f000001, base, 1, 0, "x");
    answer(msg::h2_preq, p);
    // The 300 entries ask for one datagram each. What exceeds the limit is dropped without an
    // error, and the session stays online.
    EXPECT_EQ(udp_receive_all(rx[0].get()).size(), size_t(max_probe_datagrams));
    EXPECT_EQ(s.state, st_online);
}

TEST_F(session_probe_fx, echo_request_sends_76_zero_bytes_with_the_echo_id) {
    uint16_t base = 0;
    auto rx = udp_receivers(1, base);
    ASSERT_EQ(rx.size(), 1u);
    bytes p;
    put_count(p, 1);
    put_u32(p, 0x7f000001);
    put_u16(p, base);
    put_u32(p, 0xA1B2C3D4);
    // The entry ends in two 32-bit words. Both hold the same value here, so the test does not tell
    // which of them ends up in the datagram.
    put_u32(p, 0xA1B2C3D4);
    answer(msg::h5_ereq, p);
    auto got = udp_receive_all(rx[0].get());
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].data.size(), 76u);
    // The id is at offset 8 in big-endian order. Blanking those four bytes below lets one
    // comparison cover the other 72.
    EXPECT_EQ(load_be32(got[0].data.data() + 8), 0xA1B2C3D4u);
    bytes zeros = got[0].data;
    zeros.replace(8, 4, 4, '\0');
    EXPECT_EQ(zeros, bytes(76, '\0'));
}

TEST_F(session_probe_fx, echoes_that_never_came_back_do_not_crowd_out_new_ones) {
    uint16_t sink = 0;
    auto rx = udp_receivers(1, sink);
    ASSERT_EQ(rx.size(), 1u);
    // Builds a request with n entries for one port, with ids counting up from first_id so that
    // each probe can be told apart.
    auto ereq = [](uint32_t first_id, uint32_t n, uint16_t port) {
        bytes p;
        put_count(p, n);
        for (uint32_t i = 0; i < n; ++i) {
            put_u32(p, 0x7f000001);
            put_u16(p, port);
            put_u32(p, first_id + i);
            put_u32(p, first_id + i);
        }
        return p;
    };
    // A full message of probes whose echoes are lost (nothing answers at the sink).
    answer(msg::h5_ereq, ereq(1000, max_probe_datagrams, sink));
    EXPECT_EQ(udp_receive_all(rx[0].get()).size(), size_t(max_probe_datagrams));
    // A later probe to the client's own socket echoes straight back.
    answer(msg::h5_ereq, ereq(0xE0E0, 1, s.udp()->port()));
    // Clears earlier messages, so an echo result found below comes from this probe.
    sent();
    // The echo crosses two loops and may take several turns to arrive. The count bounds the wait,
    // and running out of turns ends in the failure after the loop.
    for (int i = 0; i < 50; ++i) {
        fdl_wait(1, 1); // loop 1 reads the echo
        s.tick();       // loop 0 answers it
        bool answered = false;
        for (auto& m : sent())
            if (m.type == msg::echo_result) {
                msg_reader r(m.payload);
                EXPECT_EQ(get_u32(r), 0xE0E0u);
                answered = true;
            }
        if (answered)
            return;
    }
    ADD_FAILURE() << "the echo was not reported to the server";
}

TEST_F(session_probe_fx, server_ping_is_answered_with_its_id_and_source) {
    // The id, source address and source port come back unchanged in the answer, ten bytes in all,
    // so the server can match it to its ping.
    s.on_server_ping(0x01020304, 0x0a000001, 4500);
    auto m = sent();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, msg::ping_answer);
    msg_reader r(m[0].payload);
    EXPECT_EQ(get_u32(r), 0x01020304u);
    EXPECT_EQ(get_u32(r), 0x0a000001u);
    EXPECT_EQ(get_u16(r), 4500);
    EXPECT_TRUE(r.at_end());
}

TEST_F(session_probe_fx, malformed_probe_lists_are_fatal) {
    bytes p;
    // The count promises two entries and one follows. A list that ends early must be reported as
    // malformed.
    put_count(p, 2);
    p += preq_item(0x7f000001, 9, 1, 0, "x"); // the second item is missing
    answer(msg::h2_preq, p);
    ASSERT_EQ(cb.errors.size(), 1u);
    EXPECT_EQ(cb.errors[0].kind, err_malformed);
}

} // namespace
} // namespace tv::test
