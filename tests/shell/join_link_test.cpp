// The join-request hand-over over real Unix sockets: the sender against the receiver and against
// stand-ins, the receiver's answers to malformed and slow requests on a test clock, requests from
// another user, and the window-less join path behind the receiver.
#include "shell/join_link.h"

#include "shell/engine_join.h"
#include "shell/join_socket.h"
#include "shell/rpc_socket.h"
#include "shell/ui_host.h"
#include "tests/shell/rpc_fake_engine.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tv::test {
namespace {

constexpr uint32_t nobody = 65534;

struct recording_target final : join_target {
    bool online = true;
    std::vector<join_command> taken;
    bool logged_in() override { return online; }
    void take_join(const join_command& c) override { taken.push_back(c); }
};

bytes request_frame(const bytes& record) {
    bytes f;
    put_u32(f, static_cast<uint32_t>(record.size()));
    return f + record;
}

const join_command lan{"lan-party", "pw"};

struct join_fixture : ::testing::Test {
    temp_root root;
    test_clock clock; // deadlines pass only when a test moves it
    std::string folder, path;
    recording_target target;
    join_receiver receiver{target};

    void SetUp() override {
        fdl_init();
        std::filesystem::create_directories(root.root() + "/xdg");
        folder = root.root() + "/xdg/tervane";
        path = folder + "/ui.sock";
        ASSERT_TRUE(receiver.start(path));
    }
    void TearDown() override {
        receiver.stop();
        run_rounds(2);
    }

    // A sender on a thread of its own while loop 0 runs here; its result.
    uint32_t send_while_serving(const join_command& c, const std::string& to) {
        std::atomic<bool> done{false};
        uint32_t result = 99;
        std::thread t([&] {
            result = SendJoinCommand(c, to);
            done = true;
        });
        run_until([&] { return done.load(); });
        t.join();
        return result;
    }

    std::unique_ptr<link_client> raw_client() {
        int fd = join_connect(path);
        EXPECT_GE(fd, 0) << errno;
        return std::make_unique<link_client>(fd);
    }
    // The receiver's answer to a client, once it has closed; -1 when it closed without one.
    int64_t answer_of(link_client& c) {
        EXPECT_TRUE(c.wait_closed());
        if (c.raw().size() != 4)
            return -1;
        msg_reader r(c.raw());
        return get_u32(r);
    }
};

TEST_F(join_fixture, a_request_is_taken_when_logged_in_and_answered_offline_otherwise) {
    struct row {
        bool online;
        uint32_t result;
    } rows[] = {{true, cmd_accepted}, {false, cmd_offline}, {true, cmd_accepted}};
    size_t taken = 0;
    for (const auto& r : rows) {
        target.online = r.online;
        EXPECT_EQ(send_while_serving(lan, path), r.result);
        taken += r.result == cmd_accepted ? 1 : 0;
        ASSERT_EQ(target.taken.size(), taken);
        if (r.online) {
            EXPECT_EQ(target.taken.back(), lan);
        }
    }
    // The socket is this user's alone, in a folder only this user may enter.
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(join_fixture, nothing_listening_means_not_running_at_once) {
    receiver.stop();
    EXPECT_FALSE(std::filesystem::exists(path));
    // No clock movement: the answer does not wait for the deadline.
    EXPECT_EQ(SendJoinCommand(lan, path), cmd_not_running);
    EXPECT_EQ(SendJoinCommand(lan, ""), cmd_not_running);
    EXPECT_EQ(SendJoinCommand(lan, root.root() + "/no-such-folder/ui.sock"), cmd_not_running);
}

TEST_F(join_fixture, malformed_requests_are_answered_syntax_and_nothing_is_taken) {
    struct row {
        const char* what;
        bytes frame;
        int64_t answer;
    } rows[] = {
        {"another type",
         request_frame(bytes("\x06\x04"
                             "abcd\x00",
                             7)),
         cmd_syntax},
        {"name of 3",
         request_frame(bytes("\x07\x03"
                             "abc\x00",
                             6)),
         cmd_syntax},
        {"name of 65", request_frame("\x07\x41" + std::string(65, 'n') + std::string(1, '\0')),
         cmd_syntax},
        {"record shorter than its lengths",
         request_frame("\x07\x04"
                       "abcd\x09"
                       "pw"),
         cmd_syntax},
        {"a byte behind the password",
         request_frame(bytes("\x07\x04"
                             "abcd\x00!",
                             8)),
         cmd_syntax},
        {"empty record", request_frame(""), cmd_syntax},
        // Refused from its length word alone: the receiver does not wait for 64 KiB.
        {"longer than any record", bytes("\x00\x01\x00\x00", 4), cmd_syntax},
        {"well formed", request_frame(encode_join_record(lan)), cmd_accepted},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto c = raw_client();
        c->send(r.frame);
        EXPECT_EQ(answer_of(*c), r.answer);
    }
    ASSERT_EQ(target.taken.size(), 1u);
    EXPECT_EQ(target.taken[0], lan);
}

TEST_F(join_fixture, a_request_in_pieces_is_put_together) {
    bytes f = request_frame(encode_join_record(lan));
    auto c = raw_client();
    for (size_t i = 0; i < f.size(); ++i) {
        c->send(bytes(1, f[i]));
        run_rounds(1);
        if (i + 1 < f.size()) {
            EXPECT_TRUE(c->pump()) << "closed after " << i + 1 << " bytes";
        }
    }
    EXPECT_EQ(answer_of(*c), cmd_accepted);
    EXPECT_EQ(target.taken.size(), 1u);
}

TEST_F(join_fixture, slow_and_silent_clients_are_closed_at_the_deadline_while_others_are_served) {
    auto silent = raw_client();
    auto half = raw_client();
    half->send(request_frame(encode_join_record(lan)).substr(0, 6));
    run_until([&] { return receiver.pending() == 2; });
    // With both waiting, a request in between is answered.
    EXPECT_EQ(send_while_serving(lan, path), cmd_accepted);
    EXPECT_EQ(receiver.pending(), 2u);
    clock.advance(join_deadline_ms - 1);
    run_rounds(2);
    EXPECT_TRUE(silent->pump());
    EXPECT_TRUE(half->pump());
    clock.advance(1);
    EXPECT_EQ(answer_of(*silent), -1);
    EXPECT_EQ(answer_of(*half), -1);
    EXPECT_EQ(receiver.pending(), 0u);
    EXPECT_EQ(target.taken.size(), 1u);
}

TEST_F(join_fixture, a_receiver_that_started_later_keeps_its_socket_when_the_first_stops) {
    recording_target second_target;
    join_receiver second(second_target);
    ASSERT_TRUE(second.start(path));
    receiver.stop();
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(send_while_serving(lan, path), cmd_accepted);
    EXPECT_TRUE(target.taken.empty());
    EXPECT_EQ(second_target.taken.size(), 1u);
}

TEST_F(join_fixture, a_folder_another_user_owns_is_not_used) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder away";
    receiver.stop();
    std::string other = root.root() + "/xdg-other/tervane";
    std::filesystem::create_directories(other);
    ASSERT_EQ(chown(other.c_str(), nobody, nobody), 0);
    EXPECT_FALSE(receiver.start(other + "/ui.sock"));
    EXPECT_FALSE(std::filesystem::exists(other + "/ui.sock"));
}

// Drops the child process to another account, as setpriv --reuid --regid --clear-groups does.
bool become_nobody() {
    return setgroups(0, nullptr) == 0 && setresgid(nobody, nobody, nobody) == 0 &&
           setresuid(nobody, nobody, nobody) == 0;
}

TEST_F(join_fixture, a_request_from_another_user_is_refused_without_an_answer) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child as another user";
    // Open the way past the folder and the socket's mode, so that only the receiver's own check
    // of the connecting user stands between that user and the engine.
    ASSERT_EQ(chmod(root.root().c_str(), 0755), 0);
    ASSERT_EQ(chmod((root.root() + "/xdg").c_str(), 0755), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Sends a well-formed request by hand (the sender itself would not talk to another
        // user's receiver) and counts the bytes of the answer until the receiver hangs up.
        if (!become_nobody())
            _exit(90);
        int fd = join_connect(path);
        if (fd < 0)
            _exit(91);
        bytes req = request_frame(encode_join_record(lan)), got;
        size_t sent = 0;
        join_write(fd, req, sent); // fails when the receiver has hung up already
        while (join_read(fd, got, 512) >= 0)
            join_poll(fd, false, 1000);
        _exit(static_cast<int>(std::min<size_t>(got.size(), 80)));
    }
    int status = 0;
    run_until([&] { return waitpid(child, &status, WNOHANG) == child; });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0); // no answer at all
    EXPECT_TRUE(target.taken.empty());
    EXPECT_EQ(receiver.pending(), 0u);
}

TEST_F(join_fixture, the_sender_tells_nothing_to_a_listener_of_another_user) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child as another user";
    std::string open_dir = root.root() + "/open";
    std::filesystem::create_directories(open_dir);
    ASSERT_EQ(chmod(root.root().c_str(), 0755), 0);
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    std::string other = open_dir + "/ui.sock";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Listens as another user and counts what it is told.
        ::close(ready[0]);
        if (!become_nobody())
            _exit(90);
        socket_access a;
        a.mode = 0666;
        int l = rpc_listen(other, a);
        if (l < 0)
            _exit(91);
        if (write(ready[1], "x", 1) != 1)
            _exit(92);
        int fd = -1;
        while ((fd = rpc_accept(l)) < 0)
            join_poll(l, false, 1000);
        // Hangs up after a whole request, so a sender that talked does not wait for an answer.
        bytes got;
        while (join_read(fd, got, 512) >= 0 &&
               (got.size() < 4 || got.size() < 4 + size_t(load_be32(got.data()))))
            join_poll(fd, false, 1000);
        _exit(static_cast<int>(std::min<size_t>(got.size(), 100)));
    }
    ::close(ready[1]);
    char b = 0;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(SendJoinCommand(lan, other), cmd_not_running);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0); // not one byte of the request
}

// A stand-in for the running user interface that answers as it is told, after reading the
// whole request.
struct fake_receiver {
    int listen_fd = -1;
    explicit fake_receiver(const std::string& at) {
        socket_access a;
        a.mode = 0600;
        listen_fd = rpc_listen(at, a);
    }
    ~fake_receiver() { ::close(listen_fd); }
    // Accepts one sender and reads its request.
    unique_fd take_request(bytes& got) {
        int fd = -1;
        while ((fd = rpc_accept(listen_fd)) < 0)
            join_poll(listen_fd, false, 1000);
        for (;;) {
            if (join_read(fd, got, 512) < 0)
                break;
            if (got.size() >= 4 && got.size() >= 4 + size_t(load_be32(got.data())))
                break;
            join_poll(fd, false, 1000);
        }
        return unique_fd(fd);
    }
};

TEST_F(join_fixture, the_sender_waits_one_second_for_an_answer_and_no_longer) {
    receiver.stop();
    fake_receiver fake(path);
    ASSERT_GE(fake.listen_fd, 0);
    struct row {
        const char* what;
        uint64_t after_ms;              // how far the clock moves before anything comes back
        std::optional<uint32_t> answer; // nullopt: none
        bool close_after;
        uint32_t result;
    } rows[] = {
        {"answer at once", 0, cmd_offline, false, cmd_offline},
        {"answer just in time", join_deadline_ms - 1, cmd_accepted, false, cmd_accepted},
        {"an answer of no meaning is passed on", 0, 9u, false, 9u},
        {"closed without an answer", 0, std::nullopt, true, cmd_not_running},
        {"no answer in time", join_deadline_ms, std::nullopt, false, cmd_not_running},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::atomic<bool> done{false};
        uint32_t result = 99;
        std::thread t([&] {
            result = SendJoinCommand(lan, path);
            done = true;
        });
        bytes got;
        unique_fd fd = fake.take_request(got);
        EXPECT_EQ(got, request_frame(encode_join_record(lan)));
        EXPECT_FALSE(done.load()); // the clock has not moved: it still waits
        clock.advance(r.after_ms);
        if (r.answer) {
            bytes a;
            put_u32(a, *r.answer);
            size_t n = 0;
            EXPECT_TRUE(join_write(fd.get(), a, n));
        }
        if (r.close_after)
            fd = unique_fd();
        t.join();
        EXPECT_EQ(result, r.result);
    }
}

class recording_ui final : public ui_host {
public:
    std::vector<std::string> shown;
    void start_splash() override {}
    void stop_splash() override {}
    void show_message(const char* id, const std::string&, bool) override { shown.push_back(id); }
    bool load_ui_texts(const std::string&) override { return true; }
    void run_main_window(ShellState&) override {}
    void restore_main_window() override {}
};

TEST(engine_join_test, a_taken_request_joins_once_and_goes_online_on_success) {
    struct row {
        const char* what;
        uint32_t state;
        bool known;
        uint8_t code; // the server's answer
        std::vector<std::string> calls;
        std::vector<std::string> shown;
    } rows[] = {
        {"joined", 14, false, 1, {"join_network lan-party pw 0", "send_netop lan-party 1"}, {}},
        {"refused by the server", 14, false, 24, {"join_network lan-party pw 0"}, {}},
        {"already a member", 14, true, 1, {}, {"IDS_JOIN_E_DUP"}},
        {"went offline since", 7, false, 1, {}, {"IDS_E_IPC_OFFLINE"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        fake_engine engine;
        engine.state = r.state;
        if (r.known)
            engine.add_network("lan-party");
        recording_ui ui;
        engine_join j(engine, ui);
        j.take_join(lan);
        engine.rcb->on_result(r.code);
        EXPECT_EQ(engine.calls, r.calls);
        EXPECT_EQ(ui.shown, r.shown);
        EXPECT_FALSE(j.busy());
        EXPECT_EQ(engine.rcb, &no_result_cb()); // a late answer reaches nobody
    }
}

TEST(engine_join_test, a_request_while_a_join_waits_for_its_answer_is_dropped) {
    fake_engine engine;
    engine.state = 14;
    recording_ui ui;
    engine_join j(engine, ui);
    j.take_join(lan);
    j.take_join({"other-net", ""});
    EXPECT_TRUE(j.busy());
    engine.rcb->on_result(1);
    j.take_join({"other-net", ""});
    EXPECT_EQ(engine.calls,
              (std::vector<std::string>{"join_network lan-party pw 0", "send_netop lan-party 1",
                                        "join_network other-net  0"}));
}

// A join whose answer can no longer come (the link ended, or a window's dialog took the answer's
// place) does not hold back the next request; leaving, the joiner takes out only itself.
TEST(engine_join_test, a_join_whose_answer_cannot_come_lets_the_next_request_through) {
    struct a_dialog final : result_cb {};
    a_dialog dialog;
    const struct {
        const char* what;
        std::function<void(fake_engine&)> between;
    } rows[] = {
        {"the link ended", [](fake_engine& e) { e.rcb->on_no_answer(); }},
        {"a dialog took over", [&](fake_engine& e) { e.set_result_cb(&dialog); }},
        {"a dialog came and went",
         [&](fake_engine& e) {
             e.set_result_cb(&dialog);
             e.release_result_cb(&dialog);
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        fake_engine engine;
        engine.state = 14;
        recording_ui ui;
        engine_join j(engine, ui);
        j.take_join(lan);
        r.between(engine);
        j.take_join({"other-net", ""});
        EXPECT_EQ(engine.calls, (std::vector<std::string>{"join_network lan-party pw 0",
                                                          "join_network other-net  0"}));
        EXPECT_TRUE(j.busy());
        EXPECT_EQ(engine.rcb, &j);
    }

    fake_engine engine;
    engine.state = 14;
    recording_ui ui;
    {
        engine_join j(engine, ui);
        j.take_join(lan);
        engine.set_result_cb(&dialog);
    }
    EXPECT_EQ(engine.rcb, &dialog);
}

} // namespace
} // namespace tv::test
