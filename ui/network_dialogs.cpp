// The main window's requests open the network dialogs.
#include "ui/network_dialogs.h"

#include "foundation/config.h"
#include "ui/main_window.h"
#include "ui/network_details.h"
#include "ui/request_dialogs.h"
#include "ui/tray.h"
#include "ui/ui_util.h"

namespace tv {

namespace {

// Runs a request dialog modally with the window's change notice connected to it.
bool run_request(main_window& w, request_dialog& d) {
    // Connected before run() because run() blocks until the dialog ends; a later connection would
    // miss every change made meanwhile. Qt drops the connection when d, a local of the caller, is
    // destroyed.
    QObject::connect(&w, &main_window::model_changed, &d, &request_dialog::model_changed);
    return d.run() == QDialog::Accepted;
}

} // namespace

bool run_network_password(main_window& w, prompter* boxes, const bytes& network) {
    network_pass_dialog d(w.api(), network, boxes, &w);
    return run_request(w, d);
}

bool run_master_password(main_window& w, prompter* boxes) {
    master_pass_dialog d(w.api(), boxes, &w);
    return run_request(w, d);
}

bool run_nickname(main_window& w, prompter* boxes) {
    nickname_dialog d(w.api(), w.cfg(), boxes, &w);
    return run_request(w, d);
}

bool run_network_details(main_window& w, prompter* boxes, const bytes& network) {
    // An unknown network opens nothing and gives the same false as a cancelled dialog.
    if (w.api().get_network(network) == nullptr)
        return false;
    network_details d(w.api(), w.cfg(), network, w.cfg().identity, boxes, &w);
    // The network name is captured by copy, while w is a reference and must outlive d. The
    // password dialog's result is dropped here.
    d.open_password_dialog = [&w, boxes, network] { run_network_password(w, boxes, network); };
    QObject::connect(&w, &main_window::model_changed, &d, &network_details::model_changed);
    return d.exec() == QDialog::Accepted;
}

// Call it once per window: a second call would connect every lambda again, and one request would
// then open two dialogs in turn. The window is also the context object, so the connections end
// with it, but boxes is kept as a raw pointer and has to live as long as they do.
void connect_network_dialogs(main_window& w, prompter* boxes) {
    QObject::connect(&w, &main_window::create_network_requested, &w, [&w, boxes] {
        create_dialog d(w.api(), boxes, &w);
        run_request(w, d);
    });
    QObject::connect(&w, &main_window::join_network_requested, &w, [&w, boxes] {
        join_dialog d(w.api(), w.cfg(), boxes, &w);
        run_request(w, d);
    });
    // Another process's join: the dialog works unseen and comes up (with the window) only when
    // the join does not succeed.
    QObject::connect(&w, &main_window::join_dialog_requested, &w,
                     [&w, boxes](const QString& network, const QString& password) {
                         join_dialog d(w.api(), w.cfg(), boxes, &w);
                         // Filled and connected to unfold before run_request, since the dialog can
                         // surface at any time while it runs.
                         d.fill(network, password);
                         QObject::connect(&d, &request_dialog::surfaced, &w, &main_window::unfold);
                         run_request(w, d);
                     });
    QObject::connect(&w, &main_window::network_details_requested, &w,
                     [&w, boxes](const QString& network) {
                         run_network_details(w, boxes, network.toStdString());
                     });
    QObject::connect(&w, &main_window::network_password_requested, &w,
                     [&w, boxes](const QString& network) {
                         run_network_password(w, boxes, network.toStdString());
                     });
    // This is an assigned handler rather than a signal connection, so it replaces an earlier one.
    w.tray().master_password_dialog = [&w, boxes] { run_master_password(w, boxes); };
}

} // namespace tv
