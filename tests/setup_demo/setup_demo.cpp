// The setup wizard's pages that a run through the real program passes too quickly, or not at all
// on this system, for screenshots (scripts/ui-shot -p build/default/tests/setup_demo/tervane-setup-demo):
// the check page while it works, the driver-signing notice, the folder page's question, the update
// page while it works and the done page that asks for a restart. The work behind the pages is
// stood in for; the pages are the real ones. Prints "ready" once the screen shows the scene, then
// runs until it is ended.
#include "setup/payload_builder.h"
#include "setup/wizard.h"
#include "setup/wizard_pages.h"
#include "setup/wizard_texts.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<bool> g_hold{true};
// A signal handler may do very little, and calling Qt is not part of it. It sets this flag, and
// the poll timer picks it up on its next tick, about 100 ms later at most while the event loop is
// free.
volatile std::sig_atomic_t g_term = 0;

// Reports progress once, so that the page has something to show, then keeps the worker busy. It
// looks at g_hold every 50 ms, which bounds how long the end of the program waits for it.
bool hold(tv::InstallerState& st, int at, int of) {
    st.report_progress(at, of);
    while (g_hold.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return true;
}

void ready() {
    std::printf("ready\n");
    // Standard output is buffered in full when it goes to a pipe, so without the flush a waiting
    // script would not see the line while the program stays up.
    std::fflush(stdout);
}

class box_answers final : public tv::setup_prompts {
public:
    // While m_quiet is set, a message is answered with yes and no box appears, which lets the
    // wizard run on to the wanted scene. Otherwise the real box is shown. The timer is set before
    // that call because the call returns only with the user's answer.
    bool message(QWidget* parent, const QString& text, tv::msg_icon icon, bool yes_no) override {
        if (m_quiet)
            return true;
        QTimer::singleShot(700, [] { ready(); });
        return tv::real_prompts().message(parent, text, icon, yes_no);
    }
    bool m_quiet = true;
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    std::string scene = argc > 1 ? argv[1] : "";
    if (scene != "setup-check" && scene != "setup-folder-question" &&
        scene != "setup-update" && scene != "setup-done-reboot" && scene != "setup-security" &&
        scene != "setup-done") {
        std::fprintf(stderr, "scenes: setup-check setup-folder-question setup-update "
                             "setup-done-reboot setup-security setup-done\n");
        return 2;
    }
    namespace fs = std::filesystem;
    // The process id in the name keeps demos that run at the same time out of each other's files.
    fs::path dir = fs::temp_directory_path() / ("tv-setup-demo-" + std::to_string(::getpid()));
    fs::create_directories(dir / "tmp");
    std::ofstream(dir / "eula.txt") << std::string(40, '-') << "\nA licence agreement.\n"
                                    << std::string(600, '.') << "\n";
    std::ofstream(dir / "a-file") << "x";
    std::string error;
    tv::build_payload((dir / "TervaneSetup").string(), "",
                      {{"eula.txt", (dir / "eula.txt").string(), 1},
                       {"install.lng", TV_INSTALL_LNG, 1}},
                      "", error);

    tv::InstallerState st;
    st.setup_file = (dir / "TervaneSetup").string();
    st.install_folder = "/opt/tervane";
    box_answers prompts;
    tv::setup_actions a;
    // The real check runs in every scene. Only setup-check then holds the worker, the others let
    // the wizard go on.
    a.check_package = [&](tv::InstallerState& s) {
        if (!tv::CheckPackage(s))
            return false;
        return scene == "setup-check" ? hold(s, 1, 2) : true;
    };
    a.init_installer = [&](tv::InstallerState& s) {
        s.temp_folder = (dir / "tmp").string();
        s.package_version = "1.0.0.1";
        if (scene == "setup-update") {
            s.update_mode = true;
            s.installed_version = "1.0.0.0";
            s.quiet = true;
        }
        return true;
    };
    a.update = [](tv::InstallerState& s) { return hold(s, 4, 9); };
    a.new_install = [](tv::InstallerState&) { return false; };

    tv::wizard_frame frame(st, a, prompts);
    tv::wizard_options o;
    tv::build_wizard_pages(frame, o);
    QTimer poll;
    bool done = false;
    std::signal(SIGTERM, [](int) { g_term = 1; });
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // This comes before the test of done, so a signal still ends the program after the scene
        // has been set up. g_hold is cleared first to let a parked worker return.
        if (g_term != 0) {
            g_hold = false;
            QApplication::quit();
            return;
        }
        if (done)
            return;
        tv::wizard_page* p = frame.current_page();
        // These scenes are reached by the wizard itself, so it is enough to wait until the page is
        // current and its worker is running.
        if (scene == "setup-check" || scene == "setup-update") {
            if (p != nullptr && p->section() == (scene == "setup-check" ? tv::IDD_SETUP_1_CHECK
                                                                        : tv::IDD_SETUP_9_UPDATE) &&
                p->worker_running()) {
                done = true;
                QTimer::singleShot(1000, [] { ready(); });
            }
            return;
        }
        // The other scenes start from the intro page. Until it is current, the handler returns and
        // tries again on the next tick.
        if (p == nullptr || p->section() != tv::IDD_SETUP_2_INTRO)
            return;
        done = true;
        if (scene == "setup-done-reboot" || scene == "setup-done" || scene == "setup-security") {
            // The done page after an installation that needs a restart, or not; the security
            // option.
            st.reboot_needed = scene == "setup-done-reboot";
            const uint32_t section =
                scene == "setup-security" ? tv::IDD_SETUP_5_WFS : tv::IDD_SETUP_6_DONE;
            // Pages are found by their section, so the scene does not depend on the order in which
            // they were added.
            for (int i = 0; i < frame.page_count(); ++i)
                if (frame.page(i)->section() == section)
                    frame.go_to(i);
            QTimer::singleShot(1000, [] { ready(); });
            return;
        }
        for (int i = 0; i < frame.page_count(); ++i)
            if (frame.page(i)->section() == tv::IDD_SETUP_4_FOLDER)
                frame.go_to(i);
        // The path of an existing regular file is entered as the folder, which gives the folder
        // page a reason to ask.
        frame.current_page()->findChild<QLineEdit*>("folder")->setText(
            QString::fromStdString((dir / "a-file").string()));
        // From here on boxes are real, and this must happen before next() brings up the question.
        // next() runs from a timer of its own, so this handler has returned by the time the box
        // waits, and polling for the signal goes on.
        prompts.m_quiet = false;
        QTimer::singleShot(500, [&] { frame.next(); });
    });
    poll.start(100);
    frame.start();
    frame.open();
    int rc = app.exec();
    // The frame is destroyed when main returns and waits for its worker then. With g_hold still
    // true, a worker in hold() would never finish and the program would hang.
    g_hold = false;
    fs::remove_all(dir);
    return rc;
}
