// The user interface's side of opening the link: the check of the listening end before anything
// is sent, the greeting answer, the handshake and its failures. Waits are driven by a test clock
// that advances on every pass of loop 0.
#include "shell/rpc_link.h"

#include "shell/named_object.h"
#include "shell/rpc_server.h"
#include "shell/rpc_socket.h"
#include "tests/shell/rpc_fake_engine.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_clock.h"
#include "transport/buf_io.h"
#include "transport/file_io.h"
#include "transport/frame_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace tv::test {
namespace {

using namespace tv::rpc;

// Moves the test clock on by 100 ms on every pass of loop 0, so that a wait with a limit ends
// after a known number of passes whatever the machine's speed.
struct ticking_clock final : fdl_handler {
    test_clock clock;
    fdl_entry entry{this, 0};
    ticking_clock() {
        fdl_init();
        entry.period = 0;
        fdl_add(entry);
    }
    ~ticking_clock() override { fdl_remove(entry); }
    void on_event(fdl_entry&, uint32_t) override { clock.advance(100); }
};

struct link_fixture : ::testing::Test {
    temp_root root;
    ticking_clock tick;
    fake_engine engine;
    config cfg;
    std::unique_ptr<rpc_server> server;
    void SetUp() override {
        cfg.config_folder = root.config_home() + "/Tervane";
        std::filesystem::create_directories(cfg.config_folder);
        cfg.nickname = "svc";
        cfg.identity = 0x05000001;
        server = std::make_unique<rpc_server>(engine, cfg);
        ASSERT_TRUE(server->start());
    }
    void TearDown() override {
        server.reset();
        run_rounds(2);
    }
};

TEST_F(link_fixture, the_greeting_answer_decides_and_an_untrusted_end_hears_nothing) {
    unique_fd fd;
    EXPECT_EQ(rpc_open_link(rpc_server::socket_path(), {0}, 15000, fd), link_result::ok);
    EXPECT_TRUE(fd);

    cfg.gui_anyone = false;
    unique_fd fd2;
    EXPECT_EQ(rpc_open_link(rpc_server::socket_path(), {0}, 15000, fd2), link_result::refused);
    EXPECT_FALSE(fd2);

    EXPECT_EQ(rpc_open_link(root.root() + "/nothing-here", {0}, 15000, fd2),
              link_result::no_service);

    // A socket made by someone else (here: a listener that the test holds, trusted only when its
    // uid is in the set) gets no byte at all.
    std::string fake = root.root() + "/fake.sock";
    unique_fd listener(rpc_listen(fake, socket_access{}));
    ASSERT_TRUE(listener);
    EXPECT_EQ(rpc_open_link(fake, {4242}, 15000, fd2), link_result::not_trusted);
    unique_fd accepted(rpc_accept(listener.get()));
    ASSERT_TRUE(accepted);
    uint8_t b = 0;
    EXPECT_EQ(rpc_read_byte(accepted.get(), b), -1); // closed, and nothing came before the close

    // A listener that never answers: the greeting wait ends at its limit.
    EXPECT_EQ(rpc_open_link(fake, {0}, 1000, fd2), link_result::no_answer);
}

// A service that accepts nothing (its loop stalled) while its queue of new connections is full: the
// connect is tried again until the limit, and the open gives up then instead of waiting for ever.
TEST(rpc_link_queue, a_full_connection_queue_ends_the_open_at_its_limit) {
    temp_root root;
    ticking_clock tick;
    const std::string path = root.root() + "/full.sock";
    unique_fd listener(rpc_listen(path, socket_access{}));
    ASSERT_TRUE(listener);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    std::vector<unique_fd> queued;
    for (;;) {
        unique_fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(s);
        if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
        queued.push_back(std::move(s));
    }
    // The open runs loop 0 on its own thread; this one only watches for its end.
    std::atomic<bool> done{false};
    std::atomic<bool> let_through{false};
    link_result result = link_result::ok;
    bool ended_by_itself = false;
    unique_fd fd;
    std::thread opener([&] {
        result = rpc_open_link(path, {uint32_t(getuid())}, 1000, fd);
        ended_by_itself = !let_through.load();
        done = true;
    });
    // A guard against a hang, not a speed check: after it the queue is emptied, so that a connect
    // still waiting gets through and the thread ends.
    for (int i = 0; i < 3000 && !done; ++i)
        ::poll(nullptr, 0, 10);
    let_through = true;
    while (unique_fd accepted{rpc_accept(listener.get())})
        queued.push_back(std::move(accepted));
    opener.join();
    EXPECT_TRUE(ended_by_itself);
    EXPECT_EQ(result, link_result::no_answer);
    EXPECT_FALSE(fd);
}

} // namespace
} // namespace tv::test
