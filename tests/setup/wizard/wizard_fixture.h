// The wizard's test bench: a payload file made for the test, scripted message-box answers, the
// setup's work replaced where it would change the machine, and an event pump.
#pragma once

#include "setup/payload_builder.h"
#include "setup/wizard.h"
#include "setup/wizard_pages.h"
#include "setup/wizard_texts.h"
#include "tests/setup/setup_fixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QThread>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tv::test {

struct shown_message {
    QString text;
    msg_icon icon;
    bool yes_no;
};

class script_prompts final : public setup_prompts {
public:
    bool message(QWidget*, const QString& text, msg_icon icon, bool yes_no) override {
        shown.push_back({text, icon, yes_no});
        if (!yes_no)
            return true;
        if (answers.empty())
            return false;
        bool a = answers.front();
        answers.pop_front();
        return a;
    }
    std::vector<shown_message> shown;
    std::deque<bool> answers; // for questions, in order; No when none is left
};

// Processes events until pred holds; waits for events in between, so a worker's posted results
// wake it. A test whose condition never comes true is ended by the test runner's own limit.
inline void pump_until(const std::function<bool()>& pred) {
    while (!pred())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// A payload file with the given members (name, bytes).
inline std::string make_payload_file(const scratch_folder& dir,
                                     const std::vector<std::pair<std::string, std::string>>& members) {
    std::vector<payload_input> in;
    for (const auto& [name, bytes] : members) {
        std::string src = dir / ("member-" + name);
        write_bytes(src, bytes);
        in.push_back({name, src, payload_deflated});
    }
    std::string out = dir / "TervaneSetup";
    std::string error;
    EXPECT_TRUE(build_payload(out, "", in, "", error)) << error;
    return out;
}

inline std::string eula_of(size_t n) { return text_bytes(n); }

class wizard_bench {
public:
    wizard_bench() {
        reset_setup_texts();
        fs::create_directories(dir.path() / "tmp");
        members = {{"version", "1.0.0.1\n"}, {"eula.txt", eula_of(2000)}};
        actions.check_package = CheckPackage;
        actions.init_installer = [this](InstallerState& st) {
            st.temp_folder = dir / "tmp";
            st.package_version = "1.0.0.1";
            st.update_mode = update_mode;
            st.installed_version = installed_version;
            if (init_error != 0)
                st.report_error(init_error);
            return init_error == 0;
        };
        actions.new_install = [this](InstallerState& st) {
            install_thread = std::this_thread::get_id();
            for (int step = 0; step <= 10; ++step)
                st.report_progress(step, 0);
            st.undo.armed = !install_ok;
            return install_ok;
        };
        actions.update = [this](InstallerState& st) {
            ++updates;
            for (int k = 1; k <= 9; ++k)
                st.report_progress(k, 0);
            // As the update does: a completed one disarms the undo.
            st.undo.armed = !update_ok;
            return update_ok;
        };
        actions.launch_client = [this](const InstallerState&) {
            ++launches;
            return true;
        };
        actions.reboot = [this] {
            ++reboots;
            return reboot_ok;
        };
    }
    ~wizard_bench() {
        frame.reset();
        reset_setup_texts();
    }

    void start(wizard_options o = {}) {
        state.setup_file = make_payload_file(dir, members);
        state.install_folder = dir / "opt/tervane";
        o.check_pause_ms = 0;
        frame = std::make_unique<wizard_frame>(state, actions, prompts);
        build_wizard_pages(*frame, o);
        frame->start();
        frame->open();
    }

    uint32_t section() const {
        return frame->current_page() != nullptr ? frame->current_page()->section() : 0;
    }
    void wait_for_page(uint32_t s) {
        pump_until([&] { return frame->ended() || (section() == s && !worker_busy()); });
    }
    void wait_for_end() {
        pump_until([&] { return frame->ended(); });
        // Let the posted work of the last page finish too.
        QCoreApplication::processEvents();
    }
    bool worker_busy() const {
        for (int i = 0; i < frame->page_count(); ++i)
            if (frame->page(i)->worker_running())
                return true;
        return false;
    }

    template <class W> W* find(uint32_t control) const {
        for (W* w : frame->current_page()->findChildren<W*>())
            if (w->property("setup_control").toUInt() == control)
                return w;
        return nullptr;
    }
    QLineEdit* edit(const char* name) const {
        return frame->current_page()->findChild<QLineEdit*>(QString::fromLatin1(name));
    }

    void next() { frame->next_button()->click(); }
    void back() { frame->back_button()->click(); }

    // From the start to the folder page, accepting the agreement on the way.
    void to_folder_page() {
        start();
        wait_for_page(IDD_SETUP_2_INTRO);
        next();
        find<QCheckBox>(IDC_ACCEPT)->setChecked(true);
        next();
        ASSERT_EQ(section(), IDD_SETUP_4_FOLDER);
    }

    scratch_folder dir;
    std::vector<std::pair<std::string, std::string>> members;
    InstallerState state;
    script_prompts prompts;
    setup_actions actions;
    std::unique_ptr<wizard_frame> frame;

    bool update_mode = false, install_ok = true, update_ok = true,
         reboot_ok = true;
    std::string installed_version;
    int init_error = 0;
    std::thread::id install_thread;
    int updates = 0, launches = 0, reboots = 0;
};

} // namespace tv::test
