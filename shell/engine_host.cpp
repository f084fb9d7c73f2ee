// Engine start and end.
#include "shell/engine_host.h"

#include "engine/tap.h"
#include "foundation/config.h"
#include "foundation/crash.h"
#include "foundation/fdl.h"
#include "foundation/log.h"
#include "foundation/os/sys.h"
#include "foundation/oshelp.h"
#include "shell/shell_state.h"
#include "shell/ui_host.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace tv {

namespace {
constexpr uint32_t peer_side_address = 0x05000001; // 5.0.0.1
} // namespace

engine_host::engine_host(ShellState& st, config_store& cfg, ui_settings& ui_cfg, ui_host* ui)
    : m_st(st), m_cfg(cfg), m_ui_cfg(ui_cfg), m_ui(ui) {
    sleep_ms = [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
}

engine_host::~engine_host() = default;

void CoreThread(ShellState& st) {
    crash_thread_init();
    os::name_thread("tv-packets");
    if (!RaiseThreadPriority(1))
        log_printf("shell: core thread priority not raised\n");
    // Whoever clears the run flag wakes the loop (stop_requested, TervaneTerm), so an idle round
    // may last as long as the loop allows.
    while (st.run.load())
        fdl_wait(fdl_longest_wait_ms, 1);
}

void engine_host::stop_splash() {
    if (m_splash && m_ui != nullptr)
        m_ui->stop_splash();
    m_splash = false;
}

bool engine_host::TervaneInit(bool with_gui) {
    if (with_gui && m_ui != nullptr && !m_ui_cfg.no_splash) {
        m_ui->start_splash();
        m_splash = true;
    }
    m_tap.reset(make_tap(m_cfg.dummy_tap));
    tap& t = *m_tap;
    if (m_cfg.identity != 0) {
        t.set_mode(2);
        t.set_address(m_cfg.identity, peer_side_address, 8);
    }
    // Without a window to show it in (the service), whoever started the program reads why on
    // stderr (the journal, for a unit).
    auto tell = [&](const char* id, const char* text, const std::string& why) {
        if (with_gui && m_ui != nullptr)
            m_ui->show_message(id, text, true);
        else if (why.empty())
            std::fprintf(stderr, "tervane: %s\n", text);
        else
            std::fprintf(stderr, "tervane: %.*s: %s\n", int(std::strlen(text) - 1), text,
                         why.c_str()); // the reason in place of the full stop
    };
    bool enabled = t.enable();
    if (!enabled && (m_cfg.driver_flags & driver_flag_required) != 0) {
        stop_splash();
        tell("IDS_E_NIC_ENABLE", "Failed to enable Tervane network adapter.", t.last_error());
        log_printf("failed to enable virtual adapter\n");
        TervaneTerm();
        return false;
    }
    if (!t.open()) {
        stop_splash();
        const std::string why = t.last_error();
        if (with_gui && m_ui != nullptr)
            tell("IDS_E_NIC_START",
                 "Failed to connect to Tervane network adapter.\n\nIf you just "
                 "installed or updated the application, please try restarting "
                 "Tervane in a few seconds.",
                 why);
        else
            tell("IDS_E_NIC_START", "Failed to connect to Tervane network adapter.", why);
        log_printf("failed to initialize virtual adapter%s%s\n", why.empty() ? "" : ": ",
                   why.c_str());
        TervaneTerm();
        return false;
    }
    t.queue_size(m_cfg.tap_queue_size);
    t.set_media_connected(true);
    // Each alias address is routed to the peer it stands for.
    for (auto [alias, peer_addr] : m_cfg.alias_to_peer)
        t.set_l3_attr(alias, peer_addr);

    m_st.core = std::thread([this] { CoreThread(m_st); });
    // The session registers its sockets with a loop that already runs.
    if (start_session)
        start_session(0);
    if (take_ready && !m_st.ready.try_take(obj_ready))
        log_printf("shell: Ready not taken\n");
    stop_splash();
    log_printf("TervaneInit() done\n");
    return true;
}

void engine_host::TervaneTerm() {
    log_printf("TervaneTerm()\n");
    m_st.run.store(false);
    fdl_wake(1);
    if (upnp_term)
        upnp_term(6000);
    // The end of the program is not the user's choice to go offline: the next start logs in again.
    bool auto_login = m_cfg.auto_login;
    if (go_offline)
        go_offline();
    m_cfg.auto_login = auto_login;
    if (m_ui_cfg.presence_override)
        m_cfg.status = m_ui_cfg.away_saved_status;
    if (save_config)
        save_config();
    // A start that failed before the core thread began has nothing to join.
    if (m_st.core.joinable())
        m_st.core.join();
    if (m_tap) {
        tap& t = *m_tap;
        if ((m_cfg.driver_flags & driver_flag_required) == 0) {
            t.set_media_connected(false);
            if ((m_cfg.driver_flags & driver_flag_release) != 0) {
                log_printf("releasing adapter address\n");
                t.set_address(0, peer_side_address, 8);
                sleep_ms(1000);
            }
            t.openup();
        }
        log_printf("shutting down adapter\n");
        t.close();
        if ((m_cfg.driver_flags & driver_flag_required) != 0) {
            log_printf("disabling adapter\n");
            t.disable();
        }
    }
    m_st.close_named_objects();
    log_printf("TervaneTerm() done\n");
}

} // namespace tv
