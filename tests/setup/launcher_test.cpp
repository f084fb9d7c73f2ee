// The setup's launcher: adapter tool verbs judged by their exit codes, stopping the client only
// through the pid its lock records, and programs started for the invoking user, never as root.
#include "setup/launcher.h"
#include "tests/setup/client_fixture.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace tv {
namespace {

using namespace test;

class launcher : public ::testing::Test {
protected:
    void SetUp() override {
        open_run_folders(m_root.path());
        m_tool = std::make_unique<recording_tool>(m_root.path() / "tool");
        SetAdapterToolPath(m_tool->script.string());
    }
    // The path is kept outside the fixture, so without this reset later tests would still be
    // directed to the script in this test's root.
    void TearDown() override { SetAdapterToolPath("adaptctl"); }

    temp_root m_root;
    // Declared after m_root, so it is destroyed before the root that its script lies in.
    std::unique_ptr<recording_tool> m_tool;
};

TEST_F(launcher, each_verb_accepts_its_own_exit_codes) {
    struct row {
        const char* verb;
        int code;
        bool accepted;
    };
    // Exit code 128 separates the verbs: install and update accept it, while remove, enable and
    // rename refuse it. Code 1 is a success wherever it appears here.
    const row rows[] = {
        {"install", 0, true},  {"install", 1, true},  {"install", 128, true}, {"install", 2, false},
        {"update", 128, true}, {"update", 1, true},   {"update", 3, false},
        {"remove", 0, true},   {"remove", 1, true},   {"remove", 128, false}, {"remove", 2, false},
        {"enable", 1, true},   {"enable", 128, false}, {"disable", 0, true},
        {"rename", 1, true},   {"rename", 128, false}, {"config", 0, true},   {"config", 2, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.verb) + " exit " + std::to_string(r.code));
        m_tool->exit_with(r.code);
        // Starts as true so that an accepted run has to write it: codes 0 and 128 must turn it to
        // false, and code 1 must leave true.
        bool reboot = true;
        bool ok = false;
        const std::string v = r.verb;
        if (v == "install")
            ok = InstallNetAdapter("/x/tervane.inf", "tervane", reboot);
        else if (v == "update")
            ok = UpdateNetAdapter("/x/tervane.inf", "tervane", reboot);
        else if (v == "remove")
            ok = RemoveNetAdapter("ignored");
        else if (v == "enable")
            ok = SetAdapterStatus("tervane", true);
        else if (v == "disable")
            ok = SetAdapterStatus("tervane", false);
        else if (v == "rename")
            ok = RenameNetAdapter("tervane", "Tervane");
        else
            ok = ConfigNetAdapter("tervane");
        EXPECT_EQ(ok, r.accepted);
        // Every completed run of install and update says whether a restart is needed.
        if ((v == "install" || v == "update") && r.accepted) {
            EXPECT_EQ(reboot, r.code == 1);
        }
    }
    std::vector<std::string> calls = m_tool->calls();
    // One call for each row, refused ones included, so a call's index is its row's index: calls[7]
    // is the first remove row, and calls[12] the enable row that ends with 128.
    ASSERT_EQ(calls.size(), std::size(rows));
    // Each argument is followed by a bar. The adapter's name is not handed to the tool: it is
    // missing here, remove drops its "ignored", and rename passes the new name alone.
    EXPECT_EQ(calls[0], "lumbrick|install|/x/tervane.inf|");
    EXPECT_EQ(calls[7], "lumbrick|remove|");
    EXPECT_EQ(calls[12], "lumbrick|enable|");
    EXPECT_EQ(calls[13], "lumbrick|disable|");
    EXPECT_EQ(calls[14], "lumbrick|rename|Tervane|");
    EXPECT_EQ(calls[16], "lumbrick|config|");
}

TEST_F(launcher, words_with_blanks_reach_the_tool_as_one_argument_each) {
    bool reboot = false;
    ASSERT_TRUE(InstallNetAdapter("/tmp/te0 1.tmp/tervane.inf", "tervane", reboot));
    ASSERT_TRUE(UpdateNetAdapter("/tmp/plain/tervane.inf", "tervane", reboot));
    ASSERT_TRUE(RenameNetAdapter("tervane", "My Net"));
    // The blank stays inside one field and no quotes arrive, so the tool sees the path just as the
    // caller gave it.
    EXPECT_EQ(m_tool->calls(), (std::vector<std::string>{"lumbrick|install|/tmp/te0 1.tmp/tervane.inf|",
                                                         "lumbrick|update|/tmp/plain/tervane.inf|",
                                                         "lumbrick|rename|My Net|"}));
    // Quotes are put only around a word with a blank; an empty word stays empty and does not
    // become a pair of quotes.
    EXPECT_EQ(QuoteArgument("/tmp/te0 1.tmp/tervane.inf"), "\"/tmp/te0 1.tmp/tervane.inf\"");
    EXPECT_EQ(QuoteArgument("/tmp/plain"), "/tmp/plain");
    EXPECT_EQ(QuoteArgument(""), "");
}

TEST_F(launcher, a_tool_that_cannot_start_fails_every_verb) {
    // Neither the folder nor the file exists, so there is no exit code to judge and the failed
    // start itself has to give false.
    SetAdapterToolPath((m_root.path() / "missing/adaptctl").string());
    bool reboot = true;
    EXPECT_FALSE(InstallNetAdapter("/x", "tervane", reboot));
    EXPECT_TRUE(reboot); // no run, no answer
    EXPECT_FALSE(RemoveNetAdapter(""));
    EXPECT_FALSE(SetAdapterStatus("tervane", false));
    EXPECT_FALSE(DisableQosBinding("tervane", "ms_psched"));
}

// The stand-in client installed where the setup expects the client.
class stopping : public launcher {
protected:
    void SetUp() override {
        // The override replaces the base SetUp, so it has to be called for the run folders and the
        // recording tool to exist.
        launcher::SetUp();
        m_dir = m_root.path() / "opt/tervane";
        // Made first, because copy_file does not create the folders above its target.
        fs::create_directories(m_dir);
        fs::copy_file(TV_FAKE_CLIENT_BIN, m_dir / "tervane");
    }
    // Starts a copy of the stand-in and waits until it holds its objects.
    void start(child_process& p, const fs::path& program, const std::vector<std::string>& args) {
        // Counted before the start, so that an earlier program's report cannot end the wait: with
        // one report already there, the wait is for the second.
        const size_t before = client_reports(m_root.path()).size();
        std::vector<std::string> argv = {program.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_TRUE(p.start(argv));
        ASSERT_TRUE(wait_reports(m_root.path(), before + 1));
    }
    fs::path m_dir;
};

TEST_F(stopping, with_no_client_running_succeeds_and_says_so) {
    // Starts with the opposite of the expected answer, so the call has to write it.
    bool was_running = true;
    EXPECT_TRUE(StopTervane(m_dir.string(), was_running));
    EXPECT_FALSE(was_running);
}

TEST_F(stopping, a_client_that_obeys_shutdown_ends_on_its_own) {
    child_process client;
    start(client, m_dir / "tervane", {});
    bool was_running = false;
    EXPECT_TRUE(StopTervane(m_dir.string(), was_running));
    EXPECT_TRUE(was_running);
    int code = -1;
    ASSERT_TRUE(client.wait(600000, code));
    EXPECT_EQ(code, 0); // it ended itself: no signal
    // The client writes this last report itself, which a process ended by SIGKILL could not do.
    EXPECT_EQ(client_reports(m_root.path()).back().rfind("stopped", 0), 0u);
}

TEST_F(stopping, an_unresponsive_client_is_ended_by_its_recorded_pid_only) {
    quick_pauses quick;
    // A program of the same name elsewhere, and the client itself, which ignores Shutdown.
    fs::create_directories(m_root.path() / "home/bin");
    fs::copy_file(TV_FAKE_CLIENT_BIN, m_root.path() / "home/bin/tervane");
    child_process other, client;
    // Has the same file name as the client but lies in another folder, so a search by name alone
    // would hit it too.
    start(other, m_root.path() / "home/bin/tervane", {"plain"});
    start(client, m_dir / "tervane", {"ignore"});
    bool was_running = false;
    EXPECT_TRUE(StopTervane(m_dir.string(), was_running));
    EXPECT_TRUE(was_running);
    int code = 0;
    // The wait gives true only for a process that exited by itself, so false is the expected
    // result here and the code means nothing.
    EXPECT_FALSE(client.wait(600000, code)); // ended by a signal
    EXPECT_FALSE(ClientLockHeld(client_running_lock));
    EXPECT_FALSE(other.ended(code)) << "the unrelated program was ended";
}

TEST_F(stopping, a_lock_naming_a_process_of_another_program_ends_nothing) {
    quick_pauses quick;
    fs::create_directories(m_root.path() / "home/bin");
    fs::copy_file(TV_FAKE_CLIENT_BIN, m_root.path() / "home/bin/tervane");
    child_process other, liar;
    // Started first, because the second program needs its pid as an argument.
    start(other, m_root.path() / "home/bin/tervane", {"plain"});
    // The lock's holder wrote the pid of the other program (a pid used again, or a forged file).
    start(liar, m_root.path() / "home/bin/tervane", {"liar", std::to_string(other.pid())});
    bool was_running = false;
    // Failure together with was_running set to true means that the lock is held but its holder
    // could not be stopped. The recorded pid belongs to a program outside m_dir, so no signal may
    // be sent to it.
    EXPECT_FALSE(StopTervane(m_dir.string(), was_running));
    EXPECT_TRUE(was_running);
    int code = 0;
    EXPECT_FALSE(other.ended(code));
    EXPECT_FALSE(liar.ended(code));
    EXPECT_TRUE(ClientLockHeld(client_running_lock));
}

TEST_F(stopping, programs_start_as_the_invoking_user_and_never_as_root) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the setup runs as root for another user";
    // Kept in a variable for the whole test, since the rows hold pointers into it.
    const std::string uid = std::to_string(other_uid);
    struct row {
        const char* sudo_uid;
        const char* pkexec_uid;
        bool starts;
    };
    // Either variable is enough to name the user. "12x" has to be refused as a whole and not read
    // as 12, and "0" would mean starting the program as root.
    const row rows[] = {
        {uid.c_str(), nullptr, true},
        {nullptr, uid.c_str(), true},
        {nullptr, nullptr, false}, // root itself ran the setup: nobody to start it for
        {"0", nullptr, false},
        {"12x", nullptr, false},
    };
    // Reports of earlier rows stay in the folder, so the count grows over the loop, and only by
    // the rows that start a program.
    size_t reports = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("SUDO_UID=") + (r.sudo_uid ? r.sudo_uid : "-") + " PKEXEC_UID=" +
                     (r.pkexec_uid ? r.pkexec_uid : "-"));
        // Both variables are set for each row, null included, so that a value from the sudo that
        // started the tests cannot decide the result.
        scoped_env sudo("SUDO_UID", r.sudo_uid), pkexec("PKEXEC_UID", r.pkexec_uid);
        EXPECT_EQ(RunProgram({(m_dir / "tervane").string(), "plain"}), r.starts);
        if (!r.starts)
            continue;
        ASSERT_TRUE(wait_reports(m_root.path(), ++reports));
        const std::string line = client_reports(m_root.path()).back();
        // The blanks are part of the match: the leading one keeps "uid=" from being found inside
        // "euid=", and the last one keeps a longer number with the same first digits from passing.
        EXPECT_NE(line.find(" uid=" + uid + " euid=" + uid + " "), std::string::npos) << line;
        // End it through its pid (it is no child of this test).
        const size_t at = line.find(" pid=") + 5;
        // The position is just past the five characters of " pid=", and stoi stops at the first
        // character that is no digit.
        ASSERT_EQ(::kill(std::stoi(line.substr(at)), SIGKILL), 0);
    }
}

} // namespace
} // namespace tv
