// A new installation.
#include "foundation/paths.h"
#include "foundation/registry.h"
#include "foundation/text.h"
#include "setup/launcher.h"
#include "setup/os/client_process.h"
#include "setup/os/safe_fs.h"
#include "setup/rollback.h"
#include "setup/setup_actions.h"
#include "setup/setup_files.h"
#include "setup/setup_log.h"
#include "setup/setup_registry.h"
#include "setup/stop_point.h"
#include "setup/system_entries.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace tv {

namespace {

std::mutex g_fault_lock;
std::function<bool(std::string_view)> g_fault;
// Whether the step now running failed because a test asked it to, or because a signal asked the
// run to stop (the installation runs on one thread).
bool g_injected = false;
int g_stopped = 0;

const std::string uninstall_key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tervane";

// Returns false (and logs) when a test asked this step to fail.
bool step_ok(const char* step) {
    std::function<bool(std::string_view)> f;
    {
        std::lock_guard<std::mutex> g(g_fault_lock);
        f = g_fault;
    }
    setup_stop_point(step);
    g_injected = f && f(step);
    if (g_injected) {
        setup_log("%s: failure injected\n", step);
        return false;
    }
    g_stopped = setup_stop_requested();
    if (g_stopped != 0) {
        setup_log("%s: the run was asked to stop (signal %d)\n", step, g_stopped);
        return false;
    }
    // What a step reports as its reason is its own error, never one left from before it.
    errno = 0;
    return true;
}

// Logs why the installation stops: the failed call with the file it was about, and the reason (the
// system's error of the call that failed, or the failure a test injected).
bool fail(const char* fmt, const std::string& arg = std::string()) {
    const int err = errno;
    char what[1024];
    std::snprintf(what, sizeof what, fmt, arg.c_str());
    std::string line = what;
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    const char* reason = g_injected       ? "failure injected"
                         : g_stopped != 0 ? "stopped by a signal"
                         : err != 0       ? std::strerror(err)
                                          : "no reason given by the system";
    setup_log("%s: %s\n", line.c_str(), reason);
    return false;
}

// The file of the store that holds a key of the setup's hives.
std::string store_file(setup_hive h, std::string_view key) {
    std::string inner;
    return reg_hive_file(setup_hive_root(h), setup_hive_path(h, key), inner);
}

// The user's desktop folder: theirs even when the setup runs as root for them.
std::string user_desktop_folder() {
    invoking_user u = InvokingUser();
    if (!u.known())
        return SpecialFolder(special_desktop);
    return u.home + "/Desktop";
}

// Makes the folder and its missing parents, each recorded, and gives those below the user's home
// to the user.
bool make_user_folder(InstallerState& st, const std::string& folder) {
    const size_t before = st.undo.folders.size();
    if (!st.undo.make_folders(folder))
        return false;
    for (size_t i = before; i < st.undo.folders.size(); ++i)
        GiveToInvokingUser(st.undo.folders[i]);
    return true;
}

// Adds "BlockMSPorts n" as a line of its own: after a line end when the file lacks one at its end,
// and with a line end of its own, so that no two settings ever run together.
bool append_block_ports(InstallerState& st, const std::string& ini, bool block) {
    std::string text;
    os::node_info info;
    if (os::inspect(ini, info) && info.kind == os::node_kind::file) {
        os::read_only_file f;
        if (!f.open(ini) || f.size() > (1u << 20))
            return false;
        text.resize(static_cast<size_t>(f.size()));
        if (!f.read_at(0, text.data(), text.size()))
            return false;
    } else if (info.kind != os::node_kind::missing) {
        return false;
    }
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    text += block ? "BlockMSPorts 1\n" : "BlockMSPorts 0\n";
    if (!st.undo.protect_file(ini))
        return false;
    os::atomic_file out;
    if (!out.open(ini) || !out.write(text.data(), text.size()) || !out.commit(0600))
        return false;
    GiveToInvokingUser(ini);
    return true;
}

// The command files' type for the desktop: the MIME package, its handler entry and the rebuilt
// caches. Every file made or rewritten is kept by the undo first.
bool install_command_file_type(InstallerState& st, const std::string& dir) {
    if (!st.undo.make_folders(mime_folder() + "/packages") ||
        !st.undo.make_folders(mime_folder() + "/application") ||
        !st.undo.make_folders(system_path("/usr/share/applications")))
        return false;
    if (!st.undo.record_file(mime_package_path()) || !st.undo.record_file(mime_type_path()) ||
        !st.undo.record_file(command_handler_path()) || !protect_mime_caches(st.undo))
        return false;
    os::atomic_file f;
    const std::string xml = mime_package_text();
    if (!f.open(mime_package_path()) || !f.write(xml.data(), xml.size()) || !f.commit(0644))
        return false;
    const std::string handler =
        desktop_entry_text(dir + "/tervane", "Tervane", "Tervane command file", "%f",
                           "NoDisplay=true\nMimeType=application/tervane;\n");
    os::atomic_file h;
    if (!h.open(command_handler_path()) || !h.write(handler.data(), handler.size()) ||
        !h.commit(0644))
        return false;
    refresh_mime_caches();
    return true;
}

// The group "tervane", when it is missing; its declaration file says that this installation made
// it (the uninstallation removes the group only then).
bool install_group(InstallerState& st) {
    unsigned gid = 0;
    if (group_gid(client_group, gid)) {
        setup_log("group %s exists (%u)\n", client_group, gid);
        return true;
    }
    for (const std::string& f : group_database_files())
        if (!st.undo.protect_file(f))
            return false;
    const std::string decl = group_declaration_path();
    if (!st.undo.make_folders(parent_folder(decl)) || !st.undo.record_file(decl))
        return false;
    if (!add_system_group(client_group))
        return false;
    os::atomic_file f;
    const std::string text = "# Made by the Tervane setup; removed with it.\ng tervane -\n";
    return f.open(decl) && f.write(text.data(), text.size()) && f.commit(0644);
}

bool install_tmpfiles(InstallerState& st) {
    const std::string path = tmpfiles_path();
    const std::string run = system_path("/run/tervane");
    if (!st.undo.make_folders(parent_folder(path)) || !st.undo.record_file(path))
        return false;
    os::atomic_file f;
    const std::string text = tmpfiles_text();
    if (!f.open(path) || !f.write(text.data(), text.size()) || !f.commit(0644))
        return false;
    os::node_info info;
    bool made = !os::inspect(run, info) || info.kind == os::node_kind::missing;
    if (!st.undo.make_folders(parent_folder(run)))
        return false;
    // Listed before the tool makes it.
    if (made)
        st.undo.record_folder(run);
    return apply_tmpfiles();
}

// The driver store's copy of the driver, which the update compares with its own.
bool store_driver(InstallerState& st, bool record) {
    const std::string drivers = SpecialFolder(special_system) + "/drivers";
    const std::string copy = drivers + "/tervane.sys";
    if (record) {
        if (!st.undo.make_folders(drivers) || !st.undo.record_file(copy))
            return false;
    } else if (!CreateFolder(drivers, nullptr)) {
        return false;
    }
    return os::remove_non_folder(copy) &&
           os::copy_file_nofollow(st.temp_folder + "/tervane.sys", copy) &&
           os::set_mode_nofollow(copy, 0644);
}

} // namespace

void set_setup_fault(std::function<bool(std::string_view)> fault) {
    std::lock_guard<std::mutex> g(g_fault_lock);
    g_fault = std::move(fault);
}

bool PerformNewInstall(InstallerState& st) {
    const std::string& dir = st.install_folder;
    undo_journal& undo = st.undo;
    setup_log("performing new install of %s into [%s]..\n", st.package_version.c_str(), dir.c_str());
    st.report_progress(0);

    if (!step_ok("install folder") || !undo.make_folders(dir))
        return fail("CreateFolder(%s) failed\n", dir);
    st.report_progress(1);

    for (const program_file& f : program_files)
        if (!undo.record_file(dir + "/" + f.name))
            return fail("cannot keep %s\n", dir + "/" + f.name);
    if (!step_ok("program files"))
        return fail("ExtractFile(%s) failed\n", dir);
    for (const program_file& f : program_files)
        if (!ExtractFile(st.payload, f.name, dir, true, f.mode))
            return fail("ExtractFile(%s) failed\n", dir + "/" + f.name);

    // A log left by an older client.
    if (undo.protect_file(dir + "/tervane.log"))
        DeleteFileOrMark(dir + "/tervane.log");

    // The icon every entry below names, in the desktop's icon theme.
    for (const auto& [member, path] :
         {std::pair<const char*, std::string>{"tervane.png", icon_png_path()},
          std::pair<const char*, std::string>{"tervane.svg", icon_svg_path()}})
        if (!CreateFolder(parent_folder(path), &undo.folders) || !undo.record_file(path) ||
            !step_ok("icon") || !ExtractFile(st.payload, member, path, false, 0644))
            return fail("ExtractFile(%s) failed\n", path);
    st.report_progress(2);

    const std::string group = SpecialFolder(special_programs) + "/" + st.group_name;
    if (!step_ok("program group") || !undo.make_folders(group))
        return fail("CreateFolder(%s) failed\n", group);
    st.report_progress(3);

    // The group's entries are listed too: the uninstallation removes a folder only when it is
    // empty, so that nothing the user put there goes with it.
    if (!undo.record_file(group + "/Tervane.desktop") || !step_ok("group entries") ||
        !CreateShortcut(group + "/Tervane.desktop", dir + "/tervane", "Tervane", "Tervane Client"))
        return fail("CreateShortcut(%s/Tervane.desktop) failed\n", group);
    // The uninstaller needs root: the entry asks for it, or the uninstaller says so.
    if (!undo.record_file(group + "/Uninstall.desktop") ||
        !CreateShortcut(group + "/Uninstall.desktop", "/bin/sh", "Uninstall Tervane",
                        "Uninstall Tervane",
                        uninstall_entry_arguments(dir + "/uninstall", has_pkexec()), 0644, true))
        return fail("CreateShortcut(%s/Uninstall.desktop) failed\n", group);

    // The start-up entry is listed only when this run makes it: an entry of the user's own of
    // that name stays theirs, also at the uninstallation.
    const std::string startup = SpecialFolder(special_startup) + "/tervane.desktop";
    if (st.startup_link) {
        st.report_progress(3, 1);
        if (!undo.make_folders(parent_folder(startup)) || !undo.record_file(startup) ||
            !step_ok("start-up entry") ||
            !CreateShortcut(startup, dir + "/tervane", "Tervane", "Tervane"))
            return fail("CreateShortcut(%s) failed\n", startup);
    }

    if (st.desktop_link) {
        st.report_progress(3, 2);
        const std::string desktop = user_desktop_folder();
        const std::string link = desktop + "/tervane.desktop";
        if (desktop.empty() || !make_user_folder(st, desktop) || !undo.protect_file(link) ||
            !step_ok("desktop entry") ||
            !CreateShortcut(link, dir + "/tervane", "Tervane", "Tervane", std::string(), 0755))
            return fail("CreateShortcut(%s) failed\n", link);
        GiveToInvokingUser(link);
        undo.record_file(link);
    }

    // The machine store's folder is listed when this run makes it: the uninstallation removes the
    // store once nothing is left in it, and then its folder.
    const std::string store_folder = parent_folder(store_file(setup_hive::hklm, setup_vendor_key));
    if (!undo.make_folders(store_folder))
        return fail("CreateFolder(%s) failed\n", store_folder);
    for (const char* key : {".tervane", "Tervane", "MIME\\Database\\Content Type\\application/tervane"})
        if (!undo.record_key(setup_hive::hkcr, key))
            return fail("SetRegValue(HKCR) in %s failed\n", store_file(setup_hive::hkcr, key));
    if (!step_ok("file type") || !write_file_type_values(dir))
        return fail("SetRegValue(HKCR) in %s failed\n", store_file(setup_hive::hkcr, ".tervane"));
    if (!install_command_file_type(st, dir))
        return fail("cannot install the file type in %s\n", mime_folder());

    st.report_progress(4);
    // Nothing runs once at the next start here: the key of that list has no use.
    setup_log("RunOnce: not used\n");

    // The group, the run folder and the adapter tool with its rights.
    if (!step_ok("group") || !install_group(st))
        return fail("cannot add the group to %s\n", system_path("/etc/group"));
    if (!step_ok("run folder") || !install_tmpfiles(st))
        return fail("cannot set up %s\n", tmpfiles_path());
    const std::string tool = dir + "/adaptctl";
    if (!undo.record_file(tool))
        return fail("cannot keep %s\n", tool);
    SetAdapterToolPath(tool);
    if (!step_ok("platform files") || !extract_platform_files(st, tool))
        return fail("cannot install the platform files beside %s\n", tool);
    if (!step_ok("tool rights") || !grant_tool_rights(tool))
        return fail("cannot give %s its rights\n", tool);

    st.report_progress(5);
    // What the tool writes (its list, its boot unit and the unit's link) lands in folders that a
    // rollback removes when this run made them; the tool's own "remove" takes the files.
    for (const char* folder : {"/etc/tervane", "/etc/systemd/system/multi-user.target.wants"})
        if (!undo.make_folders(system_path(folder)))
            return fail("CreateFolder(%s) failed\n", system_path(folder));
    // The tool's own lock beside its list, and the interface settings its "config" keeps in the
    // store.
    if (!undo.record_file(system_path("/etc/tervane/adapter.lock")) ||
        !undo.protect_key(setup_hive::hklm,
                          "System\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces"))
        return fail("cannot keep the adapter's records (%s)\n",
                    system_path("/etc/tervane/adapter.lock") + ", " +
                        store_file(setup_hive::hklm, "System"));
    bool reboot = false;
    if (!step_ok("adapter"))
        return fail("InstallNetAdapter() through %s failed\n", tool);
    undo.note_adapter_tool(tool);
    if (!InstallNetAdapter(st.temp_folder + "/tervane.inf", "tervane", reboot))
        return fail("InstallNetAdapter() through %s failed\n", tool);
    st.reboot_needed = st.reboot_needed || reboot;
    undo.hardware_id = "tervane";
    st.remove_net_adapter = [] { return RemoveNetAdapter(std::string()); };
    if (!step_ok("driver store") || !store_driver(st, true))
        return fail("cannot store the driver in %s\n", SpecialFolder(special_system) + "/drivers");

    st.report_progress(6);
    DisableQosBinding("tervane", "ms_psched");
    ConfigNetAdapter("tervane");
    SetAdapterStatus("tervane", false);
    RenameNetAdapter("tervane", "Tervane");

    // The user's first settings, in their own folder and owned by them.
    const std::string config_home = InvokingUserConfigHome().empty()
                                        ? SpecialFolder(special_app_data)
                                        : InvokingUserConfigHome();
    if (!config_home.empty()) {
        const std::string settings = config_home + "/Tervane";
        if (!make_user_folder(st, settings) ||
            !append_block_ports(st, settings + "/tervane.ini", st.block_ms_ports))
            setup_log("cannot write %s/tervane.ini\n", settings.c_str());
    }
    st.report_progress(7);

    if (!undo.record_key(setup_hive::hklm, std::string(setup_vendor_key)) ||
        !step_ok("vendor key") ||
        !SetupRegWriteStr(setup_hive::hklm, setup_vendor_key, "Version", st.package_version) ||
        !SetupRegWriteWstr(setup_hive::hklm, setup_vendor_key, "LocationW", utf8_to_wide(dir)))
        return fail("cannot write the vendor key in %s\n",
                    store_file(setup_hive::hklm, setup_vendor_key));
    if (sixty_four_bit_system())
        SetupRegWriteDword(setup_hive::hklm, setup_vendor_key, "Win64", 1);
    st.report_progress(8);

    if (!undo.record_key(setup_hive::hklm, uninstall_key) || !step_ok("uninstall key") ||
        !SetupRegWriteWstr(setup_hive::hklm, uninstall_key, "UninstallString",
                           utf8_to_wide(dir + "/uninstall")) ||
        !SetupRegWriteStr(setup_hive::hklm, uninstall_key, "DisplayName",
                          "Tervane " + st.package_version))
        return fail("cannot write the uninstall key in %s\n",
                    store_file(setup_hive::hklm, uninstall_key));
    st.report_progress(9);

    if (!step_ok("uninstall record") || !WriteUninstallData(st))
        return fail("WriteUninstallData(%s) failed\n",
                    dir + "/" + std::string(uninstall_record_name));

    undo.armed = false;
    undo.end_journal();
    st.report_progress(10);
    return true;
}

} // namespace tv
