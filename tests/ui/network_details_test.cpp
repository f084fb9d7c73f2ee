// The Network Details dialog on the scripted engine: which pages a member's rights open, and that
// OK sends exactly what was changed, in the server's order.
#include "engine/network.h"
#include "engine/network_tlv.h"
#include "engine/session_state.h"
#include "tests/ui/fake_engine.h"
#include "ui/network_details.h"
#include "ui/rich_message.h"
#include "ui/text_ids.h"
#include "ui/ui_texts.h"

#include <QCheckBox>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <gtest/gtest.h>

namespace tv::test {
namespace {

// Gives one answer to every question and counts them. A test changes answer between steps, and
// since asked is not reset it adds up over all dialogs opened in that test.
struct boxes final : prompter {
    int answer = id_ok;
    int asked = 0;
    int ask(const message_request&) override {
        ++asked;
        return answer;
    }
};

// The dialog shows these ids as dotted addresses, one byte per part: 0x0A4D0009 reads 10.77.0.9.
constexpr uint32_t own_id = 0x0A4D0001, b_id = 0x0A4D0002, c_id = 0x0A4D0003, d_id = 0x0A4D0009;
constexpr uint32_t owner_rights = 0xB3FE | right::encryption;

// Builds the expected payload for a number: the tag byte, then the word as put_u32 appends it.
// Callers cast or use 0u so that the argument is exactly 32 bits.
bytes change(uint8_t tag, uint32_t word) {
    bytes p(1, char(tag));
    put_u32(p, word);
    return p;
}
bytes change(uint8_t tag, const bytes& text) {
    bytes p(1, char(tag));
    put_blob(p, text);
    return p;
}
// The set keeps the ids sorted and free of duplicates, so the expected bytes do not depend on the
// order a test names them in.
bytes id_change(uint8_t tag, uint8_t op, const std::set<uint32_t>& ids) {
    bytes p(1, char(tag));
    put_id_list(p, op, ids);
    return p;
}

// The dialog gets references to eng and cfg and a pointer to box, so each dialog must end before
// the fixture does; local unique_ptrs in the tests see to that. cfg stands before eng because eng
// is constructed from it.
class details_fx : public ::testing::Test {
protected:
    void SetUp() override {
        eng.state = uint32_t(session_state::online);
        network& n = eng.add_network("lab", own_id, true, owner_rights, netbit_encrypted);
        eng.add_member("lab", b_id, 6, true, "birch");
        eng.add_member("lab", c_id, 6, false, "cedar");
        n.members.insert(own_id);
        // One administrator besides the owner and one plain member, so toggling birch yields a
        // removal and toggling cedar an addition.
        n.admins = {own_id, b_id};
        // This id is banned without being added as a member, so no nickname is set up for it.
        n.banned = {d_id};
        n.admin_perm = 0x204; // approve, and a bit the dialog has no check for
        n.welcome = "hello";
        n.announcement = "news";
    }
    // The engine's own record, not a copy: writing to it plays a change arriving from the server.
    // An open dialog is told of it with model_changed().
    network& net() { return *eng.get_network("lab"); }
    // Rights and bits under test are set before this call. show() returns at once, unlike exec(),
    // so the test can go on driving the dialog.
    std::unique_ptr<network_details> open() {
        auto d = std::make_unique<network_details>(eng, cfg, "lab", own_id, &box);
        d->show();
        return d;
    }
    // Payloads in sending order, gathered from every dialog the test has opened so far.
    std::vector<bytes> sent() {
        std::vector<bytes> out;
        for (const auto& [name, payload] : eng.changes) {
            EXPECT_EQ(name, "lab");
            out.push_back(payload);
        }
        return out;
    }

    fake_config cfg;
    fake_engine eng{cfg};
    boxes box;
};

TEST_F(details_fx, pages_follow_the_members_rights) {
    using p = details_page;
    // Either of two rights is enough for the access page, and likewise for the messages page. The
    // vectors are compared in order, so the page order is checked too.
    const struct {
        uint32_t rights;
        std::vector<details_page> pages;
    } rows[] = {
        {0x4, {p::info}},
        {right::ban, {p::info, p::bans}},
        {right::password, {p::info, p::access}},
        {right::access, {p::info, p::access}},
        {right::announcement, {p::info, p::messages}},
        {right::welcome | right::ban, {p::info, p::bans, p::messages}},
        {owner_rights, {p::info, p::access, p::bans, p::messages, p::admins}},
    };
    for (const auto& r : rows) {
        // Names the failing row by its rights, printed in decimal.
        SCOPED_TRACE(r.rights);
        net().perm = r.rights;
        auto d = open();
        EXPECT_EQ(d->pages(), r.pages);
        EXPECT_EQ(d->page_list()->count(), int(r.pages.size()));
    }
}

TEST_F(details_fx, ok_without_changes_sends_nothing) {
    auto d = open();
    d->apply();
    EXPECT_TRUE(eng.changes.empty());
    EXPECT_EQ(d->result(), QDialog::Accepted);
}

// The edits are made in another order than the expected one: the unban comes last here but is sent
// first.
TEST_F(details_fx, ok_sends_each_change_once_in_the_servers_order) {
    auto d = open();
    d->lock_check()->click();                                // bits: lock on
    d->admin_check(admin_right::ban)->setChecked(true);     // word: + ban
    d->toggle_admin(c_id);                                   // cedar becomes one
    d->toggle_admin(b_id);                                   // birch stops being one
    d->welcome_edit()->setPlainText("welcome, all");
    d->announcement_edit()->setPlainText("meeting at 10");
    d->ban_list()->topLevelItem(0)->setSelected(true);
    d->unban_selected();
    d->apply();
    // Additions and removals of administrators travel joined in one payload, additions first, so
    // six payloads are expected and not seven.
    bytes admins = id_change(ntlv::admins, list_add, {c_id});
    admins += id_change(ntlv::admins, list_remove, {b_id});
    EXPECT_EQ(sent(), (std::vector<bytes>{
                          id_change(ntlv::banned, list_remove, {d_id}),
                          change(ntlv::bits, netbit_encrypted | netbit_locked),
                          change(ntlv::admin_perm, uint32_t(0x204 | admin_right::ban)),
                          admins,
                          change(ntlv::welcome, bytes("welcome, all")),
                          change(ntlv::announcement, bytes("meeting at 10")),
                      }));
}

TEST_F(details_fx, an_administrator_toggled_twice_sends_nothing) {
    auto d = open();
    d->toggle_admin(c_id);
    // Row 1 is cedar; birch, the other member added, is not in it.
    EXPECT_EQ(d->admin_list()->topLevelItem(1)->text(1), ui_text(ids::IDS_ADMIN));
    d->toggle_admin(c_id);
    EXPECT_EQ(d->admin_list()->topLevelItem(1)->text(1), QString());
    d->apply();
    EXPECT_TRUE(eng.changes.empty());
}

TEST_F(details_fx, bits_the_checks_do_not_stand_for_are_kept) {
    // Clearing every check leaves the administrators' other rights (0x4 here) as they were.
    auto d = open();
    d->admin_check(admin_right::approve)->setChecked(false);
    d->apply();
    EXPECT_EQ(sent(), std::vector<bytes>{change(ntlv::admin_perm, uint32_t(0x4))});
}

TEST_F(details_fx, a_locked_network_greys_the_access_options_but_ok_still_writes_them) {
    net().bits |= netbit_password;
    auto d = open();
    EXPECT_TRUE(d->password_check()->isEnabled());
    d->lock_check()->click();
    EXPECT_FALSE(d->password_check()->isEnabled());
    EXPECT_FALSE(d->approval_check()->isEnabled());
    EXPECT_FALSE(d->set_password_button()->isEnabled());
    // setChecked() works on a disabled box, where click() would do nothing. The password bit set
    // above must be gone from what OK sends.
    d->password_check()->setChecked(false); // as it was before the lock greyed it
    d->apply();
    EXPECT_EQ(sent(), std::vector<bytes>{change(ntlv::bits, netbit_encrypted | netbit_locked)});
}

TEST_F(details_fx, turning_encryption_off_needs_confirmation_on_does_not) {
    box.answer = id_cancel;
    auto d = open();
    d->toggle_encryption();
    EXPECT_EQ(box.asked, 1);
    // The refused question left encryption on, so there is no difference to send.
    d->apply();
    EXPECT_TRUE(eng.changes.empty());

    box.answer = id_ok;
    auto e = open();
    e->toggle_encryption();
    e->toggle_encryption(); // back on: no question
    // One question from the first dialog and one from this one; turning encryption back on added
    // none.
    EXPECT_EQ(box.asked, 2);
    e->toggle_encryption();
    e->apply();
    EXPECT_EQ(sent(), std::vector<bytes>{change(ntlv::bits, 0u)});
}

TEST_F(details_fx, the_ban_list_shows_a_grey_row_when_empty_and_unban_is_off) {
    auto d = open();
    QTreeWidget* bans = d->ban_list();
    ASSERT_EQ(bans->topLevelItemCount(), 1);
    EXPECT_EQ(bans->topLevelItem(0)->text(0), "10.77.0.9");
    EXPECT_TRUE(d->unban_button()->isEnabled());
    bans->topLevelItem(0)->setSelected(true);
    d->unban_selected();
    // The count stays 1 because the grey row takes the place of the last ban, so only the text
    // tells the two apart.
    ASSERT_EQ(bans->topLevelItemCount(), 1);
    EXPECT_EQ(bans->topLevelItem(0)->text(0), ui_text(ids::IDS_NO_ITEMS));
    EXPECT_FALSE(d->unban_button()->isEnabled());
    // Unban on the grey row marks nothing.
    bans->topLevelItem(0)->setSelected(true);
    d->unban_selected();
    // A change notice keeps the unbanned row out of the list until OK.
    d->model_changed();
    // The engine's banned set still holds the id, as nothing has been sent yet; a list refilled
    // from it alone would show the row again.
    EXPECT_EQ(bans->topLevelItem(0)->text(0), ui_text(ids::IDS_NO_ITEMS));
    d->apply();
    EXPECT_EQ(sent(), std::vector<bytes>{id_change(ntlv::banned, list_remove, {d_id})});
}

TEST_F(details_fx, an_unknown_banned_members_nickname_is_asked_for) {
    auto d = open();
    EXPECT_NE(std::find(eng.calls.begin(), eng.calls.end(), "req_nickname 0a4d0009"),
              eng.calls.end());
}

TEST_F(details_fx, a_change_notice_keeps_what_the_user_typed) {
    auto d = open();
    d->welcome_edit()->setPlainText("half typed");
    eng.add_member("lab", 0x0A4D0004, 6, true, "dogwood"); // an unrelated change
    // The server's welcome is still "hello", so the notice gives no cause to replace the edit.
    d->model_changed();
    EXPECT_EQ(d->welcome_edit()->toPlainText(), "half typed");
    // A new text from the server replaces the edit.
    net().welcome = "from another admin";
    d->model_changed();
    EXPECT_EQ(d->welcome_edit()->toPlainText(), "from another admin");
}

TEST_F(details_fx, texts_are_cut_at_their_limits) {
    auto d = open();
    d->welcome_edit()->setPlainText(QString(600, 'w'));
    d->announcement_edit()->setPlainText(QString(200, 'a'));
    // Both inputs must be longer than their limits for this to prove a cut. The limits hold for
    // text set by code as well.
    EXPECT_EQ(d->welcome_edit()->toPlainText().size(), welcome_max);
    EXPECT_EQ(d->announcement_edit()->toPlainText().size(), announcement_max);
}

TEST_F(details_fx, the_dialog_ends_without_sending_when_the_network_or_login_goes) {
    auto d = open();
    // Leaves a change pending, so the empty list at the end shows that closing this way drops it.
    d->toggle_admin(c_id);
    eng.state = uint32_t(session_state::sync);
    d->model_changed();
    EXPECT_EQ(d->result(), QDialog::Rejected);
    EXPECT_FALSE(d->isVisible());
    // Back online before the second dialog opens, so that only the leaving flag can close that
    // one.
    eng.state = uint32_t(session_state::online);
    auto e = open();
    net().leaving = 1;
    e->model_changed();
    EXPECT_FALSE(e->isVisible());
    EXPECT_TRUE(eng.changes.empty());
}

// With the ban right alone there is no access page, so OK must not write the bits even though the
// network is locked and encrypted.
TEST_F(details_fx, a_member_without_rights_changes_nothing_on_ok) {
    net().perm = right::ban;
    net().bits = netbit_encrypted | netbit_locked;
    auto d = open();
    d->apply();
    EXPECT_TRUE(eng.changes.empty());
}

} // namespace
} // namespace tv::test
