// The built-in web proxy with real clients and servers: curl through it to python origin servers
// and openssl s_server on loopback (and, as root, inside a network namespace).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "foundation/process.h"
#include "foundation/text.h"
#include "tests/engine/log_capture.h"
#include "tests/support/child_process.h"
#include "tests/support/forked.h"
#include "tests/support/netns.h"
#include "tests/support/run_loop.h"
#include "tests/support/sockets.h"
#include "tests/support/tcp_extra.h"
#include "tests/support/test_clock.h"
#include "transport/web_proxy.h"

namespace tv {
namespace {

// An origin server: files from a folder, /echo answers with the request line and headers it
// received, POST answers with the body and notes its size in posts.log. It writes its port to the
// ready file once it listens. "keepalive" makes it an HTTP/1.1 server that keeps connections.
constexpr const char* origin_py = R"PY(
import http.server, os, sys
root, ready, mode, bind = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
class H(http.server.SimpleHTTPRequestHandler):
    protocol_version = 'HTTP/1.1' if mode == 'keepalive' else 'HTTP/1.0'
    def __init__(self, *a, **k):
        super().__init__(*a, directory=root, **k)
    def end_headers(self):
        self.send_header('X-Origin-Port', str(self.server.server_address[1]))
        super().end_headers()
    def reply(self, body):
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        if self.path.startswith('/echo'):
            self.reply((self.requestline + '\n' + str(self.headers)).encode())
        else:
            super().do_GET()
    def do_POST(self):
        data = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        with open(os.path.join(root, 'posts.log'), 'a') as f:
            f.write('%s %d\n' % (self.path, len(data)))
        self.reply(data)
    def log_message(self, *a):
        pass
s = http.server.HTTPServer((bind, 0), H)
with open(ready + '.tmp', 'w') as f:
    f.write(str(s.server_address[1]))
os.rename(ready + '.tmp', ready)
s.serve_forever()
)PY";

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Bytes that do not repeat in any short period, so a lost or doubled piece shows.
std::string pattern_bytes(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 0x12345678;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    return s;
}

// Look-ups without DNS: dotted addresses, origin.test is loopback, slow.test is loopback once the
// test lets it go, anything else does not exist.
struct slow_lookup_state {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    std::thread::id thread;
};
slow_lookup_state g_slow;

int32_t scripted_lookup(const std::string& host, std::vector<uint32_t>& out) {
    if (host == "origin.test") {
        out.push_back(0x7F000001);
        return 0;
    }
    if (host == "slow.test") {
        std::unique_lock l(g_slow.m);
        g_slow.thread = std::this_thread::get_id();
        g_slow.entered = true;
        g_slow.cv.notify_all();
        // A guard against a hang, not a time the test depends on.
        g_slow.cv.wait_for(l, std::chrono::seconds(20), [] { return g_slow.release; });
        out.push_back(0x7F000001);
        return 0;
    }
    // Dotted addresses as the system would read them, without asking it.
    uint32_t ip = 0;
    if (str_to_ip(host, ip)) {
        out.push_back(ip);
        return 0;
    }
    return -2; // EAI_NONAME
}

struct curl_result {
    int exit_code = -1;
    std::string status; // the HTTP status curl reports last
    std::string tunnel; // the proxy's answer to CONNECT ("000" when none was sent)
    std::string body;
    std::string headers;
    std::string err;
};

// A proxy on loop 0, served by a thread of the test while the test runs curl as a child and waits
// for it. The proxy is made, read and destroyed only while that thread does not run or under the
// loop's lock.
struct web_proxy_test : ::testing::Test {
    test::temp_dir dir;
    std::unique_ptr<web_proxy> proxy;
    std::thread loop;
    std::thread::id loop_id;
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<child_process>> servers;
    std::string proxy_url;
    int curl_runs = 0;

    ~web_proxy_test() override { stop_loop(); }
    void SetUp() override {
        if (test::find_program("curl").empty())
            GTEST_SKIP() << "curl is not installed (scripts/deps installs it)";
        if (!std::filesystem::exists("/usr/bin/python3"))
            GTEST_SKIP() << "python3 is not installed (scripts/deps installs it)";
    }
    void TearDown() override {
        stop_loop();
        proxy.reset();
        for (auto& s : servers) {
            s->kill();
            int code;
            s->wait(5000, code);
        }
    }

    void start_proxy(web_proxy_options o, uint32_t ip = 0x7F000001, uint16_t port = 0) {
        fdl_init();
        proxy = std::make_unique<web_proxy>(std::move(o));
        ASSERT_TRUE(proxy->start(ip, port));
        proxy_url = "http://" + ip_to_str(ip) + ":" + std::to_string(proxy->port());
        loop = std::thread([this] {
            while (!stop)
                fdl_wait(fdl_max_wait_ms, 0);
        });
        loop_id = loop.get_id();
    }
    void start_loopback_proxy() {
        web_proxy_options o;
        o.refuse_loopback = false;
        o.lookup = scripted_lookup;
        start_proxy(o);
    }
    void stop_loop() {
        stop = true;
        fdl_wake(0);
        if (loop.joinable())
            loop.join();
    }
    web_proxy_stats stats() {
        fdl_guard loop0(0);
        return proxy->stats();
    }
    // Waits until every proxy session has ended (each ends once its client or target is done).
    bool sessions_end() {
        for (int i = 0; i < 1000; ++i) {
            size_t n = 0;
            {
                fdl_guard loop0(0);
                n = proxy->session_count();
            }
            if (n == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Starts an origin server and returns its port (0 on failure).
    uint16_t start_origin(const std::string& mode = "close",
                          const std::string& bind = "127.0.0.1") {
        const std::string script = dir.write("origin.py", origin_py);
        const std::string ready = dir.file("ready-" + std::to_string(servers.size()));
        auto s = std::make_unique<child_process>();
        if (!s->start({"/usr/bin/python3", script, dir.path(), ready, mode, bind}))
            return 0;
        // However long a loaded machine takes to start it, unless it ends first.
        int code = 0;
        while (!std::filesystem::exists(ready) && !s->ended(code))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        servers.push_back(std::move(s));
        const std::string port = read_file(ready);
        return port.empty() ? 0 : uint16_t(std::stoul(port));
    }

    curl_result curl(std::vector<std::string> args) {
        const std::string n = std::to_string(curl_runs++);
        const std::string body = dir.file("body" + n), headers = dir.file("headers" + n);
        std::vector<std::string> argv{"curl", "-sS",    "-o", body,
                                      "-D",   headers,  "-w", "%{http_code} %{http_connect}",
                                      "-x",   proxy_url};
        argv.insert(argv.end(), args.begin(), args.end());
        const test::child_result r = test::run_child(argv);
        curl_result c;
        c.exit_code = r.signal ? -1 : r.exit_code;
        c.status = r.out.substr(0, r.out.find(' '));
        c.tunnel = r.out.substr(r.out.find(' ') + 1);
        c.err = r.err;
        c.body = read_file(body);
        c.headers = read_file(headers);
        return c;
    }
};

std::string origin_url(uint16_t port, const std::string& path,
                       const std::string& host = "127.0.0.1") {
    return "http://" + host + ":" + std::to_string(port) + path;
}

TEST_F(web_proxy_test, passes_get_head_and_http_1_0_requests_to_the_origin) {
    start_loopback_proxy();
    const uint16_t origin = start_origin();
    ASSERT_NE(origin, 0);
    dir.write("small.txt", "hello through the proxy\n");

    curl_result get = curl({origin_url(origin, "/small.txt")});
    EXPECT_EQ(get.exit_code, 0) << get.err;
    EXPECT_EQ(get.status, "200");
    EXPECT_EQ(get.body, "hello through the proxy\n");

    curl_result head = curl({"-I", origin_url(origin, "/small.txt")});
    EXPECT_EQ(head.exit_code, 0) << head.err;
    EXPECT_EQ(head.status, "200");
    EXPECT_NE(head.headers.find("Content-Length: 24"), std::string::npos) << head.headers;
    EXPECT_EQ(head.body.find("hello"), std::string::npos) << "a body came with HEAD";

    // The origin sees the bare path, the client's version, and none of the proxy's headers.
    curl_result echo =
        curl({"-0", "--proxy-user", "u:p", "--proxy-basic", origin_url(origin, "/echo?a=1")});
    EXPECT_EQ(echo.exit_code, 0) << echo.err;
    EXPECT_EQ(echo.body.substr(0, echo.body.find('\n')), "GET /echo?a=1 HTTP/1.0");
    EXPECT_EQ(echo.body.find("roxy-"), std::string::npos) << echo.body;

    ASSERT_TRUE(sessions_end()) << "a session outlived its closed origin connection";
    EXPECT_EQ(stats().sessions, 3u);
    EXPECT_EQ(stats().connects, 3u);
}

// A body larger than one read reaches the origin once and whole, and the next request on the same
// client connection is read as a request again.
TEST_F(web_proxy_test, a_post_body_split_across_reads_is_forwarded_once) {
    start_loopback_proxy();
    const uint16_t origin = start_origin("keepalive");
    ASSERT_NE(origin, 0);
    // A body that itself starts like a request must still be taken as body.
    const std::string body = "GET http://evil.test/ HTTP/1.0\r\n\r\n" + pattern_bytes(300000);
    const std::string file = dir.write("post.bin", body);
    curl_result r = curl({"-H", "Expect:", "--data-binary", "@" + file,
                          origin_url(origin, "/first"), "--next", "-x", proxy_url, "-H",
                          "Expect:", "--data-binary", "second", origin_url(origin, "/second")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.body, body) << "the echoed body differs";
    EXPECT_EQ(read_file(dir.file("posts.log")),
              "/first " + std::to_string(body.size()) + "\n/second 6\n");
    EXPECT_EQ(stats().sessions, 1u) << "both requests came over one client connection";
    EXPECT_EQ(stats().connects, 1u) << "and went over one origin connection";
}

// A kept origin connection serves the next request only for the same host and port.
TEST_F(web_proxy_test, a_kept_connection_is_reused_only_for_the_same_host_and_port) {
    start_loopback_proxy();
    const uint16_t a = start_origin("keepalive");
    const uint16_t b = start_origin("keepalive");
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    struct row {
        std::vector<uint16_t> ports;
        uint64_t connects;
    } rows[] = {{{a, a}, 1}, {{a, b, a}, 3}};
    uint64_t connects_before = 0;
    for (const auto& r : rows) {
        std::vector<std::string> argv{"curl", "-sS", "-D", "-", "-o", "/dev/null", "-x", proxy_url};
        for (uint16_t p : r.ports)
            argv.push_back(origin_url(p, "/echo", "origin.test"));
        const test::child_result c = test::run_child(argv);
        ASSERT_EQ(c.exit_code, 0) << c.err;
        std::string seen, want;
        for (size_t at = 0; (at = c.out.find("X-Origin-Port: ", at)) != std::string::npos;) {
            at += 15;
            seen += c.out.substr(at, c.out.find('\r', at) - at) + " ";
        }
        for (uint16_t p : r.ports)
            want += std::to_string(p) + " ";
        EXPECT_EQ(seen, want) << "a request reached the wrong origin";
        ASSERT_TRUE(sessions_end());
        EXPECT_EQ(stats().connects - connects_before, r.connects) << want;
        connects_before = stats().connects;
    }
}

TEST_F(web_proxy_test, connect_tunnels_reach_a_tls_server_and_a_plain_one) {
    start_loopback_proxy();
    const uint16_t origin = start_origin();
    ASSERT_NE(origin, 0);
    dir.write("small.txt", "tunnelled\n");
    const std::string cert = dir.file("c.pem"), key = dir.file("k.pem");
    const test::child_result gen =
        test::run_child({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                         "/CN=localhost", "-days", "1", "-keyout", key, "-out", cert});
    ASSERT_EQ(gen.exit_code, 0) << gen.err;
    const uint16_t tls_port = test::closed_tcp_port();
    auto tls = std::make_unique<child_process>();
    ASSERT_TRUE(
        tls->start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(tls_port),
                    "-www", "-cert", cert, "-key", key, "-quiet"}));
    int tls_exit = 0;
    ASSERT_TRUE(test::wait_listening(tls_port, *tls, tls_exit)) << "s_server ended with " << tls_exit;
    servers.push_back(std::move(tls));

    curl_result https = curl({"-k", "https://127.0.0.1:" + std::to_string(tls_port) + "/"});
    EXPECT_EQ(https.exit_code, 0) << https.err;
    EXPECT_EQ(https.status, "200");
    EXPECT_EQ(https.tunnel, "200");
    EXPECT_NE(https.headers.find("HTTP/1.0 200 Connection established\r\nProxy-agent: Tervane\r\n"),
              std::string::npos)
        << https.headers;
    EXPECT_NE(https.body.find("s_server"), std::string::npos) << https.body;

    curl_result plain = curl({"-p", origin_url(origin, "/small.txt")});
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_EQ(plain.body, "tunnelled\n");
    ASSERT_TRUE(sessions_end());
}

TEST_F(web_proxy_test, asks_for_basic_credentials_before_anything_else) {
    web_proxy_options o;
    o.refuse_loopback = false;
    o.auth = {true, "alice", "s3cret"};
    start_proxy(o);
    const uint16_t origin = start_origin();
    ASSERT_NE(origin, 0);
    dir.write("small.txt", "for alice\n");
    struct row {
        std::vector<std::string> args;
        const char* status;
    } rows[] = {
        {{}, "407"},
        {{"--proxy-user", "alice:wrong"}, "407"},
        {{"--proxy-user", "bob:s3cret"}, "407"},
        {{"-p", "--proxy-user", "alice:wrong"}, "407"},
    };
    for (const auto& r : rows) {
        std::vector<std::string> args = r.args;
        args.push_back(origin_url(origin, "/small.txt"));
        curl_result c = curl(args);
        EXPECT_EQ(r.args.empty() || r.args[0] != "-p" ? c.status : c.tunnel, r.status) << c.err;
        EXPECT_NE(c.headers.find("Proxy-Authenticate: Basic realm=\"Tervane Proxy Login\""),
                  std::string::npos)
            << c.headers;
    }
    ASSERT_TRUE(sessions_end());
    EXPECT_EQ(stats().connects, 0u) << "a refused request reached for its target";
    curl_result ok = curl({"--proxy-user", "alice:s3cret", origin_url(origin, "/small.txt")});
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_EQ(ok.body, "for alice\n");
}

TEST_F(web_proxy_test, refusals_come_as_error_pages) {
    start_loopback_proxy();
    const uint16_t origin = start_origin();
    ASSERT_NE(origin, 0);
    const uint16_t closed = test::closed_tcp_port();
    struct row {
        const char* name;
        std::vector<std::string> args;
        const char* status;
        std::string expect; // in the page
        const char* code;
    } rows[] = {
        {"16 KiB of headers",
         {"-H", "X-Big: " + std::string(16400, 'b'), origin_url(origin, "/x")},
         "413",
         "<h2>Request entity is too large</h2>",
         "e=4130"},
        {"bad port",
         {"--request-target", "http://127.0.0.1:70000/", origin_url(origin, "/x")},
         "400",
         "<h2>Malformed HTTP request</h2>",
         "e=4000"},
        {"unknown host, escaped",
         {"--request-target", "http://no<b>&'x\".invalid/", origin_url(origin, "/x")},
         "504",
         "<h2>Server name <i>no&lt;b&gt;&amp;&#39;x&quot;.invalid</i> is invalid</h2>",
         "e=5040"},
        {"nothing listening",
         {origin_url(closed, "/x")},
         "504",
         "<h2>Failed to connect to <i>127.0.0.1</i></h2>",
         "e=5041"},
        {"not http",
         {"--request-target", "ftp://127.0.0.1/", origin_url(origin, "/x")},
         "501",
         "<h2>Only http:// and https:// protocols are supported</h2>",
         "e=5010"},
    };
    for (const auto& r : rows) {
        curl_result c = curl(r.args);
        EXPECT_EQ(c.status, r.status) << r.name << ": " << c.err;
        EXPECT_NE(c.body.find(r.expect), std::string::npos) << r.name << ": " << c.body;
        EXPECT_NE(c.body.find(r.code), std::string::npos) << r.name;
        EXPECT_NE(c.body.find("<i>Tervane Web Proxy at 127.0.0.1</i>\n</body>\n</html>\n"),
                  std::string::npos)
            << r.name << ": the page was cut short";
    }
    ASSERT_TRUE(sessions_end());
    EXPECT_EQ(stats().connects, 1u) << "only the closed port was tried";
}

TEST_F(web_proxy_test, targets_on_this_machine_are_refused) {
    start_proxy({});
    const uint16_t origin = start_origin();
    ASSERT_NE(origin, 0);
    // The resolver never gives 0.0.0.0 as an answer: that name counts as not found.
    const std::pair<const char*, const char*> rows[] = {
        {"127.0.0.1", "e=5041"}, {"127.1.2.3", "e=5041"}, {"0.0.0.0", "e=5040"}};
    for (const auto& [host, code] : rows) {
        curl_result c = curl({origin_url(origin, "/x", host)});
        EXPECT_EQ(c.status, "504") << host;
        EXPECT_NE(c.body.find(code), std::string::npos) << host << ": " << c.body;
    }
    ASSERT_TRUE(sessions_end());
    EXPECT_EQ(stats().connects, 0u);
}

// A look-up that takes long holds only its own request: other clients are served meanwhile.
TEST_F(web_proxy_test, a_slow_name_look_up_does_not_hold_the_loop) {
    {
        std::lock_guard l(g_slow.m);
        g_slow.entered = false;
        g_slow.release = false;
    }
    start_loopback_proxy();
    const uint16_t origin = start_origin();
    ASSERT_NE(origin, 0);
    dir.write("small.txt", "served\n");
    const std::string slow_body = dir.file("slow-body");
    child_process slow;
    ASSERT_TRUE(slow.start({"curl", "-sS", "-o", slow_body, "-x", proxy_url,
                            origin_url(origin, "/small.txt", "slow.test")}));
    {
        std::unique_lock l(g_slow.m);
        ASSERT_TRUE(g_slow.cv.wait_for(l, std::chrono::seconds(20), [] { return g_slow.entered; }));
    }
    curl_result fast = curl({origin_url(origin, "/small.txt", "origin.test")});
    EXPECT_EQ(fast.body, "served\n") << fast.err;
    int code = -1;
    EXPECT_FALSE(slow.ended(code)) << "the slow request finished before its look-up did";
    EXPECT_NE(g_slow.thread, loop_id) << "the look-up ran on the loop's thread";
    {
        std::lock_guard l(g_slow.m);
        g_slow.release = true;
    }
    g_slow.cv.notify_all();
    ASSERT_TRUE(slow.wait(30000, code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_file(slow_body), "served\n");
}

// A client that reads slowly stops the proxy reading from the origin, so the proxy holds at most
// a read's worth of the answer while the rest waits in the origin's socket. This client reads
// nothing until the proxy has paused (the slowest client there is, whatever the machine's speed or
// load), then the whole answer: reading again resumes the origin leg.
TEST_F(web_proxy_test, a_slow_client_pauses_the_origin_leg) {
    start_loopback_proxy();
    const uint16_t origin = start_origin();
    ASSERT_NE(origin, 0);
    const std::string big = pattern_bytes(16u << 20);
    dir.write("big.bin", big);
    unique_fd client = test::connect_nonblocking(proxy->port());
    test::fix_buffers(client.get(), 0, 64 << 10);
    ASSERT_TRUE(
        test::send_all(client.get(), "GET " + origin_url(origin, "/big.bin") + " HTTP/1.0\r\n\r\n"));
    while (stats().source_pauses == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LE(stats().max_pending, 16384u) << "the proxy buffered the answer before it paused";

    std::string got;
    for (;;) {
        test::wait_readable(client.get());
        char buf[65536];
        const ssize_t n = ::recv(client.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0)
            break;
        if (n < 0) {
            ASSERT_TRUE(errno == EAGAIN || errno == EINTR) << errno;
            continue;
        }
        got.append(buf, size_t(n));
    }
    const size_t head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << got.substr(0, 200);
    EXPECT_NE(got.substr(0, got.find("\r\n")).find(" 200 "), std::string::npos) << got.substr(0, 80);
    const std::string body = got.substr(head_end + 4);
    EXPECT_TRUE(body == big) << "got " << body.size() << " of " << big.size() << " bytes";
    const web_proxy_stats s = stats();
    EXPECT_GT(s.source_pauses, 0u);
    EXPECT_LE(s.max_pending, 16384u) << "the proxy buffered the answer";
    std::printf("slow client: %llu pauses, at most %zu bytes pending\n",
                static_cast<unsigned long long>(s.source_pauses), s.max_pending);
}

// The origin ends a close-delimited answer by closing: the client gets every byte, then the close.
TEST(web_proxy_relay, the_client_gets_the_whole_answer_then_the_close) {
    fdl_init();
    web_proxy_options o;
    o.refuse_loopback = false;
    web_proxy p(o);
    ASSERT_TRUE(p.start(0x7F000001, 0));
    uint16_t origin_port = 0;
    unique_fd listener = test::tcp_listener(origin_port);
    unique_fd client = test::connect_nonblocking(p.port());
    ASSERT_TRUE(test::run_until([&] { return p.session_count() == 1; }));
    ASSERT_TRUE(test::send_all(client.get(), "GET http://127.0.0.1:" + std::to_string(origin_port) +
                                                 "/a HTTP/1.0\r\nProxy-Connection: close\r\n\r\n"));
    unique_fd origin;
    ASSERT_TRUE(test::run_until([&] { return bool(origin = test::accept_one(listener.get())); }));
    std::string request;
    ASSERT_TRUE(test::run_until([&] {
        request += test::read_some(origin.get());
        return request.find("\r\n\r\n") != std::string::npos;
    }));
    EXPECT_EQ(request, "GET /a HTTP/1.0\r\n\r\n");

    // Small enough for the sockets' buffers, so the origin is done before the client reads.
    const std::string answer = "HTTP/1.0 200 OK\r\n\r\n" + pattern_bytes(48 * 1024);
    std::atomic<bool> sent{false};
    std::thread writer([&] {
        test::send_all(origin.get(), answer);
        origin.reset();
        sent = true;
    });
    const bool done = test::run_until([&] { return sent.load(); });
    writer.join();
    ASSERT_TRUE(done);
    std::string got;
    bool closed = false;
    ASSERT_TRUE(test::run_until([&] {
        if (test::readable_now(client.get())) {
            const std::string more = test::read_all_now(client.get());
            closed = more.empty();
            got += more;
        }
        return closed;
    })) << "the client was left waiting after the origin closed";
    EXPECT_TRUE(got == answer) << "got " << got.size() << " of " << answer.size() << " bytes";
    EXPECT_TRUE(test::run_until([&] { return p.session_count() == 0; }));
}

// Connections past the cap are closed as they come; an ended session makes room again.
TEST(web_proxy_limits, connections_past_the_cap_are_closed_at_once) {
    ASSERT_TRUE(test::ensure_fd_limit(4 * web_proxy_max_sessions));
    fdl_init();
    web_proxy p;
    ASSERT_TRUE(p.start(0x7F000001, 0));
    std::vector<unique_fd> clients;
    // As many sources as it takes, each within its own share.
    auto source = [](size_t i) { return uint32_t(0x7F000101 + i / web_proxy_max_per_source); };
    for (size_t i = 0; i < web_proxy_max_sessions; ++i)
        clients.push_back(test::connect_nonblocking_from(source(i), p.port()));
    ASSERT_TRUE(test::run_until([&] { return p.session_count() == web_proxy_max_sessions; }));
    unique_fd extra = test::connect_nonblocking_from(0x7F000201, p.port());
    ASSERT_TRUE(test::run_until([&] { return test::readable_now(extra.get()); }));
    EXPECT_EQ(test::read_some(extra.get()), "") << "the connection was closed, not served";
    EXPECT_EQ(p.session_count(), web_proxy_max_sessions);
    clients.pop_back();
    ASSERT_TRUE(test::run_until([&] { return p.session_count() == web_proxy_max_sessions - 1; }));
    clients.push_back(test::connect_nonblocking_from(0x7F000201, p.port()));
    ASSERT_TRUE(test::run_until([&] { return p.session_count() == web_proxy_max_sessions; }));
    EXPECT_EQ(p.stats().sessions, web_proxy_max_sessions + 1);
}

// Whether a connection from the source is served: a source that is not admitted, and one more
// connection than a source's share, are closed at once; other sources are still served.
TEST(web_proxy_limits, only_admitted_sources_within_their_share_are_served) {
    fdl_init();
    constexpr uint32_t member = 0x7F000002, other_member = 0x7F000003, stranger = 0x7F000009;
    web_proxy_options o;
    o.admit = [](uint32_t ip) { return ip == member || ip == other_member; };
    web_proxy p(o);
    ASSERT_TRUE(p.start(0x7F000001, 0));
    struct row {
        const char* what;
        uint32_t from;
        size_t connections; // made one after another
        size_t served;      // of them
    } rows[] = {
        {"a stranger", stranger, 1, 0},
        {"a member up to its share", member, web_proxy_max_per_source, web_proxy_max_per_source},
        {"the same member once more", member, 1, 0},
        {"another member", other_member, 1, 1},
    };
    std::vector<unique_fd> kept;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const size_t sessions = p.session_count();
        const uint64_t refused = p.stats().refused;
        std::vector<unique_fd> made;
        for (size_t i = 0; i < r.connections; ++i)
            made.push_back(test::connect_nonblocking_from(r.from, p.port()));
        ASSERT_TRUE(test::run_until([&] {
            return p.session_count() + p.stats().refused == sessions + refused + r.connections;
        }));
        EXPECT_EQ(p.session_count(), sessions + r.served);
        for (size_t i = r.served; i < made.size(); ++i) {
            ASSERT_TRUE(test::run_until([&] { return test::readable_now(made[i].get()); }));
            EXPECT_EQ(test::read_some(made[i].get()), "") << "closed, not served";
        }
        for (auto& f : made)
            kept.push_back(std::move(f));
    }
}

// With no descriptor left, a waiting connection keeps the listener readable: the proxy must not
// try again on every pass of the loop (a busy loop) but after a pause, and take the connection once
// it can.
TEST(web_proxy_limits, running_out_of_descriptors_pauses_accepting_instead_of_spinning) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' own checks open descriptors, so with none left they report errors of their
    // own; the plain build runs this test.
    GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
    test::forked_end end = test::run_forked([] {
        fdl_init();
        test::test_clock clk;
        web_proxy p;
        if (!p.start(0x7F000001, 0))
            return 10;
        unique_fd client = test::connect_nonblocking(p.port());
        std::vector<int> held;
        for (int fd; (fd = ::fcntl(client.get(), F_DUPFD_CLOEXEC, 0)) >= 0;)
            held.push_back(fd);
        test::run_rounds(50);
        if (p.stats().accept_failures != 1)
            return 11; // tried again on a pass before the pause ended
        clk.advance(web_proxy_accept_retry_ms);
        test::run_rounds(5);
        if (p.stats().accept_failures != 2)
            return 12; // never tried again after the pause
        for (int fd : held)
            ::close(fd);
        clk.advance(web_proxy_accept_retry_ms);
        if (!test::run_until([&] { return p.session_count() == 1; }))
            return 13;
        return 0;
    });
    EXPECT_EQ(end.signal, 0);
    EXPECT_EQ(end.exit_code, 0);
}

// A session in which nothing moves is closed once the idle time has passed since its last byte;
// one whose client keeps sending stays.
TEST(web_proxy_limits, idle_sessions_are_closed) {
    fdl_init();
    test::test_clock clk;
    web_proxy_options o;
    o.idle_ms = 60000;
    web_proxy p(o);
    ASSERT_TRUE(p.start(0x7F000001, 0));
    unique_fd quiet = test::connect_nonblocking(p.port());
    unique_fd talking = test::connect_nonblocking(p.port());
    ASSERT_TRUE(test::run_until([&] { return p.session_count() == 2; }));
    ASSERT_TRUE(test::send_all(talking.get(), "GET http://a.test/ HTTP/1.1\r\n"));
    for (int step = 0; step < 5; ++step) {
        clk.advance(20000);
        // The talking client sends one more header line at each step; the proxy reads it.
        ASSERT_TRUE(test::send_all(talking.get(), "X-Step: " + std::to_string(step) + "\r\n"));
        test::run_rounds(5);
        if (step < 2) {
            EXPECT_EQ(p.session_count(), 2u) << step;
        }
    }
    // 100 s: the quiet one went at 60 s, the talking one is still there.
    ASSERT_TRUE(test::run_until([&] { return test::readable_now(quiet.get()); }));
    EXPECT_EQ(test::read_some(quiet.get()), "");
    ASSERT_TRUE(test::run_until([&] { return p.session_count() == 1; }));
    EXPECT_EQ(p.stats().idle_closed, 1u);
    EXPECT_FALSE(test::readable_now(talking.get()));
}

// Every request writes its lines through a limit: a client that sends as many as it likes writes
// a handful a second.
TEST(web_proxy_limits, request_lines_are_limited) {
    fdl_init();
    test::test_clock clk;
    test::log_capture logs;
    web_proxy p;
    ASSERT_TRUE(p.start(0x7F000001, 0));
    constexpr size_t requests = 100;
    size_t answered = 0;
    for (size_t i = 0; i < requests; ++i) {
        unique_fd c = test::connect_nonblocking(p.port());
        ASSERT_TRUE(test::run_until([&] { return p.stats().sessions == i + 1; }));
        ASSERT_TRUE(test::send_all(c.get(), "GET gopher://a.test/ HTTP/1.0\r\n\r\n"));
        std::string got;
        ASSERT_TRUE(test::run_until([&] {
            got += test::read_some(c.get());
            return got.find("</html>") != std::string::npos;
        }));
        answered += got.rfind("HTTP/1.0 501 ", 0) == 0;
    }
    EXPECT_EQ(answered, requests);
    const test::line_count c = logs.count("wpx: answered 501, code 5010");
    EXPECT_GE(c.written, 1u);
    EXPECT_LE(c.written, 10u); // all within one second of the clock
}

// As the client runs it: the proxy on the virtual address, here an address inside a network
// namespace of the test's own, with the production settings (loopback targets refused).
TEST(web_proxy_netns, serves_on_an_address_of_its_own) {
    if (!test::running_as_root())
        GTEST_SKIP() << "needs root for a network namespace";
    if (test::find_program("curl").empty() || !std::filesystem::exists("/usr/bin/python3"))
        GTEST_SKIP() << "curl or python3 missing (scripts/deps installs them)";
    test::netns ns;
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(ns.ip({"addr", "add", "192.0.2.1/32", "dev", "lo"}));
    ASSERT_TRUE(ns.ip({"addr", "add", "192.0.2.2/32", "dev", "lo"}));
    const bool entered = ns.run_inside([&] {
        struct inside : web_proxy_test {
            void TestBody() override {}
        } t;
        t.dir.write("page.html", "<p>from the far side</p>\n");
        t.start_proxy({}, 0xC0000201, 8080);
        if (::testing::Test::HasFatalFailure())
            return;
        const uint16_t origin = t.start_origin("close", "192.0.2.2");
        ASSERT_NE(origin, 0);
        curl_result c = t.curl({origin_url(origin, "/page.html", "192.0.2.2")});
        EXPECT_EQ(c.exit_code, 0) << c.err;
        EXPECT_EQ(c.body, "<p>from the far side</p>\n");
        curl_result local = t.curl({origin_url(origin, "/page.html", "127.0.0.1")});
        EXPECT_EQ(local.status, "504");
        EXPECT_NE(local.body.find("<i>Tervane Web Proxy at 192.0.2.1</i>"), std::string::npos);
        EXPECT_TRUE(t.sessions_end());
        t.TearDown();
    });
    EXPECT_TRUE(entered);
}

} // namespace
} // namespace tv
