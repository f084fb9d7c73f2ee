// Inbound acceptance table and the small frame helpers of the mediation-server protocol.
#include "engine/protocol.h"

#include <array>

namespace tv {
namespace {

// The state condition a message type carries, tested by the switch in check_inbound. unknown comes
// first, so it is the zero value and the default of inbound_rule: a table slot that make_rules
// leaves unset refuses its type without an entry of its own.
enum class cond : uint8_t {
    unknown,  // not a type the client takes
    any,      // no state condition
    step,     // exactly the given state with sub-state 0 (the answer to the step under way)
    in_state, // the given state, either sub-state
    at_least, // the given state or any later one
};

// One slot of the table, indexed by message type. state is read only for step, in_state and
// at_least; rules with any leave it 0.
struct inbound_rule {
    cond c = cond::unknown;
    uint8_t state = 0;
    // Taken before the server has verified its signature on this link (login answers, the error
    // message and the no-op); everything else waits for a verified server.
    bool before_verified = false;
    const char* name = "?";
};

// The size is msg::last_inbound + 1 (53 + 1), so that the type byte indexes directly. The two must
// grow together, since check_inbound and inbound_name bound the index by last_inbound and not by
// the array size. Numbers without a line here, such as 4 and 8, stay unknown.
constexpr std::array<inbound_rule, 54> make_rules() {
    std::array<inbound_rule, 54> t{};
    t[msg::helo_answer] = {cond::step, st_helo, true, "helo"};
    t[msg::auth_answer] = {cond::step, st_auth, true, "auth"};
    t[msg::enrl_answer] = {cond::step, st_enrl, true, "enrl"};
    t[msg::sync_answer] = {cond::step, st_sync, false, "sync"};
    t[msg::create_result] = {cond::any, 0, false, "create result"};
    t[msg::change_result] = {cond::any, 0, false, "change result"};
    t[msg::join_result] = {cond::any, 0, false, "join result"};
    t[msg::own_info_result] = {cond::any, 0, false, "own info result"};
    t[msg::netop_answer] = {cond::any, 0, false, "netop"};
    t[msg::noop] = {cond::any, 0, true, "noop"};
    t[msg::error] = {cond::any, 0, true, "error"};
    // at_least compares the numeric values of the states, so this rule depends on their order in
    // session_state.
    t[msg::network] = {cond::at_least, st_sync, false, "network"};
    t[msg::leave] = {cond::at_least, st_sync, false, "leave"};
    t[msg::system_message] = {cond::in_state, st_online, false, "system message"};
    t[msg::disc_answer] = {cond::in_state, st_disc, false, "disc"};
    t[msg::h2_preq] = {cond::any, 0, false, "h2_preq"};
    t[msg::h2_peer] = {cond::any, 0, false, "h2_peer"};
    t[msg::peer_info] = {cond::any, 0, false, "peer info"};
    t[msg::query_answer] = {cond::any, 0, false, "query answer"};
    t[msg::secret] = {cond::any, 0, false, "secret"};
    t[msg::h5_ereq] = {cond::any, 0, false, "h5_ereq"};
    t[msg::status] = {cond::at_least, st_sync, false, "status"};
    t[msg::relay_ack] = {cond::any, 0, false, "relay ack"};
    t[msg::relayed_payload] = {cond::any, 0, false, "relayed payload"};
    t[msg::peer_reset] = {cond::any, 0, false, "peer reset"};
    t[msg::h15_peer] = {cond::any, 0, false, "h15_peer"};
    t[msg::h15_create] = {cond::any, 0, false, "h15_create"};
    t[msg::h15_connect] = {cond::any, 0, false, "h15_connect"};
    t[msg::h15_accept] = {cond::any, 0, false, "h15_accept"};
    t[msg::h15_close] = {cond::any, 0, false, "h15_close"};
    t[msg::h15_ereq] = {cond::any, 0, false, "h15_ereq"};
    return t;
}

constexpr auto rules = make_rules();

} // namespace

// Unknown types are sorted out first and give ignored whatever the state; a known type that fails
// a gate or its state condition gives bad_state. For example, auth_answer in st_auth with
// sub-state 0 is accepted on a keyed link before the server is verified, but gives bad_state with
// sub-state 1 or on an unkeyed link.
inbound_verdict check_inbound(uint8_t type, uint32_t state, uint8_t substate, link_trust trust) {
    if (type == 0 || type > msg::last_inbound)
        return inbound_verdict::ignored;
    const inbound_rule& r = rules[type];
    if (r.c == cond::unknown)
        return inbound_verdict::ignored;
    // This gate is narrower than before_verified: noop, auth_answer and enrl_answer carry that
    // flag and are still refused until the link is keyed.
    if (!trust.keyed && type != msg::helo_answer && type != msg::error)
        return inbound_verdict::bad_state;
    if (!trust.server_verified && !r.before_verified)
        return inbound_verdict::bad_state;
    bool ok = false;
    switch (r.c) {
    case cond::any:
        ok = true;
        break;
    case cond::step:
        ok = state == r.state && substate == 0;
        break;
    case cond::in_state:
        ok = state == r.state;
        break;
    case cond::at_least:
        ok = state >= r.state;
        break;
    // Not reached, as unknown returned above; it keeps the switch complete over cond.
    case cond::unknown:
        break;
    }
    return ok ? inbound_verdict::accept : inbound_verdict::bad_state;
}

const char* inbound_name(uint8_t type) {
    return type <= msg::last_inbound ? rules[type].name : "?";
}

// The length leaves out its own four bytes: a one-byte message behind the 8-byte header makes 9
// bytes, and 5 is stored. The frame must hold at least four bytes, or the subtraction wraps.
void seal_plain_frame(bytes& frame) {
    store_be32(frame.data(), static_cast<uint32_t>(frame.size() - 4));
}

// The header stays zero here; the length is right only once seal_plain_frame has run on the
// finished frame.
bytes frame_from_message(std::string_view message) {
    bytes f(frame_header_bytes, '\0');
    f.append(message);
    return f;
}

void expect_end(const msg_reader& r) {
    if (!r.at_end())
        throw parser::err{};
}

redirect_target parse_redirect(msg_reader r) {
    redirect_target t;
    get_u32(r, t.addr);
    get_u16(r, t.port);
    expect_end(r);
    return t;
}

// The value is matched whole, not bit by bit: a combination such as 3 yields "?!!".
const char* io_mode_name(uint32_t mode) {
    switch (mode) {
    case io_native:
        return "native";
    case io_ssl:
        return "ssl";
    case io_proxy:
        return "proxy";
    default:
        return "?!!";
    }
}

} // namespace tv
