// tervaned: the engine without shell or user interface. Loads the configuration, creates the
// adapter object, starts the session on loop 0 (this thread) with loop 1 on its own thread, stops
// on SIGTERM.
#include "engine/login_keys.h"
#include "engine/session.h"
#include "engine/session_config.h"
#include "engine/tap.h"
#include "engine/tap_device.h"
#include "foundation/config.h"
#include "foundation/config_autosave.h"
#include "foundation/crash.h"
#include "foundation/fdl.h"
#include "foundation/log.h"
#include "transport/rsa.h"
#include "transport/rsa_key_source.h"
#include "transport/sa.h"
#include "transport/upnp.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <memory>
#include <thread>

namespace {

std::atomic<bool> g_run{true};

extern "C" void on_stop_signal(int) { g_run.store(false); }

template <class Key, class Reader>
bool parse_record(const tv::bytes& record, Key& key, Reader read) {
    tv::count_form_scope compact(true);
    try {
        tv::msg_reader r(record);
        read(r, key);
        return r.at_end();
    } catch (const tv::parser::err&) {
        return false;
    }
}

} // namespace

int main(int argc, char** argv) {
    using namespace tv;
    fdl_init();
    InstallCrashHandler();
    config cfg;
    // -config DIR: the configuration folder; -program DIR: the folder of the server key file.
    if ((argc - 1) % 2 != 0) {
        std::fprintf(stderr, "usage: tervaned [-config DIR] [-program DIR]\n");
        return 2;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "-config")
            cfg.config_folder = argv[i + 1];
        else if (opt == "-program")
            cfg.program_folder = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: tervaned [-config DIR] [-program DIR]\n");
            return 2;
        }
    }
    std::signal(SIGTERM, on_stop_signal);
    std::signal(SIGINT, on_stop_signal);
    // The log file is set before the configuration loads, so that its lines reach the file and its
    // LogFile key can replace the name.
    if (cfg.program_folder.empty())
        log_set_default_file();
    else
        log_set_file(cfg.program_folder + "/tervane.log");
    log_printf("tervaned: starting\n");

    rsa_key_source pairs;
    cfg.key_source = &pairs;
    if (!cfg.init()) {
        log_printf("config initialization failed\n");
        std::fprintf(stderr, "tervaned: config initialization failed: %s\n",
                     cfg.load_error.c_str());
        return 1;
    }

    // The configuration checked the records' layout; these are the numbers themselves.
    rsa_public_key server_key, own_pub;
    rsa_private_key own_priv;
    std::string bad_key;
    if (!parse_record(cfg.server_key, server_key, get_rsa_public))
        bad_key = cfg.program_path("tervane.key");
    else if (!parse_record(cfg.own_public_key, own_pub, get_rsa_public))
        bad_key = cfg.config_path("client.pub");
    else if (!parse_record(cfg.own_private_key, own_priv, get_rsa_private))
        bad_key = cfg.config_path("client.pri");
    if (!bad_key.empty()) {
        log_printf("tervaned: keys do not parse\n");
        std::fprintf(stderr, "tervaned: %s: does not hold a usable RSA key\n", bad_key.c_str());
        return 1;
    }
    dh_group group;
    rsa_login_keys keys(server_key, own_pub, own_priv, group);
    config_session_settings settings(cfg);
    session s(settings, keys);
    the_session = &s;

    set_tap_options(cfg, tap_process_options());
    std::unique_ptr<tap> adapter(cfg.dummy_tap ? new_null_tap(&s)
                                               : new_device_tap(&s, s.table_lock()));
    s.set_tap(adapter.get());
    if (cfg.identity != 0)
        adapter->set_address(cfg.identity, 0x05000001, 8);
    adapter->enable();
    if (adapter->open()) {
        adapter->queue_size(cfg.tap_queue_size);
        adapter->set_media_connected(true);
        for (auto [alias, peer_addr] : cfg.alias_to_peer)
            adapter->set_l3_attr(alias, peer_addr);
    } else {
        log_printf("tervaned: adapter did not open\n");
    }

    std::thread engine([] {
        crash_thread_init();
        while (g_run.load())
            fdl_wait(100, 1);
    });
    config_autosave saver(cfg);
    fdl_set_saver(&saver);
    s.start(0);
    while (g_run.load())
        fdl_gui_round();

    log_printf("TervaneTerm\n");
    // The gateway's mappings are deleted while the loop still runs to hear the answers.
    upnp_term(6000);
    // Going offline clears AutoLogin, which is right when the user goes offline, but the end of
    // the program is not the user's choice: a client that was online logs in again at the next
    // start.
    bool auto_login = cfg.auto_login;
    s.go_offline();
    cfg.auto_login = auto_login;
    cfg.save();
    engine.join();
    adapter->set_media_connected(false);
    adapter->close();
    fdl_set_saver(nullptr);
    adapter.reset();
    the_session = nullptr;
    log_printf("tervaned: stopped\n");
    return 0;
}
