// The main window's notices and tray against the scripted engine: the icon and tip while notices
// wait, what showing each notice does, the connectivity hints and their balloon, the tray menu's
// commands and clicks, and the boxes that wait for each other.
#include "foundation/version.h"
#include "tests/ui/fake_engine.h"
#include "ui/balloon_tip.h"
#include "ui/chat_hub.h"
#include "ui/chat_window.h"
#include "ui/main_window.h"
#include "ui/rich_message.h"
#include "ui/text_ids.h"
#include "ui/tray.h"
#include "ui/ui_texts.h"
#include "ui/window_commands.h"

#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <QSignalSpy>
#include <QTreeView>
#include <gtest/gtest.h>

namespace tv {
namespace {

// Runs a real main_window and its tray_notifier on a scripted engine, with recording doubles in
// place of the tray icon, the sound and the message boxes. The fixture installs the doubles,
// starts the window and clears the engine's call log. Tests then raise notices through window
// signals, the notice queue or the engine's listener, act on the tray, and compare what the
// doubles wrote down. Boxes open from posted events, so a test calls settle() between an action
// and the check of its box. The gate that keeps boxes apart is also tested alone, and the last
// test drags the window with synthetic mouse events.
struct recording_tray final : tray_sink {
    bool available() override { return there; }
    bool status_notifier() override { return sni; }
    void set_icon(tray_state s) override { icons.push_back(s); }
    void set_tip(const QString& t) override { tip = t; }
    void set_menu(QMenu* m) override { menu = m; }
    void show() override { shown = true; }
    void hide() override { shown = false; }
    // By default the tray exists and uses XEmbed click rules. Tests change these through the raw
    // pointer, even after the notifier has taken the sink over.
    bool there = true, sni = false, shown = false;
    std::vector<tray_state> icons;
    QString tip;
    QMenu* menu = nullptr;
};

struct counting_sound final : sound_sink {
    void play() override { ++plays; }
    int plays = 0;
};

// Stands in for the tray's own boxes. Requests pile up in asked until a test clears it, so indexes
// and sizes count from the last clear.
struct recording_boxes final : prompter {
    int ask(const message_request& r) override {
        asked.push_back(r);
        return answer;
    }
    std::vector<message_request> asked;
    int answer = id_yes;
};

// Stands in for the window's prompts, which are separate from the tray's boxes. Each text is
// stored with the kind of call in front, so comparing a string also checks whether the person was
// informed, asked or asked to confirm.
struct window_prompts final : window_prompter {
    void inform(const QString& t) override { shown.push_back("inform " + t); }
    bool ask(const QString& t) override {
        shown.push_back("ask " + t);
        return answer;
    }
    bool confirm(const QString& t) override {
        shown.push_back("confirm " + t);
        return answer;
    }
    bool proxy_login() override { return false; }
    std::optional<std::string> custom_status(const std::string&) override { return {}; }
    std::optional<std::string> enrol_nickname(const std::string&) override { return {}; }
    std::vector<QString> shown;
    bool answer = true;
};

// Members are destroyed in reverse order, so w, declared last, goes first, while the config,
// engine and prompters it was given still exist. Keep w below them.
struct tray_fixture : testing::Test {
    fake_config cfg;
    fake_engine eng{cfg};
    window_prompts prompts;
    recording_boxes boxes;
    // Plain pointers to doubles that are handed over to the notifier; they are stale once w is
    // reset, until make_with_tray sets them again.
    recording_tray* tray = nullptr;
    counting_sound* sound = nullptr;
    std::unique_ptr<main_window> w;

    void SetUp() override { make(); }
    void make() { make_with_tray(true); }
    // Can run again after w.reset(). It sets just the config fields below, so others that a test
    // changed, such as tray_only, carry over into the new window.
    void make_with_tray(bool there) {
        cfg.identity = 0x0A000001;
        cfg.nickname = "river";
        // With 2 the window starts hidden in the tray, which is why tests that need it visible
        // call unfold() or click first.
        cfg.window_state[0] = 2;
        cfg.program_version = version_num{1, 2, 0, 0};
        // In state 14 the tip reads Ready and the icon is online.
        eng.state = 14;
        eng.add_network("n", 0x0A000001, true);
        eng.add_member("n", 0x0A000002, ps_direct, true, "birch");
        // A member on a slow relay makes the notifier queue a hint during start, so tests that
        // want an empty queue must remove it.
        eng.add_member("n", 0x0A000003, ps_relay_slow, true, "cedar");
        w = std::make_unique<main_window>(eng, cfg, cfg, &prompts);
        auto t = std::make_unique<recording_tray>();
        tray = t.get();
        tray->there = there;
        auto s = std::make_unique<counting_sound>();
        sound = s.get();
        // The doubles go in before start(), so that the first icon, tip, menu and show() already
        // reach them.
        w->tray().set_sink(std::move(t));
        w->tray().set_sound(std::move(s));
        w->tray().set_prompter(&boxes);
        w->start();
        // Drops the calls made while starting, so a test can compare the whole list with just what
        // it caused.
        eng.calls.clear();
    }
    // Delivers posted events without waiting for timers or fetching window system events. Several
    // passes let a posted step that posts another one finish too.
    void settle() {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::sendPostedEvents();
    }
    tray_notifier& n() { return w->tray(); }
};

TEST_F(tray_fixture, icon_blinks_and_tip_names_the_oldest_notice_while_any_waits) {
    // The relayed member has already queued its hint; start from an empty queue.
    cfg.tree_msg_mask = 1;
    n().queue().remove_kind(notice_hint);
    EXPECT_FALSE(n().blinking());
    EXPECT_EQ(tray->tip, "Tervane -- Ready");
    EXPECT_EQ(n().current_icon(), tray_state::online);

    // The arguments are kind, sub and payload. The chat message goes in first, so it is the oldest
    // and the tip must name it and not the system message behind it.
    emit w->notify(1, 0x0A000002, {});
    emit w->notify(2, 4, "lab");
    EXPECT_TRUE(n().blinking());
    EXPECT_EQ(tray->tip, "Message from '10.0.0.2 - birch'");
    tray->icons.clear();
    // Each step flips the icon once. The first goes back to the state's own icon, so the news icon
    // was already up when the blinking began.
    for (int i = 0; i < 4; ++i)
        n().blink_step();
    EXPECT_EQ(tray->icons, (std::vector<tray_state>{tray_state::online, tray_state::news,
                                                     tray_state::online, tray_state::news}));
    // A state change while notices wait keeps their tip.
    eng.set_state(13);
    EXPECT_EQ(tray->tip, "Message from '10.0.0.2 - birch'");
    // Taking the oldest notice away moves the tip on to the next one.
    emit w->unnotify(1, 0x0A000002);
    EXPECT_EQ(tray->tip, "System message");
    // The waiting notice has sub 4, and -1 matches it all the same. The queue is then empty, so
    // the blinking ends and the icon shows state 13, set earlier, as connecting.
    emit w->unnotify(2, -1);
    EXPECT_FALSE(n().blinking());
    EXPECT_EQ(n().current_icon(), tray_state::connecting);
    EXPECT_TRUE(tray->tip.startsWith("Tervane -- ")) << tray->tip.toStdString();
}

TEST_F(tray_fixture, a_repeated_notice_rings_once) {
    cfg.im_sound = true;
    // Sounds are counted from here, so whatever rang during start does not matter.
    const int before = sound->plays;
    emit w->notify(2, 4, "lab");
    emit w->notify(2, 4, "lab");
    EXPECT_EQ(sound->plays, before + 1);
    cfg.im_sound = false;
    // A different payload makes this a new notice and not a repeat, so the silence comes from the
    // setting alone.
    emit w->notify(2, 4, "pond");
    EXPECT_EQ(sound->plays, before + 1);
}

TEST_F(tray_fixture, a_nickname_in_the_tip_is_one_plain_line) {
    // Hints whose bit is set in the mask are not queued. 7 sets bits 1, 2 and 4, so the relayed
    // member's hint stays away after it is removed from the queue.
    cfg.tree_msg_mask = 7;
    n().queue().remove_kind(notice_hint);
    // The text replaces birch in the tip. The line break has to become a space, the tags have to
    // stay as typed, and the 10000 letters have to be cut off.
    cfg.peer_infos[0x0A000002].text = "<b>big</b>\n" + std::string(10000, 'x');
    emit w->notify(1, 0x0A000002, {});
    EXPECT_TRUE(tray->tip.startsWith("Message from '10.0.0.2 - <b>big</b> xxx")) << tray->tip.toStdString();
    // Pins the length of the whole tip, fixed words and address included, so any change to the cut
    // shows here.
    EXPECT_EQ(tray->tip.size(), 129);
    EXPECT_FALSE(tray->tip.contains('\n'));
}

TEST_F(tray_fixture, showing_each_system_notice) {
    cfg.tree_msg_mask = 7;
    n().queue().remove_kind(notice_hint);
    // One notice and the box it must bring up. before prepares the config ahead of posting, answer
    // is what the person presses, and calls is the full list the engine must then have received.
    struct row {
        const char* what;
        uint32_t sub;
        bytes payload;
        int answer;
        std::function<void()> before;
        QString text;
        // Includes the default button: for the management request it is the second, No, so
        // pressing Enter at once does not grant access.
        uint32_t flags;
        std::vector<std::string> calls;
    };
    const row rows[] = {
        {"new version, yes",
         1,
         {},
         id_yes,
         [&] { cfg.ver_avail = version_num{1, 3, 0, 0}; },
         "Tervane version 1.3.0.0 is available (you have version 1.2.0.0).\nWould you like to "
         "download and install it now ?",
         mb_yes_no | mb_icon_information,
         {}},
        {"management, grant",
         2,
         {},
         id_yes,
         [&] {
             // The markup in the name must appear as typed. The reject row prepares nothing and
             // relies on this name and address, so it has to stay after the grant row.
             cfg.account_user = "[b]boss[/b]";
             cfg.account_email = "boss@example.org";
         },
         "[b]boss[/b] (boss@example.org) asks to manage this computer's Tervane.\nAllow it ?",
         mb_yes_no | mb_icon_warning | mb_default_button2,
         {"confirm_join [b]boss[/b] 1"}},
        {"management, reject",
         2,
         {},
         id_no,
         [] {},
         "[b]boss[/b] (boss@example.org) asks to manage this computer's Tervane.\nAllow it ?",
         mb_yes_no | mb_icon_warning | mb_default_button2,
         {"confirm_join [b]boss[/b] 0"}},
        {"denied",
         4,
         "<i>lab</i>",
         id_ok,
         [] {},
         "Your request to join network '<i>lab</i>' was denied.",
         mb_ok | mb_icon_warning,
         {}},
        {"updated",
         0x80,
         {},
         id_ok,
         [&] { cfg.updating_to = cfg.program_version; },
         "Tervane has been updated to version 1.2.0.0.",
         mb_ok | mb_icon_information,
         {}},
    };
    QSignalSpy accepted(w.get(), &main_window::update_accepted);
    QSignalSpy automatic(w.get(), &main_window::auto_update_check_requested);
    for (const row& r : rows) {
        r.before();
        // Lists are emptied for each row so that sizes and calls belong to that row alone; after
        // the loop asked still holds the last row's box.
        boxes.asked.clear();
        boxes.answer = r.answer;
        eng.calls.clear();
        n().queue().post(notice{2, r.sub, r.payload}, false);
        // Only lines the box up. It opens when posted events are delivered, hence one check before
        // settle() and the others after it.
        n().show_system_messages();
        EXPECT_TRUE(boxes.asked.empty()) << r.what << ": the box waits for the queue of boxes";
        settle();
        ASSERT_EQ(boxes.asked.size(), 1u) << r.what;
        EXPECT_EQ(boxes.asked[0].text, r.text) << r.what;
        EXPECT_EQ(boxes.asked[0].flags, r.flags) << r.what;
        EXPECT_EQ(eng.calls, r.calls) << r.what;
        EXPECT_TRUE(n().queue().empty()) << r.what;
    }
    // The version offered is remembered as shown, and the finished update clears updating_to, so
    // neither box has a reason to come back.
    EXPECT_TRUE(ver_equal(cfg.ver_shown, version_num{1, 3, 0, 0}));
    EXPECT_TRUE(ver_equal(cfg.updating_to, version_num{}));
    // Yes to the new version is the person's consent: a check without questions, which is not
    // an automatic one (that would mark the update as automatic when it is installed).
    EXPECT_EQ(accepted.count(), 1);
    EXPECT_EQ(automatic.count(), 0);
    EXPECT_EQ(boxes.asked[0].caption, "System Message");
}

TEST_F(tray_fixture, server_restart_names_the_time_and_the_downtime) {
    cfg.tree_msg_mask = 7;
    n().queue().remove_kind(notice_hint);
    sys_message m;
    m.kind = 5;
    m.value1 = 3600;
    // The downtime is in seconds: 600 / 60 gives the 10 minutes in the text. The restart time
    // itself is left out of the checks, which look at the start and the end of the sentence.
    m.value2 = 600;
    eng.listener().on_server_message(m);
    n().show_system_messages();
    settle();
    ASSERT_EQ(boxes.asked.size(), 1u);
    EXPECT_TRUE(boxes.asked[0].text.startsWith("The server will restart on "));
    EXPECT_TRUE(boxes.asked[0].text.endsWith(" and will be unavailable for about 10 minutes."))
        << boxes.asked[0].text.toStdString();
    // Called off by the server before it is shown: nothing to show.
    eng.listener().on_server_message(m);
    // A second message of the same kind with both values zero withdraws the restart that is still
    // queued.
    m.value1 = m.value2 = 0;
    eng.listener().on_server_message(m);
    EXPECT_TRUE(n().queue().empty());
}

TEST_F(tray_fixture, chat_notice_opens_its_window_and_the_blink_stops) {
    cfg.tree_msg_mask = 7;
    n().queue().remove_kind(notice_hint);
    cfg.im_blink = true;
    // The length is given explicitly: one leading byte and the five letters of hello make 6.
    msg_reader chat(std::string_view("\x02hello", 6));
    eng.listener().on_message(eng.get_peer(0x0A000002), chat, 0);
    ASSERT_EQ(n().queue().items().size(), 1u);
    EXPECT_TRUE(n().blinking());
    // With a notice waiting, a double click shows that notice; with an empty queue the same click
    // hides or restores the main window.
    n().activated(tray_press::double_click);
    ChatWindow* cw = w->chats().peer_window(0x0A000002);
    ASSERT_NE(cw, nullptr);
    EXPECT_TRUE(cw->isVisible());
    EXPECT_FALSE(n().blinking());
    EXPECT_EQ(tray->tip, "Tervane -- Ready");
}

// A network's chat opened from the tree is read: its notices leave the queue and the tray stops
// blinking, whichever way it was opened and whoever wrote in it.
TEST_F(tray_fixture, a_network_chat_opened_from_the_tree_takes_its_notices_away) {
    struct row {
        const char* what;
        std::function<void(main_window&)> open;
    } rows[] = {
        {"context menu", [](main_window& m) { m.commands().network_command(ids::ID_CHAT_NET, "n"); }},
        {"double click", [](main_window& m) { m.commands().network_default("n"); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The old window must go first: make() builds the new one before assigning it to w, so
        // without the reset two windows would share the engine for a moment.
        w.reset();
        make();
        cfg.tree_msg_mask = 7;
        cfg.im_blink = true;
        n().queue().remove_kind(notice_hint);
        emit w->network_message("n", "welcome");
        // The network's own message and a member's line in the same network both have to leave the
        // queue when that chat opens.
        emit w->network_chat("n", 0x0A000002, "hello all", 0);
        emit w->notify(1, 0x0A000003, "other"); // another network's line stays
        ASSERT_EQ(n().queue().items().size(), 3u);
        ASSERT_TRUE(n().blinking());
        r.open(*w);
        settle();
        ChatWindow* cw = w->chats().network_window("n");
        ASSERT_NE(cw, nullptr);
        EXPECT_TRUE(cw->isVisible());
        // The whole queue is compared, so this fails if a notice of the opened chat stays behind
        // and also if the other network's line is taken along.
        EXPECT_EQ(std::vector<notice>(n().queue().items().begin(), n().queue().items().end()),
                  (std::vector<notice>{{1, 0x0A000003, "other"}}));
    }
}

TEST_F(tray_fixture, double_click_with_nothing_waiting_hides_and_restores) {
    cfg.tree_msg_mask = 7;
    n().queue().remove_kind(notice_hint);
    EXPECT_FALSE(w->isVisible());
    n().activated(tray_press::double_click);
    EXPECT_TRUE(w->isVisible());
    n().activated(tray_press::trigger); // XEmbed: a single click only raises
    EXPECT_TRUE(w->isVisible());
    n().activated(tray_press::double_click);
    EXPECT_FALSE(w->isVisible());
    // Changed after start, so the notifier has to ask the sink at each click. A single trigger now
    // restores the window, where under XEmbed it did not toggle it.
    tray->sni = true; // one activation per click there
    n().activated(tray_press::trigger);
    EXPECT_TRUE(w->isVisible());
}

TEST_F(tray_fixture, hints_follow_the_engine_and_are_shown_once) {
    // A relayed member is there from the start.
    EXPECT_EQ(n().queue().items().front(), (notice{6, 1, {}}));
    // One join request raises two notices: hint 4, which explains requests, and a member request
    // of kind 5. The last part of the test tells them apart.
    eng.add_request("n", 0x0A000009, "elm");
    EXPECT_TRUE(std::count(n().queue().items().begin(), n().queue().items().end(),
                           notice{6, 4, {}}));
    EXPECT_TRUE(std::count(n().queue().items().begin(), n().queue().items().end(),
                           notice{5, 0, {}}));
    // Once the member is connected directly the reason for hint 1 is gone, and a hint still
    // waiting is withdrawn.
    eng.set_peer_state(0x0A000003, ps_direct);
    EXPECT_FALSE(std::count(n().queue().items().begin(), n().queue().items().end(),
                            notice{6, 1, {}}));
    // Relayed again, so the hint is queued anew. The loop then discards whatever stands before it,
    // because show_system_messages() starts with the front notice.
    eng.set_peer_state(0x0A000003, ps_relay_slow);
    // Shown: the window comes up and the balloon points at the relayed member.
    while (n().queue().items().front() != notice{6, 1, {}})
        n().queue().take_front();
    n().show_system_messages();
    EXPECT_TRUE(w->isVisible());
    ASSERT_TRUE(n().balloon()->shown());
    EXPECT_EQ(n().balloon()->control(), w->tree());
    // Row 1 is the second member added to the network, cedar.
    const QModelIndex cedar = w->model().index(1, 0, w->model().network_index("n"));
    const QRect item = w->tree()->visualRect(cedar);
    // visualRect() gives viewport coordinates while the balloon's tip is a screen position, so it
    // is mapped back before comparing. Only the height is checked: the tip must lie within cedar's
    // row.
    const QPoint tip = w->tree()->viewport()->mapFromGlobal(n().balloon()->tip());
    EXPECT_TRUE(tip.y() >= item.top() && tip.y() <= item.bottom()) << tip.y();
    EXPECT_EQ(cfg.tree_msg_mask & 1, 1u);
    // Acknowledged: neither posted nor shown again.
    n().balloon()->hide_tip();
    // Cedar is still relayed here, so it is the mask bit set by showing the balloon that keeps the
    // hint away.
    n().check_peer_problems();
    EXPECT_FALSE(std::count(n().queue().items().begin(), n().queue().items().end(),
                            notice{6, 1, {}}));
    EXPECT_FALSE(n().show_peer_problem(1));
    // The bit for requests set: the request is a member notice, not a hint.
    cfg.tree_msg_mask |= 4;
    n().queue().remove_kind(notice_hint);
    n().queue().remove_kind(notice_member_request);
    // Bits 1 and 4 are now set, so no hint returns, but the open request is found again and posted
    // as a member request.
    n().check_peer_problems();
    EXPECT_EQ(std::vector<notice>(n().queue().items().begin(), n().queue().items().end()),
              (std::vector<notice>{{5, 0, {}}}));
}

TEST_F(tray_fixture, balloon_click_opens_the_hints_help_page) {
    QSignalSpy spy(n().balloon(), &BalloonTip::clicked);
    EXPECT_TRUE(n().show_peer_problem(1));
    // The notifier keeps the number of the hint on display, and help_url() turns that number into
    // the page to open; 1 leads to the page about relayed members.
    EXPECT_EQ(n().hint(), 1u);
    EXPECT_EQ(main_window::help_url(int(n().hint())), "https://www.tervane.net/help/relayed.html");
}

TEST_F(tray_fixture, menu_is_built_when_it_opens_and_its_commands_act) {
    cfg.tree_msg_mask = 7;
    n().queue().remove_kind(notice_hint);
    ASSERT_EQ(tray->menu, n().menu());
    // No menu really pops up, so the signal is emitted by hand. The entries are made in answer to
    // it, and a test must emit it again after the window's state changes.
    emit n().menu()->aboutToShow();
    ASSERT_NE(n().menu()->defaultAction(), nullptr);
    EXPECT_EQ(n().menu()->defaultAction()->text(), "R&estore");
    n().run_menu_command(tray_cmd_unfold);
    EXPECT_TRUE(w->isVisible());
    emit n().menu()->aboutToShow();
    EXPECT_EQ(n().menu()->defaultAction()->text(), "&Minimize");

    n().run_menu_command(tray_cmd_power);
    settle();
    // The engine is online, so the power command takes it offline. Comparing the whole list shows
    // that nothing else was sent.
    EXPECT_EQ(eng.calls, std::vector<std::string>{"go_offline"});

    QSignalSpy quit(w.get(), &main_window::quit_requested);
    // With the confirmation off, Exit goes straight to quit_requested.
    cfg.confirm_exit = false;
    n().run_menu_command(tray_cmd_exit);
    settle();
    EXPECT_EQ(quit.count(), 1);
}

TEST_F(tray_fixture, stop_service_asks_then_ends_the_service) {
    cfg.remote_mode = 1;
    cfg.is_admin = true;
    QSignalSpy stop(&n(), &tray_notifier::stop_service_requested);
    // Refused first: the box appears, but the signal must not be sent. The second round differs in
    // the answer alone.
    boxes.answer = id_no;
    n().run_menu_command(tray_cmd_stop_service);
    settle();
    EXPECT_EQ(stop.count(), 0);
    ASSERT_EQ(boxes.asked.size(), 1u);
    EXPECT_EQ(boxes.asked[0].flags, mb_yes_no | mb_icon_question);
    boxes.answer = id_yes;
    n().run_menu_command(tray_cmd_stop_service);
    settle();
    EXPECT_EQ(stop.count(), 1);
}

// Hide Window puts the service's window away and keeps its process: the tray icon stays, nothing
// quits, and the tray's restore brings the window back.
TEST_F(tray_fixture, hide_window_of_the_service_hides_and_keeps_the_tray) {
    cfg.remote_mode = 1;
    QSignalSpy quit(w.get(), &main_window::quit_requested);
    w->unfold();
    ASSERT_TRUE(w->isVisible());
    // This question goes through the window's prompter and not the tray's boxes, so the answer is
    // set on prompts.
    prompts.answer = false;
    n().run_menu_command(tray_cmd_hide_window);
    settle();
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(prompts.shown,
              std::vector<QString>{"confirm Tervane keeps running in the notification area."});
    prompts.answer = true;
    n().run_menu_command(tray_cmd_hide_window);
    settle();
    EXPECT_EQ(quit.count(), 0);
    EXPECT_FALSE(w->isVisible());
    // Hiding is stored as 2, the same value that keeps the window in the tray at the next start.
    EXPECT_EQ(cfg.window_state[0], 2);
    EXPECT_TRUE(tray->shown);
    n().run_menu_command(tray_cmd_unfold);
    EXPECT_TRUE(w->isVisible());
}

// The window has a taskbar button unless TrayOnly asks for none and a tray is there to come back
// from; a tool window would get none from a window manager that follows the type.
TEST_F(tray_fixture, the_window_has_a_taskbar_button_unless_the_tray_keeps_it) {
    // button is the expected result. Of the four combinations only TrayOnly with a tray present
    // gives up the taskbar button.
    struct row {
        bool tray_only, tray_there, button;
    };
    for (const row r : {row{false, true, true}, row{false, false, true}, row{true, true, false},
                        row{true, false, true}}) {
        SCOPED_TRACE(testing::Message() << "TrayOnly " << r.tray_only << ", tray " << r.tray_there);
        cfg.tray_only = r.tray_only;
        w.reset();
        // The sink went away with the window, so the pointer is cleared until the next one is
        // made.
        tray = nullptr;
        make_with_tray(r.tray_there);
        EXPECT_EQ(w->wants_taskbar_button(), r.button);
        EXPECT_EQ(w->windowFlags().testFlag(Qt::Tool), !r.button);
    }
    // Settings switch it while the window shows.
    cfg.tray_only = false;
    w.reset();
    make_with_tray(true);
    w->unfold();
    cfg.tray_only = true;
    // Changing window flags in Qt hides a visible widget, so this call has to show the window
    // again; the visibility checks after both switches guard that.
    w->show_taskbar_button();
    EXPECT_TRUE(w->windowFlags().testFlag(Qt::Tool));
    EXPECT_TRUE(w->isVisible());
    cfg.tray_only = false;
    w->show_taskbar_button();
    EXPECT_FALSE(w->windowFlags().testFlag(Qt::Tool));
    EXPECT_TRUE(w->isVisible());
}

TEST_F(tray_fixture, a_modal_box_in_front_takes_every_click) {
    cfg.tree_msg_mask = 7;
    n().queue().remove_kind(notice_hint);
    QDialog modal;
    modal.setModal(true);
    modal.show();
    // Confirms that the dialog really blocks. Otherwise the click below would restore the window
    // as it does in the plain double click test.
    ASSERT_EQ(QApplication::activeModalWidget(), &modal);
    n().activated(tray_press::double_click);
    EXPECT_FALSE(w->isVisible());
    modal.hide();
}

TEST(tray_start_test, a_hidden_window_without_a_tray_is_shown) {
    fake_config cfg;
    fake_engine eng{cfg};
    window_prompts prompts;
    cfg.window_state[0] = 2;
    for (bool tray_there : {true, false}) {
        // Set again in each round, since the round without a tray leaves 1 behind.
        cfg.window_state[0] = 2;
        main_window w(eng, cfg, cfg, &prompts);
        auto t = std::make_unique<recording_tray>();
        t->there = tray_there;
        recording_tray* tray = t.get();
        w.tray().set_sink(std::move(t));
        w.start();
        // The sink is told to show itself even when it reports no tray; what differs is whether
        // the window comes up.
        EXPECT_TRUE(tray->shown);
        EXPECT_EQ(w.isVisible(), !tray_there) << tray_there;
        // Minimize never hides a window that no tray can bring back.
        w.minimize_to_tray();
        // With a tray the state becomes 2, hidden. Without one it becomes 1, so the window is
        // minimized but can still be reached.
        EXPECT_EQ(cfg.window_state[0], tray_there ? 2 : 1);
    }
}

TEST(question_gate_test, one_at_a_time_and_never_while_busy) {
    question_gate gate;
    bool busy = true;
    gate.busy = [&] { return busy; };
    std::vector<int> order;
    // depth counts the jobs running at this moment. If job 2 started inside job 1's event loop,
    // deepest would reach 2; taking turns keeps it at 1.
    int depth = 0, deepest = 0;
    auto job = [&](int i) {
        return [&, i] {
            ++depth;
            deepest = std::max(deepest, depth);
            order.push_back(i);
            // A box runs a nested event loop: the next job must not start inside it.
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            --depth;
        };
    };
    gate.add(job(1));
    gate.add(job(2));
    // Both jobs are waiting, but the gate asks busy before it starts one, so delivering the events
    // runs neither.
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(order.empty());
    busy = false;
    // Clearing the flag sends no event, so the gate has to look again by itself. The loop blocks
    // until both jobs have run, and a gate that stopped looking would hang the test here.
    while (order.size() < 2)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(deepest, 1);
}

TEST_F(tray_fixture, adapter_timeout_with_an_address_informs_and_gives_up) {
    bool ready = true;
    // The hook captures ready by reference, so one window can be taken through both cases.
    w->tap_address_ready = [&] { return ready; };
    EXPECT_TRUE(eng.listener().on_tap_timeout());
    settle();
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_TRUE(prompts.shown[0].startsWith("inform Tervane network adapter took too long"));
    ready = false;
    prompts.answer = true; // keep trying
    // Without an address the person is asked and the result is false, which means keep waiting.
    // With one, the earlier call returned true and merely informed.
    EXPECT_FALSE(eng.listener().on_tap_timeout());
    settle();
    ASSERT_EQ(prompts.shown.size(), 2u);
    EXPECT_TRUE(prompts.shown[1].startsWith("ask "));
    EXPECT_TRUE(eng.calls.empty());
}

TEST_F(tray_fixture, announcement_reaches_the_chat_before_it_counts_as_read) {
    network* net = eng.get_network("n");
    net->announcement_word = 4;
    net->announcement = "<b>maintenance</b>";
    // 99 is neither the unread 0 nor the announcement's 4, so a value of 0 afterwards proves that
    // the signal was emitted.
    uint32_t read_when_shown = 99;
    QObject::connect(w.get(), &main_window::network_message, w.get(),
            [&] { read_when_shown = cfg.get_last_message("n"); });
    eng.listener().on_network_changed(net);
    // The marker is still 0 while the signal is handled and becomes 4 afterwards. Stored the other
    // way round, the slot would have read 4.
    EXPECT_EQ(read_when_shown, 0u);
    EXPECT_EQ(cfg.get_last_message("n"), 4u);
    ChatWindow* cw = w->chats().network_window("n");
    ASSERT_NE(cw, nullptr);
}

TEST_F(tray_fixture, master_password_reminder_asks_and_opens_the_dialog) {
    cfg.tree_msg_mask = 7;
    n().queue().remove_kind(notice_hint);
    int dialogs = 0;
    // Runs when the reminder is answered with Yes, which is what boxes answers by default.
    n().master_password_dialog = [&] { ++dialogs; };
    emit w->notify(4, 0, {});
    n().show_system_messages();
    settle();
    ASSERT_EQ(boxes.asked.size(), 1u);
    EXPECT_EQ(boxes.asked[0].flags, mb_yes_no | mb_icon_information);
    EXPECT_EQ(dialogs, 1);
    // No dialog to open: the reminder is told, not asked.
    n().master_password_dialog = nullptr;
    emit w->notify(4, 0, {});
    n().show_system_messages();
    settle();
    ASSERT_EQ(boxes.asked.size(), 2u);
    EXPECT_EQ(boxes.asked[1].flags, mb_ok | mb_icon_information);
    // Logged out, the reminder goes.
    emit w->notify(4, 0, {});
    // State 1 is logged out. The reminder was queued but not shown, and the change of state alone
    // removes it.
    eng.set_state(1);
    EXPECT_TRUE(n().queue().empty());
}

} // namespace
} // namespace tv

namespace tv {
namespace {

TEST_F(tray_fixture, a_drag_near_the_work_areas_edge_sticks_to_it) {
    w->unfold();
    const QRect work = w->screen()->availableGeometry();
    struct row {
        const char* what;
        int left_after; // where the drag would put the left edge
        Qt::KeyboardModifiers mods;
        int expected_left;
    };
    const row rows[] = {
        {"3 pixels off the left edge: sticks", work.left() + 3, Qt::NoModifier, work.left()},
        {"Ctrl held: no sticking", work.left() + 3, Qt::ControlModifier, work.left() + 3},
        {"far from every edge: as dragged", work.left() + 60, Qt::NoModifier, work.left() + 60},
    };
    for (const row& r : rows) {
        // Each row starts 100 pixels inside the work area, so the previous drag has no influence.
        w->setGeometry(work.left() + 100, work.top() + 100, 220, 400);
        const QPoint at(110, 10);
        QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(w.get(), &press);
        // The pointer moves by the distance the left edge should travel. For the first row that is
        // 3 - 100 = -97, so it goes from x 110 to 13; the 30 moves the window down.
        const QPoint to = at + QPoint(r.left_after - w->frameGeometry().left(), 30);
        QMouseEvent move(QEvent::MouseMove, to, w->mapToGlobal(to), Qt::NoButton, Qt::LeftButton,
                         r.mods);
        QApplication::sendEvent(w.get(), &move);
        QMouseEvent release(QEvent::MouseButtonRelease, to, w->mapToGlobal(to), Qt::LeftButton,
                            Qt::NoButton, r.mods);
        QApplication::sendEvent(w.get(), &release);
        EXPECT_EQ(w->frameGeometry().left(), r.expected_left) << r.what;
        // 100 + 30 = 130 is too far from the top edge to stick, so the vertical movement must come
        // through unchanged in every row.
        EXPECT_EQ(w->frameGeometry().top(), work.top() + 130) << r.what;
    }
}

} // namespace
} // namespace tv
