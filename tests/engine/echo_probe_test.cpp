// UDP echo probes and server pings: a returning echo is matched by the id it carries, whether the
// server put the probe's echo id or its probe id there, and message 35 always names the probe id;
// against the test mediation server a ping that follows the login answer at once is answered.
#include "engine/datagram.h"
#include "engine/login_keys.h"
#include "engine/udp_sock.h"
#include "tests/engine/session_fixture.h"
#include "tests/mediator/mediator.h"
#include "tests/support/run_loop.h"
#include "tests/support/udp_probe.h"
#include "transport/rsa.h"

#include <gtest/gtest.h>

#include <optional>

namespace tv::test {
namespace {

class echo_fx : public session_fx {
protected:
    void SetUp() override {
        session_fx::SetUp();
        log_in();
    }
    void probe(uint16_t port, uint32_t echo_id, uint32_t probe_id) {
        bytes p;
        put_count(p, 1);
        put_u32(p, 0x7f000001);
        put_u16(p, port);
        put_u32(p, echo_id);
        put_u32(p, probe_id);
        answer(msg::h5_ereq, p);
    }
    // An echo datagram carrying id, as the server's reflector would send it back.
    void echo_back(uint32_t id) {
        bytes d(12, '\0');
        store_be32(d.data() + 8, id);
        int err = 0;
        ASSERT_EQ(s.udp()->send_to(0x7f000001, s.udp()->port(), d, 0, err), 12);
    }
    // The id of the first message 35 the client sends, reading the echo and answering it.
    std::optional<uint32_t> reported() {
        for (int i = 0; i < 100; ++i) {
            fdl_wait(1, 1); // loop 1 reads the echo
            s.tick();       // loop 0 answers it
            for (auto& m : sent())
                if (m.type == msg::echo_result) {
                    msg_reader r(m.payload);
                    uint32_t id = get_u32(r);
                    get_u32(r);
                    EXPECT_TRUE(r.at_end());
                    return id;
                }
        }
        return std::nullopt;
    }
};

TEST_F(echo_fx, an_echo_is_matched_on_either_id_and_reported_by_its_probe_id) {
    uint16_t sink = 0;
    auto rx = udp_receivers(1, sink);
    ASSERT_EQ(rx.size(), 1u);
    const struct {
        const char* what;
        uint32_t echo_id, probe_id, carried;
    } rows[] = {
        {"the echo id comes back", 0x1111, 0x2222, 0x1111},
        {"the probe id comes back", 0x3333, 0x4444, 0x4444},
        {"both ids the same", 0x5555, 0x5555, 0x5555},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The probe goes to a sink that does not answer; the echo is made here.
        probe(sink, row.echo_id, row.probe_id);
        auto got = udp_receive_all(rx[0].get());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(load_be32(got[0].data.data() + 8), row.echo_id);
        echo_back(row.carried);
        EXPECT_EQ(reported(), row.probe_id);
    }
}

// One client against the test mediation server, which sends an echo probe and a UDP ping right
// after the DISC answer, a moment after the login answer. The session's clock stands still, so
// nothing waits for its periodic work.
TEST(probe_mediator, ping_and_echo_right_after_login_are_answered) {
    fdl_init();
    test_clock clk;
    med::mediator m;
    ASSERT_TRUE(m.start());
    m.with_knobs([](med::knobs& k) { k.probe_after_disc = true; });
    m.start_thread();
    rsa_public_key server, pub;
    rsa_private_key priv;
    {
        count_form_scope two_byte(false);
        const bytes record = m.key_file_record();
        msg_reader r(record);
        get_rsa_public(r, server);
    }
    ASSERT_TRUE(rsa_generate(1024, 65537, pub, priv));
    dh_group group;
    rsa_login_keys keys(server, pub, priv, group);
    fake_settings cfg;
    cfg.host = "127.0.0.1";
    cfg.port = m.tcp_endpoint().port;
    fake_tap tp;
    recording_cb cb;
    session s(cfg, keys);
    s.set_tap(&tp);
    cb.api = &s;
    s.set_ses_cb(&cb);
    s.start(0);
    s.go_online();
    auto answered = [&] {
        auto ls = m.links();
        return !ls.empty() && !ls.back().ping_answers.empty() && !ls.back().echo_results.empty();
    };
    const bool ok = run_until([&] {
        fdl_wait(0, 1);
        return answered();
    });
    EXPECT_TRUE(ok) << "the ping or the echo went unanswered";
    if (ok) {
        auto l = m.links().back();
        ASSERT_EQ(l.probes.size(), 1u);
        ASSERT_NE(l.probes[0].echo_id, l.probes[0].probe_id);
        EXPECT_EQ(l.echo_results[0].first, l.probes[0].probe_id);
        EXPECT_EQ(l.ping_answers.size(), 1u);
        // The enrolment gave the client its address, and a peer's first datagram to it may come
        // as early as the server's ping: the packet thread knows it already, with no slow tick.
        EXPECT_NE(cfg.id, 0u);
        EXPECT_EQ(s.path_options().own_addr, cfg.id);
    }
    s.go_offline();
    s.set_ses_cb(nullptr);
    m.stop();
}

} // namespace
} // namespace tv::test
