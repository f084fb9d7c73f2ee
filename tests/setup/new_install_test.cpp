// A whole new installation into a throwaway root, checked with the system's own tools, and undone
// after a failure at any step; then removed by the installed uninstaller.
#include "foundation/registry.h"
#include "foundation/text.h"
#include "setup/launcher.h"
#include "setup/os/client_process.h"
#include "setup/setup_actions.h"
#include "setup/setup_log.h"
#include "setup/setup_registry.h"
#include "setup/system_entries.h"
#include "tests/setup/install_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tv {
namespace {

using namespace test;

struct progress_log final : setup_page_sink {
    std::vector<std::pair<int, int>> steps;
    std::vector<int> errors;
    void progress(int step, int sub_step) override { steps.emplace_back(step, sub_step); }
    void error(int index) override { errors.push_back(index); }
};

std::string tool_output(const std::vector<std::string>& argv, int& code,
                        const std::vector<std::string>& env = {}) {
    std::vector<std::string> sh = {"/usr/bin/env"};
    sh.insert(sh.end(), env.begin(), env.end());
    sh.insert(sh.end(), argv.begin(), argv.end());
    std::string out;
    code = run_program(sh, out);
    return out;
}

std::string why_not() {
    std::string why = netns_unavailable();
    for (const char* tool : {"/usr/bin/desktop-file-validate", "/usr/bin/update-mime-database",
                             "/usr/sbin/getcap", "/usr/sbin/setcap", "/usr/sbin/groupadd",
                             "/usr/bin/systemd-tmpfiles", "/usr/bin/xdg-mime", "/usr/bin/gio"})
        if (why.empty() && ::access(tool, X_OK) != 0)
            why = std::string("needs ") + tool;
    return why;
}

class new_install : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string why = why_not(); !why.empty())
            GTEST_SKIP() << why;
        m_ns = std::make_unique<scoped_netns>();
        ASSERT_TRUE(m_ns->ok());
    }
    void TearDown() override {
        set_setup_fault(nullptr);
        SetAdapterToolPath("adaptctl");
    }
    std::unique_ptr<scoped_netns> m_ns;
};

TEST_F(new_install, puts_every_part_in_place_and_the_system_tools_accept_them) {
    install_machine m;
    ASSERT_TRUE(m.ok());
    InstallerState st;
    progress_log page;
    st.page = &page;
    st.startup_link = st.desktop_link = st.block_ms_ports = true;
    ASSERT_TRUE(m.prelude(st));
    ASSERT_FALSE(st.update_mode);
    ASSERT_TRUE(PerformNewInstall(st));
    EXPECT_FALSE(st.undo.armed);
    const std::string temp = st.temp_folder;
    RollbackInstall(st);
    EXPECT_FALSE(fs::exists(temp));
    const fs::path r = m.path();
    const std::string dir = m.dir();

    // Progress: steps 0 to 10 in order, with the two entries' sub-steps inside step 3.
    std::vector<std::pair<int, int>> want = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 1}, {3, 2}, {4, 0},
                                             {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}, {10, 0}};
    EXPECT_EQ(page.steps, want);

    for (const program_file& f : program_files) {
        struct stat s {};
        ASSERT_EQ(::lstat((dir + "/" + f.name).c_str(), &s), 0) << f.name;
        EXPECT_EQ(s.st_mode & 07777, f.mode) << f.name;
    }

    // Menu, start-up, desktop and command-file entries pass the desktop's own validator.
    for (const std::string& entry :
         {r.string() + "/usr/share/applications/Tervane/Tervane.desktop",
          r.string() + "/usr/share/applications/Tervane/Uninstall.desktop",
          r.string() + "/etc/xdg/autostart/tervane.desktop", r.string() + "/home/Desktop/tervane.desktop",
          r.string() + "/usr/share/applications/tervane-open.desktop"}) {
        int code = -1;
        std::string out = tool_output({"desktop-file-validate", entry}, code);
        EXPECT_EQ(code, 0) << entry << ": " << out;
        EXPECT_EQ(out, "") << entry;
    }
    EXPECT_NE(read_bytes(r / "usr/share/applications/Tervane/Tervane.desktop")
                  .find("Exec=\"" + dir + "/tervane\"\n"),
              std::string::npos);
    // Every entry shows the application's icon, which is in the icon theme at both sizes.
    for (const char* entry :
         {"usr/share/applications/Tervane/Tervane.desktop",
          "usr/share/applications/Tervane/Uninstall.desktop", "etc/xdg/autostart/tervane.desktop",
          "home/Desktop/tervane.desktop", "usr/share/applications/tervane-open.desktop"})
        EXPECT_NE(read_bytes(r / entry).find("\nIcon=tervane\n"), std::string::npos) << entry;
    const std::string png = read_bytes(r / "usr/share/icons/hicolor/48x48/apps/tervane.png");
    ASSERT_GE(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // The IHDR's width and height, big-endian at 16 and 20.
    EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x30\0\0\0\x30", 8));
    EXPECT_NE(read_bytes(r / "usr/share/icons/hicolor/scalable/apps/tervane.svg").find("<svg"),
              std::string::npos);
    // The desktop runs a shortcut on the desktop only when it may be executed.
    struct stat link_mode {};
    ASSERT_EQ(::stat((r / "home/Desktop/tervane.desktop").c_str(), &link_mode), 0);
    EXPECT_EQ(link_mode.st_mode & 0111, 0111u);
    // The uninstaller's entry opens a terminal, where it asks for root or says that it needs it.
    const std::string uninstall_entry = read_bytes(r / "usr/share/applications/Tervane/Uninstall.desktop");
    EXPECT_NE(uninstall_entry.find("\nTerminal=true\n"), std::string::npos) << uninstall_entry;
    EXPECT_NE(uninstall_entry.find("Exec=\"/bin/sh\" -c \"" +
                                   std::string(has_pkexec() ? "pkexec " : "") + "'" + dir +
                                   "/uninstall'; status=\\\\$?; echo;"),
              std::string::npos)
        << uninstall_entry;

    // A command file is of the new type for the desktop's MIME lookup.
    write_bytes(r / "home/join.tervane", "Network: x\n");
    int code = -1;
    std::string type = tool_output({"xdg-mime", "query", "filetype", (r / "home/join.tervane").string()},
                                   code,
                                   {"XDG_DATA_DIRS=" + r.string() + "/usr/share",
                                    "XDG_DATA_HOME=" + r.string() + "/home/.local/share",
                                    "XDG_CURRENT_DESKTOP=GNOME"});
    EXPECT_EQ(code, 0) << type;
    EXPECT_EQ(type, "application/tervane\n");
    std::string handler;
    EXPECT_TRUE(SetupRegReadStr(setup_hive::hkcr, ".tervane", "Content Type", handler));
    EXPECT_EQ(handler, "application/tervane");
    std::u16string command;
    EXPECT_TRUE(SetupRegReadWstr(setup_hive::hkcr, "Tervane\\shell\\open\\command", "", command));
    EXPECT_EQ(command, utf8_to_wide("\"" + dir + "/tervane\" \"%L\""));

    // The group, the run folder it may use, and the adapter tool with its right.
    unsigned gid = 0;
    ASSERT_TRUE(group_gid("tervane", gid));
    struct stat s {};
    ASSERT_EQ(::stat((r / "run/tervane").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 07777, 02775u);
    EXPECT_EQ(s.st_gid, gid);
    ASSERT_EQ(::stat((dir + "/adaptctl").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 07777, 0750u);
    EXPECT_EQ(s.st_uid, 0u);
    EXPECT_EQ(s.st_gid, gid);
    std::string caps = tool_output({"getcap", dir + "/adaptctl"}, code);
    EXPECT_NE(caps.find("cap_net_admin=ep"), std::string::npos) << caps;

    // The adapter, made by the tool, renamed, and its boot unit that systemd accepts.
    EXPECT_EQ(marked_taps(), "Tervane\n");
    const std::string unit = r.string() + "/etc/systemd/system/tervane-adapter.service";
    ASSERT_TRUE(fs::exists(unit));
    std::string verify = tool_output({"systemd-analyze", "verify", unit}, code);
    EXPECT_EQ(code, 0) << verify;
    verify = tool_output({"systemd-analyze", "cat-config", "--root=" + r.string(), "tmpfiles.d/tervane.conf"}, code);
    EXPECT_NE(verify.find("d /run/tervane 2775 root tervane -"), std::string::npos) << verify;

    // The user's settings gained the line on a line of its own.
    EXPECT_EQ(read_bytes(r / "home/.config/Tervane/tervane.ini"), "AutoLogin 1\nBlockMSPorts 1\n");

    // The store's vendor and uninstall keys.
    std::string version;
    EXPECT_TRUE(SetupRegReadStr(setup_hive::hklm, setup_vendor_key, "Version", version));
    EXPECT_EQ(version, "1.0.0.60");
    std::u16string location;
    EXPECT_TRUE(SetupRegReadWstr(setup_hive::hklm, setup_vendor_key, "LocationW", location));
    EXPECT_EQ(location, utf8_to_wide(dir));

    // The record lists itself first and the program files last, newest first.
    const std::string record = read_bytes(dir + "/uninstall.dat");
    EXPECT_EQ(record.rfind("driver, tervane\nfile, " + dir + "/uninstall.dat\n", 0), 0u) << record;
    EXPECT_NE(record.find("file, " + dir + "/tervane.lng\nfile, " + dir + "/tervane.ttf\n"),
              std::string::npos);
    EXPECT_NE(record.find("regkey, HKCR\\.tervane\n"), std::string::npos);
}

// The steps a failure can be injected at, in the order an installation takes them.
const char* const steps[] = {"install folder", "program files", "icon", "program group", "group entries",
                             "start-up entry", "desktop entry", "file type", "group",
                             "run folder", "platform files", "tool rights", "adapter",
                             "driver store", "vendor key", "uninstall key", "uninstall record"};

TEST_F(new_install, a_failure_at_any_step_leaves_the_machine_as_it_was) {
    scratch_folder logs;
    const fs::path log = logs.path() / "setup.log";
    struct log_off {
        ~log_off() { setup_log_set_file(std::string()); }
    } off;
    for (const char* failing : steps) {
        SCOPED_TRACE(std::string("failing at: ") + failing);
        install_machine m;
        ASSERT_TRUE(m.ok());
        const std::string before = m.listing();
        fs::remove(log);
        setup_log_set_file(log.string());
        InstallerState st;
        st.startup_link = st.desktop_link = true;
        ASSERT_TRUE(m.prelude(st));
        const std::string fail_at = failing;
        set_setup_fault([fail_at](std::string_view step) { return step == fail_at; });
        EXPECT_FALSE(PerformNewInstall(st));
        EXPECT_TRUE(st.undo.armed);
        // The log says what failed, on which file of the machine, and why.
        const std::string text = read_bytes(log);
        const std::string injected = std::string(failing) + ": failure injected\n";
        const size_t at = text.find(injected);
        ASSERT_NE(at, std::string::npos) << text;
        const size_t from = text.find('\n', at) + 1;
        const std::string why = text.substr(from, text.find('\n', from) - from);
        EXPECT_NE(why.find(m.root() + "/"), std::string::npos) << why;
        EXPECT_TRUE(why.size() > 18 && why.compare(why.size() - 18, 18, ": failure injected") == 0)
            << why;
        RollbackInstall(st);
        set_setup_fault(nullptr);
        EXPECT_EQ(m.listing(), before)
            << "machine store: " << read_bytes(m.path() / "var/lib/tervane/machine.reg");
        // The adapter is gone with everything else (it was made only from the adapter step on).
        EXPECT_EQ(marked_taps(), "");
    }
}

TEST_F(new_install, the_uninstaller_removes_what_the_installation_made_and_nothing_else) {
    install_machine m;
    ASSERT_TRUE(m.ok());
    RegWriteStr(reg_root::local_machine, "Software\\Other", "x", "y");
    // An empty key that was there before stays, although an installation would make it too.
    RegCreateKey(reg_root::local_machine, "Software\\Microsoft\\Windows");
    const fs::path store = m.path() / "var/lib/tervane/machine.reg";
    const std::string store_before = store_dump(store);
    const std::string before = m.listing();
    InstallerState st;
    st.startup_link = st.desktop_link = true;
    ASSERT_TRUE(m.prelude(st));
    ASSERT_TRUE(PerformNewInstall(st));
    RollbackInstall(st);
    ASSERT_EQ(marked_taps(), "Tervane\n");

    // The user adds a file of their own to the program folder; their settings changed too.
    const fs::path r = m.path();
    write_bytes(r / "opt/tervane/my-notes.txt", "mine", 0600);
    const std::string settings = read_bytes(r / "home/.config/Tervane/tervane.ini");
    // Another program of the vendor keeps a key beside the client's.
    ASSERT_TRUE(RegWriteStr(reg_root::local_machine, "Software\\Coravell Linkworks\\Lumen", "v", "1"));

    int code = -1;
    std::string out = tool_output({m.dir() + "/uninstall"}, code,
                                  {"TERVANE_ROOT=" + m.root(), "HOME=" + r.string() + "/home",
                                   "XDG_CONFIG_HOME=" + r.string() + "/home/.config"});
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(marked_taps(), "");

    // What stays beside the machine as it was: the user's file (and so its folder), and their
    // settings; the group tools' own backup files; the store, compared key by key below. The MIME
    // database is made again from its packages, and the group database rewritten: the same
    // bytes, new times.
    auto without_noise = [](const std::string& listing) {
        std::string kept;
        std::istringstream in(listing);
        std::string l;
        while (std::getline(in, l)) {
            if (l.rfind("etc/group-", 0) == 0 || l.rfind("var/lib/tervane", 0) == 0 ||
                l.rfind("home/.config/Tervane/tervane.ini ", 0) == 0)
                continue;
            if (l.rfind("usr/share/mime/", 0) == 0 || l.rfind("etc/group ", 0) == 0) {
                size_t at = l.find(" mtime=");
                if (at != std::string::npos)
                    l.erase(at, l.find(' ', at + 1) - at);
            }
            kept += l + "\n";
        }
        return kept;
    };
    std::string after = without_noise(m.listing());
    std::string expected = without_noise(before);
    const std::string notes = "opt/tervane/my-notes.txt";
    size_t at = after.find(notes + " ");
    ASSERT_NE(at, std::string::npos) << after;
    after.erase(at, after.find('\n', at) + 1 - at);
    for (const char* folder : {"opt/tervane mode=", "opt mode="}) {
        at = after.find(folder);
        ASSERT_NE(at, std::string::npos) << after;
        after.erase(at, after.find('\n', at) + 1 - at);
    }
    EXPECT_EQ(after, expected);
    EXPECT_EQ(read_bytes(r / "opt/tervane/my-notes.txt"), "mine");
    EXPECT_EQ(read_bytes(r / "home/.config/Tervane/tervane.ini"), settings);

    // The store holds exactly what it held, and the other program's key with its parent.
    ASSERT_TRUE(RegRemoveTree(reg_root::local_machine, "Software\\Coravell Linkworks\\Lumen"));
    ASSERT_TRUE(RegRemoveKey(reg_root::local_machine, "Software\\Coravell Linkworks"));
    EXPECT_EQ(store_dump(store), store_before);
    unsigned gid = 0;
    EXPECT_FALSE(group_gid("tervane", gid));
}

// A run through sudo into a throwaway root: the person it runs for has a home on the machine, but
// everything the installation and the uninstallation write lies inside the root.
TEST_F(new_install, a_run_for_a_sudo_user_into_a_root_writes_nothing_outside_it) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the setup runs as root for another user";
    const std::string uid = std::to_string(other_uid);
    os::account who;
    ASSERT_TRUE(os::account_of(other_uid, who));
    ASSERT_FALSE(who.home.empty());
    struct row {
        const char* what;
        bool home_in_root;   // HOME and XDG_CONFIG_HOME given inside the root (as the demo does)
        const char* settings; // where the settings go, below the root ("<home>": the account's)
    };
    const row rows[] = {
        {"the person's folders given inside the root", true, "/home/.config/Tervane"},
        {"root's HOME, as sudo sets it", false, "<home>/.config/Tervane"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        install_machine m;
        ASSERT_TRUE(m.ok());
        const fs::path root = m.path();
        const bool home_was_there = fs::exists(who.home);
        scoped_env sudo("SUDO_UID", uid.c_str()), sudo_user("SUDO_USER", who.name.c_str());
        scoped_env home("HOME", r.home_in_root ? (root / "home").c_str() : "/root");
        scoped_env xdg("XDG_CONFIG_HOME", r.home_in_root ? (root / "home/.config").c_str() : nullptr);
        std::string settings = r.settings;
        if (settings.rfind("<home>", 0) == 0)
            settings = who.home + settings.substr(6);
        settings = m.root() + settings;
        // Nothing is written before the setup knows that its paths lie in the root.
        ASSERT_EQ(InvokingUserConfigHome() + "/Tervane", settings);
        ASSERT_EQ(InvokingUser().home.rfind(m.root() + "/", 0), 0u) << InvokingUser().home;

        InstallerState st;
        st.startup_link = st.desktop_link = st.block_ms_ports = true;
        ASSERT_TRUE(m.prelude(st));
        ASSERT_TRUE(PerformNewInstall(st));
        RollbackInstall(st);
        EXPECT_EQ(fs::exists(who.home), home_was_there) << who.home;
        EXPECT_NE(read_bytes(settings + "/tervane.ini").find("BlockMSPorts 1\n"), std::string::npos);
        const std::string record = read_bytes(m.dir() + "/uninstall.dat");
        std::istringstream lines(record);
        for (std::string l; std::getline(lines, l);) {
            const size_t at = l.find(", /");
            if (at != std::string::npos && l.rfind("regkey", 0) != 0) {
                EXPECT_EQ(l.compare(at + 2, m.root().size() + 1, m.root() + "/"), 0) << l;
            }
        }

        int code = -1;
        std::string env_home = "HOME=" + std::string(std::getenv("HOME"));
        std::vector<std::string> env = {"TERVANE_ROOT=" + m.root(), "SUDO_UID=" + uid, env_home};
        if (r.home_in_root)
            env.push_back("XDG_CONFIG_HOME=" + (root / "home/.config").string());
        std::string out = tool_output({m.dir() + "/uninstall", "-purge"}, code, env);
        EXPECT_EQ(code, 0) << out;
        EXPECT_FALSE(fs::exists(settings)) << settings;
        EXPECT_EQ(fs::exists(who.home), home_was_there) << who.home;
    }
}

// The root's listing without what legitimately differs after an installation and its removal: the
// group tools' backup of the group file, the person's settings (they stay theirs), and the times
// of the files the MIME database and the group tools write again with the same bytes.
std::string listing_without_rewrites(const std::string& listing) {
    std::string kept;
    std::istringstream in(listing);
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("etc/group-", 0) == 0 || l.rfind("home/.config/Tervane/tervane.ini ", 0) == 0)
            continue;
        if (l.rfind("usr/share/mime/", 0) == 0 || l.rfind("etc/group ", 0) == 0) {
            const size_t at = l.find(" mtime=");
            if (at != std::string::npos)
                l.erase(at, l.find(' ', at + 1) - at);
        }
        kept += l + "\n";
    }
    return kept;
}

// What the uninstallation asks of the service manager, each call with whether the adapter's boot
// unit file was there at that moment.
struct noting_manager final : client_service_ops {
    fs::path unit_file;
    std::vector<std::string> calls;
    std::string file_state() const { return fs::exists(unit_file) ? " (unit file there)" : " (unit file gone)"; }
    bool running() override { return false; }
    bool start() override { return false; }
    bool remove() override {
        calls.push_back("remove the client's service");
        return false;
    }
    void stop_unit(const std::string& unit) override { calls.push_back("stop " + unit + file_state()); }
    void reload() override { calls.push_back("reload" + file_state()); }
};

TEST_F(new_install, the_uninstaller_leaves_no_store_and_no_unit_the_manager_still_knows) {
    install_machine m;
    ASSERT_TRUE(m.ok());
    const fs::path r = m.path();
    ASSERT_FALSE(fs::exists(r / "var/lib/tervane"));
    const std::string before = m.listing();
    InstallerState st;
    st.startup_link = st.desktop_link = true;
    ASSERT_TRUE(m.prelude(st));
    ASSERT_TRUE(PerformNewInstall(st));
    RollbackInstall(st);
    noting_manager manager;
    manager.unit_file = r / "etc/systemd/system/tervane-adapter.service";
    ASSERT_TRUE(fs::exists(manager.unit_file));
    ASSERT_TRUE(fs::exists(r / "var/lib/tervane/machine.reg"));

    set_client_service_ops(&manager);
    std::vector<std::string> left;
    const bool read = Uninstall(m.dir(), uninstall_options{}, &left);
    set_client_service_ops(nullptr);
    ASSERT_TRUE(read);
    EXPECT_EQ(left, std::vector<std::string>{});
    const std::vector<std::string> want = {"remove the client's service",
                                           "stop tervane-adapter.service (unit file there)",
                                           "reload (unit file gone)"};
    EXPECT_EQ(manager.calls, want);
    EXPECT_FALSE(fs::exists(r / "var/lib/tervane")) << read_bytes(r / "var/lib/tervane/machine.reg");
    EXPECT_EQ(listing_without_rewrites(m.listing()), listing_without_rewrites(before));
}

// The setup's actions run in a process of their own, which a test can stop at any point of its run.
int run_driver(const install_machine& m, const std::vector<std::string>& args, std::string& out) {
    std::vector<std::string> argv = {TV_INSTALL_DRIVER_BIN, m.root() + "/TervaneSetup"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, out);
}

// Files a write cut short left anywhere in the root.
std::string temporaries(const fs::path& root) {
    std::string found;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.path().filename().string().find(".tmp") != std::string::npos &&
            e.path().filename() != "tmp")
            found += fs::relative(e.path(), root).string() + "\n";
    return found;
}

// A run ended at any point of an installation: SIGTERM makes it roll back what it did before it
// ends; after SIGKILL, the next run finds the journal the killed one left, rolls that back first
// and then installs as on a clean machine. Its uninstallation then leaves the root as it was.
TEST_F(new_install, a_run_stopped_at_any_point_is_undone_and_the_next_run_installs_cleanly) {
    // Every point a whole run passes, in order.
    std::vector<std::string> points;
    {
        install_machine m;
        ASSERT_TRUE(m.ok());
        std::string out;
        ASSERT_EQ(run_driver(m, {"-startup", "-desktop", "-points"}, out), 0) << out;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);)
            if (l.rfind("point ", 0) == 0)
                points.push_back(l.substr(l.find(' ', 6) + 1));
        int rc = -1;
        out = tool_output({m.dir() + "/uninstall"}, rc);
        ASSERT_EQ(rc, 0) << out;
        ASSERT_EQ(marked_taps(), "");
    }
    ASSERT_GT(points.size(), 30u);
    struct row {
        std::string at;  // a point's text, or its number
        const char* sig; // KILL or TERM
        const char* what;
    };
    auto nth = [&points](size_t per_mille) {
        return std::to_string(1 + points.size() * per_mille / 1000);
    };
    const row rows[] = {
        {"install folder", "KILL", "before the first change"},
        {"commit tervane", "KILL", "the client's program written under its temporary name"},
        {nth(150), "KILL", "among the program files"},
        {"program group", "KILL", "after the program files"},
        {"commit tervane.xml", "KILL", "the MIME package written under its temporary name"},
        {"commit tervane.conf", "KILL", "the group made, its declaration not yet in place"},
        {"run folder", "KILL", "after the group"},
        {"A\t", "KILL", "the adapter tool about to make the adapter"},
        {"driver store", "KILL", "the adapter made"},
        {"uninstall key", "KILL", "the installed version recorded"},
        {"commit uninstall.dat", "KILL", "the record written under its temporary name"},
        {nth(400), "KILL", "part-way"},
        {nth(800), "KILL", "near the end"},
        {"group entries", "TERM", "SIGTERM after the program files"},
        {"platform files", "TERM", "SIGTERM after the group"},
        {"vendor key", "TERM", "SIGTERM with the adapter made"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.what) + " (" + r.sig + " at " + r.at + ")");
        install_machine m;
        ASSERT_TRUE(m.ok());
        const fs::path root = m.path();
        const std::string before = m.listing();
        std::string out;
        const int code =
            run_driver(m, {"-startup", "-desktop", "-stop-at", r.at, "-signal", r.sig}, out);
        ASSERT_NE(out.find("stopping at point "), std::string::npos) << out;
        if (std::string(r.sig) == "TERM") {
            // Rolled back by the run itself.
            EXPECT_EQ(code, 1) << out;
            EXPECT_NE(out.find("\nfailed\n"), std::string::npos) << out;
            EXPECT_EQ(m.listing(), before);
            EXPECT_EQ(marked_taps(), "");
        } else {
            EXPECT_EQ(code, -1) << out;
            EXPECT_TRUE(fs::exists(root / "var/lib/tervane-setup/journal"));
        }
        // The next run: the rollback of the one before, then a new installation.
        EXPECT_EQ(run_driver(m, {"-startup", "-desktop"}, out), 0) << out;
        EXPECT_NE(out.find("new installation of 1.0.0.60"), std::string::npos) << out;
        EXPECT_EQ(marked_taps(), "Tervane\n");
        EXPECT_FALSE(fs::exists(root / "var/lib/tervane-setup"));
        int rc = -1;
        out = tool_output({m.dir() + "/uninstall"}, rc);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(marked_taps(), "");
        EXPECT_EQ(temporaries(root), "");
        unsigned gid = 0;
        EXPECT_FALSE(group_gid("tervane", gid));
        EXPECT_EQ(listing_without_rewrites(m.listing()), listing_without_rewrites(before));
    }
}

// A client that ran leaves its named objects in the run folder when it stops: its locks and its
// event FIFO. They go with the installation, and the folder with them; what somebody else put
// there stays, and keeps the folder.
TEST_F(new_install, the_uninstaller_takes_what_the_stopped_client_left_in_its_run_folder) {
    for (const bool foreign : {false, true}) {
        SCOPED_TRACE(foreign ? "with a file of somebody else's" : "the client's objects only");
        install_machine m;
        ASSERT_TRUE(m.ok());
        const fs::path r = m.path();
        const std::string before = m.listing();
        InstallerState st;
        ASSERT_TRUE(m.prelude(st));
        ASSERT_TRUE(PerformNewInstall(st));
        RollbackInstall(st);
        const fs::path run = r / "run/tervane";
        ASSERT_TRUE(fs::is_directory(run));
        for (const char* name : {"Tervane.Running.lock", "Tervane.Ready.lock", "Tervane.Rpc.lock",
                                 "Tervane.Service.lock", "Tervane.Refresh.lock"})
            std::ofstream(run / name).flush();
        ASSERT_EQ(::mkfifo((run / "Tervane.Shutdown").c_str(), 0660), 0);
        if (foreign)
            std::ofstream(run / "notes.txt") << "mine\n";

        noting_manager manager;
        set_client_service_ops(&manager);
        std::vector<std::string> left;
        const bool read = Uninstall(m.dir(), uninstall_options{}, &left);
        set_client_service_ops(nullptr);
        ASSERT_TRUE(read);
        EXPECT_EQ(left, std::vector<std::string>{});
        if (foreign) {
            std::vector<std::string> kept;
            for (const auto& e : fs::directory_iterator(run))
                kept.push_back(e.path().filename().string());
            EXPECT_EQ(kept, std::vector<std::string>{"notes.txt"});
        } else {
            // (The listing reads every file: a FIFO left there would hold it.)
            ASSERT_FALSE(fs::exists(run));
            EXPECT_EQ(listing_without_rewrites(m.listing()), listing_without_rewrites(before));
        }
    }
}

} // namespace
} // namespace tv
