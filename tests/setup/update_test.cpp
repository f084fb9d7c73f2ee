// The update of an installation: the version gates, the adapter's driver comparison, and a client
// that runs during the update, stopped and started again the way it ran, with the user's files
// untouched.
#include "foundation/registry.h"
#include "foundation/text.h"
#include "setup/launcher.h"
#include "setup/setup_actions.h"
#include "setup/setup_registry.h"
#include "tests/setup/install_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <thread>

namespace tv {
namespace {

using namespace test;

TEST(compare_versions, reads_four_numbers_and_the_first_difference_decides) {
    struct row {
        const char* a;
        const char* b;
        bool lower;
    };
    const row rows[] = {
        {"0.9.7.9", "0.9.7.10", true}, {"0.9.7.10", "0.9.7.9", false}, {"1.0", "1.0.0.0", false},
        {"1.0.0.0", "1.0", false},     {"1.2", "1.10", true},            {"1.0.0.60", "1.0.0.60", false},
        {"", "0.0.0.1", true},         {"abc", "0.0.0.0", false},        {"1.0.x.5", "1.0.0.1", true},
        {"2", "1.99.99.99", false},    {"0.9.9.9", "1.0", true},
    };
    for (const row& r : rows)
        EXPECT_EQ(CompareVersions(r.a, r.b), r.lower) << r.a << " < " << r.b;
}

// An installation of an older version: its files, its store entries and its record, updated by a
// setup whose adapter tool records the verbs it is given.
class update : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: the setup runs as root";
        m_tool = std::make_unique<recording_tool>(m_scratch.path() / "tool");
    }
    void TearDown() override {
        set_client_service_ops(nullptr);
        SetAdapterToolPath("adaptctl");
    }

    // Makes the machine look installed at version `installed`.
    void install_old(install_machine& m, const std::string& installed) {
        open_run_folders(m.path());
        fs::create_directories(m.dir());
        fs::copy_file(TV_FAKE_CLIENT_BIN, m.dir() + "/tervane");
        write_bytes(m.dir() + "/tervane.log", "old log");
        write_bytes(m.dir() + "/uninstall.dat", "driver, tervane\nfile, " + m.dir() + "/tervane\n");
        ASSERT_TRUE(SetupRegWriteStr(setup_hive::hklm, setup_vendor_key, "Version", installed));
        ASSERT_TRUE(SetupRegWriteWstr(setup_hive::hklm, setup_vendor_key, "LocationW",
                                      utf8_to_wide(m.dir())));
    }
    void same_driver_installed(install_machine& m) {
        write_bytes(m.path() / "usr/lib/tervane/drivers/tervane.sys", read_bytes(m_tool->script));
    }
    bool run_update(install_machine& m, InstallerState& st) {
        EXPECT_TRUE(m.prelude(st));
        EXPECT_TRUE(st.update_mode);
        return PerformUpdate(st);
    }

    scratch_folder m_scratch;
    std::unique_ptr<recording_tool> m_tool;
};

TEST_F(update, the_adapter_gates_choose_the_verbs_by_installed_version_and_driver) {
    struct row {
        const char* installed;
        bool same_driver;
        int update_exit;   // the tool's exit code for "update"
        int keep_enabled;  // DisableDriverOnExit, -1 for none
        std::vector<std::string> verbs;
    };
    const row rows[] = {
        {"0.9.4.9", false, 0, -1, {"remove", "install", "disable", "config", "rename"}},
        // Forced by version, also when the driver is the same; 0.9.7.10 is not forced.
        {"0.9.6.5", true, 0, -1, {"remove", "install", "disable", "config", "rename"}},
        {"0.9.7.1", true, 0, -1, {"remove", "install", "disable", "config", "rename"}},
        {"0.9.7.2", false, 0, 0, {"remove", "install", "config", "rename"}},
        {"0.9.7.10", false, 0, -1, {"update", "config", "rename"}},
        // The same driver leaves the adapter alone, even below 0.9.9.0.
        {"0.9.7.10", true, 0, -1, {}},
        {"0.9.8.0", true, 0, -1, {}},
        // A failed update falls back to removing and installing; "1.0" is 1.0.0.0.
        {"1.0", false, 2, -1, {"update", "remove", "install", "disable", "config", "rename"}},
        {"1.0", false, 2, 1, {"update", "remove", "install", "disable", "config", "rename"}},
        {"1.0.0.59", false, 0, 0, {"update", "config", "rename"}},
    };
    quick_pauses quick;
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("installed ") + r.installed + (r.same_driver ? ", same driver" : ""));
        install_machine m("1.0.0.60", m_tool->script.string());
        ASSERT_TRUE(m.ok());
        install_old(m, r.installed);
        if (r.same_driver)
            same_driver_installed(m);
        if (r.keep_enabled >= 0)
            SetupRegWriteDword(setup_hive::hklm, setup_vendor_key, "DisableDriverOnExit",
                               static_cast<uint32_t>(r.keep_enabled));
        fs::remove(m_tool->log);
        m_tool->exit_with(r.update_exit, "update");
        InstallerState st;
        ASSERT_TRUE(run_update(m, st));
        std::vector<std::string> verbs;
        for (const std::string& call : m_tool->calls())
            verbs.push_back(call.substr(9, call.find('|', 9) - 9));
        EXPECT_EQ(verbs, r.verbs);
        std::string version;
        EXPECT_TRUE(SetupRegReadStr(setup_hive::hklm, setup_vendor_key, "Version", version));
        EXPECT_EQ(version, "1.0.0.60");
        RollbackInstall(st);
    }
}

TEST_F(update, the_file_gates_add_what_older_versions_lacked_to_the_record) {
    struct row {
        const char* installed;
        std::vector<std::string> added; // names in the install folder, then other lines
        bool log_deleted;
    };
    const row rows[] = {
        {"1.0.0.59", {}, false},
        {"1.0.0.40", {}, true},
        {"1.0.0.29", {"regkey, HKCR\\.tervane", "regkey, HKCR\\Tervane",
                      "regkey, HKCR\\MIME\\Database\\Content Type\\application/tervane"}, true},
        {"0.9.9.5", {"file, @/uninstall.lng", "file, @/tervane.lng", "regkey, HKCR\\.tervane",
                     "regkey, HKCR\\Tervane",
                     "regkey, HKCR\\MIME\\Database\\Content Type\\application/tervane"}, true},
        {"0.9.9.0", {"file, @/adaptctl", "file, @/uninstall.lng", "file, @/tervane.lng",
                     "regkey, HKCR\\.tervane", "regkey, HKCR\\Tervane",
                     "regkey, HKCR\\MIME\\Database\\Content Type\\application/tervane"}, true},
    };
    quick_pauses quick;
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("installed ") + r.installed);
        install_machine m("1.0.0.60", m_tool->script.string());
        ASSERT_TRUE(m.ok());
        install_old(m, r.installed);
        same_driver_installed(m);
        const std::string old_record = read_bytes(m.dir() + "/uninstall.dat");
        InstallerState st;
        ASSERT_TRUE(run_update(m, st));
        std::string want = old_record;
        for (std::string line : r.added) {
            if (size_t at = line.find('@'); at != std::string::npos)
                line.replace(at, 1, m.dir());
            want += line + "\n";
        }
        EXPECT_EQ(read_bytes(m.dir() + "/uninstall.dat"), want);
        EXPECT_EQ(fs::exists(m.dir() + "/tervane.log"), !r.log_deleted);
        // An update records nothing to undo.
        EXPECT_TRUE(st.undo.files.empty());
        RollbackInstall(st);
        EXPECT_TRUE(fs::exists(m.dir() + "/tervane"));
    }
}

// An entry the record already holds is not added again: not by an update that is run again after
// it failed half-way (here the adapter cannot be installed, after the file gates added their
// entries), nor for an entry an older setup had recorded already.
TEST_F(update, each_entry_is_recorded_once) {
    struct row {
        const char* installed;
        std::vector<std::string> recorded; // beyond the installation's own lines, "\r\n" ended
        std::vector<int> install_exits;    // the tool's "install" exit code, one update each
        std::vector<std::string> added;
    };
    const std::string mime = "regkey, HKCR\\MIME\\Database\\Content Type\\application/tervane";
    const row rows[] = {
        {"0.9.9.0", {}, {2, 0},
         {"file, @/adaptctl", "file, @/uninstall.lng", "file, @/tervane.lng",
          "regkey, HKCR\\.tervane", "regkey, HKCR\\Tervane", mime}},
        {"1.0.0.29", {"regkey, HKCR\\Tervane", mime}, {0}, {"regkey, HKCR\\.tervane"}},
        {"0.9.9.5", {"file, @/tervane.lng"}, {0},
         {"file, @/uninstall.lng", "regkey, HKCR\\.tervane", "regkey, HKCR\\Tervane", mime}},
    };
    quick_pauses quick;
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("installed ") + r.installed);
        install_machine m("1.0.0.60", m_tool->script.string());
        ASSERT_TRUE(m.ok());
        install_old(m, r.installed);
        auto in_dir = [&m](std::string line) {
            if (size_t at = line.find('@'); at != std::string::npos)
                line.replace(at, 1, m.dir());
            return line;
        };
        std::string old_record = read_bytes(m.dir() + "/uninstall.dat");
        for (const std::string& line : r.recorded)
            old_record += in_dir(line) + "\r\n";
        write_bytes(m.dir() + "/uninstall.dat", old_record);
        // The driver differs and its update fails: the adapter is installed anew.
        m_tool->exit_with(2, "update");
        for (size_t i = 0; i < r.install_exits.size(); ++i) {
            m_tool->exit_with(r.install_exits[i], "install");
            InstallerState st;
            EXPECT_EQ(run_update(m, st), r.install_exits[i] == 0) << "update " << i + 1;
            RollbackInstall(st);
        }
        std::string want = old_record;
        for (const std::string& line : r.added)
            want += in_dir(line) + "\n";
        EXPECT_EQ(read_bytes(m.dir() + "/uninstall.dat"), want);
    }
}

TEST_F(update, below_0_9_8_9_the_record_is_written_anew_and_committed) {
    quick_pauses quick;
    install_machine m("1.0.0.60", m_tool->script.string());
    ASSERT_TRUE(m.ok());
    install_old(m, "0.9.8.8");
    same_driver_installed(m);
    InstallerState st;
    ASSERT_TRUE(run_update(m, st));
    EXPECT_FALSE(st.undo.armed);
    const std::string r = m.root();
    EXPECT_EQ(read_bytes(m.dir() + "/uninstall.dat"),
              "driver, tervane\n"
              "file, " + m.dir() + "/uninstall.dat\n"
              "file, " + r + "/etc/xdg/autostart/tervane.desktop\n"
              "file, " + m.dir() + "/tervane\n"
              "folder, " + r + "/usr/share/applications/Tervane\n"
              "folder, " + m.dir() + "\n"
              "regkey, HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tervane\n"
              "regkey, HKLM\\Software\\Coravell Linkworks\\Tervane\n");
    RollbackInstall(st);
    EXPECT_TRUE(fs::exists(m.dir() + "/tervane"));
}

// The setup's end reads an armed undo as a failed run: its exit code and its clean-up.
TEST_F(update, a_completed_update_disarms_the_undo_and_a_failed_one_leaves_it_armed) {
    struct row {
        const char* installed;
        int install_exit; // the tool's exit code for "install"
        bool ok;
    };
    // Below 0.9.5.0 the adapter is installed again, and an adapter that cannot be installed
    // fails the update.
    const row rows[] = {{"1.0.0.50", 0, true}, {"0.9.4.9", 0, true}, {"0.9.4.9", 2, false}};
    quick_pauses quick;
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("installed ") + r.installed + ", install exits with " +
                     std::to_string(r.install_exit));
        install_machine m("1.0.0.60", m_tool->script.string());
        ASSERT_TRUE(m.ok());
        install_old(m, r.installed);
        same_driver_installed(m);
        m_tool->exit_with(r.install_exit, "install");
        InstallerState st;
        EXPECT_EQ(run_update(m, st), r.ok);
        EXPECT_EQ(st.undo.armed, !r.ok);
        RollbackInstall(st);
        EXPECT_TRUE(fs::exists(m.dir() + "/tervane"));
    }
}

// Below 1.0.0.34 the update writes the invoking user's store. Each folder it makes on the way
// belongs to that user; a folder that was there keeps its owner.
TEST_F(update, the_folders_made_for_the_user_store_belong_to_the_invoking_user) {
    struct row {
        const char* what;
        bool config_home_exists; // ~/.config, made by root before the update
    };
    const row rows[] = {{"no ~/.config", false}, {"a ~/.config of root's", true}};
    auto owner = [](const fs::path& p) {
        struct stat s {};
        return ::lstat(p.c_str(), &s) == 0 ? static_cast<long>(s.st_uid) : -1L;
    };
    quick_pauses quick;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        install_machine m("1.0.0.60", m_tool->script.string());
        ASSERT_TRUE(m.ok());
        install_old(m, "1.0.0.33");
        same_driver_installed(m);
        const fs::path config = m.path() / "home/.config";
        fs::remove_all(config);
        if (r.config_home_exists)
            fs::create_directories(config);
        scoped_env sudo("SUDO_UID", std::to_string(other_uid).c_str());
        scoped_env config_home("XDG_CONFIG_HOME", config.c_str());
        InstallerState st;
        ASSERT_TRUE(run_update(m, st));
        const long user = static_cast<long>(other_uid);
        EXPECT_EQ(owner(config), r.config_home_exists ? 0L : user);
        EXPECT_EQ(owner(config / "Tervane"), user);
        EXPECT_EQ(owner(config / "Tervane/user.reg"), user);
        EXPECT_NE(store_dump(config / "Tervane/user.reg").find("] status 1 "), std::string::npos);
        RollbackInstall(st);
    }
}

// The user's files of the client: settings, keys, peers, and the store.
std::map<std::string, std::string> user_files(const fs::path& config) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(config))
        if (e.is_regular_file())
            out[e.path().string()] = read_bytes(e.path());
    return out;
}

void fill_user_files(const fs::path& root) {
    const fs::path c = root / "home/.config/Tervane";
    write_bytes(c / "tervane.ini", "AutoLogin 1\nBlockMSPorts 0\nOnlineNet e2e\n", 0600);
    write_bytes(c / "client.pri", noise(1200, 8), 0600);
    write_bytes(c / "client.pub", noise(270, 9), 0600);
    write_bytes(c / "peers.ini", "[7.0.0.1]\nlabel=\"a friend\"\n", 0600);
    ASSERT_TRUE(RegWriteStr(reg_root::current_user, "Software\\Coravell Linkworks\\Tervane", "Status",
                            "away"));
}

int pid_of(const std::string& report) {
    size_t at = report.find(" pid=");
    return at == std::string::npos ? 0 : std::stoi(report.substr(at + 5));
}

TEST_F(update, a_client_running_as_a_program_is_restarted_as_the_invoking_user) {
    quick_pauses quick;
    install_machine m("1.0.0.60", m_tool->script.string());
    ASSERT_TRUE(m.ok());
    install_old(m, "1.0.0.50");
    same_driver_installed(m);
    fill_user_files(m.path());
    const auto before = user_files(m.path() / "home/.config/Tervane");
    scoped_env sudo("SUDO_UID", std::to_string(other_uid).c_str());
    // The user's client runs (started the way the setup starts it).
    ASSERT_TRUE(RunProgram({m.dir() + "/tervane"}));
    ASSERT_TRUE(wait_reports(m.path(), 1));
    ASSERT_TRUE(ClientLockHeld(client_running_lock));
    const std::string old_program = read_bytes(m.dir() + "/tervane");

    InstallerState st;
    ASSERT_TRUE(run_update(m, st));
    EXPECT_TRUE(st.client_was_running);
    ASSERT_TRUE(wait_reports(m.path(), 3));
    auto reports = client_reports(m.path());
    const std::string as_user = " uid=" + std::to_string(other_uid) + " euid=" + std::to_string(other_uid) + " ";
    EXPECT_EQ(reports[0].rfind("started pid=", 0), 0u) << reports[0];
    EXPECT_EQ(reports[1].rfind("stopped pid=", 0), 0u) << reports[1];
    EXPECT_EQ(reports[2].rfind("started pid=", 0), 0u) << reports[2];
    EXPECT_NE(pid_of(reports[0]), pid_of(reports[2]));
    for (const std::string& line : reports)
        EXPECT_NE(line.find(as_user), std::string::npos) << line;
    // The files the user's client keeps are untouched, byte for byte.
    EXPECT_EQ(user_files(m.path() / "home/.config/Tervane"), before);
    ::kill(pid_of(reports[2]), SIGKILL);
    RollbackInstall(st);
}

// A service manager for the test: the service is the stand-in started with -service as a child
// of this test, and reported running from the given poll on.
class test_services final : public client_service_ops {
public:
    explicit test_services(std::string program) : m_program(std::move(program)) {}
    ~test_services() override { m_service.kill(); }
    bool running() override { return ++polls >= running_from_poll; }
    // As the service manager does for a service that tells it when it is ready, the start returns
    // once the service is up: here, once the stand-in holds the service's lock.
    bool start() override {
        ++starts;
        if (!m_service.start({m_program, "-service"}))
            return false;
        while (!ClientLockHeld(client_service_lock)) {
            int code = 0;
            if (m_service.ended(code))
                return false; // it ended without ever holding the lock
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    bool remove() override {
        ++removals;
        return true;
    }
    int polls = 0, starts = 0, removals = 0, running_from_poll = 1;

private:
    std::string m_program;
    child_process m_service;
};

TEST_F(update, a_client_running_as_a_service_is_restarted_as_a_service_with_its_interface) {
    struct row {
        const char* installed;
        int running_from_poll;
        bool as_service; // after the update
    };
    const row rows[] = {{"1.0.0.50", 1, true}, {"1.0.0.50", 20, true}, {"1.0.0.50", 99, true},
                        {"1.0.0.25", 1, false}};
    quick_pauses quick;
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("installed ") + r.installed + ", running from poll " +
                     std::to_string(r.running_from_poll));
        install_machine m("1.0.0.60", m_tool->script.string());
        ASSERT_TRUE(m.ok());
        install_old(m, r.installed);
        same_driver_installed(m);
        scoped_env sudo("SUDO_UID", std::to_string(other_uid).c_str());
        test_services services(m.dir() + "/tervane");
        services.running_from_poll = r.running_from_poll;
        set_client_service_ops(&services);
        child_process old_service;
        ASSERT_TRUE(old_service.start({m.dir() + "/tervane", "-service"}));
        ASSERT_TRUE(wait_reports(m.path(), 1));
        ASSERT_TRUE(ClientLockHeld(client_service_lock));

        InstallerState st;
        ASSERT_TRUE(run_update(m, st));
        int code = -1;
        EXPECT_TRUE(old_service.wait(600000, code));
        EXPECT_EQ(services.removals, r.as_service ? 0 : 1);
        EXPECT_EQ(services.starts, r.as_service ? 1 : 0);
        if (r.as_service) {
            EXPECT_EQ(services.polls, std::min(r.running_from_poll, 20));
        }
        // Then the user interface, as the user: it finds the service's engine and ends (the
        // stand-in reports that it found the lock held); as a program it runs the engine itself.
        // ("lock-held" sorts before "started".)
        ASSERT_TRUE(wait_reports(m.path(), r.as_service ? 4 : 3))
            << read_bytes(m.path() / "reports/client.log");
        auto reports = client_reports(m.path());
        const std::string user = " uid=" + std::to_string(other_uid) + " ";
        if (r.as_service) {
            // The new service and the interface start side by side: either may report first.
            std::sort(reports.begin() + 2, reports.end());
            EXPECT_EQ(reports[3].rfind("started -service", 0), 0u) << reports[3];
            EXPECT_NE(reports[3].find(" uid=0 "), std::string::npos) << reports[3];
            EXPECT_EQ(reports[2].rfind("lock-held", 0), 0u) << reports[2];
            EXPECT_NE(reports[2].find(user), std::string::npos) << reports[2];
        } else {
            EXPECT_EQ(reports[2].rfind("started pid", 0), 0u) << read_bytes(m.path() / "reports/client.log");
            EXPECT_NE(reports[2].find(user), std::string::npos) << reports[2];
            ::kill(pid_of(reports[2]), SIGKILL);
        }
        set_client_service_ops(nullptr);
        RollbackInstall(st);
    }
}

// A setup killed once its update is done (before the run's end) leaves nothing that the next run
// would take back: that run finds the update in place. Below 0.9.8.9 the update rewrites the undo's
// lists as the new record; taken for a rollback, they would remove the installation.
TEST_F(update, a_run_killed_after_its_update_leaves_the_update_in_place) {
    for (const char* installed : {"0.9.8.8", "1.0.0.50"}) {
        SCOPED_TRACE(std::string("installed ") + installed);
        auto machine = [this, installed] {
            auto m = std::make_unique<install_machine>("1.0.0.60", m_tool->script.string());
            install_old(*m, installed);
            same_driver_installed(*m);
            return m;
        };
        auto driver = [](install_machine& m, std::vector<std::string> args, std::string& out) {
            args.insert(args.begin(), {TV_INSTALL_DRIVER_BIN, m.root() + "/TervaneSetup"});
            return run_program(args, out);
        };
        // The number of the run's last stop point.
        std::string out;
        int last = 0;
        {
            auto m = machine();
            ASSERT_TRUE(m->ok());
            ASSERT_EQ(driver(*m, {"-points"}, out), 0) << out;
            ASSERT_NE(out.find("update from " + std::string(installed)), std::string::npos) << out;
            const size_t at = out.rfind("point ");
            ASSERT_NE(at, std::string::npos) << out;
            last = std::stoi(out.substr(at + 6));
        }
        auto m = machine();
        ASSERT_TRUE(m->ok());
        EXPECT_EQ(driver(*m, {"-stop-at", std::to_string(last), "-signal", "KILL"}, out), -1) << out;
        InstallerState st;
        ASSERT_TRUE(m->prelude(st));
        EXPECT_TRUE(st.update_mode);
        EXPECT_EQ(st.installed_version, "1.0.0.60");
        EXPECT_TRUE(fs::exists(m->dir() + "/tervane"));
        EXPECT_TRUE(fs::exists(m->dir() + "/uninstall.dat"));
        RollbackInstall(st);
    }
}

} // namespace
} // namespace tv
