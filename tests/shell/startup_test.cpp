// The command line, the mode rules and the running-state check (with a clock the test moves).
#include "shell/startup.h"

#include "tests/support/test_clock.h"

#include <gtest/gtest.h>

namespace tv::test {
namespace {

using verb = start_options::verb;

struct option_case {
    std::vector<std::string> args;
    verb what;
    bool app, service, srvany, no_splash;
    const char* config; // nullptr: no -config
};

TEST(start_options_test, every_option_and_word_in_its_place) {
    const option_case cases[] = {
        {{}, verb::run, false, false, false, false, nullptr},
        {{"-app"}, verb::run, true, false, false, false, nullptr},
        {{"-service"}, verb::run, false, true, false, false, nullptr},
        {{"-srvany", "-no-splash"}, verb::run, false, false, true, true, nullptr},
        {{"-config", "/home/u/p dir"}, verb::run, false, false, false, false, "/home/u/p dir"},
        // "-config" as the last argument is ignored: as if absent.
        {{"-config"}, verb::run, false, false, false, false, nullptr},
        {{"-app", "-config"}, verb::run, true, false, false, false, nullptr},
        // The word after -config is its value even when it looks like an option.
        {{"-config", "-app"}, verb::run, false, false, false, false, "-app"},
        // -install acts wherever it stands, as long as no unknown word comes first.
        {{"-app", "-install"}, verb::install, true, false, false, false, nullptr},
        {{"-remove"}, verb::remove, false, false, false, false, nullptr},
        // An unknown option is refused wherever the options are read, before any known one acts.
        {{"-bogus", "-install"}, verb::refuse, false, false, false, false, nullptr},
        {{"-app", "-bogus"}, verb::refuse, true, false, false, false, nullptr},
        {{"-config", "/p", "--help"}, verb::refuse, false, false, false, false, nullptr},
        // Options are compared whole and case-sensitively.
        {{"-APP"}, verb::refuse, false, false, false, false, nullptr},
        {{"-app2"}, verb::refuse, false, false, false, false, nullptr},
        {{"-"}, verb::refuse, false, false, false, false, nullptr},
        // A plain first word is a command file; -app after it is never examined.
        {{"join.tervane", "-app"}, verb::command_file, false, false, false, false, nullptr},
        // A plain word that is not the first argument ends the start.
        {{"-app", "join.tervane"}, verb::quit, true, false, false, false, nullptr},
        {{"", "-app"}, verb::quit, false, false, false, false, nullptr},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& a : c.args)
            trace += "[" + a + "]";
        SCOPED_TRACE(trace);
        start_options o = parse_start_options(c.args);
        EXPECT_EQ(o.what, c.what);
        if (c.what == verb::quit || c.what == verb::command_file || c.what == verb::refuse)
            continue; // nothing else is acted on
        EXPECT_EQ(o.app, c.app);
        EXPECT_EQ(o.service, c.service);
        EXPECT_EQ(o.srvany, c.srvany);
        EXPECT_EQ(o.no_splash, c.no_splash);
        EXPECT_EQ(o.has_config, c.config != nullptr);
        if (c.config != nullptr) {
            EXPECT_EQ(o.config_path, c.config);
        }
    }
}

TEST(start_options_test, an_unknown_option_is_named) {
    const struct {
        std::vector<std::string> args;
        const char* unknown;
    } cases[] = {
        {{"-bogus", "-install"}, "-bogus"},
        {{"-app", "--help"}, "--help"},
        {{"-config", "-x", "-y"}, "-y"}, // "-x" is the folder
    };
    for (const auto& c : cases) {
        start_options o = parse_start_options(c.args);
        EXPECT_EQ(o.what, verb::refuse) << c.unknown;
        EXPECT_EQ(o.unknown, c.unknown);
    }
}

TEST(start_options_test, a_command_file_gets_the_whole_command_line) {
    start_options o = parse_start_options({"/tmp/a b.tervane", "x"});
    EXPECT_EQ(o.what, verb::command_file);
    EXPECT_EQ(o.command_line, "/tmp/a b.tervane x");
}

TEST(choose_mode_test, first_matching_rule_wins) {
    struct mode_case {
        bool service, app, running, rpc, profile;
        start_mode mode;
    };
    const mode_case cases[] = {
        // -service wins over everything, also over a running instance.
        {true, false, false, false, false, start_mode::service},
        {true, true, true, true, true, start_mode::service},
        // An application-mode instance runs: refresh it, even with -app or a profile.
        {false, false, true, false, false, start_mode::refresh},
        {false, true, true, false, true, start_mode::refresh},
        // The service runs with its link up: become its user interface.
        {false, false, true, true, false, start_mode::gui},
        {false, true, true, true, true, start_mode::gui},
        // Nothing runs.
        {false, true, false, false, true, start_mode::application},
        {false, false, false, false, false, start_mode::application},
        {false, false, false, true, true, start_mode::start_service},
        {false, false, false, false, true, start_mode::start_service},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.service << c.app << c.running << c.rpc << c.profile);
        mode_inputs in{c.service, c.app, c.running, c.rpc, c.profile};
        EXPECT_EQ(choose_mode(in), c.mode);
    }
}

// Named objects scripted over the test clock: the other instance becomes ready or ends at a set
// time; each pause moves the clock 20 ms.
struct scripted_probe : running_probe {
    test_clock& clock;
    bool first_free = false;   // the Running lock is free at the first look
    uint64_t ready_at = ~0ull; // the other instance takes Ready at this time
    uint64_t ends_at = ~0ull;  // the other instance ends (frees Running) at this time
    bool rpc = false;
    bool holding = false;
    int pauses = 0;

    explicit scripted_probe(test_clock& c) : clock(c) {}
    bool broken = false; // the lock cannot be made
    take take_running() override {
        if (broken)
            return take::failed;
        if (first_free || clock.now_ms() >= ends_at)
            holding = true;
        return holding ? take::taken : take::held_elsewhere;
    }
    void release_running() override { holding = false; }
    bool ready_held() override { return clock.now_ms() >= ready_at && clock.now_ms() < ends_at; }
    bool rpc_held() override { return rpc; }
    void pause() override {
        ++pauses;
        clock.advance(20);
    }
};

TEST(running_state_test, a_first_start_holds_running_and_does_not_wait) {
    test_clock clock;
    scripted_probe p(clock);
    p.first_free = true;
    bool running = true, rpc = true;
    ASSERT_TRUE(GetRunningState(p, running, rpc));
    EXPECT_FALSE(running);
    EXPECT_FALSE(rpc);
    EXPECT_TRUE(p.holding);
    EXPECT_EQ(p.pauses, 0);
}

TEST(running_state_test, a_start_waits_for_an_instance_that_is_still_starting) {
    struct wait_case {
        uint64_t ready_after_ms;
        bool rpc;
    };
    for (wait_case c : {wait_case{0, false}, wait_case{3000, true}, wait_case{59980, false}}) {
        SCOPED_TRACE(c.ready_after_ms);
        test_clock clock;
        scripted_probe p(clock);
        uint64_t t0 = clock.now_ms();
        p.ready_at = t0 + c.ready_after_ms;
        p.rpc = c.rpc;
        bool running = false, rpc = !c.rpc;
        ASSERT_TRUE(GetRunningState(p, running, rpc));
        EXPECT_TRUE(running);
        EXPECT_EQ(rpc, c.rpc);
        EXPECT_FALSE(p.holding);
        EXPECT_EQ(clock.now_ms(), p.ready_at); // it looked again until the moment it was ready
    }
}

TEST(running_state_test, an_instance_that_never_gets_ready_fails_the_start_after_sixty_seconds) {
    test_clock clock;
    scripted_probe p(clock);
    uint64_t t0 = clock.now_ms();
    bool running = false, rpc = false;
    EXPECT_FALSE(GetRunningState(p, running, rpc));
    EXPECT_EQ(clock.now_ms() - t0, running_wait_ms);
    EXPECT_FALSE(p.holding);
}

// A run directory this user cannot write is no instance that is starting: the start fails at
// once instead of waiting a minute for nobody.
TEST(running_state_test, a_lock_that_cannot_be_made_fails_the_start_at_once) {
    test_clock clock;
    scripted_probe p(clock);
    p.broken = true;
    bool running = true, rpc = true;
    EXPECT_FALSE(GetRunningState(p, running, rpc));
    EXPECT_FALSE(running);
    EXPECT_EQ(p.pauses, 0);
}

TEST(running_state_test, an_instance_ending_during_the_wait_fails_the_start_and_frees_running) {
    test_clock clock;
    scripted_probe p(clock);
    p.ends_at = clock.now_ms() + 500;
    bool running = false, rpc = false;
    EXPECT_FALSE(GetRunningState(p, running, rpc));
    EXPECT_FALSE(p.holding); // the lock it got when the other ended is given back
    EXPECT_EQ(p.pauses, 25);
}

} // namespace
} // namespace tv::test
