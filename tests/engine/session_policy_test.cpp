// Error classification, IO-mode order, reconnect delays and the TLS host pattern.
#include "engine/protocol.h"
#include "engine/session_policy.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

// Checks the session's decisions about errors, modes, delays and host names by calling the policy
// functions directly, with no session or socket running. Larger input sets are tables whose
// failure messages name the case. The mode picker keeps its progress in the caller's variables, so
// those tests must pass the same ones from call to call.
struct class_case {
    uint32_t kind, code, state;
    error_class want;
};

// The kind alone does not settle a case: code 2 can be retried while a name is being resolved but
// is fatal in st_disc.
TEST(session_policy, classifies_errors) {
    const class_case cases[] = {
        {err_code, 4, st_helo, error_class::redirect},
        {err_code, 4, st_online, error_class::redirect},
        {err_code, 236, st_helo, error_class::delayed_retry},
        {err_code, 236, st_auth, error_class::fatal}, // a delay code outside the greeting
        {err_link, 0, st_online, error_class::retryable},
        {err_link, 111, st_connecting, error_class::retryable},
        {err_code, 2, st_resolve_server, error_class::retryable},
        {err_code, 2, st_resolve_proxy, error_class::retryable},
        {err_code, 2, st_disc, error_class::fatal},
        {err_local, 0, st_connecting, error_class::fatal},
        {err_proxy_auth, 0, st_connecting, error_class::fatal},
        {err_malformed, 0, st_online, error_class::fatal},
        {err_crypto, 0, st_auth, error_class::fatal},
        {err_udp, 0, st_upnp, error_class::fatal},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_error(c.kind, c.code, c.state), c.want)
            << c.kind << "," << c.code << " in " << c.state;
}

// Picks until nothing is left; returns the order.
std::vector<uint32_t> order(uint32_t mask, uint32_t last) {
    std::vector<uint32_t> out;
    // The picker itself marks modes in tried. With mask 7 and last 2 it gives 2, then 1, then
    // skips 2 and gives 4.
    uint32_t tried = 0, current = 0;
    // The bound ends the loop even if the picker never returns 0; the overlong list then fails the
    // comparison.
    for (int i = 0; i < 8; ++i) {
        io_pick p = pick_io_mode(mask, last, tried, current);
        if (p.mode == 0)
            break;
        out.push_back(p.mode);
        current = p.mode;
    }
    return out;
}

TEST(session_policy, io_modes_fall_through_in_order) {
    struct {
        uint32_t mask, last;
        std::vector<uint32_t> want;
    } cases[] = {
        {7, 0, {1, 2, 4}}, {5, 0, {1, 4}},    {6, 0, {2, 4}}, {4, 0, {4}},
        {0, 0, {}},        {7, 2, {2, 1, 4}}, // the mode that worked last time first, then the rest
                                              // in order
        {7, 4, {4, 1, 2}}, {1, 2, {1}},       // a remembered mode that the mask no longer allows is
                                              // dropped
        {7, 3, {1, 2, 4}},                    // a damaged remembered value is not a mode
    };
    for (const auto& c : cases)
        EXPECT_EQ(order(c.mask, c.last), c.want) << "mask " << c.mask << " last " << c.last;
}

TEST(session_policy, remembered_mode_is_cleared_after_its_one_try) {
    uint32_t last = 2, tried = 0;
    io_pick a = pick_io_mode(7, last, tried, 0);
    EXPECT_EQ(a.mode, 2u);
    EXPECT_FALSE(a.cleared_last);
    // The first pick leaves last alone, so a caller that stops there keeps the remembered mode.
    // Asking again with that mode as current clears it.
    EXPECT_EQ(last, 2u);
    io_pick b = pick_io_mode(7, last, tried, a.mode);
    EXPECT_TRUE(b.cleared_last);
    EXPECT_EQ(last, 0u);
    EXPECT_EQ(b.mode, 1u);
}

// Ordinary values have a floor of 500 and ignore the second argument. 0xFFFFFFFF is a marker, not
// a duration: the second argument modulo 60 then picks 60 to 119 seconds.
TEST(session_policy, reconnect_delays) {
    EXPECT_EQ(reconnect_delay_ms(0, 12345), 500u);
    EXPECT_EQ(reconnect_delay_ms(499, 0), 500u);
    EXPECT_EQ(reconnect_delay_ms(500, 0), 500u);
    EXPECT_EQ(reconnect_delay_ms(7000, 0), 7000u);
    EXPECT_EQ(reconnect_delay_ms(0xFFFFFFFFu, 0), 60000u);
    EXPECT_EQ(reconnect_delay_ms(0xFFFFFFFFu, 59), 119000u);
    EXPECT_EQ(reconnect_delay_ms(0xFFFFFFFFu, 60), 60000u);
    // The remainder here is 15, so the delay is 75000.
    EXPECT_EQ(reconnect_delay_ms(0xFFFFFFFFu, 0xFFFFFFFFu), (0xFFFFFFFFu % 60 + 60) * 1000u);
}

// A pattern needs exactly one plain int field. %s, %n, %ld or a second field would not match the
// single int passed, and %% is literal text.
TEST(session_policy, host_pattern_is_never_a_free_format) {
    struct {
        const char* pattern;
        int n;
        const char* want; // null = refused
    } cases[] = {
        {"ssl-%02d.example.net", 7, "ssl-07.example.net"},
        {"ssl-%02d.example.net", 31, "ssl-31.example.net"},
        {"ssl-%d.x", 3, "ssl-3.x"},
        {"a%%b-%u", 5, "a%b-5"},
        {"ssl-%s.example.net", 1, nullptr},
        {"ssl-%n.example.net", 1, nullptr},
        {"%d-%d", 1, nullptr},
        {"plain.example.net", 1, nullptr},
        {"ssl-%", 1, nullptr},
        {"ssl-%999999999d", 1, nullptr},
        {"%02ld", 1, nullptr},
    };
    for (const auto& c : cases) {
        auto got = format_host_pattern(c.pattern, c.n);
        // A null want must not reach the string comparison, so refusals take their own branch.
        if (c.want)
            EXPECT_EQ(got.value_or("<refused>"), c.want) << c.pattern;
        else
            EXPECT_FALSE(got.has_value()) << c.pattern;
    }
}

} // namespace
} // namespace tv
