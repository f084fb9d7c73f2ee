// The update checker against scripted HTTP servers on loopback sockets: up to date, a new version
// with and without its address, answers that are no version, a closed first port, a server that
// never answers, a short body, the download (written whole or not at all, never more than its cap,
// never started), one check at a time and the retry of an unattended check; and the download run
// as one user while another plants files, folders and links where it goes.
#include "foundation/fd.h"
#include "tests/support/child_process.h"
#include "tests/support/file_text.h"
#include "tests/support/forked.h"
#include "tests/support/sockets.h"
#include "tests/ui/fake_engine.h"
#include "ui/update_checker.h"
#include "ui/os/update_socket.h"
#include "ui/update_http.h"
#include "ui/ui_texts.h"

#include <QCoreApplication>
#include <QFile>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace tv {
namespace {

// A server that answers each connection with a scripted reply. An empty reply holds the
// connection without a word until the server ends; big_body bytes of zeros follow the reply.
class script_server {
public:
    // One reply per connection in order, the last one for every later connection; big_body
    // follows the last.
    explicit script_server(std::string reply) : script_server(std::vector<std::string>{reply}) {}
    explicit script_server(std::vector<std::string> replies, uint64_t big_body = 0)
        : m_replies(std::move(replies)), m_big(big_body) {
        m_listener = test::tcp_listener(m_port);
        m_thread = std::thread([this] { run(); });
    }
    ~script_server() {
        m_stop = true;
        test::connect_nonblocking(m_port); // wakes the accept
        m_thread.join();
    }
    uint16_t port() const { return m_port; }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> l(m_m);
        return m_requests;
    }

private:
    void run() {
        while (!m_stop) {
            test::wait_readable(m_listener.get());
            unique_fd c = test::accept_one(m_listener.get());
            if (!c || m_stop)
                continue;
            std::string req;
            while (req.find("\r\n\r\n") == std::string::npos) {
                test::wait_readable(c.get());
                const std::string more = test::read_some(c.get());
                if (more.empty())
                    break;
                req += more;
            }
            size_t index;
            {
                std::lock_guard<std::mutex> l(m_m);
                m_requests.push_back(req);
                index = m_requests.size() - 1;
            }
            const bool last = index + 1 >= m_replies.size();
            const std::string& reply = m_replies[last ? m_replies.size() - 1 : index];
            if (reply.empty()) {
                while (!m_stop) // silent until the end
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            if (!test::send_all(c.get(), reply))
                continue;
            const std::string zeros(1 << 20, '\0');
            for (uint64_t sent = 0; last && sent < m_big && !m_stop; sent += zeros.size())
                if (!test::send_all(c.get(), zeros))
                    break;
        }
    }

    std::vector<std::string> m_replies;
    uint64_t m_big;
    uint16_t m_port = 0;
    unique_fd m_listener;
    std::atomic<bool> m_stop{false};
    std::mutex m_m;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

std::string answer(int status, const std::string& extra, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
const std::string new_version = answer(302, "Location: http://dl.example/setup-2.1\r\n", "2.1.0.5");

struct checker_fixture : testing::Test {
    fake_config cfg;
    test::temp_dir dir;
    std::vector<QString> told, asked;
    std::vector<bool> busy;
    bool yes = false;

    std::unique_ptr<update_checker> make(uint16_t p1, uint16_t p2, int idle_ms = 20000) {
        cfg.program_version = {1, 4, 0, 0};
        update_checker::hooks h;
        h.busy = [this](bool on) { busy.push_back(on); };
        h.inform = [this](const QString& t) { told.push_back(t); };
        h.ask = [this](const QString& t) {
            asked.push_back(t);
            return yes;
        };
        update_server s;
        s.host = "127.0.0.1";
        s.ports[0] = p1, s.ports[1] = p2;
        s.idle_ms = idle_ms;
        s.folder = dir.path();
        return std::make_unique<update_checker>(cfg, std::move(h), s);
    }
    // Waits (without a time limit of its own) for the next finished signal; its argument.
    static bool finish(QSignalSpy& spy, int n = 1) {
        while (spy.count() < n)
            spy.wait(1000);
        return spy.at(n - 1).at(0).toBool();
    }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            out.push_back(e.path().filename().string());
        return out;
    }
};

TEST(update_http, requests_carry_the_version_and_an_encoded_language) {
    const struct {
        std::string lang, line;
    } rows[] = {
        {"en", "GET /check.php?ver=1.4.0.0&lang=en HTTP/1.1\r\n"},
        {"pt-BR", "GET /check.php?ver=1.4.0.0&lang=pt-BR HTTP/1.1\r\n"},
        // Blanks and line ends would split the request: they go encoded.
        {"en US\r\nX: y", "GET /check.php?ver=1.4.0.0&lang=en%20US%0D%0AX%3A%20y HTTP/1.1\r\n"},
        {"\xc3\xa9&x=1", "GET /check.php?ver=1.4.0.0&lang=%C3%A9%26x%3D1 HTTP/1.1\r\n"},
    };
    for (const auto& row : rows) {
        const bytes r = update_check_request({1, 4, 0, 0}, row.lang, "up.example");
        EXPECT_EQ(r, row.line + "Host: up.example\r\nUser-Agent: Mozilla/4.0\r\nAccept: text/plain\r\n"
                                "Accept-Language: en\r\nAccept-Charset: utf-8\r\n\r\n");
    }
    EXPECT_TRUE(update_url_usable("http://dl.example/a?b=c"));
    for (const char* bad : {"https://dl.example/", "http://", "http://a b", "http://a\x01",
                            "ftp://x"})
        EXPECT_FALSE(update_url_usable(bad)) << bad;
    EXPECT_FALSE(update_url_usable("http://" + std::string(update_url_max, 'a')));
}

TEST(update_http, heads_are_read_within_their_bounds) {
    const struct {
        const char* what;
        std::string received;
        head_state state;
        int status;
        uint64_t length;
    } rows[] = {
        {"not yet ended", "HTTP/1.1 304 X\r\nContent-Length: 0\r\n", head_state::incomplete, -1, 0},
        {"304", "HTTP/1.1 304 X\r\nContent-Length: 0\r\n\r\n", head_state::ok, 304, 0},
        {"body came along", "HTTP/1.1 302 X\r\nContent-Length: 7\r\n\r\n2.1", head_state::ok, 302, 7},
        {"no length", "HTTP/1.1 304 X\r\n\r\n", head_state::failed, -1, 0},
        {"length no number", "HTTP/1.1 200 X\r\nContent-Length: 1x\r\n\r\n", head_state::failed, -1, 0},
        {"length too large", "HTTP/1.1 200 X\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         head_state::failed, -1, 0},
        {"less than came", "HTTP/1.1 200 X\r\nContent-Length: 2\r\n\r\nabc", head_state::failed, -1, 0},
        {"no status", "garbage\r\nContent-Length: 0\r\n\r\n", head_state::failed, -1, 0},
        {"head too long", "HTTP/1.1 200 X\r\nX: " + std::string(600, 'a'), head_state::failed, -1, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        update_head h;
        std::string why;
        EXPECT_EQ(read_update_head(row.received, h, why), row.state);
        if (row.state == head_state::ok) {
            EXPECT_EQ(h.status, row.status);
            EXPECT_EQ(h.content_length, row.length);
        }
        if (row.state == head_state::failed) {
            EXPECT_FALSE(why.empty());
        }
    }
}

TEST_F(checker_fixture, checks_against_servers_that_answer_in_every_way) {
    const struct {
        const char* what;
        std::string first, second; // replies; "closed": nothing listens
        bool ok;
        version_num avail;
        std::string url;
        bool second_asked;
    } rows[] = {
        {"up to date on the first port", answer(304, "", ""), new_version, true, {1, 4, 0, 0}, "",
         false},
        {"a new version", new_version, answer(304, "", ""), true, {2, 1, 0, 5},
         "http://dl.example/setup-2.1", false},
        {"302 without Location", answer(302, "", "2.1.0.5"), new_version, false, {}, "", false},
        {"302 with an address that is not http",
         answer(302, "Location: https://dl.example/x\r\n", "2.1.0.5"), new_version, false, {}, "",
         false},
        {"302 whose body is no version", answer(302, "Location: http://dl.example/x\r\n", "soon"),
         new_version, false, {}, "", false},
        {"200 is a failed attempt", answer(200, "", "2.1.0.5"), new_version, true, {2, 1, 0, 5},
         "http://dl.example/setup-2.1", true},
        {"a closed first port", "closed", new_version, true, {2, 1, 0, 5},
         "http://dl.example/setup-2.1", true},
        {"a short body", "HTTP/1.1 302 X\r\nLocation: http://d/x\r\nContent-Length: 7\r\n\r\n2.1",
         new_version, false, {}, "", false},
        {"no Content-Length", "HTTP/1.1 304 X\r\n\r\n", answer(304, "", ""), true, {1, 4, 0, 0},
         "", true},
        {"both fail", answer(500, "", ""), "closed", false, {}, "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::unique_ptr<script_server> s1, s2;
        const uint16_t p1 = row.first == "closed" ? test::closed_tcp_port()
                                                  : (s1 = std::make_unique<script_server>(row.first))->port();
        const uint16_t p2 = row.second == "closed"
                                ? test::closed_tcp_port()
                                : (s2 = std::make_unique<script_server>(row.second))->port();
        cfg.ver_avail = {9, 9, 9, 9};
        asked.clear();
        told.clear();
        auto c = make(p1, p2);
        QSignalSpy done(c.get(), &update_checker::finished);
        c->check(false);
        EXPECT_TRUE(c->busy());
        EXPECT_EQ(finish(done), row.ok);
        EXPECT_FALSE(c->busy());
        EXPECT_EQ(ver_format(cfg.ver_avail), ver_format(row.avail));
        EXPECT_EQ(cfg.update_url, row.url);
        if (s1) {
            ASSERT_FALSE(s1->requests().empty());
            EXPECT_EQ(s1->requests()[0].substr(0, 45), "GET /check.php?ver=1.4.0.0&lang=en HTTP/1.1\r\n");
        }
        if (s2) {
            EXPECT_EQ(s2->requests().size(), row.second_asked ? 1u : 0u);
        }
        // A manual check asks before it downloads; here the person says No.
        EXPECT_EQ(asked.size(), row.ok && row.avail.major == 2 ? 1u : 0u);
        // It always has an answer for the person: up to date, or that it failed.
        std::vector<QString> want_told;
        if (!row.ok)
            want_told = {"The check for updates failed. Please try again later."};
        else if (row.avail.major == 1)
            want_told = {"You have the latest version of Tervane."};
        EXPECT_EQ(told, want_told);
        EXPECT_FALSE(c->retry_armed()) << "only unattended checks come back";
    }
}

TEST_F(checker_fixture, a_server_that_never_answers_gives_way_to_the_second_port) {
    script_server silent(""), second(new_version);
    auto c = make(silent.port(), second.port(), 300);
    QSignalSpy done(c.get(), &update_checker::finished);
    c->check(false);
    // A second check while the first runs starts nothing.
    c->check(false);
    EXPECT_TRUE(finish(done));
    EXPECT_EQ(silent.requests().size(), 1u);
    EXPECT_EQ(second.requests().size(), 1u);
    EXPECT_EQ(busy, (std::vector<bool>{true, false}));
    EXPECT_EQ(ver_format(cfg.ver_avail), "2.1.0.5");
}

TEST_F(checker_fixture, ending_while_a_server_is_silent_stops_the_worker) {
    script_server silent("");
    auto c = make(silent.port(), silent.port());
    c->check(false);
    while (silent.requests().empty())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    c.reset(); // returns once the worker has seen the stop
    SUCCEED();
}

// A name server that does not answer: the look-up holds until the test lets it go.
struct held_lookup {
    static inline std::mutex m;
    static inline std::condition_variable cv;
    static inline bool entered = false, released = false, ended = false;
    static int32_t run(const std::string&, std::vector<uint32_t>& out) {
        std::unique_lock<std::mutex> l(m);
        entered = true;
        cv.notify_all();
        cv.wait(l, [] { return released; });
        out.push_back(INADDR_LOOPBACK);
        ended = true;
        cv.notify_all();
        return 0;
    }
};

TEST_F(checker_fixture, ending_while_the_name_look_up_hangs_does_not_wait_for_it) {
    set_update_lookup(held_lookup::run);
    auto c = make(1, 2);
    c->check(false);
    {
        std::unique_lock<std::mutex> l(held_lookup::m);
        held_lookup::cv.wait(l, [] { return held_lookup::entered; });
    }
    c.reset(); // before, this waited for the look-up to end
    {
        std::unique_lock<std::mutex> l(held_lookup::m);
        EXPECT_FALSE(held_lookup::ended);
        held_lookup::released = true;
        held_lookup::cv.notify_all();
        held_lookup::cv.wait(l, [] { return held_lookup::ended; });
    }
    set_update_lookup(nullptr);
}

TEST_F(checker_fixture, downloads_are_written_whole_within_the_cap_and_never_started) {
    const std::string setup(70000, 'S');
    const std::string error_text = "The check for updates failed. Please try again later.";
    const struct {
        const char* what;
        std::string reply;
        uint64_t big;
        bool ok;
    } rows[] = {
        {"whole", answer(200, "", setup), 0, true},
        {"not found", answer(404, "", ""), 0, false},
        {"short", "HTTP/1.1 200 X\r\nContent-Length: 70000\r\n\r\n" + setup.substr(0, 100), 0,
         false},
        {"100 MB is over the cap", "HTTP/1.1 200 X\r\nContent-Length: 104857600\r\n\r\n",
         100ull << 20, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove(dir.file("tervane-update-2.1.0.5"));
        // The check, then the download on the port that answered it.
        script_server server({new_version, row.reply}, row.big);
        told.clear();
        asked.clear();
        yes = true;
        auto c = make(server.port(), test::closed_tcp_port());
        QSignalSpy done(c.get(), &update_checker::finished);
        c->check(false);
        EXPECT_EQ(finish(done), row.ok);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_NE(asked[0].indexOf("2.1.0.5"), -1);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].rfind("GET http://dl.example/setup-2.1 HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                                    0),
                  0u)
            << requests[1];
        ASSERT_EQ(told.size(), 1u);
        if (!row.ok) {
            // Nothing is left behind, not even a part.
            EXPECT_TRUE(files().empty());
            EXPECT_EQ(told[0].toStdString(), error_text);
            EXPECT_TRUE(c->downloaded().isEmpty());
            continue;
        }
        const std::string path = dir.file("tervane-update-2.1.0.5");
        EXPECT_EQ(files(), std::vector<std::string>{"tervane-update-2.1.0.5"});
        EXPECT_EQ(dir.read("tervane-update-2.1.0.5"), setup);
        // The person is told where it is; it is not made runnable, let alone run.
        EXPECT_NE(told[0].indexOf(QString::fromStdString(path)), -1) << told[0].toStdString();
        const auto perms = std::filesystem::status(path).permissions();
        EXPECT_EQ(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
        EXPECT_EQ(cfg.update_setup_path, path);
        EXPECT_EQ(ver_format(cfg.updating_to), "0.0.0.0") << "a manual update records nothing";
    }
}

// The box that says where the download is speaks the language file.
TEST_F(checker_fixture, the_downloaded_box_speaks_the_language_file) {
    ASSERT_TRUE(fill_text_table("first line\nIDS_UPDATE_SAVED = \"%1 liegt in %2.\"\n"));
    script_server server({new_version, answer(200, "", "setup")});
    yes = true;
    auto c = make(server.port(), test::closed_tcp_port());
    QSignalSpy done(c.get(), &update_checker::finished);
    c->check(false);
    EXPECT_TRUE(finish(done));
    reset_ui_texts();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].toStdString(), "2.1.0.5 liegt in " + dir.file("tervane-update-2.1.0.5") + ".");
}

TEST_F(checker_fixture, unattended_checks_ask_nothing_and_retry_after_a_failure) {
    // Nothing answers: no box, a retry later.
    auto c = make(test::closed_tcp_port(), test::closed_tcp_port());
    QSignalSpy done(c.get(), &update_checker::finished);
    c->check(true);
    EXPECT_FALSE(finish(done));
    EXPECT_TRUE(told.empty());
    EXPECT_TRUE(c->retry_armed());
    // The retry finds the server: the download goes without a question and is recorded.
    script_server server({new_version, answer(200, "", "setup")});
    c.reset();
    c = make(server.port(), test::closed_tcp_port());
    QSignalSpy done2(c.get(), &update_checker::finished);
    c->retry_now();
    EXPECT_TRUE(finish(done2));
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(ver_format(cfg.updating_to), "2.1.0.5");
    EXPECT_EQ(dir.read("tervane-update-2.1.0.5"), "setup");
    ASSERT_EQ(told.size(), 1u) << "the person still learns where it is";
    EXPECT_FALSE(c->retry_armed());
}

#ifdef TV_UPDATE_FETCH
// ---- The download as one user while another plants things where it goes ----------------------

constexpr uid_t planter = 65534; // nobody

// A uid no account has: the user who downloads.
uid_t unused_uid() {
    for (uid_t u = 61000; u < 65000; ++u)
        if (::getpwuid(u) == nullptr && ::getgrgid(gid_t(u)) == nullptr)
            return u;
    return 0;
}

bool become(uid_t u) {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(gid_t(u), gid_t(u), gid_t(u)) == 0 &&
           ::setresuid(u, u, u) == 0;
}

// A new file with text (none may be there yet).
bool write_text(const std::string& p, const std::string& text) {
    unique_fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    return fd && ::write(fd.get(), text.data(), text.size()) == ssize_t(text.size());
}

// Runs fn as the user u in a forked copy of this process; whether it returned true.
bool as_user(uid_t u, const std::function<bool()>& fn) {
    const test::forked_end e = test::run_forked([&] { return become(u) && fn() ? 0 : 1; });
    return e.signal == 0 && e.exit_code == 0;
}

// Everything under a folder, each entry as its kind, owner, mode and content or link target.
// Skips the folder skip (empty: nothing) and what it holds.
std::map<std::string, std::string> listing(const std::string& root, const std::string& skip = {}) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const std::string p = e.path().string();
        if (!skip.empty() && (p == skip || p.rfind(skip + "/", 0) == 0))
            continue;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0)
            continue;
        std::string d = std::to_string(st.st_uid) + " " + std::to_string(st.st_mode & 07777) + " ";
        if (S_ISLNK(st.st_mode))
            d += "link " + std::filesystem::read_symlink(p).string();
        else if (S_ISDIR(st.st_mode))
            d += "folder";
        else if (const std::string text = test::read_file(p); text.size() <= 100)
            d += "file " + text;
        else
            d += "file of " + std::to_string(text.size()) + " bytes, hash " +
                 std::to_string(std::hash<std::string>{}(text));
        out[p.substr(root.size())] = d;
    }
    return out;
}

// What differs between two listings, one line per entry; empty when nothing does.
std::string changes(const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after) {
    std::string out;
    for (const auto& [p, d] : before) {
        auto it = after.find(p);
        if (it == after.end())
            out += "gone: " + p + " (" + d + ")\n";
        else if (it->second != d)
            out += "changed: " + p + " (" + d + " -> " + it->second + ")\n";
    }
    for (const auto& [p, d] : after)
        if (before.count(p) == 0)
            out += "new: " + p + " (" + d + ")\n";
    return out;
}

// Its own account's files: a home, a folder with a file of its own, the temporary folder and a
// folder anyone may write (a cache home put there), and the planter's folder.
struct two_users : testing::Test {
    test::temp_dir root;
    uid_t victim = unused_uid();
    std::string home, tmp, shared, own, own_file, planters, program;

    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to run the download as another user";
        ASSERT_NE(victim, 0u);
        const std::string r = root.path();
        home = r + "/home", tmp = r + "/tmp", shared = r + "/shared", own = r + "/victim";
        own_file = own + "/notes", planters = r + "/planter", program = r + "/tv_update_fetch";
        // Open to both users wherever the place is.
        ASSERT_EQ(::chmod(r.c_str(), 0755), 0);
        for (const std::string& d : {tmp, shared}) {
            ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
            ASSERT_EQ(::chmod(d.c_str(), 01777), 0);
        }
        std::filesystem::copy_file(TV_UPDATE_FETCH, program);
        ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
        for (const auto& [d, owner, mode] : {std::tuple{home, victim, 0700u},
                                              std::tuple{own, victim, 0755u},
                                              std::tuple{planters, planter, 0777u}}) {
            ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
            ASSERT_EQ(::chown(d.c_str(), owner, gid_t(owner)), 0);
            ASSERT_EQ(::chmod(d.c_str(), mode), 0);
        }
        ASSERT_TRUE(as_user(victim, [&] { return write_text(own_file, "the victim's own notes"); }));
    }

    struct outcome {
        bool ok = false;
        std::string path, told;
    };
    // The download as the victim: HOME and TMPDIR in the root, XDG_CACHE_HOME when given.
    outcome fetch(uint16_t port, const std::string& cache_home) {
        std::vector<std::string> env = {"HOME=" + home, "TMPDIR=" + tmp, "PATH=/usr/bin:/bin",
                                        "QT_QPA_PLATFORM=offscreen"};
        if (!cache_home.empty())
            env.push_back("XDG_CACHE_HOME=" + cache_home);
        // A sanitizer build's program reads its options (suppressions) as the tests do.
        for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* v = std::getenv(name))
                env.push_back(std::string(name) + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string port_text = std::to_string(port);
        char* argv[] = {program.data(), port_text.data(), nullptr};
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return {};
        unique_fd from(ends[0]), to(ends[1]);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::dup2(to.get(), 1) < 0 || !become(victim) || ::chdir(home.c_str()) != 0)
                ::_exit(90);
            ::execve(argv[0], argv, envp.data());
            ::_exit(91);
        }
        to.reset();
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(from.get(), buf, sizeof buf)) != 0;)
            if (n > 0)
                text.append(buf, size_t(n));
            else if (errno != EINTR)
                break;
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << text;
        outcome o;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("ok ", 0) == 0)
                o.ok = line == "ok 1";
            else if (line.rfind("path ", 0) == 0)
                o.path = line.substr(5);
            else if (line.rfind("told ", 0) == 0)
                o.told += line.substr(5);
        }
        return o;
    }
};

TEST_F(two_users, what_another_user_plants_is_never_written_through_and_never_replaces_the_download) {
    const std::string setup(70000, 'S');
    const std::string name = "tervane-update-2.1.0.5";
    const std::string old_place = tmp + "/" + name; // where the download used to go
    auto file = [](const std::string& p, const char* text) {
        return [p, text] { return write_text(p, text); };
    };
    auto folder = [](const std::string& p) {
        return [p] { return ::mkdir(p.c_str(), 0777) == 0 && ::chmod(p.c_str(), 0777) == 0; };
    };
    auto link = [](const std::string& target, const std::string& p) {
        return [target, p] { return ::symlink(target.c_str(), p.c_str()) == 0; };
    };
    const std::string in_shared = shared + "/tervane";
    const struct {
        const char* what;
        std::string cache_home;      // empty: $HOME/.cache
        std::function<bool()> first; // as the victim, before the planting
        std::function<bool()> plant; // as the other user
        const char* refusal;         // empty: the download succeeds
    } rows[] = {
        {"nothing planted", "", nullptr, nullptr, ""},
        // The old place: the download no longer goes there, whatever waits under its name.
        {"a file under the old name", "", nullptr, file(old_place, "planted"), ""},
        {"a folder under the old name", "", nullptr, folder(old_place), ""},
        {"a link under the old name to the victim's file", "", nullptr, link(own_file, old_place),
         ""},
        {"a link under the old name into the planter's folder", "", nullptr,
         link(planters + "/setup", old_place), ""},
        // The new place in a folder anyone may write: what stands there is refused.
        {"a file in the place of the folder", shared, nullptr, file(in_shared, "planted"),
         "is not a folder"},
        {"the planter's own folder in its place", shared, nullptr, folder(in_shared),
         "belongs to another user"},
        {"a link in its place into the planter's folder", shared, nullptr,
         link(planters, in_shared), "is a symbolic link"},
        {"a link in its place to the victim's own folder", shared, nullptr, link(own, in_shared),
         "is a symbolic link"},
        // The victim's own folder, left open to everyone: made private; a link planted in it is
        // replaced, a folder planted in it stops the download.
        {"a link planted in the victim's open folder", shared, folder(in_shared),
         link(own_file, in_shared + "/" + name), ""},
        {"a folder planted in the victim's open folder", shared, folder(in_shared),
         folder(in_shared + "/" + name), "cannot save"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string cache = row.cache_home.empty() ? home + "/.cache" : row.cache_home;
        const std::string place = cache + "/tervane";
        // Each row starts afresh.
        std::error_code ec;
        for (const std::string& p : {old_place, in_shared, home + "/.cache"})
            std::filesystem::remove_all(p, ec);
        for (const auto& e : std::filesystem::directory_iterator(planters))
            std::filesystem::remove_all(e.path(), ec);
        if (row.first) {
            ASSERT_TRUE(as_user(victim, row.first));
        }
        if (row.plant) {
            ASSERT_TRUE(as_user(planter, row.plant));
        }
        auto before = listing(root.path());
        script_server server({new_version, answer(200, "", setup)});
        const outcome o = fetch(server.port(), row.cache_home);
        ASSERT_EQ(server.requests().size(), 2u) << "the check and the download";

        // Nothing outside the victim's private folder changed: the victim's file, the planted
        // things and the planter's folder are as they were.
        struct stat st {};
        const bool private_folder = ::lstat(place.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                                    st.st_uid == victim;
        auto after = listing(root.path(), private_folder ? place : std::string());
        if (private_folder)
            std::erase_if(before, [&](const auto& e) {
                return e.first == place.substr(root.path().size()) ||
                       e.first.rfind(place.substr(root.path().size()) + "/", 0) == 0;
            });
        if (row.cache_home.empty()) {
            // The missing cache home was made, private too.
            const std::string made = cache.substr(root.path().size());
            EXPECT_EQ(after[made], std::to_string(victim) + " 448 folder");
            after.erase(made);
        }
        EXPECT_EQ(changes(before, after), "");
        EXPECT_EQ(test::read_file(own_file), "the victim's own notes");
        if (*row.refusal == '\0') {
            EXPECT_TRUE(o.ok) << o.told;
            EXPECT_EQ(o.path, place + "/" + name);
            EXPECT_NE(o.told.find(place + "/" + name), std::string::npos) << o.told;
            EXPECT_TRUE(private_folder);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            struct stat fst {};
            EXPECT_EQ(::lstat((place + "/" + name).c_str(), &fst), 0);
            EXPECT_TRUE(S_ISREG(fst.st_mode));
            EXPECT_EQ(fst.st_uid, victim);
            EXPECT_EQ(test::read_file(place + "/" + name), setup);
            if (private_folder) {
                EXPECT_EQ(listing(place).size(), 1u) << "no part left beside it";
            }
        } else {
            EXPECT_FALSE(o.ok);
            EXPECT_TRUE(o.path.empty());
            // A clear message: where and why.
            EXPECT_NE(o.told.find(place), std::string::npos) << o.told;
            EXPECT_NE(o.told.find(row.refusal), std::string::npos) << o.told;
            if (private_folder) {
                for (const auto& [p, d] : listing(place)) {
                    EXPECT_EQ(p, "/" + name) << "only what was planted";
                }
            }
        }
    }
}
#endif

} // namespace
} // namespace tv
