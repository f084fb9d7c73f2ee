// A page's worker: the work runs on a thread of its own; everything it reports, and its result,
// reaches the page on the GUI thread, in the order it was reported; the buttons are off meanwhile.
#include "tests/setup/wizard/wizard_fixture.h"

namespace tv::test {
namespace {

class recording_page final : public wizard_page {
public:
    explicit recording_page(wizard_frame& f) : wizard_page(f, IDD_SETUP_2_INTRO, btn_next | btn_cancel) {}

    void run(worker_fn fn) {
        state().page = this;
        set_worker(std::move(fn));
        start_worker();
    }
    void on_progress(int step, int sub_step) override {
        threads.push_back(QThread::currentThread());
        events.push_back("p" + std::to_string(step) + "." + std::to_string(sub_step));
    }
    void on_error(int index) override {
        threads.push_back(QThread::currentThread());
        events.push_back("e" + std::to_string(index));
    }
    void on_worker_done(bool ok) override {
        end_worker();
        threads.push_back(QThread::currentThread());
        events.push_back(ok ? "done" : "failed");
    }
    std::vector<QThread*> threads;
    std::vector<std::string> events;
};

TEST(WizardWorker, reports_reach_the_page_on_the_gui_thread_in_order) {
    InstallerState st;
    script_prompts prompts;
    wizard_frame frame(st, {}, prompts);
    auto* page = new recording_page(frame);
    frame.add_page(page);
    frame.start();

    std::thread::id worker_thread;
    std::vector<std::string> want;
    for (int i = 0; i < 200; ++i)
        want.push_back("p" + std::to_string(i) + "." + std::to_string(i % 3));
    want.push_back("e3");
    want.push_back("failed");
    page->run([&](InstallerState& s) {
        worker_thread = std::this_thread::get_id();
        for (int i = 0; i < 200; ++i)
            s.report_progress(i, i % 3);
        s.report_error(3);
        return false;
    });
    // While it runs every button is off, whatever the page's mask.
    EXPECT_TRUE(page->worker_running());
    EXPECT_FALSE(frame.next_button()->isEnabled());
    EXPECT_FALSE(frame.back_button()->isEnabled());
    EXPECT_FALSE(frame.cancel_button()->isEnabled());
    // Nothing is delivered to the page before the GUI thread takes its events.
    EXPECT_TRUE(page->events.empty());

    pump_until([&] { return !page->events.empty() && page->events.back() == "failed"; });
    EXPECT_NE(worker_thread, std::this_thread::get_id());
    EXPECT_EQ(page->events, want);
    for (QThread* t : page->threads)
        ASSERT_EQ(t, QApplication::instance()->thread());
    EXPECT_FALSE(page->worker_running());
    EXPECT_TRUE(frame.next_button()->isEnabled());
    EXPECT_FALSE(frame.back_button()->isEnabled());
    EXPECT_TRUE(frame.cancel_button()->isEnabled());
}

// A frame closed while its page's worker runs waits for the worker; nothing is delivered to the
// page that went.
TEST(WizardWorker, a_frame_that_goes_waits_for_its_worker) {
    InstallerState st;
    script_prompts prompts;
    std::atomic<bool> release{false}, finished{false};
    auto frame = std::make_unique<wizard_frame>(st, setup_actions{}, prompts);
    auto* page = new recording_page(*frame);
    frame->add_page(page);
    frame->start();
    page->run([&](InstallerState& s) {
        while (!release.load())
            std::this_thread::yield();
        s.report_progress(1, 0);
        finished = true;
        return true;
    });
    // Escape does not end the frame while the worker runs.
    frame->reject();
    EXPECT_FALSE(frame->ended());
    std::thread releaser([&] { release = true; });
    frame.reset();
    EXPECT_TRUE(finished.load());
    releaser.join();
    QCoreApplication::processEvents();
}

} // namespace
} // namespace tv::test
