// The UPnP client against a real gateway daemon (miniupnpd with nftables) in a gateway network
// namespace, the client in a LAN namespace joined to it by a veth pair; the mappings are checked
// in the gateway's firewall rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/fdl.h"
#include "foundation/process.h"
#include "tests/support/child_process.h"
#include "tests/support/netns.h"
#include "tests/support/run_loop.h"
#include "tests/support/tcp_extra.h"
#include "transport/upnp.h"

namespace tv {
namespace {

constexpr uint32_t lan_ip = 0xC0000202; // 192.0.2.2; the gateway is 192.0.2.1

struct recording_req : upnp_req {
    std::vector<int> codes;
    void on_done(int code) override { codes.push_back(code); }
};

class miniupnpd_test : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::running_as_root())
            GTEST_SKIP() << "network namespaces need root";
        daemon_path = test::find_program("miniupnpd");
        nft_path = test::find_program("nft");
        if (daemon_path.empty() || nft_path.empty())
            GTEST_SKIP() << "miniupnpd or nft is not installed (scripts/deps installs them)";
        ASSERT_TRUE(lan.ok() && gw.ok());
        // LAN side: lan0 192.0.2.2 <-> gw0 192.0.2.1. WAN side: a veth pair inside the gateway with
        // a public-looking address (the daemon refuses mappings behind a reserved one); nothing
        // leaves the namespaces.
        ASSERT_TRUE(lan.ip(
            {"link", "add", "lan0", "type", "veth", "peer", "name", "gw0", "netns", gw.name()}));
        ASSERT_TRUE(gw.ip({"link", "add", "wan0", "type", "veth", "peer", "name", "wan1"}));
        ASSERT_TRUE(lan.ip({"addr", "add", "192.0.2.2/24", "dev", "lan0"}));
        ASSERT_TRUE(gw.ip({"addr", "add", "192.0.2.1/24", "dev", "gw0"}));
        ASSERT_TRUE(gw.ip({"addr", "add", "11.22.33.1/24", "dev", "wan0"}));
        for (const char* dev : {"gw0", "wan0", "wan1"})
            ASSERT_TRUE(gw.ip({"link", "set", dev, "up"}));
        ASSERT_TRUE(lan.ip({"link", "set", "lan0", "up"}));
        // A default route gives the search's multicast a way out of the LAN namespace.
        ASSERT_TRUE(lan.ip({"route", "add", "default", "via", "192.0.2.1"}));
        // The daemon adds its rules to chains that must exist already.
        const std::string rules = dir.write("rules.nft", R"(table inet filter {
  chain miniupnpd { type filter hook forward priority 0; policy accept; }
  chain prerouting_miniupnpd { type nat hook prerouting priority -100; policy accept; }
  chain postrouting_miniupnpd { type nat hook postrouting priority 100; policy accept; }
}
)");
        ASSERT_EQ(in_gw({nft_path, "-f", rules}).exit_code, 0);
        const std::string conf = dir.write("miniupnpd.conf", R"(ext_ifname=wan0
listening_ip=gw0
port=5555
enable_natpmp=no
enable_upnp=yes
secure_mode=yes
force_igd_desc_v1=yes
system_uptime=yes
uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b
allow 1024-65535 192.0.2.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
)");
        // A pid file of its own: with the default one the daemon refuses to start while another
        // test run on the machine has one going ("MiniUPnPd is already running").
        ASSERT_TRUE(daemon.start({"sh", "-c",
                                  "exec ip netns exec " + gw.name() + " " + daemon_path +
                                      " -d -f " + conf + " -P " + dir.file("miniupnpd.pid") +
                                      " 2>" + dir.file("daemon.log")}));
        ASSERT_TRUE(test::run_until([&] {
            return dir.read("daemon.log").find("HTTP listening on port") != std::string::npos;
        })) << dir.read("daemon.log");
    }
    void TearDown() override {
        if (daemon.running()) {
            daemon.kill();
            int code = 0;
            daemon.wait(5000, code);
        }
    }
    test::child_result in_gw(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"ip", "netns", "exec", gw.name()});
        return test::run_child(argv);
    }
    std::string nat_rules() {
        return in_gw({nft_path, "list", "chain", "inet", "filter", "prerouting_miniupnpd"}).out;
    }
    std::string filter_rules() {
        return in_gw({nft_path, "list", "chain", "inet", "filter", "miniupnpd"}).out;
    }

    // Submits the request and runs the loop until it ends. The daemon's search socket may still be
    // coming up when the first search goes out, so a search that found nobody is repeated.
    int run_request(upnp& u, recording_req& r) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            r.codes.clear();
            u.submit(&r);
            if (!test::run_until([&] { return !r.codes.empty(); }))
                return 1;
            if (r.codes[0] != upnp_refused || u.state() == upnp::ready)
                return r.codes[0];
        }
        return r.codes.empty() ? 1 : r.codes[0];
    }

    test::netns lan, gw;
    test::temp_dir dir;
    child_process daemon;
    std::string daemon_path, nft_path;
};

TEST_F(miniupnpd_test, search_description_add_and_delete) {
    bool entered = lan.run_inside([&] {
        fdl_init();
        upnp u;
        u.set_trace_file(dir.file("upnp.trace"));
        ASSERT_TRUE(u.init(lan_ip));
        recording_req add;
        add.add = true;
        add.tcp = false;
        add.ext_port = 40000;
        add.int_addr = lan_ip;
        add.int_port = 40000;
        EXPECT_EQ(run_request(u, add), upnp_ok) << dir.read("upnp.trace") << dir.read("daemon.log");
        EXPECT_EQ(u.device_ip(), 0xC0000201u);
        EXPECT_EQ(u.device_port(), 5555);
        EXPECT_EQ(u.control_path(), "/ctl/IPConn");
        // nft shows the rules' raw matches: protocol byte 0x11 (UDP) or 0x6 (TCP) at offset 72,
        // the destination address at offset 128.
        const std::string nat = nat_rules();
        EXPECT_NE(nat.find("@nh,72,8 0x11 th dport 40000 dnat ip to 192.0.2.2:40000"),
                  std::string::npos)
            << nat;
        EXPECT_NE(filter_rules().find("th dport 40000 @nh,128,32 0xc0000202 @nh,72,8 0x11 accept"),
                  std::string::npos)
            << filter_rules();

        recording_req del;
        del.add = false;
        del.tcp = false;
        del.ext_port = 40000;
        EXPECT_EQ(run_request(u, del), upnp_ok) << dir.read("upnp.trace");
        EXPECT_EQ(nat_rules().find("40000"), std::string::npos) << nat_rules();
        EXPECT_TRUE(u.mappings().empty());

        // A mapping still there at the end is deleted by term.
        recording_req tcp;
        tcp.add = true;
        tcp.tcp = true;
        tcp.ext_port = 40001;
        tcp.int_addr = lan_ip;
        tcp.int_port = 40001;
        EXPECT_EQ(run_request(u, tcp), upnp_ok);
        EXPECT_NE(nat_rules().find("@nh,72,8 0x6 th dport 40001 dnat ip to 192.0.2.2:40001"),
                  std::string::npos)
            << nat_rules();
        u.term(6000);
        EXPECT_EQ(nat_rules().find("40001"), std::string::npos) << nat_rules();

        // The daemon refuses a mapping to another machine in secure mode: -2.
        ASSERT_TRUE(u.init(lan_ip));
        recording_req other;
        other.add = true;
        other.ext_port = 40002;
        other.int_addr = 0xC0000209;
        other.int_port = 40002;
        EXPECT_EQ(run_request(u, other), upnp_refused);
        u.term(0);
    });
    ASSERT_TRUE(entered);
}

} // namespace
} // namespace tv
