// The headless stand-in of the user interface.
#include "shell/ui_host.h"

#include "foundation/fdl.h"
#include "foundation/log.h"
#include "shell/os/self.h"
#include "shell/shell_state.h"

#include <cstdio>

namespace tv {

void ui_host::pause(uint32_t ms) { sleep_ms(ms); }

void headless_ui::show_message(const char* id, const std::string& text, bool error) {
    log_printf("ui: %s\n", id);
    std::fprintf(stderr, "tervane: %s%s\n", error ? "error: " : "", text.c_str());
}

void headless_ui::run_main_window(ShellState& st) {
    while (st.run.load())
        fdl_gui_round(fdl_longest_wait_ms); // a stop wakes the loop
}

void headless_ui::restore_main_window() { log_printf("ui: restore the main window\n"); }

} // namespace tv
