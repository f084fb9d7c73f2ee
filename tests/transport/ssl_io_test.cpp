// The secure channel against a stock TLS 1.0 anonymous-DH server (openssl s_server on loopback),
// checked with openssl's own key log and key derivation, and against scripted hostile servers.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include "foundation/process.h"
#include "foundation/text.h"
#include "tests/support/child_process.h"
#include "tests/support/mem_io.h"
#include "tests/support/run_loop.h"
#include "tests/support/sockets.h"
#include "tests/support/tcp_extra.h"
#include "transport/sock_io.h"
#include "transport/ssl_io.h"

namespace tv {
namespace {

using test::mem_io_ctl;
using test::recording_sink;
using test::run_until;

// What the channel hands its owner, and how often the DH job was asked for.
struct test_owner : ssl_cb {
    bytes digest, keymat;
    int reports = 0, jobs = 0;
    bool close_on_report = false;
    io* channel = nullptr;
    void run_job(ssl_job& job) override {
        ++jobs;
        ssl_cb::run_job(job);
    }
    void on_traffic_hash(const bytes& d, const bytes& k) override {
        ++reports;
        digest = d;
        keymat = k;
        if (close_on_report && channel)
            channel->close();
    }
};

// A layer that records the raw bytes crossing it, in order, with their direction.
struct wire_log {
    std::vector<std::pair<bool, bytes>> events; // true = towards the server
    bytes joined(bool out) const {
        bytes b;
        for (auto& [o, d] : events)
            if (o == out)
                b += d;
        return b;
    }
};
class recording_layer final : public io_layer {
public:
    recording_layer(io* lower, wire_log& log) : io_layer(lower), m_log(log) {}
    size_t write(std::string_view data) override {
        busy_scope busy(*this);
        m_log.events.emplace_back(true, bytes(data));
        return failed() ? 0 : lower()->write(data);
    }
    void on_read(bytes& data) override {
        m_log.events.emplace_back(false, data);
        io_layer::on_read(data);
    }

private:
    wire_log& m_log;
};

// Splits a byte stream into records: (type, length field, fragment).
struct record_view {
    uint8_t type;
    uint16_t version;
    bytes fragment;
};
std::vector<record_view> records_of(const bytes& s) {
    std::vector<record_view> out;
    size_t at = 0;
    while (s.size() - at >= 5) {
        size_t len = size_t(uint8_t(s[at + 3])) << 8 | uint8_t(s[at + 4]);
        if (s.size() - at - 5 < len)
            break;
        out.push_back({uint8_t(s[at]), uint16_t(uint8_t(s[at + 1]) << 8 | uint8_t(s[at + 2])),
                       s.substr(at + 5, len)});
        at += 5 + len;
    }
    return out;
}

bytes unhex(std::string_view h) {
    bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}
std::string hex(std::string_view b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (char c : b) {
        s.push_back(d[uint8_t(c) >> 4]);
        s.push_back(d[uint8_t(c) & 15]);
    }
    return s;
}

// A stock server: openssl s_server, anonymous DH, TLS 1.0 only, echoing each line reversed.
struct stock_server : ::testing::Test {
    test::temp_dir dir;
    child_process server;
    std::string openssl;
    uint16_t port = 0;
    wire_log wire;
    test_owner owner;
    recording_sink sink;
    ssl_io* channel = nullptr;

    void SetUp() override {
        openssl = test::find_program("openssl");
        if (openssl.empty())
            GTEST_SKIP() << "the openssl program is not installed";
    }
    void TearDown() override {
        if (channel)
            channel->close();
        server.kill();
        int code = 0;
        server.wait(5000, code);
    }
    void start(std::vector<std::string> extra) {
        port = test::closed_tcp_port();
        std::vector<std::string> argv = {openssl,
                                         "s_server",
                                         "-accept",
                                         "127.0.0.1:" + std::to_string(port),
                                         "-nocert",
                                         "-rev",
                                         "-quiet",
                                         "-keylogfile",
                                         dir.file("keys.txt")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // Its chatter goes to a file (the shell execs it, so the pid stays the server's).
        std::string line = "exec";
        for (auto& a : argv)
            line += " '" + a + "'";
        line += " >'" + dir.file("s_server.out") + "' 2>&1";
        ASSERT_TRUE(server.start({"/bin/sh", "-c", line}));
        int code = 0;
        ASSERT_TRUE(test::wait_listening(port, server, code))
            << "s_server did not start listening: it ended with " << code << ", saying:\n"
            << dir.read("s_server.out");
    }
    void connect() {
        io* bottom = sock_io_new(test::connect_nonblocking(port).release());
        channel = ssl_io_new(new recording_layer(bottom, wire), &owner);
        owner.channel = channel;
        channel->open(&sink);
        ASSERT_TRUE(run_until([&] { return sink.ready > 0 || !sink.errors.empty(); }));
    }
    // s_server's -rev answer to a line: the line reversed, then a newline.
    static bytes reversed_lines(const bytes& text) {
        bytes out;
        size_t at = 0;
        while (at < text.size()) {
            size_t nl = text.find('\n', at);
            bytes line = text.substr(at, nl - at);
            out.append(line.rbegin(), line.rend());
            out.push_back('\n');
            at = nl + 1;
        }
        return out;
    }
};

const std::vector<std::string> adh_tls1 = {"-cipher", "ADH-AES256-SHA:@SECLEVEL=0", "-tls1"};

// Handshake, data both ways, and the secrets checked against what openssl itself computes: the
// master secret from its key log, the key block (and so the 1024 extra bytes) from its TLS1-PRF,
// and the traffic digest from the raw records. With the server's default group and with group 14.
TEST_F(stock_server, handshakes_echoes_and_matches_openssls_own_secrets) {
    struct {
        const char* name;
        bool group14;
    } cases[] = {{"default group", false}, {"group 14", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = adh_tls1;
        if (c.group14) {
            auto made =
                test::run_child({openssl, "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt",
                                 "group:modp_2048", "-out", dir.file("g14.pem")});
            ASSERT_EQ(made.exit_code, 0) << made.err;
            args.insert(args.end(), {"-dhparam", dir.file("g14.pem")});
        }
        TearDown();
        wire = {};
        owner = {};
        sink = recording_sink{};
        channel = nullptr;
        std::remove(dir.file("keys.txt").c_str());
        start(args);
        connect();
        ASSERT_TRUE(sink.errors.empty()) << sink.errors[0].first << " " << sink.errors[0].second;
        ASSERT_EQ(owner.reports, 1);
        ASSERT_EQ(owner.keymat.size(), 1024u);

        // The traffic digest is SHA-1 over every raw record of the handshake, in order.
        bytes all;
        for (auto& [out, d] : wire.events)
            all += d;
        EXPECT_EQ(owner.digest, sha1_desc->digest(all));

        // The key log names our client random and the master secret.
        const bytes hello = wire.joined(true);
        const bytes client_random = hello.substr(11, 32);
        const bytes server_random = wire.joined(false).substr(11, 32);
        std::string keylog;
        ASSERT_TRUE(run_until([&] {
            keylog = dir.read("keys.txt");
            return keylog.find('\n') != std::string::npos;
        }));
        const std::string prefix = "CLIENT_RANDOM " + hex(client_random) + " ";
        size_t at = keylog.find(prefix);
        ASSERT_NE(at, std::string::npos) << keylog;
        const std::string master_hex = keylog.substr(at + prefix.size(), 96);

        // openssl's TLS1-PRF over the logged master secret gives the key block; its tail is ours.
        auto kdf = test::run_child(
            {openssl, "kdf", "-keylen", "1160", "-kdfopt", "digest:MD5-SHA1", "-kdfopt",
             "hexsecret:" + master_hex, "-kdfopt",
             "hexseed:" + hex("key expansion") + hex(server_random) + hex(client_random),
             "TLS1-PRF"});
        ASSERT_EQ(kdf.exit_code, 0) << kdf.err;
        std::string digits;
        for (char ch : kdf.out)
            if (std::isxdigit(uint8_t(ch)))
                digits.push_back(char(std::tolower(uint8_t(ch))));
        ASSERT_EQ(digits.size(), 2320u);
        EXPECT_EQ(hex(owner.keymat), digits.substr(2 * 136));

        // Data both ways.
        sink.reads.clear();
        const bytes line = "hello over the secure channel\n";
        ASSERT_EQ(channel->write(line), line.size());
        ASSERT_TRUE(run_until([&] { return sink.joined().size() >= line.size(); }));
        EXPECT_EQ(sink.joined(), reversed_lines(line));
    }
}

// A 100 KB write arrives whole: it goes out as records of at most 16 KiB of plaintext (each after
// an empty one), which a standard server accepts.
TEST_F(stock_server, a_large_write_arrives_whole_in_records_of_16k) {
    start(adh_tls1);
    connect();
    ASSERT_TRUE(sink.errors.empty()) << sink.errors[0].first << " " << sink.errors[0].second;
    const size_t sent_before = wire.joined(true).size();
    bytes text;
    for (int i = 0; text.size() < 100 * 1024; ++i) {
        bytes line = "line " + std::to_string(i) + " ";
        line.resize(99, char('a' + i % 26));
        text += line + "\n";
    }
    sink.reads.clear();
    ASSERT_EQ(channel->write(text), text.size());
    const bytes want = reversed_lines(text);
    ASSERT_TRUE(
        run_until([&] { return sink.joined().size() >= want.size() || !sink.errors.empty(); }));
    EXPECT_EQ(sink.joined(), want);
    ASSERT_TRUE(sink.errors.empty()) << sink.errors[0].first << " " << sink.errors[0].second;
    auto recs = records_of(wire.joined(true).substr(sent_before));
    ASSERT_GE(recs.size(), 14u); // 7 data records, each after an empty one
    for (auto& r : recs) {
        EXPECT_EQ(r.type, 23);
        EXPECT_LE(r.fragment.size(), 16384u + 20 + 16);
    }
}

// Servers that will not speak the channel's protocol end in the alert they send.
TEST_F(stock_server, refusing_servers_end_in_their_alert) {
    struct {
        const char* name;
        std::vector<std::string> args;
        int32_t code; // level 2 * 256 + description
    } cases[] = {
        {"TLS 1.2 only", {"-cipher", "ADH-AES256-SHA:@SECLEVEL=0", "-tls1_2"}, 2 * 256 + 70},
        {"no anonymous suite", {"-cipher", "AES256-SHA:@SECLEVEL=0", "-tls1"}, 2 * 256 + 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        owner = {};
        sink = recording_sink{};
        channel = nullptr;
        start(c.args);
        connect();
        ASSERT_EQ(sink.errors.size(), 1u);
        EXPECT_EQ(sink.errors[0].first, "ssl_alert");
        EXPECT_EQ(sink.errors[0].second, c.code);
        EXPECT_EQ(sink.ready, 0);
        EXPECT_EQ(owner.reports, 0);
        EXPECT_EQ(channel->write("late"), 0u);
    }
}

// Scripted servers over a memory link: the records they send, and what the channel must answer.
bytes record(uint8_t type, const bytes& fragment, uint16_t version = 0x0301) {
    bytes r;
    r.push_back(char(type));
    r.push_back(char(version >> 8));
    r.push_back(char(version));
    r.push_back(char(fragment.size() >> 8));
    r.push_back(char(fragment.size()));
    return r + fragment;
}
bytes hs(uint8_t type, const bytes& body) {
    bytes m;
    ssl_put_handshake(m, type, body);
    return m;
}
bytes value(const bytes& v) {
    bytes b;
    b.push_back(char(v.size() >> 8));
    b.push_back(char(v.size()));
    return b + v;
}
bytes server_hello(uint16_t version = 0x0301, uint16_t suite = 0x003A, uint8_t comp = 0,
                   const bytes& sid = {}, const bytes& tail = {}) {
    bytes b;
    b.push_back(char(version >> 8));
    b.push_back(char(version));
    b.append(32, 'r');
    b.push_back(char(sid.size()));
    b += sid;
    b.push_back(char(suite >> 8));
    b.push_back(char(suite));
    b.push_back(char(comp));
    return hs(ssl_hs_server_hello, b + tail);
}
bytes g14_p() { return dh_group14().p.to_bytes(); }
bytes minus_one(const bytes& n) {
    bignum v;
    v.from_bytes(n);
    BN_sub_word(v.get(), 1);
    return v.to_bytes();
}
bytes key_exchange(const bytes& p, const bytes& g, const bytes& ys, const bytes& tail = {}) {
    return hs(ssl_hs_server_key_exchange, value(p) + value(g) + value(ys) + tail);
}
// A 64-bit prime: small enough to break by hand.
const bytes tiny_p = unhex("ffffffffffffffc5");

struct scripted : ::testing::Test {
    std::unique_ptr<mem_io_ctl> link;
    test_owner owner;
    recording_sink sink;
    ssl_io* channel = nullptr;
    mem_io_ctl& low() { return *link; }
    void SetUp() override { reset(); }
    void TearDown() override {
        if (channel)
            channel->close();
        channel = nullptr;
    }
    // A fresh channel that has sent its ClientHello.
    void reset() {
        TearDown();
        owner = {};
        sink = recording_sink{};
        link = std::make_unique<mem_io_ctl>();
        channel = ssl_io_new(link->take(), &owner);
        channel->open(&sink);
        link->ready();
    }
};

TEST_F(scripted, client_hello_is_the_fixed_41_byte_body) {
    bytes hello = low().drain();
    ASSERT_EQ(hello.size(), 50u);
    EXPECT_EQ(hex(hello.substr(0, 11)), "16030100"
                                        "2d"
                                        "010000290301");
    EXPECT_EQ(hex(hello.substr(43)), "00"
                                     "0002003a"
                                     "0100");
    EXPECT_EQ(channel->state(), ssl_st_hello_sent);
    EXPECT_EQ(channel->write("too early"), 0u);
    EXPECT_EQ(low().drain(), "");
}

// Each hostile or non-conforming server gets the fatal alert named, and nothing reaches the owner;
// bad DH groups are refused before any arithmetic (no job is run).
TEST_F(scripted, hostile_servers_get_the_alert) {
    const bytes hello = server_hello();
    const bytes g = "\x02";
    const bytes ys = "\x05";
    const bytes big_p = bytes(2100, '\xff');
    bytes even_p = g14_p();
    even_p.back() = char(even_p.back() & 0xfe);
    struct {
        const char* name;
        bytes wire;
        uint8_t alert;
    } cases[] = {
        {"TLS 1.2 in the ServerHello", record(22, server_hello(0x0303)), 47},
        {"SSL 3.0 in the ServerHello", record(22, server_hello(0x0300)), 47},
        {"an extension block", record(22, server_hello(0x0301, 0x3a, 0, {}, bytes("\0\0", 2))), 47},
        {"a signed suite (DHE-RSA)", record(22, server_hello(0x0301, 0x0039)), 47},
        {"compression", record(22, server_hello(0x0301, 0x3a, 1)), 47},
        {"record version 3.3", record(22, hello, 0x0303), 70},
        {"record version 3.0", record(22, hello, 0x0300), 70},
        {"a certificate", record(22, hello + hs(11, bytes(3, '\0'))), 10},
        {"a certificate request", record(22, hello + hs(13, "")), 10},
        {"a client hello", record(22, hs(1, "x")), 47},
        {"key exchange before hello", record(22, key_exchange(g14_p(), g, ys)), 47},
        {"a signature after the DH values",
         record(22, hello + key_exchange(g14_p(), g, ys, value(bytes(128, 's')))), 47},
        {"an empty g", record(22, hello + key_exchange(g14_p(), "", ys)), 47},
        {"a tiny p", record(22, hello + key_exchange(tiny_p, g, ys)), 47},
        {"a p of 2100 bytes", record(22, hello + key_exchange(big_p, g, ys)), 47},
        {"an even p", record(22, hello + key_exchange(even_p, g, ys)), 47},
        {"g = 1", record(22, hello + key_exchange(g14_p(), "\x01", ys)), 47},
        {"g = p - 1", record(22, hello + key_exchange(g14_p(), minus_one(g14_p()), ys)), 47},
        {"Ys = 1", record(22, hello + key_exchange(g14_p(), g, "\x01")), 47},
        {"Ys = p", record(22, hello + key_exchange(g14_p(), g, g14_p())), 47},
        {"hello done before key exchange", record(22, hello + hs(14, "")), 47},
        {"finished out of order", record(22, hello + hs(20, bytes(12, 'f'))), 47},
        {"a handshake message announcing 16 MB", record(22, bytes("\x02\xff\xff\xff", 4)), 47},
        {"data before the handshake ended", record(23, "data"), 10},
        {"change cipher spec too early", record(20, "\x01"), 10},
        {"an unknown record type", record(99, "?"), 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        low().drain();
        low().feed(c.wire);
        ASSERT_EQ(sink.errors.size(), 1u);
        EXPECT_EQ(sink.errors[0].first, "ssl_error");
        EXPECT_EQ(sink.errors[0].second, c.alert);
        // The fatal alert in clear: 21 3.1 length 2, level 2, description.
        EXPECT_EQ(low().drain(), record(21, bytes{2, char(c.alert)}));
        EXPECT_EQ(owner.jobs, 0);
        EXPECT_EQ(owner.reports, 0);
        EXPECT_EQ(channel->state(), ssl_st_failed);
        EXPECT_EQ(sink.ready, 0);
    }
}

// Alerts the server sends fail the channel, warnings and close_notify included.
TEST_F(scripted, received_alerts_fail_the_channel) {
    struct {
        bytes fragment;
        const char* tag;
        int32_t code;
    } cases[] = {
        {bytes("\x01\x00", 2), "ssl_alert", 256},
        {bytes("\x02\x28", 2), "ssl_alert", 552},
        {bytes("\x02\x28\x00", 3), "ssl_alert_syntax", 3},
    };
    for (const auto& c : cases) {
        reset();
        low().drain();
        low().feed(record(21, c.fragment));
        ASSERT_EQ(sink.errors.size(), 1u);
        EXPECT_EQ(sink.errors[0].first, c.tag);
        EXPECT_EQ(sink.errors[0].second, c.code);
        EXPECT_EQ(low().drain(), "") << "no alert answers an alert";
    }
}

// A ServerHello with a session id of any length is taken, and a hello split over many reads and
// records is handled once.
TEST_F(scripted, session_ids_and_split_records_are_taken) {
    const bytes wire = record(22, server_hello(0x0301, 0x3a, 0, bytes(40, 'i')).substr(0, 20)) +
                       record(22, server_hello(0x0301, 0x3a, 0, bytes(40, 'i')).substr(20));
    low().drain();
    low().feed_chunked(wire, 1);
    EXPECT_TRUE(sink.errors.empty());
    EXPECT_EQ(channel->state(), ssl_st_await_key_exchange);
}

} // namespace
} // namespace tv
