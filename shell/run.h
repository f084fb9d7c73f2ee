// The client's start-up: command line, mode choice, application mode and service mode.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tv {

class service_manager;
class ui_host;
struct ShellState;

// Makes the user interface of application mode; null keeps the headless stand-in. Called only in
// application mode (a service never starts a toolkit). argc is the program's own and outlives it.
using ui_maker = std::function<std::unique_ptr<ui_host>(int& argc, char** argv)>;

// Application mode's way into the service: records the profile folder for the machine, registers
// the service and asks this process to end, so that the program starts again through the service.
// False, with nothing recorded, when the service cannot be registered.
bool SwitchToService(ShellState& st, const std::string& profile_folder);

// A plain start's wait for the service it started (CheckServiceState): the user interface's
// starting window shows meanwhile when make_ui gives one; without a display only the log says so.
bool WaitForService(service_manager& sm, bool no_splash, int& argc, char** argv,
                    const ui_maker& make_ui);

// The whole program; returns the process's exit code (0 for a normal end).
int RunTervane(int& argc, char** argv, const ui_maker& make_ui = {});

} // namespace tv
