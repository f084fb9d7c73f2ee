// Admission to the service link of a connection from a real second account: the user id comes from
// the socket's peer credentials, so an account named in GuiUser is let in and any other is refused
// with answer 1, whatever the socket's mode lets through.
#include "shell/rpc_server.h"

#include "foundation/config.h"
#include "shell/join_socket.h"
#include "shell/rpc_socket.h"
#include "tests/shell/rpc_fake_engine.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_clock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tv::test {
namespace {

TEST(rpc_admission_test, another_account_is_admitted_only_when_guiuser_names_it) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child as another user";
    passwd* pw = getpwnam("nobody");
    if (pw == nullptr)
        GTEST_SKIP() << "no account 'nobody'";
    const uint32_t uid = pw->pw_uid, gid = pw->pw_gid;
    temp_root root;
    test_clock clock;
    fdl_init();
    fake_engine engine;
    config cfg;
    cfg.config_folder = root.config_home() + "/Tervane";
    std::filesystem::create_directories(cfg.config_folder);
    rpc_server server(engine, cfg);
    socket_access open_to_all;
    open_to_all.mode = 0666;
    std::string path = root.root() + "/Tervane.Rpc";
    ASSERT_EQ(chmod(root.root().c_str(), 0755), 0);
    ASSERT_TRUE(server.start_at(path, open_to_all));
    struct row {
        const char* what;
        bool anyone;
        std::set<std::u16string> users;
        int answer;
    } rows[] = {
        {"anyone", true, {}, 0},
        {"only root", false, {u"root"}, 1},
        {"named", false, {u"root", u"nobody"}, 0},
        {"named in other case", false, {u"NOBODY"}, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        cfg.gui_anyone = r.anyone;
        cfg.gui_user = r.users;
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Greets as the other account and exits with the answer byte (9: closed without one).
            if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
                setresuid(uid, uid, uid) != 0)
                _exit(90);
            int fd = rpc_connect(path);
            if (fd < 0 || !rpc_write_byte(fd, 0))
                _exit(91);
            for (;;) {
                uint8_t b = 0;
                int got = rpc_read_byte(fd, b);
                if (got == 1)
                    _exit(b);
                if (got < 0)
                    _exit(9);
                join_poll(fd, false, 1000);
            }
        }
        int status = 0;
        run_until([&] { return waitpid(child, &status, WNOHANG) == child; });
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), r.answer);
        // A refused link is closed a second later.
        clock.advance(rpc_listener::refusal_ms);
        run_until([&] { return server.pending() == 0; });
    }
}

} // namespace
} // namespace tv::test
