// The settings dialog's surroundings.
// The shell's state comes before any Qt header: Qt's "signals" keyword would rename its member.
#include "shell/shell_state.h"

#include "ui/dialog_wiring.h"

#include "foundation/config.h"
#include "foundation/oshelp.h"
#include "shell/run.h"
#include "ui/chat_hub.h"
#include "ui/connection_dialogs.h"
#include "ui/main_window.h"
#include "ui/network_dialogs.h"
#include "ui/service_dialogs.h"
#include "ui/settings_dialog.h"

#include <QDesktopServices>
#include <QUrl>

namespace tv {

// Gathers what the settings dialog needs into callbacks that reach back into the main window, and
// runs that dialog modally each time the window asks for it. The callbacks keep plain pointers to
// the window, the prompter and the shell state, so all three must outlive the environment. A null
// shell state is accepted: the ending check and both service entries then stay unset.
settings_env make_settings_env(main_window& w, window_prompter* boxes, ShellState* st) {
    settings_env env;
    env.service_mode = w.cfg().service_mode != 0;
    env.is_admin = IsAdmin();
    env.boxes = boxes;
    // The environment is returned by value, so the lambdas copy pointers and never refer to this
    // function's locals.
    main_window* wp = &w;
    env.refresh_status = [wp] { wp->on_state_changed(); };
    env.show_in_taskbar = [wp](bool) { wp->show_taskbar_button(); };
    // Labels and presence lines are drawn from the model's copies: every peer is read again.
    env.rebuild_tree = [wp](bool) { wp->model().on_peer_changed(nullptr); };
    // The request dialogs show their answers in the rich message box.
    env.change_nickname = [wp](QWidget*) { return run_nickname(*wp, nullptr); };
    env.master_password = [wp](QWidget*) { return run_master_password(*wp, nullptr); };
    env.chat_taskbar_changed = [wp] { wp->chats().set_taskbar_buttons(wp->ui().im_enable); };
    env.connection_preferences = [wp](QWidget* parent) {
        connection_dialog d(wp->cfg(), parent);
        return d.exec() == QDialog::Accepted;
    };
    env.open_folder = [](const std::string& folder) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder)));
    };
    // A cancelled dialog gives no value, which the caller can tell apart from any number of
    // seconds.
    env.idle_interval = [](QWidget* parent, uint32_t current) -> std::optional<uint32_t> {
        idle_interval_dialog d(current, parent);
        if (d.exec() != QDialog::Accepted)
            return std::nullopt;
        return d.seconds();
    };
    if (st != nullptr) {
        // Read afresh on each call: it turns true once the run flag is cleared, even while the
        // dialog is open.
        env.ending = [st] { return !st->run.load(); };
        // Just one of the two service entries is set, by the mode read above.
        if (env.service_mode) {
            env.manage_service = [wp, boxes, st](QWidget* parent) {
                manage_service_dialog d(
                    wp->ui(), boxes,
                    [st] {
                        // Set before the stop is requested, so that whatever reacts to the stop
                        // can already find it.
                        st->revert = 1;
                        st->stop_requested();
                    },
                    parent);
                d.exec();
            };
        } else {
            env.switch_to_service = [wp, st] { return SwitchToService(*st, wp->ui().config_folder); };
        }
    }
    return env;
}

void connect_settings(main_window& w, window_prompter* boxes, ShellState* st) {
    main_window* wp = &w;
    QObject::connect(&w, &main_window::preferences_requested, &w, [wp, boxes, st] {
        // Built anew for each request, so the service mode and the administrator check are those
        // of this moment.
        settings_dialog d(wp->api(), wp->cfg(), wp->ui(), make_settings_env(*wp, boxes, st), wp);
        d.exec();
    });
}

} // namespace tv
