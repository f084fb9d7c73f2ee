// The start of the client: the command line, the running-state check and the choice of mode.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tv {

// What the command line asks for. Options are compared whole and case-sensitively.
struct start_options {
    enum class verb {
        run,          // go on to the mode choice
        install,      // register the service and end
        remove,       // remove the service and end
        command_file, // the first argument is a command file for the running instance
        quit,         // a stray word after the options: end without doing anything
        refuse,       // an unknown option: say so and end with the usage exit code
    };
    verb what = verb::run;
    bool app = false;
    bool service = false;
    bool srvany = false;
    bool no_splash = false;
    bool has_config = false;
    std::string config_path;  // the profile folder after "-config"
    std::string command_line; // for command_file: every argument after the program, blank-joined
    std::string unknown;      // for refuse: the option that is not one of ours
};

// The exit code of a start refused for its command line.
constexpr int exit_usage = 2;
// The options, as the refusal of an unknown one lists them.
constexpr const char* start_usage =
    "options: -install, -remove, -app, -service, -srvany, -no-splash, -config <folder>; or the "
    "path of a command file alone";

// args: the arguments after the program name.
start_options parse_start_options(const std::vector<std::string>& args);

// What this process becomes, from the options and what it found running.
enum class start_mode {
    service,       // run the engine as the service
    refresh,       // an application-mode instance runs: ask it to show itself, then end
    gui,           // the service runs with its link up: become its user interface
    application,   // engine and user interface in this process
    start_service, // start the service, then hand over to a fresh copy of the program
};
struct mode_inputs {
    bool service = false;
    bool app = false;
    bool running = false;
    bool rpc_server = false;
    bool profile = false; // the machine-wide "Profile" value exists
};
start_mode choose_mode(const mode_inputs& in);

// The named objects a start probes; the real ones are lock files, tests may stand in.
class running_probe {
public:
    virtual ~running_probe() = default;
    // Takes the Running lock without waiting.
    enum class take { taken, held_elsewhere, failed };
    virtual take take_running() = 0;
    // Gives the Running lock up again.
    virtual void release_running() = 0;
    virtual bool ready_held() = 0;
    virtual bool rpc_held() = 0;
    // Waits a little before the next look (tests move their clock instead).
    virtual void pause() = 0;
};

// How long a start waits for an instance that is still starting.
constexpr uint64_t running_wait_ms = 60000;

// Decides whether an engine runs. The first instance takes the Running lock and gets running =
// false. A later one (running = true) waits, reading clock_ms(), up to running_wait_ms for the
// other to become ready, then rpc_server says whether its link is up; true. When the other ends
// meanwhile (this process gets the Running lock) or the time runs out: false, and this process
// holds nothing.
bool GetRunningState(running_probe& probe, bool& running, bool& rpc_server);

} // namespace tv
