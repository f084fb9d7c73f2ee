// Lock files and FIFOs of the named objects, in a private run directory.
#include "shell/named_object.h"

#include "foundation/process.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"
#include "tests/support/thread_blocked.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace tv::test {
namespace {

namespace fs = std::filesystem;

TEST(named_lock_test, one_holder_at_a_time_and_free_again_when_released) {
    temp_root root;
    named_lock a, b;
    EXPECT_FALSE(named_lock::held_by_anyone("Tervane.Running"));
    ASSERT_TRUE(a.try_take("Tervane.Running"));
    EXPECT_TRUE(named_lock::held_by_anyone("Tervane.Running"));
    EXPECT_EQ(named_lock::holder_pid("Tervane.Running"), getpid());
    EXPECT_FALSE(b.try_take("Tervane.Running")); // another open file, as another process would be
    EXPECT_TRUE(b.try_take("Tervane.Ready"));    // names are separate
    a.release();
    EXPECT_FALSE(named_lock::held_by_anyone("Tervane.Running"));
    EXPECT_EQ(named_lock::holder_pid("Tervane.Running"), 0);
    EXPECT_TRUE(b.try_take("Tervane.Running"));
}

// The run folder is the group's: a FIFO in a lock file's place must not hold the one who asks
// whether the lock is held (an open for reading waits for a writer). The asking thread is watched
// in /proc; one seen asleep in its open is let go by a writer, so the test ends either way.
TEST(named_lock_test, a_fifo_in_a_lock_files_place_does_not_hold_the_question) {
    temp_root root;
    ASSERT_TRUE(make_run_dir());
    const std::string fifo = run_dir() + "/Tervane.Ready.lock";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0660), 0);
    std::atomic<int> tid{0};
    std::atomic<bool> done{false};
    bool held = true;
    std::thread asker([&] {
        tid = this_thread_id();
        held = named_lock::held_by_anyone("Tervane.Ready");
        done = true;
    });
    bool waited = false;
    while (!done) {
        if (tid != 0 && !waited)
            waited = asleep_in_call(tid, SYS_openat);
        if (waited) {
            int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (w >= 0)
                ::close(w);
        }
        std::this_thread::yield();
    }
    asker.join();
    EXPECT_FALSE(waited);
    EXPECT_FALSE(held);
}

TEST(named_lock_test, a_lock_held_elsewhere_and_one_that_cannot_be_made_differ) {
    temp_root root;
    named_lock a, b;
    bool failed = true;
    ASSERT_TRUE(a.try_take("Tervane.Running", &failed));
    EXPECT_FALSE(failed);
    EXPECT_FALSE(b.try_take("Tervane.Running", &failed));
    EXPECT_FALSE(failed);
    // A file where the run directory should be.
    temp_root other;
    fs::create_directories(fs::path(run_dir()).parent_path());
    std::ofstream(run_dir()) << "not a folder";
    EXPECT_FALSE(b.try_take("Tervane.Running", &failed));
    EXPECT_TRUE(failed);
}

TEST(named_lock_test, the_run_directory_and_lock_files_are_not_open_to_everybody) {
    temp_root root;
    named_lock a;
    ASSERT_TRUE(a.try_take("Tervane.Running"));
    struct stat st {};
    ASSERT_EQ(stat(run_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02775u);
    ASSERT_EQ(stat((run_dir() + "/Tervane.Running.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// A child started while the lock is held must not keep it: otherwise an engine that died would
// look alive as long as any program it started runs. The child is started the plain way (a shell
// through popen), which closes nothing for us.
TEST(named_lock_test, a_started_program_does_not_inherit_the_lock) {
    temp_root root;
    named_lock a;
    ASSERT_TRUE(a.try_take("Tervane.Running"));
    FILE* sh = popen("sleep 30 </dev/null >/dev/null 2>&1 & echo $!", "r");
    ASSERT_NE(sh, nullptr);
    int sleeper = 0;
    ASSERT_EQ(fscanf(sh, "%d", &sleeper), 1);
    pclose(sh);
    a.release();
    EXPECT_FALSE(named_lock::held_by_anyone("Tervane.Running"));
    named_lock b;
    EXPECT_TRUE(b.try_take("Tervane.Running"));
    kill(sleeper, SIGKILL);
}

TEST(named_event_test, another_process_sets_it_and_draining_resets_it) {
    temp_root root;
    named_event ev;
    ASSERT_TRUE(ev.create("Tervane.Shutdown"));
    pollfd p{ev.fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0); // not set
    child_result r = run_child({"sh", "-c", "printf x > \"$0\"", run_dir() + "/Tervane.Shutdown"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(poll(&p, 1, 0), 1); // set
    EXPECT_TRUE(ev.drain());
    EXPECT_EQ(poll(&p, 1, 0), 0); // reset
    EXPECT_TRUE(named_event::set("Tervane.Shutdown"));
    EXPECT_TRUE(ev.drain());
}

TEST(named_event_test, setting_an_event_nobody_owns_fails_without_waiting) {
    temp_root root;
    EXPECT_FALSE(named_event::set("Tervane.Refresh")); // never made
    {
        named_event ev;
        ASSERT_TRUE(ev.create("Tervane.Refresh"));
    }
    EXPECT_FALSE(named_event::set("Tervane.Refresh")); // its owner closed it
    // A FIFO left by an owner that died has no reader: a setter must not block on it.
    ASSERT_TRUE(fs::create_directories(run_dir()) || fs::exists(run_dir()));
    ASSERT_EQ(mkfifo((run_dir() + "/Tervane.Refresh").c_str(), 0660), 0);
    EXPECT_FALSE(named_event::set("Tervane.Refresh"));
    // The next owner takes it over.
    named_event ev;
    ASSERT_TRUE(ev.create("Tervane.Refresh"));
    EXPECT_TRUE(named_event::set("Tervane.Refresh"));
}

TEST(named_event_test, something_else_in_the_fifos_place_is_replaced_not_written) {
    temp_root root;
    ASSERT_TRUE(make_run_dir());
    std::string path = run_dir() + "/Tervane.Shutdown";
    { std::ofstream(path) << "data"; }
    EXPECT_FALSE(named_event::set("Tervane.Shutdown")); // a plain file is no event
    named_event ev;
    ASSERT_TRUE(ev.create("Tervane.Shutdown"));
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

} // namespace
} // namespace tv::test
