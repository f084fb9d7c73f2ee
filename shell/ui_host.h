// What the shell needs of the user interface: the splash, message boxes, the main window. The
// window comes with the user interface; until then a headless stand-in runs behind the same calls.
#pragma once

#include <cstdint>
#include <string>

namespace tv {

struct ShellState;

class ui_host {
public:
    virtual ~ui_host() = default;
    // The starting window shown while the engine starts (only when the no-splash flag is clear).
    virtual void start_splash() = 0;
    virtual void stop_splash() = 0;
    // The starting window while the service starts, and a pause that keeps the window alive.
    virtual void show_service_wait(bool) {}
    virtual void pause(uint32_t ms);
    // One message box by text id, with its built-in English text.
    virtual void show_message(const char* id, const std::string& text, bool error) = 0;
    // Loads the language texts; false when they could not be read (the built-in ones stay).
    virtual bool load_ui_texts(const std::string& program_folder) = 0;
    // Runs the main window on this thread until the run flag is cleared and the window is gone.
    virtual void run_main_window(ShellState& st) = 0;
    // Restores the main window and brings it to the front (a second start asked for it).
    virtual void restore_main_window() = 0;
    // A join that another process handed over, for the window's join dialog; false when there
    // is no window to take it (the caller then joins without one).
    virtual bool take_join(const std::string& name, const std::string& password) {
        (void)name, (void)password;
        return false;
    }
};

// Application mode without a window: messages go to the log and stderr, the "window" is loop 0
// run until the run flag is cleared.
class headless_ui final : public ui_host {
public:
    void start_splash() override {}
    void stop_splash() override {}
    void show_message(const char* id, const std::string& text, bool error) override;
    bool load_ui_texts(const std::string&) override { return true; }
    void run_main_window(ShellState& st) override;
    void restore_main_window() override;
};

} // namespace tv
