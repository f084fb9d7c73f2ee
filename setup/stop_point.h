// Stopping a run part-way. A run may end at any moment (a signal, a crash, the power): every
// change the undo journal notes and every step of the installation is a point where it can be
// stopped, and a test makes it stop at one of them. A stop asked for by a signal makes the next
// step fail, so that the run rolls back what it did.
#pragma once

#include <functional>
#include <string_view>

namespace tv {

// Called at each such point; the hook (none by default) may end the process there.
void setup_stop_point(std::string_view what);
// nullptr removes the hook.
void set_setup_stop_hook(std::function<void(std::string_view)> hook);

// A stop asked for (by SIGTERM, SIGINT or SIGHUP): the signal's number, 0 when none.
int setup_stop_requested();
void request_setup_stop(int signal_number);

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, and so in every thread it starts later
// (call it before any), and waits for them on a thread of its own: each one asks for a stop, is
// logged, and calls on_stop there (which must only post work to where it belongs).
void catch_setup_stop_signals(std::function<void()> on_stop);

} // namespace tv
