// The join path of a user interface without a window: a request handed over by another process
// is sent to the engine as the join dialog would send it, unseen. Lives on loop 0 while the
// engine does; application mode owns one beside the join_receiver.
#pragma once

#include "engine/session_api.h"
#include "shell/join_link.h"

namespace tv {

class ui_host;

class engine_join final : public join_target, public result_cb {
public:
    engine_join(session_api& api, ui_host& ui);
    ~engine_join() override;
    engine_join(const engine_join&) = delete;
    engine_join& operator=(const engine_join&) = delete;

    bool logged_in() override;
    // A network already known is named and not joined again; while a join waits for the
    // server's answer a further request is ignored.
    void take_join(const join_command& c) override;
    // The server's answer: on success the user goes online in the network.
    void on_result(uint8_t code) override;
    // The link ended before the answer: the next request is taken.
    void on_no_answer() override;

    bool busy() const { return m_busy; }

private:
    session_api& m_api;
    ui_host& m_ui;
    bool m_busy = false;
    bytes m_name;
};

} // namespace tv
