// The notification queue and the tray's rules without a display: merging, removal, titles, the
// tray menu's model and how clicks are read.
#include "ui/notify_queue.h"
#include "ui/ui_texts.h"

#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <gtest/gtest.h>

#include <map>

namespace tv {
namespace {

// Counts play() calls in place of making a sound, so a test can tell a notice that rang from one
// that merged silently.
struct counting_sound final : sound_sink {
    void play() override { ++plays; }
    int plays = 0;
};

// With the payload left out, n(1, 7) and n(1, 7, "net") share kind and sub and differ only in
// payload, the difference the merge and removal tables turn on.
notice n(uint32_t kind, uint32_t sub, const bytes& payload = {}) { return {kind, sub, payload}; }

// Copies the queue into a vector, so one comparison checks both its content and its order, oldest
// first.
std::vector<notice> items(const notify_queue& q) { return {q.items().begin(), q.items().end()}; }

TEST(notify_queue_test, posts_merge_and_ring_once_per_new_notice) {
    struct row {
        const char* what;
        std::vector<notice> posts;
        bool sound_on;
        std::vector<notice> queued;
        int plays;
    };
    const row rows[] = {
        {"a repeat merges silently", {n(1, 7), n(1, 7)}, true, {n(1, 7)}, 1},
        {"payload tells chats apart", {n(1, 7), n(1, 7, "net")}, true, {n(1, 7), n(1, 7, "net")}, 2},
        {"sub tells system notices apart", {n(2, 1), n(2, 5), n(2, 1)}, true, {n(2, 1), n(2, 5)}, 2},
        {"sound off stays silent", {n(4, 0), n(5, 0)}, false, {n(4, 0), n(5, 0)}, 0},
        {"unknown kinds wait too", {n(9, 3)}, true, {n(9, 3)}, 1},
    };
    // Sink, queue and change counter are made anew for each row, so no count carries over from the
    // row before.
    for (const row& r : rows) {
        counting_sound sound;
        notify_queue q(&sound);
        int changes = 0;
        q.changed = [&] { ++changes; };
        for (const notice& p : r.posts)
            q.post(p, r.sound_on);
        EXPECT_EQ(items(q), r.queued) << r.what;
        EXPECT_EQ(sound.plays, r.plays) << r.what;
        // A change is reported for each notice that joins the queue, not for each post. The third
        // row posts three and queues two, since the second n(2, 1) merges, so two changes are due.
        // With sound off there are still two changes but no plays.
        EXPECT_EQ(changes, int(r.queued.size())) << r.what;
    }
}

TEST(notify_queue_test, removal_by_sub_by_payload_and_by_kind_keeps_the_order) {
    struct row {
        const char* what;
        // A callable, because the rows go through three different calls: remove, remove_payload
        // and remove_kind.
        std::function<bool(notify_queue&)> remove;
        bool removed;
        std::vector<notice> left;
    };
    const row rows[] = {
        {"kind and sub, any payload",
         [](notify_queue& q) { return q.remove(1, 7); },
         true,
         {n(2, 4, "net"), n(1, 8), n(6, 1)}},
        {"kind and payload, any sub",
         [](notify_queue& q) { return q.remove_payload(1, "net"); },
         true,
         {n(1, 7), n(2, 4, "net"), n(1, 8), n(6, 1)}},
        {"payload of another kind stays",
         [](notify_queue& q) { return q.remove_payload(5, "net"); },
         false,
         {n(1, 7), n(1, 7, "net"), n(2, 4, "net"), n(1, 8), n(6, 1)}},
        {"whole kind",
         [](notify_queue& q) { return q.remove_kind(1); },
         true,
         {n(2, 4, "net"), n(6, 1)}},
        {"nothing matches",
         [](notify_queue& q) { return q.remove(6, 2); },
         false,
         {n(1, 7), n(1, 7, "net"), n(2, 4, "net"), n(1, 8), n(6, 1)}},
    };
    for (const row& r : rows) {
        notify_queue q;
        // The five notices differ from one another in kind, sub or payload, so none merges and
        // each row starts from five entries.
        for (const notice& p : {n(1, 7), n(1, 7, "net"), n(2, 4, "net"), n(1, 8), n(6, 1)})
            q.post(p, false);
        // The callback is attached after the queue is filled, so the count covers the removal
        // alone.
        int changes = 0;
        q.changed = [&] { ++changes; };
        EXPECT_EQ(r.remove(q), r.removed) << r.what;
        EXPECT_EQ(items(q), r.left) << r.what;
        // One removal reports one change however many notices it takes: remove_kind(1) drops three
        // of the five and still counts 1. A removal that finds nothing returns false and reports
        // no change.
        EXPECT_EQ(changes, r.removed ? 1 : 0) << r.what;
    }
}

TEST(notify_queue_test, front_comes_out_oldest_first) {
    notify_queue q;
    // Kind 5 goes in before kind 1, so the order of arrival, not the kind number, has to decide
    // which comes out first.
    q.post(n(5, 0), false);
    q.post(n(1, 3), false);
    EXPECT_EQ(q.take_front(), n(5, 0));
    EXPECT_EQ(q.take_front(), n(1, 3));
    // On an empty queue the result tests false, so a caller can drain the queue by looping until
    // then.
    EXPECT_FALSE(q.take_front());
}

TEST(notify_queue_test, titles_name_the_sender_and_the_network) {
    // Knows id 7 alone and gives "?" for the rest, so a title that looked up a wrong id would show
    // it.
    auto label = [](uint32_t id) { return id == 7 ? QString("10.0.0.7 - ann") : QString("?"); };
    struct row {
        notice in;
        QString title;
    };
    // For kind 1 the sub picks the wording: 7 is looked up as the sender, while 0 names no sender
    // and gives the network title. A payload is added in brackets. Kinds 2, 4 and 6 share one
    // title whatever their sub.
    const row rows[] = {
        {n(1, 7), "Message from '10.0.0.7 - ann'"},
        {n(1, 7, "club"), "Message from '10.0.0.7 - ann' (club)"},
        {n(1, 0, "club"), "Network message (club)"},
        {n(2, 5), "System message"},
        {n(4, 0), "System message"},
        {n(6, 1), "System message"},
        {n(5, 0), "New member request"},
    };
    for (const row& r : rows)
        EXPECT_EQ(notice_title(r.in, label), r.title) << r.in.kind << "." << r.in.sub;
}

TEST(notify_queue_test, texts_of_others_stay_one_plain_line) {
    const QString long_nick(10000, QChar('w'));
    struct row {
        const char* what;
        QString in;
        QString line;
        bool rich_tip; // the tooltip must be HTML that shows the text as it stands
    };
    // U+202E reverses the direction of the text after it, so it becomes a space just as the
    // newline and the tab do. The long row keeps 127 characters and adds "..", 129 in all.
    const row rows[] = {
        {"plain stays", "ann", "ann", false},
        {"controls become spaces", QString("a\nb\tc") + QChar(0x202e) + "d", "a b c d", false},
        {"mark-up is kept as text", "<b>x</b>", "<b>x</b>", true},
        {"long is cut", long_nick, QString(127, QChar('w')) + "..", false},
    };
    for (const row& r : rows) {
        EXPECT_EQ(one_line(r.in), r.line) << r.what;
        const QString tip = plain_tooltip(r.in);
        // Qt shows a tooltip that looks like mark-up as rich text, so such a text is escaped and
        // wrapped in a paragraph that keeps its spaces. Other texts pass through as the plain
        // line.
        if (r.rich_tip)
            EXPECT_EQ(tip, "<p style='white-space:pre'>&lt;b&gt;x&lt;/b&gt;</p>") << r.what;
        else
            EXPECT_EQ(tip, r.line) << r.what;
    }
    // A surrogate pair is not split at the cut.
    QString emoji;
    // Each of these characters takes two UTF-16 units, so the string has 200. A cut at 127 units
    // would keep 63 whole pairs (126 units) and the first half of the 64th.
    for (int i = 0; i < 100; ++i)
        emoji += QString::fromUtf8("\xF0\x9F\x98\x80");
    const QString cut = one_line(emoji);
    // Dropping the two dots leaves the last unit kept from the text, which must not be the first
    // half of a pair.
    EXPECT_FALSE(cut.chopped(2).back().isHighSurrogate());
    EXPECT_TRUE(cut.endsWith(".."));
}

// A model as text: "*" default, "-" greyed, "[x]" checked, submenus indented.
std::vector<std::string> shape(const menu_model& m, const std::vector<menu_entry>& items,
                               const std::string& indent = {}) {
    std::vector<std::string> out;
    for (const menu_entry& e : items) {
        // A separator is written as dashes alone and skips the marks below.
        if (e.kind == menu_entry::separator) {
            out.push_back(indent + "---");
            continue;
        }
        std::string s = indent + entry_text(m, e).toStdString();
        // The default is found by comparing ids, and only among commands, so a submenu is not
        // starred even if its id equals default_id.
        if (e.kind == menu_entry::command && e.id == m.default_id)
            s += " *";
        // The marks are appended in a fixed order, star, dash, then [x], and the expected strings
        // have to follow it.
        if (!e.enabled)
            s += " -";
        if (e.checked)
            s += " [x]";
        out.push_back(s);
        // A submenu's items come right after their parent, two spaces deeper. An entry without
        // items adds nothing here.
        for (const std::string& t : shape(m, e.items, indent + "  "))
            out.push_back(t);
    }
    return out;
}

std::vector<std::string> shape(const menu_model& m) { return shape(m, m.items); }

TEST(tray_menu_test, variants_by_mode_presence_state_and_window) {
    struct row {
        const char* what;
        tray_facts f;
        std::vector<std::string> menu;
    };
    // The fact sets build on one another by copying, so a change to app_visible also reaches
    // queued, presence and service, and whatever is copied from those.
    tray_facts app_visible;
    app_visible.state = 14;
    tray_facts app_hidden_offline;
    // The state keeps its default here, which is why this menu offers "Go o&nline" where state 14
    // gives "Go o&ffline".
    app_hidden_offline.window_visible = false;
    tray_facts queued = app_visible;
    queued.queued = true;
    tray_facts presence = app_visible;
    presence.presence = true;
    // The mark is a command id: 32831 is the second of the presence items, so "&Busy" carries the
    // [x].
    presence.presence_mark = 32831;
    tray_facts presence_offline = presence;
    // State 3 still offers to go offline, but greys "Set &Status". The items inside it keep their
    // own enabled flags and the mark.
    presence_offline.state = 3;
    tray_facts service = app_visible;
    service.service_mode = true;
    tray_facts service_admin = service;
    // Service mode turns "E&xit" into a submenu, and the admin flag decides only whether "&Stop
    // Service" in it is greyed.
    service_admin.admin = true;
    const row rows[] = {
        {"application, shown", app_visible, {"&Minimize *", "---", "Go o&ffline", "E&xit"}},
        {"application, hidden, offline",
         app_hidden_offline,
         {"R&estore *", "---", "Go o&nline", "E&xit"}},
        {"news waiting", queued, {"&New message *", "---", "Go o&ffline", "E&xit"}},
        {"presence on",
         presence,
         {"&Minimize *", "---", "Go o&ffline", "Set &Status", "  &Available", "  &Busy [x]",
          "  A&way", "  &Custom ..", "---", "E&xit"}},
        {"presence on, not logged in",
         presence_offline,
         {"&Minimize *", "---", "Go o&ffline", "Set &Status -", "  &Available", "  &Busy [x]",
          "  A&way", "  &Custom ..", "---", "E&xit"}},
        {"service, not an administrator",
         service,
         {"&Minimize *", "---", "Go o&ffline", "E&xit", "  &Hide Window", "  &Stop Service -"}},
        {"service, administrator",
         service_admin,
         {"&Minimize *", "---", "Go o&ffline", "E&xit", "  &Hide Window", "  &Stop Service"}},
    };
    for (const row& r : rows)
        EXPECT_EQ(shape(tray_menu(r.f)), r.menu) << r.what;
}

// The service's tray menu with presence on, in a session state.
tray_facts service_with_presence(uint32_t state) {
    // The admin flag stays at its default, which the rendered menu test relies on when it expects
    // the stop command to be greyed.
    tray_facts f;
    f.service_mode = true;
    f.presence = true;
    f.state = state;
    return f;
}

TEST(tray_menu_test, filled_menu_carries_commands_and_its_default) {
    QMenu menu;
    render_menu(tray_menu(service_with_presence(14)), menu);
    // Asserted rather than expected, because the next lines dereference the default action.
    ASSERT_NE(menu.defaultAction(), nullptr);
    EXPECT_EQ(command_of(menu.defaultAction()), uint32_t(tray_cmd_unfold));
    EXPECT_TRUE(menu.defaultAction()->font().bold());
    std::vector<uint32_t> ids;
    // A std::function, since a lambda needs a name it can capture in order to call itself.
    std::function<void(QMenu*)> walk = [&](QMenu* m) {
        for (QAction* a : m->actions()) {
            // An action that opens a submenu is not recorded itself, only the commands inside it;
            // separators are left out. The ids therefore come in the order the menu shows them.
            if (a->menu())
                walk(a->menu());
            else if (!a->isSeparator())
                ids.push_back(command_of(a));
        }
    };
    walk(&menu);
    // The default command comes first, then going offline, the four presence items and the two in
    // the exit submenu, where hiding (32855) stands before stopping (32854).
    EXPECT_EQ(ids, (std::vector<uint32_t>{32771, 1010, 32830, 32831, 32832, 32833, 32855, 32854}));
}

// The rendered service menu, not logged in, for a user who is no administrator: the greyed
// submenu and item stay greyed on screen, and each submenu has its own title.
TEST(tray_menu_test, rendered_menu_keeps_greyed_submenus_and_items) {
    QMenu menu;
    render_menu(tray_menu(service_with_presence(3)), menu);
    // Keyed by title, so two submenus with the same title would fall into one entry and fail the
    // size check below.
    std::map<QString, QMenu*> subs;
    for (QAction* a : menu.actions())
        if (a->menu())
            subs[a->text()] = a->menu();
    ASSERT_EQ(subs.size(), 2u);
    // These checks have to come before the lookups: operator[] would insert a null pointer for a
    // missing title, and the next lines would dereference it.
    ASSERT_TRUE(subs.count("Set &Status"));
    ASSERT_TRUE(subs.count("E&xit"));
    EXPECT_FALSE(subs["Set &Status"]->isEnabled());
    EXPECT_TRUE(subs["E&xit"]->isEnabled());
    std::map<uint32_t, bool> enabled;
    for (QAction* a : subs["E&xit"]->actions())
        enabled[command_of(a)] = a->isEnabled();
    // Comparing the whole map also fails if the submenu gains a command with another id.
    EXPECT_EQ(enabled, (std::map<uint32_t, bool>{{tray_cmd_hide_window, true},
                                                 {tray_cmd_stop_service, false}}));
    // One mark among the presence items, as a group.
    QAction* first = subs["Set &Status"]->actions().value(0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->actionGroup(), nullptr);
    // In an exclusive group, checking one action unchecks the one checked before, so at most one
    // presence item carries the mark.
    EXPECT_TRUE(first->actionGroup()->isExclusive());
}

TEST(tray_menu_test, clicks_by_tray_protocol) {
    struct row {
        tray_press press;
        bool sni;
        tray_act act;
    };
    // The same single press reads two ways: it raises when sni is false and opens when it is true.
    // Without sni, opening takes a double click. A context press gives no action in either case.
    const row rows[] = {
        {tray_press::trigger, false, tray_act::raise},
        {tray_press::double_click, false, tray_act::open},
        {tray_press::trigger, true, tray_act::open},
        {tray_press::context, false, tray_act::none},
        {tray_press::context, true, tray_act::none},
        {tray_press::middle, false, tray_act::none},
    };
    for (const row& r : rows)
        EXPECT_EQ(tray_action(r.press, r.sni), r.act) << int(r.press) << " " << r.sni;
}

} // namespace
} // namespace tv
