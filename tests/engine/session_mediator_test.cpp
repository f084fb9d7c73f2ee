// The session against the test mediation server over loopback: enrolment, login, keepalives,
// logout, and the server's error knobs (redirect, delay, bad signature, secrets, link loss).
#include "engine/login_keys.h"
#include "engine/session.h"
#include "engine/udp_sock.h"
#include "tests/engine/client_keys.h"
#include "tests/engine/session_fixture.h"
#include "tests/mediator/mediator.h"
#include "tests/support/run_loop.h"
#include "transport/rsa.h"
#include "transport/sa.h"

#include <gtest/gtest.h>

namespace tv::test {
namespace {

// Drives one real session against a mediator that runs in its own thread on 127.0.0.1. Because the
// answers arrive from that thread, tests wait for a condition with reach(), run_until() or
// med.wait_until() before they look at the result. The session's timers follow the test clock,
// which moves only when a test advances it. A server knob has to be set before the login step it
// should affect. make_session() swaps in a new session but keeps the settings, keys and server,
// which is how a test acts out a restarted client.
class mediator_fx : public ::testing::Test {
protected:
    void SetUp() override {
        fdl_init();
        ASSERT_TRUE(med.start());
        med.start_thread();
        ck = std::make_unique<client_keys>(med.key_file_record());
        cfg.host = "127.0.0.1";
        // The port is read back from the running server, so this has to follow start().
        cfg.port = med.tcp_endpoint().port;
        make_session();
    }
    void TearDown() override {
        // Null when SetUp stopped early, for example because the server did not start.
        if (s) {
            s->go_offline();
            s->set_ses_cb(nullptr);
        }
        med.stop();
    }
    void make_session() {
        // The old session is destroyed only after its successor is built; detached here, it can no
        // longer report into cb.
        if (s)
            s->set_ses_cb(nullptr);
        s = std::make_unique<session>(cfg, *ck->keys);
        s->set_tap(&tp);
        // Also clears old errors, which would otherwise end the next reach() at once.
        cb = recording_cb{};
        cb.api = s.get();
        s->set_ses_cb(&cb);
        s->start(0); // the timer; AutoLogin is off unless a test sets it
    }
    bool reach(uint32_t st) {
        // A recorded error ends the wait early, so a failed login shows without running into the
        // time limit. The state is compared again afterwards, since the wait may have ended on the
        // error.
        return run_until([&] { return s->state == st || !cb.errors.empty(); }) && s->state == st;
    }
    med::link_info last_link() {
        auto ls = med.links();
        // A copy of the newest link as it is now, or a default one when there is none; call again
        // to see later changes.
        return ls.empty() ? med::link_info{} : ls.back();
    }

    test_clock clk; // the session's timers run on it; the mediator works in real time
    med::mediator med;
    std::unique_ptr<client_keys> ck;
    fake_settings cfg;
    fake_tap tp;
    recording_cb cb;
    std::unique_ptr<session> s;
};

TEST_F(mediator_fx, new_client_enrols_then_logs_in_with_its_key) {
    s->go_online();
    ASSERT_TRUE(reach(st_online));
    uint32_t id = cfg.id;
    ASSERT_NE(id, 0u);
    EXPECT_EQ(last_link().login, med::link_info::method::enrol);
    EXPECT_EQ(last_link().identity, id);
    EXPECT_EQ(last_link().sync_bits, cfg.bits_ | 0x130000u);
    EXPECT_EQ(last_link().disc.port, s->udp()->port());

    s->go_offline();
    // The server learns of the logout in its own thread, so the test waits until it has recorded
    // it before starting the second login.
    ASSERT_TRUE(med.wait_until(
        [&](const auto& ls, const auto&) { return !ls.empty() && ls.back().logged_out; }, 10000));

    // The new session finds the identity that enrolment left in cfg, and so logs in with its key
    // instead of enrolling again.
    make_session();
    s->go_online();
    ASSERT_TRUE(reach(st_online));
    EXPECT_EQ(cfg.id, id);
    EXPECT_EQ(last_link().login, med::link_info::method::rsa);
    EXPECT_TRUE(cb.errors.empty());
}

TEST_F(mediator_fx, logged_in_session_stays_across_keepalives) {
    s->go_online();
    ASSERT_TRUE(reach(st_online));
    uint32_t before = last_link().keepalives;
    for (int i = 1; i <= 3; ++i) {
        clk.advance(keepalive_ms);
        s->tick();
        ASSERT_TRUE(med.wait_until(
            [&](const auto& ls, const auto&) {
                // Counts from the value before the loop, one keepalive per interval: with before
                // at 2, the third round waits for 5.
                return !ls.empty() && ls.back().keepalives == before + i;
            },
            10000));
        // Whatever the answer sets off has happened once nothing is on its way.
        ASSERT_TRUE(run_until_settled(cfg.port, [&] { return med.links_quiet(); }));
        EXPECT_EQ(s->state, st_online);
    }
    EXPECT_TRUE(last_link().violations.empty());
}

TEST_F(mediator_fx, redirect_reconnects_to_the_other_server) {
    med::mediator other;
    med::mediator::options o;
    o.key_record = med.private_key_record(); // the same deployment key
    ASSERT_TRUE(other.start(o));
    other.start_thread();
    // Set before going online, since it applies to the next HELO the first server receives.
    med.redirect_next_helo(other.tcp_endpoint());
    s->go_online();
    ASSERT_TRUE(reach(st_online));
    EXPECT_EQ(s->server_port(), other.tcp_endpoint().port);
    EXPECT_EQ(other.links().size(), 1u);
    other.stop();
}

TEST_F(mediator_fx, error_knobs) {
    struct {
        const char* name;
        std::function<void(med::mediator&)> knob;
        uint32_t kind, code;
    } cases[] = {
        {"short redirect",
         [](med::mediator& m) {
             m.redirect_next_helo_short({0x7f000001, 9});
         },
         err_malformed, 0},
        {"bad signature",
         [](med::mediator& m) { m.with_knobs([](med::knobs& k) { k.corrupt_signatures = 1; }); },
         err_crypto, 0},
        {"enrolment refused",
         [](med::mediator& m) {
             m.with_knobs([](med::knobs& k) { k.enrol.push_back({9, {}, false}); });
         },
         err_code, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Forces every case to start as a new client; the refusal in the last one can only happen
        // during enrolment.
        cfg.id = 0;
        c.knob(med);
        // Starts with an empty error list, so errors[0] below belongs to this case.
        make_session();
        s->go_online();
        ASSERT_TRUE(run_until([&] { return !cb.errors.empty(); }));
        EXPECT_EQ(cb.errors[0].kind, c.kind);
        EXPECT_EQ(cb.errors[0].code, c.code);
        EXPECT_EQ(cb.errors[0].retryable, 0);
        EXPECT_EQ(s->state, st_offline);
        EXPECT_EQ(cfg.id, 0u);
    }
}

TEST_F(mediator_fx, delay_code_waits_the_servers_delay) {
    // Nothing calls go_online() here: with this set, the start(0) in make_session() begins the
    // login, so both the setting and the delay must come first.
    cfg.autologin = true;
    med.delay_next_helo(7000);
    make_session();
    ASSERT_TRUE(reach(st_waiting));
    ASSERT_TRUE(s->next_attempt());
    // Exact equality holds because the test clock stands still while the real exchange takes
    // place.
    EXPECT_EQ(*s->next_attempt(), clk.now_ms() + 7000);
    clk.advance(7000);
    ASSERT_TRUE(reach(st_online));
}

TEST_F(mediator_fx, link_lost_when_logged_in_reconnects_on_the_clock) {
    s->go_online();
    ASSERT_TRUE(reach(st_online));
    med.drop_links(cfg.id);
    ASSERT_TRUE(reach(st_waiting));
    // The wait is random, so only its range is checked, and the drawn value is kept to advance the
    // clock by exactly that much.
    uint64_t wait = *s->next_attempt() - clk.now_ms();
    EXPECT_GE(wait, 60000u);
    EXPECT_LE(wait, 119000u);
    // Real time passes in these rounds but the test clock does not, so no attempt may start.
    run_rounds(10);
    EXPECT_EQ(s->state, st_waiting);
    clk.advance(wait);
    ASSERT_TRUE(reach(st_online));
    EXPECT_EQ(last_link().login, med::link_info::method::rsa);
    EXPECT_TRUE(cb.errors.empty());
}

// An on-path secret in clear before the HELO answer must not become the login key.
TEST_F(mediator_fx, secret_before_the_greeting_is_ignored) {
    s->go_online();
    // This first login enrols, so that the later one has an identity and could use either a key or
    // a secret.
    ASSERT_TRUE(reach(st_online));
    s->go_offline();
    med.with_knobs([](med::knobs& k) { k.secret_before_helo = "attacker"; });
    make_session();
    s->go_online();
    ASSERT_TRUE(reach(st_online));
    EXPECT_TRUE(s->psk().empty());
    EXPECT_EQ(last_link().login, med::link_info::method::rsa);
    EXPECT_TRUE(last_link().psk_refusals.empty()); // the client never tried the planted secret
}

TEST_F(mediator_fx, secret_after_login_is_used_at_the_next_login) {
    med.with_knobs([](med::knobs& k) { k.secret_after_login = "shared-secret"; });
    s->go_online();
    ASSERT_TRUE(reach(st_online));
    // The secret comes in a message of its own after login, so being online does not yet mean it
    // has arrived.
    ASSERT_TRUE(run_until([&] { return !s->psk().empty(); }));
    // The server will not hand out a secret again, so the next login has to use the one the
    // session kept across the lost link.
    med.with_knobs([](med::knobs& k) { k.secret_after_login.clear(); });
    med.drop_links(cfg.id);
    ASSERT_TRUE(reach(st_waiting));
    // Longer than the longest random wait of 119000 ms, so the attempt is due whatever value was
    // drawn.
    clk.advance(120000);
    ASSERT_TRUE(reach(st_online));
    EXPECT_EQ(last_link().login, med::link_info::method::psk);
}

} // namespace
} // namespace tv::test
