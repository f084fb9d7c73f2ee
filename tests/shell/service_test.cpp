// The service unit (its quoting checked by systemd's own verifier and by reading it back), the
// notify socket, CheckServiceState against a scripted service manager.
#include "shell/service.h"

#include "foundation/fd.h"
#include "shell/run.h"
#include "shell/ui_host.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tv::test {
namespace {

namespace fs = std::filesystem;

// The name is pasted unquoted into a line for sh, so pass a plain program name. "command -v" exits
// 0 when the shell can resolve it, and the tests below skip instead of failing where
// systemd-analyze is missing.
bool have_program(const char* name) {
    child_result r = run_child({"sh", "-c", std::string("command -v ") + name});
    return r.exit_code == 0;
}

// An executable at the given folder below `base`, so that the verifier finds the program.
std::string make_program(const temp_dir& base, const std::string& folder) {
    std::string dir = base.path() + "/" + folder;
    fs::create_directories(dir);
    std::string exe = dir + "/tervane";
    // copy_file without options throws when the target exists, so a folder name can be used once
    // per base. The odd folders are all different, which lets one base serve the whole loop.
    fs::copy_file("/bin/true", exe);
    return exe;
}

// Folders a user may really have, each with a character the unit file treats specially.
const char* const odd_folders[] = {
    "plain",      "with space",
    "50%n off", // an unescaped %n would become the unit's name
    "cost $HOME", "mixed %% $$ %n",
};

// For each folder name the unit text is written to disk and handed to the verifier. The program
// has to exist there, because systemd-analyze also checks that the ExecStart binary can be found
// and executed.
TEST(unit_test, systemd_accepts_the_unit_for_paths_with_spaces_and_signs) {
    if (!have_program("systemd-analyze"))
        GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
    temp_dir base;
    for (const char* folder : odd_folders) {
        SCOPED_TRACE(folder);
        unit_settings us;
        us.program = make_program(base, folder);
        us.user = "root";
        us.tervane_root = base.path() + "/" + folder;
        us.profile = base.path() + "/" + folder + "/home/.config/Tervane";
        auto text = unit_text(us);
        ASSERT_TRUE(text.has_value());
        std::string unit = base.write("tervane.service", *text);
        child_result r = run_child({"systemd-analyze", "verify", unit});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err << *text;
        // A complaint that names the unit file counts as a failure even if the verifier exits with
        // 0, for example when it warns about a line and ignores it.
        EXPECT_EQ(r.err.find("tervane.service:"), std::string::npos) << r.err;
    }
}

// systemd's own review of the sandbox: "OK" (below 4 of 10) or better. It rated the unit without
// the sandbox 7.0, "MEDIUM".
TEST(unit_test, systemd_rates_the_sandbox_ok) {
    if (!have_program("systemd-analyze"))
        GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
    temp_dir base;
    // The fields are filled by position: program, user, tervane_root, a flag that is false
    // throughout these tests, and profile. Inserting a field in unit_settings shifts the meaning
    // of each such list.
    unit_settings us{make_program(base, "opt"), "tvuser", "", false, "/home/tvuser/.config/Tervane"};
    auto text = unit_text(us);
    ASSERT_TRUE(text.has_value());
    std::string unit = base.write("tervane.service", *text);
    child_result r = run_child({"systemd-analyze", "security", "--offline=true", unit});
    // A systemd-analyze without this option names it in its error output. That is a matter of the
    // installed tool and not of the unit, so the test skips.
    if (r.err.find("--offline") != std::string::npos)
        GTEST_SKIP() << "this systemd-analyze cannot review a unit file: " << r.err;
    const std::string tag = "Overall exposure level for tervane.service: ";
    const size_t at = r.out.find(tag);
    ASSERT_NE(at, std::string::npos) << r.out << r.err;
    // The start values would fail both checks at the end. From "3.5 OK" after the tag, sscanf
    // takes 3.5 and "OK" and returns 2; what follows the word is ignored. The width 15 leaves room
    // in level for the terminating zero.
    double score = 10;
    char level[16] = "";
    ASSERT_EQ(std::sscanf(r.out.c_str() + at + tag.size(), "%lf %15s", &score, level), 2) << r.out;
    EXPECT_LT(score, 4.0) << r.out;
    EXPECT_TRUE(std::string(level) == "OK" || std::string(level) == "SAFE") << level;
}

// Installs the text and lets the supervisor parse the command line out of it again, so the quoting
// is checked against the project's own reader too. Comparing the whole vector shows that a path
// such as "/opt/with space/tervane" comes back as one argument, followed by "-service", and that
// doubled or escaped signs return to their single form.
TEST(unit_test, the_unit_reads_back_to_the_same_program_and_root) {
    for (const char* folder : odd_folders) {
        SCOPED_TRACE(folder);
        temp_root root;
        unit_settings us;
        us.program = std::string("/opt/") + folder + "/tervane";
        us.user = "someone";
        us.tervane_root = std::string("/srv/") + folder;
        auto text = unit_text(us);
        ASSERT_TRUE(text.has_value());
        supervisor sv;
        ASSERT_TRUE(sv.install(*text));
        EXPECT_EQ(sv.command(), (std::vector<std::string>{us.program, "-service"}));
    }
}

TEST(unit_test, what_the_unit_says_about_the_service) {
    unit_settings us{"/opt/tervane/tervane", "alice", "", false, "/home/alice/.config/Tervane"};
    auto text = unit_text(us);
    ASSERT_TRUE(text.has_value());
    // Each line with what it is for.
    const char* const lines[] = {
        "Type=notify\n", // ready once the user interfaces' link listens
        "ExecStart=\"/opt/tervane/tervane\" -service\n",
        "User=alice\n", // the profile's owner, not root
        "AmbientCapabilities=CAP_NET_ADMIN\n",
        "CapabilityBoundingSet=CAP_NET_ADMIN\n", // and nothing else, also for the adapter tool
        "Restart=on-failure\n",
        "StartLimitBurst=5\n",
        "NoNewPrivileges=yes\n",
        "ProtectSystem=strict\n",
        "ProtectHome=read-only\n", // the profile below is the one writable place in a home
        "ReadWritePaths=\"-/home/alice/.config/Tervane\" \"-/run/tervane\" \"-/var/lib/tervane\" "
        "\"-/etc/tervane\" \"-/var/log/tervane\" \"-/opt/tervane/tervane.log\" "
        "\"-/opt/tervane/caramba.log\"\n",
        "RuntimeDirectory=tervane\n",
        "RuntimeDirectoryPreserve=yes\n", // a user interface keeps its locks there
        "PrivateTmp=yes\n",
        "PrivateMounts=yes\n",
        "DevicePolicy=closed\n",
        "DeviceAllow=/dev/net/tun rw\n", // the adapter, and no other device
        "ProtectKernelTunables=yes\n",
        "ProtectKernelModules=yes\n",
        "ProtectControlGroups=yes\n",
        "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n",
        "RestrictNamespaces=yes\n",
        "RestrictSUIDSGID=yes\n",
        "LockPersonality=yes\n",
        "MemoryDenyWriteExecute=yes\n",
        "SystemCallArchitectures=native\n",
        "SystemCallFilter=@system-service\n",
        "WantedBy=multi-user.target\n",
    };
    // Each expected text ends in a newline, so the value must match to its end: "User=alice"
    // followed by more letters would not pass. The order of the lines in the unit is not checked.
    for (const char* line : lines)
        EXPECT_NE(text->find(line), std::string::npos) << line << "\nin\n" << *text;
    // These settings would take away what the service needs. PrivateDevices hides /dev/net/tun,
    // PrivateNetwork cuts it off from the host's network, PrivateUsers makes its capability
    // worthless outside its own user namespace, and ProtectHome=yes makes the profile's home
    // inaccessible.
    for (const char* absent : {"Environment=", "SupplementaryGroups", "PrivateDevices",
                               "PrivateNetwork", "PrivateUsers", "ProtectHome=yes"})
        EXPECT_EQ(text->find(absent), std::string::npos) << absent;

    // A test installation below a root keeps every system path below it, and its own run folder.
    us.tervane_root = "/srv/root";
    text = unit_text(us);
    ASSERT_TRUE(text.has_value());
    // With the root "/srv/root" the path "/run/tervane" becomes "/srv/root/run/tervane". The minus
    // sign in front tells systemd to ignore a path that does not exist.
    EXPECT_NE(text->find("\"-/srv/root/run/tervane\" \"-/srv/root/var/lib/tervane\""),
              std::string::npos)
        << *text;
    // RuntimeDirectory= makes a folder below the system's /run and cannot name one below another
    // root. The equals sign in the search text keeps RuntimeDirectoryPreserve= from matching.
    EXPECT_EQ(text->find("RuntimeDirectory="), std::string::npos);
}

// Each row spoils one field and leaves the others acceptable, so a refusal can be traced to that
// field. A line break is the worst of them: "alice\nUser=root" would add a second directive to the
// unit. An empty root or profile is no reason to refuse; the install tests below use both.
TEST(unit_test, values_a_unit_cannot_carry_are_refused) {
    const unit_settings bad[] = {
        {"/opt/a\nExecStartPre=/bin/evil/tervane", "alice", "", false, ""},
        // systemd runs no program whose path has quotes or backslashes.
        {"/opt/a\"b/tervane", "alice", "", false, ""},
        {"/opt/it's/tervane", "alice", "", false, ""},
        {"/opt/back\\slash/tervane", "alice", "", false, ""},
        {"relative/tervane", "alice", "", false, ""},
        {"", "alice", "", false, ""},
        {"/opt/tervane/tervane", "", "", false, ""},
        {"/opt/tervane/tervane", "al ice", "", false, ""},
        {"/opt/tervane/tervane", "alice\nUser=root", "", false, ""},
        {"/opt/tervane/tervane", "%n", "", false, ""},
        {"/opt/tervane/tervane", "alice", "/srv/a\nb", false, ""},
        {"/opt/tervane/tervane", "alice", "", false, "/home/alice/a\nb"},
    };
    for (const auto& us : bad) {
        // The profile is not part of the trace. A failure that shows three ordinary values
        // therefore belongs to the last row, where the profile has the line break.
        SCOPED_TRACE(us.program + "|" + us.user + "|" + us.tervane_root);
        EXPECT_FALSE(unit_text(us).has_value());
    }
}

// Runs the same exchange over a socket in the file system and over an abstract one, then checks
// the two ways it can fail: no NOTIFY_SOCKET at all, and an address where nobody listens.
TEST(notify_test, state_lines_reach_the_notify_socket) {
    temp_dir d;
    for (bool abstract : {false, true}) {
        SCOPED_TRACE(abstract);
        // Abstract names are shared by all processes of a network namespace, so the process id
        // keeps two test runs apart. The other kind lies in the test's own folder.
        std::string name =
            abstract ? "@tervane-test-" + std::to_string(getpid()) : d.path() + "/notify";
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // The name is copied without its terminating zero and must fit into sun_path, 108 bytes on
        // Linux. The structure was zeroed before, so the rest stays zero.
        std::memcpy(sa.sun_path, name.c_str(), name.size());
        if (abstract)
            sa.sun_path[0] = 0;
        unique_fd s(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        // The length covers just the bytes of the name. In an abstract address each byte within
        // the length belongs to the name, so binding with sizeof sa would give a name padded with
        // zeros, which a sender using the short form would not reach.
        ASSERT_EQ(bind(s.get(), reinterpret_cast<sockaddr*>(&sa),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
                  0);
        // The variable keeps the leading "@", the notation for abstract addresses; only the bound
        // address has a zero byte in its place.
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
        EXPECT_TRUE(notify_service_manager("READY=1"));
        char buf[64] = {};
        // One thread is enough for both ends: the datagram already waits in the socket's queue
        // when recv is called. A failed recv gives -1, which the next line turns into an empty
        // string.
        ssize_t n = recv(s.get(), buf, sizeof buf, 0);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "READY=1");
    }
    unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(notify_service_manager("READY=1"));
    // The folder exists but no socket is bound at this name, so the message cannot be delivered
    // and the caller must hear of it.
    setenv("NOTIFY_SOCKET", (d.path() + "/nobody").c_str(), 1);
    EXPECT_FALSE(notify_service_manager("READY=1"));
    // The environment belongs to the whole process, so the variable is removed before other tests
    // run.
    unsetenv("NOTIFY_SOCKET");
}

// A service manager whose answers the test writes down in advance.
struct scripted_manager : service_manager {
    bool start_ok = true;
    std::vector<uint32_t> answers; // one per query; 0 = the query fails; the last one repeats
    int starts = 0, queries = 0;
    bool install(const std::string&) override { return true; }
    bool remove() override { return true; }
    bool start() override {
        ++starts;
        return start_ok;
    }
    bool query(uint32_t& state) override {
        // Query number n, counted from 0, takes answer n until the list ends, then the last one
        // again: with two answers the indices run 0, 1, 1. The list must not be empty when a query
        // comes, because size() - 1 would wrap around and the index would no longer be limited.
        uint32_t a = answers[std::min<size_t>(queries, answers.size() - 1)];
        ++queries;
        // The state is written on failure as well, as 0; callers have to go by the return value.
        state = a;
        return a != 0;
    }
};

// Counts the pumped time instead of waiting it; notes when the dialog is up.
struct counting_host : service_wait_host {
    uint64_t pumped = 0;
    int shown = 0, closed = 0;
    bool pumped_while_closed = false;
    // The conditional picks one of the two counters and the increment applies to that one, so
    // openings and closings are counted separately.
    void show_starting(bool show) override { ++(show ? shown : closed); }
    void pump(uint32_t ms) override { pumped += ms; }
};

// Each case scripts the manager's answers and states the result and the exact number of queries.
// Pending is the one answer that leads to another query; running, stopped and a failed query end
// the wait at once.
TEST(check_service_state_test, start_then_query_until_it_runs_stops_or_sixty_passes) {
    struct wait_case {
        const char* what;
        bool start_ok;
        std::vector<uint32_t> answers;
        bool result;
        int queries;
    };
    const wait_case cases[] = {
        {"runs at once", true, {service_running}, true, 1},
        {"starts slowly",
         true,
         {service_start_pending, service_start_pending, service_running},
         true,
         3},
        {"stops at once", true, {service_stopped}, false, 1},
        {"stops after starting", true, {service_start_pending, service_stopped}, false, 2},
        {"stays pending", true, {service_start_pending}, false, 60},
        {"pending at 59, running at 60", true,
         [] {
             // Fifty-nine pending answers fill the indices 0 to 58, so running is the answer to
             // the 60th query. Together with the case that stays pending this fixes the limit from
             // both sides: the 60th look still counts, and there is no 61st.
             std::vector<uint32_t> a(59, service_start_pending);
             a.push_back(service_running);
             return a;
         }(),
         true, 60},
        {"query fails", true, {0}, false, 1},
        {"start fails (it already runs)", false, {service_running}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scripted_manager sm;
        sm.start_ok = c.start_ok;
        sm.answers = c.answers;
        counting_host host;
        EXPECT_EQ(CheckServiceState(sm, host, false), c.result);
        EXPECT_EQ(sm.starts, 1);
        EXPECT_EQ(sm.queries, c.queries);
        // There is one pause more than there are queries. A service that runs at once costs 2000
        // ms, one that stays pending 61000 ms, and a failed start still 1000 ms with no query
        // made.
        EXPECT_EQ(host.pumped, 1000u * (1 + c.queries)); // about a second before each look
        EXPECT_EQ(host.shown, 1);
        EXPECT_EQ(host.closed, 1); // the dialog goes on every way out
    }
}

TEST(check_service_state_test, no_splash_shows_no_dialog) {
    scripted_manager sm;
    sm.answers = {service_running};
    counting_host host;
    EXPECT_TRUE(CheckServiceState(sm, host, true));
    EXPECT_EQ(host.shown, 0);
    // Closing is checked as well, since a lone show_starting(false) would also reach a dialog that
    // was never opened.
    EXPECT_EQ(host.closed, 0);
}

// A user interface that notes its starting window and the paused time where the test reads them
// after the wait, which ends the user interface.
struct waiting_ui final : ui_host {
    // Both pointers lead to locals of the test, which must outlive this object. Results kept in
    // members would be gone with it when WaitForService returns.
    std::vector<bool>* shown; // each show_service_wait call
    uint64_t* paused;
    waiting_ui(std::vector<bool>& s, uint64_t& p) : shown(&s), paused(&p) {}
    void start_splash() override {}
    void stop_splash() override {}
    void show_service_wait(bool on) override { shown->push_back(on); }
    void pause(uint32_t ms) override { *paused += ms; }
    void show_message(const char*, const std::string&, bool) override {}
    bool load_ui_texts(const std::string&) override { return true; }
    void run_main_window(ShellState&) override {}
    void restore_main_window() override {}
};

// A plain start that waits for the service shows the starting window for the whole wait, when a
// user interface can be made and the splash is wanted.
TEST(check_service_state_test, a_plain_start_shows_the_starting_window_while_the_service_starts) {
    for (bool no_splash : {false, true}) {
        SCOPED_TRACE(no_splash ? "no splash" : "splash");
        scripted_manager sm;
        // One pending and one running answer make two queries, and by the rule of the table test
        // three pauses of 1000 ms: the 3000 expected below.
        sm.answers = {service_start_pending, service_running};
        std::vector<bool> shown;
        uint64_t paused = 0;
        int made = 0, argc = 0;
        // Stands in for the toolkit's start and counts how often it is asked for. It captures by
        // reference, so it may be called only while the locals above exist.
        const ui_maker make = [&](int&, char**) {
            ++made;
            return std::unique_ptr<ui_host>(std::make_unique<waiting_ui>(shown, paused));
        };
        EXPECT_TRUE(WaitForService(sm, no_splash, argc, nullptr, make));
        EXPECT_EQ(sm.queries, 2);
        if (no_splash) {
            EXPECT_EQ(made, 0) << "no toolkit is started for nothing";
            EXPECT_TRUE(shown.empty());
        } else {
            EXPECT_EQ(shown, (std::vector<bool>{true, false}));
            EXPECT_EQ(paused, 3000u); // the window stays alive through every pause
        }
    }
    // Without a display the maker gives nothing and the wait goes on without a window.
    scripted_manager sm;
    sm.answers = {service_running};
    int argc = 0;
    EXPECT_TRUE(WaitForService(sm, false, argc, nullptr,
                               [](int&, char**) { return std::unique_ptr<ui_host>(); }));
}

// Adds a record of the order of install and remove calls to the scripted answers. Removal fails
// unless a test sets remove_ok, as it does for a manager with nothing registered.
struct recording_manager : scripted_manager {
    std::vector<std::string> calls;
    bool remove_ok = false;
    bool install(const std::string& unit) override {
        // The unit text is reduced to "1" or "0", depending on whether it has an ExecStart line,
        // so the expected calls stay short and do not depend on the rest of the text.
        calls.push_back("install " + std::to_string(unit.find("ExecStart=") != std::string::npos));
        return true;
    }
    bool remove() override {
        calls.push_back("remove");
        return remove_ok;
    }
};

TEST(install_service_test, an_older_registration_goes_first_and_a_failed_removal_is_reported) {
    recording_manager sm;
    unit_settings us{"/opt/tervane/tervane", "alice", "", false, ""};
    EXPECT_TRUE(InstallService(sm, us));
    // The removal returned false here and the installation went on regardless: for InstallService
    // nothing to remove is no error. RemoveService, checked next, passes the same false on to its
    // caller.
    EXPECT_EQ(sm.calls, (std::vector<std::string>{"remove", "install 1"}));
    EXPECT_FALSE(RemoveService(sm));
    sm.remove_ok = true;
    EXPECT_TRUE(RemoveService(sm));
    us.program = "tervane"; // not a full path: nothing is installed
    sm.calls.clear();
    EXPECT_FALSE(InstallService(sm, us));
    // The old registration is removed even when the new settings are refused, so after such a call
    // neither may be left.
    EXPECT_EQ(sm.calls, (std::vector<std::string>{"remove"}));
}

// Follows one service through its life: unknown, installed but not started, and removed again. An
// installed service that does not run is a successful query with the state stopped, whereas one
// that is not installed makes the query itself fail.
TEST(supervisor_test, remove_and_query_of_a_service_that_is_not_installed_fail) {
    temp_root root;
    supervisor sv;
    uint32_t state = 0;
    EXPECT_FALSE(sv.query(state));
    EXPECT_FALSE(sv.remove());
    EXPECT_FALSE(sv.start());
    // The optional is dereferenced unchecked, so these settings must stay ones that unit_text
    // accepts.
    ASSERT_TRUE(sv.install(*unit_text({"/bin/true", "root", "", false, ""})));
    EXPECT_TRUE(fs::exists(unit_path()));
    ASSERT_TRUE(sv.query(state));
    EXPECT_EQ(state, service_stopped);
    EXPECT_TRUE(sv.remove());
    EXPECT_FALSE(fs::exists(unit_path()));
    EXPECT_FALSE(sv.query(state));
}

} // namespace
} // namespace tv::test

namespace tv::test {
namespace {

// systemctl stood in for by a script on PATH that writes down its arguments and answers "show"
// with the states the test gives it.
class fake_systemctl_fx : public ::testing::Test {
protected:
    void SetUp() override {
        // The script appends its arguments as one line to "calls" beside itself, prints the file
        // "show" when the first argument is show, and exits with the number in "rc", or 0 when
        // there is no such file. Tests steer it by writing those files.
        bin.write("systemctl", "#!/bin/sh\n"
                               "echo \"$*\" >> \"$(dirname \"$0\")/calls\"\n"
                               "[ \"$1\" = show ] && cat \"$(dirname \"$0\")/show\"\n"
                               "exit \"$(cat \"$(dirname \"$0\")/rc\" 2>/dev/null || echo 0)\"\n");
        // Without the execute bit the search along PATH would pass over the script and could find
        // the real systemctl.
        fs::permissions(bin.file("systemctl"), fs::perms::owner_all);
        old_path = std::getenv("PATH");
        // The folder goes in front and the old PATH stays behind it, because the script itself
        // needs dirname and cat. The old value was copied into a string first, since setenv may
        // invalidate what getenv returned.
        setenv("PATH", (bin.path() + ":" + old_path).c_str(), 1);
    }
    void TearDown() override { setenv("PATH", old_path.c_str(), 1); }
    std::string calls() { return bin.read("calls"); }

    temp_root root;
    temp_dir bin;
    std::string old_path;
};

TEST_F(fake_systemctl_fx, query_maps_the_unit_states) {
    struct state_case {
        const char* show;
        bool ok;
        uint32_t state;
    };
    const state_case cases[] = {
        {"LoadState=loaded\nActiveState=active\n", true, service_running},
        {"LoadState=loaded\nActiveState=reloading\n", true, service_running},
        {"LoadState=loaded\nActiveState=activating\n", true, service_start_pending},
        {"LoadState=loaded\nActiveState=deactivating\n", true, service_stop_pending},
        {"LoadState=loaded\nActiveState=inactive\n", true, service_stopped},
        {"LoadState=loaded\nActiveState=failed\n", true, service_stopped},
        {"ActiveState=active\nLoadState=loaded\n", true, service_running}, // either order
        {"LoadState=not-found\nActiveState=inactive\n", false, 0},         // not installed
        {"", false, 0},
    };
    // One manager serves all the cases while the file behind it changes, so a state remembered
    // from an earlier query would show up as a wrong answer.
    auto sm = new_systemctl_manager();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.show);
        bin.write("show", c.show);
        uint32_t state = 0;
        EXPECT_EQ(sm->query(state), c.ok);
        // On failure the state has no agreed value and is not compared.
        if (c.ok) {
            EXPECT_EQ(state, c.state);
        }
    }
    // This is the answer that gave running in the first case. Only the exit code differs now, so
    // the failure must come from it.
    bin.write("show", "LoadState=loaded\nActiveState=active\n");
    bin.write("rc", "1\n");
    uint32_t state = 0;
    EXPECT_FALSE(sm->query(state)); // systemctl itself failed
}

TEST_F(fake_systemctl_fx, install_start_and_remove_call_systemctl_and_keep_the_unit_file) {
    auto sm = new_systemctl_manager();
    ASSERT_TRUE(InstallService(*sm, {"/opt/tervane/tervane", "alice", "", false, ""}));
    EXPECT_TRUE(fs::exists(unit_path()));
    // The mode is 0644 exactly: the owner may write, all may read, and nobody may execute.
    EXPECT_EQ(fs::status(unit_path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    EXPECT_TRUE(StartService(*sm));
    EXPECT_TRUE(RemoveService(*sm));
    EXPECT_FALSE(fs::exists(unit_path()));
    // The list starts with daemon-reload and not with disable: the removal that InstallService
    // tries first runs no systemctl when no unit is installed. --no-block makes systemctl return
    // before the service is up, so whoever needs it running has to query for it, as
    // CheckServiceState does.
    EXPECT_EQ(calls(), "daemon-reload\n"
                       "enable tervane.service\n"
                       "start --no-block tervane.service\n"
                       "disable tervane.service\n"
                       "daemon-reload\n");
    bin.write("rc", "1\n");
    EXPECT_FALSE(StartService(*sm));
}

} // namespace
} // namespace tv::test
