// The client's start-up: command line, mode choice, application mode and service mode.
#pragma once

namespace tv {

// The whole program; returns the process's exit code (0 for a normal end).
int RunTervane(int argc, char** argv);

} // namespace tv
