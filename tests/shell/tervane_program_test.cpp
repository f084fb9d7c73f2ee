// The tervane program against the test mediation server, as a service: a first start enrols and
// keeps its identity and key pair, the next start logs in with them, SIGTERM logs out and stops
// cleanly; a configuration it cannot use stops it with the file and the reason on stderr.
#include "foundation/config_registry.h"
#include "foundation/process.h"
#include "foundation/registry.h"
#include "foundation/text.h"
#include "shell/named_object.h"
#include "shell/rpc_message.h"
#include "shell/rpc_server.h"
#include "shell/rpc_socket.h"
#include "shell/service.h"
#include "shell/shell_state.h"
#include "tests/mediator/mediator.h"
#include "tests/shell/rpc_fake_engine.h"
#include "tests/support/child_process.h"
#include "tests/support/signal_child.h"
#include "tests/support/temp_root.h"
#include "tests/support/file_text.h"
#include "transport/rsa_key_source.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sstream>
#include <unistd.h>

namespace tv::test {
namespace {

#ifdef TV_TERVANE_BIN

class tervane_fx : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(med.start());
        med.start_thread();
        // The program folder is the folder the program runs from: a copy of it per test.
        exe = program.path() + "/tervane";
        std::filesystem::copy_file(TV_TERVANE_BIN, exe);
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

    // Starts the service and waits until the mediator sees it logged in.
    bool start_online(child_process& host) {
        before = med.links().size();
        EXPECT_TRUE(host.start({exe, "-service", "-config", config.path()}));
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

    std::string log() { return read_file(program.path() + "/tervane.log"); }

    temp_root root; // the run directory and the machine's store, private to the test
    med::mediator med;
    temp_dir program, config;
    std::string exe;
    size_t before = 0;
};

TEST_F(tervane_fx, enrols_once_then_logs_in_with_the_saved_identity) {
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
TEST_F(tervane_fx, the_log_starts_before_the_configuration_and_log_file_moves_it) {
    run_once();
    std::string log = read_file(program.path() + "/tervane.log");
    size_t start = log.find("Starting as -service ..\n");
    EXPECT_NE(start, std::string::npos) << log;
    EXPECT_LT(start, log.find("cfg: init()\n")) << log;

    const std::string other = config.path() + "/other.log";
    std::ofstream(other).flush();
    std::ofstream(config.path() + "/tervane-override.ini", std::ios::app)
        << "LogFile " << other << "\n";
    std::ofstream(program.path() + "/tervane.log", std::ios::trunc).flush();
    run_once();
    EXPECT_NE(read_file(other).find("TervaneTerm() done\n"), std::string::npos) << read_file(other);
    EXPECT_EQ(read_file(program.path() + "/tervane.log").find("TervaneTerm()"), std::string::npos);
}

// A fatal signal leaves the crash report beside the program (a copy run from the program folder).
TEST_F(tervane_fx, a_fault_leaves_a_crash_report_in_the_program_folder) {
    child_process host;
    ASSERT_TRUE(start_online(host));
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
TEST_F(tervane_fx, a_key_pair_without_an_identity_is_enrolled_and_kept) {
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

// Runs the command until it ends by itself and collects its stderr; one that is still running
// after 30 s is killed and counts as not exited.
host_end run_command(std::vector<std::string> command) {
    temp_dir out;
    child_process host;
    host_end end;
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" 2>\"$TV_STDERR\"", "sh"};
    argv.insert(argv.end(), command.begin(), command.end());
    EXPECT_TRUE(host.start(argv, {"TV_STDERR=" + out.file("stderr")}));
    end.exited = host.wait(30000, end.code);
    end.err = out.read("stderr");
    return end;
}

// The service with the fixture's folders.
host_end run_to_end(const std::string& exe, const std::string& config_folder) {
    return run_command({exe, "-service", "-config", config_folder});
}

// An option the program does not know is named on stderr and ends the start with exit code 2
// before anything runs; a stray word after the options still ends it quietly.
TEST_F(tervane_fx, an_unknown_option_is_named_and_ends_with_exit_code_2) {
    host_end end = run_command({exe, "-service", "--bogus", "-config", config.path()});
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.code, 2);
    EXPECT_NE(end.err.find("unknown option '--bogus'"), std::string::npos) << end.err;
    EXPECT_EQ(log().find("Starting as"), std::string::npos) << log();
    end = run_command({exe, "-app", "stray"});
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(end.err, "");
}

// The service without an adapter (no adapter tool in its folder; a network namespace of its own,
// where no adapter is marked) says why on stderr, where the service manager's journal keeps it.
TEST_F(tervane_fx, a_service_without_an_adapter_says_why) {
    std::ofstream(config.path() + "/tervane-override.ini", std::ios::trunc)
        << "SrvAddr 127.0.0.1\nSrvConnMask 1\nDummyTap 0\n";
    const struct {
        uint32_t driver_flags;
        std::string said;
    } rows[] = {
        {5, "Failed to enable Tervane network adapter: " + program.path() +
                "/adaptctl cannot be started: No such file or directory"},
        {4, "Failed to connect to Tervane network adapter: no adapter marked \"tervane\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.driver_flags);
        ASSERT_TRUE(
            RegWriteDword(reg_root::local_machine, vendor_key, "DriverFlags", row.driver_flags));
        host_end end = run_command({"unshare", "-n", exe, "-service", "-config", config.path()});
        EXPECT_TRUE(end.exited);
        EXPECT_EQ(end.code, 1);
        EXPECT_NE(end.err.find(row.said), std::string::npos) << end.err;
    }
}

struct fatal_start_case {
    const char* what;
    // Spoils the fixture's folders; returns the config folder to give and the file the message
    // must name.
    std::function<std::pair<std::string, std::string>(const temp_dir& cfg, const temp_dir& prog)>
        prepare;
    const char* reason;
};

TEST_F(tervane_fx, a_configuration_it_cannot_use_is_named_with_the_reason_on_stderr) {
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
        host_end end = run_to_end(exe, folder);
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

// Application mode (the headless stand-in of the window) and the named objects between real
// processes.
class tervane_app_fx : public tervane_fx {
protected:
    // No display for the program, whatever session the tests run in: the headless stand-in.
    const std::vector<std::string> no_display{"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="};

    // Starts the first instance and waits until its engine is up.
    void start_first(child_process& first, const std::vector<std::string>& env = {}) {
        ASSERT_TRUE(
            first.start({exe, "-app", "-config", config.path()}, env.empty() ? no_display : env));
        ASSERT_TRUE(wait_for_text(program.path() + "/tervane.log", "TervaneInit() done\n"))
            << log();
    }
};

TEST_F(tervane_app_fx, a_second_start_asks_the_first_to_refresh_and_ends) {
    child_process first;
    start_first(first);
    EXPECT_EQ(named_lock::holder_pid(obj_running), first.pid());
    child_process second;
    ASSERT_TRUE(second.start({exe}));
    int code = -1;
    ASSERT_TRUE(second.wait(30000, code));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(wait_for_text(program.path() + "/tervane.log", "Got evRefresh\n")) << log();
    EXPECT_NE(log().find("bRunning = 1, bRpcSrv = 0\n"), std::string::npos) << log();
    int first_code = -1;
    EXPECT_FALSE(first.ended(first_code)); // the first one goes on
    EXPECT_EQ(named_lock::holder_pid(obj_running), first.pid());
    EXPECT_TRUE(send_term(first.pid()));
    EXPECT_TRUE(first.wait(30000, first_code));
    EXPECT_EQ(first_code, 0);
}

// With a display the program runs loop 0 inside the Qt interface with its main window: the engine
// comes up, a second start's refresh restores the window, and the shutdown event ends it cleanly.
TEST_F(tervane_app_fx, with_a_display_loop_zero_runs_inside_the_qt_interface) {
    child_process first;
    start_first(first, {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + config.path()});
    EXPECT_TRUE(wait_for_text(program.path() + "/tervane.log", "ui: main window\n")) << log();
    child_process second;
    ASSERT_TRUE(second.start({exe}, no_display));
    int code = -1;
    ASSERT_TRUE(second.wait(30000, code));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(wait_for_text(program.path() + "/tervane.log", "ui: restore the main window\n"))
        << log();
    ASSERT_TRUE(named_event::set(obj_shutdown));
    ASSERT_TRUE(first.wait(30000, code));
    EXPECT_EQ(code, 0);
    EXPECT_NE(log().find("TervaneTerm() done\n"), std::string::npos) << log();
    EXPECT_FALSE(named_lock::held_by_anyone(obj_running));
}

TEST_F(tervane_app_fx, the_shutdown_event_ends_the_engine_cleanly) {
    child_process first;
    start_first(first);
    ASSERT_TRUE(named_event::set(obj_shutdown));
    int code = -1;
    ASSERT_TRUE(first.wait(30000, code));
    EXPECT_EQ(code, 0);
    std::string l = log();
    EXPECT_NE(l.find("Got evStop\n"), std::string::npos) << l;
    EXPECT_NE(l.find("TervaneTerm() done\n"), std::string::npos) << l;
    // Everything it held is free again, and its events are gone.
    EXPECT_FALSE(named_lock::held_by_anyone(obj_running));
    EXPECT_FALSE(named_lock::held_by_anyone(obj_ready));
    EXPECT_FALSE(named_event::set(obj_shutdown));
    EXPECT_FALSE(named_event::set(obj_refresh));
}

TEST_F(tervane_app_fx, a_killed_instance_leaves_nothing_that_stops_the_next_start) {
    child_process first;
    start_first(first);
    first.kill();
    int code = 0;
    first.wait(30000, code);
    EXPECT_FALSE(named_lock::held_by_anyone(obj_running));
    std::ofstream(program.path() + "/tervane.log", std::ios::trunc).flush();
    child_process next;
    start_first(next);
    EXPECT_NE(log().find("bRunning = 0, bRpcSrv = 0\n"), std::string::npos) << log();
    EXPECT_TRUE(named_event::set(obj_shutdown)); // its FIFO took over the one left behind
    EXPECT_TRUE(next.wait(30000, code));
    EXPECT_EQ(code, 0);
}

// In application mode the user sees the configuration failure as the message box's text (the
// headless stand-in writes it to stderr), and nothing is left held.
TEST_F(tervane_app_fx, a_configuration_failure_is_shown_and_ends_the_application) {
    std::string file = config.write("a-file", "settings?\n");
    temp_dir out;
    child_process app;
    ASSERT_TRUE(app.start(
        {"/bin/sh", "-c", "exec \"$@\" 2>\"$TV_STDERR\"", "sh", exe, "-app", "-config", file},
        {"TV_STDERR=" + out.file("stderr"), "DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="}));
    int code = -1;
    ASSERT_TRUE(app.wait(30000, code));
    EXPECT_EQ(code, 1);
    std::string err = out.read("stderr");
    EXPECT_NE(err.find(file + ": Not a directory"), std::string::npos) << err;
    EXPECT_NE(err.find("Failed to load Tervane configuration."), std::string::npos) << err;
    EXPECT_FALSE(named_lock::held_by_anyone(obj_running));
    EXPECT_FALSE(named_event::set(obj_shutdown));
}

// A service started while an application-mode engine runs would be a second engine on the same
// adapter and identity: it ends with an error and the first goes on.
TEST_F(tervane_app_fx, a_service_start_while_an_engine_runs_ends_with_an_error) {
    child_process first;
    start_first(first);
    child_process service;
    ASSERT_TRUE(service.start({exe, "-service", "-config", config.path()}));
    int code = -1;
    ASSERT_TRUE(service.wait(30000, code));
    EXPECT_EQ(code, 1);
    EXPECT_EQ(log().find("Starting as -service"), std::string::npos) << log();
    EXPECT_EQ(named_lock::holder_pid(obj_running), first.pid());
    ASSERT_TRUE(named_event::set(obj_shutdown));
    EXPECT_TRUE(first.wait(30000, code));
    EXPECT_EQ(code, 0);
}

// "Profile" says the engine belongs in the service, but no service can be started here: the
// client runs as an application instead of ending without a word at every start.
TEST_F(tervane_app_fx, a_profile_without_a_service_runs_as_an_application) {
    ASSERT_TRUE(RegWriteStr(reg_root::local_machine, vendor_key, "Profile", config.path()));
    child_process first;
    ASSERT_TRUE(first.start({exe, "-config", config.path()}));
    ASSERT_TRUE(wait_for_text(program.path() + "/tervane.log", "TervaneInit() done\n")) << log();
    EXPECT_NE(log().find("no service installed, starting as an application"), std::string::npos)
        << log();
    ASSERT_TRUE(named_event::set(obj_shutdown));
    int code = -1;
    ASSERT_TRUE(first.wait(30000, code));
    EXPECT_EQ(code, 0);
}

// The service as a service manager runs it: installed from the generated unit, started with a
// notify socket, stopped with SIGTERM. The profile folder comes from the machine's store.
TEST_F(tervane_fx, install_and_remove_write_and_delete_the_unit) {
    child_result r = run_child({exe, "-install"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string unit = read_file(unit_path());
    EXPECT_NE(unit.find("ExecStart=\"" + exe + "\" -service\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("TERVANE_ROOT=" + root.root()), std::string::npos) << unit;
    r = run_child({exe, "-remove"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(std::filesystem::exists(unit_path()));
    r = run_child({exe, "-remove"}); // nothing left to remove
    EXPECT_EQ(r.exit_code, 1);
}

TEST_F(tervane_fx, the_service_reports_ready_runs_and_stops_on_sigterm) {
    ASSERT_TRUE(RegWriteStr(reg_root::local_machine, vendor_key, "Profile", config.path()));
    unit_settings us;
    us.program = exe;
    us.user = "root";
    us.tervane_root = root.root();
    auto unit = unit_text(us);
    ASSERT_TRUE(unit.has_value());
    supervisor sv;
    ASSERT_TRUE(InstallService(sv, us));
    ASSERT_TRUE(StartService(sv));
    uint32_t state = 0;
    for (int i = 0; i < 1500 && sv.query(state) && state == service_start_pending; ++i)
        usleep(20000);
    ASSERT_EQ(state, service_running) << log();
    EXPECT_TRUE(named_lock::held_by_anyone(obj_ready));
    EXPECT_TRUE(named_lock::held_by_anyone(obj_service));
    EXPECT_EQ(named_lock::holder_pid(obj_running), sv.pid());
    // The engine serves the profile the store names.
    EXPECT_NE(log().find("RegRead(Profile) [" + config.path() + "]"), std::string::npos) << log();

    ASSERT_TRUE(send_term(sv.pid()));
    int code = -1;
    ASSERT_TRUE(sv.wait_exit(30000, code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(sv.notices(), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
    ASSERT_TRUE(sv.query(state));
    EXPECT_EQ(state, service_stopped);
    EXPECT_NE(log().find("TervaneTerm() done\n"), std::string::npos) << log();
}

// A user interface connects to the running service, is given the configuration without the
// private key and the engine's status; the probe program sees the same; a close request from
// a user interface ends the service.
TEST_F(tervane_fx, a_user_interface_links_to_the_service_and_can_end_it) {
    child_process host;
    ASSERT_TRUE(start_online(host));
    // The link listens before Ready is taken, and the Rpc lock says so.
    EXPECT_TRUE(named_lock::held_by_anyone(obj_rpc));
    struct stat st {};
    ASSERT_EQ(stat(rpc_server::socket_path().c_str(), &st), 0) << log();
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    link_client ui(rpc_connect(rpc_server::socket_path()));
    ASSERT_GE(ui.fd(), 0);
    ui.send(bytes(1, '\0') + rpc::encode(rpc::hello{}) + rpc::encode(rpc::sync_request{}));
    ASSERT_TRUE(run_until([&] { return ui.pump() && !ui.raw().empty(); }));
    EXPECT_EQ(ui.raw()[0], '\0');
    ui.raw().erase(0, 1);
    auto hello = ui.next();
    ASSERT_TRUE(hello);
    EXPECT_EQ(rpc::decode<rpc::hello_reply>(*hello).status, 1);
    auto a = ui.next();
    ASSERT_TRUE(a);
    tv::config copy;
    rpc::decode_config_a(*a, copy);
    EXPECT_NE(copy.identity, 0u);
    // The service's private key is in its key file; none of its private exponent travels.
    msg_reader pr(copy.own_private_key);
    EXPECT_EQ(get_u8(pr), 1);
    get_blob(pr);
    EXPECT_EQ(get_blob(pr), "");
    std::optional<bytes> f;
    rpc::status_record status;
    while ((f = ui.next()) && static_cast<uint8_t>(f->at(4)) != rpc::op_sync)
        if (static_cast<uint8_t>(f->at(4)) == rpc::op_state)
            status = rpc::decode<rpc::status_record>(*f);
    ASSERT_TRUE(f);
    EXPECT_EQ(rpc::decode<rpc::sync_reply>(*f).status, 1);
    EXPECT_EQ(status.identity, copy.identity);

    // The probe, as another user interface, replaces this one and reports the same engine.
    child_process probe;
    std::string out = program.path() + "/probe.out";
    ASSERT_TRUE(probe.start({"/bin/sh", "-c", "exec \"$0\" > \"$1\"", TV_RPC_PROBE_BIN, out}));
    int probe_code = -1;
    ASSERT_TRUE(probe.wait(30000, probe_code));
    EXPECT_EQ(probe_code, 0) << log();
    std::string report = read_file(out);
    EXPECT_NE(report.find("identity " + ip_to_str(copy.identity) + "\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("state " + std::to_string(status.state) + "."), std::string::npos)
        << report;
    EXPECT_TRUE(ui.wait_closed());

    link_client ui2(rpc_connect(rpc_server::socket_path()));
    ui2.send(bytes(1, '\0'));
    ASSERT_TRUE(run_until([&] { return ui2.pump() && !ui2.raw().empty(); }));
    ui2.raw().erase(0, 1);
    ui2.send(rpc::encode(rpc::close_gui{}));
    f = ui2.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(static_cast<uint8_t>(f->at(4)), rpc::op_close);
    EXPECT_TRUE(ui2.wait_closed());
    int code = -1;
    ASSERT_TRUE(host.wait(30000, code));
    EXPECT_EQ(code, 0);
    EXPECT_NE(log().find("TervaneTerm() done\n"), std::string::npos) << log();
    EXPECT_FALSE(std::filesystem::exists(rpc_server::socket_path()));
}

// A configuration that cannot be used stops the service before it says it is ready.
// A start while the service runs with its link up becomes the service's user interface: it links,
// runs until the service goes away, and then ends by itself.
TEST_F(tervane_fx, a_start_beside_the_service_becomes_its_user_interface_and_ends_with_it) {
    child_process host;
    ASSERT_TRUE(start_online(host));
    child_process gui;
    ASSERT_TRUE(gui.start({exe}));
    ASSERT_TRUE(wait_for_text(program.path() + "/tervane.log", "rpc->init() done\n")) << log();
    std::string l = log();
    EXPECT_LT(l.find("Starting as GUI ..\n"), l.find("entering rpc->init()..\n")) << l;
    EXPECT_TRUE(send_term(host.pid()));
    int code = -1;
    ASSERT_TRUE(host.wait(30000, code));
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(gui.wait(30000, code)) << log();
    EXPECT_EQ(code, 0);
    EXPECT_NE(log().find("rpc: link ends (closed 0)\n"), std::string::npos) << log();
}

TEST_F(tervane_fx, the_user_interface_of_the_service_takes_a_command_file_join) {
    child_process host;
    ASSERT_TRUE(start_online(host));
    const uint32_t identity = med.links().back().identity;
    const std::string runtime = root.root() + "/xdg-run";
    std::filesystem::create_directories(runtime);
    ASSERT_EQ(chmod(runtime.c_str(), 0700), 0);
    const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime};
    child_process gui;
    ASSERT_TRUE(gui.start({exe}, env));
    ASSERT_TRUE(wait_for_text(program.path() + "/tervane.log", "ipc: join requests at ")) << log();
    const std::string file = program.path() + "/join.tervane";
    std::ofstream(file) << "Type: command/join\nName: lan-party\nPass: pw\n";
    child_process second;
    ASSERT_TRUE(second.start({exe, file}, env));
    int code = -1;
    ASSERT_TRUE(second.wait(30000, code));
    EXPECT_EQ(code, 0) << log();
    // The request goes through the link to the service's engine and on to the server.
    ASSERT_TRUE(wait_for_text(program.path() + "/tervane.log", "ui: join of [lan-party] answered "))
        << log();
    size_t joins = 0;
    for (const auto& e : med.net_events())
        joins += e.from == identity && e.type == 9 && e.name == "lan-party" ? 1 : 0;
    EXPECT_EQ(joins, 1u);
    EXPECT_TRUE(send_term(host.pid()));
    ASSERT_TRUE(host.wait(30000, code));
    ASSERT_TRUE(gui.wait(30000, code)) << log();
}

// The service has one user interface per user: a second start of the same user asks the first to
// show its window and ends, and the first goes on.
TEST_F(tervane_fx, a_second_start_beside_the_service_shows_the_first_window_and_ends) {
    child_process host;
    ASSERT_TRUE(start_online(host));
    const std::string runtime = root.root() + "/xdg-run";
    std::filesystem::create_directories(runtime);
    ASSERT_EQ(chmod(runtime.c_str(), 0700), 0);
    const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime};
    child_process gui;
    ASSERT_TRUE(gui.start({exe}, env));
    ASSERT_TRUE(wait_for_text(program.path() + "/tervane.log", "rpc->init() done\n")) << log();
    child_process second;
    ASSERT_TRUE(second.start({exe}, env));
    int code = -1;
    ASSERT_TRUE(second.wait(30000, code)) << log();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(wait_for_text(program.path() + "/tervane.log", "ui: restore the main window\n"))
        << log();
    EXPECT_FALSE(gui.ended(code));
    EXPECT_TRUE(send_term(host.pid()));
    ASSERT_TRUE(host.wait(30000, code));
    ASSERT_TRUE(gui.wait(30000, code)) << log();
    // The first user interface has gone: the next start is the user interface again.
    EXPECT_FALSE(std::filesystem::exists(runtime + "/tervane/ui.show"));
}

TEST_F(tervane_fx, a_service_that_cannot_start_is_seen_stopped_not_ready) {
    std::filesystem::remove(program.path() + "/tervane.key");
    ASSERT_TRUE(RegWriteStr(reg_root::local_machine, vendor_key, "Profile", config.path()));
    supervisor sv;
    ASSERT_TRUE(InstallService(sv, {exe, "root", root.root(), false, ""}));
    ASSERT_TRUE(StartService(sv));
    int code = -1;
    ASSERT_TRUE(sv.wait_exit(30000, code));
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(sv.notices().empty());
    uint32_t state = 0;
    ASSERT_TRUE(sv.query(state));
    EXPECT_EQ(state, service_stopped);
    EXPECT_FALSE(named_lock::held_by_anyone(obj_running));
}

#endif

} // namespace
} // namespace tv::test
