// The Qt user interface of application mode: when it is chosen, message boxes never open inside a
// loop-0 pass, the main window comes from its factory and goes with the run flag.
#include "shell/shell_state.h"

#include "ui/loop0_pump.h"
#include "ui/qt_ui_host.h"

#include <QEventLoop>
#include <QPointer>
#include <QWidget>
#include <gtest/gtest.h>

#include <map>

namespace tv {
namespace {

TEST(qt_ui_host, a_display_is_there_when_any_of_its_variables_is_set) {
    struct row {
        std::map<std::string, std::string> env;
        bool want;
    } rows[] = {
        {{}, false},
        {{{"DISPLAY", ":0"}}, true},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, true},
        {{{"QT_QPA_PLATFORM", "offscreen"}}, true},
        {{{"DISPLAY", ""}}, false}, // set but empty names nothing
        {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}}, false},
        {{{"XDG_SESSION_TYPE", "x11"}}, false},
    };
    for (const row& r : rows) {
        const bool got = display_available([&](const char* n) -> const char* {
            auto it = r.env.find(n);
            return it == r.env.end() ? nullptr : it->second.c_str();
        });
        EXPECT_EQ(got, r.want) << r.env.size();
    }
}

// Answers at once and remembers whether loop 0 was in a pass when it was asked.
struct watching_prompter final : prompter {
    qt_ui_host* host = nullptr;
    std::function<void(const message_request&)> on_ask;
    std::vector<QString> texts;
    std::vector<bool> in_pass;
    int depth = 0, deepest = 0;
    int ask(const message_request& r) override {
        ++depth;
        deepest = std::max(deepest, depth);
        texts.push_back(r.text);
        in_pass.push_back(host->pump() != nullptr && host->pump()->in_pass());
        if (on_ask)
            on_ask(r);
        --depth;
        return id_ok;
    }
};

struct host_fixture : ::testing::Test {
    int argc = 0;
    qt_ui_host host{argc, nullptr};
    watching_prompter p;
    ShellState st;
    void SetUp() override {
        fdl_init();
        p.host = &host;
        host.set_prompter(&p);
    }
};

TEST_F(host_fixture, a_message_asked_for_inside_a_pass_opens_after_the_pass) {
    bool handler_done = false;
    p.on_ask = [&](const message_request&) {
        EXPECT_TRUE(handler_done); // the handler that asked has returned
        st.run.store(false);
    };
    fdl_post(0, [&] {
        host.show_message("IDS_E_NIC_TIMEOUT", "The adapter did not come up.", true);
        EXPECT_TRUE(p.texts.empty()); // not inside the handler
        handler_done = true;
    });
    host.run_main_window(st);
    ASSERT_EQ(p.texts.size(), 1u);
    EXPECT_EQ(p.texts[0], QStringLiteral("The adapter did not come up."));
    EXPECT_FALSE(p.in_pass[0]);
}

TEST_F(host_fixture, a_message_outside_loop_zero_opens_at_once) {
    host.show_message("IDS_E_CONFIG2", "Failed to load Tervane configuration.", true);
    ASSERT_EQ(p.texts.size(), 1u);
    EXPECT_FALSE(p.in_pass[0]);
}

TEST_F(host_fixture, boxes_open_one_after_another_never_inside_one_another) {
    int asked = 0;
    p.on_ask = [&](const message_request&) {
        if (++asked == 1) {
            // While the first box is open, loop 0 runs on and asks for a second one.
            bool posted_ran = false;
            fdl_post(0, [&] {
                host.show_message("IDS_B", "second", false);
                posted_ran = true;
            });
            QEventLoop nested;
            const uint64_t start = host.pump()->asks();
            while (host.pump()->running() && (!posted_ran || host.pump()->asks() < start + 3))
                nested.processEvents(QEventLoop::WaitForMoreEvents);
        } else {
            st.run.store(false);
        }
    };
    fdl_post(0, [&] { host.show_message("IDS_A", "first", false); });
    host.run_main_window(st);
    ASSERT_EQ(p.texts.size(), 2u);
    EXPECT_EQ(p.texts[1], QStringLiteral("second"));
    EXPECT_EQ(p.deepest, 1);
}

TEST_F(host_fixture, the_main_window_comes_from_its_factory_and_goes_with_the_run_flag) {
    QPointer<QWidget> made;
    int made_count = 0;
    host.set_main_window_factory([&](ShellState& s) {
        EXPECT_EQ(&s, &st);
        ++made_count;
        auto w = std::make_unique<QWidget>();
        made = w.get();
        return w;
    });
    bool was_visible = false;
    fdl_post(0, [&] {
        st.ui = &host;
        host.restore_main_window(); // what a second start asks for
        was_visible = made != nullptr && made->isVisible();
        st.run.store(false);
    });
    host.run_main_window(st);
    st.ui = nullptr;
    EXPECT_EQ(made_count, 1);
    EXPECT_TRUE(was_visible);
    EXPECT_TRUE(made.isNull()); // gone once the run ended
    EXPECT_EQ(host.main_window(), nullptr);
}

TEST_F(host_fixture, without_a_factory_loop_zero_still_runs_until_the_flag_clears) {
    int rounds = 0;
    std::function<void()> again = [&] {
        if (++rounds == 5)
            st.run.store(false);
        else
            fdl_post(0, again);
    };
    fdl_post(0, again);
    host.run_main_window(st);
    EXPECT_EQ(rounds, 5);
}

} // namespace
} // namespace tv
