// The wait for a server program to listen, which every test with an outside server stands on.
#include "foundation/process.h"
#include "tests/support/sockets.h"
#include "tests/support/tcp_extra.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace tv::test {
namespace {

// Another program listening on the port picked for the server is not the server: the wait goes
// on until the server ends, and says so.
TEST(wait_listening, a_listener_of_another_process_is_not_the_server) {
    uint16_t port = 0;
    unique_fd other = tcp_listener(port);
    ASSERT_TRUE(other);
    child_process server;
    ASSERT_TRUE(server.start({"/bin/sh", "-c", "sleep 0.3; exit 3"}));
    int code = 0;
    EXPECT_FALSE(wait_listening(port, server, code));
    EXPECT_EQ(code, 3);
}

TEST(wait_listening, the_server_or_a_process_it_started_listening_is_seen) {
    const std::string socat = find_program("socat");
    if (socat.empty())
        GTEST_SKIP() << "socat is not installed (scripts/deps installs it)";
    struct row {
        const char* what;
        bool in_child;
    };
    for (const row& r : {row{"the server itself", false}, row{"a child of the server", true}}) {
        SCOPED_TRACE(r.what);
        const uint16_t port = closed_tcp_port();
        const std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1";
        std::vector<std::string> argv = {socat, "-u", listen, "OPEN:/dev/null"};
        if (r.in_child) // the shell waits for socat instead of becoming it
            argv = {"/bin/sh", "-c", "\"$0\" -u " + listen + " OPEN:/dev/null; exit 0", socat};
        child_process server;
        ASSERT_TRUE(server.start(argv));
        int code = 0;
        ASSERT_TRUE(wait_listening(port, server, code)) << "ended with " << code;
        // socat ends after one connection, and the shell with it: a kill would reach only the
        // shell and leave socat listening.
        {
            unique_fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        }
        EXPECT_TRUE(server.wait(60000, code));
        EXPECT_EQ(code, 0);
    }
}

} // namespace
} // namespace tv::test
