// The adapter verbs on marked TAP interfaces, and the records that bring the adapters back at boot.
#include "adaptctl/tap_verbs.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <strings.h>
#include <thread>

#include "adaptctl/adapter_list.h"
#include "adaptctl/os/tap_links.h"
#include "adaptctl/os/tool_files.h"
#include "adaptctl/tool_log.h"
#include "foundation/fd.h"
#include "foundation/os/sys.h"
#include "foundation/oshelp.h"
#include "foundation/paths.h"
#include "foundation/registry.h"

namespace tv {

namespace {

constexpr const char* hwid = os::adapter_mark;
// How long remove waits for deleted interfaces to disappear: 100 checks, 20 ms apart.
constexpr int gone_checks = 100;
constexpr auto gone_check_gap = std::chrono::milliseconds(20);
constexpr size_t max_list_bytes = 65536;
constexpr const char* tcpip_interfaces_key =
    "System\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";

unsigned err_code(int rc) { return unsigned(rc < 0 ? -rc : rc); }

class tap_verbs : public adapter_verbs {
public:
    int install(const std::string& description) override {
        begin("do_install", description);
        int r = do_install(description);
        tool_log("do_install %d\n", r);
        return r;
    }

    int update(const std::string& description) override {
        begin("do_update", description);
        if (!description_ok(description))
            return exit_failed;
        std::vector<os::tap_link> taps;
        if (!list_taps(taps, true))
            return exit_failed;
        long gid = group();
        std::vector<adapter_entry> list;
        // A list that cannot be read is left as it is, never replaced by a shorter one.
        bool have_list = load_list(list);
        int r = have_list ? exit_done : exit_failed;
        for (const auto& t : taps) {
            int rc = os::set_tap_owner(t.name, gid);
            // A device in use keeps what it has; the engine holding it is no failure.
            if (rc == -EBUSY)
                tool_log("%s is in use, its owner is left as it is\n", t.name.c_str());
            else if (rc < 0) {
                tool_log("TUNSETPERSIST(%s) failed, %08x\n", t.name.c_str(), err_code(rc));
                r = exit_failed;
            }
            if ((rc = os::set_mtu(t.name, adapter_mtu)) < 0) {
                tool_log("SIOCSIFMTU(%s) failed, %08x\n", t.name.c_str(), err_code(rc));
                r = exit_failed;
            }
            if (!find(list, t.name)) {
                adapter_entry e;
                e.name = t.name;
                e.up = t.up;
                os::get_mac(t.name, e.mac);
                list.push_back(e);
            }
        }
        if (have_list && !save_records(list))
            r = exit_failed;
        tool_log("do_update %d\n", r);
        return r;
    }

    int remove() override {
        begin("do_remove");
        std::vector<os::tap_link> taps;
        if (!list_taps(taps, false))
            return exit_failed;
        // One pass over the interfaces found at the start: an interface that will not go away, or
        // one that somebody makes again meanwhile, cannot keep the tool going.
        int r = exit_done;
        std::vector<os::tap_link> deleted;
        for (const auto& t : taps) {
            tool_log("removing %s ..\n", t.name.c_str());
            int rc = os::delete_link(t.index);
            if (rc == 0 || rc == -ENODEV) {
                deleted.push_back(t);
            } else {
                tool_log("failed, %08x\n", err_code(rc));
                r = exit_failed;
            }
        }
        for (int i = 0; i < gone_checks && still_present(deleted); ++i)
            std::this_thread::sleep_for(gone_check_gap);
        for (const auto& t : deleted) {
            if (os::link_present(t.index)) {
                tool_log("%s did not go away\n", t.name.c_str());
                r = exit_failed;
            } else {
                tool_log("removed\n");
                forget_settings(t.name);
            }
        }
        // Forget every adapter that is gone now (also one deleted by other means); keep the
        // records of those that stayed.
        std::vector<adapter_entry> list, kept;
        if (load_list(list)) {
            for (const auto& e : list) {
                int index = 0;
                if (os::classify_link(e.name, index) == 0)
                    kept.push_back(e);
                else
                    forget_settings(e.name);
            }
            if (!save_records(kept))
                r = exit_failed;
        } else {
            r = exit_failed;
        }
        tool_log("do_remove done\n");
        return r;
    }

    int enable(bool on) override {
        begin("do_enable", on ? "1" : "0");
        std::vector<os::tap_link> taps;
        if (!list_taps(taps, true))
            return exit_failed;
        const auto& t = taps.front();
        int rc = os::set_up(t.name, on);
        if (rc < 0) {
            tool_log("SIOCSIFFLAGS(%s), %08x\n", t.name.c_str(), err_code(rc));
            return exit_failed;
        }
        record(t.name, [on](adapter_entry& e) { e.up = on; });
        tool_log("done\n");
        return exit_done;
    }

    int rename(const std::string& name) override {
        begin("do_rename", name);
        os::tap_link t;
        if (!bind_name(t))
            return exit_failed;
        if (!valid_adapter_name(name)) {
            tool_log("not a valid interface name: [%s]\n", name.c_str());
            return exit_failed;
        }
        if (name == t.name)
            return exit_done;
        // The kernel renames only an interface that is down.
        bool was_up = false;
        os::is_up(t.name, was_up);
        if (was_up)
            os::set_up(t.name, false);
        int rc = os::rename_link(t.name, name);
        tool_log("SIOCSIFNAME() %d, %08x\n", rc == 0 ? 1 : 0, err_code(rc));
        if (was_up)
            os::set_up(rc == 0 ? name : t.name, true);
        if (rc < 0)
            return exit_failed;
        record(t.name, [&name](adapter_entry& e) { e.name = name; });
        move_settings(t.name, name);
        return exit_done;
    }

    // The interface settings are kept under the interface's name: a renamed interface takes them
    // along, or remove would look for them under the new name and leave the old key behind.
    static void move_settings(const std::string& from, const std::string& to) {
        const std::string old_key = std::string(tcpip_interfaces_key) + "\\" + from;
        const std::string new_key = std::string(tcpip_interfaces_key) + "\\" + to;
        std::vector<reg_key_copy> copy;
        if (!RegCopyTree(reg_root::local_machine, old_key, copy))
            return; // nothing kept for it
        // The copy names each key by its whole path in the hive: the top key's own name changes.
        const std::string top = copy.front().path;
        const std::string renamed = top.substr(0, top.size() - from.size()) + to;
        for (reg_key_copy& c : copy)
            c.path = renamed + c.path.substr(top.size());
        bool ok = RegRestoreTree(reg_root::local_machine, new_key, copy);
        // Names that differ only in case are one key, which the restore has already respelt.
        if (ok && ::strcasecmp(from.c_str(), to.c_str()) != 0)
            ok = RegRemoveTree(reg_root::local_machine, old_key);
        if (!ok)
            tool_log("RegRenameKey(%s, %s) failed, %08x\n", from.c_str(), to.c_str(),
                     unsigned(errno));
    }

    // The interface settings that config keeps in the store go with the adapter.
    static void forget_settings(const std::string& name) {
        const std::string key = std::string(tcpip_interfaces_key) + "\\" + name;
        if (RegKeyExists(reg_root::local_machine, key) &&
            !RegRemoveTree(reg_root::local_machine, key))
            tool_log("RegDeleteTree(%s) failed, %08x\n", name.c_str(), unsigned(errno));
    }

    int config() override {
        begin("do_config");
        os::tap_link t;
        if (!bind_name(t))
            return exit_failed;
        int r = exit_done;
        int rc = os::set_no_ipv6_autoconf(t.index);
        if (rc < 0) {
            tool_log("IFLA_INET6_ADDR_GEN_MODE(%s) failed, %08x\n", t.name.c_str(), err_code(rc));
            r = exit_failed;
        } else {
            record(t.name, [](adapter_entry& e) { e.ipv6_autoconf = false; });
        }
        // The engine's address code reads these: the address comes from the adapter's DHCP.
        std::string key = std::string(tcpip_interfaces_key) + "\\" + t.name;
        bool ok = RegWriteDword(reg_root::local_machine, key, "EnableDHCP", 1);
        tool_log("RegSetValueEx() %d, %08x\n", ok ? 1 : 0, ok ? 0u : unsigned(errno));
        ok = RegWriteDword(reg_root::local_machine, key, "IPAutoconfigurationEnabled", 0);
        tool_log("RegSetValueEx() %d, %08x\n", ok ? 1 : 0, ok ? 0u : unsigned(errno));
        return ok ? r : exit_failed;
    }

    int setmac(const std::string& text) override {
        begin("get_setmac", text);
        std::vector<os::tap_link> taps;
        if (!list_taps(taps, true))
            return exit_failed;
        const auto& t = taps.front();
        mac_addr mac;
        if (!parse_mac_text(text, mac)) {
            tool_log("not a unicast hardware address: [%s]\n", text.c_str());
            return exit_restart;
        }
        int rc = os::set_mac(t.name, mac);
        tool_log("SIOCSIFHWADDR() %d %d\n", rc == 0 ? 1 : 0, int(err_code(rc)));
        if (rc < 0)
            return exit_restart;
        record(t.name, [&mac](adapter_entry& e) { e.mac = mac; });
        return exit_done;
    }

    int restore() override {
        begin("do_restore");
        std::vector<adapter_entry> list;
        if (!load_list(list))
            return exit_failed;
        long gid = group();
        int r = exit_done;
        for (const auto& e : list)
            if (!restore_one(e, gid))
                r = exit_failed;
        tool_log("do_restore %d\n", r);
        return r;
    }

private:
    // Every verb starts alike: its call in the log ("do_enable(tervane, 1)"), then the records'
    // lock.
    void begin(const char* verb, const std::string& arg = {}) {
        if (arg.empty())
            tool_log("%s(%s)\n", verb, hwid);
        else
            tool_log("%s(%s, %s)\n", verb, hwid, arg.c_str());
        lock_records();
    }

    // One tool at a time changes the adapters and their records (the engine and an installation
    // may run it together). Without a writable records folder the tool goes on unlocked: it then
    // cannot write the records either.
    void lock_records() {
        std::string dir = parent_folder(adapter_list_path());
        if (!DirExists(dir))
            MakeDirs(dir, 0755);
        m_lock = unique_fd(os::lock_file(dir + "/adapter.lock"));
    }

    unique_fd m_lock;

    int do_install(const std::string& description) {
        if (!description_ok(description))
            return exit_failed;
        long gid = group();
        std::string name;
        int rc = os::create_tap(adapter_name_pattern, gid, name);
        if (rc < 0) {
            tool_log("TUNSETIFF(%s) failed, %08x\n", adapter_name_pattern, err_code(rc));
            return exit_failed;
        }
        adapter_entry e;
        e.name = name;
        int index = 0;
        bool ok = os::classify_link(name, index) >= 0 && configure(e, index, false) &&
                  (rc = os::get_mac(name, e.mac)) == 0;
        if (ok) {
            std::vector<adapter_entry> list;
            ok = load_list(list);
            list.push_back(e);
            ok = ok && save_records(list);
        }
        if (!ok) {
            // The tool leaves nothing of a failed installation behind.
            tool_log("removing %s again\n", name.c_str());
            if (index > 0)
                os::delete_link(index);
            else
                os::drop_persist(name);
            return exit_failed;
        }
        tool_log("made %s\n", name.c_str());
        return exit_done;
    }

    // Marks the interface and sets its MTU; with full, also the recorded address, IPv6 setting
    // and up state.
    bool configure(const adapter_entry& e, int index, bool full) {
        int rc = os::set_alias(index, os::adapter_mark);
        if (rc < 0) {
            tool_log("IFLA_IFALIAS(%s) failed, %08x\n", e.name.c_str(), err_code(rc));
            return false;
        }
        if ((rc = os::set_mtu(e.name, adapter_mtu)) < 0) {
            tool_log("SIOCSIFMTU(%s) failed, %08x\n", e.name.c_str(), err_code(rc));
            return false;
        }
        if (!full)
            return true;
        if ((rc = os::set_mac(e.name, e.mac)) < 0) {
            tool_log("SIOCSIFHWADDR(%s) failed, %08x\n", e.name.c_str(), err_code(rc));
            return false;
        }
        if (!e.ipv6_autoconf && (rc = os::set_no_ipv6_autoconf(index)) < 0) {
            tool_log("IFLA_INET6_ADDR_GEN_MODE(%s) failed, %08x\n", e.name.c_str(), err_code(rc));
            return false;
        }
        if ((rc = os::set_up(e.name, e.up)) < 0) {
            tool_log("SIOCSIFFLAGS(%s), %08x\n", e.name.c_str(), err_code(rc));
            return false;
        }
        return true;
    }

    bool restore_one(const adapter_entry& e, long gid) {
        int index = 0;
        int kind = os::classify_link(e.name, index);
        if (kind == 1) {
            tool_log("%s is not an adapter of ours, left alone\n", e.name.c_str());
            return false;
        }
        if (kind == 0) {
            int rc = os::set_tap_owner(e.name, gid);
            if (rc < 0 && rc != -EBUSY) {
                tool_log("TUNSETPERSIST(%s) failed, %08x\n", e.name.c_str(), err_code(rc));
                return false;
            }
        } else {
            std::string made;
            int rc = os::create_tap(e.name, gid, made);
            if (rc < 0 || os::classify_link(made, index) < 0) {
                tool_log("TUNSETIFF(%s) failed, %08x\n", e.name.c_str(), err_code(rc));
                return false;
            }
            tool_log("made %s again\n", made.c_str());
        }
        return configure(e, index, true);
    }

    static bool description_ok(const std::string& path) {
        // The kernel's tun driver is the adapter's driver; the description stands for the driver
        // package and must be there, as a missing package fails the installation.
        if (os::readable_file(path))
            return true;
        tool_log("UpdateDriverForPlugAndPlayDevices() failed, %08x\n", unsigned(errno));
        return false;
    }

    static long group() {
        long gid = -1;
        if (!os::group_id(adapter_group, gid)) {
            tool_log("group %s does not exist: only root and CAP_NET_ADMIN can open the adapter\n",
                     adapter_group);
            return -1;
        }
        return gid;
    }

    // The marked TAPs; with needed, none is a failure too ("not found").
    static bool list_taps(std::vector<os::tap_link>& taps, bool needed) {
        int rc = os::marked_taps(taps);
        if (rc < 0) {
            tool_log("RTM_GETLINK failed %08x\n", err_code(rc));
            return false;
        }
        if (needed && taps.empty()) {
            tool_log("not found\n");
            return false;
        }
        return true;
    }

    // The interface that stands for the adapter's network connection: the first marked TAP.
    static bool bind_name(os::tap_link& t) {
        std::vector<os::tap_link> taps;
        if (!list_taps(taps, true))
            return false;
        t = taps.front();
        tool_log("bindname = [%s]\n", t.name.c_str());
        return true;
    }

    static bool still_present(const std::vector<os::tap_link>& taps) {
        for (const auto& t : taps)
            if (os::link_present(t.index))
                return true;
        return false;
    }

    static adapter_entry* find(std::vector<adapter_entry>& list, const std::string& name) {
        for (auto& e : list)
            if (e.name == name)
                return &e;
        return nullptr;
    }

    // False only when the list exists but cannot be read; a missing list is an empty one.
    static bool load_list(std::vector<adapter_entry>& list) {
        list.clear();
        std::string path = adapter_list_path();
        if (!FileExists(path))
            return true;
        std::string text;
        if (!read_file(path, text, max_list_bytes)) {
            tool_log("cannot read %s\n", path.c_str());
            return false;
        }
        int bad = 0;
        list = parse_adapter_list(text, bad);
        if (bad)
            tool_log("%s: %d lines skipped\n", path.c_str(), bad);
        return true;
    }

    // Changes the record of one adapter. The interface itself has changed already; a record that
    // cannot be written is logged, and the adapter comes back at boot as recorded before.
    template <class change_fn> static void record(const std::string& name, change_fn change) {
        std::vector<adapter_entry> list;
        if (!load_list(list))
            return;
        adapter_entry* e = find(list, name);
        if (!e) {
            tool_log("%s is not in %s\n", name.c_str(), adapter_list_path().c_str());
            return;
        }
        change(*e);
        save_records(list);
    }

    // Writes the list, the boot unit and its link, each replaced in one rename; with no adapters
    // left, removes all three.
    static bool save_records(const std::vector<adapter_entry>& list) {
        std::string list_path = adapter_list_path(), unit = boot_unit_path(),
                    link = boot_unit_link_path();
        if (list.empty()) {
            bool ok = os::remove_path(link) && os::remove_path(unit) && os::remove_path(list_path);
            if (!ok)
                tool_log("cannot remove the adapter records: %s\n", std::strerror(errno));
            return ok;
        }
        std::string unit_text;
        if (!boot_unit_text(os::program_path(), unit_text)) {
            tool_log("the tool's path cannot go into a unit file\n");
            return false;
        }
        bool ok = MakeDirs(parent_folder(list_path), 0755) &&
                  write_file_atomic(list_path, format_adapter_list(list), 0644) &&
                  MakeDirs(parent_folder(link), 0755) && write_file_atomic(unit, unit_text, 0644) &&
                  os::replace_symlink("../tervane-adapter.service", link);
        if (!ok)
            tool_log("cannot write the adapter records: %s\n", std::strerror(errno));
        return ok;
    }
};

} // namespace

std::unique_ptr<adapter_verbs> new_tap_verbs() { return std::make_unique<tap_verbs>(); }

} // namespace tv
