// The main window against the scripted engine: batched tree rebuilds, the merge that keeps
// unchanged rows, queued boxes, F5, power, hiding and the text of its tips.
#include "foundation/version.h"
#include "tests/ui/fake_engine.h"
#include "ui/main_rules.h"
#include "ui/main_window.h"
#include "ui/tray.h"
#include "ui/ui_texts.h"
#include "ui/ui_util.h"
#include "tests/support/child_process.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QLabel>
#include <QSignalSpy>
#include <QToolButton>
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace tv {
namespace {

// The rebuild timer, run by hand.
struct manual_timer final : one_shot {
    // Arming again replaces the function that was waiting, so one fire runs the last one armed and
    // no earlier one.
    void arm(int ms, std::function<void()> f) override {
        armed_ms = ms;
        fire_fn = std::move(f);
        ++arms;
    }
    // The function is moved out and the member cleared before the call. A callback that arms the
    // timer again therefore leaves its new function pending, where clearing after the call would
    // wipe it. The null check makes a fire with nothing armed do nothing, since calling an empty
    // std::function throws.
    void fire() {
        auto f = std::move(fire_fn);
        fire_fn = nullptr;
        if (f)
            f();
    }
    bool pending() const { return bool(fire_fn); }
    int armed_ms = 0, arms = 0;
    std::function<void()> fire_fn;
};

// Answers at once, so no test waits on a real box. The boxes go into shown in order, each text led
// by its kind, as in "ask " plus the question. The custom status and nickname prompts leave no
// entry there.
struct fake_prompter final : window_prompter {
    void inform(const QString& t) override { shown.push_back("inform " + t); }
    bool ask(const QString& t) override {
        shown.push_back("ask " + t);
        return answer;
    }
    bool proxy_login() override {
        shown.push_back("proxy login");
        return answer;
    }
    std::optional<std::string> custom_status(const std::string&) override { return custom; }
    std::optional<std::string> enrol_nickname(const std::string&) override { return nick; }
    std::vector<QString> shown;
    bool answer = true;
    // Both start empty, which stands for a prompt the user gave up; a test sets one to let the
    // entry succeed.
    std::optional<std::string> custom, nick;
};

// A tray that is there, so that the window may hide in it.
struct quiet_tray final : tray_sink {
    bool available() override { return true; }
    bool status_notifier() override { return false; }
    void set_icon(tray_state) override {}
    void set_tip(const QString&) override {}
    void set_menu(QMenu*) override {}
    void show() override {}
    void hide() override {}
};

// The order of the members matters. The engine takes the config, so the config comes first. The
// window is declared last and so destroyed first, while the engine, config, prompter and timer it
// was given still exist.
struct window_fixture : testing::Test {
    fake_config cfg;
    fake_engine eng{cfg};
    fake_prompter prompts;
    manual_timer timer;
    std::unique_ptr<main_window> w;

    void SetUp() override {
        // Ids read byte by byte as an address: 0x0A000001 is 10, 0, 0, 1 and shows as 10.0.0.1.
        cfg.identity = 0x0A000001;
        cfg.nickname = "river";
        cfg.window_state[0] = 2; // hidden: no window manager needed
        eng.state = 14;
        eng.add_network("n", 0x0A000001, true);
        eng.add_member("n", 0x0A000002, ps_direct, true, "b");
        eng.add_member("n", 0x0A000004, ps_no_network, false, "d");
        w = std::make_unique<main_window>(eng, cfg, cfg, &prompts, &timer);
        // The sink goes in before start, so that a window whose saved state is hidden already has
        // a tray when it starts.
        w->tray().set_sink(std::make_unique<quiet_tray>());
        w->start();
        // Drops the calls made while setting up, so that a test can compare the whole list with
        // what its own steps caused.
        eng.calls.clear();
    }
    // The labels under a network, in order.
    std::vector<QString> rows(const bytes& net) {
        std::vector<QString> out;
        const QModelIndex n = w->model().network_index(net);
        // The validity check keeps a missing network from giving wrong rows: an invalid index
        // means the root of the model, whose rows are the networks themselves. With the check the
        // result is an empty list.
        for (int i = 0; n.isValid() && i < w->model().rowCount(n); ++i)
            out.push_back(w->model().index(i, 0, n).data().toString());
        return out;
    }
    // The network must be in the tree. For an unknown name the parent would be the root, and the
    // index returned would be that of a network.
    QModelIndex member_row(const bytes& net, int i) {
        return w->model().index(i, 0, w->model().network_index(net));
    }
};

TEST_F(window_fixture, start_shows_address_status_and_the_engines_networks) {
    EXPECT_EQ(w->title_label()->text(), "10.0.0.1");
    EXPECT_EQ(w->status_label()->text(), "river");
    EXPECT_TRUE(w->status_label()->font().bold());
    EXPECT_EQ(rows("n"), (std::vector<QString>{"10.0.0.2 - b", "10.0.0.4 - d"}));
    EXPECT_TRUE(w->networks_button()->isEnabled());
    EXPECT_TRUE(w->model().network_index("n").data(Qt::FontRole).value<QFont>().bold());
}

// Before the first enrolment there is no address: the title shows none rather than 0.0.0.0, and
// shows the address once the enrolment has given it.
TEST(main_window_title, no_address_shows_until_the_enrolment_gives_one) {
    fake_config cfg;
    fake_engine eng{cfg};
    cfg.identity = 0;
    cfg.window_state[0] = 2;
    eng.state = 1;
    // No prompter and no timer are given here, so the window falls back on its defaults; nothing
    // in this test opens a box or waits for a rebuild.
    main_window w(eng, cfg, cfg);
    w.start();
    EXPECT_EQ(w.title_label()->text(), "");
    cfg.identity = 0x0A000007;
    eng.state = uint32_t(session_state::enrl);
    eng.substate = 1;
    // Writing the engine's fields directly tells no listener, so the handler is called by hand.
    w.on_state_changed();
    EXPECT_EQ(w.title_label()->text(), "10.0.0.7");
}

TEST_F(window_fixture, events_within_the_interval_rebuild_each_network_once) {
    // A member waiting for approval whose nickname is unknown: each rebuild asks for it once.
    eng.add_request("n", 0x0A000009);
    // With the request above, three events of different kinds now mark the same network, and one
    // run of the timer has to cover them.
    eng.set_peer_state(0x0A000002, ps_relay_fast);
    eng.set_peer_online("n", 0x0A000004, true);
    EXPECT_TRUE(timer.pending());
    EXPECT_EQ(timer.armed_ms, 20);
    // Nothing is rebuilt before the timer runs out.
    EXPECT_EQ(rows("n").size(), 2u);
    // The nickname request belongs to the rebuild, so it too is put off until the timer runs.
    EXPECT_EQ(eng.calls, std::vector<std::string>{});
    timer.fire();
    // One request for three events shows that the network was rebuilt once. The label ends in
    // "..." while the nickname is unknown.
    EXPECT_EQ(eng.calls, std::vector<std::string>{"req_nickname 0a000009"});
    EXPECT_EQ(rows("n"), (std::vector<QString>{"10.0.0.2 - b", "10.0.0.4 - d", "10.0.0.9 - ..."}));
    // A later event is a batch of its own.
    eng.set_peer_state(0x0A000002, ps_direct);
    timer.fire();
    EXPECT_EQ(eng.calls.size(), 2u);
}

// A window started after the engine met its peers (a service that runs from boot) hears of no
// peer being added, yet still asks for every nickname its labels lack.
TEST_F(window_fixture, a_window_started_late_asks_for_the_nicknames_it_lacks) {
    eng.add_member("n", 0x0A000005, ps_direct, true);      // nickname unknown
    eng.add_member("n", 0x0A000006, ps_no_network, false); // unknown, label shows the address
    cfg.peer_infos[0x0A000006].label_type = 1;
    eng.add_member("n", 0x0A000007, ps_direct, true, "g"); // known
    // The old window goes first. Assigning the new one directly would build it before the old one
    // is destroyed, and for a moment two windows would be attached to the same engine.
    w.reset();
    eng.calls.clear();
    w = std::make_unique<main_window>(eng, cfg, cfg, &prompts, &timer);
    w->tray().set_sink(std::make_unique<quiet_tray>());
    w->start();
    EXPECT_EQ(eng.calls, std::vector<std::string>{"req_nickname 0a000005"});
}

// At start the window tells of a newer version the server named before and that was not offered
// yet, or of the automatic update that this start completes.
TEST_F(window_fixture, start_queues_the_update_notices_that_are_due) {
    // A version of all zeros stands for none known.
    const version_num none{}, running{1, 4, 0, 0}, newer{1, 5, 0, 0};
    struct row {
        const char* what;
        version_num avail, shown, updating_to;
        std::vector<int> subs;
        // Rows that leave this out run 1.4.0.0. The last row sets it to none, which makes the
        // running version equal to updating_to; two unknown versions that match must not pass for
        // a completed update.
        version_num running = {1, 4, 0, 0};
    } rows[] = {
        {"nothing known", none, none, none, {}},
        {"a newer version not shown yet", newer, none, none, {1}},
        {"a newer version shown before", newer, newer, none, {}},
        {"the running version is the newest", running, none, none, {}},
        {"an update to this version completed", running, none, running, {0x80}},
        {"an update to another version", none, none, newer, {}},
        {"no update and no version known", none, none, none, {}, none},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        cfg.program_version = r.running;
        cfg.ver_avail = r.avail;
        cfg.ver_shown = r.shown;
        cfg.updating_to = r.updating_to;
        // The notices are worked out in start, so each row needs a new window, made after the
        // config has been filled in.
        w.reset();
        w = std::make_unique<main_window>(eng, cfg, cfg, &prompts, &timer);
        w->tray().set_sink(std::make_unique<quiet_tray>());
        // The spy is attached before start, because the notices are emitted during that call and
        // would otherwise be missed.
        QSignalSpy notes(w.get(), &main_window::notify);
        w->start();
        std::vector<int> subs;
        // Keeps the notices of kind 2, the update ones, and collects their second argument: 1 for
        // a newer version, 0x80 for a completed update. Notices of other kinds do not disturb the
        // comparison.
        for (const auto& n : notes)
            if (n[0].toInt() == 2)
                subs.push_back(n[1].toInt());
        EXPECT_EQ(subs, r.subs);
    }
}

// The Quick Guide's network steps take any network the user makes or joins, whatever its name;
// leaving the last one while logged in asks for a network again, a session going out does not.
TEST_F(window_fixture, any_network_moves_the_quick_guide_and_leaving_the_last_sends_it_back) {
    QSignalSpy steps(w.get(), &main_window::guide_step);
    QSignalSpy undone(w.get(), &main_window::guide_step_undone);
    // Lists the first argument of each emission, so that one comparison checks the values, their
    // order and that there are no extra ones.
    auto emitted = [](const QSignalSpy& spy) {
        std::vector<uint32_t> out;
        for (const auto& a : spy)
            out.push_back(a[0].toUInt());
        return out;
    };
    network& garden = eng.add_network("garden", 0x0A000001, true);
    EXPECT_EQ(emitted(steps), std::vector<uint32_t>{5});
    // The network goes offline by a direct write, and the listener call below reports it. The step
    // comes from the change from online to offline, which is why repeating the report adds
    // nothing.
    garden.online = 0;
    eng.listener().on_network_changed(&garden);
    EXPECT_EQ(emitted(steps), (std::vector<uint32_t>{5, 6}));
    eng.listener().on_network_changed(&garden); // offline already: no step
    EXPECT_EQ(emitted(steps), (std::vector<uint32_t>{5, 6}));
    eng.remove_network("n");
    EXPECT_TRUE(emitted(undone).empty()) << "garden is left";
    eng.remove_network("garden");
    EXPECT_EQ(emitted(undone), std::vector<uint32_t>{3});
    // Going offline forgets every network with the session out.
    eng.add_network("n", 0x0A000001, true);
    undone.clear();
    // The state changes before the network is removed. The same removal of a last network that
    // undid step 3 above must now be taken for the session ending, not for the user leaving.
    eng.set_state(1);
    eng.remove_network("n");
    EXPECT_TRUE(emitted(undone).empty());
}

// A help page that no browser opens is named in a box; one that opens asks nothing.
TEST_F(window_fixture, a_help_page_no_browser_opens_is_named_in_a_box) {
    std::vector<QString> opened;
    bool opens = false;
    // Stands in for the browser and returns whether one opened. It captures opens by reference, so
    // changing that variable later changes the answer without setting the hook again.
    w->open_web = [&](const QString& url) {
        opened.push_back(url);
        return opens;
    };
    w->open_help(1);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(prompts.shown,
              std::vector<QString>{"inform No web browser could open " + opened[0] + "."});
    prompts.shown.clear();
    opens = true;
    w->open_help(1);
    EXPECT_TRUE(prompts.shown.empty());
}

TEST_F(window_fixture, rebuild_keeps_unchanged_items_and_moves_pending_last) {
    // A persistent index follows its row through inserts and moves and turns invalid when the row
    // is removed. Comparing it with a fresh index therefore tells a kept row from one that was
    // deleted and built again with the same text.
    const QPersistentModelIndex b = member_row("n", 0);
    // The waiting member's id is smaller than every member's, yet it is listed last.
    eng.add_request("n", 0x09000001, "p");
    eng.add_member("n", 0x0A000003, ps_direct, true, "c");
    timer.fire();
    EXPECT_EQ(rows("n"), (std::vector<QString>{"10.0.0.2 - b", "10.0.0.3 - c", "10.0.0.4 - d",
                                               "9.0.0.1 - p"}));
    EXPECT_EQ(member_row("n", 0), QModelIndex(b));
    // Offline members go with ShowOfflines off and come back at their place.
    cfg.show_offlines = false;
    eng.set_peer_online("n", 0x0A000003, false);
    timer.fire();
    EXPECT_EQ(rows("n"), (std::vector<QString>{"10.0.0.2 - b", "9.0.0.1 - p"}));
    EXPECT_EQ(member_row("n", 0), QModelIndex(b));
    eng.set_peer_online("n", 0x0A000003, true);
    timer.fire();
    EXPECT_EQ(rows("n"), (std::vector<QString>{"10.0.0.2 - b", "10.0.0.3 - c", "9.0.0.1 - p"}));
    // A new nickname changes the label in place.
    cfg.peer_infos[0x0A000002].text = "bee";
    // The peer was in this state already. The call is there to mark the network, since the
    // nickname was written straight into the config.
    eng.set_peer_state(0x0A000002, ps_direct);
    timer.fire();
    EXPECT_EQ(member_row("n", 0), QModelIndex(b));
    EXPECT_EQ(b.data().toString(), "10.0.0.2 - bee");
}

TEST_F(window_fixture, presence_line_follows_the_peers_status) {
    cfg.presence = true;
    eng.set_peer_status(0x0A000002, "%away");
    timer.fire();
    const QModelIndex b = member_row("n", 0);
    // The status is a child row of the member, not part of its label, so it can come and go
    // without replacing the member's row.
    ASSERT_EQ(w->model().rowCount(b), 1);
    EXPECT_EQ(w->model().index(0, 0, b).data().toString(), ui_text(txt::inf_away));
    // The row must open by itself, or the new line would stay folded out of sight.
    EXPECT_TRUE(w->tree()->isExpanded(b));
    eng.set_peer_status(0x0A000002, "");
    timer.fire();
    EXPECT_EQ(w->model().rowCount(b), 0);
}

TEST_F(window_fixture, session_error_opens_its_box_after_the_callback) {
    eng.session_error(kind_value(error_kind::code), server_code::busy, 0);
    eng.state = state_value(session_state::helo);
    // The engine is still inside its callback when the error arrives, so the window posts the
    // question to the event loop. Nothing is shown until the posted events are delivered.
    EXPECT_TRUE(prompts.shown.empty());
    QCoreApplication::sendPostedEvents();
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_TRUE(prompts.shown[0].startsWith("ask "));
    // The prompter says yes by default, and yes to this question reconnects.
    EXPECT_EQ(eng.calls, std::vector<std::string>{"reconnect -1"});
}

TEST_F(window_fixture, error_rules_use_the_state_at_the_time_of_the_error) {
    eng.state = 7;
    eng.session_error(5, 236, 0);
    // The state moves on before the box opens. The server's text still appears, which shows that
    // the choice was made from state 7 when the error came, not from state 1.
    eng.state = 1;
    prompts.answer = false;
    QCoreApplication::sendPostedEvents();
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0], "ask " + ui_text(txt::e_server_busy));
    EXPECT_TRUE(eng.calls.empty());
    // This error opens no box: the count stays at the one already shown.
    eng.session_error(5, 4, 1);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(prompts.shown.size(), 1u);
}

TEST_F(window_fixture, adapter_timeout_answers_at_once_and_no_goes_offline) {
    // The engine needs its answer straight away, so the callback returns false without waiting for
    // the user. The question is posted, and the user's no is carried out later as a call to
    // go_offline.
    EXPECT_FALSE(eng.listener().on_tap_timeout());
    EXPECT_FALSE(eng.listener().on_tap_timeout()); // one question at a time
    prompts.answer = false;
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(eng.calls, std::vector<std::string>{"go_offline"});
}

TEST_F(window_fixture, f5_resets_the_selected_members_tunnel) {
    struct row {
        bool tun_reset;
        int child; // -1: the network item
        uint32_t state;
        std::vector<std::string> calls;
    };
    // A reset needs all three: the setting on, a member selected rather than the network, and a
    // state of direct or reachable. Each later row takes one of them away.
    const row rows_[] = {
        {true, 0, ps_direct, {"reset_peer 0a000002"}},
        {true, 0, ps_reachable, {"reset_peer 0a000002"}},
        {true, 0, ps_away, {}},
        {false, 0, ps_direct, {}},
        {true, -1, ps_direct, {}},
    };
    for (const row& r : rows_) {
        SCOPED_TRACE(testing::Message()
                     << r.tun_reset << " child " << r.child << " state " << r.state);
        cfg.tun_reset = r.tun_reset;
        // Written directly, with no event and no rebuild, so the key handler has to look at the
        // peer's state when the key is pressed and not at what the tree last showed.
        eng.get_peer(0x0A000002)->state = r.state;
        w->tree()->setCurrentIndex(r.child < 0 ? w->model().network_index("n")
                                               : member_row("n", r.child));
        eng.calls.clear();
        QKeyEvent f5(QEvent::KeyPress, Qt::Key_F5, Qt::NoModifier);
        // Sending the event straight to the tree needs neither keyboard focus nor a visible
        // window.
        QApplication::sendEvent(w->tree(), &f5);
        EXPECT_EQ(eng.calls, r.calls);
    }
}

TEST_F(window_fixture, power_with_a_ghost_asks_and_no_leaves_the_session) {
    eng.state = 9;
    eng.add_member("n", 0x0A000005, ps_ghost, false, "g");
    prompts.answer = false;
    eng.calls.clear();
    // A ghost among the members makes the power button ask first. After a no the engine gets no
    // call at all; after a yes the session ends, the tree is emptied and the status line reads
    // offline.
    w->power();
    EXPECT_EQ(prompts.shown.size(), 1u);
    EXPECT_TRUE(eng.calls.empty());
    prompts.answer = true;
    w->power();
    EXPECT_EQ(eng.calls, std::vector<std::string>{"go_offline"});
    EXPECT_EQ(w->model().rowCount(), 0);
    EXPECT_EQ(w->status_label()->text(), ui_text(txt::s_offline));
}

TEST_F(window_fixture, power_offline_without_identity_enrols_first) {
    eng.state = 1;
    cfg.identity = 0;
    // The nickname prompt is still empty here, as if given up, so the engine must not be told to
    // go online. Once a nickname is entered it is stored in the config and the connection follows.
    w->power();
    EXPECT_TRUE(eng.calls.empty());
    prompts.nick = "newbie";
    w->power();
    EXPECT_EQ(cfg.nickname, "newbie");
    EXPECT_EQ(eng.calls, std::vector<std::string>{"go_online"});
}

TEST_F(window_fixture, hidden_window_stays_hidden_until_restored) {
    EXPECT_FALSE(w->isVisible());
    // While window_state[0] is 2 a plain show has no effect. Unfold sets it to 1 and shows the
    // window; minimizing to the tray sets it back to 2, and show is refused again.
    w->show();
    EXPECT_FALSE(w->isVisible());
    w->unfold();
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(cfg.window_state[0], 1);
    w->minimize_to_tray();
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(cfg.window_state[0], 2);
    w->show();
    EXPECT_FALSE(w->isVisible());
}

// The font the setup puts beside the program is loaded, once, and the title shows in it; a folder
// without it leaves the title in the window's own font.
TEST(main_window_font, the_private_font_beside_the_program_is_the_titles) {
    test::temp_dir none;
    // Tried before a font is loaded, so the empty name comes from the folder having no font.
    EXPECT_EQ(load_private_font(none.path()), QString());
    test::temp_dir folder;
    const char* font = "/usr/share/fonts/truetype/dejavu/DejaVuMathTeXGyre.ttf";
    // The check above has already run by now; a machine without this font skips the rest instead
    // of failing.
    if (::access(font, R_OK) != 0)
        GTEST_SKIP() << "needs " << font;
    std::filesystem::copy_file(font, folder.file("tervane.ttf"));
    // The family name comes from inside the font, not from the name of the copied file.
    EXPECT_EQ(load_private_font(folder.path()), "DejaVu Math TeX Gyre");
    EXPECT_EQ(private_font_family(), "DejaVu Math TeX Gyre");
    fake_config cfg;
    fake_engine eng{cfg};
    cfg.window_state[0] = 2;
    main_window w(eng, cfg, cfg);
    EXPECT_EQ(w.title_label()->font().family(), "DejaVu Math TeX Gyre");
}

TEST_F(window_fixture, exit_asks_only_when_confirm_exit_is_set) {
    // The window asks to quit through a signal instead of ending the program, so the test can
    // count the requests.
    QSignalSpy quit(w.get(), &main_window::quit_requested);
    prompts.answer = false;
    w->exit_clicked();
    EXPECT_EQ(quit.count(), 0);
    EXPECT_EQ(prompts.shown, std::vector<QString>{"ask " + ui_text(txt::confirm_exit)});
    cfg.confirm_exit = false;
    // The prompter would still say no. With the setting off it is not asked, so the quit goes
    // through and the list of boxes does not grow.
    w->exit_clicked();
    EXPECT_EQ(quit.count(), 1);
    EXPECT_EQ(prompts.shown.size(), 1u);
}

// Qt shows a tip that looks like HTML as rich text. A network named <b>x</b> would turn bold and
// lose its brackets, so names are escaped before they go into the tip.
TEST_F(window_fixture, tips_show_names_as_plain_text) {
    eng.add_network("<b>x</b>", 0x0A000007, true);
    const QString tip = w->model().network_index("<b>x</b>").data(Qt::ToolTipRole).toString();
    EXPECT_TRUE(tip.contains("&lt;b&gt;x&lt;/b&gt;")) << tip.toStdString();
    const QString member = member_row("n", 0).data(Qt::ToolTipRole).toString();
    EXPECT_TRUE(member.contains("10.0.0.2 - b")) << member.toStdString();
}

TEST_F(window_fixture, removed_network_leaves_the_tree) {
    eng.add_network("m", 0x0A000007, true);
    ASSERT_TRUE(w->model().network_index("m").isValid());
    eng.remove_network("m");
    EXPECT_FALSE(w->model().network_index("m").isValid());
    EXPECT_EQ(w->model().rowCount(), 1);
    timer.fire(); // a rebuild marked before the removal finds nothing to do
}

TEST_F(window_fixture, presence_choice_and_auto_away_reach_the_engine) {
    cfg.presence = true;
    cfg.auto_away_sec = 300;
    uint64_t idle = 0;
    // Replaces the source of the idle time, so that the test can set it without waiting.
    w->idle_ms = [&idle] { return idle; };
    // The limit is in seconds and the idle time in milliseconds: 301000 ms is 301 s, one second
    // past the 300 s allowed.
    idle = 301000;
    w->check_auto_away();
    EXPECT_EQ(w->status_label()->text(), "river -- " + ui_text(txt::inf_away));
    EXPECT_EQ(eng.calls, std::vector<std::string>{"set_status_text %away"});
    // The user picks a status while the automatic away is in force. When activity is seen next,
    // that choice must stand and not be replaced by the status from before the away.
    EXPECT_TRUE(w->set_presence(cmd_busy));
    idle = 0;
    w->check_auto_away();
    EXPECT_EQ(cfg.status, "%busy");
    EXPECT_EQ(eng.calls.back(), "set_status_text %busy");
    // Giving up the custom text still counts as a handled command and returns true, but the status
    // stays busy.
    prompts.custom = std::nullopt;
    EXPECT_TRUE(w->set_presence(cmd_custom));
    EXPECT_EQ(cfg.status, "%busy");
}

TEST_F(window_fixture, state_sets_buttons_tips_and_drops_waiting_answers) {
    struct recording_result final : result_cb {
        void on_result(uint8_t c) override { codes.push_back(c); }
        std::vector<uint8_t> codes;
    } dialog;
    struct row {
        uint32_t state, flags;
        bool presence_setting;
        bool networks_enabled, presence_enabled, presence_visible;
        uint32_t power_tip;
        bool answer_delivered;
    };
    // The second row shows that state 14 alone does not enable the networks button. The presence
    // button is enabled by the state, while its visibility follows the setting in each row,
    // whatever the state.
    const row rows[] = {
        {14, 0x1000, true, true, true, true, txt::tip_power_off, true},
        {14, 0x2000000, false, false, true, false, txt::tip_power_off, true},
        {9, 0x1000, true, false, false, true, txt::tip_power_off, false},
        {1, 0x1000, true, false, false, true, txt::tip_power_on, false},
    };
    w->unfold(); // visibility of children counts only in a shown window
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "state " << r.state << " flags " << r.flags);
        eng.flags = r.flags;
        cfg.presence = r.presence_setting;
        // Set anew for each row and before the state changes, so that it is the change that drops
        // the waiting callback. In state 14 the answer still arrives; in 9 and 1 it must not reach
        // the dialog.
        eng.set_result_cb(&dialog);
        dialog.codes.clear();
        eng.set_state(r.state);
        EXPECT_EQ(w->networks_button()->isEnabled(), r.networks_enabled);
        EXPECT_EQ(w->presence_button()->isEnabled(), r.presence_enabled);
        EXPECT_EQ(w->presence_button()->isVisible(), r.presence_visible);
        EXPECT_TRUE(w->power_button()->toolTip().startsWith(ui_text(r.power_tip)))
            << w->power_button()->toolTip().toStdString();
        eng.result(1);
        EXPECT_EQ(!dialog.codes.empty(), r.answer_delivered);
    }
}

TEST_F(window_fixture, new_network_message_goes_to_chat_once_or_is_fetched) {
    QSignalSpy said(w.get(), &main_window::network_message);
    network* n = eng.get_network("n");
    // The message's number is known but its text is not, so the window asks the engine for the
    // network instead of emitting an empty message.
    n->announcement_word = 3;
    eng.listener().on_network_changed(n);
    EXPECT_EQ(eng.calls, std::vector<std::string>{"query_network n"});
    n->announcement = "maintenance at noon";
    eng.listener().on_network_changed(n);
    ASSERT_EQ(said.count(), 1);
    EXPECT_EQ(said[0][1].toString(), "maintenance at noon");
    // The number 3 is kept in the config as the last message told, and the same change reported
    // again emits nothing.
    EXPECT_EQ(cfg.get_last_message("n"), 3u);
    eng.listener().on_network_changed(n);
    EXPECT_EQ(said.count(), 1);
}

TEST_F(window_fixture, server_messages_become_notices) {
    QSignalSpy notes(w.get(), &main_window::notify);
    QSignalSpy gone(w.get(), &main_window::unnotify);
    QSignalSpy auto_check(w.get(), &main_window::auto_update_check_requested);
    ver_parse("1.2.0.0", cfg.program_version);
    sys_message m;
    m.kind = 1;
    m.text1 = "1.3.0";
    eng.listener().on_server_message(m);
    ASSERT_EQ(notes.count(), 1);
    EXPECT_EQ(notes[0][0].toInt(), 2);
    EXPECT_EQ(notes[0][1].toInt(), 1);
    EXPECT_TRUE(ver_equal(cfg.ver_avail, version_num{1, 3, 0, 0}));
    // Already told of that version: kept, no notice.
    cfg.ver_shown = cfg.ver_avail;
    eng.listener().on_server_message(m);
    EXPECT_EQ(notes.count(), 1);
    // With automatic updates on, a newer version asks for a check instead of being recorded, so
    // the known version stays at 1.3.0.0.
    cfg.auto_update = true;
    m.text1 = "1.4.0";
    eng.listener().on_server_message(m);
    EXPECT_EQ(auto_check.count(), 1);
    EXPECT_TRUE(ver_equal(cfg.ver_avail, version_num{1, 3, 0, 0}));

    m.kind = 4;
    m.text1 = "lab";
    eng.listener().on_server_message(m);
    EXPECT_EQ(notes.last()[2].toString(), "lab");
    // A restart announcement: value2 becomes the downtime, and a restart time other than zero is
    // stored. When both values are zero the announcement is withdrawn, which clears the time and
    // takes back notice 5.
    m.kind = 5;
    m.value1 = 600;
    m.value2 = 120;
    eng.listener().on_server_message(m);
    EXPECT_EQ(notes.last()[1].toInt(), 5);
    EXPECT_NE(cfg.server_restart_time, 0u);
    EXPECT_EQ(cfg.server_downtime, 120u);
    m.value1 = m.value2 = 0;
    eng.listener().on_server_message(m);
    EXPECT_EQ(cfg.server_restart_time, 0u);
    EXPECT_EQ(gone.last()[1].toInt(), 5);
    // A kind the window does not know is ignored without a notice.
    m.kind = 9;
    const int before = notes.count();
    eng.listener().on_server_message(m);
    EXPECT_EQ(notes.count(), before);
}

TEST_F(window_fixture, chat_payloads_reach_the_chat_signals) {
    QSignalSpy chat(w.get(), &main_window::peer_chat);
    QSignalSpy typing(w.get(), &main_window::peer_typing);
    QSignalSpy net_chat(w.get(), &main_window::network_chat);
    peer* b = eng.get_peer(0x0A000002);
    msg_reader text("\x02hello");
    eng.listener().on_message(b, text, 0);
    ASSERT_EQ(chat.count(), 1);
    EXPECT_EQ(chat[0][1].toString(), "hello");
    EXPECT_EQ(chat[0][2].toLongLong(), 0);
    // Without the chat bit of the engine's flags nothing is passed on.
    eng.flags = 0;
    // The same text as before with one more byte in front, since on_peer_payload takes the payload
    // with its leading type byte. It would be delivered if the flags allowed it.
    msg_reader again("\x01\x02hello");
    eng.listener().on_peer_payload(b, again, 0);
    EXPECT_EQ(chat.count(), 1);
    eng.flags = 0x1000;
    msg_reader typing_on("\x01\x01");
    eng.listener().on_peer_payload(b, typing_on, 0);
    EXPECT_TRUE(typing.last()[1].toBool());
    // A network line counts only from a member online in a network the user is online in.
    const std::string line = std::string("\x02\x01n\x02", 4) + "hi";
    msg_reader from_online(line);
    eng.listener().on_peer_payload(b, from_online, 0);
    ASSERT_EQ(net_chat.count(), 1);
    EXPECT_EQ(net_chat[0][0].toString(), "n");
    EXPECT_EQ(net_chat[0][2].toString(), "hi");
    msg_reader from_offline(line);
    eng.listener().on_peer_payload(eng.get_peer(0x0A000004), from_offline, 0);
    EXPECT_EQ(net_chat.count(), 1);
}

TEST_F(window_fixture, join_requests_from_another_process) {
    QSignalSpy dialog(w.get(), &main_window::join_dialog_requested);
    // The return value tells the other process the outcome at once: 1 for a request taken and
    // queued, 4 for this name, which is refused. Opening the dialog waits for the event loop.
    EXPECT_EQ(w->handle_join_request("abc", ""), 4);
    EXPECT_EQ(w->handle_join_request("first-net", ""), 1);
    // A second request while the first waits is the one that runs next, not lost.
    EXPECT_EQ(w->handle_join_request("fresh-net", "pw"), 1);
    EXPECT_TRUE(prompts.shown.empty());
    QCoreApplication::sendPostedEvents();
    ASSERT_EQ(dialog.count(), 1);
    EXPECT_EQ(dialog[0][0].toString(), "fresh-net");
    EXPECT_EQ(dialog[0][1].toString(), "pw");
    EXPECT_EQ(w->handle_join_request("n-dup", ""), 1);
    // The network appears after the request was taken but before it runs. The check for a
    // duplicate therefore has to be made when it runs, and it ends in a box instead of the dialog.
    eng.add_network("n-dup", 0x0A000007, true);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(prompts.shown, std::vector<QString>{"inform " + ui_text(txt::join_e_dup)});
    eng.state = 9;
    // In state 9 the request is refused with 5 and nothing is queued, so the dialog count stays at
    // one.
    EXPECT_EQ(w->handle_join_request("later", ""), 5);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(dialog.count(), 1);
}

TEST_F(window_fixture, suspend_reconnects_later_and_keeps_auto_login) {
    struct row {
        uint32_t state;
        std::vector<std::string> calls;
    };
    // States 14 and 3 have a session to end, so the window goes offline first and then asks for
    // the reconnect. In states 2 and 1 there is nothing to end, and the engine must not be called.
    const row rows[] = {
        {14, {"go_offline", "reconnect -1"}},
        {3, {"go_offline", "reconnect -1"}},
        {2, {}},
        {1, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.state);
        eng.state = r.state;
        cfg.auto_login = true;
        eng.calls.clear();
        w->suspend();
        EXPECT_EQ(eng.calls, r.calls);
        // Going offline for a suspend is not the user's choice, so the wish to log in
        // automatically has to survive it.
        EXPECT_TRUE(cfg.auto_login);
    }
}

TEST_F(window_fixture, top_100_pixels_drag_the_window_and_size_has_a_floor) {
    w->unfold();
    w->setGeometry(100, 100, 220, 400);
    // Client y counts from inside the 2-pixel frame.
    struct row {
        int y;
        bool moves;
    };
    // The two rows sit on either side of the edge. Counting from zero inside the frame, y = 101 is
    // pixel 99, the last that drags, and y = 102 is pixel 100, the first that does not.
    const row rows[] = {{2 + 99, true}, {2 + 100, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.y);
        // Taken anew for each row, because the first drag has moved the window.
        const QPoint start = w->pos();
        const QPoint at(110, r.y);
        QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(w.get(), &press);
        const QPoint to = at + QPoint(30, 20);
        // In a move event Qt reports no button as the cause and lists the held one separately, so
        // the left button appears in the second place alone.
        QMouseEvent move(QEvent::MouseMove, to, w->mapToGlobal(to), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(w.get(), &move);
        QMouseEvent release(QEvent::MouseButtonRelease, to, w->mapToGlobal(to), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(w.get(), &release);
        EXPECT_EQ(w->pos() != start, r.moves);
    }
    // Both sides are below the minimum, so each is raised to its own floor: 100 by 100 becomes 150
    // by 250.
    w->resize(100, 100);
    EXPECT_EQ(w->size(), QSize(150, 250));
}

TEST_F(window_fixture, busy_updater_shows_in_the_status_line_in_normal_weight) {
    eng.state = 1;
    // While the updater is busy its text takes the place of the offline line. Clearing the flag
    // has to bring back both the text and the bold font.
    w->set_updater_busy(true);
    EXPECT_EQ(w->status_label()->text(), ui_text(txt::s_update));
    EXPECT_FALSE(w->status_label()->font().bold());
    w->set_updater_busy(false);
    EXPECT_EQ(w->status_label()->text(), ui_text(txt::s_offline));
    EXPECT_TRUE(w->status_label()->font().bold());
}

TEST(help_url_test, hint_pages) {
    EXPECT_TRUE(main_window::help_url(1).endsWith("/help/relayed.html"));
    EXPECT_TRUE(main_window::help_url(2).endsWith("/help/unreach.html"));
    // An id with no page gives an empty address, not a link to a page that does not exist.
    EXPECT_TRUE(main_window::help_url(0).isEmpty());
    EXPECT_TRUE(main_window::help_url(1).startsWith("https://"));
}

} // namespace
} // namespace tv
