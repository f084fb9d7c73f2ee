// The main window's dialogs that live outside it: settings, with the connection, idle-interval
// and service-control dialogs it opens. Connected where the window is made.
#pragma once

namespace tv {

struct ShellState;
class main_window;
class window_prompter;
struct settings_env;

// What the settings dialog is given in this process: service or application mode, the window's
// refreshes, the dialogs it opens, and the switch into the service and back through the shell.
settings_env make_settings_env(main_window& w, window_prompter* boxes, ShellState* st);

// Opens the settings dialog when the window asks for it.
void connect_settings(main_window& w, window_prompter* boxes, ShellState* st);

} // namespace tv
