// The client's start-up: command line, mode choice, application mode and service mode.
#pragma once

#include <functional>
#include <memory>

namespace tv {

class ui_host;

// Makes the user interface of application mode; null keeps the headless stand-in. Called only in
// application mode (a service never starts a toolkit). argc is the program's own and outlives it.
using ui_maker = std::function<std::unique_ptr<ui_host>(int& argc, char** argv)>;

// The whole program; returns the process's exit code (0 for a normal end).
int RunTervane(int& argc, char** argv, const ui_maker& make_ui = {});

} // namespace tv
