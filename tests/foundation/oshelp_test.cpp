// Files, folders, desktop entries, thread priority and names, and child processes.
#include "foundation/oshelp.h"

#include "foundation/os/sys.h"
#include "foundation/process.h"
#include "tests/support/forked.h"
#include "tests/support/sockets.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tv {
namespace {

namespace fs = std::filesystem;

TEST(oshelp, make_dirs_creates_every_missing_level_and_accepts_an_existing_folder) {
    test::temp_root root;
    const std::string deep = root.root() + "/a/b/c/d/e";
    ASSERT_TRUE(MakeDirs(deep, 0700));
    EXPECT_TRUE(DirExists(deep));
    EXPECT_EQ(fs::status(deep).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(MakeDirs(deep));
    ASSERT_TRUE(write_file_atomic(root.root() + "/file", "x"));
    EXPECT_FALSE(MakeDirs(root.root() + "/file")); // a file stands in the way
    EXPECT_FALSE(MakeDirs(root.root() + "/file/below"));
    EXPECT_TRUE(FileExists(root.root() + "/file"));
    EXPECT_FALSE(DirExists(root.root() + "/file"));
    EXPECT_FALSE(FileExists(deep));
}

TEST(oshelp, delete_file_or_later_of_a_missing_file_is_true) {
    test::temp_root root;
    const std::string f = root.root() + "/gone";
    EXPECT_TRUE(DeleteFileOrLater(f));
    ASSERT_TRUE(write_file_atomic(f, "x"));
    EXPECT_TRUE(DeleteFileOrLater(f));
    EXPECT_FALSE(FileExists(f));
    ASSERT_TRUE(MakeDirs(f));
    EXPECT_FALSE(DeleteFileOrLater(f)); // a folder is not a file to delete
}

// Both writers replace a file whole; the cache writer only skips waiting for the disk.
struct file_writer {
    const char* name;
    bool (*write)(const std::string&, std::string_view, unsigned);
};
const file_writer writers[] = {{"durable", write_file_atomic}, {"cache", write_cache_file}};

TEST(oshelp, atomic_write_replaces_the_whole_file_with_its_mode_and_no_leftovers) {
    for (const file_writer& w : writers) {
        SCOPED_TRACE(w.name);
        test::temp_root root;
        const std::string f = root.root() + "/client.pri";
        ASSERT_TRUE(w.write(f, std::string(100000, 'a'), 0600));
        ASSERT_TRUE(w.write(f, "short", 0600));
        std::string text;
        ASSERT_TRUE(read_file(f, text));
        EXPECT_EQ(text, "short");
        EXPECT_EQ(fs::status(f).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        size_t entries = 0;
        for (const auto& e : fs::directory_iterator(root.path()))
            entries += e.path().filename() != "home";
        EXPECT_EQ(entries, 1u);
        EXPECT_FALSE(read_file(f, text, 4)); // larger than allowed
        EXPECT_FALSE(w.write(root.root() + "/no/such/folder/x", "y", 0600));
    }
}

TEST(oshelp, atomic_write_does_not_follow_a_planted_temporary_link) {
    for (const file_writer& w : writers) {
        SCOPED_TRACE(w.name);
        test::temp_root root;
        const std::string target = root.root() + "/victim";
        ASSERT_TRUE(write_file_atomic(target, "keep"));
        const std::string f = root.root() + "/peers.ini";
        ASSERT_TRUE(w.write(f, "one", 0600));
        // Whatever name the temporary file gets, the final file is replaced, the victim untouched.
        fs::create_symlink(target, f + ".tmp");
        ASSERT_TRUE(w.write(f, "two", 0600));
        std::string text;
        ASSERT_TRUE(read_file(target, text));
        EXPECT_EQ(text, "keep");
        ASSERT_TRUE(read_file(f, text));
        EXPECT_EQ(text, "two");
    }
}

// A FIFO (or a device) where a file belongs is refused at once: an open of a FIFO for reading
// waits for a writer, and what a device gives is no file's content.
TEST(oshelp, read_file_refuses_what_is_not_a_regular_file_without_waiting) {
    test::temp_root root;
    const std::string fifo = root.root() + "/user.reg";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        std::atomic<bool> done{false};
        bool got = true;
        std::string text = "unchanged";
        std::thread reader([&] {
            got = read_file(path, text);
            done = true;
        });
        // A writer that comes and goes lets a reader waiting in the FIFO's open go on, so that the
        // test ends either way.
        while (!done) {
            int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (w >= 0)
                ::close(w);
            std::this_thread::yield();
        }
        reader.join();
        EXPECT_FALSE(got);
        EXPECT_EQ(text, "unchanged");
    }
}

TEST(oshelp, special_folders_follow_the_environment) {
    test::temp_root root;
    EXPECT_EQ(GetSpecialFolder(folder_app_data), root.config_home());
    EXPECT_EQ(GetSpecialFolder(folder_common_startup), root.root() + "/etc/xdg/autostart");
    EXPECT_EQ(GetSpecialFolder(12345), "");
}

TEST(oshelp, shortcut_is_a_valid_desktop_entry_with_quoted_exec) {
    test::temp_root root;
    const std::string link = root.root() + "/tervane.desktop";
    ASSERT_TRUE(write_file_atomic(link, "old"));
    ASSERT_TRUE(CreateShortcut(link, "/opt/ter vane/tervane$\\x", "Tervane 100%", "-minimized"));
    std::string text;
    ASSERT_TRUE(read_file(link, text));
    EXPECT_NE(text.find("Exec=\"/opt/ter vane/tervane\\\\$\\\\\\\\x\" -minimized\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Comment=Tervane 100%\n"), std::string::npos);
    int code = -1;
    if (!run_process({"desktop-file-validate", link}, 20000, code))
        GTEST_SKIP() << "desktop-file-validate is not installed";
    EXPECT_EQ(code, 0);
}

// A shortcut that cannot be written (the disk is full) leaves the one it was to replace: the
// start-up entry, for one, is the only record of the user's choice to start with the system.
TEST(oshelp, a_shortcut_that_cannot_be_written_leaves_the_old_one) {
    test::temp_root root;
    const std::string link = root.root() + "/tervane.desktop";
    ASSERT_TRUE(CreateShortcut(link, "/opt/tervane/tervane", "Tervane", ""));
    std::string before;
    ASSERT_TRUE(read_file(link, before));
    test::forked_end end = test::run_forked([&] {
        test::limit_file_size(before.size() / 2);
        return CreateShortcut(link, "/opt/tervane/tervane", "Tervane", "-minimized") ? 1 : 0;
    });
    ASSERT_EQ(end.signal, 0);
    EXPECT_EQ(end.exit_code, 0); // the write failed, and said so
    std::string after;
    EXPECT_TRUE(read_file(link, after));
    EXPECT_EQ(after, before);
}

TEST(oshelp, thread_priority_is_raised_only_with_argument_one) {
    EXPECT_FALSE(RaiseThreadPriority(0));
    EXPECT_FALSE(RaiseThreadPriority(2));
    if (!IsAdmin())
        GTEST_SKIP() << "raising a priority needs root";
    bool raised = false;
    std::thread t([&] { raised = RaiseThreadPriority(1); });
    t.join();
    EXPECT_TRUE(raised);
}

// The system takes at most 15 bytes and refuses a longer name whole; a long one is cut instead.
TEST(oshelp, a_thread_is_named_and_a_long_name_is_cut) {
    struct row {
        std::string name, seen;
    } rows[] = {{"tv-keys", "tv-keys"},
                {"tv-crypto-12345", "tv-crypto-12345"},
                {"tv-a-name-far-too-long", "tv-a-name-far-t"}};
    for (const row& r : rows) {
        std::string seen;
        std::thread t([&] {
            os::name_thread(r.name.c_str());
            std::ifstream in("/proc/self/task/" + std::to_string(os::tid()) + "/comm");
            std::getline(in, seen);
        });
        t.join();
        EXPECT_EQ(seen, r.seen) << r.name;
    }
}

TEST(oshelp, open_security_attributes_are_never_world_writable) {
    auto sa = make_open_security_attributes(0x1F0001);
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(sa->mode & 0007u, 0u);
    EXPECT_EQ(sa->mode & 0660u, 0660u);
}

#ifdef TV_FOUNDATION_TOOL
TEST(process, exit_code_is_returned) {
    int code = -1;
    ASSERT_TRUE(run_process({TV_FOUNDATION_TOOL, "exit", "3"}, 20000, code));
    EXPECT_EQ(code, 3);
}

TEST(process, arguments_are_passed_without_a_shell) {
    int code = -1;
    // A shell would split or expand these; the tool sees one unknown verb and answers 64.
    ASSERT_TRUE(run_process({TV_FOUNDATION_TOOL, "exit 0; true", "$(id)"}, 20000, code));
    EXPECT_EQ(code, 64);
}

TEST(process, child_inherits_no_descriptor) {
    test::temp_root root;
    ASSERT_TRUE(write_file_atomic(root.root() + "/f", "x"));
    unique_fd leaky = test::open_inheritable(root.root() + "/f");
    ASSERT_TRUE(leaky);
    int code = -1;
    ASSERT_TRUE(run_process({TV_FOUNDATION_TOOL, "fds"}, 20000, code));
    EXPECT_EQ(code, 0);
}

TEST(process, child_over_its_time_limit_is_killed_and_reported_as_failure) {
    child_process c;
    ASSERT_TRUE(c.start({TV_FOUNDATION_TOOL, "sleep", "60000"}));
    int code = -1;
    EXPECT_FALSE(c.wait(50, code));
    EXPECT_FALSE(c.running());
}
#endif

TEST(process, missing_program_fails_to_start) {
    child_process c;
    EXPECT_FALSE(c.start({"/nonexistent/tervane-tool"}));
    int code;
    EXPECT_FALSE(run_process({"/nonexistent/tervane-tool"}, 1000, code));
}

} // namespace
} // namespace tv
