// The engine's start and end, the same in application and service mode: the adapter object, the
// core thread that runs loop 1, the session; then the way back in a fixed order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace tv {

class config_store;
class tap;
class ui_settings;
class ui_host;
struct ShellState;

constexpr uint32_t driver_flag_required = 1; // the adapter must be enabled; disabled at exit
constexpr uint32_t driver_flag_release = 4;  // release the adapter's address at exit

class engine_host {
public:
    // ui: the user interface, or null in service mode.
    engine_host(ShellState& st, config_store& cfg, ui_settings& ui_cfg, ui_host* ui);
    ~engine_host();
    engine_host(const engine_host&) = delete;
    engine_host& operator=(const engine_host&) = delete;

    // The session's start and logout (empty: no session).
    std::function<void(uint8_t flag)> start_session;
    std::function<void()> go_offline;
    // Makes the adapter object (the null adapter when the configuration says DummyTap).
    std::function<tap*(bool dummy)> make_tap;
    // Marks the peer records changed and saves the configuration.
    std::function<void()> save_config;
    // Ends the port mappings (runs loop 0 until they are answered or the time is up).
    std::function<void(uint32_t limit_ms)> upnp_term;
    // Pauses the calling thread (tests count the pause instead).
    std::function<void(uint32_t ms)> sleep_ms;
    // Service mode takes Ready itself once its link exists; application mode takes it here.
    bool take_ready = true;

    // Brings the engine up. False when the adapter cannot be enabled (only with DriverFlags bit
    // 0) or opened: the message is shown (with a user interface), the log says why and
    // everything started so far is taken down again.
    bool TervaneInit(bool with_gui);
    // Takes the engine down: stop flag, port mappings, logout keeping AutoLogin, status, save,
    // core thread, adapter, named objects.
    void TervaneTerm();

    tap* adapter() const { return m_tap.get(); }

private:
    ShellState& m_st;
    config_store& m_cfg;
    ui_settings& m_ui_cfg;
    ui_host* m_ui;
    std::unique_ptr<tap> m_tap;
    bool m_splash = false;
    void stop_splash();
};

// The core thread's body: loop 1 at a raised priority while the run flag is set.
void CoreThread(ShellState& st);

} // namespace tv
