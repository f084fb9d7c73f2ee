// Joining a network that another process asked for, without a window.
#include "shell/engine_join.h"

#include "engine/session_state.h"
#include "foundation/log.h"
#include "shell/ui_host.h"

namespace tv {

engine_join::engine_join(session_api& api, ui_host& ui) : m_api(api), m_ui(ui) {}

engine_join::~engine_join() {
    if (m_busy)
        m_api.release_result_cb(this);
}

bool engine_join::logged_in() { return session_state(m_api.state) == session_state::online; }

void engine_join::take_join(const join_command& c) {
    // With a window, its join dialog sends the request and shows the answer.
    if (m_ui.take_join(c.name, c.password))
        return;
    // A listener installed since (a window's dialog) took the answer's place: it cannot come here.
    if (m_busy && &m_api.result_listener() != this) {
        log_printf("ui: the join of [%s] was left to another listener\n", m_name.c_str());
        m_busy = false;
    }
    if (m_busy) {
        log_printf("ui: a join is under way, [%s] ignored\n", c.name.c_str());
        return;
    }
    if (!logged_in()) {
        m_ui.show_message("IDS_E_IPC_OFFLINE",
                          "Tervane is offline. Please put Tervane online and try again.", false);
        return;
    }
    if (m_api.get_network(c.name) != nullptr) {
        m_ui.show_message("IDS_JOIN_E_DUP", "You are a member of this network already.", false);
        return;
    }
    m_busy = true;
    m_name = c.name;
    m_api.set_result_cb(this);
    m_api.join_network(c.name, c.password, 0);
}

void engine_join::on_no_answer() {
    if (!m_busy)
        return;
    m_busy = false;
    m_api.set_result_cb(nullptr);
    log_printf("ui: the join of [%s] got no answer: the link ended\n", m_name.c_str());
}

void engine_join::on_result(uint8_t code) {
    if (!m_busy)
        return;
    m_busy = false;
    m_api.set_result_cb(nullptr);
    log_printf("ui: join of [%s] answered %u\n", m_name.c_str(), code);
    if (code == 1)
        m_api.send_netop(m_name, uint8_t(netop::go_online));
}

} // namespace tv
