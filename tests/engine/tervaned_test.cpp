// The engine host as a program against the test mediation server: a first start enrols and keeps
// its identity and key pair, the next start logs in with them, SIGTERM logs out and stops cleanly;
// a configuration it cannot use stops it with the file and the reason on stderr.
#include "foundation/process.h"
#include "tests/mediator/mediator.h"
#include "transport/rsa_key_source.h"
#include "tests/support/child_process.h"
#include "tests/support/signal_child.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace tv::test {
namespace {

#ifdef TV_TERVANED_BIN

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class tervaned_fx : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(med.start());
        med.start_thread();
        ASSERT_TRUE(med.write_key_file(program.path()));
        std::ofstream(program.path() + "/tervane.log"); // the log is written only when it exists
        // Settings that are never saved come from the read-only override file.
        std::ofstream ini(config.path() + "/tervane-override.ini");
        ini << "SrvAddr 127.0.0.1\n"
            << "SrvPort " << med.tcp_endpoint().port << "\n"
            << "SrvConnMask 1\n"
            << "DummyTap 1\n";
        std::ofstream(config.path() + "/tervane.ini") << "AutoLogin 1\nUpnp 0\n";
    }
    void TearDown() override { med.stop(); }

    // Starts the host (exe) and waits until the mediator sees it logged in.
    bool start_online(child_process& host, const std::string& exe = TV_TERVANED_BIN) {
        before = med.links().size();
        EXPECT_TRUE(host.start({exe, "-config", config.path(), "-program", program.path()}));
        bool online = med.wait_until(
            [&](const auto& ls, const auto&) {
                return ls.size() > before && ls.back().at == med::link_info::phase::online;
            },
            30000);
        EXPECT_TRUE(online) << read_file(program.path() + "/tervane.log");
        return online;
    }

    // Runs the host until the mediator sees it logged in, then stops it with SIGTERM.
    med::link_info run_once() {
        child_process host;
        start_online(host);
        EXPECT_TRUE(send_term(host.pid()));
        int code = -1;
        EXPECT_TRUE(host.wait(30000, code));
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(med.wait_until(
            [&](const auto& ls, const auto&) { return ls.size() > before && ls.back().logged_out; },
            10000));
        return med.links().back();
    }

    med::mediator med;
    temp_dir program, config;
    size_t before = 0;
};

TEST_F(tervaned_fx, enrols_once_then_logs_in_with_the_saved_identity) {
    med::link_info first = run_once();
    EXPECT_EQ(first.login, med::link_info::method::enrol);
    ASSERT_NE(first.identity, 0u);
    EXPECT_FALSE(read_file(config.path() + "/client.pub").empty());
    EXPECT_FALSE(read_file(config.path() + "/client.pri").empty());

    med::link_info second = run_once();
    EXPECT_EQ(second.login, med::link_info::method::rsa);
    EXPECT_EQ(second.identity, first.identity);
    EXPECT_TRUE(second.violations.empty());
}

// The log file is named before the configuration loads: the loading is in the file, and a LogFile
// key moves the rest of the log, to the last line, into the file it names.
TEST_F(tervaned_fx, the_log_starts_before_the_configuration_and_log_file_moves_it) {
    run_once();
    std::string log = read_file(program.path() + "/tervane.log");
    EXPECT_NE(log.find("tervaned: starting\n"), std::string::npos) << log;
    EXPECT_NE(log.find("cfg: init()\n"), std::string::npos) << log;

    const std::string other = config.path() + "/other.log";
    std::ofstream(other).flush();
    std::ofstream(config.path() + "/tervane-override.ini", std::ios::app)
        << "LogFile " << other << "\n";
    std::ofstream(program.path() + "/tervane.log", std::ios::trunc).flush();
    run_once();
    EXPECT_NE(read_file(other).find("TervaneTerm\n"), std::string::npos) << read_file(other);
    EXPECT_EQ(read_file(program.path() + "/tervane.log").find("TervaneTerm\n"), std::string::npos);
}

// A fatal signal leaves the crash report beside the program (a copy run from the program folder).
TEST_F(tervaned_fx, a_fault_leaves_a_crash_report_in_the_program_folder) {
    const std::string exe = program.path() + "/tervaned";
    std::filesystem::copy_file(TV_TERVANED_BIN, exe);
    child_process host;
    ASSERT_TRUE(start_online(host, exe));
    ASSERT_TRUE(send_signal(host.pid(), SIGSEGV));
    int code = 0;
    EXPECT_FALSE(host.wait(30000, code)); // ended by the signal, not by an exit
    std::string report = read_file(program.path() + "/caramba.log");
    EXPECT_NE(report.find("[log history]\n"), std::string::npos) << report;
    EXPECT_NE(report.find("ses: state"), std::string::npos) << report;
    EXPECT_NE(report.find("[/eof]\n"), std::string::npos) << report;
}

// A key pair left without an identity (the settings and the identity file lost) is enrolled as it
// is: the private key is the one the user had.
TEST_F(tervaned_fx, a_key_pair_without_an_identity_is_enrolled_and_kept) {
    rsa_key_source pairs;
    bytes pub, pri;
    ASSERT_TRUE(pairs.generate(pub, pri));
    std::ofstream(config.path() + "/client.pub", std::ios::binary) << pub;
    std::ofstream(config.path() + "/client.pri", std::ios::binary) << pri;
    std::filesystem::remove(config.path() + "/tervane.ini");
    std::ofstream(config.path() + "/tervane-override.ini", std::ios::app) << "AutoLogin 1\n";

    med::link_info first = run_once();
    EXPECT_EQ(first.login, med::link_info::method::enrol);
    ASSERT_NE(first.identity, 0u);
    EXPECT_EQ(med.accounts().at(first.identity).public_record, pub);
    EXPECT_EQ(read_file(config.path() + "/client.pub"), pub);
    EXPECT_EQ(read_file(config.path() + "/client.pri"), pri);

    med::link_info second = run_once();
    EXPECT_EQ(second.login, med::link_info::method::rsa);
    EXPECT_EQ(second.identity, first.identity);
}

struct host_end {
    bool exited = false;
    int code = -1;
    std::string err;
};

// Runs the host with the fixture's folders until it ends by itself and collects its stderr; one
// that is still running after 30 s is killed and counts as not exited.
host_end run_to_end(const std::string& config_folder, const std::string& program_folder) {
    temp_dir out;
    child_process host;
    host_end end;
    EXPECT_TRUE(host.start({"/bin/sh", "-c", "exec \"$@\" 2>\"$TV_STDERR\"", "sh", TV_TERVANED_BIN,
                            "-config", config_folder, "-program", program_folder},
                           {"TV_STDERR=" + out.file("stderr")}));
    end.exited = host.wait(30000, end.code);
    end.err = out.read("stderr");
    return end;
}

struct fatal_start_case {
    const char* what;
    // Spoils the fixture's folders; returns the config folder to give and the file the message
    // must name.
    std::function<std::pair<std::string, std::string>(const temp_dir& cfg, const temp_dir& prog)>
        prepare;
    const char* reason;
};

TEST_F(tervaned_fx, a_configuration_it_cannot_use_is_named_with_the_reason_on_stderr) {
    const fatal_start_case cases[] = {
        {"the configuration folder is a file",
         [](const temp_dir& cfg, const temp_dir&) {
             std::string file = cfg.write("a-file", "settings?\n");
             return std::pair(file, file);
         },
         "Not a directory"},
        {"the settings file is a folder",
         [](const temp_dir& cfg, const temp_dir&) {
             std::filesystem::remove(cfg.file("tervane.ini"));
             std::filesystem::create_directory(cfg.file("tervane.ini"));
             return std::pair(cfg.path(), cfg.file("tervane.ini"));
         },
         "Is a directory"},
        {"the private key of the identity does not parse",
         [](const temp_dir& cfg, const temp_dir&) {
             cfg.write("client.id", "Identity 05010001\n");
             cfg.write("client.pri", "not a key\n");
             return std::pair(cfg.path(), cfg.file("client.pri"));
         },
         "does not hold a private key record"},
        {"no server key",
         [](const temp_dir& cfg, const temp_dir& prog) {
             std::filesystem::remove(prog.file("tervane.key"));
             return std::pair(cfg.path(), prog.file("tervane.key"));
         },
         "is missing"},
    };
    for (const auto& fc : cases) {
        SCOPED_TRACE(fc.what);
        auto [folder, file] = fc.prepare(config, program);
        host_end end = run_to_end(folder, program.path());
        EXPECT_TRUE(end.exited);
        EXPECT_EQ(end.code, 1);
        EXPECT_NE(end.err.find(file + ": " + fc.reason), std::string::npos) << end.err;
        // Put right for the next case.
        ASSERT_TRUE(med.write_key_file(program.path()));
        std::filesystem::remove_all(config.file("tervane.ini"));
        std::filesystem::remove(config.file("client.id"));
        std::filesystem::remove(config.file("client.pri"));
    }
}

#endif

} // namespace
} // namespace tv::test
