// The shell's process-wide state: paths, the named objects it holds, the run flag that ends every
// loop, the core thread, the service state and the loop-0 entries of the Shutdown and Refresh
// events and of the stop signals.
#pragma once

#include "foundation/fd.h"
#include "foundation/fdl.h"
#include "shell/named_object.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace tv {

class ui_host;
class session_api;

// Names of the named objects (lock files get ".lock").
inline constexpr const char* obj_running = "Tervane.Running";
inline constexpr const char* obj_ready = "Tervane.Ready";
inline constexpr const char* obj_rpc = "Tervane.Rpc";
inline constexpr const char* obj_service = "Tervane.Service";
inline constexpr const char* obj_shutdown = "Tervane.Shutdown";
inline constexpr const char* obj_refresh = "Tervane.Refresh";

// Service states as the service manager reports them.
enum service_state : uint32_t {
    service_stopped = 1,
    service_start_pending = 2,
    service_stop_pending = 3,
    service_running = 4,
};

struct ShellState final : fdl_handler {
    ShellState();
    ~ShellState() override;

    std::string module_path;
    std::string program_folder;

    named_lock running, ready, service, rpc;
    // Held by the user interface of the service, one per user.
    named_lock user_interface;
    std::atomic<bool> run{true};
    std::thread core;

    uint32_t service_status = 0; // 0 while not a service
    // Reports a new service state to the service manager (set in service mode).
    std::function<void(uint32_t)> report_status;

    named_event stop_event, refresh_event;
    fdl_entry ev_stop{this, 0};
    fdl_entry ev_refresh{this, 0};
    // SIGTERM and SIGINT, read from a signalfd on loop 0: the service manager's stop.
    unique_fd signals;
    fdl_entry ev_signal{this, 0};

    uint8_t switch_to_service = 0;
    uint8_t revert = 0;

    ui_host* ui = nullptr;
    // The engine's control interface as the window uses it: the session in application mode, the
    // service link's client in user-interface mode.
    session_api* api = nullptr;

    // Makes the Shutdown event (and the Refresh event with a user interface) and registers them
    // with loop 0; a failure is logged, not reported.
    void InitNamedObjects(bool with_gui);
    // The service's user interface: its Refresh event is the user's own FIFO at path, so that a
    // second start of the same user shows this window.
    bool watch_refresh_file(const std::string& path);
    // Reads SIGTERM and SIGINT on loop 0 (both must already be blocked in every thread).
    bool watch_stop_signals();
    // Unregisters the entries and closes Refresh, Shutdown, Rpc, Ready and Running, in this order.
    void close_named_objects();

    void on_event(fdl_entry& entry, uint32_t bits) override;

    // A stop asked for from outside or from the window: the service reports it, every loop is
    // woken and ends at its next pass.
    void stop_requested();
};

// Blocks SIGTERM and SIGINT in the calling thread (and in every thread it starts afterwards), so
// that only the signalfd of loop 0 sees them.
void block_stop_signals();

} // namespace tv
