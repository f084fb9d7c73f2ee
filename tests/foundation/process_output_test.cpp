// Child processes whose output is collected: exit codes, missing programs, the environment, and
// the limits on time and output size.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include "foundation/process.h"
#include "foundation/process_output.h"
#include "tests/support/child_process.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tv {
namespace {

TEST(process_output, collects_output_and_exit_code) {
    struct row {
        std::vector<std::string> argv;
        int code;
        std::string out;
    };
    const row rows[] = {
        {{"printf", "'mode'\\n"}, 0, "'mode'\n"},
        {{"sh", "-c", "printf partial; exit 3"}, 3, "partial"},
        // Standard error is not part of the answer.
        {{"sh", "-c", "echo oops >&2; echo fine"}, 0, "fine\n"},
        // Standard input is empty, not the test's terminal.
        {{"cat"}, 0, ""},
    };
    for (const row& r : rows) {
        std::string out;
        process_result res = run_process_output(r.argv, {}, 10000, 4096, out);
        EXPECT_EQ(res.how, process_result::exited) << r.argv.back();
        EXPECT_EQ(res.code, r.code) << r.argv.back();
        EXPECT_EQ(out, r.out) << r.argv.back();
    }
}

TEST(process_output, missing_program_is_not_started_with_enoent) {
    std::string out = "stale";
    process_result res = run_process_output({"tervane-no-such-program"}, {}, 1000, 100, out);
    EXPECT_EQ(res.how, process_result::not_started);
    EXPECT_EQ(res.code, ENOENT);
    EXPECT_EQ(out, "");
}

TEST(process_output, extra_environment_replaces_inherited_variables) {
    // HOME is set in the test's own environment. The child must see the replacement alone: a
    // program that reads the first entry of a name (getenv does) would otherwise see the old one.
    ASSERT_NE(std::getenv("HOME"), nullptr);
    std::string out;
    process_result res = run_process_output({"printenv", "HOME", "TV_EXTRA"},
                                            {"HOME=/nowhere", "TV_EXTRA=x"}, 10000, 100, out);
    EXPECT_EQ(res.how, process_result::exited);
    EXPECT_EQ(out, "/nowhere\nx\n");
}

// The same rule for a started child whose output is not collected.
TEST(process_output, a_started_child_sees_the_replacement_alone) {
    ASSERT_NE(std::getenv("HOME"), nullptr);
    child_process c;
    ASSERT_TRUE(c.start({"sh", "-c", "test \"$HOME\" = /nowhere && test \"$TV_EXTRA\" = x"},
                        {"HOME=/nowhere", "TV_EXTRA=x"}));
    int code = -1;
    ASSERT_TRUE(c.wait(10000, code));
    EXPECT_EQ(code, 0);
}

TEST(process_output, too_much_output_is_cut_and_the_child_killed) {
    std::string out;
    process_result res = run_process_output({"yes"}, {}, 60000, 1000, out);
    EXPECT_EQ(res.how, process_result::timed_out);
    EXPECT_EQ(out.size(), 1000u);
    EXPECT_EQ(out.substr(0, 4), "y\ny\n");
}

TEST(process_output, a_child_that_does_not_end_is_killed_at_its_limit) {
    const std::vector<std::string> silent = {"sleep", "1000"};
    // Closes its output at once and then hangs: the end of the output is not the end of the child.
    const std::vector<std::string> closed = {"sh", "-c", "exec >&-; sleep 1000"};
    for (const auto& argv : {silent, closed}) {
        std::string out;
        process_result res = run_process_output(argv, {}, 200, 100, out);
        EXPECT_EQ(res.how, process_result::timed_out) << argv.back();
    }
}

// A helper that runs out of time takes what it started with it: a process it left behind would
// live on, reparented, for as long as it likes.
TEST(process_output, a_child_killed_at_its_limit_takes_its_own_children_with_it) {
    test::temp_dir dir;
    const std::string pid_file = dir.file("pid");
    // On a loaded machine the shell may not have started its child and written the pid within a
    // short limit; it is then killed first, and the run is tried again with a longer limit.
    int grandchild = 0;
    for (uint64_t limit_ms = 200; grandchild <= 1 && limit_ms <= 60000; limit_ms *= 2) {
        SCOPED_TRACE(limit_ms);
        std::string out;
        process_result res = run_process_output(
            {"sh", "-c", "sleep 1000 & echo $! > " + pid_file + "; exec >&-; wait"}, {}, limit_ms,
            100, out);
        EXPECT_EQ(res.how, process_result::timed_out);
        grandchild = std::atoi(dir.read("pid").c_str());
    }
    ASSERT_GT(grandchild, 1);
    // Its end is an event on a pidfd; a minute is only the guard against a test that hangs.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
    if (fd < 0) {
        EXPECT_EQ(errno, ESRCH); // already gone and reaped
        return;
    }
    pollfd p{fd, POLLIN, 0};
    const bool ended = ::poll(&p, 1, 60000) == 1;
    ::close(fd);
    if (!ended)
        ::kill(grandchild, SIGKILL);
    EXPECT_TRUE(ended) << "the background sleep outlived its parent";
}

TEST(process_output, a_grandchild_holding_the_output_does_not_hold_the_answer) {
    // The shell ends at once; the background sleep keeps the pipe open for its whole life.
    std::string out;
    process_result res =
        run_process_output({"sh", "-c", "sleep 1000 & echo $!"}, {}, 60000, 100, out);
    EXPECT_EQ(res.how, process_result::exited);
    EXPECT_EQ(res.code, 0);
    int grandchild = std::atoi(out.c_str());
    ASSERT_GT(grandchild, 1) << out;
    ::kill(grandchild, SIGKILL);
}

} // namespace
} // namespace tv
