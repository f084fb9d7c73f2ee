// The setup's start: its command line, the one-setup-at-a-time lock, and whole runs of the start
// function (a quiet update from the command line, a second setup refused).
#include "tests/setup/wizard/wizard_fixture.h"

#include "setup/wizard_start.h"

#include <cstdlib>
#include <sys/wait.h>

namespace tv::test {
namespace {

// These tests call the command-line parser, the lock class and run_setup directly. A whole run
// needs a wizard_bench, a root_env that points the system paths below the bench's folder, and a
// payload file in the bench's state, all in place before run_setup is called. run_setup then works
// with the bench's own actions and prompts, so a test reads the outcome from the exit code, the
// bench's counters and the recorded messages. The three whole runs are skipped unless the
// effective user is root.
TEST(WizardStart, only_the_first_argument_is_an_option) {
    struct row {
        std::vector<std::string> args;
        bool quiet;
        std::string lang;
    } rows[] = {
        {{"TervaneSetup"}, false, ""},
        {{"TervaneSetup", "-quiet"}, true, ""},
        {{"TervaneSetup", "x", "-quiet"}, false, ""},
        {{"TervaneSetup", "-Quiet"}, false, ""},
        {{"TervaneSetup", "-quiet=1"}, false, ""},
        {{"TervaneSetup", "-lang"}, false, ""},
        {{"TervaneSetup", "-lang", "/tmp/de.lng"}, false, "/tmp/de.lng"},
        {{"TervaneSetup", "-lang", "/tmp/de.lng", "-quiet"}, false, "/tmp/de.lng"},
        {{"TervaneSetup", "-quiet", "-lang", "/tmp/de.lng"}, true, ""},
        {{}, false, ""},
    };
    // The option is looked for at index 1 alone, and -lang takes its path from index 2. So "x" in
    // front hides -quiet, -lang without a path leaves lang_path empty, and whatever follows a
    // complete option has no effect. The empty vector checks that the parser copes without even a
    // program name.
    for (const row& r : rows) {
        setup_command_line c = parse_setup_command_line(r.args);
        EXPECT_EQ(c.quiet, r.quiet) << ::testing::PrintToString(r.args);
        EXPECT_EQ(c.lang_path, r.lang) << ::testing::PrintToString(r.args);
    }
}

TEST(WizardStart, a_second_lock_is_refused_with_the_holder_named) {
    scratch_folder dir;
    std::string path = dir / "setup.lock";
    std::string why;
    setup_instance_lock first;
    ASSERT_EQ(first.acquire(path, why), setup_instance_lock::taken) << why;
    // Another process tries the same lock.
    pid_t child = ::fork();
    // A failed expectation in the child would not reach the parent's test result, so the child
    // folds its three checks into its exit code.
    if (child == 0) {
        setup_instance_lock second;
        std::string w;
        long holder = 0;
        // The parent took the lock before the fork, so the holder reported to the child has to be
        // its parent's process id.
        bool ok = second.acquire(path, w, &holder) == setup_instance_lock::busy &&
                  holder == static_cast<long>(::getppid()) &&
                  w.find(path) != std::string::npos;
        // _Exit runs no destructors and no exit handlers, so the child's copy of the scratch
        // folder object does not clean up what the parent still uses.
        std::_Exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A link planted at the lock's place is not followed.
    std::string link = dir / "planted.lock";
    // The link dangles: its target does not exist. An open that followed the link and created the
    // file would make the target appear, which the last check would notice.
    fs::create_symlink(dir / "target", link);
    setup_instance_lock third;
    EXPECT_EQ(third.acquire(link, why), setup_instance_lock::failed);
    EXPECT_NE(why.find(link), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path() / "target"));
}

// The start function over a throwaway root: TERVANE_ROOT points every system path into it.
class root_env {
public:
    // The variable is overwritten if it is set already, and the destructor removes it instead of
    // restoring an earlier value, so two of these must not be nested.
    explicit root_env(const std::string& root) { ::setenv("TERVANE_ROOT", root.c_str(), 1); }
    ~root_env() { ::unsetenv("TERVANE_ROOT"); }
};

TEST(WizardStart, a_quiet_update_from_the_command_line_asks_and_tells_nothing) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the start function takes its lock only as root";
    // A script that runs it learns from the exit code whether it worked; only a failure is told.
    struct row {
        bool update_ok;
        int code;
    };
    for (const row r : {row{true, 0}, row{false, 1}}) {
        SCOPED_TRACE(r.update_ok ? "the update works" : "the update fails");
        // A fresh bench for each row starts the counters and the recorded messages from nothing,
        // and gives the row a root of its own.
        wizard_bench b;
        root_env env(b.dir / "root");
        b.update_mode = true;
        b.update_ok = r.update_ok;
        b.installed_version = "1.0.0.0";
        b.state.setup_file = make_payload_file(b.dir, b.members);
        wizard_options o;
        o.check_pause_ms = 0;
        int code = run_setup({"TervaneSetup", "-quiet"}, b.state, b.actions, b.prompts, o);
        EXPECT_EQ(code, r.code);
        EXPECT_EQ(b.updates, 1);
        if (r.update_ok) {
            // The text behind << is evaluated just when the expectation fails, which means that
            // shown has an entry, so index 0 is valid there.
            EXPECT_TRUE(b.prompts.shown.empty()) << b.prompts.shown[0].text.toStdString();
        } else {
            // This must be an ASSERT, because the next line reads the first entry.
            ASSERT_EQ(b.prompts.shown.size(), 1u);
            EXPECT_EQ(b.prompts.shown[0].icon, msg_icon::warning);
        }
        EXPECT_TRUE(b.state.quiet);
        EXPECT_EQ(b.launches, 0);
        // The run's temporary folder is gone at the end.
        EXPECT_FALSE(fs::exists(b.dir.path() / "tmp"));
    }
}

TEST(WizardStart, a_second_setup_is_refused_with_a_clear_message) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the start function takes its lock only as root";
    wizard_bench b;
    root_env env(b.dir / "root");
    fs::create_directories(b.dir.path() / "root/run");
    std::string why;
    setup_instance_lock running;
    // setup_lock_path() is asked after root_env has set the root, so the test and run_setup use
    // the same lock file. Both are in one process here, so the lock has to refuse a second holder
    // even within a process.
    ASSERT_EQ(running.acquire(setup_lock_path(), why), setup_instance_lock::taken) << why;
    b.state.setup_file = make_payload_file(b.dir, b.members);
    int code = run_setup({"TervaneSetup"}, b.state, b.actions, b.prompts, {});
    EXPECT_EQ(code, 1);
    ASSERT_EQ(b.prompts.shown.size(), 1u);
    EXPECT_EQ(b.prompts.shown[0].text, "Another Tervane setup is running already.\nPlease wait "
                                       "until it has finished, then try again.");
    EXPECT_EQ(b.updates, 0);
}

TEST(WizardStart, a_language_file_named_on_the_command_line_is_announced_and_used) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the start function takes its lock only as root";
    wizard_bench b;
    root_env env(b.dir / "root");
    std::string lng = b.dir / "de.lng";
    // The file translates a single string. Finding that string in the last message shows that the
    // file was used for the run, not merely announced.
    write_bytes(lng, "# de\nIDS_UPDATE_OK = \"Aktualisiert.\"\n");
    b.update_mode = true;
    b.installed_version = "1.0";
    b.prompts.answers = {true};
    b.state.setup_file = make_payload_file(b.dir, b.members);
    wizard_options o;
    o.check_pause_ms = 0;
    run_setup({"TervaneSetup", "-lang", lng}, b.state, b.actions, b.prompts, o);
    // Three messages are expected in order: the notice about the language file comes first and the
    // update's result last, with one more in between.
    ASSERT_EQ(b.prompts.shown.size(), 3u);
    EXPECT_EQ(b.prompts.shown[0].text, QString::fromStdString("Using the following language file:\n" + lng));
    EXPECT_EQ(b.prompts.shown[2].text, "Aktualisiert.");
}

} // namespace
} // namespace tv::test
