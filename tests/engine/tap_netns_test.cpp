// The device tap on a real TAP interface in a private network namespace: a real DHCP client
// (busybox udhcpc, left alone by the address agent) and the address agent on its own both bring
// the interface to the assigned address, ping reaches a peer through the ARP emulation and back,
// a TCP stream written as joined frames reaches a real socket intact, and a real socket's large
// writes are read as large segments and reach the peer cut into sound wire-sized segments.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/tap_device.h"
#include "foundation/fdl.h"
#include "tests/engine/tap_frames.h"
#include "tests/engine/tap_netns.h"

namespace tv {
namespace {

using namespace tv::test;
namespace fs = std::filesystem;

const uint32_t own = ip(5, 1, 2, 3);
const uint32_t server = ip(5, 0, 0, 1);
const uint32_t peer_ip = ip(5, 9, 9, 9);
peer* const the_peer = reinterpret_cast<peer*>(0x2000);

// Answers ICMP echo requests sent to the peer, as the far end of a tunnel would.
class echo_peer : public tap_cb {
public:
    void on_tap_ready() override { ++ready; }
    void on_tap_fatal() override { ++fatal; }
    void on_tap_ip4(uint8_t link, const uint8_t* p, size_t n, peer* to) override {
        if (to == the_peer && n >= 28 && p[9] == 17) {
            std::lock_guard<std::mutex> g(udp_m);
            udp.emplace_back(p, p + n);
            return;
        }
        if (tcp_peer && to == the_peer && n >= 40 && p[9] == 6) {
            tcp_peer(link, p, n);
            return;
        }
        if (to == the_peer && n >= 40 && p[9] == 6 && p[0] == 0x45) {
            // The system's side of the test's TCP connection: its first sequence number, and the
            // acknowledgement and window of its latest segment.
            if ((p[33] & 0x12) == 0x12)
                syn_ack_seq = load_be32(p + 24);
            if (p[33] & 0x10)
                acked = uint64_t(load_be32(p + 28)) << 16 | load_be16(p + 34);
            return;
        }
        if (to != the_peer || n < 28 || p[9] != 1 || p[20] != 8)
            return;
        frame r(p, p + n);
        std::swap_ranges(r.begin() + 12, r.begin() + 16, r.begin() + 16);
        r[8] = 64;
        ip4_set_checksum(r.data());
        r[20] = 0; // echo reply
        store_be16(r.data() + 22, 0);
        store_be16(r.data() + 22, inet_checksum(r.data() + 20, n - 20));
        ++echoes;
        t->write_ip4(link, r.data(), r.size(), false);
    }
    void on_tap_ipx(uint8_t, const uint8_t*, size_t, peer*) override {}

    tap* t = nullptr;
    // When set, takes the TCP packets to the peer instead (loop 1, tap lock held).
    std::function<void(uint8_t link, const uint8_t* p, size_t n)> tcp_peer;
    std::mutex udp_m;
    std::vector<frame> udp; // UDP packets to the peer
    std::atomic<int> ready{0}, fatal{0}, echoes{0};
    std::atomic<int64_t> syn_ack_seq{-1};
    std::atomic<uint64_t> acked{0}; // acknowledgement << 16 | window
};

// The real address agent, with a count of the renews it was asked for.
class counting_agent : public tap_addr_agent {
public:
    explicit counting_agent(std::atomic<int>& renews)
        : m_agent(new_os_addr_agent()), m_renews(renews) {}
    bool attach(const std::string& ifname) override { return m_agent->attach(ifname); }
    bool release() override { return m_agent->release(); }
    bool renew(uint32_t address, uint32_t prefix) override {
        ++m_renews;
        return m_agent->renew(address, prefix);
    }

private:
    std::unique_ptr<tap_addr_agent> m_agent;
    std::atomic<int>& m_renews;
};

// Serves loop 1 (the packet thread) on its own thread while it lives.
class loop_thread {
public:
    loop_thread()
        : m_thread([this] {
              while (!m_stop)
                  fdl_wait(100, 1);
          }) {}
    ~loop_thread() {
        m_stop = true;
        fdl_wake(1);
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Runs loop 0 on the test's thread until the condition holds; the bound only keeps a broken build
// from hanging the run.
template <class F> bool eventually(F f, int seconds = 30) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!f() && std::chrono::steady_clock::now() < end)
        fdl_wait(50, 0);
    return f();
}

class tap_netns : public testing::Test {
protected:
    void SetUp() override {
        std::string why = netns_unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        fdl_init();
        ns = std::make_unique<scoped_netns>();
        ASSERT_TRUE(ns->ok()) << "cannot create and enter a network namespace";
        // An unmarked TAP interface ahead of the marked one (lower ifindex) must not be taken.
        ASSERT_TRUE(ns->ip({"tuntap", "add", "dev", "other0", "mode", "tap"}));
        // What the adapter tool's install does: a persistent TAP interface marked by its alias.
        ASSERT_TRUE(ns->ip({"tuntap", "add", "dev", "tervane0", "mode", "tap"}));
        ASSERT_TRUE(ns->ip({"link", "set", "tervane0", "alias", "tervane", "mtu", "1400"}));
        ns->exec({"sysctl", "-q", "-w", "net.ipv6.conf.tervane0.disable_ipv6=1"});
    }
    void TearDown() override {
        dev.reset();
        loop.reset();
        fdl_wait(0, 0);
        ns.reset();
    }

    // Opens the tap with the own address, or with none yet when address is 0.
    void open_tap(lease_timing timing, uint32_t address = own) {
        device_tap_parts parts;
        parts.port = new_os_tap_port();
        parts.agent = std::make_unique<counting_agent>(renews);
        parts.options = &options;
        parts.timing = timing;
        dev = std::make_unique<device_tap>(&cb, lock, std::move(parts));
        cb.t = dev.get();
        dev->set_mode(tap_mode_tun);
        if (address != 0)
            dev->set_address(address, server, 8);
        loop = std::make_unique<loop_thread>();
        ASSERT_TRUE(dev->open());
        dev->set_media_connected(true);
        dev->add_l3_peer(peer_ip, the_peer);
    }

    bool has_address(const std::string& addr = "5.1.2.3/8") {
        fs::path out = fs::temp_directory_path() / ("tv_addr_" + ns->name());
        std::string cmd = std::string(ip_tool()) + " -n " + ns->name() +
                          " -4 addr show dev tervane0 > " + out.string();
        run({"/bin/sh", "-c", cmd});
        std::ifstream in(out);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fs::remove(out);
        return text.find("inet " + addr + " ") != std::string::npos;
    }

    bool ping_peer() { return ns->exec({"ping", "-c", "3", "-i", "0.2", "-W", "2", "5.9.9.9"}); }

    tap_lock lock; // the session's, in the engine
    tap_options options;
    echo_peer cb;
    std::atomic<int> renews{0}; // asked of the address agent
    std::unique_ptr<scoped_netns> ns;
    std::unique_ptr<loop_thread> loop;
    std::unique_ptr<device_tap> dev;
};

TEST_F(tap_netns, udhcpc_leases_renews_and_releases_the_assigned_address) {
    if (access("/usr/bin/busybox", X_OK) != 0 && access("/bin/busybox", X_OK) != 0)
        GTEST_SKIP() << "needs busybox for udhcpc";
    const char* busybox =
        access("/usr/bin/busybox", X_OK) == 0 ? "/usr/bin/busybox" : "/bin/busybox";
    // The engine has no address yet when the client first asks.
    open_tap(lease_timing{3600000, 100, 100}, 0);
    ASSERT_TRUE(ns->ip({"link", "set", "tervane0", "up"}));

    fs::path dir = fs::temp_directory_path() / ("tv_udhcpc_" + ns->name());
    fs::create_directories(dir);
    struct cleanup {
        fs::path d;
        ~cleanup() { fs::remove_all(d); }
    } rm{dir};
    fs::path script = dir / "event", events = dir / "events";
    std::ofstream(script) << "#!/bin/sh\n"
                             "echo \"$1 $ip $mask $serverid $lease\" >> "
                          << events.string()
                          << "\n"
                             "case \"$1\" in\n"
                             "deconfig) ip addr flush dev \"$interface\" ;;\n"
                             "bound|renew) ip addr replace \"$ip/$mask\" dev \"$interface\" ;;\n"
                             "esac\n";
    fs::permissions(script, fs::perms::owner_all);
    pid_t client = ns->start(
        {busybox, "udhcpc", "-i", "tervane0", "-f", "-t", "0", "-T", "1", "-s", script.string()});
    ASSERT_GT(client, 0);
    // The client's first request is refused; from then on the agent leaves the address to it.
    ASSERT_TRUE(eventually([&] { return dev->address_ready(); }));
    dev->set_address(own, server, 8);

    ASSERT_TRUE(eventually([&] { return cb.ready >= 1 && has_address(); }));
    EXPECT_TRUE(dev->is_ready());
    EXPECT_TRUE(dev->address_ready());
    {
        std::ifstream in(events);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("bound 5.1.2.3 8 5.0.0.1 30758400"), std::string::npos) << text;
    }
    EXPECT_TRUE(ping_peer());
    EXPECT_GE(cb.echoes, 3);

    // Renewal goes by unicast to the server address, through the ARP emulation.
    int before = cb.ready;
    kill(client, SIGUSR1);
    ASSERT_TRUE(eventually([&] { return cb.ready > before; }));

    kill(client, SIGUSR2);
    ASSERT_TRUE(eventually([&] { return !dev->is_ready(); }));
    EXPECT_EQ(cb.fatal, 0);
    // The client alone configured the interface: the agent was never asked to.
    EXPECT_EQ(renews, 0);
}

TEST_F(tap_netns, address_agent_brings_the_interface_to_the_address) {
    open_tap(lease_timing{0, 100, 100});
    ASSERT_TRUE(eventually([&] { return cb.ready >= 1; }));
    EXPECT_TRUE(has_address());
    EXPECT_TRUE(dev->is_ready());
    EXPECT_TRUE(ping_peer());
    EXPECT_GE(cb.echoes, 3);

    // A new address replaces the old one: a stale address would become the source of new
    // connections.
    int before = cb.ready;
    dev->set_address(ip(5, 1, 2, 4), server, 8);
    ASSERT_TRUE(eventually([&] { return cb.ready > before; }));
    EXPECT_TRUE(has_address("5.1.2.4/8"));
    EXPECT_FALSE(has_address());

    // Without an address the agent takes it away again.
    dev->set_address(0, server, 8);
    ASSERT_TRUE(eventually([&] { return !has_address("5.1.2.4/8"); }));
    EXPECT_FALSE(dev->is_ready());
}

// A TCP/IPv4 segment from the peer's port 40000 to the own address's port 5001, checksums correct.
frame tcp_from_peer(uint32_t seq, uint32_t ack, uint8_t flags, uint16_t id, const uint8_t* data,
                    size_t n) {
    frame t;
    append_be16(t, 40000);
    append_be16(t, 5001);
    append_be32(t, seq);
    append_be32(t, ack);
    append(t, {0x50, flags, 0xff, 0xff, 0, 0, 0, 0});
    t.insert(t.end(), data, data + n);
    frame p;
    append(p, {0x45, 0});
    append_be16(p, uint16_t(20 + t.size()));
    append_be16(p, id);
    append(p, {0x40, 0, 64, 6, 0, 0});
    append_be32(p, peer_ip);
    append_be32(p, own);
    append(p, t);
    ip4_set_checksum(p.data());
    uint32_t sum = checksum_add(0, p.data() + 12, 8) + 6 + uint32_t(t.size());
    store_be16(p.data() + 36, checksum_fold(checksum_add(sum, p.data() + 20, t.size())));
    return p;
}

// The interface's count of frames the system took from the device.
// One counter of tervane0 in the namespace: `column` of the "RX:" or "TX:" block of `ip -s`.
long link_counter(scoped_netns& ns, const char* block, int column) {
    fs::path out = fs::temp_directory_path() / ("tv_rx_" + ns.name());
    std::string cmd = std::string(ip_tool()) + " -n " + ns.name() +
                      " -s -o link show dev tervane0 > " + out.string();
    run({"/bin/sh", "-c", cmd});
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(out);
    // "... RX: bytes packets errors dropped ...\    <bytes> <packets> <errors> <dropped> ..."
    size_t at = text.find(block);
    at = at == std::string::npos ? at : text.find('\\', at);
    if (at == std::string::npos)
        return -1;
    long v[4] = {-1, -1, -1, -1};
    std::sscanf(text.c_str() + at + 1, "%ld %ld %ld %ld", &v[0], &v[1], &v[2], &v[3]);
    return column >= 0 && column < 4 ? v[column] : -1;
}

long rx_frames(scoped_netns& ns) { return link_counter(ns, "RX:", 1); }
// Frames the system dropped on their way out through the device (its queue was full).
long tx_dropped(scoped_netns& ns) { return link_counter(ns, "TX:", 3); }

TEST_F(tap_netns, joined_tcp_segments_reach_a_real_socket_intact) {
    open_tap(lease_timing{0, 100, 100});
    ASSERT_TRUE(eventually([&] { return cb.ready >= 1 && has_address(); }));

    // The receiving application: a real socket in the namespace that keeps all it reads.
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(ls, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5001);
    sa.sin_addr.s_addr = htonl(own);
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(ls, 1), 0);
    timeval limit{30, 0}; // only keeps a broken build from hanging the run
    setsockopt(ls, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    frame received;
    std::thread app([&] {
        int s = accept(ls, nullptr, nullptr);
        if (s < 0)
            return;
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        uint8_t buf[65536];
        for (ssize_t n; (n = recv(s, buf, sizeof buf, 0)) > 0;)
            received.insert(received.end(), buf, buf + n);
        ::close(s);
    });
    struct joiner {
        std::thread& t;
        int fd;
        ~joiner() {
            shutdown(fd, SHUT_RDWR);
            t.join();
            ::close(fd);
        }
    } join_app{app, ls};

    frame data(3 << 20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t((i * 2654435761u) >> 11);
    const uint32_t isn = 0x7fff0000; // crosses no wrap, but is no small number either
    uint16_t id = 1;
    auto put = [&](const frame& p) { dev->write_ip4(link_eth2, p.data(), p.size(), false); };
    {
        tap_lock::guard g(lock);
        put(tcp_from_peer(isn, 0, 0x02, id++, nullptr, 0)); // SYN
    }
    ASSERT_TRUE(eventually([&] { return cb.syn_ack_seq >= 0; })) << "no answer to the SYN";
    const uint32_t their = uint32_t(cb.syn_ack_seq + 1);
    {
        tap_lock::guard g(lock);
        put(tcp_from_peer(isn + 1, their, 0x10, id++, nullptr, 0));
    }
    // The stream in rounds of as many 1,360-byte segments as the window allows, each round written
    // as the tunnel's receive path writes one batch; every third round's last segment carries PSH.
    const size_t mss = 1360;
    size_t sent = 0, segments = 0, round = 0;
    while (sent < data.size()) {
        uint64_t a = cb.acked;
        size_t done = uint32_t(a >> 16) - (isn + 1), window = size_t(a & 0xffff);
        size_t room = done + window > sent ? done + window - sent : 0;
        if (room < std::min(mss, data.size() - sent)) {
            ASSERT_TRUE(eventually([&] { return cb.acked != a; })) << "stalled at " << sent;
            continue;
        }
        tap_lock::guard g(lock);
        dev->begin_writes();
        ++round;
        for (size_t budget = room;
             sent < data.size() && budget >= std::min(mss, data.size() - sent);) {
            size_t n = std::min(mss, data.size() - sent);
            bool last =
                sent + n == data.size() || budget - n < std::min(mss, data.size() - sent - n);
            uint8_t flags =
                uint8_t(0x10 | (last && (round % 3 == 0 || sent + n == data.size()) ? 0x08 : 0));
            put(tcp_from_peer(uint32_t(isn + 1 + sent), their, flags, id++, data.data() + sent, n));
            sent += n;
            budget -= n;
            ++segments;
        }
        dev->end_writes();
    }
    {
        tap_lock::guard g(lock);
        put(tcp_from_peer(uint32_t(isn + 1 + sent), their, 0x11, id++, nullptr, 0)); // FIN
    }
    ASSERT_TRUE(eventually([&] { return uint32_t(cb.acked >> 16) == uint32_t(isn + 2 + sent); }));
    shutdown(ls, SHUT_RDWR);
    app.join();
    app = std::thread([] {});
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data) << "the bytes that arrived are not the bytes sent";
    // Far fewer frames than segments went in: the runs were joined.
    long frames = rx_frames(*ns);
    EXPECT_GT(frames, 0);
    EXPECT_LT(frames, long(segments / 4)) << segments << " segments";
}

// The far end of a TCP connection the system opens to the peer: answers the handshake with an
// MSS that fits the interface, keeps the bytes that arrive in order and acknowledges every
// segment; counts what is wrong with any segment it is handed.
class tcp_receiver {
public:
    static constexpr uint16_t mss = 1360; // the interface's MTU less the IPv4 and TCP headers
    static constexpr uint32_t isn = 0x51000000;

    void take(tap& t, uint8_t link, const uint8_t* p, size_t n) {
        std::lock_guard<std::mutex> g(m);
        const size_t ihl = size_t(p[0] & 0x0f) * 4;
        const size_t total = load_be16(p + 2);
        const uint8_t* th = p + ihl;
        if (p[0] >> 4 != 4 || total != n || ihl + 20 > n || ihl + size_t(th[12] >> 4) * 4 > n) {
            ++broken;
            return;
        }
        const size_t thl = size_t(th[12] >> 4) * 4, len = n - ihl - thl;
        if (inet_checksum(p, ihl) != 0 ||
            checksum_fold(
                checksum_add(checksum_add(0, p + 12, 8) + 6 + uint32_t(n - ihl), th, n - ihl)) != 0)
            ++bad_checksums;
        if (n > 1400 || len > mss)
            ++oversize;
        ++segments;
        const uint32_t seq = load_be32(th + 4);
        const uint8_t flags = th[13];
        src = load_be32(p + 12);
        sport = load_be16(th);
        if (flags & 0x02) { // SYN: answer with SYN+ACK and our MSS
            next = seq + 1;
            reply(t, link, isn, 0x12, true);
            return;
        }
        if (len > 0 || (flags & 0x01)) {
            // Sequence numbers compared as the distance from what is expected next.
            const int32_t early = int32_t(seq - next);
            if (early > 0) {
                ++ahead;
            } else if (early < 0 && uint32_t(-early) >= len) {
                ++behind; // nothing new: a repeat of bytes that arrived
            } else {
                if (early < 0)
                    ++behind; // a repeat that also carries new bytes
                const size_t skip = size_t(-early);
                received.insert(received.end(), th + thl + skip, th + thl + len);
                next += uint32_t(len - skip);
                if (flags & 0x01) {
                    ++next;
                    fin = true;
                }
            }
            reply(t, link, isn + 1, 0x10, false);
        }
    }

    std::mutex m;
    frame received;
    uint32_t next = 0, src = 0;
    uint16_t sport = 0;
    size_t segments = 0, broken = 0, bad_checksums = 0, oversize = 0;
    // Segments past a gap (one before them is missing), and segments of bytes that had arrived.
    size_t ahead = 0, behind = 0;
    bool fin = false;

private:
    void reply(tap& t, uint8_t link, uint32_t seq, uint8_t flags, bool with_mss) {
        frame th;
        append_be16(th, 5002);
        append_be16(th, sport);
        append_be32(th, seq);
        append_be32(th, next);
        append(th, {uint8_t(with_mss ? 0x60 : 0x50), flags, 0xff, 0xff, 0, 0, 0, 0});
        if (with_mss) {
            append(th, {2, 4});
            append_be16(th, mss);
        }
        frame p;
        append(p, {0x45, 0});
        append_be16(p, uint16_t(20 + th.size()));
        append(p, {0, 0, 0x40, 0, 64, 6, 0, 0});
        append_be32(p, peer_ip);
        append_be32(p, src);
        append(p, th);
        ip4_set_checksum(p.data());
        uint32_t sum = checksum_add(0, p.data() + 12, 8) + 6 + uint32_t(th.size());
        store_be16(p.data() + 36, checksum_fold(checksum_add(sum, p.data() + 20, th.size())));
        t.write_ip4(link, p.data(), p.size(), false);
    }
};

TEST_F(tap_netns, large_writes_are_read_as_large_segments_and_cut_for_the_wire) {
    tcp_receiver far;
    cb.tcp_peer = [&](uint8_t link, const uint8_t* p, size_t n) { far.take(*dev, link, p, n); };
    // The device is closed before the receiver goes, on every way out of the test.
    struct closing {
        std::unique_ptr<device_tap>& d;
        ~closing() {
            if (d)
                d->close();
        }
    } close_first{dev};
    open_tap(lease_timing{0, 100, 100});
    ASSERT_TRUE(eventually([&] { return cb.ready >= 1 && has_address(); }));

    // The sending application: a real socket in the namespace with large writes.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    timeval limit{30, 0}; // only keeps a broken build from hanging the run
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5002);
    sa.sin_addr.s_addr = htonl(peer_ip);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << errno;
    frame data(4 << 20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t((i * 2654435761u) >> 13);
    for (size_t at = 0; at < data.size();) {
        ssize_t n = send(s, data.data() + at, std::min<size_t>(256 << 10, data.size() - at), 0);
        ASSERT_GT(n, 0) << errno;
        at += size_t(n);
    }
    shutdown(s, SHUT_WR);
    // However long a loaded machine takes, as long as the stream moves: only 30 s without a new
    // byte counts as a stream that stopped.
    bool done = false;
    for (size_t seen = 0;;) {
        const bool moved = eventually([&] {
            std::lock_guard<std::mutex> g(far.m);
            return far.fin || far.received.size() != seen;
        });
        std::lock_guard<std::mutex> g(far.m);
        done = far.fin;
        if (done || !moved)
            break;
        seen = far.received.size();
    }
    tcp_info sender{};
    socklen_t sender_len = sizeof sender;
    ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_INFO, &sender, &sender_len), 0) << errno;
    ::close(s);
    // No more segments reach the receiver once the device is closed (it goes before the test's
    // objects).
    dev->close();
    ASSERT_TRUE(done) << "the stream did not end; " << far.received.size() << " bytes arrived";
    EXPECT_TRUE(far.received == data) << "the bytes that arrived are not the bytes sent";
    EXPECT_EQ(far.broken, 0u);
    EXPECT_EQ(far.bad_checksums, 0u);
    EXPECT_EQ(far.oversize, 0u);
    // A loaded machine runs the receiver late, and the system then sends again what it had sent:
    // those repeats are all the segments that come behind, never more than it retransmitted.
    EXPECT_LE(far.behind, size_t(sender.tcpi_total_retrans));
    // A segment past a gap would be one the cut put out of order, unless the device's queue
    // dropped the one before it.
    const long dropped = tx_dropped(*ns);
    ASSERT_GE(dropped, 0) << "no drop count for the device";
    if (dropped == 0) {
        EXPECT_EQ(far.ahead, 0u);
    }
    std::printf("%zu segments, %zu repeats (the system retransmitted %u), %zu past a gap (%ld "
                "frames dropped by the device)\n",
                far.segments, far.behind, sender.tcpi_total_retrans, far.ahead, dropped);
    // The system handed the stream over mostly as large segments, each cut into several. How
    // many a large segment holds is the system's choice: it sizes them to about a millisecond of
    // the connection's rate, so a loaded machine that runs the receiver late gets smaller ones
    // (3.9 wire segments each, seen beside a second test run), never fewer than two.
    const auto& st = dev->offload_stats();
    std::printf("%zu large segments cut into %zu\n", size_t(st.cut), size_t(st.segments));
    EXPECT_EQ(st.dropped, 0u);
    EXPECT_GT(st.cut, 0u);
    EXPECT_GT(st.segments, far.segments / 2) << st.cut << " large segments";
    EXPECT_GE(st.segments, 2 * st.cut);
}

TEST_F(tap_netns, a_segmented_udp_write_is_read_large_and_cut_into_its_datagrams) {
    utsname u{};
    uname(&u);
    int major = 0, minor = 0;
    std::sscanf(u.release, "%d.%d", &major, &minor);
    if (major < 6 || (major == 6 && minor < 2))
        GTEST_SKIP() << "the system hands no large UDP segments to a device before 6.2";
    open_tap(lease_timing{0, 100, 100});
    ASSERT_TRUE(eventually([&] { return cb.ready >= 1 && has_address(); }));

    // One write of 30,000 bytes that the system is to send as datagrams of 1,000.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    int seg = 1000;
    ASSERT_EQ(setsockopt(s, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg), 0) << errno;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5003);
    sa.sin_addr.s_addr = htonl(peer_ip);
    frame data(30000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 13 + i / 1000);
    // The first write waits for the peer's address to be resolved; the second goes as it is.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(
            sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
            ssize_t(data.size()))
            << errno;
    ::close(s);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(cb.udp_m);
        return cb.udp.size() >= 60;
    })) << "datagrams arrived: "
        << cb.udp.size();
    dev->close();
    ASSERT_EQ(cb.udp.size(), 60u);
    for (size_t i = 0; i < cb.udp.size(); ++i) {
        SCOPED_TRACE(i);
        const frame& p = cb.udp[i];
        ASSERT_EQ(p.size(), 20u + 8 + 1000);
        EXPECT_EQ(load_be16(p.data() + 2), p.size());
        EXPECT_EQ(inet_checksum(p.data(), 20), 0);
        EXPECT_EQ(load_be16(p.data() + 24), 8 + 1000);
        uint32_t pseudo = checksum_add(0, p.data() + 12, 8) + 17 + 1008;
        EXPECT_EQ(checksum_fold(checksum_add(pseudo, p.data() + 20, 1008)), 0);
        EXPECT_TRUE(std::equal(p.begin() + 28, p.end(), data.begin() + long(i % 30 * 1000)));
    }
    // At least the second write reached the device as one large frame.
    EXPECT_GE(dev->offload_stats().cut, 1u);
    EXPECT_EQ(dev->offload_stats().dropped, 0u);
}

TEST_F(tap_netns, open_fails_without_a_marked_interface) {
    ASSERT_TRUE(ns->ip({"link", "set", "tervane0", "alias", ""}));
    device_tap_parts parts;
    parts.port = new_os_tap_port();
    parts.agent = new_os_addr_agent();
    parts.options = &options;
    device_tap t(&cb, lock, std::move(parts));
    EXPECT_FALSE(t.open());
}

} // namespace
} // namespace tv
