// System proxy discovery: the readers of each source, the order of the sources with fixtures in
// temporary folders, bad input, and the discovery thread's reports on loop 0.
#include <gtest/gtest.h>

#include <atomic>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "foundation/log.h"
#include "tests/support/child_process.h"
#include "tests/support/run_loop.h"
#include "transport/proxy_discovery.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using test::run_until;

const std::string target = "ssl-07.example.net";

// Expected outcome: empty host = no proxy.
struct want {
    std::string host;
    uint16_t port = 0;
    proxy_kind kind = proxy_kind::http;
};

void expect_result(const std::optional<proxy_result>& got, const want& w, const std::string& name) {
    if (w.host.empty()) {
        EXPECT_FALSE(got && got->found()) << name << ": got " << got->host << ":" << got->port;
        return;
    }
    ASSERT_TRUE(got && got->found()) << name;
    EXPECT_EQ(got->host, w.host) << name;
    EXPECT_EQ(got->port, w.port) << name;
    EXPECT_EQ(got->kind, w.kind) << name;
}

std::string user_pref(const std::string& key, const std::string& value) {
    return "user_pref(\"" + key + "\", " + value + ");\n";
}

std::string manual_prefs(const std::string& http, int http_port, const std::string& ssl,
                         int ssl_port, int type = 1) {
    return "// Mozilla User Preferences\n" + user_pref("browser.startup.page", "3") +
           user_pref("network.proxy.http", "\"" + http + "\"") +
           user_pref("network.proxy.http_port", std::to_string(http_port)) +
           user_pref("network.proxy.ssl", "\"" + ssl + "\"") +
           user_pref("network.proxy.ssl_port", std::to_string(ssl_port)) +
           user_pref("network.proxy.type", std::to_string(type));
}

TEST(proxy_prefs, selection_table) {
    const std::string long_line =
        "user_pref(\"network.proxy.ssl\"," + std::string(300, ' ') +
        "\"long.example\");\nuser_pref(\"network.proxy.ssl_port\", 443);\n" +
        user_pref("network.proxy.type", "1");
    struct row {
        std::string name, prefs;
        want w;
    };
    const row rows[] = {
        {"ssl and http both set: ssl wins",
         manual_prefs("h.example", 3128, "s.example", 8443),
         {"s.example", 8443, proxy_kind::https}},
        {"ssl port 0: http",
         manual_prefs("h.example", 3128, "s.example", 0),
         {"h.example", 3128, proxy_kind::http}},
        {"ssl host empty: http",
         manual_prefs("h.example", 3128, "", 8443),
         {"h.example", 3128, proxy_kind::http}},
        {"both ports 0", manual_prefs("h.example", 0, "s.example", 0), {}},
        {"type 0 (direct)", manual_prefs("h.example", 3128, "s.example", 8443, 0), {}},
        {"type 5 (use system settings)", manual_prefs("h.example", 3128, "s.example", 8443, 5), {}},
        {"type missing",
         user_pref("network.proxy.http", "\"h.example\"") +
             user_pref("network.proxy.http_port", "3128"),
         {}},
        {"port 65536", manual_prefs("h.example", 65536, "", 0), {}},
        {"negative port", manual_prefs("h.example", -3128, "", 0), {}},
        {"port beyond int",
         user_pref("network.proxy.type", "1") + user_pref("network.proxy.http", "\"h.example\"") +
             user_pref("network.proxy.http_port", "4294970424"),
         {}},
        {"port not a number",
         user_pref("network.proxy.type", "1") + user_pref("network.proxy.http", "\"h.example\"") +
             user_pref("network.proxy.http_port", "\"3128\""),
         {}},
        {"host with a blank", manual_prefs("h example", 3128, "", 0), {}},
        {"CRLF line ends",
         "user_pref(\"network.proxy.type\", 1);\r\n"
         "user_pref(\"network.proxy.http\", \"h.example\");\r\n"
         "user_pref(\"network.proxy.http_port\", 3128);\r\n",
         {"h.example", 3128, proxy_kind::http}},
        {"a line longer than 255 characters is read whole",
         long_line,
         {"long.example", 443, proxy_kind::https}},
        {"empty file", "", {}},
    };
    for (const row& r : rows)
        expect_result(select_firefox_proxy(parse_prefs_js(r.prefs)), r.w, r.name);
}

TEST(proxy_prefs, random_bytes_give_no_proxy) {
    std::mt19937 gen(12345);
    for (int i = 0; i < 200; ++i) {
        std::string junk(size_t(gen() % 4096), '\0');
        for (char& c : junk)
            c = char(gen());
        // Some rows carry the keys themselves amid the junk.
        if (i % 2)
            junk.insert(junk.size() / 2, "\"network.proxy.type\", 1\n\"network.proxy.http\",");
        auto got = select_firefox_proxy(parse_prefs_js(junk));
        if (got) {
            EXPECT_TRUE(proxy_host_valid(got->host));
            EXPECT_NE(got->port, 0);
        }
    }
}

TEST(profiles_ini, choice_table) {
    struct row {
        std::string name, ini;
        std::optional<firefox_profile> w;
    };
    const row rows[] = {
        {"first profile, relative",
         "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default\nIsRelative=1\n"
         "Path=abc.default\n\n[Profile1]\nName=other\nIsRelative=1\nPath=xyz.other\n",
         firefox_profile{"abc.default", true}},
        {"absolute path", "[Profile0]\nName=p\nIsRelative=0\nPath=/srv/ff/p\n",
         firefox_profile{"/srv/ff/p", false}},
        {"the install section's default wins",
         "[Profile1]\nIsRelative=1\nPath=old.default\nDefault=1\n\n[Profile0]\nIsRelative=1\n"
         "Path=new.default-release\n\n[Install4F96D1932A9F858E]\nDefault=new.default-release\n"
         "Locked=1\n",
         firefox_profile{"new.default-release", true}},
        {"Default=1 wins over the first",
         "[Profile0]\nIsRelative=1\nPath=first\n\n[Profile1]\nIsRelative=1\nPath=chosen\nDefault="
         "1\n",
         firefox_profile{"chosen", true}},
        {"an install default naming no profile is passed over",
         "[Install1]\nDefault=gone\n\n[Profile0]\nIsRelative=1\nPath=first\n",
         firefox_profile{"first", true}},
        {"CRLF and blanks around keys", "[Profile0]\r\nIsRelative = 1\r\nPath = with.crlf\r\n",
         firefox_profile{"with.crlf", true}},
        {"no profile section", "[General]\nPath=not.a.profile\n", std::nullopt},
        {"empty path", "[Profile0]\nIsRelative=1\nPath=\n", std::nullopt},
        {"keys before any section", "Path=orphan\n", std::nullopt},
        {"empty file", "", std::nullopt},
    };
    for (const row& r : rows) {
        auto got = parse_profiles_ini(r.ini);
        ASSERT_EQ(got.has_value(), r.w.has_value()) << r.name;
        if (got) {
            EXPECT_EQ(got->path, r.w->path) << r.name;
            EXPECT_EQ(got->relative, r.w->relative) << r.name;
        }
    }
}

TEST(proxy_url, table) {
    struct row {
        std::string value;
        std::string host; // empty: refused
        uint16_t port;
    };
    const row rows[] = {
        {"proxy.example:3128", "proxy.example", 3128},
        {"http://proxy.example:3128/", "proxy.example", 3128},
        {"HTTP://user:secret@proxy.example:8080", "proxy.example", 8080},
        {"http://us@r:p@ss@10.0.0.1:80/path?q#f", "10.0.0.1", 80},
        {"  proxy.example:3128\n", "proxy.example", 3128},
        {"proxy.example:65535", "proxy.example", 65535},
        {"https://proxy.example:443", "", 0},
        {"socks5://proxy.example:1080", "", 0},
        {"proxy.example", "", 0},
        {"http://proxy.example/", "", 0},
        {"proxy.example:", "", 0},
        {"proxy.example:0", "", 0},
        {"proxy.example:65536", "", 0},
        {"proxy.example:99999999999999999999", "", 0},
        {"proxy.example:+80", "", 0},
        {"proxy.example:80x", "", 0},
        {"proxy.example: 80", "", 0},
        {"[::1]:3128", "", 0},
        {":3128", "", 0},
        {"pro xy:3128", "", 0},
        {"", "", 0},
        {"   ", "", 0},
        {std::string("a\0b:80", 6), "", 0},
    };
    for (const row& r : rows) {
        std::string host = "stale";
        uint16_t port = 7;
        const char* why = nullptr;
        bool ok = parse_proxy_url(r.value, host, port, why);
        ASSERT_NE(why, nullptr) << r.value;
        if (r.host.empty()) {
            EXPECT_FALSE(ok) << r.value;
            EXPECT_NE(std::string(why), "") << r.value;
            EXPECT_EQ(host, "stale") << r.value; // nothing taken from a refused value
            // The reason never repeats the value (it may hold a password).
            EXPECT_EQ(std::string(why).find("secret"), std::string::npos);
        } else {
            EXPECT_TRUE(ok) << r.value << ": " << why;
            EXPECT_EQ(host, r.host) << r.value;
            EXPECT_EQ(port, r.port) << r.value;
        }
    }
}

TEST(no_proxy, table) {
    struct row {
        std::string list, host;
        bool excluded;
    };
    const row rows[] = {
        {"*", "ssl-07.example.net", true},
        {"*", "", true},
        {".example.net", "ssl-07.example.net", true},
        {"example.net", "ssl-07.example.net", true},
        {"*.example.net", "ssl-07.example.net", true},
        {"example.net", "example.net", true},
        {".example.net", "example.net", true},
        {"EXAMPLE.NET.", "ssl-07.Example.Net", true},
        {"example.net:443", "ssl-07.example.net", true},
        {"localhost, 127.0.0.1,example.net", "ssl-07.example.net", true},
        {"localhost example.net", "ssl-07.example.net", true},
        {"ample.net", "example.net", false},
        {"other.example.net", "ssl-07.example.net", false},
        {"ssl-07.example.net.evil", "ssl-07.example.net", false},
        {"localhost,127.0.0.0/8,::1", "ssl-07.example.net", false},
        {"", "ssl-07.example.net", false},
        {",,, ,", "ssl-07.example.net", false},
        {".", "ssl-07.example.net", false},
        {"example.net", "", false},
    };
    for (const row& r : rows)
        EXPECT_EQ(no_proxy_matches(r.list, r.host), r.excluded) << r.list << " / " << r.host;
}

TEST(gvariant, values_table) {
    struct srow {
        std::string printed;
        std::optional<std::string> text;
    };
    const srow strings[] = {
        {"'manual'\n", "manual"},
        {"''\n", ""},
        {"\"it's\"\n", "it's"},
        {"'a\\'b\\\\c'", "a'b\\c"},
        {"'unterminated\n", std::nullopt},
        {"manual\n", std::nullopt},
        {"'a'b'", std::nullopt},
        {"'\\", std::nullopt},
        {"@ms nothing\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const srow& r : strings) {
        std::string out = "stale";
        bool ok = parse_gvariant_string(r.printed, out);
        EXPECT_EQ(ok, r.text.has_value()) << r.printed;
        if (ok && r.text) {
            EXPECT_EQ(out, *r.text) << r.printed;
        }
    }
    struct prow {
        std::string printed;
        std::optional<uint16_t> port;
    };
    const prow ports[] = {
        {"3128\n", 3128},      {"0\n", 0},      {"int32 8080\n", 8080},
        {"65535", 65535},      {"65536\n", {}}, {"-1\n", {}},
        {"'3128'\n", {}},      {"", {}},        {"31 28", {}},
        {"99999999999\n", {}},
    };
    for (const prow& r : ports) {
        uint16_t port = 7;
        bool ok = parse_gvariant_port(r.printed, port);
        EXPECT_EQ(ok, r.port.has_value()) << r.printed;
        if (ok && r.port) {
            EXPECT_EQ(port, *r.port) << r.printed;
        }
    }
}

// gsettings as a test scripts it: "schema key" -> answer; anything unscripted fails as an unknown
// key would. Counts its calls.
struct scripted_gsettings {
    std::map<std::string, command_answer> answers;
    std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();

    void set(const std::string& schema_key, const std::string& printed) {
        answers[schema_key] = {command_answer::ok, printed};
    }
    gsettings_fn fn() const {
        return [answers = answers, calls = calls](const std::vector<std::string>& args) {
            std::string key;
            for (size_t i = 1; i < args.size(); ++i)
                key += (i > 1 ? " " : "") + args[i];
            calls->push_back(key);
            auto it = answers.find(key);
            return it == answers.end() ? command_answer{command_answer::failed, ""} : it->second;
        };
    }
};

scripted_gsettings gnome_manual(const std::string& https_host, int https_port,
                                const std::string& http_host, int http_port) {
    scripted_gsettings g;
    g.set("org.gnome.system.proxy mode", "'manual'\n");
    g.set("org.gnome.system.proxy.https host", "'" + https_host + "'\n");
    g.set("org.gnome.system.proxy.https port", std::to_string(https_port) + "\n");
    g.set("org.gnome.system.proxy.http host", "'" + http_host + "'\n");
    g.set("org.gnome.system.proxy.http port", std::to_string(http_port) + "\n");
    return g;
}

scripted_gsettings gnome_mode(const std::string& mode, const std::string& url = "") {
    scripted_gsettings g;
    g.set("org.gnome.system.proxy mode", "'" + mode + "'\n");
    g.set("org.gnome.system.proxy autoconfig-url", "'" + url + "'\n");
    return g;
}

// A home folder in a temporary folder, with Firefox's files written on request.
struct home_fixture {
    test::temp_dir dir;

    std::string home() const { return dir.path(); }
    std::string ff() const { return dir.path() + "/.mozilla/firefox"; }
    void write(const std::string& path, const std::string& text) const {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // One relative profile holding prefs.
    void firefox(const std::string& prefs) const {
        write(ff() + "/profiles.ini", "[Profile0]\nName=default\nIsRelative=1\nPath=p.default\n");
        write(ff() + "/p.default/prefs.js", prefs);
    }
};

// The log lines written since a mark (the log keeps its last lines only, so the mark is a line
// that is certainly recent).
std::string log_since(const std::string& mark) {
    std::string h = log_history();
    size_t at = h.rfind(mark);
    return at == std::string::npos ? h : h.substr(at);
}

int mark_counter = 0;
std::string log_mark() {
    std::string m = "test mark " + std::to_string(++mark_counter);
    log_printf("%s\n", m.c_str());
    return m;
}

struct recording_cb : proxy_detect_cb {
    std::vector<proxy_result> results;
    std::vector<std::thread::id> threads;
    void on_proxy_detected(const proxy_result& r) override {
        results.push_back(r);
        threads.push_back(std::this_thread::get_id());
    }
};

TEST(proxy_discovery_sources, order_table) {
    using env_t = std::map<std::string, std::string>;
    struct row {
        std::string name;
        std::string prefs; // empty: no Firefox profile
        env_t env;         // proxy variables
        std::optional<scripted_gsettings> gnome;
        want w;
        proxy_source source;
        bool gnome_asked;
    };
    const row rows[] = {
        {"Firefox first",
         manual_prefs("h.example", 3128, "s.example", 8443),
         {{"https_proxy", "env.example:1"}},
         gnome_manual("g.example", 2, "", 0),
         {"s.example", 8443, proxy_kind::https},
         proxy_source::firefox,
         false},
        {"Firefox manual with both ports 0: the environment next",
         manual_prefs("h.example", 0, "s.example", 0),
         {{"https_proxy", "http://b.example:8080"}, {"http_proxy", "a.example:80"}},
         std::nullopt,
         {"b.example", 8080, proxy_kind::https},
         proxy_source::environment,
         false},
        {"Firefox using the system settings: the environment next",
         manual_prefs("h.example", 3128, "", 0, 5),
         {{"http_proxy", "a.example:80"}},
         std::nullopt,
         {"a.example", 80, proxy_kind::http},
         proxy_source::environment,
         false},
        {"https_proxy with port 0: http_proxy",
         "",
         {{"https_proxy", "b.example:0"}, {"http_proxy", "a.example:80"}},
         std::nullopt,
         {"a.example", 80, proxy_kind::http},
         proxy_source::environment,
         false},
        {"upper-case forms",
         "",
         {{"HTTP_PROXY", "http://A.example:8000/"}},
         std::nullopt,
         {"A.example", 8000, proxy_kind::http},
         proxy_source::environment,
         false},
        {"lower case wins over upper case",
         "",
         {{"HTTPS_PROXY", "upper.example:1"}, {"https_proxy", "lower.example:2"}},
         std::nullopt,
         {"lower.example", 2, proxy_kind::https},
         proxy_source::environment,
         false},
        {"a socks proxy is not usable",
         "",
         {{"https_proxy", "socks5h://s.example:1080"}},
         std::nullopt,
         {},
         proxy_source::none,
         false},
        {"the environment before GNOME",
         "",
         {{"http_proxy", "a.example:80"}},
         gnome_manual("g.example", 3128, "", 0),
         {"a.example", 80, proxy_kind::http},
         proxy_source::environment,
         false},
        {"no_proxy covering the server: GNOME next",
         "",
         {{"https_proxy", "b.example:8080"}, {"no_proxy", "localhost,.example.net"}},
         gnome_manual("g.example", 3128, "", 0),
         {"g.example", 3128, proxy_kind::https},
         proxy_source::gnome,
         true},
        {"NO_PROXY=* and GNOME without a proxy",
         "",
         {{"https_proxy", "b.example:8080"}, {"NO_PROXY", "*"}},
         gnome_mode("none"),
         {},
         proxy_source::none,
         true},
        {"no_proxy for other hosts only",
         "",
         {{"https_proxy", "b.example:8080"}, {"no_proxy", "localhost,127.0.0.1,intranet.example"}},
         std::nullopt,
         {"b.example", 8080, proxy_kind::https},
         proxy_source::environment,
         false},
        {"GNOME https with port 0: GNOME http",
         "",
         {},
         gnome_manual("g.example", 0, "h.example", 81),
         {"h.example", 81, proxy_kind::http},
         proxy_source::gnome,
         true},
        {"GNOME manual without hosts",
         "",
         {},
         gnome_manual("", 0, "", 8080),
         {},
         proxy_source::none,
         true},
        {"GNOME none", "", {}, gnome_mode("none"), {}, proxy_source::none, true},
        {"GNOME auto with a script URL: not available",
         "",
         {},
         gnome_mode("auto", "http://wpad.example/wpad.dat"),
         {},
         proxy_source::none,
         true},
        {"GNOME auto-detect: not available",
         "",
         {},
         gnome_mode("auto"),
         {},
         proxy_source::none,
         true},
        {"GNOME mode unreadable", "", {}, gnome_mode("manual' 'x"), {}, proxy_source::none, true},
        {"gsettings failing", "", {}, scripted_gsettings{}, {}, proxy_source::none, true},
        {"nothing anywhere", "", {}, std::nullopt, {}, proxy_source::none, false},
    };
    for (const row& r : rows) {
        home_fixture home;
        proxy_sources src;
        src.home = home.home();
        if (!r.prefs.empty())
            home.firefox(r.prefs);
        src.env = r.env;
        if (r.gnome)
            src.gsettings = r.gnome->fn();
        auto_config_memory memory;
        proxy_result got = discover_proxy(src, target, memory);
        expect_result(got, r.w, r.name);
        EXPECT_EQ(got.source, r.source) << r.name;
        if (r.gnome) {
            EXPECT_EQ(!r.gnome->calls->empty(), r.gnome_asked) << r.name;
        }
    }
}

TEST(proxy_discovery_sources, firefox_profile_locations) {
    home_fixture home;
    test::temp_dir elsewhere;
    // An absolute profile path outside the Firefox folder.
    home.write(home.ff() + "/profiles.ini",
               "[Profile0]\nIsRelative=0\nPath=" + elsewhere.path() + "/abs\nDefault=1\n");
    home.write(elsewhere.path() + "/abs/prefs.js", manual_prefs("abs.example", 3128, "", 0));
    // A relative profile of the same name that must not be read.
    home.write(home.ff() + "/" + elsewhere.path() + "/abs/prefs.js",
               manual_prefs("wrong.example", 1, "", 0));
    proxy_sources src;
    src.home = home.home();
    auto_config_memory memory;
    proxy_result got = discover_proxy(src, target, memory);
    expect_result(got, {"abs.example", 3128, proxy_kind::http}, "absolute profile");
    EXPECT_EQ(got.source, proxy_source::firefox);

    // The profile the installation starts with, not the first one listed.
    home.write(home.ff() + "/profiles.ini",
               "[Profile0]\nIsRelative=1\nPath=first\n\n[Profile1]\nIsRelative=1\nPath=used\n\n"
               "[InstallABC]\nDefault=used\n");
    home.write(home.ff() + "/first/prefs.js", manual_prefs("first.example", 1, "", 0));
    home.write(home.ff() + "/used/prefs.js", manual_prefs("used.example", 2, "", 0));
    got = discover_proxy(src, target, memory);
    expect_result(got, {"used.example", 2, proxy_kind::http}, "install default");
}

TEST(proxy_discovery_sources, bad_files_give_a_log_line_and_no_proxy) {
    struct row {
        std::string name;
        std::function<void(const home_fixture&)> setup;
        std::string line;
    };
    const std::string pointer = "[Profile0]\nIsRelative=1\nPath=p\n";
    const row rows[] = {
        {"no home", nullptr, "pxy: (ff) no home folder"},
        {"no profiles.ini", [](const home_fixture&) {}, "pxy: (ff) profiles.ini missing"},
        {"profiles.ini is a folder",
         [](const home_fixture& h) { fs::create_directories(h.ff() + "/profiles.ini"); },
         "pxy: (ff) profiles.ini not a regular file"},
        {"profiles.ini without a profile",
         [](const home_fixture& h) { h.write(h.ff() + "/profiles.ini", "[General]\n"); },
         "pxy: (ff) no profile path in profiles.ini"},
        {"huge profiles.ini",
         [](const home_fixture& h) {
             h.write(h.ff() + "/profiles.ini", "");
             fs::resize_file(h.ff() + "/profiles.ini", profiles_ini_max_bytes + 1);
         },
         "pxy: (ff) profiles.ini too large"},
        {"profile folder missing",
         [&](const home_fixture& h) { h.write(h.ff() + "/profiles.ini", pointer); },
         "/p/prefs.js missing"},
        {"huge prefs.js",
         [&](const home_fixture& h) {
             h.write(h.ff() + "/profiles.ini", pointer);
             h.write(h.ff() + "/p/prefs.js", manual_prefs("h.example", 3128, "", 0));
             fs::resize_file(h.ff() + "/p/prefs.js", prefs_js_max_bytes + 1);
         },
         "/p/prefs.js too large"},
        {"prefs.js of garbage",
         [&](const home_fixture& h) {
             h.write(h.ff() + "/profiles.ini", pointer);
             std::string junk;
             std::mt19937 gen(7);
             for (int i = 0; i < 100000; ++i)
                 junk.push_back(char(gen()));
             h.write(h.ff() + "/p/prefs.js", junk);
         },
         "pxy: (ff) proxy type 0, no manual proxy"},
        {"manual proxy with ports out of range",
         [&](const home_fixture& h) {
             h.write(h.ff() + "/profiles.ini", pointer);
             h.write(h.ff() + "/p/prefs.js", manual_prefs("h.example", 70000, "s.example", -1));
         },
         "pxy: (ff) manual proxy without a usable host and port"},
        {"prefs.js is a FIFO that nobody writes",
         [&](const home_fixture& h) {
             h.write(h.ff() + "/profiles.ini", pointer);
             fs::create_directories(h.ff() + "/p");
             ASSERT_EQ(test::run_child({"mkfifo", h.ff() + "/p/prefs.js"}).exit_code, 0);
         },
         "/p/prefs.js not a regular file"},
    };
    for (const row& r : rows) {
        home_fixture home;
        proxy_sources src;
        if (r.setup) {
            src.home = home.home();
            r.setup(home);
        }
        // Through the discovery thread, so that a read that blocks fails the row instead of
        // holding the test.
        proxy_discovery d([src] { return src; });
        recording_cb cb;
        std::string mark = log_mark();
        d.start(&cb, false, target);
        ASSERT_TRUE(run_until([&] { return !cb.results.empty(); })) << r.name;
        EXPECT_FALSE(cb.results[0].found()) << r.name;
        EXPECT_NE(log_since(mark).find(r.line), std::string::npos) << r.name << "\n"
                                                                   << log_since(mark);
        EXPECT_NE(log_since(mark).find("pxy: no proxy found"), std::string::npos) << r.name;
    }
}

TEST(proxy_discovery_sources, bad_environment_values_are_logged_without_their_text) {
    proxy_sources src;
    src.env = {{"https_proxy", "http://alice:hunter2@[::1]:3128"},
               {"http_proxy", std::string("alice:hunter2@pro\0xy:80", 23)}};
    auto_config_memory memory;
    std::string mark = log_mark();
    EXPECT_FALSE(discover_proxy(src, target, memory).found());
    std::string log = log_since(mark);
    EXPECT_NE(log.find("pxy: (env) https_proxy not usable: IPv6"), std::string::npos) << log;
    EXPECT_NE(log.find("pxy: (env) http_proxy not usable: bad host"), std::string::npos) << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
}

// Counts the automatic-configuration attempts in the log since a mark.
int auto_config_attempts(const std::string& mark) {
    std::string log = log_since(mark);
    int n = 0;
    for (size_t at = 0;
         (at = log.find("pxy: auto-configuring proxy settings", at)) != std::string::npos; ++at)
        ++n;
    return n;
}

TEST(proxy_discovery_sources, automatic_configuration_is_attempted_once_until_forgotten) {
    proxy_sources src;
    src.gsettings = gnome_mode("auto", "http://wpad.example/wpad.dat").fn();
    auto_config_memory memory;
    std::string mark = log_mark();
    EXPECT_FALSE(discover_proxy(src, target, memory).found());
    EXPECT_EQ(auto_config_attempts(mark), 1);
    EXPECT_NE(log_since(mark).find("pxy: auto-configuration failed"), std::string::npos);

    mark = log_mark();
    EXPECT_FALSE(discover_proxy(src, target, memory).found());
    EXPECT_EQ(auto_config_attempts(mark), 0) << log_since(mark);

    memory = {}; // what a fresh start does
    mark = log_mark();
    EXPECT_FALSE(discover_proxy(src, target, memory).found());
    EXPECT_EQ(auto_config_attempts(mark), 1);
}

// --- The discovery object: one thread at a time, reports on loop 0. ---

// A gsettings that holds the discovery thread inside the GNOME step until the test opens the gate,
// and says when a thread has arrived there.
struct gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int arrived = 0;

    gsettings_fn fn(scripted_gsettings script) {
        gsettings_fn inner = script.fn();
        return [this, inner](const std::vector<std::string>& args) {
            std::unique_lock<std::mutex> l(m);
            ++arrived;
            cv.notify_all();
            cv.wait(l, [&] { return open; });
            return inner(args);
        };
    }
    void wait_arrived(int n) {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return arrived >= n; });
    }
    void release() {
        std::lock_guard<std::mutex> l(m);
        open = true;
        cv.notify_all();
    }
};

// Sources whose GNOME answers go through a gate; counts how often discovery took its sources (once
// per thread started).
struct gated_sources {
    std::shared_ptr<gate> g = std::make_shared<gate>();
    std::shared_ptr<int> taken = std::make_shared<int>(0);
    scripted_gsettings script = gnome_manual("g.example", 3128, "", 0);

    proxy_discovery::sources_fn fn() {
        return [g = g, taken = taken, script = script] {
            ++*taken;
            proxy_sources s;
            s.gsettings = g->fn(script);
            return s;
        };
    }
};

struct proxy_discovery_thread : ::testing::Test {
    void SetUp() override { fdl_init(); }
};

TEST_F(proxy_discovery_thread, reports_once_on_loop_0) {
    gated_sources src;
    src.g->release();
    proxy_discovery d(src.fn());
    recording_cb cb;
    d.start(&cb, false, target);
    EXPECT_TRUE(d.started());
    ASSERT_TRUE(run_until([&] { return !cb.results.empty(); }));
    ASSERT_EQ(cb.results.size(), 1u);
    EXPECT_EQ(cb.threads[0], std::this_thread::get_id());
    EXPECT_EQ(cb.results[0].host, "g.example");
    EXPECT_EQ(cb.results[0].port, 3128);
    EXPECT_EQ(cb.results[0].source, proxy_source::gnome);
    EXPECT_FALSE(d.started());
    EXPECT_FALSE(d.running());

    // Each start after a report discovers again.
    d.start(&cb, false, target);
    ASSERT_TRUE(run_until([&] { return cb.results.size() == 2; }));
    EXPECT_EQ(*src.taken, 2);
}

TEST_F(proxy_discovery_thread, one_thread_at_a_time_reporting_to_the_newest_start) {
    gated_sources src;
    proxy_discovery d(src.fn());
    recording_cb first, ignored, newest;
    d.start(&first, false, target);
    src.g->wait_arrived(1);
    d.start(&ignored, false, target); // still started: nothing happens
    d.reset();
    d.start(&newest, true, target); // the running thread reports here; no second thread
    EXPECT_EQ(*src.taken, 1);
    src.g->release();
    ASSERT_TRUE(run_until([&] { return !d.running(); }));
    EXPECT_TRUE(first.results.empty());
    EXPECT_TRUE(ignored.results.empty());
    ASSERT_EQ(newest.results.size(), 1u);
    EXPECT_EQ(newest.results[0].host, "g.example");
    EXPECT_EQ(*src.taken, 1);
}

TEST_F(proxy_discovery_thread, reset_drops_the_report_on_its_way) {
    gated_sources src;
    proxy_discovery d(src.fn());
    recording_cb cb;
    d.start(&cb, false, target);
    src.g->wait_arrived(1);
    d.reset();
    EXPECT_FALSE(d.started());
    src.g->release();
    ASSERT_TRUE(run_until([&] { return !d.running(); })); // the report came and was dropped
    EXPECT_TRUE(cb.results.empty());

    d.start(&cb, false, target);
    ASSERT_TRUE(run_until([&] { return cb.results.size() == 1; }));
    EXPECT_EQ(*src.taken, 2);
}

TEST_F(proxy_discovery_thread, destroyed_while_its_thread_runs) {
    gated_sources src;
    // The sources function is destroyed with the discovery's shared state, which the thread and
    // its report keep alive: the flag says when the last of them is gone.
    struct on_destroy {
        std::shared_ptr<std::atomic<bool>> flag; // set on the discovery's thread, read here
        ~on_destroy() {
            if (flag)
                *flag = true;
        }
    };
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto guard = std::make_shared<on_destroy>();
    guard->flag = gone;
    auto inner = src.fn();
    recording_cb cb;
    {
        proxy_discovery d([inner, guard] { return inner(); });
        guard.reset();
        d.start(&cb, false, target);
        src.g->wait_arrived(1);
    }
    EXPECT_FALSE(gone->load());
    src.g->release();
    ASSERT_TRUE(run_until([&] { return gone->load(); }));
    EXPECT_TRUE(cb.results.empty());
}

TEST_F(proxy_discovery_thread, fresh_start_forgets_the_automatic_configuration) {
    auto script = gnome_mode("auto");
    proxy_discovery d([script] {
        proxy_sources s;
        s.gsettings = script.fn();
        return s;
    });
    recording_cb cb;
    std::string mark = log_mark();
    for (bool fresh : {false, false, true}) {
        size_t before = cb.results.size();
        mark = log_mark();
        d.start(&cb, fresh, target);
        ASSERT_TRUE(run_until([&] { return cb.results.size() == before + 1; }));
        EXPECT_FALSE(cb.results.back().found());
        EXPECT_EQ(auto_config_attempts(mark), before == 1 ? 0 : 1) << "start " << before;
    }
}

TEST_F(proxy_discovery_thread, the_process_wide_discovery_reports) {
    // The machine's own settings: whatever they say, one report comes, on loop 0.
    recording_cb cb;
    proxy_detect_start(&cb, false, target);
    ASSERT_TRUE(run_until([&] { return !cb.results.empty(); }));
    EXPECT_EQ(cb.threads[0], std::this_thread::get_id());
    if (cb.results[0].found()) {
        EXPECT_TRUE(proxy_host_valid(cb.results[0].host));
    }
}

// --- The real gsettings program, with its settings in a keyfile of a temporary folder. ---

TEST(proxy_discovery_gsettings, real_program_manual_and_auto_modes) {
    test::temp_dir cfg;
    const std::vector<std::string> env = {"GSETTINGS_BACKEND=keyfile",
                                          "XDG_CONFIG_HOME=" + cfg.path()};
    gsettings_fn real = system_gsettings(env);
    command_answer probe = real({"get", "org.gnome.system.proxy", "mode"});
    if (probe.status == command_answer::missing)
        GTEST_SKIP() << "gsettings is not installed";
    if (probe.status != command_answer::ok)
        GTEST_SKIP() << "gsettings has no org.gnome.system.proxy schema here";
    EXPECT_EQ(probe.out, "'none'\n"); // a fresh keyfile holds the defaults

    auto set = [&](const std::string& schema, const std::string& key, const std::string& value) {
        std::vector<std::string> argv = {"env"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.insert(argv.end(), {"gsettings", "set", schema, key, value});
        ASSERT_EQ(test::run_child(argv).exit_code, 0) << schema << " " << key;
    };
    set("org.gnome.system.proxy", "mode", "manual");
    set("org.gnome.system.proxy.https", "host", "proxy.test");
    set("org.gnome.system.proxy.https", "port", "3129");
    set("org.gnome.system.proxy.http", "host", "plain.test");
    set("org.gnome.system.proxy.http", "port", "3128");

    proxy_sources src;
    src.gsettings = real;
    auto_config_memory memory;
    proxy_result got = discover_proxy(src, target, memory);
    expect_result(got, {"proxy.test", 3129, proxy_kind::https}, "manual https");
    EXPECT_EQ(got.source, proxy_source::gnome);

    set("org.gnome.system.proxy.https", "port", "0");
    got = discover_proxy(src, target, memory);
    expect_result(got, {"plain.test", 3128, proxy_kind::http}, "manual http");

    set("org.gnome.system.proxy", "mode", "auto");
    set("org.gnome.system.proxy", "autoconfig-url", "http://wpad.test/wpad.dat");
    std::string mark = log_mark();
    got = discover_proxy(src, target, memory);
    EXPECT_FALSE(got.found());
    EXPECT_NE(log_since(mark).find("pxy: GNOME settings - 4, [http://wpad.test/wpad.dat]"),
              std::string::npos)
        << log_since(mark);
}

} // namespace
} // namespace tv
