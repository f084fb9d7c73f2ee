// The TCP socket io and the Unix-socket io on real sockets, driven by loop 0.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "tests/support/mem_io.h"
#include "tests/support/run_loop.h"
#include "tests/support/sockets.h"
#include "tests/support/tcp_extra.h"
#include "transport/buf_io.h"
#include "transport/file_io.h"
#include "transport/frame_io.h"
#include "transport/sock_io.h"

namespace tv {
namespace {

using test::recording_sink;
using test::run_until;

struct tcp_fixture : ::testing::Test {
    uint16_t port = 0;
    unique_fd listener;
    unique_fd peer;
    recording_sink sink;
    io* sock = nullptr;

    void SetUp() override {
        listener = test::tcp_listener(port);
        ASSERT_TRUE(listener);
    }
    void TearDown() override {
        if (sock)
            sock->close();
    }
    // Connects a sock_io to the listener and accepts the peer end; prepare sees the socket first.
    void connect(const std::function<void(int)>& prepare = {}) {
        unique_fd s = test::connect_nonblocking(port);
        if (prepare)
            prepare(s.get());
        sock = sock_io_new(s.release());
        sock->open(&sink);
        ASSERT_TRUE(run_until([&] { return sink.ready > 0; }));
        ASSERT_TRUE(run_until([&] { return bool(peer = test::accept_one(listener.get())); }));
    }
};

TEST_F(tcp_fixture, connects_and_carries_bytes_both_ways) {
    connect();
    EXPECT_EQ(sink.ready, 1);
    EXPECT_EQ(sock->write("to peer"), 7u);
    std::string got;
    ASSERT_TRUE(run_until([&] { return (got += test::read_some(peer.get())) == "to peer"; }));
    bytes big(5000, 'q'); // more than one 1500-byte receive
    ASSERT_TRUE(test::send_all(peer.get(), big));
    ASSERT_TRUE(run_until([&] { return sink.joined().size() == big.size(); }));
    EXPECT_EQ(sink.joined(), big);
    EXPECT_LE(sink.reads.front().size(), 1500u);
    EXPECT_TRUE(sink.errors.empty());
}

TEST_F(tcp_fixture, a_refused_connect_reports_hmm_with_the_error) {
    sock = sock_io_new(test::connect_nonblocking(test::closed_tcp_port()).release());
    sock->open(&sink);
    ASSERT_TRUE(run_until([&] { return !sink.errors.empty(); }));
    test::run_rounds(3);
    ASSERT_EQ(sink.errors.size(), 1u);
    EXPECT_EQ(sink.errors[0], std::make_pair(std::string("hmm"), int32_t(ECONNREFUSED)));
    EXPECT_EQ(sink.ready, 0);
    EXPECT_EQ(sock->write("x"), 0u);
}

TEST_F(tcp_fixture, an_orderly_peer_close_is_on_close_once) {
    connect();
    ASSERT_TRUE(test::send_all(peer.get(), "last words"));
    peer.reset();
    ASSERT_TRUE(run_until([&] { return sink.closes > 0; }));
    test::run_rounds(3);
    EXPECT_EQ(sink.joined(), "last words");
    EXPECT_EQ(sink.closes, 1);
    EXPECT_TRUE(sink.errors.empty());
}

TEST_F(tcp_fixture, a_reset_is_a_read_error) {
    connect();
    test::close_with_reset(peer);
    ASSERT_TRUE(run_until([&] { return !sink.errors.empty(); }));
    EXPECT_EQ(sink.errors[0], std::make_pair(std::string("read"), int32_t(ECONNRESET)));
    EXPECT_EQ(sink.closes, 0);
}

// Writing to a connection the peer has reset must fail with "write", not kill the process
// with SIGPIPE (the test keeps the default SIGPIPE action).
TEST_F(tcp_fixture, writing_after_a_reset_fails_without_sigpipe) {
    connect();
    test::close_with_reset(peer);
    for (int i = 0; i < 100 && sink.errors.empty(); ++i)
        sock->write("are you there?");
    ASSERT_EQ(sink.errors.size(), 1u);
    EXPECT_EQ(sink.errors[0].first, "write");
    EXPECT_TRUE(sink.errors[0].second == EPIPE || sink.errors[0].second == ECONNRESET)
        << sink.errors[0].second;
}

// The peer reads nothing for a while: the socket takes part of a large write and asks for a
// writable event; on_ready follows only once the peer has made room, and nothing is lost.
// Both ends have fixed buffers, the peer's far smaller than a third of the sender's: the kernel
// cannot grow them (its tuning remembers earlier connections to the same address, so a later test
// once saw the whole rest taken in one go), and what the peer's window takes before it reads
// cannot make the sender writable again. So room comes only from the peer reading.
TEST_F(tcp_fixture, a_slow_reader_forces_partial_writes_and_write_interest) {
    test::fix_buffers(listener.get(), 0, 32 << 10);
    connect([](int fd) { test::fix_buffers(fd, 512 << 10, 0); });
    bytes data(4 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char(i * 31 + (i >> 13));
    size_t sent = sock->write(data);
    ASSERT_LT(sent, data.size());
    auto* entry = &static_cast<sock_io*>(sock)->entry();
    EXPECT_TRUE(entry->interest & fdl_writable);
    test::run_rounds(5);
    EXPECT_EQ(sink.ready, 1) << "no room yet, so no on_ready";

    std::string got;
    int partials = 1;
    while (sent < data.size()) {
        const int before = sink.ready;
        ASSERT_TRUE(run_until([&] {
            got += test::read_all_now(peer.get());
            return sink.ready > before;
        }));
        const size_t k = sock->write(std::string_view(data).substr(sent));
        partials += sent + k < data.size();
        sent += k;
    }
    ASSERT_TRUE(
        run_until([&] { return (got += test::read_all_now(peer.get())).size() == data.size(); }));
    EXPECT_TRUE(got == data);
    EXPECT_GT(partials, 1);
    EXPECT_FALSE(entry->interest & fdl_writable) << "write interest dropped once everything went";
}

TEST_F(tcp_fixture, paused_reading_delivers_nothing_until_resumed) {
    connect();
    sock->pause_read();
    ASSERT_TRUE(test::send_all(peer.get(), "held"));
    // Once the bytes are there, a round that watched the socket for reading would deliver them.
    test::wait_readable(static_cast<sock_io*>(sock)->entry().socket);
    fdl_wait(0, 0);
    EXPECT_TRUE(sink.reads.empty());
    sock->resume_read();
    ASSERT_TRUE(run_until([&] { return sink.joined() == "held"; }));
}

TEST_F(tcp_fixture, closing_inside_on_read_stops_delivery) {
    connect();
    sink.on_read_do = [&](bytes&) {
        sock->close();
        sock = nullptr;
    };
    ASSERT_TRUE(test::send_all(peer.get(), bytes(6000, 'z')));
    ASSERT_TRUE(run_until([&] { return !sink.reads.empty(); }));
    test::run_rounds(3);
    EXPECT_EQ(sink.reads.size(), 1u);
}

// A full server-link stack over a real socket: queue under framing, frames split by the network.
TEST_F(tcp_fixture, a_framed_stack_over_tcp_delivers_whole_frames) {
    io* stack =
        frame_io_new(buf_io_new(sock_io_new(test::connect_nonblocking(port).release()), 0x40000),
                     0x80000, false);
    stack->open(&sink);
    ASSERT_TRUE(run_until([&] { return sink.ready > 0; }));
    ASSERT_TRUE(run_until([&] { return bool(peer = test::accept_one(listener.get())); }));
    bytes frames;
    for (uint32_t len : {0u, 10u, 70000u, 3u}) {
        put_u32(frames, len);
        frames.append(len, char('a' + len % 26));
    }
    for (size_t i = 0; i < frames.size(); i += 999)
        ASSERT_TRUE(test::send_all(peer.get(), frames.substr(i, 999)));
    ASSERT_TRUE(run_until([&] { return sink.reads.size() == 4; }));
    EXPECT_EQ(sink.joined(), frames);
    EXPECT_EQ(sink.reads[2].size(), 70004u);
    stack->close();
}

struct unix_fixture : ::testing::Test {
    unique_fd peer;
    recording_sink sink;
    io* f = nullptr;
    void SetUp() override {
        auto [a, b] = test::socket_pair();
        peer = std::move(b);
        f = file_io_new(a.release());
        f->open(&sink);
    }
    void TearDown() override {
        if (f)
            f->close();
    }
    // Replaces the bare socket io with the RPC link's stack (framing over a bounded queue) on a new
    // socket pair, ready.
    void open_rpc_stack() {
        f->close();
        auto [a, b] = test::socket_pair();
        peer = std::move(b);
        f = frame_io_new(buf_io_new(file_io_new(a.release()), 0x100000), 0x100000, false);
        f->open(&sink);
        ASSERT_TRUE(run_until([&] { return sink.ready > 0; }));
    }
};

TEST_F(unix_fixture, reports_ready_once_at_start_and_carries_bytes) {
    ASSERT_TRUE(run_until([&] { return sink.ready > 0; }));
    test::run_rounds(3);
    EXPECT_EQ(sink.ready, 1);
    EXPECT_EQ(f->write("request"), 7u);
    EXPECT_EQ(test::read_all_now(peer.get()), "request");
    ASSERT_TRUE(test::send_all(peer.get(), bytes(0x5000, 'r')));
    ASSERT_TRUE(run_until([&] { return sink.joined().size() == 0x5000; }));
    EXPECT_EQ(sink.reads.front().size(), 0x2000u);
}

TEST_F(unix_fixture, a_write_while_one_is_pending_returns_zero) {
    ASSERT_TRUE(run_until([&] { return sink.ready > 0; }));
    bytes big(4 << 20, 'b');
    big[0] = 'B';
    EXPECT_EQ(f->write(big), big.size()) << "the rest is held";
    EXPECT_EQ(f->write("next"), 0u);
    std::string got;
    ASSERT_TRUE(run_until([&] {
        got += test::read_all_now(peer.get());
        return sink.ready > 1;
    }));
    EXPECT_EQ(f->write("next"), 4u);
    ASSERT_TRUE(run_until(
        [&] { return (got += test::read_all_now(peer.get())).size() == big.size() + 4; }));
    EXPECT_TRUE(got == big + "next");
}

TEST_F(unix_fixture, the_peer_going_away_is_on_close) {
    ASSERT_TRUE(run_until([&] { return sink.ready > 0; }));
    ASSERT_TRUE(test::send_all(peer.get(), "bye"));
    peer.reset();
    ASSERT_TRUE(run_until([&] { return sink.closes > 0; }));
    test::run_rounds(3);
    EXPECT_EQ(sink.joined(), "bye");
    EXPECT_EQ(sink.closes, 1);
    EXPECT_TRUE(sink.errors.empty());
    EXPECT_EQ(f->write("late"), 0u);
}

// A paused link reads nothing: what the peer sends waits in the socket until it resumes.
TEST_F(unix_fixture, a_paused_link_leaves_what_comes_in_the_socket) {
    ASSERT_TRUE(run_until([&] { return sink.ready > 0; }));
    f->pause_read();
    ASSERT_TRUE(test::send_all(peer.get(), "held"));
    test::run_rounds(5);
    EXPECT_TRUE(sink.reads.empty());
    EXPECT_FALSE(f->serve_now(0) && !sink.reads.empty());
    f->resume_read();
    ASSERT_TRUE(run_until([&] { return !sink.reads.empty(); }));
    EXPECT_EQ(sink.joined(), "held");
}

TEST_F(unix_fixture, an_rpc_stack_carries_frames_both_ways) {
    ASSERT_NO_FATAL_FAILURE(open_rpc_stack());
    bytes msg;
    put_u32(msg, 3);
    msg += "abc";
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(f->write(msg), msg.size()); // the queue takes what the socket cannot yet
    std::string got;
    ASSERT_TRUE(run_until([&] { return (got += test::read_all_now(peer.get())).size() == 7000; }));
    ASSERT_TRUE(test::send_all(peer.get(), got));
    ASSERT_TRUE(run_until([&] { return sink.reads.size() == 1000; }));
    EXPECT_EQ(sink.reads[999], msg);
}

// A caller waiting for an answer inside on_read serves the link in place (as the user interface's
// requests do): every frame must still come exactly once and in order, however the frames of the
// reads fall.
TEST_F(unix_fixture, frames_served_while_a_frame_is_handled_come_once_in_order) {
    ASSERT_NO_FATAL_FAILURE(open_rpc_stack());
    auto frame = [](const char* text) {
        bytes m;
        put_u32(m, uint32_t(std::strlen(text)));
        return m + text;
    };
    bool served = false;
    sink.on_read_do = [&](bytes& data) {
        if (served || data != frame("ask"))
            return;
        served = true;
        // The answer arrives while "ask" is being handled, behind the frames that came with it.
        ASSERT_TRUE(test::send_all(peer.get(), frame("answer")));
        while (sink.reads.size() < 4 && f->serve_now(1000)) {
        }
    };
    ASSERT_TRUE(test::send_all(peer.get(), frame("ask") + frame("two") + frame("thr")));
    ASSERT_TRUE(run_until([&] { return sink.reads.size() >= 4; }));
    test::run_rounds(3);
    const std::vector<bytes> want = {frame("ask"), frame("two"), frame("thr"), frame("answer")};
    EXPECT_EQ(sink.reads, want);
}

} // namespace
} // namespace tv
