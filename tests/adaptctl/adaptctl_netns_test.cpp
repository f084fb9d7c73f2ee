// The adaptctl program on real TAP interfaces in a fresh network namespace: what each verb does to
// the interface (seen with `ip -d -j link` and sysfs), that it touches only interfaces marked as
// the adapter, that bad input changes nothing, what install records and how restore uses it, and
// where its log goes.
#include <gtest/gtest.h>

#include <filesystem>

#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "foundation/process_output.h"
#include "foundation/registry.h"
#include "tests/adaptctl/adaptctl_env.h"

namespace tv {
namespace {

using namespace tv::test;

const std::string list_file = "etc/tervane/adapter.conf";
const std::string unit_file = "etc/systemd/system/tervane-adapter.service";
const std::string unit_link = "etc/systemd/system/multi-user.target.wants/tervane-adapter.service";
const std::string log_file = "var/log/tervane/adaptctl.log";

class adaptctl_netns : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = adaptctl_env_unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
    }

    // A fresh world with the description file every install gets.
    std::unique_ptr<adaptctl_env> make_env(bool with_group = true) {
        auto env = std::make_unique<adaptctl_env>(with_group);
        std::ofstream(env->path("tervane.inf")) << "# adapter description\n";
        return env;
    }
    static std::string inf(const adaptctl_env& env) { return env.path("tervane.inf").string(); }

    // Interfaces that are not the adapter and must never change: an unmarked TAP, and a veth
    // interface that carries the mark but is no TAP.
    static void add_foreign(adaptctl_env& env) {
        ASSERT_TRUE(env.ns().ip({"tuntap", "add", "other0", "mode", "tap"}));
        ASSERT_TRUE(env.ns().ip({"link", "add", "veth7", "type", "veth", "peer", "name", "veth8"}));
        ASSERT_TRUE(env.ns().ip({"link", "set", "veth7", "alias", "tervane"}));
    }
};

// Two snapshots of the namespace's interfaces are the same.
void expect_same(const std::map<std::string, link_view>& a,
                 const std::map<std::string, link_view>& b, const std::string& what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (const auto& [name, v] : a) {
        auto it = b.find(name);
        ASSERT_NE(it, b.end()) << what << ": " << name << " is gone";
        const link_view& w = it->second;
        EXPECT_EQ(v.index, w.index) << what << ": " << name;
        EXPECT_EQ(v.up, w.up) << what << ": " << name;
        EXPECT_EQ(v.mtu, w.mtu) << what << ": " << name;
        EXPECT_EQ(v.mac, w.mac) << what << ": " << name;
        EXPECT_EQ(v.alias, w.alias) << what << ": " << name;
        EXPECT_EQ(v.addr_gen, w.addr_gen) << what << ": " << name;
        EXPECT_EQ(v.persist, w.persist) << what << ": " << name;
        EXPECT_EQ(v.group, w.group) << what << ": " << name;
    }
}

TEST_F(adaptctl_netns, install_makes_a_marked_persistent_tap_and_records_it) {
    auto env = make_env();
    ASSERT_TRUE(env->ok());
    ASSERT_EQ(env->run({"lumbrick", "install", inf(*env)}), 0);
    auto links = env->links();
    ASSERT_TRUE(links.count("tervane0"));
    const link_view& t = links["tervane0"];
    EXPECT_EQ(t.kind, "tun");
    EXPECT_EQ(t.tun_type, "tap");
    EXPECT_TRUE(t.persist);
    EXPECT_EQ(t.group, env->gid());
    EXPECT_EQ(t.alias, "tervane");
    EXPECT_EQ(t.mtu, 1400);
    EXPECT_FALSE(t.up);
    // The same seen through sysfs.
    unsigned long flags =
        std::stoul(env->ns_file("/sys/class/net/tervane0/tun_flags"), nullptr, 16);
    EXPECT_EQ(flags & (IFF_TAP | IFF_TUN), unsigned(IFF_TAP));
    EXPECT_NE(flags & IFF_PERSIST, 0u);
    EXPECT_EQ(env->ns_file("/sys/class/net/tervane0/group"), std::to_string(env->gid()));
    EXPECT_EQ(env->ns_file("/sys/class/net/tervane0/ifalias"), "tervane");
    EXPECT_EQ(env->ns_file("/sys/class/net/tervane0/mtu"), "1400");

    // The record names the interface with its address; the boot unit runs restore and is enabled.
    std::string mac = t.mac;
    mac.erase(std::remove(mac.begin(), mac.end(), ':'), mac.end());
    for (auto& c : mac)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(env->read(list_file).find("\ntervane0 " + mac + " down autoconf\n"),
              std::string::npos)
        << env->read(list_file);
    EXPECT_NE(env->read(unit_file).find("ExecStart=\"" + tool_bin() + "\" lumbrick restore\n"),
              std::string::npos)
        << env->read(unit_file);
    EXPECT_EQ(std::filesystem::read_symlink(env->path(unit_link)), "../tervane-adapter.service");
    struct stat st {};
    ASSERT_EQ(::stat(env->path(list_file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // A second install makes the next one, and the list holds both.
    ASSERT_EQ(env->run({"lumbrick", "INSTALL", inf(*env)}), 0);
    links = env->links();
    ASSERT_TRUE(links.count("tervane1"));
    EXPECT_EQ(links["tervane1"].alias, "tervane");
    EXPECT_NE(env->read(list_file).find("\ntervane0 " + mac + " down autoconf\ntervane1 "),
              std::string::npos);
    // No temporary file is left beside the records.
    for (const auto& dir : {"etc/tervane", "etc/systemd/system"})
        for (const auto& e : std::filesystem::directory_iterator(env->path(dir)))
            EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(adaptctl_netns, install_without_the_group_leaves_the_adapter_to_root_and_says_so) {
    auto env = make_env(false);
    ASSERT_TRUE(env->ok());
    std::ofstream(env->path(log_file)).flush();
    ASSERT_EQ(env->run({"lumbrick", "install", inf(*env)}), 0);
    auto links = env->links();
    ASSERT_TRUE(links.count("tervane0"));
    EXPECT_EQ(links["tervane0"].group, -1);
    EXPECT_TRUE(links["tervane0"].persist);
    EXPECT_NE(env->read(log_file).find("group tervane does not exist"), std::string::npos);
}

TEST_F(adaptctl_netns, install_without_its_description_makes_and_records_nothing) {
    auto env = make_env();
    ASSERT_TRUE(env->ok());
    auto before = env->links();
    EXPECT_EQ(env->run({"lumbrick", "install", env->path("missing.inf").string()}), 2);
    EXPECT_EQ(env->run({"lumbrick", "install", env->path("").string()}), 2); // a folder
    expect_same(before, env->links(), "install without a description");
    EXPECT_FALSE(env->exists(list_file));
    EXPECT_FALSE(env->exists(unit_file));
    EXPECT_FALSE(env->exists(unit_link));
}

TEST_F(adaptctl_netns, install_that_cannot_record_the_adapter_takes_it_away_again) {
    auto env = make_env();
    ASSERT_TRUE(env->ok());
    // The boot unit cannot be written: a file stands where its folder belongs.
    std::filesystem::create_directories(env->path("etc/systemd"));
    std::ofstream(env->path("etc/systemd/system")) << "not a folder\n";
    auto before = env->links();
    EXPECT_EQ(env->run({"lumbrick", "install", inf(*env)}), 2);
    expect_same(before, env->links(), "install that could not record");
}

TEST_F(adaptctl_netns, an_adapter_list_that_cannot_be_read_is_never_replaced) {
    auto env = make_env();
    ASSERT_TRUE(env->ok());
    ASSERT_EQ(env->run({"lumbrick", "install", inf(*env)}), 0);
    // Larger than the tool reads: it cannot tell which adapters the list holds.
    std::string big = env->read(list_file) + "# " + std::string(70000, 'x') + "\n";
    std::ofstream(env->path(list_file)) << big;
    auto before = env->links();
    EXPECT_EQ(env->run({"lumbrick", "install", inf(*env)}), 2);
    expect_same(before, env->links(), "install over an unreadable list");
    EXPECT_EQ(env->run({"lumbrick", "update", inf(*env)}), 2);
    EXPECT_EQ(env->run({"lumbrick", "remove"}), 2);
    EXPECT_EQ(env->read(list_file), big);
}

TEST_F(adaptctl_netns, verbs_change_only_the_marked_tap) {
    auto env = make_env();
    ASSERT_TRUE(env->ok());
    add_foreign(*env);
    ASSERT_EQ(env->run({"lumbrick", "install", inf(*env)}), 0);
    auto foreign = env->links();
    foreign.erase("tervane0");

    struct row {
        std::vector<std::string> words;
        int code;
        std::string name; // the adapter's name afterwards
        bool up;
        std::string mac; // empty: unchanged
    };
    const row rows[] = {
        {{"setmac", "7A7905010203"}, 0, "tervane0", false, "7a:79:05:01:02:03"},
        {{"enable"}, 0, "tervane0", true, ""},
        {{"setmac", "7a79050a0b0c"}, 0, "tervane0", true, "7a:79:05:0a:0b:0c"}, // while up
        {{"disable"}, 0, "tervane0", false, ""},
        {{"Enable", "extra"}, 0, "tervane0", true, ""},
        {{"rename", "Tervane"}, 0, "Tervane", true, ""}, // up again after the rename
        {{"disable"}, 0, "Tervane", false, ""},
        {{"rename", "tervane0"}, 0, "tervane0", false, ""},
    };
    for (const auto& r : rows) {
        std::vector<std::string> words{"lumbrick"};
        words.insert(words.end(), r.words.begin(), r.words.end());
        std::string what = r.words[0] + (r.words.size() > 1 ? " " + r.words[1] : "");
        EXPECT_EQ(env->run(words), r.code) << what;
        auto links = env->links();
        ASSERT_TRUE(links.count(r.name)) << what;
        const link_view& t = links[r.name];
        EXPECT_EQ(t.up, r.up) << what;
        EXPECT_EQ(t.alias, "tervane") << what;
        EXPECT_TRUE(t.persist) << what;
        if (!r.mac.empty()) {
            EXPECT_EQ(t.mac, r.mac) << what;
        }
        links.erase(r.name);
        expect_same(foreign, links, what);
    }
    // The record follows the adapter: its name, address and state.
    EXPECT_NE(env->read(list_file).find("\ntervane0 7A79050A0B0C down autoconf\n"),
              std::string::npos)
        << env->read(list_file);

    // config: no IPv6 address generation on the adapter (only), and the store values.
    ASSERT_EQ(env->run({"lumbrick", "config"}), 0);
    auto links = env->links();
    EXPECT_EQ(links["tervane0"].addr_gen, "none");
    EXPECT_EQ(env->ns_file("/proc/sys/net/ipv6/conf/tervane0/addr_gen_mode"), "1");
    EXPECT_NE(links["other0"].addr_gen, "none");
    uint32_t v = 7;
    const char* key =
        "System\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\tervane0";
    ASSERT_TRUE(RegReadDword(reg_root::local_machine, key, "EnableDHCP", v));
    EXPECT_EQ(v, 1u);
    ASSERT_TRUE(RegReadDword(reg_root::local_machine, key, "IPAutoconfigurationEnabled", v));
    EXPECT_EQ(v, 0u);
    EXPECT_NE(env->read(list_file).find("\ntervane0 7A79050A0B0C down noautoconf\n"),
              std::string::npos);
}

TEST_F(adaptctl_netns, bad_input_changes_nothing) {
    auto env = make_env();
    ASSERT_TRUE(env->ok());
    add_foreign(*env);
    ASSERT_EQ(env->run({"lumbrick", "install", inf(*env)}), 0);
    ASSERT_EQ(env->run({"lumbrick", "setmac", "7A7905010203"}), 0);
    auto before = env->links();
    std::string records = env->read(list_file) + env->read(unit_file);

    struct row {
        std::vector<std::string> argv;
        int code;
    };
    const row rows[] = {
        {{"lumbrick", "rename", "a b"}, 2},
        {{"lumbrick", "rename", "a/b"}, 2},
        {{"lumbrick", "rename", "abcdefghijklmnop"}, 2},
        {{"lumbrick", "rename", ".."}, 2},
        {{"lumbrick", "rename", "other0"}, 2}, // taken by another interface
        {{"lumbrick", "rename", "a", "b"}, 3},
        {{"lumbrick", "setmac", "7B7905010203"}, 1}, // multicast
        {{"lumbrick", "setmac", "FFFFFFFFFFFF"}, 1},
        {{"lumbrick", "setmac", "000000000000"}, 1},
        {{"lumbrick", "setmac", "xyz"}, 1},
        {{"lumbrick", "setmac", "7A79050102"}, 1},
        {{"lumbrick", "setmac", "7A:79:05:01:02:03"}, 1},
        {{"lumbrick", "setmac"}, 3},
        {{"lumbrick", "install"}, 3},
        {{"lumbrick", "update"}, 3},
        {{"lumbrick", "bind", "ms_server"}, 3},
        {{"lumbrick", "unbind", "ms_msclient"}, 3},
        {{"lumbrick", "frobnicate"}, 3},
        {{"lumbrik", "disable"}, 3},
        {{"lumbrick"}, 3},
        {{}, 3},
    };
    for (const auto& r : rows) {
        std::string what;
        for (const auto& w : r.argv)
            what += "[" + w + "]";
        EXPECT_EQ(env->run(r.argv), r.code) << what;
        expect_same(before, env->links(), what);
        EXPECT_EQ(env->read(list_file) + env->read(unit_file), records) << what;
    }
}

TEST_F(adaptctl_netns, without_an_adapter_the_verbs_find_nothing_and_touch_nothing) {
    auto env = make_env();
    ASSERT_TRUE(env->ok());
    add_foreign(*env);
    auto before = env->links();
    const std::pair<std::vector<std::string>, int> rows[] = {
        {{"lumbrick", "enable"}, 2},
        {{"lumbrick", "disable"}, 2},
        {{"lumbrick", "setmac", "7A7905010203"}, 2},
        {{"lumbrick", "setmac", "xyz"}, 2},
        {{"lumbrick", "rename", "Tervane"}, 2},
        {{"lumbrick", "config"}, 2},
        {{"lumbrick", "update", inf(*env)}, 2},
        {{"lumbrick", "remove"}, 0},
        {{"lumbrick", "restore"}, 0},
    };
    for (const auto& [argv, code] : rows) {
        EXPECT_EQ(env->run(argv), code) << argv[1];
        expect_same(before, env->links(), argv[1]);
    }
    EXPECT_FALSE(env->exists(list_file));
}

TEST_F(adaptctl_netns, update_reapplies_what_install_set) {
    auto env = make_env();
    ASSERT_TRUE(env->ok());
    ASSERT_EQ(env->run({"lumbrick", "install", inf(*env)}), 0);
    ASSERT_TRUE(env->ns().ip({"link", "set", "tervane0", "mtu", "1500"}));
    ASSERT_EQ(env->run({"lumbrick", "update", inf(*env)}), 0);
    auto links = env->links();
    EXPECT_EQ(links["tervane0"].mtu, 1400);
    EXPECT_EQ(links["tervane0"].group, env->gid());
    EXPECT_EQ(env->run({"lumbrick", "update", env->path("missing.inf").string()}), 2);
}

TEST_F(adaptctl_netns, restore_brings_a_deleted_adapter_back_as_it_was) {
    auto env = make_env();
    ASSERT_TRUE(env->ok());
    ASSERT_EQ(env->run({"lumbrick", "install", inf(*env)}), 0);
    ASSERT_EQ(env->run({"lumbrick", "install", inf(*env)}), 0);
    ASSERT_EQ(env->run({"lumbrick", "setmac", "7A7905010203"}), 0);
    ASSERT_EQ(env->run({"lumbrick", "config"}), 0);
    ASSERT_EQ(env->run({"lumbrick", "enable"}), 0);
    ASSERT_EQ(env->run({"lumbrick", "rename", "Tervane"}), 0);
    auto before = env->links();
    // What a restart does to persistent TAP interfaces.
    ASSERT_TRUE(env->ns().ip({"link", "del", "Tervane"}));
    ASSERT_TRUE(env->ns().ip({"link", "del", "tervane1"}));
    ASSERT_FALSE(env->links().count("Tervane"));

    ASSERT_EQ(env->run({"lumbrick", "restore"}), 0);
    auto after = env->links();
    for (const char* name : {"Tervane", "tervane1"}) {
        ASSERT_TRUE(after.count(name)) << name;
        const link_view &a = after[name], &b = before[name];
        EXPECT_EQ(a.mac, b.mac) << name;
        EXPECT_EQ(a.up, b.up) << name;
        EXPECT_EQ(a.mtu, 1400) << name;
        EXPECT_EQ(a.alias, "tervane") << name;
        EXPECT_EQ(a.addr_gen, b.addr_gen) << name;
        EXPECT_TRUE(a.persist) << name;
        EXPECT_EQ(a.group, env->gid()) << name;
    }
    EXPECT_EQ(after["Tervane"].mac, "7a:79:05:01:02:03");
    EXPECT_TRUE(after["Tervane"].up);
    EXPECT_EQ(after["Tervane"].addr_gen, "none");

    // A recorded name taken by an interface that is not ours is left alone.
    ASSERT_TRUE(env->ns().ip({"link", "del", "tervane1"}));
    ASSERT_TRUE(env->ns().ip({"link", "add", "tervane1", "type", "veth", "peer", "name", "v1"}));
    ASSERT_TRUE(env->ns().ip({"link", "set", "tervane1", "alias", "tervane"}));
    auto taken = env->links();
    EXPECT_EQ(env->run({"lumbrick", "restore"}), 2);
    expect_same(taken, env->links(), "restore over a foreign interface");
}

// Holds a TAP interface open from a child process, as a running client does.
class tap_holder {
public:
    explicit tap_holder(const std::string& name) {
        int ready[2], stay[2];
        if (::pipe(ready) != 0 || ::pipe(stay) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(stay[1]);
            int fd = ::open("/dev/net/tun", O_RDWR);
            ifreq ifr{};
            std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
            ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
            char ok = fd >= 0 && ::ioctl(fd, TUNSETIFF, &ifr) == 0 ? 1 : 0;
            if (::write(ready[1], &ok, 1) != 1)
                ::_exit(1);
            char c;
            while (::read(stay[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(stay[0]);
        m_stay = stay[1];
        char ok = 0;
        m_ok = m_pid > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 1;
        ::close(ready[0]);
    }
    ~tap_holder() {
        if (m_stay >= 0)
            ::close(m_stay);
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
    }
    bool ok() const { return m_ok; }

private:
    pid_t m_pid = -1;
    int m_stay = -1;
    bool m_ok = false;
};

TEST_F(adaptctl_netns, remove_deletes_every_marked_tap_and_the_records) {
    auto env = make_env();
    ASSERT_TRUE(env->ok());
    add_foreign(*env);
    auto foreign = env->links();
    ASSERT_EQ(env->run({"lumbrick", "install", inf(*env)}), 0);
    ASSERT_EQ(env->run({"lumbrick", "install", inf(*env)}), 0);
    ASSERT_EQ(env->run({"lumbrick", "enable"}), 0);
    ASSERT_EQ(env->run({"lumbrick", "config"}), 0);
    const std::string interfaces =
        "System\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
    ASSERT_TRUE(RegKeyExists(reg_root::local_machine, interfaces + "tervane0"));
    // The setup names its adapter after config: the settings follow the interface's new name.
    ASSERT_EQ(env->run({"lumbrick", "rename", "Tervane"}), 0);
    EXPECT_FALSE(RegKeyExists(reg_root::local_machine, interfaces + "tervane0"));
    uint32_t dhcp = 0;
    EXPECT_TRUE(RegReadDword(reg_root::local_machine, interfaces + "Tervane", "EnableDHCP", dhcp));
    EXPECT_EQ(dhcp, 1u);
    // A TAP marked by hand counts as well.
    ASSERT_TRUE(env->ns().ip({"tuntap", "add", "tervane5", "mode", "tap"}));
    ASSERT_TRUE(env->ns().ip({"link", "set", "tervane5", "alias", "tervane"}));
    // A client holds the first one open.
    tap_holder holder("Tervane");
    ASSERT_TRUE(holder.ok());

    EXPECT_EQ(env->run({"lumbrick", "remove"}), 0);
    expect_same(foreign, env->links(), "after remove");
    // The interface settings config wrote go with the adapter.
    std::vector<std::string> left;
    RegEnumKeys(reg_root::local_machine, interfaces, left);
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_FALSE(env->exists(list_file));
    EXPECT_FALSE(env->exists(unit_file));
    EXPECT_FALSE(env->exists(unit_link));
}

// A copy of a program, with the file capabilities caps when given, in a folder of its own in the
// temporary folder that every user can reach, wherever the build lies; removed with the object.
struct program_copy {
    std::filesystem::path dir, path;
    std::string error; // why it could not be made
    program_copy(const std::string& program, const std::string& name, const char* caps = nullptr) {
        // A fresh folder (mkdtemp), never one somebody planted under a name known in advance.
        std::string tmpl = (std::filesystem::temp_directory_path() / "tvt-copy-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) {
            error = "mkdtemp failed";
            return;
        }
        dir = tmpl;
        path = dir / name;
        std::error_code ec;
        std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
        std::filesystem::copy_file(program, path,
                                   std::filesystem::copy_options::overwrite_existing, ec);
        std::filesystem::permissions(path, std::filesystem::perms(0755), ec);
        if (ec) {
            error = "cannot copy " + program + ": " + ec.message();
            return;
        }
        if (!caps)
            return;
        std::string out;
        auto r = run_process_output({"setcap", caps, path.string()}, {}, 20000, 65536, out);
        if (r.how != process_result::exited || r.code != 0)
            error = "setcap failed: " + out;
    }
    ~program_copy() {
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
};

TEST_F(adaptctl_netns, remove_without_the_right_to_delete_fails_and_keeps_everything) {
    auto env = make_env();
    ASSERT_TRUE(env->ok());
    ASSERT_EQ(env->run({"lumbrick", "install", inf(*env)}), 0);
    ASSERT_EQ(env->run({"lumbrick", "install", inf(*env)}), 0);
    // The unprivileged user runs a copy it can reach: the build may lie in a folder closed to it.
    program_copy tool(tool_bin(), "adaptctl");
    ASSERT_TRUE(tool.error.empty()) << tool.error;
    auto before = env->links();
    std::string records = env->read(list_file);
    // A user without CAP_NET_ADMIN: every deletion is refused, and the tool still ends.
    EXPECT_EQ(env->run_program_as(65534, tool.path.string(), {"lumbrick", "remove"}, false), 2);
    expect_same(before, env->links(), "remove without the right");
    EXPECT_EQ(env->read(list_file), records);
    EXPECT_TRUE(env->exists(unit_link));
}

TEST_F(adaptctl_netns, remove_ends_while_adapters_keep_coming_back) {
    auto env = make_env();
    ASSERT_TRUE(env->ok());
    ASSERT_EQ(env->run({"lumbrick", "install", inf(*env)}), 0);
    int first = env->links()["tervane0"].index;
    // Something makes a marked TAP of the same name again as soon as it is gone: removing
    // "until none is left" would never end.
    pid_t maker = env->ns().start({"sh", "-c",
                                   "while :; do ip tuntap add tervane0 mode tap 2>/dev/null && "
                                   "ip link set tervane0 alias tervane 2>/dev/null; done"});
    ASSERT_GT(maker, 0);
    int code = env->run({"lumbrick", "remove"});
    EXPECT_TRUE(code == 0 || code == 2) << code;
    // The adapter that was there when remove began is gone, whatever came after it.
    for (const auto& [name, v] : env->links())
        EXPECT_NE(v.index, first) << name;
}

TEST_F(adaptctl_netns, log_only_into_an_existing_regular_file_never_through_a_link) {
    auto env = make_env();
    ASSERT_TRUE(env->ok());
    std::string log = env->path(log_file).string();

    // No file: the tool works the same and makes none.
    EXPECT_EQ(env->run({"lumbrick", "enable"}), 2);
    EXPECT_FALSE(env->exists(log_file));

    // An existing file gets the lines, each with its time prefix.
    std::ofstream(log).flush();
    EXPECT_EQ(env->run({"lumbrick", "enable"}), 2);
    std::string text = env->read(log_file);
    EXPECT_TRUE(std::regex_search(
        text, std::regex(R"(^\d\d \d\d:\d\d:\d\d\.\d\d\d do_enable\(tervane, 1\)\n)"
                         R"(\d\d \d\d:\d\d:\d\d\.\d\d\d not found\n$)")))
        << text;

    // A link in its place is not followed: its target stays as it was.
    std::filesystem::remove(log);
    auto target = env->path("target.txt");
    std::ofstream(target) << "precious\n";
    std::filesystem::create_symlink(target, log);
    EXPECT_EQ(env->run({"lumbrick", "enable"}), 2);
    EXPECT_EQ(env->read("target.txt"), "precious\n");

    // Neither is a FIFO waited on: the tool ends.
    std::filesystem::remove(log);
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    EXPECT_EQ(env->run({"lumbrick", "disable"}), 2);
}

TEST_F(adaptctl_netns, boot_unit_written_by_install_passes_systemds_check) {
    const char* analyze = "/usr/bin/systemd-analyze";
    if (::access(analyze, X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
    auto env = make_env();
    ASSERT_TRUE(env->ok());
    ASSERT_EQ(env->run({"lumbrick", "install", inf(*env)}), 0);
    int code = -1;
    ASSERT_TRUE(run_process({analyze, "verify", env->path(unit_file).string()}, 60000, code));
    EXPECT_EQ(code, 0) << env->read(unit_file);
}

// A user allowed to run the tool, which holds CAP_NET_ADMIN through its file capabilities, must
// not steer it with the environment: TERVANE_ROOT naming a list of its own would have the tool
// make the adapters that list names.
TEST_F(adaptctl_netns, a_run_with_file_capabilities_ignores_the_environment) {
    if (::access("/usr/sbin/setcap", X_OK) != 0 && ::access("/sbin/setcap", X_OK) != 0)
        GTEST_SKIP() << "setcap is not installed (Debian package libcap2-bin)";
    for (std::filesystem::path d = std::filesystem::temp_directory_path();
         !d.empty() && d != d.root_path(); d = d.parent_path()) {
        if ((std::filesystem::status(d).permissions() & std::filesystem::perms::others_exec) ==
            std::filesystem::perms::none)
            GTEST_SKIP() << d << " is closed to other users";
    }
    auto env = make_env();
    ASSERT_TRUE(env->ok());
    // The list under TERVANE_ROOT names an adapter that is gone, as after a restart.
    ASSERT_EQ(env->run({"lumbrick", "install", inf(*env)}), 0);
    ASSERT_TRUE(env->ns().ip({"link", "del", "tervane0"}));
    ASSERT_FALSE(env->links().count("tervane0"));

    // The capability takes effect here: a capable cp run by an unprivileged user copies its own
    // status, which shows CAP_NET_ADMIN (bit 12) among its effective capabilities.
    program_copy cp("/bin/cp", "cp", "cap_net_admin+ep");
    ASSERT_TRUE(cp.error.empty()) << cp.error;
    const std::filesystem::path out = cp.dir / "out";
    std::filesystem::create_directories(out);
    std::filesystem::permissions(out, std::filesystem::perms::all);
    env->run_program_as(65534, cp.path.string(), {"/proc/self/status", (out / "status").string()},
                        true);
    std::ifstream status(out / "status");
    std::string line;
    unsigned long long eff = 0;
    while (std::getline(status, line))
        if (line.rfind("CapEff:", 0) == 0)
            eff = std::stoull(line.substr(7), nullptr, 16);
    if ((eff & (1ull << 12)) == 0)
        GTEST_SKIP() << "file capabilities do not take effect for other users here";

    program_copy tool(tool_bin(), "adaptctl", "cap_net_admin+ep");
    ASSERT_TRUE(tool.error.empty()) << tool.error;
    const std::string list = env->read(list_file);
    // A log under TERVANE_ROOT that the user may write: the tool would log there if it took it.
    std::ofstream(env->path(log_file)).flush();
    std::filesystem::permissions(env->path(log_file), std::filesystem::perms(0666));
    const int code =
        env->run_program_as(65534, tool.path.string(), {"lumbrick", "restore"}, true);
    EXPECT_FALSE(env->links().count("tervane0")) << "the tool followed TERVANE_ROOT (" << code
                                                 << ")";
    EXPECT_EQ(env->read(log_file), "");
    EXPECT_EQ(env->read(list_file), list);
    // The same program without raised rights still takes the variable.
    EXPECT_EQ(env->run({"lumbrick", "restore"}), 0);
    EXPECT_TRUE(env->links().count("tervane0"));
}

} // namespace
} // namespace tv
