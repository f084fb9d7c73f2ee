// The main window as a person uses it: readable colours, buttons that look disabled when they
// are, every button and menu reachable from the keyboard, a border that resizes, a status line
// that can be read whole, tips that break between words, and menus that open on the tree.
#include "engine/peer.h"
#include "tests/ui/fake_engine.h"
#include "tests/ui/scripted_prompter.h"
#include "ui/chat_window.h"
#include "ui/main_rules.h"
#include "ui/main_window.h"
#include "ui/session_model.h"
#include "ui/text_ids.h"
#include "ui/tree_menus.h"
#include "ui/ui_texts.h"
#include "ui/window_commands.h"
#include "ui/window_look.h"

#include <QAction>
#include <QApplication>
#include <QEnterEvent>
#include <QHelpEvent>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QTreeView>
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <set>

namespace tv {
namespace {

using test::scripted_prompter;

// Runs a real main_window on a fake engine and fake settings, and judges it by what a person would
// see or press. SetUp gives the fakes one network with a member and a waiting request, starts the
// window and empties the recorded engine calls. Tests on the fixture then send Qt events, click or
// emit signals, and read back pixels, widget properties, opened menus or the call list. The colour
// helpers turn sRGB channels into a relative luminance from 0 for black to 1 for white.
double luminance(const QColor& c) {
    auto lin = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

// The lighter colour goes on top, so the order of the arguments makes no difference. White and
// black give (1 + 0.05) / (0 + 0.05) = 21, the largest ratio; a colour with itself gives 1.
double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Text has to reach 4.5 on both fills because a row can be drawn on either; the frame is no text
// and needs only 3.0. The ratio is worked out by contrast above, independently of the program's
// own contrast_ratio.
TEST(window_look, every_tree_text_reads_on_the_tree_and_on_the_selection) {
    const colour_input texts[] = {
        {item_kind::network, true},
        {item_kind::network, false},
        {item_kind::presence},
        {item_kind::pending},
        {item_kind::member, false, true, ps_ghost, false, true},
        {item_kind::member, false, true, ps_ghost, true, true},
        {item_kind::member, false, true, ps_direct, false, true},
        {item_kind::member, false, true, ps_no_network, false, false},
        {item_kind::member, false, false, 0, false, false},
    };
    for (const colour_input& in : texts) {
        const QColor c = colour_for(in);
        EXPECT_GE(contrast(c, tree_background()), 4.5) << c.name().toStdString();
        EXPECT_GE(contrast(c, tree_selection()), 4.5) << c.name().toStdString();
    }
    // The selected row stands out from the rows around it by its frame.
    EXPECT_GE(contrast(tree_selection_frame(), tree_background()), 3.0);
    EXPECT_GE(contrast(tree_selection_frame(), tree_selection()), 3.0);
}

// The fakes are declared before w because the window is built on them: members are destroyed in
// reverse order, so the fakes outlive it even without the reset in TearDown.
struct look_fixture : testing::Test {
    fake_config cfg;
    fake_engine eng{cfg};
    scripted_prompter prompts;
    std::unique_ptr<main_window> w;
    // Addresses are packed with the first octet highest, so 0x0A000002 reads 10.0.0.2.
    static constexpr uint32_t b = 0x0A000002, own = 0x0A000001;

    void SetUp() override {
        // The text table is shared by the whole process, so entries filled in by one test must not
        // reach the next.
        reset_ui_texts();
        cfg.identity = own;
        cfg.nickname = "river";
        cfg.window_state[0] = 1;
        cfg.window_state[1] = 10;
        cfg.window_state[2] = 10;
        cfg.window_state[3] = 220;
        cfg.window_state[4] = 420;
        eng.state = 14;
        eng.add_network("n", own, true, 0xFFFF);
        // The member becomes row 0 under the network and the request row 1; tests reach them by
        // these positions through row().
        eng.add_member("n", b, ps_direct, true, "b");
        eng.add_request("n", 0x0A000009, "late comer");
        w = std::make_unique<main_window>(eng, cfg, cfg, &prompts);
        w->start();
        w->resize(220, 420);
        w->model().rebuild_marked();
        QApplication::processEvents();
        // Drops the calls made while starting, since tests compare the whole list, such as exactly
        // one go_offline.
        eng.calls.clear();
    }
    void TearDown() override {
        w.reset();
        reset_ui_texts();
    }
    QModelIndex row(int r) { return w->model().index(r, 0, w->model().network_index("n")); }
};

// How much a button's picture stands out from the window behind it.
double ink(QToolButton* button) {
    // Adds up, pixel by pixel, how far red, green and blue lie from the background: a pixel 10
    // away in each channel adds 30, a background pixel adds 0. The sum grows with the button's
    // size, so compare a button only with itself.
    const QImage img = button->grab().toImage();
    const QColor bg = skin_colour(0x5f5f5f);
    double sum = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            sum += std::abs(c.red() - bg.red()) + std::abs(c.green() - bg.green()) +
                   std::abs(c.blue() - bg.blue());
        }
    return sum;
}

TEST_F(look_fixture, disabled_buttons_look_disabled) {
    const double enabled = ink(w->networks_button());
    eng.set_state(1);
    ASSERT_FALSE(w->networks_button()->isEnabled());
    // The button fades to its disabled picture; what counts is the picture it comes to.
    auto* networks = static_cast<FadeButton*>(w->networks_button());
    // Steps the fade by hand to its end, so no timer is involved; a grab taken midway would still
    // hold part of the enabled picture.
    while (networks->fading())
        networks->tick();
    const double disabled = ink(w->networks_button());
    EXPECT_LT(disabled, enabled * 0.5) << disabled << " vs " << enabled;
}

// The window's buttons are fading picture buttons: the pointer over one and a press fade to
// their own pictures, and one that does nothing shows the disabled picture.
TEST_F(look_fixture, buttons_fade_to_the_picture_of_their_state) {
    // With the count of 6 tool buttons in the focus test, this shows that every tool button is a
    // FadeButton, which the static_casts in these tests rely on.
    const auto buttons = w->findChildren<FadeButton*>();
    ASSERT_EQ(buttons.size(), 6);
    FadeButton* power = static_cast<FadeButton*>(w->power_button());
    const QImage at_rest = power->grab().toImage();
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(power, &enter);
    EXPECT_EQ(power->state(), fade_state::hover);
    EXPECT_TRUE(power->fading());
    while (power->fading())
        power->tick();
    EXPECT_NE(power->grab().toImage(), at_rest) << "the pointer over it shows";
    QTest::mousePress(power, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(power->state(), fade_state::pushed);
    EXPECT_EQ(power->length(), 7);
    // Let go outside: no click, the session stays as it is.
    QTest::mouseRelease(power, Qt::LeftButton, {}, QPoint(-5, -5));
    // The state is read without a tick in between: it names the picture the button is heading for,
    // even before the fade has run.
    eng.set_state(1);
    EXPECT_EQ(static_cast<FadeButton*>(w->networks_button())->state(), fade_state::disabled);
}

// The set finds shared keys, as insert reports false for a text already in it. A shortcut that
// prints as Ctrl+N needs a tip ending in (Ctrl+N), so the tip cannot drift from the key.
TEST_F(look_fixture, every_button_takes_focus_and_has_its_own_key) {
    std::set<QString> keys;
    int buttons = 0;
    for (QToolButton* t : w->findChildren<QToolButton*>()) {
        ++buttons;
        EXPECT_TRUE(t->focusPolicy() & Qt::TabFocus) << t->toolTip().toStdString();
        const QString key = t->shortcut().toString();
        EXPECT_FALSE(key.isEmpty()) << t->toolTip().toStdString();
        EXPECT_TRUE(t->toolTip().endsWith("(" + key + ")")) << t->toolTip().toStdString();
        EXPECT_TRUE(keys.insert(key).second) << "twice: " << key.toStdString();
    }
    EXPECT_EQ(buttons, 6);
}

TEST_F(look_fixture, the_border_and_its_corners_belong_to_the_window) {
    const int W = w->width(), H = w->height();
    struct probe {
        QPoint at;
        Qt::Edges edges;
    };
    const probe probes[] = {
        {{0, 0}, Qt::LeftEdge | Qt::TopEdge},
        {{W - 1, H - 1}, Qt::RightEdge | Qt::BottomEdge},
        {{W - 5, H - 5}, Qt::RightEdge | Qt::BottomEdge},
        {{W - 1, 0}, Qt::RightEdge | Qt::TopEdge},
        {{3, H - 3}, Qt::LeftEdge | Qt::BottomEdge},
        {{W / 2, H - 4}, Qt::BottomEdge},
        {{W - 4, H / 2}, Qt::RightEdge},
        {{W / 2, H / 2}, {}},
    };
    for (const probe& p : probes) {
        EXPECT_EQ(w->resize_edges(p.at), p.edges) << p.at.x() << "," << p.at.y();
        // No control covers the border: a press there reaches the window.
        if (p.edges) {
            EXPECT_EQ(w->childAt(p.at), nullptr) << p.at.x() << "," << p.at.y();
        }
    }
    // A band of a few pixels, not a hairline.
    for (int d = 0; d < 5; ++d) {
        // In a window of 220 by 420 this walks from (219, 419) to (215, 415), so the corner must
        // stay clear for five pixels inwards.
        EXPECT_EQ(w->childAt(W - 1 - d, H - 1 - d), nullptr) << d;
        EXPECT_TRUE(w->resize_edges({W - 1 - d, H - 1 - d}) & Qt::BottomEdge) << d;
    }
}

// The tip the window shows at the middle of its status line ("" for none).
QString status_tip(main_window& w) {
    QToolTip::hideText();
    // The label's geometry is in its parent's coordinates, which fit the window only while the
    // label is its direct child.
    const QPoint at = w.status_label()->geometry().center();
    QHelpEvent tip(QEvent::ToolTip, at, w.mapToGlobal(at));
    QApplication::sendEvent(&w, &tip);
    const QString text = QToolTip::isVisible() ? QToolTip::text() : QString();
    QToolTip::hideText();
    return text;
}

TEST_F(look_fixture, a_long_status_line_is_cut_and_shown_whole_as_a_tip) {
    struct row {
        const char* why;
        std::string nickname, status;
        QString whole; // "" when the line shows whole and has no tip
    };
    const row rows[] = {
        {"a custom status longer than the line keeps", "river", "out until the 14th, ask dana",
         "river -- out until the 14th, ask dana"},
        {"a nickname wider than the window", std::string(60, 'n'), "",
         QString(60, QLatin1Char('n'))},
        {"a short line", "river", "%busy", ""},
    };
    for (const row& r : rows) {
        cfg.nickname = r.nickname;
        cfg.status = r.status;
        w->on_state_changed();
        QLabel* status = w->status_label();
        EXPECT_LE(QFontMetrics(status->font()).horizontalAdvance(status->text()), status->width())
            << r.why;
        // The accessible name holds the full text even when the label is cut, so finding the two
        // equal proves that nothing was cut.
        if (r.whole.isEmpty()) {
            EXPECT_EQ(status->text(), status->accessibleName()) << r.why; // shown whole
            continue;
        }
        EXPECT_EQ(status_tip(*w), r.whole) << r.why;
        EXPECT_NE(status->text(), r.whole) << r.why;
        EXPECT_EQ(status->accessibleName(), r.whole) << r.why;
    }
}

TEST_F(look_fixture, the_waiting_members_tip_breaks_beside_the_name_never_inside) {
    const QModelIndex pending = row(1);
    ASSERT_EQ(SessionModel::kind_of(pending), item_kind::pending);
    const QString tip = pending.data(Qt::ToolTipRole).toString();
    // U+00A0 forbids a line break, so the address, hyphen and name stay together; the plain space
    // before the bracket is where the tip may wrap. The request's 0x0A000009 reads 10.0.0.9.
    const QString nb(QChar(0x00A0));
    EXPECT_TRUE(
        tip.contains("10.0.0.9" + nb + "-" + nb + "late" + nb + "comer (awaiting approval)"))
        << tip.toStdString();
}

// Opens a menu the way `open` does and returns what it showed (the popup is closed at once).
struct shown_menu {
    bool opened = false;
    std::vector<std::pair<QString, bool>> items; // text, enabled
    QString default_item;
};
// A menu may hold its caller in an event loop of its own, so the timer is set before open runs: it
// fires inside that loop, reads the menu and closes it, which lets open return. If no popup came,
// it fires in processEvents and opened stays false. It has to run before the return, as it writes
// to a local.
shown_menu catch_menu(const std::function<void()>& open) {
    shown_menu out;
    QTimer::singleShot(0, [&out] {
        auto* m = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!m)
            return;
        out.opened = true;
        for (QAction* a : m->actions())
            if (!a->isSeparator())
                out.items.push_back({a->text(), a->isEnabled()});
        if (m->defaultAction())
            out.default_item = m->defaultAction()->text();
        m->close();
    });
    open();
    QApplication::processEvents();
    return out;
}

// A missing text gives false whatever enabled is, so asking for a disabled item also proves that
// it is listed. If a text occurs twice, the first one decides.
bool has_item(const shown_menu& m, const QString& text, bool enabled) {
    for (const auto& [t, e] : m.items)
        if (t == text)
            return e == enabled;
    return false;
}

TEST_F(look_fixture, right_click_opens_the_items_menu_and_beside_them_nothing) {
    QTreeView* tree = w->tree();
    const QModelIndex member = row(0);
    const shown_menu m = catch_menu(
        [&] { emit tree->customContextMenuRequested(tree->visualRect(member).center()); });
    ASSERT_TRUE(m.opened);
    EXPECT_EQ(m.default_item, "&Ping");
    EXPECT_TRUE(has_item(m, "&Evict", true));
    EXPECT_TRUE(has_item(m, "Copy &address", true));

    // This point is just above the viewport's bottom edge. The assert makes sure that no row
    // reaches down there, or the click would hit that row.
    const QPoint below(5, tree->viewport()->height() - 2);
    ASSERT_FALSE(tree->indexAt(below).isValid());
    EXPECT_FALSE(catch_menu([&] { emit tree->customContextMenuRequested(below); }).opened);

    // The menu key on the selected row opens the same menu.
    tree->setCurrentIndex(member);
    const shown_menu k = catch_menu([&] {
        QKeyEvent key(QEvent::KeyPress, Qt::Key_Menu, Qt::NoModifier);
        QApplication::sendEvent(tree, &key);
    });
    EXPECT_TRUE(k.opened);
    EXPECT_EQ(k.default_item, "&Ping");
}

// Tab visits the window's controls as they stand on the screen (row by row, left to right), and
// Enter presses a focused button as Space does.
TEST_F(look_fixture, tab_follows_the_screen_and_enter_presses_a_button) {
    cfg.presence = true;
    w->on_state_changed();
    QApplication::processEvents();
    std::vector<QWidget*> stops;
    // Only direct children count, because their positions share one coordinate system and can be
    // sorted. Hidden and disabled ones are left out, as Tab passes over them.
    for (QWidget* c : w->findChildren<QWidget*>())
        if (c->isVisible() && (c->focusPolicy() & Qt::TabFocus) && c->isEnabled() &&
            c->parentWidget() == w.get())
            stops.push_back(c);
    ASSERT_GE(stops.size(), 7u);
    std::vector<QWidget*> by_screen = stops;
    // Tops are compared exactly: a control at left 90, top 10 comes before one at left 0, top 11,
    // so controls of one row must share their top.
    std::sort(by_screen.begin(), by_screen.end(), [&](QWidget* a, QWidget* c) {
        const QRect ra = a->geometry(), rc = c->geometry();
        return ra.top() != rc.top() ? ra.top() < rc.top() : ra.left() < rc.left();
    });
    std::vector<QWidget*> by_tab;
    QWidget* at = by_screen.front();
    // The focus chain is a ring that also holds widgets that are no stops, and the inner loop
    // steps over those. It cannot run forever: the current widget is itself a stop, so a full turn
    // ends there at the latest.
    for (size_t i = 0; i < stops.size(); ++i) {
        by_tab.push_back(at);
        do
            at = at->nextInFocusChain();
        while (std::find(stops.begin(), stops.end(), at) == stops.end());
    }
    auto names = [](const std::vector<QWidget*>& v) {
        std::string out;
        for (QWidget* x : v)
            out += (x->toolTip().isEmpty() ? x->metaObject()->className() : x->toolTip()
                                                                                 .toStdString()) +
                   std::string(" | ");
        return out;
    };
    EXPECT_EQ(names(by_tab), names(by_screen));

    // Key_Return is the main key and Key_Enter the one on the keypad, which Qt marks with
    // KeypadModifier.
    for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
        eng.calls.clear();
        QKeyEvent enter(QEvent::KeyPress, key, key == Qt::Key_Enter ? Qt::KeypadModifier
                                                                    : Qt::NoModifier);
        QApplication::sendEvent(w->power_button(), &enter);
        EXPECT_EQ(eng.calls, std::vector<std::string>{"go_offline"}) << key;
        // Back to the state SetUp chose, so the second key also meets a window that can go
        // offline.
        eng.state = 14;
        w->on_state_changed();
    }
}

// The selected row's text reads on its fill with the program's colours, whether the window is
// the active one or not.
TEST_F(look_fixture, the_selected_rows_text_reads_on_its_fill) {
    // The application's palette outlives this test, so it is kept here and put back before the
    // result is checked.
    const QPalette before = QApplication::palette();
    QApplication::setPalette(readable_palette(QApplication::style()->standardPalette()));
    QTreeView* tree = w->tree();
    tree->setCurrentIndex(row(0));
    QApplication::processEvents();
    const QImage img = tree->viewport()->grab().toImage();
    const QRect r = tree->visualRect(row(0)).adjusted(2, 2, -2, -2);
    int readable = 0;
    // The fill against itself gives 1 and is not counted. Soft letter edges may fall short of 4.5
    // too, so a modest number of pixels is asked for, not a share of the row.
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            readable += contrast_ratio(img.pixelColor(x, y), tree_selection()) >= 4.5 ? 1 : 0;
    QApplication::setPalette(before);
    // The letters of the row's text, not a pixel or two of the frame.
    EXPECT_GT(readable, 40) << "of " << r.width() * r.height();
}

TEST_F(look_fixture, enter_and_double_click_run_the_default) {
    QTreeView* tree = w->tree();
    const QModelIndex net = w->model().network_index("n");
    emit tree->doubleClicked(net);
    EXPECT_EQ(eng.calls, std::vector<std::string>{"send_netop n 2"});
    std::vector<QStringList> started;
    // Takes the place of starting a real program and keeps the argument lists. It refers to a
    // local, so it must not be called once the test body has ended.
    w->commands().start_program = [&](const QStringList& argv) {
        started.push_back(argv);
        return true;
    };
    tree->setCurrentIndex(row(0));
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(tree, &enter);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].back(), "10.0.0.2");
}

TEST_F(look_fixture, button_menus_take_their_texts_from_the_table_and_grey_missing_dialogs) {
    // Only these two entries are replaced; the other items keep their built-in texts, so both
    // kinds are expected side by side.
    ASSERT_TRUE(fill_text_table("\nIDM_NETWORKS.ID_CONFIG_JOIN = \"[join]\"\n"
                                "IDM_SYS_MENU.ID_PREFS = \"[prefs]\"\n"));
    shown_menu m = catch_menu([&] { w->networks_button()->click(); });
    ASSERT_TRUE(m.opened);
    EXPECT_TRUE(has_item(m, "&Create a new network ..", false));
    EXPECT_TRUE(has_item(m, "[join]", false));
    shown_menu sys = catch_menu([&] { w->system_button()->click(); });
    EXPECT_TRUE(has_item(sys, "[prefs]", false));
    EXPECT_TRUE(has_item(sys, "Check for &updates", false));

    // Once a dialog is there, its item works.
    int joins = 0;
    QObject::connect(w.get(), &main_window::join_network_requested, [&] { ++joins; });
    // An empty slot is enough: the item is enabled once its signal has a receiver, whatever that
    // receiver does.
    QObject::connect(w.get(), &main_window::preferences_requested, [] {});
    m = catch_menu([&] { w->networks_button()->click(); });
    EXPECT_TRUE(has_item(m, "[join]", true));
    EXPECT_TRUE(has_item(m, "&Create a new network ..", false));
    sys = catch_menu([&] { w->system_button()->click(); });
    EXPECT_TRUE(has_item(sys, "[prefs]", true));

    // The network menu's Details follows its signal the same way.
    QTreeView* tree = w->tree();
    const QModelIndex net = w->model().network_index("n");
    auto details = [&] {
        return catch_menu(
            [&] { emit tree->customContextMenuRequested(tree->visualRect(net).center()); });
    };
    EXPECT_TRUE(has_item(details(), "&Details ..", false));
    QObject::connect(w.get(), &main_window::network_details_requested, [](const QString&) {});
    EXPECT_TRUE(has_item(details(), "&Details ..", true));
}

} // namespace
} // namespace tv
