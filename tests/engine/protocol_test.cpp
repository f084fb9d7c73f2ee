// Inbound acceptance of server messages: unknown types, state conditions and the login gates.
#include "engine/protocol.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

constexpr link_trust trusted{true, true};

struct accept_case {
    uint8_t type;
    uint32_t state;
    uint8_t sub;
    inbound_verdict want;
};

class inbound_table : public ::testing::TestWithParam<accept_case> {};

TEST_P(inbound_table, follows_the_state_conditions) {
    const accept_case& c = GetParam();
    EXPECT_EQ(check_inbound(c.type, c.state, c.sub, trusted), c.want)
        << "type " << int(c.type) << " in " << c.state << "." << int(c.sub);
}

using v = inbound_verdict;
INSTANTIATE_TEST_SUITE_P(
    protocol, inbound_table,
    ::testing::Values(
        // unknown or out-of-range types are ignored in every state
        accept_case{0, st_online, 1, v::ignored}, accept_case{54, st_online, 1, v::ignored},
        accept_case{255, st_helo, 0, v::ignored}, accept_case{4, st_online, 1, v::ignored},
        accept_case{8, st_online, 1, v::ignored}, accept_case{12, st_online, 1, v::ignored},
        accept_case{13, st_online, 1, v::ignored}, accept_case{15, st_online, 1, v::ignored},
        accept_case{41, st_online, 1, v::ignored},
        // answers are taken only in their own step, sub-state 0
        accept_case{msg::helo_answer, st_helo, 0, v::accept},
        accept_case{msg::helo_answer, st_helo, 1, v::bad_state},
        accept_case{msg::helo_answer, st_enrl, 0, v::bad_state},
        accept_case{msg::enrl_answer, st_enrl, 0, v::accept},
        accept_case{msg::enrl_answer, st_auth, 0, v::bad_state},
        accept_case{msg::auth_answer, st_auth, 0, v::accept},
        accept_case{msg::auth_answer, st_auth, 1, v::bad_state},
        accept_case{msg::sync_answer, st_sync, 0, v::accept},
        accept_case{msg::sync_answer, st_online, 1, v::bad_state},
        // DISC answer in state 11, either sub-state
        accept_case{msg::disc_answer, st_disc, 0, v::accept},
        accept_case{msg::disc_answer, st_disc, 1, v::accept},
        accept_case{msg::disc_answer, st_tap, 0, v::bad_state},
        // network-table messages from SYNC on; system messages only when logged in
        accept_case{msg::network, st_sync, 0, v::accept},
        accept_case{msg::network, st_tap, 1, v::bad_state},
        accept_case{msg::status, st_online, 1, v::accept},
        accept_case{msg::leave, st_disc, 1, v::bad_state},
        accept_case{msg::system_message, st_online, 0, v::accept},
        accept_case{msg::system_message, st_sync, 1, v::bad_state},
        // no state condition
        accept_case{msg::noop, st_disc, 0, v::accept},
        accept_case{msg::error, st_helo, 0, v::accept},
        accept_case{msg::secret, st_online, 1, v::accept},
        accept_case{msg::h15_ereq, st_upnp, 0, v::accept}));

// Before the native link is keyed, a message in clear could come from anybody on the path: only the
// HELO answer and the error message may be taken.
TEST(protocol, unkeyed_link_takes_only_helo_answer_and_error) {
    link_trust clear{false, false};
    for (int t = 1; t <= msg::last_inbound; ++t) {
        inbound_verdict got = check_inbound(uint8_t(t), st_helo, 0, clear);
        if (t == msg::helo_answer || t == msg::error)
            EXPECT_EQ(got, inbound_verdict::accept) << t;
        else
            EXPECT_NE(got, inbound_verdict::accept) << t;
    }
}

// A secret (or anything else that acts on the session) before the server has proved itself with
// its signature would let an impostor choose the key the client signs with.
TEST(protocol, unverified_server_cannot_act_on_the_session) {
    link_trust keyed_only{true, false};
    EXPECT_EQ(check_inbound(msg::secret, st_auth, 0, keyed_only), inbound_verdict::bad_state);
    EXPECT_EQ(check_inbound(msg::secret, st_helo, 0, keyed_only), inbound_verdict::bad_state);
    EXPECT_EQ(check_inbound(msg::h2_preq, st_auth, 0, keyed_only), inbound_verdict::bad_state);
    EXPECT_EQ(check_inbound(msg::relayed_payload, st_enrl, 0, keyed_only),
              inbound_verdict::bad_state);
    EXPECT_EQ(check_inbound(msg::auth_answer, st_auth, 0, keyed_only), inbound_verdict::accept);
    EXPECT_EQ(check_inbound(msg::enrl_answer, st_enrl, 0, keyed_only), inbound_verdict::accept);
    EXPECT_EQ(check_inbound(msg::error, st_auth, 0, keyed_only), inbound_verdict::accept);
    EXPECT_EQ(check_inbound(msg::secret, st_online, 1, trusted), inbound_verdict::accept);
}

TEST(protocol, redirect_needs_exactly_address_and_port) {
    bytes six;
    put_u32(six, 0x7f000001);
    put_u16(six, 4242);
    redirect_target t = parse_redirect(msg_reader(six));
    EXPECT_EQ(t.addr, 0x7f000001u);
    EXPECT_EQ(t.port, 4242);
    EXPECT_THROW(parse_redirect(msg_reader(std::string_view(six).substr(0, 5))), parser::err);
    EXPECT_THROW(parse_redirect(msg_reader(six + "x")), parser::err);
}

TEST(protocol, plain_frame_length_counts_after_the_field) {
    bytes f = frame_from_message(std::string("\x0f", 1));
    seal_plain_frame(f);
    ASSERT_EQ(f.size(), 9u);
    EXPECT_EQ(load_be32(f.data()), 5u);
    EXPECT_EQ(load_be32(f.data() + 4), 0u);
    EXPECT_EQ(uint8_t(f[8]), msg::keepalive);
}

} // namespace
} // namespace tv
