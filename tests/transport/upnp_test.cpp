// The UPnP client against a scripted gateway on loopback (SSDP over a real UDP socket, description
// and SOAP over real TCP), with the timeouts driven by a test clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/fdl.h"
#include "tests/engine/log_capture.h"
#include "tests/support/child_process.h"
#include "tests/support/run_loop.h"
#include "tests/support/sockets.h"
#include "tests/support/tcp_extra.h"
#include "tests/support/test_clock.h"
#include "tests/support/udp_probe.h"
#include "tests/support/upnp_gateway.h"
#include "transport/upnp.h"

namespace tv {
namespace {

using test::fake_gateway;
using test::hang_up;
using test::http_ok;
using test::run_until;
using test::silent;
using test::upnp_description_xml;

constexpr uint32_t loopback = 0x7f000001;
// Keeps every code it is given instead of just the last, so comparing codes with a one-element
// vector also catches a request that was ended twice. The client is handed a pointer to this
// object, so a request still waiting has to be cancelled, or the client terminated, before the
// object goes out of scope.
struct recording_req : upnp_req {
    std::vector<int> codes;
    recording_req(bool is_add, uint16_t port, bool is_tcp = false) {
        add = is_add;
        ext_port = port;
        int_port = port;
        int_addr = loopback;
        tcp = is_tcp;
    }
    void on_done(int code) override { codes.push_back(code); }
};

// Joins a scripted gateway and a client that searches for it on loopback. The gateway is not
// started here: each test first changes the replies it needs and then calls gw.start(). gw is
// declared before u, so the client is destroyed first.
struct upnp_fx : ::testing::Test {
    fake_gateway gw;
    upnp u;
    void SetUp() override {
        fdl_init();
        ASSERT_TRUE(gw.ok());
        gw.ssdp_replies = {gw.answer(gw.location())};
        u.set_search_target(loopback, gw.ssdp_port());
    }
    // Several tests have already called term by the time this runs, so term must accept being
    // called on a client that is closed.
    void TearDown() override {
        gw.stop();
        u.term(0);
    }
    // Returns as soon as the first code arrives, or false if the loop gives up before that. It
    // does not look at the value, so callers compare codes themselves.
    bool wait_done(const recording_req& r) {
        return run_until([&] { return !r.codes.empty(); });
    }
    // Returns a copy made under the gateway's lock. The lock is released on return, so callers can
    // compare the result, or poll it from run_until, without holding the gateway up.
    std::vector<std::string> actions() {
        auto g = gw.lock();
        return gw.actions;
    }
    std::vector<std::string> requests() {
        auto g = gw.lock();
        return gw.requests;
    }
};

TEST_F(upnp_fx, maps_a_port_and_clears_it) {
    gw.start();
    test::temp_dir dir;
    u.set_trace_file(dir.file("upnp.log"));
    ASSERT_TRUE(u.init(loopback));
    recording_req add(true, 40001);
    u.submit(&add);
    ASSERT_TRUE(wait_done(add));
    EXPECT_EQ(add.codes, std::vector<int>{upnp_ok});
    EXPECT_EQ(u.state(), upnp::ready);
    EXPECT_EQ(u.device_ip(), loopback);
    EXPECT_EQ(u.device_port(), gw.http_port());
    EXPECT_EQ(u.control_path(), "/ctl/IPConn");
    // A mapping is keyed by the TCP flag and the external port, so {false, 40001} is UDP 40001.
    EXPECT_EQ(u.mappings().count({false, 40001}), 1u);
    {
        auto g = gw.lock();
        ASSERT_EQ(gw.searches.size(), 1u);
        EXPECT_EQ(gw.searches[0], "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
                                  "MAN: \"ssdp:discover\"\r\nMX: 1\r\n"
                                  "ST: urn:schemas-upnp-org:service:WANIPConnection:1\r\n\r\n");
        // The five lines take 21, 28, 22 and 7 bytes, then 54 for the ST line with the blank line
        // that ends the header: 132 in total.
        EXPECT_EQ(gw.searches[0].size(), 132u);
        // The first request fetches the description and the second is the SOAP call to the control
        // path found in it.
        ASSERT_EQ(gw.requests.size(), 2u);
        const std::string host = "127.0.0.1:" + std::to_string(gw.http_port());
        // Three line ends follow the host: one closes the Host line, one ends the header and one
        // more is sent after it. The comparison is exact, so dropping the extra one fails the
        // test.
        EXPECT_EQ(gw.requests[0], "GET /rootDesc.xml HTTP/1.1\r\nHost: " + host + "\r\n\r\n\r\n");
        // The runs of spaces inside the Envelope tag and the line break before Body are part of
        // the expected bytes. The Content-Length below is computed from this string, so the two
        // cannot drift apart.
        const std::string body =
            "<s:Envelope    xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"    "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n<s:Body>"
            "<m:AddPortMapping xmlns:m=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
            "<NewRemoteHost></NewRemoteHost><NewExternalPort>40001</NewExternalPort>"
            "<NewProtocol>UDP</NewProtocol><NewInternalClient>127.0.0.1</NewInternalClient>"
            "<NewInternalPort>40001</NewInternalPort><NewEnabled>1</NewEnabled>"
            "<NewPortMappingDescription>Tervane</NewPortMappingDescription>"
            "<NewLeaseDuration>0</NewLeaseDuration></m:AddPortMapping></s:Body></s:Envelope>";
        EXPECT_EQ(gw.requests[1],
                  "POST /ctl/IPConn HTTP/1.0\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
                  "User-Agent: Mozilla/4.0 (compatible; UPnP/1.0; Windows 9x)\r\nHost: " +
                      host + "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: Keep-Alive\r\nPragma: no-cache\r\nSOAPAction: "
                      "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"\r\n\r\n" +
                      body);
    }
    // A second request goes out at once: the device is known.
    recording_req tcp(true, 40002, true);
    u.submit(&tcp);
    ASSERT_TRUE(wait_done(tcp));
    EXPECT_EQ(tcp.codes, std::vector<int>{upnp_ok});

    // clear() empties the mapping table at once, while the delete requests are still to be
    // exchanged as the loop runs. That is why mappings() is checked immediately but the gateway's
    // actions and sent() are waited for.
    u.clear();
    EXPECT_TRUE(u.mappings().empty());
    ASSERT_TRUE(run_until([&] { return actions().size() == 4; }));
    EXPECT_EQ(actions(), (std::vector<std::string>{"add UDP 40001", "add TCP 40002",
                                                   "del UDP 40001", "del TCP 40002"}))
        << "deletes go UDP first";
    EXPECT_TRUE(run_until([&] { return u.sent() == 0; }));

    // The trace: every line after a "DD HH:MM:SS   " stamp.
    const std::string trace = dir.read("upnp.log");
    EXPECT_NE(trace.find("   upnp::init(127.0.0.1)\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("   device at 127.0.0.1:" + std::to_string(gw.http_port()) +
                         ", schema /rootDesc.xml, ttl 120\n"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("   control url [/ctl/IPConn]\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("   clearing UDP/40001\n"), std::string::npos) << trace;
    // The stamp is checked by position, since its digits change from run to run. "DD HH:MM:SS"
    // fills offsets 0 to 10, with a space at 2 and colons at 5 and 8. The three spaces after it
    // fill offsets 11 to 13, hence the minimum length of 14.
    const size_t first_nl = trace.find('\n');
    ASSERT_NE(first_nl, std::string::npos);
    const std::string first = trace.substr(0, first_nl);
    ASSERT_GE(first.size(), 14u);
    EXPECT_EQ(first[2], ' ');
    EXPECT_EQ(first[5], ':');
    EXPECT_EQ(first[8], ':');
    EXPECT_EQ(first.substr(11, 3), "   ");
}

TEST_F(upnp_fx, term_deletes_the_mappings_and_waits_for_the_answers) {
    gw.start();
    ASSERT_TRUE(u.init(loopback));
    // TCP is submitted before UDP so that the expected deletes, UDP 400 and then TCP 500, differ
    // from the order in which the mappings were added.
    recording_req a(true, 500, true), b(true, 400);
    u.submit(&a);
    u.submit(&b);
    ASSERT_TRUE(run_until([&] { return !a.codes.empty() && !b.codes.empty(); }));
    // The actions are compared right after this returns, with no further turn of the loop, so term
    // itself has to run the exchanges until both deletes have reached the gateway.
    u.term(5000);
    EXPECT_EQ(actions(), (std::vector<std::string>{"add TCP 500", "add UDP 400", "del UDP 400",
                                                   "del TCP 500"}));
    EXPECT_FALSE(u.is_open());
    EXPECT_EQ(u.state(), upnp::idle);
}

// How each answer of the device to a request ends it.
TEST_F(upnp_fx, request_result_codes) {
    // The row with 200 in its reason text makes sure that the status is taken from the code after
    // the HTTP version and not from a search for "200" anywhere in the line.
    struct row {
        const char* name;
        std::string reply;
        int code;
    } rows[] = {
        {"200", http_ok("<ok/>"), upnp_ok},
        {"500 UPnPError", http_ok("<UPnPError/>", "500 Internal Server Error"), upnp_refused},
        {"500 with 200 in the reason", http_ok("", "500 Error 200"), upnp_refused},
        {"closed without an answer", hang_up, upnp_http_failed},
        {"HTTP/1.1 without length", "HTTP/1.1 200 OK\r\n\r\n", upnp_http_failed},
    };
    std::string reply;
    // The description request gets a usable answer in every row, so only the answer to the control
    // request varies. reply is captured by reference and therefore changed under the gateway's
    // lock in the loop below.
    gw.respond = [&](const std::string& req) {
        if (req.rfind("GET ", 0) == 0)
            return http_ok(upnp_description_xml("/ctl/IPConn"));
        return reply;
    };
    gw.start();
    ASSERT_TRUE(u.init(loopback));
    uint16_t port = 41000;
    for (const auto& r : rows) {
        {
            auto g = gw.lock();
            reply = r.reply;
        }
        // Each row takes a new port, 41001 for the first and 41005 for the last. The mapping left
        // by the successful row therefore cannot be mistaken for one left by a failed row.
        recording_req req(true, ++port);
        u.submit(&req);
        ASSERT_TRUE(wait_done(req)) << r.name;
        EXPECT_EQ(req.codes, std::vector<int>{r.code}) << r.name;
        // Only an accepted add may enter the table. A mapping recorded after a failure would later
        // be deleted on the device although it was never made.
        EXPECT_EQ(u.mappings().count({false, port}), r.code == upnp_ok ? 1u : 0u) << r.name;
    }
}

TEST_F(upnp_fx, a_device_that_stops_listening_gives_connection_failures) {
    gw.start();
    ASSERT_TRUE(u.init(loopback));
    recording_req first(true, 42000);
    u.submit(&first);
    ASSERT_TRUE(wait_done(first));
    // The first request has already made the device known, so the second goes straight to a port
    // where nobody listens, without a new search.
    gw.stop_listening();
    recording_req second(true, 42001);
    u.submit(&second);
    ASSERT_TRUE(wait_done(second));
    ASSERT_EQ(second.codes.size(), 1u);
    // Either failure code will do here. What must hold is that the request ends, and ends once.
    EXPECT_TRUE(second.codes[0] == upnp_http_failed || second.codes[0] == upnp_no_connection)
        << second.codes[0];
}

TEST_F(upnp_fx, timeouts_on_the_clock) {
    test::test_clock clock;
    // The device accepts the request and never answers: -7 after 6 s, the record stays sent.
    gw.respond = [&](const std::string& req) {
        return req.rfind("GET ", 0) == 0 ? http_ok(upnp_description_xml("/c")) : silent;
    };
    gw.start();
    ASSERT_TRUE(u.init(loopback));
    recording_req r(true, 43000);
    u.submit(&r);
    // The clock may move only after the gateway has seen both the description request and the
    // control request. Advancing earlier could run out the description's time instead of the one
    // under test.
    ASSERT_TRUE(run_until([&] { return requests().size() == 2; }));
    test::run_rounds(3);
    // The limit is exclusive: at exactly upnp_request_ms the request is still alive, and one more
    // millisecond ends it. A comparison changed from "greater" to "greater or equal" fails the
    // check two lines down.
    clock.advance(upnp_request_ms);
    test::run_rounds(3);
    EXPECT_TRUE(r.codes.empty()) << "not before 6000 ms";
    clock.advance(1);
    ASSERT_TRUE(wait_done(r));
    EXPECT_EQ(r.codes, std::vector<int>{upnp_timed_out});
    EXPECT_EQ(u.sent(), 1u) << "the exchange goes on without its caller";
}

TEST_F(upnp_fx, no_gateway_ends_waiting_requests_after_the_search_time) {
    test::test_clock clock;
    gw.ssdp_replies.clear();
    gw.start();
    ASSERT_TRUE(u.init(loopback));
    recording_req r(true, 44000);
    u.submit(&r);
    // Waits until the search has really reached the gateway, so that the search is under way
    // before the clock is moved.
    ASSERT_TRUE(run_until([&] {
        auto g = gw.lock();
        return !gw.searches.empty();
    }));
    clock.advance(upnp_search_ms);
    test::run_rounds(3);
    EXPECT_TRUE(r.codes.empty());
    EXPECT_EQ(u.state(), upnp::searching);
    clock.advance(1);
    ASSERT_TRUE(wait_done(r));
    // A search that found nobody ends with the same code as a refusal by a device. The state tells
    // them apart: idle here, ready after a refusal.
    EXPECT_EQ(r.codes, std::vector<int>{upnp_refused});
    EXPECT_EQ(u.state(), upnp::idle);
    // The next submission searches again.
    recording_req again(true, 44001);
    u.submit(&again);
    // Checked without running the loop: submit itself takes an idle client back to searching.
    EXPECT_EQ(u.state(), upnp::searching);
    ASSERT_TRUE(run_until([&] {
        auto g = gw.lock();
        return gw.searches.size() == 2;
    }));
    u.term(0); // before the request object goes
}

// Anyone on the network may answer the search: an answer whose description lies on another host
// is dropped, and the search goes on as if it had not come.
TEST_F(upnp_fx, a_search_answer_naming_another_host_is_dropped) {
    test::test_clock clock;
    test::log_capture logs;
    gw.ssdp_replies = {gw.answer(gw.location("127.0.0.2"))};
    gw.answer_from_location = false; // the answer comes from 127.0.0.1
    gw.start();
    ASSERT_TRUE(u.init(loopback));
    recording_req r(true, 44100);
    u.submit(&r);
    ASSERT_TRUE(
        run_until([&] { return logs.count("names 127.0.0.2, dropped").written == 1; }));
    // Dropping the answer must neither end the search nor the request. Both go on until the
    // ordinary search time is over.
    EXPECT_EQ(u.state(), upnp::searching);
    EXPECT_TRUE(r.codes.empty());
    clock.advance(upnp_search_ms + 1);
    ASSERT_TRUE(wait_done(r));
    EXPECT_EQ(r.codes, std::vector<int>{upnp_refused});
    EXPECT_TRUE(requests().empty()); // no description was asked for anywhere
}

TEST_F(upnp_fx, a_description_that_never_comes_times_out) {
    test::test_clock clock;
    gw.respond = [](const std::string&) { return silent; };
    gw.start();
    ASSERT_TRUE(u.init(loopback));
    recording_req r(true, 45000);
    u.submit(&r);
    ASSERT_TRUE(run_until([&] { return requests().size() == 1; }));
    // The request under test has not been sent yet at this point; it waits for the description.
    // When the description times out it therefore ends with upnp_refused, not with the
    // upnp_timed_out that an unanswered control request gives.
    EXPECT_EQ(u.state(), upnp::describing);
    clock.advance(upnp_request_ms + 1);
    ASSERT_TRUE(wait_done(r));
    EXPECT_EQ(r.codes, std::vector<int>{upnp_refused});
    EXPECT_EQ(u.state(), upnp::idle);
}

// Descriptions the client cannot use end the waiting requests with -2.
TEST_F(upnp_fx, unusable_descriptions) {
    // Each reply has one defect. The control URL with a line break matters because the path is
    // written into the POST request line, where the text after the break would become a header of
    // its own.
    struct row {
        const char* name;
        std::string reply;
    } rows[] = {
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n<a/>\n\r\n0\r\n\r\n"},
        {"404", http_ok("", "404 Not Found")},
        {"only WANIPConnection:2",
         http_ok("<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:2"
                 "</serviceType><controlURL>/c</controlURL></service>")},
        {"no control URL", http_ok("<service><serviceType>urn:schemas-upnp-org:service:"
                                   "WANIPConnection:1</serviceType></service>")},
        {"a control URL with a line break", http_ok(upnp_description_xml("/c\r\nX-Injected: 1"))},
        {"a host name as URLBase",
         http_ok(upnp_description_xml("/c", "<URLBase>http://gw.lan/</URLBase>"))},
        // The control requests would go wherever the base points: another loopback service of
        // the machine, or a host elsewhere.
        {"a URLBase on another address of this machine",
         http_ok(upnp_description_xml("/c", "<URLBase>http://127.0.0.2:1/</URLBase>"))},
        {"a URLBase on another host",
         http_ok(upnp_description_xml("/c", "<URLBase>http://192.0.2.7:4444/</URLBase>"))},
    };
    gw.start();
    for (const auto& r : rows) {
        {
            auto g = gw.lock();
            gw.desc_reply = r.reply;
        }
        // Every row starts from a fresh init, and the term at the end of the loop is what allows
        // the next one, since init on an open client is refused.
        ASSERT_TRUE(u.init(loopback)) << r.name;
        recording_req req(true, 46000);
        u.submit(&req);
        ASSERT_TRUE(wait_done(req)) << r.name;
        EXPECT_EQ(req.codes, std::vector<int>{upnp_refused}) << r.name;
        EXPECT_EQ(u.state(), upnp::idle) << r.name;
        u.term(0);
    }
    // No row may get as far as a control request, neither on this gateway nor at the address a
    // URLBase names.
    EXPECT_TRUE(actions().empty());
}

TEST(upnp_parse, descriptions) {
    struct row {
        const char* name;
        std::string body;
        bool ok;
        bool base;
        uint32_t ip;
        uint16_t port;
        const char* control;
    } rows[] = {
        {"plain", upnp_description_xml("/ctl/IPConn"), true, false, 0, 0, "/ctl/IPConn"},
        {"absolute control URL: its path only", upnp_description_xml("http://10.9.9.9:1234/ctl/x"),
         true, false, 0, 0, "/ctl/x"},
        {"URLBase replaces the address",
         upnp_description_xml("/c", "<URLBase>http://192.0.2.7:4444/</URLBase>"), true, true,
         0xC0000207, 4444, "/c"},
        {"tags in any case",
         "<SERVICE><SERVICETYPE>URN:SCHEMAS-UPNP-ORG:SERVICE:WANIPCONNECTION:1</SERVICETYPE>"
         "<CONTROLURL> /upper </CONTROLURL></SERVICE>",
         true, false, 0, 0, "/upper"},
        {"the first matching section wins",
         "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
         "<controlURL>/one</controlURL></service><service><serviceType>urn:schemas-upnp-org:"
         "service:WANIPConnection:1</serviceType><controlURL>/two</controlURL></service>",
         true, false, 0, 0, "/one"},
        {"unclosed service", "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1",
         false, false, 0, 0, ""},
        {"empty", "", false, false, 0, 0, ""},
    };
    for (const auto& r : rows) {
        upnp_description d;
        const char* why = "";
        ASSERT_EQ(parse_upnp_description(r.body, d, why), r.ok) << r.name << why;
        // After a failed parse the contents of d are not checked, so callers should not count on
        // them.
        if (!r.ok)
            continue;
        EXPECT_EQ(d.has_base, r.base) << r.name;
        EXPECT_EQ(d.base_ip, r.ip) << r.name;
        EXPECT_EQ(d.base_port, r.port) << r.name;
        EXPECT_EQ(d.control, r.control) << r.name;
    }
}

TEST(upnp_parse, search_answers_and_max_age) {
    // A missing or unreadable age, a negative one included, falls back to 60 seconds, while an
    // explicit 0 is kept. Large values are cut to 86400, one day: 86401 loses a second, and a
    // number too big for 32 bits is capped instead of wrapping round.
    struct age {
        const char* cc;
        uint32_t ttl;
    } ages[] = {
        {"max-age=1800", 1800},
        {"MAX-AGE = 30", 30},
        {"no-cache", 60},
        {"max-age", 60},
        {"max-age=-5", 60},
        {"max-age=x", 60},
        {"max-age=0", 0},
        {"max-age=99999999999999", 86400},
        {"public, max-age=86401", 86400},
    };
    for (const auto& a : ages)
        EXPECT_EQ(ssdp_max_age(a.cc), a.ttl) << a.cc;

    // The failing rows are a status other than 200, no Location, a host name instead of an
    // address, a URL without a path, a space in the path, and a header that lacks its closing
    // blank line. The passing rows show that header names match in any case and that the port may
    // be left out.
    struct row {
        const char* text;
        bool ok;
        uint32_t ttl;
    } rows[] = {
        {"HTTP/1.1 200 OK\r\nLocation: http://192.0.2.1:5555/rootDesc.xml\r\n\r\n", true, 60},
        {"HTTP/1.1 200 OK\r\ncache-control: max-age=1800\r\nLOCATION: "
         "http://192.0.2.1/d.xml\r\n\r\n",
         true, 1800},
        {"HTTP/1.1 404 Not Found\r\nLocation: http://192.0.2.1/d.xml\r\n\r\n", false, 0},
        {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", false, 0},
        {"HTTP/1.1 200 OK\r\nLocation: http://gw.lan/d.xml\r\n\r\n", false, 0},
        {"HTTP/1.1 200 OK\r\nLocation: http://192.0.2.1\r\n\r\n", false, 0},
        {"HTTP/1.1 200 OK\r\nLocation: http://192.0.2.1/a b\r\n\r\n", false, 0},
        {"HTTP/1.1 200 OK\r\nLocation: http://192.0.2.1/d.xml\r\n", false, 0},
    };
    for (const auto& r : rows) {
        ssdp_answer a;
        const char* why = "";
        ASSERT_EQ(parse_ssdp_answer(r.text, a, why), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(a.ttl_s, r.ttl) << r.text;
        }
    }
}

TEST_F(upnp_fx, the_first_gateway_is_kept_while_its_time_to_live_lasts) {
    test::test_clock clock;
    // Two answers to one search: the second device (127.0.0.2) is not taken.
    gw.ssdp_replies = {gw.answer(gw.location(), "max-age=120"),
                       gw.answer(gw.location("127.0.0.2"))};
    gw.start();
    ASSERT_TRUE(u.init(loopback));
    recording_req r(true, 47000);
    u.submit(&r);
    ASSERT_TRUE(wait_done(r));
    EXPECT_EQ(r.codes, std::vector<int>{upnp_ok});
    EXPECT_EQ(u.device_ip(), loopback);
    // Closing the client does not make it forget the gateway it chose: the rest of the test
    // depends on that choice surviving term and the next init.
    u.term(2000);

    // Later only the other device answers: ignored while the first one's 120 s last ...
    {
        auto g = gw.lock();
        gw.ssdp_replies = {gw.answer(gw.location("127.0.0.2"))};
    }
    ASSERT_TRUE(u.init(loopback));
    recording_req r2(true, 47001);
    u.submit(&r2);
    ASSERT_TRUE(run_until([&] {
        auto g = gw.lock();
        return gw.searches.size() == 2;
    }));
    // The second search has arrived, but its answer may still be on the way. A few rounds let the
    // client read it, so that staying in searching means the answer was ignored and not merely
    // late.
    test::run_rounds(5);
    EXPECT_EQ(u.state(), upnp::searching);
    clock.advance(upnp_search_ms + 1);
    ASSERT_TRUE(wait_done(r2));
    EXPECT_EQ(r2.codes, std::vector<int>{upnp_refused});
    u.term(0);

    // ... and taken once they are over.
    clock.advance(120 * 1000);
    // The clock has now moved by the search time plus 1 ms plus 120 s since the first gateway
    // answered, so its lifetime is certainly over.
    ASSERT_TRUE(u.init(loopback));
    recording_req r3(true, 47002);
    u.submit(&r3);
    // Leaving the searching state is enough, because only the choice of device is checked. r3 may
    // still be unfinished, and term is called before it goes out of scope.
    ASSERT_TRUE(run_until([&] { return u.state() != upnp::searching; }));
    EXPECT_EQ(u.device_ip(), 0x7f000002u);
    u.term(0);
}

TEST_F(upnp_fx, a_second_submission_of_the_same_request_replaces_the_first) {
    gw.ssdp_replies.clear(); // nothing answers: both submissions wait
    gw.start();
    ASSERT_TRUE(u.init(loopback));
    recording_req r(true, 48000);
    u.submit(&r);
    // The same object is changed and submitted again. The client must recognise the pointer and
    // keep a single entry, or the cancel below would leave one behind that points at a dead
    // object.
    r.ext_port = 48001;
    u.submit(&r);
    EXPECT_EQ(u.waiting(), 1u);
    u.cancel(&r);
    EXPECT_EQ(u.waiting(), 0u);
    // cancel removes the request silently: on_done is not called.
    EXPECT_TRUE(r.codes.empty());
}

TEST_F(upnp_fx, search_answers_are_drained_outside_the_search) {
    // An oversized answer is dropped; a good one after it is still taken.
    const std::string big = gw.answer(gw.location()) + std::string(600, ' ');
    gw.ssdp_replies = {big, gw.answer(gw.location())};
    gw.start();
    ASSERT_TRUE(u.init(loopback));
    recording_req r(true, 49000);
    u.submit(&r);
    ASSERT_TRUE(wait_done(r));
    EXPECT_EQ(r.codes, std::vector<int>{upnp_ok});
    ASSERT_EQ(u.state(), upnp::ready);
    // Stray datagrams to the search socket in the ready state are read and dropped, so the socket
    // does not stay readable (a level-triggered loop would spin on it).
    unique_fd sender = test::udp_socket();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(test::udp_send_local(sender.get(), u.search_port(),
                                         gw.answer(gw.location("127.0.0.3"))));
    ASSERT_TRUE(run_until([&] { return !test::readable_now(u.search_socket()); }));
    EXPECT_EQ(u.device_ip(), loopback);
    EXPECT_EQ(u.state(), upnp::ready);
}

// The gateway is never started: init succeeds without one, as the search only begins with a
// submission. The refused second call must leave the client open, and after term it can be opened
// again.
TEST_F(upnp_fx, init_twice_is_refused) {
    ASSERT_TRUE(u.init(loopback));
    EXPECT_FALSE(u.init(loopback));
    u.term(0);
    EXPECT_TRUE(u.init(loopback));
}

} // namespace
} // namespace tv
