// TervaneSetup: the setup program. Its payload (the programs it installs, the texts and the
// licence agreement) is appended to this very file; the setup finds it through /proc/self/exe.
#include "setup/installer_state.h"
#include "setup/launcher.h"
#include "setup/setup_actions.h"
#include "setup/setup_log.h"
#include "setup/stop_point.h"
#include "setup/wizard_start.h"

#include <QApplication>
#include <QDesktopServices>
#include <QUrl>

#include <atomic>
#include <unistd.h>

int main(int argc, char** argv) {
    // The user's settings the installation writes belong to whoever ran the setup through sudo or
    // pkexec; set before any thread starts.
    tv::UseInvokingUserStore();
    // SIGTERM, SIGINT and SIGHUP end the run through its rollback, never half-way; taken before
    // any thread starts, so that none of them receives the signal itself.
    static std::atomic<bool> gui_ready{false};
    tv::catch_setup_stop_signals([] {
        if (gui_ready)
            QMetaObject::invokeMethod(
                qApp, [] { tv::stop_setup_run(); }, Qt::QueuedConnection);
    });
    // Every log line also reaches the terminal, so a failure names its file and reason there.
    tv::setup_log_set_echo(true);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tervane Setup"));
    QApplication::setQuitOnLastWindowClosed(false);
    gui_ready = true;

    std::vector<std::string> args(argv, argv + argc);
    tv::InstallerState state;
    tv::setup_actions actions;
    actions.check_package = tv::CheckPackage;
    actions.init_installer = tv::InitInstaller;
    actions.new_install = tv::PerformNewInstall;
    actions.update = tv::PerformUpdate;
    actions.launch_client = tv::LaunchClient;
    actions.reboot = tv::RebootSystem;
    actions.open_link = [](const QString& url) {
        // Never a browser as root: it is started for the person who ran the setup.
        if (::geteuid() == 0)
            tv::RunProgram({"/usr/bin/xdg-open", url.toStdString()});
        else
            QDesktopServices::openUrl(QUrl(url));
    };
    const int code = tv::run_setup(args, state, actions, tv::real_prompts(), tv::wizard_options{});
    gui_ready = false;
    return code;
}
