// Engine start and end: the adapter calls for each DriverFlags case, the failed starts, the core
// thread and the named objects left behind.
#include "shell/engine_host.h"

#include "engine/tap.h"
#include "foundation/config.h"
#include "foundation/fdl.h"
#include "shell/shell_state.h"
#include "shell/ui_host.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tv::test {
namespace {

using calls = std::vector<std::string>;

// Gives eight lowercase digits padded with zeros, so 0x05010203 reads "05010203" in a trace and 0
// reads "00000000".
std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

// An adapter that writes every call into the shared trace.
struct trace_tap : tap {
    // Held by reference, so the log must outlive the adapter. It does here: the log belongs to the
    // fixture, while the hosts are locals of the tests.
    calls& log;
    bool enable_ok = true, open_ok = true;
    trace_tap(calls& l) : log(l) {}
    // The expected lists contain no "deleted", so they also check that the adapter still exists
    // when TervaneTerm, or a failed TervaneInit, returns.
    ~trace_tap() override { log.push_back("deleted"); }
    // The call is logged before the scripted result is returned, so a failing enable still shows
    // in the trace.
    bool enable() override {
        log.push_back("enable");
        return enable_ok;
    }
    bool disable() override {
        log.push_back("disable");
        return true;
    }
    bool open() override {
        log.push_back("open");
        return open_ok;
    }
    void close() override { log.push_back("close"); }
    // Overrides that write nothing, like this one, stay out of the trace; a call to them cannot
    // upset an expected list.
    bool is_ready() override { return true; }
    void set_mode(uint32_t m) override { log.push_back("set_mode " + std::to_string(m)); }
    // The first two values are written in hex and the last in decimal, as in "set_address 05010203
    // 05000001 8".
    void set_address(uint32_t o, uint32_t s, uint32_t p) override {
        log.push_back("set_address " + hex(o) + " " + hex(s) + " " + std::to_string(p));
    }
    void add_l3_peer(uint32_t, peer*) override {}
    void remove_l3_peers(uint32_t) override {}
    void write_ip4(uint8_t, const uint8_t*, size_t, bool) override {}
    void write_ipx(uint8_t, const uint8_t*, size_t) override {}
    bool address_ready() override { return true; }
    void set_media_connected(bool c) override { log.push_back(c ? "connected" : "disconnected"); }
    void openup() override { log.push_back("openup"); }
    void peer_mac(const uint8_t*, uint8_t*) override {}
    void queue_size(uint32_t n) override { log.push_back("queue_size " + std::to_string(n)); }
    bool bind_protocols(bool) override { return false; }
    void set_l3_attr(uint32_t d, uint32_t g) override {
        log.push_back("set_l3_attr " + hex(d) + " " + hex(g));
    }
};

// Writes to the same log as the adapter, which lets one list check the order between window and
// adapter calls, such as the splash closing before an error message appears.
struct trace_ui : ui_host {
    calls& log;
    trace_ui(calls& l) : log(l) {}
    void start_splash() override { log.push_back("splash"); }
    void stop_splash() override { log.push_back("splash closed"); }
    // Only the id is kept, so the expected lists do not depend on the message text or the flag.
    void show_message(const char* id, const std::string&, bool) override {
        log.push_back(std::string("message ") + id);
    }
    bool load_ui_texts(const std::string&) override { return true; }
    void run_main_window(ShellState&) override {}
    void restore_main_window() override {}
};

class engine_host_fx : public ::testing::Test {
protected:
    void SetUp() override {
        fdl_init();
        cfg.tap_queue_size = 64;
    }

    // Builds the host; every collaborator writes into `log`.
    std::unique_ptr<engine_host> make(bool enable_ok = true, bool open_ok = true) {
        auto h = std::make_unique<engine_host>(st, cfg, cfg, &ui);
        // The two results are captured by value because the factory runs inside TervaneInit, after
        // make has returned and its parameters are gone.
        h->make_tap = [this, enable_ok, open_ok](bool dummy) {
            log.push_back(dummy ? "null tap" : "device tap");
            auto* t = new trace_tap(log);
            t->enable_ok = enable_ok;
            t->open_ok = open_ok;
            return t;
        };
        // Records whether the core thread exists at the moment of the call, which makes a session
        // started too early show up as "(no core)".
        h->start_session = [this](uint8_t flag) {
            // The engine's loop already runs when the session registers its sockets.
            log.push_back(std::string("start ") + std::to_string(flag) +
                          (st.core.joinable() ? " (core running)" : " (no core)"));
        };
        h->go_offline = [this] {
            log.push_back("go_offline");
            cfg.auto_login = false; // as a logout does
        };
        h->save_config = [this] { log.push_back("save"); };
        // The wait is written down instead of slept, so the case with "sleep 1000" costs no time.
        h->sleep_ms = [this](uint32_t ms) { log.push_back("sleep " + std::to_string(ms)); };
        return h;
    }

    // Declared first, so it is built before the other members and destroyed after them.
    temp_root root;
    config cfg;
    ShellState st;
    calls log;
    trace_ui ui{log};
};

TEST_F(engine_host_fx, start_and_end_for_each_driver_flags_case) {
    struct flags_case {
        uint32_t flags;
        calls term; // the adapter calls at the end, after the core thread is joined
    };
    // With bit 0 clear the adapter is reported disconnected, opened up and closed; with it set,
    // closed and disabled. Value 4 has bit 0 clear and bit 2 set, which adds the address reset and
    // the wait between "disconnected" and "openup".
    const flags_case cases[] = {
        {0, {"disconnected", "openup", "close"}},
        {1, {"close", "disable"}},
        {4, {"disconnected", "set_address 00000000 05000001 8", "sleep 1000", "openup", "close"}},
        {5, {"close", "disable"}}, // bit 2 counts only while bit 0 is clear
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        log.clear();
        // The state and config are shared by all passes, and the previous end left run false, so
        // it must be set again before the next start.
        st.run.store(true);
        cfg.driver_flags = c.flags;
        cfg.identity = 0x05010203;
        // Each pair must come out as one set_l3_attr call, after "connected" and before the
        // session starts.
        cfg.alias_to_peer = {{0x0A000001, 0x05010204}, {0x0A000002, 0x05010205}};
        cfg.auto_login = true;
        auto h = make();
        ASSERT_TRUE(h->TervaneInit(false));
        EXPECT_TRUE(named_lock::held_by_anyone(obj_ready));
        // The same list holds for all four flag values: in these cases the flags change only how
        // the engine ends.
        calls start = {"device tap",
                       "set_mode 2",
                       "set_address 05010203 05000001 8",
                       "enable",
                       "open",
                       "queue_size 64",
                       "connected",
                       "set_l3_attr 0a000001 05010204",
                       "set_l3_attr 0a000002 05010205",
                       "start 0 (core running)"};
        EXPECT_EQ(log, start);
        // Drops the start calls so that the end is compared alone.
        log.clear();
        h->TervaneTerm();
        calls term = {"go_offline", "save"};
        term.insert(term.end(), c.term.begin(), c.term.end());
        EXPECT_EQ(log, term);
        EXPECT_FALSE(st.core.joinable());
        EXPECT_FALSE(st.run.load());
        EXPECT_TRUE(cfg.auto_login); // the logout at the end keeps the user's choice
        EXPECT_FALSE(named_lock::held_by_anyone(obj_ready));
    }
}

TEST_F(engine_host_fx, no_identity_sets_no_address_and_dummy_tap_uses_the_null_adapter) {
    cfg.identity = 0;
    cfg.dummy_tap = true;
    auto h = make();
    ASSERT_TRUE(h->TervaneInit(false));
    // Stops the test before the two lines below could index past the end of a short log.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "null tap");
    // "enable" directly after the factory call shows that neither set_mode nor set_address came
    // between them.
    EXPECT_EQ(log[1], "enable");
    h->TervaneTerm();
}

// The presence override's saved text is the status kept at the end.
TEST_F(engine_host_fx, the_end_puts_back_the_status_saved_before_the_override) {
    cfg.status = "away (auto)";
    cfg.presence_override = 1;
    cfg.away_saved_status = "at my desk";
    auto h = make();
    ASSERT_TRUE(h->TervaneInit(false));
    h->TervaneTerm();
    EXPECT_EQ(cfg.status, "at my desk");
}

// A failed TervaneInit runs the end steps itself: its expected list goes on through "go_offline",
// "save" and the adapter calls that match the flags, without TervaneTerm being called.
TEST_F(engine_host_fx, failed_starts_end_cleanly_without_a_core_thread) {
    struct fail_case {
        const char* what;
        uint32_t flags;
        bool enable_ok, open_ok, with_gui;
        bool started;
        calls log;
    };
    // Bit 0 decides whether a failed enable is fatal: with flags 1 the start stops there, with
    // flags 0 it goes on to "open" and succeeds. A failed open ends the start in both cases that
    // try it. The splash and the message appear only in rows with with_gui true.
    const fail_case cases[] = {
        {"enable fails while it must work",
         1,
         false,
         true,
         true,
         false,
         {"splash", "device tap", "enable", "splash closed", "message IDS_E_NIC_ENABLE",
          "go_offline", "save", "close", "disable"}},
        {"enable fails while it need not",
         0,
         false,
         true,
         false,
         true,
         {"device tap", "enable", "open", "queue_size 64", "connected", "start 0 (core running)"}},
        {"open fails",
         0,
         true,
         false,
         true,
         false,
         {"splash", "device tap", "enable", "open", "splash closed", "message IDS_E_NIC_START",
          "go_offline", "save", "disconnected", "openup", "close"}},
        {"open fails in service mode",
         5,
         true,
         false,
         false,
         false,
         {"device tap", "enable", "open", "go_offline", "save", "close", "disable"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        st.run.store(true);
        // Without an identity the lists need no set_mode or set_address lines, which keeps them to
        // the steps that can fail.
        cfg.identity = 0;
        cfg.driver_flags = c.flags;
        cfg.no_splash = 0;
        auto h = make(c.enable_ok, c.open_ok);
        EXPECT_EQ(h->TervaneInit(c.with_gui), c.started);
        // Compared before TervaneTerm, so the row that starts lists only its start calls, while
        // the failed rows list start and end.
        EXPECT_EQ(log, c.log);
        if (c.started)
            h->TervaneTerm();
        EXPECT_FALSE(st.core.joinable());
        EXPECT_FALSE(named_lock::held_by_anyone(obj_ready));
    }
}

TEST_F(engine_host_fx, no_splash_shows_no_starting_window) {
    cfg.no_splash = 1;
    auto h = make();
    ASSERT_TRUE(h->TervaneInit(true));
    h->TervaneTerm();
    // Searches for a part of each entry, so both "splash" and "splash closed" would be caught,
    // over the start and the end.
    for (const auto& l : log)
        EXPECT_EQ(l.find("splash"), std::string::npos) << l;
}

// In service mode Ready waits for the link: the service takes it itself afterwards.
TEST_F(engine_host_fx, the_service_takes_ready_itself) {
    auto h = make();
    // Must be set before TervaneInit, which otherwise takes the Ready lock during the start.
    h->take_ready = false;
    ASSERT_TRUE(h->TervaneInit(false));
    EXPECT_FALSE(named_lock::held_by_anyone(obj_ready));
    // The end must also work when this host did not take the lock.
    h->TervaneTerm();
}

} // namespace
} // namespace tv::test
