// The tervane program given a command file: it hands the join request to the running application
// over the per-user socket, which joins the network at the test mediation server; offline, with
// nothing running and as another user it says why and ends with a failure.
#include "foundation/process.h"
#include "shell/command_file.h"
#include "tests/mediator/mediator.h"
#include "tests/support/child_process.h"
#include "tests/support/signal_child.h"
#include "tests/support/temp_root.h"
#include "tests/support/file_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tv::test {
namespace {

#ifdef TV_TERVANE_BIN

class command_file_fx : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(med.start());
        med.start_thread();
        exe = program.path() + "/tervane";
        std::filesystem::copy_file(TV_TERVANE_BIN, exe);
        ASSERT_TRUE(med.write_key_file(program.path()));
        std::ofstream(program.path() + "/tervane.log");
        std::ofstream ini(config.path() + "/tervane-override.ini");
        ini << "SrvAddr 127.0.0.1\n"
            << "SrvPort " << med.tcp_endpoint().port << "\n"
            << "SrvConnMask 1\n"
            << "DummyTap 1\n";
        // Each test has its own runtime folder, so its socket is its own.
        runtime = root.root() + "/xdg-run";
        std::filesystem::create_directories(runtime);
        ASSERT_EQ(chmod(runtime.c_str(), 0700), 0);
        file = files.write("join.tervane",
                           "Type: command/join\r\nName: lan-party\r\nPass: " + password + "\r\n");
    }
    void TearDown() override {
        if (app.running()) {
            send_term(app.pid());
            int code = -1;
            app.wait(30000, code);
        }
        med.stop();
    }

    // window: the application shows its window (on Qt's offscreen platform), else none.
    void start_app(bool online, bool window = false) {
        std::ofstream(config.path() + "/tervane.ini")
            << "AutoLogin " << (online ? 1 : 0) << "\nUpnp 0\n";
        std::vector<std::string> e = env();
        if (window)
            e.back() = "QT_QPA_PLATFORM=offscreen";
        ASSERT_TRUE(app.start({exe, "-app", "-config", config.path()}, e));
        ASSERT_TRUE(wait_for_text(log_path(), online ? "-> 14." : "TervaneInit() done\n"))
            << read_file(log_path());
        ASSERT_TRUE(wait_for_text(log_path(), "ipc: join requests at ")) << read_file(log_path());
    }
    // No display unless a test asks for one: a start with a display shows its result in a box.
    std::vector<std::string> env() const {
        return {"XDG_RUNTIME_DIR=" + runtime, "DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="};
    }

    // A second start with the command file; its exit code and what it wrote to stderr.
    std::pair<int, std::string> run_with_file(std::vector<std::string> prefix = {}) {
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" 2>\"$TV_STDERR\"", "sh"};
        argv.insert(argv.end(), prefix.begin(), prefix.end());
        argv.push_back(exe);
        argv.push_back(file);
        std::vector<std::string> e = env();
        e.push_back("TV_STDERR=" + out.file("stderr"));
        if (!prefix.empty())
            e.push_back(options_without_suppressions("TSAN_OPTIONS"));
        child_process second;
        EXPECT_TRUE(second.start(argv, e));
        int code = -1;
        EXPECT_TRUE(second.wait(30000, code));
        return {code, out.read("stderr")};
    }
    std::string log_path() const { return program.path() + "/tervane.log"; }

    // The sanitizer's options less its suppressions file: a program started as another user may
    // not be allowed to read it in the source tree, and the command-file path loads nothing the
    // file is for.
    static std::string options_without_suppressions(const char* name) {
        std::string kept;
        if (const char* v = getenv(name)) {
            std::istringstream words(v);
            for (std::string w; words >> w;)
                if (w.rfind("suppressions=", 0) != 0)
                    kept += (kept.empty() ? "" : " ") + w;
        }
        return std::string(name) + "=" + kept;
    }

    size_t joins_of(uint32_t identity) {
        size_t n = 0;
        for (const auto& e : med.net_events())
            n += e.from == identity && e.type == 9 && e.name == "lan-party" ? 1 : 0;
        return n;
    }

    // Long enough that no random folder name in the log contains it by chance.
    const std::string password = "Vh3-join-password";
    temp_root root;
    med::mediator med;
    temp_dir program, config, files, out;
    std::string exe, runtime, file;
    child_process app;
};

TEST_F(command_file_fx, the_running_application_joins_the_network_the_file_names) {
    start_app(true);
    uint32_t identity = med.links().back().identity;
    auto [code, err] = run_with_file();
    EXPECT_EQ(code, 0) << err;
    EXPECT_EQ(err, "");
    // The join reaches the server as the join dialog sends it (the network does not exist there,
    // so the server refuses it); the application logs the server's answer.
    EXPECT_TRUE(wait_for_text(log_path(), "ui: join of [lan-party] answered "))
        << read_file(log_path());
    EXPECT_EQ(joins_of(identity), 1u);
    std::string l = read_file(log_path());
    EXPECT_NE(l.find("got wmTervane\n"), std::string::npos) << l;
    EXPECT_EQ(l.find(password), std::string::npos) << "the password reached the log";
    // The socket is gone with the application.
    std::string sock = runtime + "/tervane/ui.sock";
    EXPECT_TRUE(std::filesystem::exists(sock));
    ASSERT_TRUE(send_term(app.pid()));
    int app_code = -1;
    ASSERT_TRUE(app.wait(30000, app_code));
    EXPECT_EQ(app_code, 0);
    EXPECT_FALSE(std::filesystem::exists(sock));
}

// With its window running, the application's join dialog takes the request: it works unseen and
// comes up when the server refuses the join. The password is nowhere but in the command file.
TEST_F(command_file_fx, the_window_opens_the_join_dialog_and_the_password_stays_out_of_files) {
    file = files.write("join.tervane",
                       "Type: command/join\nName: lan-party\nPass: " + password + "\n");
    start_app(true, true);
    ASSERT_TRUE(wait_for_text(log_path(), "ui: main window\n")) << read_file(log_path());
    uint32_t identity = med.links().back().identity;
    auto [code, err] = run_with_file();
    EXPECT_EQ(code, 0) << err;
    // No such network at the server: the dialog comes up with its balloon.
    EXPECT_TRUE(wait_for_text(log_path(), "ui: the join of [lan-party] was answered 20, its dialog "
                                          "comes up\n"))
        << read_file(log_path());
    EXPECT_EQ(joins_of(identity), 1u);
    // Not in the log, the configuration folder, the runtime folder or the program's command line.
    std::vector<std::string> paths;
    for (const std::string& dir : {program.path(), config.path(), runtime, out.path()})
        for (const auto& f : std::filesystem::recursive_directory_iterator(dir))
            if (f.is_regular_file())
                paths.push_back(f.path().string());
    paths.push_back("/proc/" + std::to_string(app.pid()) + "/cmdline");
    paths.push_back("/proc/" + std::to_string(app.pid()) + "/environ");
    EXPECT_GT(paths.size(), 3u);
    for (const std::string& p : paths)
        EXPECT_EQ(read_file(p).find(password), std::string::npos) << p;
    // The open dialog does not hold back the end of the application.
    ASSERT_TRUE(send_term(app.pid()));
    int app_code = -1;
    EXPECT_TRUE(app.wait(30000, app_code));
    EXPECT_EQ(app_code, 0);
}

// Opened from a file manager there is no terminal: with a display the result is a box, which
// waits for the user.
TEST_F(command_file_fx, with_a_display_the_result_is_a_box) {
    child_process second;
    std::vector<std::string> e = env();
    e.back() = "QT_QPA_PLATFORM=offscreen";
    ASSERT_TRUE(second.start({exe, file}, e));
    EXPECT_TRUE(wait_for_text(log_path(), "ui: IDS_E_IPC_NOT_RUNNING\n")) << read_file(log_path());
    // The box holds the process until it is answered; the test ends it.
    int code = -1;
    EXPECT_FALSE(second.ended(code));
    second.kill();
    second.wait(30000, code);
}

TEST_F(command_file_fx, an_application_that_is_not_logged_in_answers_offline) {
    start_app(false);
    auto [code, err] = run_with_file();
    EXPECT_EQ(code, 1);
    EXPECT_NE(err.find("Tervane is offline. Please put Tervane online and try again."),
              std::string::npos)
        << err;
    EXPECT_TRUE(med.net_events().empty());
}

TEST_F(command_file_fx, with_nothing_running_the_start_says_so_and_a_bad_file_is_named) {
    auto [code, err] = run_with_file();
    EXPECT_EQ(code, 1);
    EXPECT_NE(err.find("Tervane is not running. Please start Tervane and try again."),
              std::string::npos)
        << err;
    file = files.write("bad.tervane", "Type: command/join\nName: abc\nPass: \n");
    std::tie(code, err) = run_with_file();
    EXPECT_EQ(code, 1);
    EXPECT_NE(err.find("Invalid command file syntax."), std::string::npos) << err;
    file = files.file("missing.tervane");
    std::tie(code, err) = run_with_file();
    EXPECT_EQ(code, 1);
    EXPECT_NE(err.find("Specified command file not found."), std::string::npos) << err;
}

TEST_F(command_file_fx, another_user_cannot_hand_the_application_a_request) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start the program as another user";
    start_app(true);
    // That user may run the program and read the file, nothing more.
    for (const std::string& d : {program.path(), files.path(), out.path()})
        ASSERT_EQ(chmod(d.c_str(), 0777), 0);
    ASSERT_EQ(chmod(exe.c_str(), 0755), 0);
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    auto [code, err] =
        run_with_file({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(code, 1) << err;
    EXPECT_NE(err.find("Tervane is not running."), std::string::npos) << err;
    EXPECT_TRUE(med.net_events().empty());
}

#endif

} // namespace
} // namespace tv::test
