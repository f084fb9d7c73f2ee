// The shell's state object and its loop-0 handlers for Shutdown, Refresh and the stop signals.
#include "shell/shell_state.h"

#include "foundation/log.h"
#include "shell/os/signals.h"
#include "shell/ui_host.h"

namespace tv {

ShellState::ShellState() = default;

ShellState::~ShellState() {
    close_named_objects();
    if (core.joinable()) {
        // The process ends with the engine running: a library called exit() (Qt does when the
        // display's connection breaks), and the statics the engine's end would need may be gone
        // already. The packet thread is stopped, not waited for forever; the system closes the
        // server link and the adapter with the process.
        log_printf("shell: the process ends with the engine running; stopping the packet thread\n");
        run.store(false);
        fdl_wake(1);
        core.join();
    }
}

void ShellState::InitNamedObjects(bool with_gui) {
    if (stop_event.create(obj_shutdown)) {
        ev_stop.socket = stop_event.fd();
        ev_stop.interest = fdl_readable;
        fdl_add(ev_stop);
    } else {
        log_printf("shell: no Shutdown event\n");
    }
    if (with_gui) {
        if (refresh_event.create(obj_refresh)) {
            ev_refresh.socket = refresh_event.fd();
            ev_refresh.interest = fdl_readable;
            fdl_add(ev_refresh);
        } else {
            log_printf("shell: no Refresh event\n");
        }
    }
}

bool ShellState::watch_refresh_file(const std::string& path) {
    fdl_remove(ev_refresh);
    if (!refresh_event.create_file(path)) {
        log_printf("shell: no Refresh event at %s\n", path.c_str());
        return false;
    }
    ev_refresh.socket = refresh_event.fd();
    ev_refresh.interest = fdl_readable;
    return fdl_add(ev_refresh) == 0;
}

bool ShellState::watch_stop_signals() {
    signals = open_stop_signal_fd();
    if (!signals)
        return false;
    ev_signal.socket = signals.get();
    ev_signal.interest = fdl_readable;
    return fdl_add(ev_signal) == 0;
}

void ShellState::close_named_objects() {
    fdl_remove(ev_stop);
    fdl_remove(ev_refresh);
    fdl_remove(ev_signal);
    signals.reset();
    refresh_event.close();
    stop_event.close();
    rpc.release();
    ready.release();
    running.release();
    user_interface.release();
}

void ShellState::stop_requested() {
    if (service_status != 0) {
        service_status = service_stop_pending;
        if (report_status)
            report_status(service_status);
    }
    run.store(false);
    fdl_wake(0);
    fdl_wake(1);
}

void ShellState::on_event(fdl_entry& entry, uint32_t) {
    if (&entry == &ev_stop) {
        log_printf("Got evStop\n");
        stop_event.drain();
        stop_requested();
    } else if (&entry == &ev_refresh) {
        log_printf("Got evRefresh\n");
        refresh_event.drain();
        if (ui != nullptr)
            ui->restore_main_window();
    } else if (&entry == &ev_signal) {
        int sig = 0;
        while (read_stop_signal(signals.get(), sig)) {
            // The stand-in of the service manager's stop control.
            log_printf("ServiceCtrl(%d)\n", sig);
            stop_requested();
        }
    }
}

} // namespace tv
