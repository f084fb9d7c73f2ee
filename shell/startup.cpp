// The command line, the mode rules and the running-state check.
#include "shell/startup.h"

#include "foundation/clock.h"
#include "foundation/log.h"

namespace tv {

start_options parse_start_options(const std::vector<std::string>& args) {
    start_options o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-install") {
            o.what = start_options::verb::install;
            return o;
        }
        if (a == "-remove") {
            o.what = start_options::verb::remove;
            return o;
        }
        if (a == "-app") {
            o.app = true;
        } else if (a == "-service") {
            o.service = true;
        } else if (a == "-srvany") {
            o.srvany = true;
        } else if (a == "-no-splash") {
            o.no_splash = true;
        } else if (a == "-config") {
            if (i + 1 < args.size()) {
                o.has_config = true;
                o.config_path = args[++i];
            }
        } else if (!a.empty() && a[0] == '-') {
            // Only words in the places of options are options: a word after "-config" is its
            // folder, and nothing after a command file is looked at.
            o.what = start_options::verb::refuse;
            o.unknown = a;
            return o;
        } else {
            // A word the shell hands over (a file opened with the program) comes first and alone;
            // a stray word after the options ends the start quietly.
            if (i != 0 || a.empty()) {
                o.what = start_options::verb::quit;
                return o;
            }
            o.what = start_options::verb::command_file;
            for (size_t j = 0; j < args.size(); ++j)
                o.command_line += (j ? " " : "") + args[j];
            return o;
        }
    }
    return o;
}

start_mode choose_mode(const mode_inputs& in) {
    if (in.service)
        return start_mode::service;
    if (in.running && !in.rpc_server)
        return start_mode::refresh;
    if (in.running && in.rpc_server)
        return start_mode::gui;
    if (in.app || !in.profile)
        return start_mode::application;
    return start_mode::start_service;
}

bool GetRunningState(running_probe& probe, bool& running, bool& rpc_server) {
    running = false;
    rpc_server = false;
    using take = running_probe::take;
    switch (probe.take_running()) {
    case take::taken:
        return true;
    case take::failed:
        log_printf("shell: the Running lock cannot be made\n");
        return false;
    case take::held_elsewhere:
        break;
    }
    running = true;
    uint64_t start = clock_ms();
    for (;;) {
        if (probe.ready_held()) {
            rpc_server = probe.rpc_held();
            return true;
        }
        take t = probe.take_running();
        if (t == take::failed)
            return false;
        if (t == take::taken) {
            // The other instance ended while this one waited: neither a first start nor a second.
            probe.release_running();
            log_printf("shell: the running instance ended during the start\n");
            return false;
        }
        if (clock_ms() - start >= running_wait_ms) {
            log_printf("shell: the running instance did not become ready\n");
            return false;
        }
        probe.pause();
    }
}

} // namespace tv
