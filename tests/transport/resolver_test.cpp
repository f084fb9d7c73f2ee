// Host-name look-ups on their own threads, results on loop 0: supersede, cancel, cap, real names.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <sys/resource.h>
#include <unistd.h>

#include "foundation/process.h"
#include "tests/support/child_process.h"
#include "tests/support/forked.h"

#include "tests/support/netns.h"
#include "tests/support/run_loop.h"
#include "transport/resolver.h"

namespace tv {
namespace {

using test::run_rounds;
using test::run_until;

struct result {
    int32_t error;
    std::vector<uint32_t> addresses;
};

struct recording_cb : resolve_cb {
    std::vector<result> results;
    void on_resolved(int32_t error, int32_t count, const uint32_t* addresses) override {
        results.push_back({error, std::vector<uint32_t>(addresses, addresses + count)});
    }
};

// A look-up the test controls: "slow..." names wait for release(); every name answers with one
// address derived from its length, except "many", which has 130 (one of them 0.0.0.0).
std::mutex g_mutex;
std::condition_variable g_cv;
bool g_released = false;
std::atomic<int> g_finished{0};

int32_t scripted_lookup(const std::string& host, std::vector<uint32_t>& out) {
    if (host.rfind("slow", 0) == 0) {
        std::unique_lock<std::mutex> l(g_mutex);
        g_cv.wait(l, [] { return g_released; });
    }
    if (host == "many") {
        for (uint32_t i = 0; i < 130; ++i)
            out.push_back(i == 5 ? 0 : 0x0A000000 + i);
    } else if (host == "missing") {
        ++g_finished;
        return -2;
    } else {
        out.push_back(0x0A000000 + uint32_t(host.size()));
    }
    ++g_finished;
    return 0;
}

struct resolver_fixture : ::testing::Test {
    void SetUp() override {
        g_released = false;
        g_finished = 0;
    }
    void TearDown() override { release(); }
    void release() {
        {
            std::lock_guard<std::mutex> l(g_mutex);
            g_released = true;
        }
        g_cv.notify_all();
    }
    // Lets every look-up started so far finish and the loop take in their results.
    void settle(int started) {
        release();
        ASSERT_TRUE(run_until([&] { return g_finished == started; }));
        run_rounds(3);
    }
};

TEST_F(resolver_fixture, delivers_the_addresses_on_loop_0) {
    resolver r(scripted_lookup);
    recording_cb cb;
    r.resolve_async("abc", &cb);
    EXPECT_TRUE(cb.results.empty()) << "never inside the call";
    ASSERT_TRUE(run_until([&] { return !cb.results.empty(); }));
    ASSERT_EQ(cb.results.size(), 1u);
    EXPECT_EQ(cb.results[0].error, 0);
    EXPECT_EQ(cb.results[0].addresses, std::vector<uint32_t>{0x0A000003});
    EXPECT_FALSE(r.busy());
}

TEST_F(resolver_fixture, keeps_at_most_128_addresses_and_skips_0_0_0_0) {
    resolver r(scripted_lookup);
    recording_cb cb;
    r.resolve_async("many", &cb);
    ASSERT_TRUE(run_until([&] { return !cb.results.empty(); }));
    const auto& a = cb.results[0].addresses;
    ASSERT_EQ(a.size(), 128u);
    EXPECT_EQ(a[4], 0x0A000004u);
    EXPECT_EQ(a[5], 0x0A000006u) << "0.0.0.0 skipped";
    EXPECT_EQ(a[127], 0x0A000080u) << "the first 128 usable, in order";
}

TEST_F(resolver_fixture, a_newer_request_supersedes_an_older_one) {
    resolver r(scripted_lookup);
    recording_cb first, second;
    r.resolve_async("slow-first", &first);
    r.resolve_async("second!", &second);
    ASSERT_TRUE(run_until([&] { return !second.results.empty(); }));
    settle(2); // the first look-up ends after the second; its result must be thrown away
    EXPECT_TRUE(first.results.empty());
    ASSERT_EQ(second.results.size(), 1u);
    EXPECT_EQ(second.results[0].addresses, std::vector<uint32_t>{0x0A000007});
}

TEST_F(resolver_fixture, a_null_host_cancels) {
    resolver r(scripted_lookup);
    recording_cb cb;
    r.resolve_async("slow", &cb);
    r.resolve_async(nullptr, &cb);
    EXPECT_FALSE(r.busy());
    settle(1);
    EXPECT_TRUE(cb.results.empty());
}

TEST_F(resolver_fixture, a_resolver_destroyed_before_the_answer_calls_nobody) {
    recording_cb cb;
    {
        resolver r(scripted_lookup);
        r.resolve_async("slow", &cb);
    }
    settle(1);
    EXPECT_TRUE(cb.results.empty());
}

TEST_F(resolver_fixture, resolvers_of_different_owners_do_not_cancel_each_other) {
    resolver session(scripted_lookup), web_proxy(scripted_lookup);
    recording_cb a, b;
    session.resolve_async("slow-a", &a);
    web_proxy.resolve_async("b", &b);
    ASSERT_TRUE(run_until([&] { return !b.results.empty(); }));
    release();
    ASSERT_TRUE(run_until([&] { return !a.results.empty(); }));
    EXPECT_EQ(a.results[0].addresses, std::vector<uint32_t>{0x0A000006});
}

TEST_F(resolver_fixture, a_failed_look_up_reports_its_code_and_no_addresses) {
    resolver r(scripted_lookup);
    recording_cb cb;
    r.resolve_async("missing", &cb);
    ASSERT_TRUE(run_until([&] { return !cb.results.empty(); }));
    EXPECT_EQ(cb.results[0].error, -2);
    EXPECT_TRUE(cb.results[0].addresses.empty());
}

// A look-up that cannot get a thread (the process is at its limit: many look-ups of names whose
// servers do not answer are still running) fails through the callback like any other look-up,
// instead of throwing out of the call into the loop handler that asked.
TEST_F(resolver_fixture, a_look_up_without_a_thread_fails_through_the_callback) {
    test::forked_end end = test::run_forked([] {
        // No new thread or process for this user: root is exempt from the limit, so drop it.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            return 10;
        rlimit none{0, 0};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0)
            return 11;
        resolver r(scripted_lookup);
        recording_cb cb;
        try {
            r.resolve_async("abc", &cb);
        } catch (...) {
            return 12;
        }
        if (!cb.results.empty())
            return 13; // never inside the call
        if (!run_until([&] { return !cb.results.empty(); }))
            return 14;
        if (cb.results.size() != 1 || cb.results[0].error == 0 ||
            !cb.results[0].addresses.empty() || r.busy())
            return 15;
        return 0;
    });
    EXPECT_EQ(end.signal, 0);
    EXPECT_EQ(end.exit_code, 0);
}

// The system's own look-up. It runs in a private network namespace: the failing name would
// otherwise be asked of the machine's DNS server, and tests send nothing off the machine. The
// look-up thread inherits the namespace of the thread that starts it.
TEST(resolver, resolves_localhost_and_fails_an_invalid_name) {
    if (!test::running_as_root())
        GTEST_SKIP() << "needs root for a private network namespace";
    test::netns ns;
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(ns.ip({"link", "set", "lo", "up"}));
    ASSERT_TRUE(ns.run_inside([&] {
        resolver r;
        recording_cb local, invalid;
        r.resolve_async("localhost", &local);
        ASSERT_TRUE(run_until([&] { return !local.results.empty(); }));
        EXPECT_EQ(local.results[0].error, 0);
        ASSERT_FALSE(local.results[0].addresses.empty());
        EXPECT_EQ(local.results[0].addresses[0], 0x7F000001u);

        r.resolve_async("no-such-host.invalid", &invalid);
        ASSERT_TRUE(run_until([&] { return !invalid.results.empty(); }));
        EXPECT_LT(invalid.results[0].error, 0) << "a negative EAI code";
        EXPECT_TRUE(invalid.results[0].addresses.empty());
    }));
}

// A real name with 130 IPv4 addresses (and a 0.0.0.0) in a private /etc/hosts, bound over the
// machine's file only inside a mount namespace of the probe's own.
TEST(resolver, a_name_with_130_addresses_gives_the_first_128) {
    if (!test::running_as_root())
        GTEST_SKIP() << "needs root for a private mount namespace";
    const test::temp_dir made;
    const std::filesystem::path dir = made.path();
    const auto hosts = dir / "hosts", out = dir / "answer";
    {
        std::ofstream h(hosts);
        h << "127.0.0.1 localhost\n0.0.0.0 many.test\n";
        for (int i = 1; i <= 130; ++i)
            h << "10.1." << i / 100 << "." << i % 100 << " many.test\n";
    }
    child_process probe;
    ASSERT_TRUE(probe.start({"unshare", "-m", "sh", "-c",
                             "mount --bind \"$0\" /etc/hosts && exec \"$1\" many.test \"$2\"",
                             hosts.string(), TV_RESOLVER_PROBE, out.string()}));
    int code = -1;
    ASSERT_TRUE(probe.wait(30000, code));
    ASSERT_EQ(code, 0);
    std::ifstream a(out);
    std::string line;
    std::getline(a, line);
    // 0.0.0.0 skipped; 10.1.0.1 first; the 128th is entry 128 = 10.1.1.28.
    EXPECT_EQ(line, "0 128 0a010001 0a01011c");
}

TEST(resolver, the_process_resolver_resolves_a_literal) {
    recording_cb cb;
    resolve_async("192.0.2.7", &cb);
    ASSERT_TRUE(run_until([&] { return !cb.results.empty(); }));
    EXPECT_EQ(cb.results[0].addresses, std::vector<uint32_t>{0xC0000207});
}

} // namespace
} // namespace tv
