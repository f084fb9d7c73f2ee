// RunTervane: the start-up sequence, application mode, and the service's main path.
#include "shell/run.h"

#include "engine/login_keys.h"
#include "engine/session.h"
#include "engine/session_config.h"
#include "engine/tap.h"
#include "engine/tap_device.h"
#include "foundation/config.h"
#include "foundation/clock.h"
#include "foundation/config_autosave.h"
#include "foundation/config_registry.h"
#include "foundation/crash.h"
#include "foundation/fdl.h"
#include "foundation/log.h"
#include "foundation/os/config_fs.h"
#include "foundation/oshelp.h"
#include "foundation/paths.h"
#include "foundation/registry.h"
#include "shell/command_file.h"
#include "shell/engine_host.h"
#include "shell/engine_join.h"
#include "shell/join_link.h"
#include "shell/join_socket.h"
#include "shell/os/self.h"
#include "shell/rpc_client.h"
#include "shell/rpc_link.h"
#include "shell/rpc_server.h"
#include "shell/service.h"
#include "shell/shell_state.h"
#include "shell/startup.h"
#include "shell/ui_host.h"
#include "transport/buf_io.h"
#include "transport/file_io.h"
#include "transport/frame_io.h"
#include "transport/rsa.h"
#include "transport/rsa_key_source.h"
#include "transport/sa.h"
#include "transport/upnp.h"

#include <cstdio>
#include <memory>

namespace tv {

namespace {

// The real named objects behind the running-state check.
class lock_probe final : public running_probe {
public:
    explicit lock_probe(ShellState& st) : m_st(st) {}
    take take_running() override {
        bool failed = false;
        if (m_st.running.try_take(obj_running, &failed))
            return take::taken;
        return failed ? take::failed : take::held_elsewhere;
    }
    void release_running() override { m_st.running.release(); }
    bool ready_held() override { return named_lock::held_by_anyone(obj_ready); }
    bool rpc_held() override { return named_lock::held_by_anyone(obj_rpc); }
    void pause() override { sleep_ms(20); }

private:
    ShellState& m_st;
};

std::unique_ptr<service_manager> the_service_manager() {
    if (systemd_runs())
        return new_systemctl_manager();
    return std::make_unique<supervisor>();
}

std::string machine_profile() {
    std::string profile;
    RegReadStr(reg_root::local_machine, vendor_key, "Profile", profile);
    return profile;
}

// The folder the service may write its user's profile to: the recorded profile, else the
// default one below the user's home. Until the first start has made it, its parent folder.
std::string service_profile(const std::string& user) {
    std::string profile = machine_profile();
    if (profile.empty()) {
        std::string home = os::user_home(user);
        if (home.empty())
            return profile;
        profile = home + "/.config/Tervane";
    }
    return DirExists(profile) ? profile : parent_folder(profile);
}

template <class Key, class Reader> bool parse_record(const bytes& record, Key& key, Reader read) {
    count_form_scope compact(true);
    try {
        msg_reader r(record);
        read(r, key);
        return r.at_end();
    } catch (const parser::err&) {
        return false;
    }
}

// Everything the engine is made of in this process, created once.
struct engine_objects {
    config cfg;
    rsa_key_source pairs;
    dh_group group;
    rsa_public_key server_key, own_pub;
    rsa_private_key own_priv;
    std::unique_ptr<rsa_login_keys> keys;
    std::unique_ptr<config_session_settings> settings;
    std::unique_ptr<session> ses;
    std::unique_ptr<config_autosave> saver;
    std::unique_ptr<engine_host> host;
    std::unique_ptr<rpc_server> rpc; // service mode: the user interfaces' link

    ~engine_objects() {
        fdl_set_saver(nullptr);
        host.reset(); // the adapter goes before the session that points to it
        the_config = nullptr;
        the_config_store = nullptr;
        the_ui_settings = nullptr;
    }
};

void copy_options(const start_options& o, config& cfg) {
    cfg.no_splash = o.no_splash;
    cfg.srvany = o.srvany;
    if (o.has_config)
        cfg.config_folder = o.config_path;
}

// Loads the configuration and its keys; a configuration that cannot be used is named with the
// reason on stderr, so that whoever started the program sees it.
bool InitConfig(engine_objects& e) {
    config& cfg = e.cfg;
    cfg.key_source = &e.pairs;
    cfg.registry = &file_registry();
    if (!cfg.init()) {
        log_printf("config initialization failed\n");
        std::fprintf(stderr, "tervane: config initialization failed: %s\n", cfg.load_error.c_str());
        return false;
    }
    // The configuration checked the records' layout; these are the numbers themselves.
    std::string bad_key;
    if (!parse_record(cfg.server_key, e.server_key, get_rsa_public))
        bad_key = cfg.program_path("tervane.key");
    else if (!parse_record(cfg.own_public_key, e.own_pub, get_rsa_public))
        bad_key = cfg.config_path("client.pub");
    else if (!parse_record(cfg.own_private_key, e.own_priv, get_rsa_private))
        bad_key = cfg.config_path("client.pri");
    if (!bad_key.empty()) {
        log_printf("config initialization failed\n");
        std::fprintf(stderr, "tervane: %s: does not hold a usable RSA key\n", bad_key.c_str());
        return false;
    }
    return true;
}

// The session and the engine host over a loaded configuration.
void make_engine(engine_objects& e, ShellState& st, ui_host* ui) {
    config& cfg = e.cfg;
    e.keys = std::make_unique<rsa_login_keys>(e.server_key, e.own_pub, e.own_priv, e.group);
    e.settings = std::make_unique<config_session_settings>(cfg);
    e.ses = std::make_unique<session>(*e.settings, *e.keys);
    e.saver = std::make_unique<config_autosave>(cfg);
    fdl_set_saver(e.saver.get());
    set_tap_options(cfg, tap_process_options());
    e.host = std::make_unique<engine_host>(st, cfg, cfg, ui);
    session& s = *e.ses;
    e.host->start_session = [&s](uint8_t flag) { s.start(flag); };
    e.host->go_offline = [&s] { s.go_offline(); };
    e.host->make_tap = [&s](bool dummy) {
        tap* t = dummy ? new_null_tap(&s) : new_device_tap(&s, s.table_lock());
        s.set_tap(t);
        return t;
    };
    e.host->save_config = [&cfg] {
        cfg.peers_changed = true;
        cfg.save();
    };
    // The gateway's mappings are deleted while loop 0 still runs to hear the answers.
    e.host->upnp_term = [](uint32_t limit_ms) { upnp_term(limit_ms); };
}

void new_config(engine_objects& e, ShellState& st, const start_options& o, bool service_mode) {
    config& cfg = e.cfg;
    the_config = &cfg;
    the_config_store = &cfg;
    the_ui_settings = &cfg;
    cfg.program_folder = st.program_folder;
    cfg.module_path = st.module_path;
    cfg.register_keys();
    copy_options(o, cfg);
    cfg.service_mode = service_mode ? 1 : 0;
}

// The user-interface side of the wait for the service: no window yet, so the pump only pauses.
class plain_wait final : public service_wait_host {
public:
    void show_starting(bool show) override {
        if (show)
            log_printf("ui: IDS_STARTING_SVC\n");
    }
    void pump(uint32_t ms) override { sleep_ms(ms); }
};

// The wait for the service from application mode: the user interface shows its starting window.
class ui_wait final : public service_wait_host {
public:
    explicit ui_wait(ui_host& ui) : m_ui(ui) {}
    void show_starting(bool show) override {
        if (show)
            log_printf("ui: IDS_STARTING_SVC\n");
        m_ui.show_service_wait(show);
    }
    void pump(uint32_t ms) override { m_ui.pause(ms); }

private:
    ui_host& m_ui;
};

} // namespace

bool WaitForService(service_manager& sm, bool no_splash, int& argc, char** argv,
                    const ui_maker& make_ui) {
    // Up to a minute can pass: the person sees that the program is starting.
    std::unique_ptr<ui_host> ui = make_ui && !no_splash ? make_ui(argc, argv) : nullptr;
    if (ui == nullptr) {
        plain_wait wait;
        return CheckServiceState(sm, wait, no_splash);
    }
    ui_wait wait(*ui);
    return CheckServiceState(sm, wait, no_splash);
}

namespace {

// The program's arguments and the maker of its user interface.
struct program_args {
    int& argc;
    char** argv;
    const ui_maker& make_ui;
};

int RunAsApplication(ShellState& st, const start_options& o, const program_args& pa) {
    std::unique_ptr<ui_host> made = pa.make_ui ? pa.make_ui(pa.argc, pa.argv) : nullptr;
    if (made == nullptr)
        made = std::make_unique<headless_ui>();
    ui_host& ui = *made;
    st.ui = &ui;
    engine_objects e;
    new_config(e, st, o, false);
    st.InitNamedObjects(true);
    st.watch_stop_signals();
    if (!InitConfig(e)) {
        ui.show_message("IDS_E_CONFIG2",
                        "Failed to load Tervane configuration.\nThe application will now exit.",
                        true);
        st.close_named_objects();
        return 1;
    }
    ui.load_ui_texts(st.program_folder);
    make_engine(e, st, &ui);
    st.api = e.ses.get();
    if (!e.host->TervaneInit(true))
        return 1;
    {
        // The window's process takes join requests that a command file hands over.
        engine_join joiner(*e.ses, ui);
        join_receiver receiver(joiner);
        receiver.start(join_socket_path());
        ui.run_main_window(st);
    }
    st.api = nullptr;
    e.host->TervaneTerm();
    if (st.switch_to_service) {
        auto sm = the_service_manager();
        ui_wait wait(ui);
        if (CheckServiceState(*sm, wait, e.cfg.no_splash)) {
            SpawnProcess(st.module_path);
            // Without a service manager that outlives this process, this process is the
            // service's manager until the service ends.
            if (auto* sup = dynamic_cast<supervisor*>(sm.get())) {
                log_printf("shell: supervising the service (pid %d)\n", sup->pid());
                int code = 0;
                while (!sup->wait_exit(60000, code) && sup->pid() != 0) {
                }
                log_printf("shell: the service ended (%d)\n", code);
            }
        } else {
            log_printf("shell: the service did not start\n");
        }
    }
    st.ui = nullptr;
    return 0;
}

// How long the revert path waits for the service to end and let go of the Running lock.
constexpr uint64_t revert_wait_ms = 60000;

// Until (or without) a window as the listener: the link's end ends the user interface.
class gui_link_watch final : public ses_cb {
public:
    explicit gui_link_watch(ShellState& st) : m_st(st) {}
    uint32_t on_close_gui() override {
        m_st.run.store(false);
        return 0;
    }

private:
    ShellState& m_st;
};

// The revert path: the engine moves back out of the service. Without "Profile" the next start
// runs as an application; the service is asked to end, and once it has let go of Running it is
// removed and the program starts again.
void RevertToApplication(ShellState& st, rpc_client& client) {
    if (!RegRemoveValue(reg_root::local_machine, vendor_key, "Profile"))
        log_printf("RegRemoveValue(Profile) failed\n");
    client.close_gui();
    uint64_t start = clock_ms();
    bool taken = false;
    while (!(taken = st.running.try_take(obj_running)) && clock_ms() - start < revert_wait_ms)
        fdl_wait(fdl_max_wait_ms, 0); // the close request goes out meanwhile
    if (!taken) {
        log_printf("shell: the service did not end within %llu ms\n",
                   static_cast<unsigned long long>(revert_wait_ms));
        st.ui->show_message("IDS_E_GENERIC", "The Tervane service did not stop.", true);
        return;
    }
    st.running.release();
    st.ready.release();
    auto sm = the_service_manager();
    if (!RemoveService(*sm))
        log_printf("shell: RemoveService failed\n");
    SpawnProcess(st.module_path);
}

// The service may have one user interface per user: the first start of a user takes the user's
// lock and listens for a second; a second start asks the first to show its window and ends.
// False: this process ends. Without a runtime folder there is nothing per user to share.
bool first_user_interface(ShellState& st) {
    const std::string sock = join_socket_path();
    if (sock.empty())
        return true;
    const std::string folder = parent_folder(sock);
    if (!make_private_folder(folder))
        return true;
    const std::string show = folder + "/ui.show";
    bool failed = false;
    if (st.user_interface.try_take_file(folder + "/ui.lock", &failed)) {
        st.watch_refresh_file(show);
        return true;
    }
    if (failed) {
        log_printf("shell: no user-interface lock in %s\n", folder.c_str());
        return true;
    }
    if (named_event::set_file(show))
        log_printf("shell: the user interface runs already, its window shows\n");
    else
        log_printf("shell: the user interface runs already and does not listen yet\n");
    return false;
}

// User-interface mode: the engine runs in the service; this process shows it through the link.
int RunAsGui(ShellState& st, const program_args& pa) {
    if (!first_user_interface(st))
        return 0;
    std::unique_ptr<ui_host> made = pa.make_ui ? pa.make_ui(pa.argc, pa.argv) : nullptr;
    if (made == nullptr)
        made = std::make_unique<headless_ui>();
    ui_host& ui = *made;
    st.ui = &ui;
    st.watch_stop_signals();
    ui.load_ui_texts(st.program_folder);
    unique_fd fd;
    link_result r = rpc_open_link(rpc_server::socket_path(),
                                  trusted_service_uids(machine_profile()), 15000, fd);
    if (r == link_result::access_denied || r == link_result::refused) {
        ui.show_message("IDS_E_RPC_AUTH",
                        "You are not allowed to use the Tervane service on this computer.", true);
        st.ui = nullptr;
        return 0;
    }
    if (r != link_result::ok) {
        log_printf("shell: no link to the service (%s)\n", link_result_text(r));
        st.ui = nullptr;
        return 0;
    }
    rpc_client client;
    client.program_folder = st.program_folder;
    the_config_store = &client;
    the_ui_settings = &client;
    st.api = &client;
    auto forget = [&st] {
        the_config_store = nullptr;
        the_ui_settings = nullptr;
        st.api = nullptr;
        st.ui = nullptr;
    };
    log_printf("entering rpc->init()..\n");
    if (!client.init(
            frame_io_new(buf_io_new(file_io_new(fd.release()), 0x100000), 0x100000, false))) {
        log_printf("rpc->init() failed\n");
        forget();
        return 0;
    }
    log_printf("rpc->init() done\n");
    // The window, when there is one, takes the listener's place as it starts.
    gui_link_watch watch(st);
    client.set_ses_cb(&watch);
    {
        // The user interface's process takes join requests that a command file hands over.
        engine_join joiner(client, ui);
        join_receiver receiver(joiner);
        receiver.start(join_socket_path());
        ui.run_main_window(st);
    }
    client.set_ses_cb(nullptr);
    client.flush_save(); // a setting changed in the last pass still reaches the service
    if (st.revert)
        RevertToApplication(st, client);
    forget();
    return 0;
}

bool InitService(ShellState& st, engine_objects& e, const start_options& o) {
    new_config(e, st, o, true);
    crash_set_mode(false, true);
    // The Service lock tells the setup that the client runs as the service.
    if (!st.service.try_take(obj_service))
        log_printf("shell: Service lock not taken\n");
    std::string profile = machine_profile();
    if (!profile.empty())
        e.cfg.config_folder = profile;
    log_printf("RegRead(Profile) [%s]\n", profile.c_str());
    st.InitNamedObjects(false);
    if (!InitConfig(e))
        return false;
    make_engine(e, st, nullptr);
    // The user interfaces' link listens before the engine starts.
    e.rpc = std::make_unique<rpc_server>(*e.ses, e.cfg);
    if (!e.rpc->start()) {
        std::fprintf(stderr, "tervane: %s: cannot listen\n", rpc_server::socket_path().c_str());
        return false;
    }
    e.host->take_ready = false;
    if (!e.host->TervaneInit(false))
        return false;
    // The Rpc lock says the link is up. Ready comes last, so that a start that sees Ready also
    // sees whether the link is up.
    if (!st.rpc.try_take(obj_rpc))
        log_printf("shell: Rpc lock not taken\n");
    if (!st.ready.try_take(obj_ready))
        log_printf("shell: Ready not taken\n");
    return true;
}

int RunAsService(ShellState& st, const start_options& o) {
    log_printf("RunAsService()\n");
    log_printf("ServiceMain()\n");
    st.report_status = [](uint32_t state) {
        const char* line = state == service_running        ? "READY=1"
                           : state == service_stop_pending ? "STOPPING=1"
                                                           : nullptr;
        if (line != nullptr && !notify_service_manager(line))
            log_printf("SetServiceStatus() %u: no service manager\n", state);
    };
    st.service_status = service_start_pending;
    st.watch_stop_signals();
    log_printf("initializing ..\n");
    engine_objects e;
    if (!InitService(st, e, o)) {
        log_printf("failed\n");
        st.service_status = service_stopped;
        st.close_named_objects();
        return 1;
    }
    st.service_status = service_running;
    st.report_status(service_running);
    // The RPC server's loop: loop 0 on this thread until a stop, also one that a user interface
    // asked for; it saves what the engine asked.
    while (st.run.load()) {
        fdl_gui_round(fdl_longest_wait_ms); // a stop wakes the loop
        if (e.rpc->stop_requested()) {
            log_printf("rpc: the user interface ends the service\n");
            st.run.store(false);
        }
    }
    e.host->TervaneTerm();
    st.service_status = service_stopped;
    log_printf("StartServiceCtrlDispatcher() done\n");
    return 0;
}

} // namespace

bool SwitchToService(ShellState& st, const std::string& profile_folder) {
    log_printf("shell: switching to the service (profile [%s])\n", profile_folder.c_str());
    if (!RegWriteStr(reg_root::local_machine, vendor_key, "Profile", profile_folder)) {
        log_printf("RegWriteStr(Profile) failed\n");
        return false;
    }
    unit_settings us;
    us.program = st.module_path;
    us.user = service_user(profile_folder);
    us.tervane_root = tervane_root();
    us.profile = service_profile(us.user);
    auto sm = the_service_manager();
    if (!InstallService(*sm, us)) {
        // Without the service the next start must not look for it.
        RegRemoveValue(reg_root::local_machine, vendor_key, "Profile");
        return false;
    }
    st.switch_to_service = 1;
    st.run.store(false);
    return true;
}

int RunTervane(int& argc, char** argv, const ui_maker& make_ui) {
    const program_args pa{argc, argv, make_ui};
    InstallCrashHandler();
    log_printf("RunTervane() %s\n", argc > 1 ? argv[1] : "");
    fdl_init();
    static ShellState st;
    st.module_path = module_path();
    st.program_folder = parent_folder(st.module_path);
    if (st.program_folder.empty())
        st.program_folder = st.module_path;
    log_set_file(st.program_folder + "/tervane.log");

    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    start_options o = parse_start_options(args);
    switch (o.what) {
    case start_options::verb::install: {
        unit_settings us;
        us.program = st.module_path;
        us.user = service_user(machine_profile());
        us.tervane_root = tervane_root();
        us.profile = service_profile(us.user);
        auto sm = the_service_manager();
        return InstallService(*sm, us) ? 0 : 1;
    }
    case start_options::verb::remove: {
        auto sm = the_service_manager();
        return RemoveService(*sm) ? 0 : 1;
    }
    case start_options::verb::quit:
        return 0;
    case start_options::verb::refuse:
        log_printf("shell: unknown option %s\n", o.unknown.c_str());
        std::fprintf(stderr, "tervane: unknown option '%s'\n%s\n", o.unknown.c_str(), start_usage);
        return exit_usage;
    case start_options::verb::command_file: {
        // A start from a file manager has no terminal: with a display the result is a box.
        std::unique_ptr<ui_host> made = make_ui ? make_ui(argc, argv) : nullptr;
        if (made == nullptr)
            made = std::make_unique<headless_ui>();
        ui_host& ui = *made;
        ui.load_ui_texts(st.program_folder);
        std::string path = join_socket_path();
        uint32_t result = RunCommandFile(o.command_line, ui, [&path](const join_command& c) {
            return SendJoinCommand(c, path);
        });
        return result == cmd_accepted ? 0 : 1;
    }
    case start_options::verb::run:
        break;
    }

    // Only loop 0 sees the stop signals; threads started from here on inherit the mask.
    block_stop_signals();
    lock_probe probe(st);
    bool running = false, rpc_server = false;
    if (!GetRunningState(probe, running, rpc_server)) {
        log_printf("GetRunningState() failed\n");
        return 0;
    }
    log_printf("bRunning = %d, bRpcSrv = %d\n", running ? 1 : 0, rpc_server ? 1 : 0);
    mode_inputs in;
    in.service = o.service;
    in.app = o.app;
    in.running = running;
    in.rpc_server = rpc_server;
    in.profile = !machine_profile().empty();
    switch (choose_mode(in)) {
    case start_mode::service:
        if (running) {
            // Two engines would fight over one adapter and one identity.
            log_printf("shell: an engine runs already (pid %d), the service does not start\n",
                       named_lock::holder_pid(obj_running));
            std::fprintf(stderr, "tervane: an engine runs already\n");
            return 1;
        }
        log_printf("Starting as -service ..\n");
        return RunAsService(st, o);
    case start_mode::refresh:
        if (!named_event::set(obj_refresh))
            log_printf("shell: nobody listens for Refresh\n");
        return 0;
    case start_mode::gui:
        log_printf("Starting as GUI ..\n");
        return RunAsGui(st, pa);
    case start_mode::application:
        log_printf("Starting as an application ..\n");
        return RunAsApplication(st, o, pa);
    case start_mode::start_service: {
        st.ready.release();
        st.running.release();
        log_printf("Found 'Profile', starting service ..\n");
        auto sm = new_systemctl_manager();
        uint32_t state = 0;
        if (!systemd_runs() || !QueryServiceState(*sm, state)) {
            // The profile names a service that is not there (removed without root, or a machine
            // without a service manager that outlives this process): without this the client
            // could never start again.
            log_printf("shell: no service installed, starting as an application ..\n");
            if (!st.running.try_take(obj_running))
                return 0;
            return RunAsApplication(st, o, pa);
        }
        if (!WaitForService(*sm, o.no_splash, pa.argc, pa.argv, pa.make_ui))
            return 0;
        log_printf("Service started, starting GUI ..\n");
        SpawnProcess(st.module_path);
        return 0;
    }
    }
    return 0;
}

} // namespace tv
