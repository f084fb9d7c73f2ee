// The session's port mapping: made in the UPnP step before DISC, reported in DISC's flags, and
// removed when the session goes offline.
#include "tests/engine/session_fixture.h"
#include "tests/support/run_loop.h"
#include "tests/support/upnp_gateway.h"
#include "foundation/text.h"

#include <string>
#include <vector>

namespace tv::test {
namespace {

using test::fake_gateway;

// Records what the session asks of the port-mapping client; the test answers the request.
struct fake_mapper : port_mapper {
    std::vector<std::string> calls;
    bool init_ok = true;
    uint32_t init_addr = 0;
    upnp_req* pending = nullptr;
    upnp_req last; // a copy of the last submitted request's fields
    bool init(uint32_t a) override {
        calls.push_back("init");
        init_addr = a;
        return init_ok;
    }
    void term(uint32_t ms) override { calls.push_back("term " + std::to_string(ms)); }
    void submit(upnp_req* r) override {
        calls.push_back("submit");
        pending = r;
        last.add = r->add;
        last.tcp = r->tcp;
        last.ext_port = r->ext_port;
        last.int_addr = r->int_addr;
        last.int_port = r->int_port;
    }
    void clear() override { calls.push_back("clear"); }
    void cancel(upnp_req* r) override {
        calls.push_back("cancel");
        if (pending == r)
            pending = nullptr;
    }
    void answer(int code) {
        ASSERT_NE(pending, nullptr);
        std::exchange(pending, nullptr)->on_done(code);
    }
};

struct session_upnp_fx : session_fx {
    fake_mapper mapper;
    void SetUp() override {
        session_fx::SetUp();
        s.set_port_mapper(&mapper);
        cfg.upnp_ = true;
        cfg.id = 7;
    }
    // Connects and logs in up to the UPnP step.
    void to_upnp_step() {
        connect();
        answer(msg::helo_answer, helo_ok());
        answer(msg::auth_answer, auth_ok());
    }
    // The flags word of the one DISC sent since the last look; ~0 when none was sent.
    uint32_t disc_flags() {
        auto m = sent();
        for (auto& x : m)
            if (x.type == msg::disc) {
                msg_reader r(x.payload);
                get_u32(r);
                get_u16(r);
                get_u32(r);
                get_u16(r);
                return get_u32(r);
            }
        return ~0u;
    }
    void finish_login() {
        answer(msg::disc_answer, bytes(1, '\x01'));
        answer(msg::sync_answer, sync_ok(0x1B3004));
        ASSERT_EQ(s.state, st_online);
    }
};

TEST_F(session_upnp_fx, the_udp_port_is_mapped_before_disc_and_removed_at_logout) {
    to_upnp_step();
    EXPECT_EQ(s.state, st_upnp) << "DISC waits for the mapping";
    EXPECT_EQ(s.substate, 0);
    ASSERT_NE(s.udp(), nullptr);
    EXPECT_EQ(mapper.calls, (std::vector<std::string>{"init", "submit"}));
    EXPECT_EQ(mapper.init_addr, 0x7f000001u) << "the server link's local address";
    EXPECT_TRUE(mapper.last.add);
    EXPECT_FALSE(mapper.last.tcp);
    EXPECT_EQ(mapper.last.ext_port, s.udp()->port());
    EXPECT_EQ(mapper.last.int_port, s.udp()->port());
    EXPECT_EQ(mapper.last.int_addr, s.udp()->local_addr());
    EXPECT_EQ(disc_flags(), ~0u);

    mapper.answer(upnp_ok);
    EXPECT_EQ(disc_flags(), 2u | 4u) << "initialised and mapped";
    EXPECT_EQ(s.state, st_disc);
    EXPECT_TRUE(s.upnp_mapped());
    finish_login();

    s.go_offline();
    EXPECT_EQ(mapper.calls.back(), "clear");
    EXPECT_FALSE(s.upnp_mapped());
    EXPECT_TRUE(s.upnp_initialised());
    sent();

    // The next login maps the new socket's port again, without a second init.
    mapper.calls.clear();
    to_upnp_step();
    EXPECT_EQ(mapper.calls, std::vector<std::string>{"submit"});
    mapper.answer(upnp_ok);
    EXPECT_EQ(disc_flags(), 6u);
}

TEST_F(session_upnp_fx, a_failed_mapping_still_sends_disc) {
    for (int code : {upnp_refused, upnp_http_failed, upnp_no_connection, upnp_timed_out}) {
        to_upnp_step();
        mapper.answer(code);
        EXPECT_EQ(disc_flags(), 2u) << code << ": initialised, nothing mapped";
        EXPECT_EQ(s.state, st_disc) << code;
        s.go_offline();
        sent();
    }
}

TEST_F(session_upnp_fx, no_gateway_client_sends_disc_at_once) {
    mapper.init_ok = false;
    to_upnp_step();
    EXPECT_EQ(mapper.calls, std::vector<std::string>{"init"});
    EXPECT_EQ(disc_flags(), 0u);
    EXPECT_EQ(s.state, st_disc);
    s.go_offline();
    EXPECT_EQ(mapper.calls, std::vector<std::string>{"init"}) << "nothing to remove";
}

TEST_F(session_upnp_fx, disc_answer_128_does_not_map_twice) {
    to_upnp_step();
    mapper.answer(upnp_ok);
    sent();
    answer(msg::disc_answer, bytes(1, '\x80'));
    EXPECT_EQ(mapper.calls, (std::vector<std::string>{"init", "submit"}));
    EXPECT_EQ(disc_flags(), 6u);
}

TEST_F(session_upnp_fx, upnp_switched_off_ends_the_client) {
    to_upnp_step();
    mapper.answer(upnp_ok);
    finish_login();
    cfg.upnp_ = false;
    s.go_offline();
    EXPECT_EQ(mapper.calls.back(), "term 750");
    EXPECT_FALSE(s.upnp_initialised());
    mapper.calls.clear();
    to_upnp_step();
    EXPECT_TRUE(mapper.calls.empty());
    EXPECT_EQ(disc_flags(), 0u);

    // Switched off between two UPnP steps (a DISC answer of 128): ended in the step.
    s.go_offline();
    cfg.upnp_ = true;
    to_upnp_step();
    mapper.answer(upnp_ok);
    sent();
    cfg.upnp_ = false;
    answer(msg::disc_answer, bytes(1, '\x80'));
    EXPECT_EQ(mapper.calls.back(), "term 750");
    EXPECT_EQ(disc_flags(), 0u) << "ending the client removed the mapping";
}

TEST_F(session_upnp_fx, going_offline_while_the_mapping_is_pending_cancels_it) {
    to_upnp_step();
    upnp_req* req = mapper.pending;
    ASSERT_NE(req, nullptr);
    s.go_offline();
    EXPECT_EQ(mapper.calls, (std::vector<std::string>{"init", "submit", "cancel", "clear"}));
    // A completion outside the UPnP step changes nothing.
    req->on_done(upnp_ok);
    EXPECT_FALSE(s.upnp_mapped());
    EXPECT_EQ(disc_flags(), ~0u);
    EXPECT_EQ(s.state, st_offline);
}

// The real client against a scripted gateway on loopback: the mapping of the session's own UDP
// port is made before DISC and deleted when the session logs out.
TEST_F(session_upnp_fx, a_real_gateway_sees_the_mapping_made_and_deleted) {
    fake_gateway gw;
    ASSERT_TRUE(gw.ok());
    gw.ssdp_replies = {gw.answer(gw.location())};
    gw.start();
    upnp u;
    u.set_search_target(0x7f000001, gw.ssdp_port());
    s.set_port_mapper(&u);
    auto actions = [&] {
        auto g = gw.lock();
        return gw.actions;
    };
    to_upnp_step();
    ASSERT_TRUE(run_until([&] { return s.state == st_disc; }));
    const std::string port = std::to_string(s.udp()->port());
    EXPECT_EQ(disc_flags(), 6u);
    EXPECT_EQ(actions(), std::vector<std::string>{"add UDP " + port});
    {
        auto g = gw.lock();
        ASSERT_EQ(gw.requests.size(), 2u);
        EXPECT_NE(gw.requests[1].find("<NewInternalClient>" + ip_to_str(s.udp()->local_addr()) +
                                      "</NewInternalClient><NewInternalPort>" + port + "<"),
                  std::string::npos);
    }
    finish_login();
    s.go_offline();
    ASSERT_TRUE(run_until([&] { return actions().size() == 2; }));
    EXPECT_EQ(actions()[1], "del UDP " + port);
    u.term(0);
    s.set_port_mapper(&upnp_instance());
}

} // namespace
} // namespace tv::test
