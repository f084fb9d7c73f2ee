// The settings dialog over a scripted engine: what OK writes and in which cases it tells the engine
// and the window, the pages' dependent controls, the service-mode differences and the key list.
#include "ui/chat_window.h"
#include "ui/settings_dialog.h"

#include "engine/session_state.h"
#include "foundation/text.h"
#include "tests/ui/fake_engine.h"
#include "transport/rsa.h"
#include "ui/connection_dialogs.h"
#include "ui/main_window.h"
#include "ui/ui_texts.h"
#include "ui/window_look.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <map>

namespace tv {
namespace {

// The configuration with a peer-key cache and a start-up link that the dialog can change.
class keyed_config final : public config_store, public ui_settings {
public:
    // A missing key gives false and leaves k as it was.
    bool get_peer_key(uint32_t a, bytes& k) override {
        auto it = keys.find(a);
        if (it == keys.end())
            return false;
        k = it->second;
        return true;
    }
    void put_peer_key(uint32_t a, const bytes& k) override { keys[a] = k; }
    void delete_peer_key(uint32_t a) override { keys.erase(a); }
    // The map hands out its keys in ascending order of address, whatever the order of insertion. A
    // visitor must not delete the key it is being shown, as that would break the loop.
    void for_each_peer_key(peer_key_visitor& v) override {
        for (auto& [a, k] : keys)
            v.on_peer_key(a, k);
    }
    bool in_peer_routes(uint32_t, uint32_t) override { return false; }
    // Nothing is written to disk; the tests only need to know how often a save was asked for.
    void request_save() override { ++saves; }
    bool has_startup_link() override { return link; }
    // Calls are counted even if the link already has the wanted state, so a count of 0 proves that
    // the dialog left it alone.
    void create_startup_link() override {
        link = true;
        ++link_changes;
    }
    void remove_startup_link() override {
        link = false;
        ++link_changes;
    }
    uint32_t get_last_message(std::string_view) override { return 0; }
    void set_last_message(std::string_view, uint32_t) override {}

    std::map<uint32_t, bytes> keys;
    bool link = false;
    int saves = 0, link_changes = 0;
};

// Records what the dialog asks of the window.
struct window_calls {
    int status_refreshes = 0;
    // One entry per call with the value passed, so a test can check the number of calls and their
    // arguments in one comparison.
    std::vector<bool> taskbar, rebuilds;
    int chat_taskbar = 0;
};

// Answers questions without opening a box, which would block the test. The default answer is no,
// so a test that needs consent has to set it.
class recording_boxes final : public window_prompter {
public:
    void inform(const QString& t) override { informed.push_back(t); }
    bool ask(const QString& t) override {
        asked.push_back(t);
        return answer;
    }
    bool proxy_login() override { return false; }
    std::optional<std::string> custom_status(const std::string&) override { return {}; }
    std::optional<std::string> enrol_nickname(const std::string&) override { return {}; }
    QStringList informed, asked;
    bool answer = false;
};

// The dialog works on cfg, the callbacks count into calls, and requests to the engine gather as
// text in eng.calls. A test sets cfg first, then opens the dialog, since the controls are filled
// from it, and looks at the results after accept().
class settings_test : public ::testing::Test {
protected:
    void SetUp() override {
        // The text table is shared by the whole process, so a test must not inherit texts that
        // another one loaded.
        reset_ui_texts();
        // Types count from 1 and the buttons from 0: type 3, the custom format, is button 2.
        cfg.default_peer_info.label_type = 3;
        cfg.default_peer_info.label_format = "$ADDR - $NICK";
        cfg.presence = true;
        cfg.status_peer = true;
        // Bit 0x1000, behind the messaging switch, is set and bit 0x1, behind the web status
        // switch, is clear. The test of the own bits flips both.
        cfg.bits = 0xA3004 | 0x1000;
        cfg.identity = 0x0A4D0001;
        cfg.nickname = "oak";
    }

    // Builds a new dialog from the present cfg with callbacks that only record. They hold a
    // pointer to the fixture, so the dialog must not outlive the test.
    std::unique_ptr<settings_dialog> open(bool service_mode = false) {
        settings_env env;
        env.service_mode = service_mode;
        env.is_admin = true;
        env.boxes = &boxes;
        env.refresh_status = [this] { ++calls.status_refreshes; };
        env.show_in_taskbar = [this](bool on) { calls.taskbar.push_back(on); };
        // The flag tells a full rebuild with new labels (true) from one that only changes which
        // rows are shown (false).
        env.rebuild_tree = [this](bool full) { calls.rebuilds.push_back(full); };
        env.chat_taskbar_changed = [this] { ++calls.chat_taskbar; };
        env.switch_to_service = [this] {
            ++switches;
            return true;
        };
        env.manage_service = [this](QWidget*) { ++manages; };
        // cfg is passed twice because it serves as both the configuration and the window's
        // settings.
        return std::make_unique<settings_dialog>(eng, cfg, cfg, env);
    }

    // Picks the engine's calls that begin with the prefix, in the order they were made. An entry
    // holds the arguments too, such as "req_nickname 0a4d0002", so a bare name finds the call with
    // any argument.
    std::vector<std::string> calls_named(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& c : eng.calls)
            if (c.rfind(prefix, 0) == 0)
                out.push_back(c);
        return out;
    }

    keyed_config cfg;
    // The engine gets a configuration of its own, apart from the cfg that the dialog writes.
    fake_config plain;
    fake_engine eng{plain};
    recording_boxes boxes;
    window_calls calls;
    int switches = 0, manages = 0;
};

// Words of another system that mean nothing here.
QString foreign_in(const QString& text) {
    // The search tells upper from lower case and gives an empty string when none of the words
    // occurs.
    static const QStringList words = {"Windows", "Microsoft", "Internet Browser", "Internet Explorer",
                                      "registry", "Control Panel", "Start Menu"};
    QStringList found;
    for (const QString& w : words)
        if (text.contains(w))
            found << w;
    return found.join(QStringLiteral(", "));
}

// Looks through the children at any depth, including those on pages not shown. It reads labels,
// buttons and group titles; other widgets count as empty, and the top window's own title is not
// read. The whole text is returned, so a failure shows where the word stands.
QString foreign_in_widgets(QWidget& top) {
    QStringList found;
    for (QWidget* w : top.findChildren<QWidget*>()) {
        QString text;
        if (auto* l = qobject_cast<QLabel*>(w))
            text = l->text();
        else if (auto* b = qobject_cast<QAbstractButton*>(w))
            text = b->text();
        else if (auto* g = qobject_cast<QGroupBox*>(w))
            text = g->title();
        if (!foreign_in(text).isEmpty())
            found << text;
    }
    return found.join(QStringLiteral(" | "));
}

// Settings, Connection Preferences and the English texts speak of this system's own things.
TEST_F(settings_test, no_text_speaks_of_another_system) {
    auto d = open();
    EXPECT_EQ(foreign_in_widgets(*d).toStdString(), "");
    connection_dialog c(cfg);
    EXPECT_EQ(foreign_in_widgets(c).toStdString(), "");
    // The file is read from the program's built-in resources, not from disk.
    QFile f(QStringLiteral(":/ui/english.lng"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    for (const QByteArray& line : f.readAll().split('\n')) {
        // Lines starting with # are the file's own comments and are not shown to the user.
        if (line.startsWith('#'))
            continue;
        EXPECT_EQ(foreign_in(QString::fromUtf8(line)).toStdString(), "") << line.toStdString();
    }
}

// The page list shows whether it has the keyboard; its selected entry reads at 4.5:1 or better
// with the program's colours, in the active window and in another.
TEST_F(settings_test, the_page_list_shows_its_focus_and_its_selection_reads) {
    // The palette belongs to the whole application, so it is kept here and put back at the end for
    // the tests that follow.
    const QPalette before = QApplication::palette();
    QApplication::setPalette(readable_palette(QApplication::style()->standardPalette()));
    auto d = open();
    d->show();
    // A widget has the keyboard focus only in an active window, so the dialog is really shown and
    // activated here.
    d->activateWindow();
    QListWidget* list = d->page_list();
    auto focus_elsewhere = d->findChild<QPushButton*>();
    ASSERT_NE(focus_elsewhere, nullptr);
    // The focus goes to a button first, to get a picture of the list without it.
    focus_elsewhere->setFocus();
    QApplication::processEvents();
    ASSERT_FALSE(list->hasFocus());
    const QImage without = list->grab().toImage();
    list->setFocus(Qt::TabFocusReason);
    // Lets the focus change and the repaint happen before the picture is taken.
    QApplication::processEvents();
    ASSERT_TRUE(list->hasFocus());
    const QImage with = list->grab().toImage();
    // Only the focus differs between the two pictures, so equal ones would mean that a keyboard
    // user cannot see where the focus is.
    EXPECT_NE(with, without);
    // Qt keeps separate colours for the active and the inactive window, so a good contrast in one
    // says nothing about the other.
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive}) {
        const QPalette p = list->palette();
        EXPECT_GE(contrast_ratio(p.color(g, QPalette::HighlightedText), p.color(g, QPalette::Highlight)),
                  4.5)
            << g;
        EXPECT_GE(contrast_ratio(p.color(g, QPalette::PlaceholderText), p.color(g, QPalette::Base)), 4.5)
            << g;
    }
    d->hide();
    QApplication::setPalette(before);
}

TEST_F(settings_test, pages_are_listed_status_window_system_security_messaging_presence) {
    auto d = open();
    QStringList texts;
    // The order matters as well as the names: the row number is used as the page number below.
    for (int i = 0; i < d->page_list()->count(); ++i)
        texts << d->page_list()->item(i)->text();
    EXPECT_EQ(texts, (QStringList{"Status", "Window", "System", "Security", "Messaging", "Presence"}));
    // Selecting an entry shows its page and takes the old one out of the keyboard's way.
    d->page_list()->setCurrentRow(settings_dialog::page_security);
    EXPECT_EQ(d->current_page(), settings_dialog::page_security);
    EXPECT_TRUE(d->page(settings_dialog::page_security)->isEnabled());
    // A page that is merely covered could still take the focus by the Tab key; a disabled one
    // cannot.
    EXPECT_FALSE(d->page(settings_dialog::page_status)->isEnabled());
}

// A wrong sign in either direction would show here: the first half checks what is read, then every
// box is turned round and the stored values must turn too.
TEST_F(settings_test, inverted_settings_are_shown_and_written_back_inverted) {
    cfg.tray_only = true;      // shown as "taskbar" unchecked
    cfg.show_offlines = false; // shown as "hide offline" checked
    cfg.upnp = true;           // shown as "disable UPnP" unchecked
    cfg.driver_flags = 5;      // bit 0 set: "keep adapter enabled" unchecked
    auto d = open();
    EXPECT_FALSE(d->taskbar->isChecked());
    EXPECT_TRUE(d->hide_offlines->isChecked());
    EXPECT_FALSE(d->disable_upnp->isChecked());
    EXPECT_FALSE(d->keep_driver->isChecked());
    d->taskbar->setChecked(true);
    d->hide_offlines->setChecked(false);
    d->disable_upnp->setChecked(true);
    d->keep_driver->setChecked(true);
    d->accept();
    EXPECT_FALSE(cfg.tray_only);
    EXPECT_TRUE(cfg.show_offlines);
    EXPECT_FALSE(cfg.upnp);
    // Checking the box clears bits 0 and 2 together: 5 is binary 101, so nothing remains.
    EXPECT_EQ(cfg.driver_flags, 0u);
    EXPECT_EQ(cfg.saves, 1);
    // One call with true: the option was off and is now on.
    EXPECT_EQ(calls.taskbar, std::vector<bool>{true});
    // Offline members shown again: the tree is rebuilt, without relabelling.
    EXPECT_EQ(calls.rebuilds, std::vector<bool>{false});

    cfg.driver_flags = 0x10;
    // A new dialog is needed, because the first one was filled before the flags changed.
    auto again = open();
    again->keep_driver->setChecked(false);
    again->accept();
    EXPECT_EQ(cfg.driver_flags, 0x15u); // bits 0 and 2 set, others kept
}

// OK saves once and refreshes the status in any case. The other calls depend on a changed value,
// so a dialog that was only looked at causes no traffic to the server and no rebuild.
TEST_F(settings_test, ok_without_changes_saves_and_tells_nobody) {
    auto d = open();
    d->accept();
    EXPECT_EQ(cfg.saves, 1);
    EXPECT_EQ(calls.status_refreshes, 1);
    EXPECT_TRUE(calls.taskbar.empty());
    EXPECT_TRUE(calls.rebuilds.empty());
    EXPECT_EQ(calls.chat_taskbar, 0);
    EXPECT_TRUE(calls_named("set_own_bits").empty());
    EXPECT_TRUE(calls_named("req_nickname").empty());
    EXPECT_TRUE(calls_named("set_status_text").empty());
    EXPECT_EQ(cfg.link_changes, 0);
}

TEST_F(settings_test, an_empty_custom_format_is_saved_as_the_default_format) {
    auto d = open();
    // The page must be shown first: pages that are not current are disabled, and click() does
    // nothing on a disabled button. The same holds for the other show_page() calls before a click.
    d->show_page(settings_dialog::page_window);
    d->label_group->button(2)->click();
    d->label_format->clear();
    d->accept();
    EXPECT_EQ(cfg.default_peer_info.label_type, 3);
    // An empty format would leave the rows without a label. The stored one differs from "$ADDR -
    // $NICK" in SetUp, so it counts as a change and the labels are rebuilt.
    EXPECT_EQ(cfg.default_peer_info.label_format, "$NICK ($ADDR)");
    ASSERT_EQ(calls.rebuilds.size(), 1u);
    EXPECT_TRUE(calls.rebuilds[0]);
}

// Four label sources are in play: the default, a peer without an entry (0002), one that follows
// the default (0003) and one with its own label (0004). Just 0002 and 0003 lack a nickname that
// the new default would show.
TEST_F(settings_test, label_changes_ask_for_nicknames_only_for_nickname_labels) {
    // The members exist only in a session, so the engine is put online before they are added.
    eng.set_state(uint32_t(session_state::online));
    eng.add_network("river-lan", 0x0A4D0001, true);
    eng.add_member("river-lan", 0x0A4D0002, 6, true, "alder");
    eng.add_member("river-lan", 0x0A4D0003, 6, true, "birch");
    eng.add_member("river-lan", 0x0A4D0004, 6, true, "cedar");
    peer_info own_label;
    own_label.label_type = 3;
    own_label.text = "my cedar";
    cfg.peer_infos[0x0A4D0004] = own_label;        // labelled by hand: no question
    peer_info follows;
    follows.label_type = 0; // follows the default, no text yet
    cfg.peer_infos[0x0A4D0003] = follows;

    struct row {
        int index;
        std::vector<std::string> queried;
    } rows[] = {
        {0, {}}, // the address label needs no nickname
        {1, {"req_nickname 0a4d0002", "req_nickname 0a4d0003"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.index);
        // The first round leaves another type behind. Starting from 3 again makes the choice a
        // real change in both rounds.
        cfg.default_peer_info.label_type = 3;
        // Adding the members and the round before may have left calls, which must not be counted
        // here.
        eng.calls.clear();
        auto d = open();
        d->show_page(settings_dialog::page_window);
        d->label_group->button(r.index)->click();
        d->accept();
        // Button 0 gives type 1 and button 1 gives type 2.
        EXPECT_EQ(cfg.default_peer_info.label_type, r.index + 1);
        EXPECT_EQ(calls_named("req_nickname"), r.queried);
    }
}

// The custom status is cleared in the configuration and at the server. With no status set there is
// nothing to clear, so nothing is sent.
TEST_F(settings_test, presence_off_clears_a_custom_status_once) {
    struct row {
        std::string status;
        size_t sent;
    } rows[] = {{"at lunch", 1}, {"", 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.status);
        // The round before stored presence as off, and without this line the second round would
        // change nothing.
        cfg.presence = true;
        cfg.status = r.status;
        eng.calls.clear();
        calls.rebuilds.clear();
        auto d = open();
        d->presence->setChecked(false);
        d->accept();
        EXPECT_FALSE(cfg.presence);
        EXPECT_EQ(cfg.status, "");
        EXPECT_EQ(calls_named("set_status_text").size(), r.sent);
        // The presence lines go: a full rebuild.
        EXPECT_EQ(calls.rebuilds, std::vector<bool>{true});
    }
}

TEST_F(settings_test, own_bits_go_to_the_server_only_when_they_change) {
    auto d = open();
    d->im_enable->setChecked(false);
    d->web_status->setChecked(true);
    d->accept();
    EXPECT_EQ(cfg.bits & 0x1000, 0u);
    EXPECT_EQ(cfg.bits & 0x1, 0x1u);
    // Two switches changed, but both are bits of one value and go out in a single call.
    EXPECT_EQ(calls_named("set_own_bits").size(), 1u);
}

TEST_F(settings_test, only_the_chat_taskbar_option_changes_no_tree) {
    // Despite its name this setting belongs to the im_taskbar box. The switch for messaging
    // itself, d->im_enable, is bit 0x1000 of cfg.bits.
    cfg.im_enable = true;
    auto d = open();
    d->im_taskbar->setChecked(false);
    d->accept();
    EXPECT_FALSE(cfg.im_enable);
    EXPECT_EQ(calls.chat_taskbar, 1);
    EXPECT_TRUE(calls.rebuilds.empty());
}

// The starting values are set by hand and every control is then moved to the opposite or to
// another value, so a control that is not stored, or stored in the wrong place, shows up.
TEST_F(settings_test, messaging_and_presence_values_round_trip) {
    cfg.im_blink = true;
    cfg.im_sound = false;
    cfg.no_typing = false;
    cfg.log_chats = false;
    cfg.auto_away = true;
    cfg.auto_away_sec = 300;
    cfg.confirm_exit = true;
    cfg.block_ms_ports = false;
    cfg.default_peer_info.blocked = false;
    cfg.custom_menu_item = "Remote desktop";
    cfg.dbl_click = 4;
    auto d = open();
    // The custom menu item is added to the four fixed entries, so index 4 selects it and the box
    // shows its text.
    EXPECT_EQ(d->dbl_click->count(), 5);
    EXPECT_EQ(d->dbl_click->currentText(), "Remote desktop");
    d->show_page(settings_dialog::page_messaging);
    // Button 1 is the choice without blinking, so cfg.im_blink must end up false.
    d->im_mode->button(1)->click();
    d->im_sound->setChecked(true);
    d->im_no_typing->setChecked(true);
    d->im_log->setChecked(true);
    d->auto_away->setChecked(false);
    d->confirm_exit->setChecked(false);
    d->block_ms->setChecked(true);
    d->block_default->setChecked(true);
    d->dbl_click->setCurrentIndex(2);
    d->accept();
    EXPECT_FALSE(cfg.im_blink);
    EXPECT_TRUE(cfg.im_sound);
    EXPECT_TRUE(cfg.no_typing);
    EXPECT_TRUE(cfg.log_chats);
    EXPECT_FALSE(cfg.auto_away);
    EXPECT_FALSE(cfg.confirm_exit);
    EXPECT_TRUE(cfg.block_ms_ports);
    EXPECT_TRUE(cfg.default_peer_info.blocked);
    EXPECT_EQ(cfg.dbl_click, 2u);

    // Without a custom item the fifth entry is gone. The stored choice is 2 by now, which still
    // exists in the shorter list.
    cfg.custom_menu_item.clear();
    auto plain_list = open();
    EXPECT_EQ(plain_list->dbl_click->count(), 4);
}

// Controls that have no effect at the moment must be disabled, and must come back when their
// switch is turned on.
TEST_F(settings_test, dependent_controls_follow_their_switches) {
    auto d = open();
    d->show_page(settings_dialog::page_window);
    d->label_group->button(0)->click();
    EXPECT_FALSE(d->label_format->isEnabled());
    d->label_group->button(2)->click();
    EXPECT_TRUE(d->label_format->isEnabled());

    d->show_page(settings_dialog::page_messaging);
    // The known state makes the following click turn the box off. click() acts as a user would and
    // emits clicked, which setChecked() does not.
    d->im_enable->setChecked(true);
    d->im_enable->click(); // now off
    // The casts give the list one element type, as the controls are of different classes.
    for (QWidget* w : {static_cast<QWidget*>(d->im_taskbar), static_cast<QWidget*>(d->im_sound),
                       static_cast<QWidget*>(d->im_log), static_cast<QWidget*>(d->im_no_typing),
                       static_cast<QWidget*>(d->im_mode->button(0))})
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    d->im_enable->click();
    EXPECT_TRUE(d->im_sound->isEnabled());

    d->show_page(settings_dialog::page_presence);
    // The peer status and the automatic away box depend on presence alone; the interval button
    // needs both presence and automatic away.
    struct row {
        bool presence, away, peer_status_on, away_on, button_on;
    } rows[] = {
        {false, true, false, false, false},
        {true, false, true, true, false},
        {true, true, true, true, true},
    };
    for (const row& r : rows) {
        // Sets the opposite and then clicks, so the box arrives at the wanted value by a click
        // whatever the last row left. For presence off it is set on and then clicked off.
        d->presence->setChecked(!r.presence);
        d->presence->click();
        d->auto_away->setChecked(!r.away);
        d->auto_away->click();
        EXPECT_EQ(d->status_peer->isEnabled(), r.peer_status_on);
        EXPECT_EQ(d->auto_away->isEnabled(), r.away_on);
        EXPECT_EQ(d->away_button->isEnabled(), r.button_on);
    }
}

TEST_F(settings_test, the_idle_interval_comes_from_its_dialog_into_the_caption_and_the_setting) {
    cfg.auto_away_sec = 300;
    settings_env env;
    // Takes the place of the interval dialog: it checks that the present value is handed in and
    // returns a new one. An empty result would stand for no new value.
    env.idle_interval = [](QWidget*, uint32_t current) -> std::optional<uint32_t> {
        EXPECT_EQ(current, 300u);
        return 45;
    };
    // Built directly and not by open(), because this test brings its own callbacks.
    settings_dialog d(eng, cfg, cfg, env);
    EXPECT_TRUE(d.auto_away->text().contains("300"));
    d.show_page(settings_dialog::page_presence);
    d.away_button->click();
    // The caption changes as soon as the interval is chosen; the setting is looked at after OK.
    EXPECT_TRUE(d.auto_away->text().contains("45 sec"));
    d.accept();
    EXPECT_EQ(cfg.auto_away_sec, 45u);
}

// In service mode the box for automatic updates is shown off and disabled, although the setting is
// on.
TEST_F(settings_test, service_mode_leaves_automatic_updates_alone_and_manages_the_service) {
    cfg.auto_update = true;
    cfg.allow_service = false; // not needed to manage a running service
    auto d = open(true);
    EXPECT_FALSE(d->auto_update->isChecked());
    EXPECT_FALSE(d->auto_update->isEnabled());
    EXPECT_EQ(d->service_button->text(), "Manage Tervane Se&rvice ..");
    EXPECT_TRUE(d->version_text()->text().endsWith(", running as a service"));
    d->show_page(settings_dialog::page_system);
    d->service_button->click();
    EXPECT_EQ(manages, 1);
    EXPECT_TRUE(boxes.asked.empty()); // no question in service mode
    d->accept();
    // The box was unchecked just because it did not apply. Writing it back would turn the user's
    // setting off without being asked.
    EXPECT_TRUE(cfg.auto_update);
}

// The switch is barred without permission, and with it the user still has to agree. A no must
// leave everything as it was, the start-up link included.
TEST_F(settings_test, the_service_switch_asks_first_and_needs_permission) {
    cfg.allow_service = false;
    auto refused = open();
    EXPECT_FALSE(refused->service_button->isEnabled());

    cfg.allow_service = true;
    auto d = open();
    d->show_page(settings_dialog::page_system);
    ASSERT_TRUE(d->service_button->isEnabled());
    // Set but not confirmed with OK, so that the link below can only come from the service switch.
    d->auto_start->setChecked(true);
    boxes.answer = false;
    d->service_button->click();
    EXPECT_EQ(switches, 0);
    // The question was put once, so the switch did not happen because of the answer and not
    // because the click was lost.
    EXPECT_EQ(boxes.asked.size(), 1u);
    EXPECT_FALSE(cfg.link); // declined: nothing changed
    boxes.answer = true;
    d->service_button->click();
    EXPECT_EQ(switches, 1);
    // There was no accept() here: the switch must store the box by itself, since a restart would
    // lose what stands in the open dialog.
    EXPECT_TRUE(cfg.link); // the start-up link follows the box before the restart
}

TEST_F(settings_test, the_autostart_link_follows_the_box) {
    auto d = open();
    d->auto_start->setChecked(true);
    d->accept();
    EXPECT_TRUE(cfg.link);
    auto again = open();
    // The second dialog reads the link back, so the box shows the real state and not a remembered
    // one.
    EXPECT_TRUE(again->auto_start->isChecked());
    again->auto_start->setChecked(false);
    again->accept();
    EXPECT_FALSE(cfg.link);
    // One creation and one removal; a dialog that touched the link without need would give more.
    EXPECT_EQ(cfg.link_changes, 2);
}

// Both numbers count: io_mode 2 means SSL in state 14 but "not connected" in state 2, and a mode
// without a text, such as 3, also falls back to "not connected".
TEST_F(settings_test, the_status_page_names_the_connection) {
    struct row {
        uint32_t state, io_mode;
        QString text;
    } rows[] = {
        {1, 1, "not connected"},  {2, 2, "not connected"},
        {14, 1, "native Tervane protocol"}, {14, 2, "SSL"},
        {14, 4, "SSL through proxy"}, {14, 3, "not connected"},
    };
    for (const row& r : rows)
        EXPECT_EQ(connection_type_text(r.state, r.io_mode), r.text) << r.state << "/" << r.io_mode;
    cfg.program_version = {1, 2, 3, 4};
    auto d = open();
    EXPECT_EQ(d->version_text()->text(), "1.2.3.4");
    // The identity 0x0A4D0001 read byte by byte: 0x0A is 10, 0x4D is 77, then 0 and 1.
    EXPECT_EQ(d->account_text()->text(), "10.77.0.1");
    EXPECT_EQ(d->nickname_text()->text(), "oak");
}

TEST_F(settings_test, nickname_and_master_password_need_the_session_online) {
    // Counts both callbacks together; while offline neither may run.
    int opened = 0;
    settings_env env;
    env.boxes = &boxes;
    // Acts like a dialog closed with OK after it has stored the new name. The true result tells
    // the settings dialog that there is something new to show.
    env.change_nickname = [&](QWidget*) {
        ++opened;
        cfg.nickname = "elm";
        return true;
    };
    env.master_password = [&](QWidget*) {
        ++opened;
        return true;
    };
    settings_dialog d(eng, cfg, cfg, env);
    // The engine is not online yet, so the click must lead to a message and not to the callback.
    d.nick_button->click();
    d.show_page(settings_dialog::page_system);
    d.master_button->click();
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(boxes.informed,
              (QStringList{ui_text(150), ui_text(242)})); // the two "must be online" texts
    eng.set_state(uint32_t(session_state::online));
    // Back to the first page, because the nickname button is disabled while another page is shown.
    d.show_page(settings_dialog::page_status);
    d.nick_button->click();
    EXPECT_EQ(opened, 1);
    // The label follows at once, without OK, as the name has already been stored.
    EXPECT_EQ(d.nickname_text()->text(), "elm");
}

// Makes a public key in the form in which the configuration keeps it. The keys are new in each run
// and the number only marks a failure message, so the tests compare fingerprints with each other
// and not with fixed text.
bytes key_record(uint32_t seed) {
    rsa_public_key pub;
    rsa_private_key priv;
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that gives one back.
    EXPECT_TRUE(rsa_generate(1024, 65537, pub, priv)) << seed;
    // Stays in force until the function returns, so the key below is written within this scope.
    count_form_scope form(true);
    bytes b;
    put_rsa_public(b, pub);
    return b;
}

// The keys go in out of order and one is broken, to show that the list is sorted by address and
// that a bad record keeps its row.
TEST_F(settings_test, the_key_list_shows_fingerprints_own_first_then_by_address) {
    cfg.own_public_key = key_record(1);
    cfg.keys[0x0A4D0009] = key_record(2);
    cfg.keys[0x0A4D0002] = key_record(3);
    cfg.keys[0x0A4D0005] = "\x07garbage";
    auto d = open();
    QTreeWidget* keys = d->key_list();
    ASSERT_EQ(keys->topLevelItemCount(), 4);
    QStringList who;
    for (int i = 0; i < 4; ++i)
        who << keys->topLevelItem(i)->text(0);
    EXPECT_EQ(who, (QStringList{"You", "10.77.0.2", "10.77.0.5", "10.77.0.9"}));
    const QString own = keys->topLevelItem(0)->text(1);
    EXPECT_EQ(own, key_record_fingerprint(cfg.own_public_key));
    // Two hexadecimal digits for each byte.
    EXPECT_EQ(own.size(), 40); // 20 bytes
    EXPECT_NE(keys->topLevelItem(1)->text(1), own);
    EXPECT_TRUE(keys->topLevelItem(2)->text(1).isEmpty()); // a broken record shows no fingerprint

    d->copy_fingerprint(1);
    EXPECT_EQ(QApplication::clipboard()->text(), keys->topLevelItem(1)->text(1));
    // Row 0 is the user's own key, which is not part of the peer-key cache.
    d->remove_key(0); // the own row cannot be removed
    EXPECT_EQ(keys->topLevelItemCount(), 4);
    // Row 1 is 10.77.0.2. It must leave the store as well as the list, or it would be back when
    // the dialog is next opened.
    d->remove_key(1);
    EXPECT_EQ(cfg.keys.count(0x0A4D0002), 0u);
    EXPECT_EQ(keys->topLevelItemCount(), 3);
    // The rows below move up, so a row number is good only until the next removal.
    EXPECT_EQ(keys->topLevelItem(1)->text(0), "10.77.0.5");
}

// The link beside the web status switch speaks the language file, as plain text in its link.
TEST_F(settings_test, the_web_status_link_speaks_the_language_file) {
    // The text holds a tag on purpose. Put into the label as it stands, it would be read as markup
    // and not shown.
    ASSERT_TRUE(fill_text_table("first line\nIDS_WEB_STATUS_HELP = \"Was <b> zeigt\"\n"));
    auto d = open();
    QStringList links;
    // Finds the label by the target of its link, since the visible text is what is being tested.
    for (QLabel* l : d->findChildren<QLabel*>())
        if (l->text().contains("status.html"))
            links << l->text();
    // Put back before the checks, because a failing ASSERT leaves the test at once and later tests
    // would then see the replaced text.
    reset_ui_texts();
    ASSERT_EQ(links.size(), 1);
    // The angle brackets must arrive as &lt; and &gt;, so that the label shows "<b>" as letters
    // inside the link.
    EXPECT_TRUE(links[0].endsWith("\">Was &lt;b&gt; zeigt</a>")) << links[0].toStdString();
}

} // namespace
} // namespace tv
