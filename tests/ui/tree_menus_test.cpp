// The tree's context menus as models (tables of rights, states and settings), their rendering,
// and the commands they run against the scripted engine.
#include "engine/peer.h"
#include "tests/ui/fake_engine.h"
#include "tests/ui/scripted_prompter.h"
#include "ui/main_window.h"
#include "ui/session_model.h"
#include "ui/text_ids.h"
#include "ui/tree_menus.h"
#include "ui/ui_texts.h"
#include "ui/window_commands.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSignalSpy>
#include <QTimer>
#include <QTreeView>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

namespace tv {
namespace {

using namespace ids;

// A menu written out: items in order, "|" for a separator, "*" before the default, "~" before a
// greyed item, "+" before a checked one, a submenu as "Name(...)".
const std::map<uint32_t, std::string>& short_names() {
    // Both chat items share the name "chat" because they never stand in the same menu. Lookups go
    // through at(), so a menu item whose id has no entry here throws and fails the test instead of
    // being written out blank.
    static const std::map<uint32_t, std::string> names = {{ID_ONLINE, "online"},
                                                          {ID_OFFLINE, "offline"},
                                                          {ID_CHAT_NET, "chat"},
                                                          {ID_DETAILS, "details"},
                                                          {ID_CHANGE_PASS, "password"},
                                                          {ID_LEAVE, "leave"},
                                                          {ID_DESTROY, "delete"},
                                                          {ID_CHAT2, "chat"},
                                                          {ID_PING, "ping"},
                                                          {ID_BROWSE, "browse"},
                                                          {cmd_custom_item, "own"},
                                                          {ID_COPY_IP, "copy"},
                                                          {ID_NODE_BLOCK, "block"},
                                                          {ID_PURGE, "purge"},
                                                          {ID_DEFAULT, "default"},
                                                          {ID_ADDRESS, "address"},
                                                          {ID_NICKNAME, "nick"},
                                                          {ID_CUSTOM, "custom"},
                                                          {ID_NODE_EVICT, "evict"},
                                                          {ID_NODE_BAN, "ban"},
                                                          {ID_APPROVE, "approve"},
                                                          {ID_REJECT, "reject"},
                                                          {ID_REJECT_AND_BAN, "reject+ban"},
                                                          {IDS_M_SET_LABEL, "Label"}};
    return names;
}

// Builds the text entry by entry and calls itself for a submenu with the same default_id, so a
// default inside a submenu would be starred too. The marks come in the fixed order "*", "~", "+",
// and an expected string must follow it: a greyed default ping reads "*~ping".
std::string describe(const std::vector<menu_entry>& items, uint32_t default_id) {
    std::string out;
    for (const menu_entry& e : items) {
        // The space goes before every entry but the first, so the result has no blank at either
        // end, in a submenu's brackets as well.
        if (!out.empty())
            out += " ";
        // A separator is written before its id is looked at, so it needs no entry in
        // short_names().
        if (e.kind == menu_entry::separator) {
            out += "|";
            continue;
        }
        // Only the name and the items of a submenu are written; its own enabled and checked state
        // does not show in the text.
        if (e.kind == menu_entry::submenu) {
            out += short_names().at(e.id) + "(" + describe(e.items, default_id) + ")";
            continue;
        }
        if (e.id == default_id)
            out += "*";
        if (!e.enabled)
            out += "~";
        if (e.checked)
            out += "+";
        out += short_names().at(e.id);
    }
    return out;
}

// The request menu's expected strings hold no star, so its default_id must match none of its
// items.
std::string describe(const menu_model& m) { return describe(m.items, m.default_id); }

// The inputs are filled by position: rights, network flags, online, logged in, account flags,
// unread chat, then two switches that only the "no details dialog yet" row turns off. A field put
// in the middle of network_menu_input would shift the values of every row.
TEST(tree_menus, network_menu_follows_rights_state_and_chat) {
    // Rights are bits that the rows combine: leave | online | pass is 0xE, and the row with 0x10
    // adds a detail right that has no name here. With 0x8 as the only detail right the menu offers
    // "password", greyed unless the network flags hold 0x20; with 0x10 beside it, it offers
    // "details".
    const uint32_t all = 0xFFFF, leave = 0x2, online = 0x4, pass = 0x8;
    struct row {
        const char* why;
        network_menu_input in;
        // A plain pointer is enough here, since describe() returns a std::string and the
        // comparison is therefore by content.
        const char* want;
    };
    const row rows[] = {
        {"owner online",
         {all, 0, true, true, 0x1000, false, true, true},
         "*offline chat | details | leave delete"},
        {"owner offline",
         {all, 0, false, true, 0x1000, false, true, true},
         "*online chat | details | leave delete"},
        {"plain member: online greyed without right 4, no details, no delete",
         {leave, 0, true, true, 0x1000, false, true, true},
         "*~offline chat | leave"},
        {"member who may go online",
         {leave | online, 0, false, true, 0, false, true, true},
         "*online chat | leave"},
        {"only the password right, network needs a password",
         {leave | online | pass, 0x20, true, true, 0, false, true, true},
         "*offline chat | password | leave"},
        {"only the password right, no password needed",
         {leave | online | pass, 0, true, true, 0, false, true, true},
         "*offline chat | ~password | leave"},
        {"another detail right beside the password right shows details only",
         {leave | pass | 0x10, 0x20, true, true, 0, false, true, true},
         "*~offline chat | details | leave"},
        {"not logged in: both power items, all greyed",
         {all, 0, true, false, 0, false, true, true},
         "~online ~offline ~chat | ~details | ~leave ~delete"},
        {"unread chat: chat is the default, enabled even offline",
         {all, 0, true, false, 0, true, true, true},
         "~online ~offline *chat | ~details | ~leave ~delete"},
        {"unread chat while logged in",
         {all, 0, true, true, 0, true, true, true},
         "offline *chat | details | leave delete"},
        {"no networks flag greys Leave",
         {all, 0, true, true, 0x2000000, false, true, true},
         "*offline chat | details | ~leave delete"},
        {"no details dialog yet",
         {all, 0, true, true, 0, false, false, false},
         "*offline chat | ~details | leave delete"},
        {"no rights at all", {0, 0, false, true, 0, false, true, true}, "*~online chat"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all the rows that differ,
    // each with its reason.
    for (const row& r : rows)
        EXPECT_EQ(describe(network_menu(r.in)), r.want) << r.why;
}

// The baseline that the rows change one field at a time. Chat needs 0x1000 both in the peer's caps
// and in the engine's flags, and dbl_click 1 makes ping the default item. Fields not set here keep
// the defaults of peer_menu_input.
peer_menu_input member(uint32_t perm, uint32_t state) {
    peer_menu_input in;
    in.perm = perm;
    in.state = state;
    in.caps = 0x1000;
    in.engine_flags = 0x1000;
    in.dbl_click = 1;
    return in;
}

TEST(tree_menus, member_menu_follows_rights_state_and_settings) {
    // The label submenu as it looks with the baseline's label_type, where "default" is checked.
    // Rows that set another label_type write the submenu out themselves.
    const char* label = "Label(+default address nick custom)";
    struct row {
        const char* why;
        peer_menu_input in;
        std::string want;
    };
    std::vector<row> rows;
    rows.push_back({"direct member, no rights", member(0, ps_direct),
                    std::string("chat *ping browse | copy block | ") + label});
    // 0x60 is 0x20 and 0x40 together. The "evict only" row has 0x20 alone and loses "ban", so each
    // bit brings its own item, and without either the whole group goes, separator included.
    rows.push_back({"administrator: evict and ban", member(0x60, ps_direct),
                    std::string("chat *ping browse | copy block | ") + label + " | evict ban"});
    // Being the owner greys evict and ban but leaves them in the menu, unlike a missing right,
    // which removes them.
    auto owner = member(0x60, ps_direct);
    owner.is_owner = true;
    rows.push_back({"the owner cannot be evicted", owner,
                    std::string("chat *ping browse | copy block | ") + label + " | ~evict ~ban"});
    rows.push_back({"evict only", member(0x20, ps_direct),
                    std::string("chat *ping browse | copy block | ") + label + " | evict"});
    // The star stays on ping although ping is greyed: the default follows the dbl_click setting
    // and not whether the item can be used.
    rows.push_back({"no tunnel: ping, browse, chat greyed", member(0, ps_refused),
                    std::string("~chat *~ping ~browse | copy block | ") + label});
    // An open chat window keeps the chat item enabled without a tunnel; ping and browse stay
    // greyed.
    auto open = member(0, ps_refused);
    open.chat_open = true;
    rows.push_back({"no tunnel, chat window open", open,
                    std::string("chat *~ping ~browse | copy block | ") + label});
    // This and the next row tell the two chat conditions apart: a peer without the capability
    // greys the item, while an account without the flag has no chat item at all.
    auto nocap = member(0, ps_direct);
    nocap.caps = 0;
    rows.push_back(
        {"peer without chat", nocap, std::string("~chat *ping browse | copy block | ") + label});
    auto nochat = member(0, ps_direct);
    nochat.engine_flags = 0;
    rows.push_back(
        {"chat off for the account", nochat, std::string("*ping browse | copy block | ") + label});
    // Blocking greys ping and browse and checks "block", but chat stays enabled.
    auto blocked = member(0, ps_direct);
    blocked.blocked = true;
    rows.push_back(
        {"blocked", blocked, std::string("chat *~ping ~browse | copy +block | ") + label});
    auto ghost = member(0, ps_ghost);
    rows.push_back(
        {"ghost: purge", ghost, std::string("chat *ping browse | copy block purge | ") + label});
    // Three settings at once: dbl_click 4 makes the own command the default, block_ms_ports takes
    // browse out of the menu, and label_type 3 moves the check mark to "custom".
    auto own = member(0, ps_direct);
    own.custom_item = own.custom_command = true;
    own.custom_text = "Remote desktop";
    own.dbl_click = 4;
    own.block_ms_ports = true;
    own.label_type = 3;
    rows.push_back({"own command is the default; no browse with blocked ports", own,
                    "chat ping *own | copy block | Label(default address nick +custom)"});
    // Without a command the own item is greyed and also loses the star, so this menu has no
    // default. That differs from ping, which keeps its star when greyed.
    auto own_empty = own;
    own_empty.custom_command = false;
    rows.push_back({"own item without a command is greyed", own_empty,
                    "chat ping ~own | copy block | Label(default address nick +custom)"});
    // Unread chat takes the default away from ping, although dbl_click is still 1.
    auto unread = member(0, ps_direct);
    unread.unread = true;
    unread.label_type = 2;
    rows.push_back({"unread chat is the default", unread,
                    "*chat ping browse | copy block | Label(default address +nick custom)"});
    // A missing ping program greys ping in the same way as a missing tunnel does, but leaves
    // browse alone.
    auto no_term = member(0, ps_direct);
    no_term.ping_program = false;
    no_term.dbl_click = 3;
    rows.push_back({"no terminal for ping; browse default", no_term,
                    std::string("chat ~ping *browse | copy block | ") + label});
    for (const row& r : rows)
        EXPECT_EQ(describe(peer_menu(r.in)), r.want) << r.why;
}

// 0x200 enables approve and reject, which are greyed without it but still listed. 0x40 decides
// whether the ban item exists at all, so 0x240 gives the full menu and 0 leaves two greyed items
// with no separator. Being logged out greys whatever is listed.
TEST(tree_menus, request_menu_follows_rights_and_login) {
    struct row {
        request_menu_input in;
        const char* want;
    };
    const row rows[] = {
        {{0x240, true}, "approve reject | reject+ban"},
        {{0x200, true}, "approve reject"},
        {{0x040, true}, "~approve ~reject | reject+ban"},
        {{0x240, false}, "~approve ~reject | ~reject+ban"},
        {{0, true}, "~approve ~reject"},
    };
    for (const row& r : rows)
        EXPECT_EQ(describe(request_menu(r.in)), r.want) << r.in.perm << " " << r.in.logged_in;
}

// The result is a command id, or 0 when the double-click must do nothing. The configured action
// gives 0 when it cannot run, for example browse with blocked ports; no other action takes its
// place.
TEST(tree_menus, double_click_runs_the_configured_action) {
    struct row {
        const char* why;
        peer_menu_input in;
        uint32_t want;
    };
    // The change runs last, on a direct member for whom chat is allowed, so it can override the
    // baseline and the dbl_click value as well.
    auto with = [](uint32_t dbl, auto&& change) {
        peer_menu_input in = member(0, ps_direct);
        in.dbl_click = dbl;
        change(in);
        return in;
    };
    auto same = [](peer_menu_input&) {};
    const row rows[] = {
        {"ping", with(1, same), ID_PING},
        {"chat", with(2, same), ID_CHAT2},
        {"browse", with(3, same), ID_BROWSE},
        {"own command", with(4, [](peer_menu_input& i) { i.custom_command = true; }),
         cmd_custom_item},
        {"own command missing", with(4, same), 0},
        {"nothing configured", with(7, same), 0},
        {"unread chat wins", with(1, [](peer_menu_input& i) { i.unread = true; }), ID_CHAT2},
        {"unread chat, but chat is off",
         with(1,
              [](peer_menu_input& i) {
                  // Unread chat wins only while the account has chat. With the flag gone the
                  // configured action counts again, here ping.
                  i.unread = true;
                  i.engine_flags = 0;
              }),
         ID_PING},
        {"chat with a peer that cannot chat", with(2, [](peer_menu_input& i) { i.caps = 0; }), 0},
        {"... unless its window is open",
         with(2,
              [](peer_menu_input& i) {
                  // The same peer as in the row before, which gives 0: the open window alone makes
                  // chat available again.
                  i.caps = 0;
                  i.chat_open = true;
              }),
         ID_CHAT2},
        {"browse with the ports blocked",
         with(3, [](peer_menu_input& i) { i.block_ms_ports = true; }), 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(peer_double_click(r.in), r.want) << r.why;
}

// Checks on real QActions what describe() checks on the model. One input covers several marks:
// chat is the default and stays enabled through its open window, evict is greyed for the owner,
// ping is greyed, block is checked, and label_type 1 marks "address".
TEST(tree_menus, rendered_menu_has_bold_default_grey_and_marked_items) {
    // The text table is shared by the whole process, so a language loaded by another test would
    // change the titles compared below.
    reset_ui_texts();
    peer_menu_input in = member(0x60, ps_refused);
    in.is_owner = true;
    in.blocked = true;
    in.label_type = 1;
    in.dbl_click = 2;
    in.chat_open = true;
    QMenu menu;
    render_menu(peer_menu(in), menu);
    // An ASSERT, because the next lines dereference the pointer.
    ASSERT_NE(menu.defaultAction(), nullptr);
    EXPECT_EQ(command_of(menu.defaultAction()), ID_CHAT2);
    EXPECT_EQ(menu.defaultAction()->text(), "&Chat");
    // Maps each plain item to its command. Separators carry no command, and the submenu is kept
    // apart because its action stands for a menu.
    std::map<uint32_t, QAction*> by_id;
    QMenu* label = nullptr;
    for (QAction* a : menu.actions()) {
        if (a->menu())
            label = a->menu();
        else if (!a->isSeparator())
            by_id[command_of(a)] = a;
    }
    EXPECT_FALSE(by_id.at(ID_NODE_EVICT)->isEnabled());
    EXPECT_FALSE(by_id.at(ID_PING)->isEnabled());
    EXPECT_TRUE(by_id.at(ID_NODE_BLOCK)->isChecked());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->title(), "Set &Label");
    // Counting the marks as well as checking the id makes sure that the marked item is there and
    // is the only one.
    int marked = 0;
    for (QAction* a : label->actions())
        if (a->isChecked()) {
            ++marked;
            EXPECT_EQ(command_of(a), ID_ADDRESS);
        }
    EXPECT_EQ(marked, 1);
}

// ---- the commands -----------------------------------------------------------------------------

using test::scripted_prompter;

// Runs window_commands against a scripted engine, with one network "n" holding one member and one
// join request. The members refer to each other, so their order matters: the engine takes cfg, the
// model takes both, and the commands take all of them. Programs, links and copied texts go into
// lists instead of to the desktop.
struct commands_fixture : testing::Test {
    fake_config cfg;
    fake_engine eng{cfg};
    scripted_prompter prompts;
    SessionModel model{eng, cfg, cfg};
    window_commands cmd{eng, cfg, cfg, prompts, model};
    std::vector<QStringList> started;
    std::vector<QString> opened, copied;
    static constexpr uint32_t b = 0x0A000002, owner = 0x0A000001;

    void SetUp() override {
        reset_ui_texts();
        cfg.identity = owner;
        eng.state = 14;
        // The engine keeps a plain pointer to the model, which TearDown has to take back.
        eng.set_ses_cb(&model);
        eng.add_network("n", owner, true, 0xFFFF);
        eng.add_member("n", b, ps_direct, true, "b");
        eng.add_request("n", 0x0A000009, "late");
        // Returning true reports a successful start. Tests of the failure path put in their own
        // functions that return false.
        cmd.start_program = [this](const QStringList& argv) {
            started.push_back(argv);
            return true;
        };
        cmd.open_url = [this](const QString& u) {
            opened.push_back(u);
            return true;
        };
        cmd.copy_text = [this](const QString& t) { copied.push_back(t); };
        // Cleared last, so that a test sees only the calls and saves that its own commands cause.
        eng.calls.clear();
        cfg.saves = 0;
    }
    // The model is declared after the engine and so is destroyed first; without this the engine
    // would be left with a pointer to a dead object.
    void TearDown() override { eng.set_ses_cb(nullptr); }
};

// The whole list of calls is compared, so an extra operation fails as well as a missing one. Only
// deletion is tried with a refused question, which must send nothing.
TEST_F(commands_fixture, network_commands_send_their_operations) {
    struct row {
        uint32_t cmd;
        bool answer;
        std::vector<std::string> calls;
    };
    const row rows[] = {
        {ID_ONLINE, true, {"send_netop n 1"}},
        {ID_OFFLINE, true, {"send_netop n 2"}},
        {ID_LEAVE, true, {"send_netop n 3"}},
        {ID_DESTROY, true, {"send_netop n 4"}},
        {ID_DESTROY, false, {}},
    };
    for (const row& r : rows) {
        eng.calls.clear();
        prompts.shown.clear();
        prompts.answer = r.answer;
        cmd.network_command(r.cmd, "n");
        EXPECT_EQ(eng.calls, r.calls) << r.cmd << " " << r.answer;
        if (r.cmd == ID_DESTROY) {
            EXPECT_EQ(prompts.shown,
                      std::vector<std::string>{"ask Are you sure you want to delete network 'n' ?\n"
                                               "All its members will be removed from it."});
        }
    }
    // A network that is gone takes no command.
    eng.calls.clear();
    // The name is not known to the engine, so even a command that needs no confirmation must send
    // nothing.
    cmd.network_command(ID_ONLINE, "gone");
    EXPECT_TRUE(eng.calls.empty());
}

// A command waits for one answer: 1 counts as success and is silent, 5 is shown as a refusal. The
// answer uses up the wait, which is why the third result below shows nothing.
TEST_F(commands_fixture, a_refusal_of_the_server_is_shown_and_success_is_not) {
    cmd.network_command(ID_LEAVE, "n");
    eng.result(1);
    // The message is shown from the event loop, so the events must run before the check. Otherwise
    // the list would be empty merely because nothing had been delivered yet.
    QApplication::processEvents();
    EXPECT_TRUE(prompts.shown.empty());
    cmd.network_command(ID_ONLINE, "n");
    eng.result(5);
    // Shown after the engine's callback has returned, not inside it.
    EXPECT_TRUE(prompts.shown.empty());
    QApplication::processEvents();
    EXPECT_EQ(prompts.shown,
              std::vector<std::string>{"inform The server refused the request (code 5)."});
    // A later answer that no command of ours waits for shows nothing.
    prompts.shown.clear();
    eng.result(5);
    QApplication::processEvents();
    EXPECT_TRUE(prompts.shown.empty());
}

// In the last row the answer is "no" but the setting is off, so nothing is asked and the ban is
// still sent.
TEST_F(commands_fixture, evict_and_ban_ask_first_when_the_setting_says_so) {
    struct row {
        uint32_t cmd;
        bool confirm;
        bool answer;
        size_t asked;
        size_t changes;
    };
    const row rows[] = {
        {ID_NODE_EVICT, true, false, 1, 0},
        {ID_NODE_EVICT, true, true, 1, 1},
        {ID_NODE_BAN, true, false, 1, 0},
        {ID_NODE_BAN, false, false, 0, 1},
    };
    for (const row& r : rows) {
        eng.calls.clear();
        prompts.shown.clear();
        cfg.confirm_evict = r.confirm;
        prompts.answer = r.answer;
        cmd.peer_command(r.cmd, "n", b);
        EXPECT_EQ(prompts.shown.size(), r.asked);
        if (r.asked) {
            // Ban asks the same question as evict, and the question names the member by address,
            // not by its nickname "b".
            EXPECT_EQ(prompts.shown[0],
                      "ask Are you sure you want to evict 10.0.0.2 from the network ?");
        }
        // Only the changes to the network are counted, so other engine calls do not matter here.
        // std::count returns a signed number, hence the cast of the expected value.
        EXPECT_EQ(std::count(eng.calls.begin(), eng.calls.end(), "change_network n"),
                  long(r.changes));
    }
}

TEST_F(commands_fixture, requests_are_answered_and_their_notice_dropped) {
    QSignalSpy dropped(&cmd, &window_commands::unnotify);
    // This id has its top bit set (0x8A000009) and the one below does not; both forms must be
    // accepted for the same request.
    cmd.request_command(ID_APPROVE, "n", 0x0A000009 | 0x80000000u);
    EXPECT_EQ(eng.calls, std::vector<std::string>{"change_network n"});
    cmd.request_command(ID_REJECT_AND_BAN, "n", 0x0A000009);
    EXPECT_EQ(eng.calls.size(), 3u); // the rejection, then the ban
    // One notice is dropped for each command, even though the second command sent two changes.
    ASSERT_EQ(dropped.count(), 2);
    EXPECT_EQ(dropped[0][0].toInt(), 5);
    EXPECT_EQ(dropped[0][1].toInt(), 0);
    // A lower bound: each command has to save at least once on average, but the exact number is
    // left open.
    EXPECT_GE(cfg.saves, 2);
}

TEST_F(commands_fixture, member_commands_start_programs_and_change_records) {
    // The quotes keep "on $ADDR" together as one argument and are themselves removed, and $ADDR is
    // replaced inside them too, which gives five arguments in all.
    cfg.custom_menu_command = "rdp --host $ADDR --title \"on $ADDR\"";
    cmd.peer_command(cmd_custom_item, "n", b);
    cmd.peer_command(ID_PING, "n", b);
    cmd.peer_command(ID_BROWSE, "n", b);
    cmd.peer_command(ID_COPY_IP, "n", b);
    // Four commands were run, but browse goes to open_url and copy to copy_text, so only the own
    // command and ping start a program, in that order.
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0], (QStringList{"rdp", "--host", "10.0.0.2", "--title", "on 10.0.0.2"}));
    EXPECT_EQ(started[1], (QStringList{"x-terminal-emulator", "-e", "ping", "10.0.0.2"}));
    EXPECT_EQ(opened, std::vector<QString>{"smb://10.0.0.2/"});
    EXPECT_EQ(copied, std::vector<QString>{"10.0.0.2"});

    // Blocking has two effects that must agree: the engine is told at once, and the stored record
    // is changed.
    cmd.peer_command(ID_NODE_BLOCK, "n", b);
    EXPECT_EQ(eng.calls.back(), "set_peer_flag 0a000002 1");
    EXPECT_TRUE(cfg.peer_infos[b].blocked);

    // Purge works on a ghost only.
    eng.calls.clear();
    // The member is still ps_direct here, so the command is ignored even when it is called without
    // going through the menu.
    cmd.peer_command(ID_PURGE, "n", b);
    EXPECT_TRUE(eng.calls.empty());
    eng.set_peer_state(b, ps_ghost);
    cmd.peer_command(ID_PURGE, "n", b);
    EXPECT_EQ(eng.calls, std::vector<std::string>{"resolve_ghost 0a000002"});
}

// A command whose program cannot be started (no terminal, no file manager, a custom command that
// is not there) says so instead of doing nothing.
TEST_F(commands_fixture, a_member_command_that_finds_no_program_says_so) {
    // Replaces the recording functions of SetUp, so every attempt now reports failure.
    cmd.start_program = [](const QStringList&) { return false; };
    cmd.open_url = [](const QString&) { return false; };
    cfg.custom_menu_command = "rdp $ADDR";
    const struct {
        uint32_t id;
        std::string box;
    } rows[] = {
        {ID_PING, "inform No terminal program could be started to ping 10.0.0.2."},
        {ID_BROWSE, "inform No file manager could open smb://10.0.0.2/."},
        {cmd_custom_item, "inform The program rdp could not be started."},
    };
    // The boxes name what failed: the address for ping, the full link for browse, and only the
    // program, without its arguments, for the own command.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.box);
        prompts.shown.clear();
        cmd.peer_command(r.id, "n", b);
        EXPECT_EQ(prompts.shown, std::vector<std::string>{r.box});
    }
}

// Four label commands are run but only three steps are signalled: the cancelled dialog does not
// count as one.
TEST_F(commands_fixture, label_commands_set_the_type_and_ask_for_the_nickname) {
    QSignalSpy steps(&cmd, &window_commands::guide_step_reached);
    cmd.peer_command(ID_ADDRESS, "n", b);
    EXPECT_EQ(cfg.peer_infos[b].label_type, 1);
    EXPECT_TRUE(eng.calls.empty()); // an address needs no nickname
    cmd.peer_command(ID_NICKNAME, "n", b);
    EXPECT_EQ(cfg.peer_infos[b].label_type, 2);
    EXPECT_EQ(eng.calls, std::vector<std::string>{"req_nickname 0a000002"});

    // Cancel in the label dialog changes nothing.
    prompts.label.reset();
    // An empty label answer stands for Cancel, so the type stays 2 from the nickname command
    // before. The dialog is still shown once, with the member's name.
    cmd.peer_command(ID_CUSTOM, "n", b);
    EXPECT_EQ(cfg.peer_infos[b].label_type, 2);
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0], "label b");
    prompts.label = "build box";
    cmd.peer_command(ID_CUSTOM, "n", b);
    EXPECT_EQ(cfg.peer_infos[b].label_type, 3);
    EXPECT_EQ(cfg.peer_infos[b].label_format, "build box");
    EXPECT_EQ(peer_label(cfg, b, "b"), "build box");
    EXPECT_EQ(steps.count(), 3);
}

// A double-click on a network switches it: online sends operation 2, offline sends 1. Unread chat
// comes first and asks for the chat window instead, with no operation sent.
TEST_F(commands_fixture, double_clicks_on_networks_and_members) {
    QSignalSpy chats(&cmd, &window_commands::network_chat_requested);
    cmd.network_default("n");
    EXPECT_EQ(eng.calls, std::vector<std::string>{"send_netop n 2"});
    // Changed directly in the engine's record, so the next double-click must go by the present
    // state and not by the one it saw before.
    eng.get_network("n")->online = 0;
    eng.calls.clear();
    cmd.network_default("n");
    EXPECT_EQ(eng.calls, std::vector<std::string>{"send_netop n 1"});
    model.set_network_attention("n", true);
    eng.calls.clear();
    cmd.network_default("n");
    EXPECT_TRUE(eng.calls.empty());
    EXPECT_EQ(chats.count(), 1);

    // A double-click with the own command configured but none given does nothing.
    cfg.dbl_click = 4;
    cmd.peer_default("n", b);
    EXPECT_TRUE(started.empty());
    cfg.dbl_click = 1;
    cmd.peer_default("n", b);
    // The refused double-click above must have started nothing, so the ping is the first and only
    // entry.
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].back(), "10.0.0.2");
}

} // namespace
} // namespace tv
