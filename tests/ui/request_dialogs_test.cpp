// The request dialogs on the scripted engine: what OK sends for each input, what each answer code
// shows and where, the join that asks for approval twice, the unseen join of another process, and
// the end of a dialog when the session leaves the logged-in state.
#include "engine/network_tlv.h"
#include "engine/session_state.h"
#include "tests/ui/fake_engine.h"
#include "ui/balloon_tip.h"
#include "ui/request_dialogs.h"
#include "ui/rich_message.h"
#include "ui/text_ids.h"
#include "ui/ui_texts.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

namespace tv::test {
namespace {

using namespace tv::ids;

// Boxes: every request recorded, questions answered with `answer`.
struct boxes final : prompter {
    // Kept in the order asked, so a test can check both the count and the content of the
    // questions.
    std::vector<message_request> asked;
    // Yes unless a test sets it otherwise, which it must do before the dialog asks.
    int answer = id_yes;
    // Returns at once instead of waiting for a person, so a dialog that asks a question carries on
    // within the same call.
    int ask(const message_request& r) override {
        asked.push_back(r);
        return answer;
    }
};

// Shared ground for the tests. googletest builds a new fixture for each one, so the call records,
// the saved networks and the save count start fresh and may be compared as absolute values.
class request_fx : public ::testing::Test {
protected:
    // The request dialogs reject themselves on a model notice outside the logged-in state, so each
    // test has to start online.
    void SetUp() override { eng.state = uint32_t(session_state::online); }
    // Everything queued so far (the approval question) runs.
    static void settle() { QCoreApplication::processEvents(); }

    // Must stay declared before the engine: members are built in declaration order, and the
    // engine's initializer takes this object.
    fake_config cfg;
    fake_engine eng{cfg};
    boxes box;
    std::vector<message_request> later; // boxes shown after a dialog ended
};

// Each row types a name and password, sends the join, feeds one answer code back and checks the
// balloon, its control, the help address and that the dialog is ready for another try.
TEST_F(request_fx, join_answer_codes_show_their_balloon_on_their_control) {
    struct row {
        uint8_t code;
        const char* password;
        // The text id the balloon must show.
        uint32_t text;
        // True when the balloon must point at the password edit, false for the name edit.
        bool on_password;
        // nullptr stands for a code without a help page; help_url() must then be empty.
        const char* help;
    };
    // Code 24 appears twice because its text depends on what was typed: an empty password gives
    // the "no password" text, "guess" the "bad password" one. Codes 2 and 0 share the general
    // failure text.
    const row rows[] = {
        {24, "", IDS_JOIN_AUTH_NO_PASS, true, nullptr},
        {24, "guess", IDS_JOIN_AUTH_BAD_PASS, true, nullptr},
        {20, "", IDS_JOIN_E_NOT_FOUND, false, nullptr},
        {21, "", IDS_JOIN_E_OWNER, false, nullptr},
        {22, "", IDS_JOIN_E_DUP, false, nullptr},
        {23, "pw", IDS_JOIN_E_DENIED, false, nullptr},
        {25, "", IDS_JOIN_E_FULL, false, "https://www.tervane.net/help/full.html"},
        {230, "", IDS_JOIN_E_LIMIT, false, "https://www.tervane.net/help/limit.html"},
        {232, "", IDS_JOIN_E_BANNED, false, nullptr},
        {233, "", IDS_JOIN_E_LOCKED, false, nullptr},
        {2, "", IDS_JOIN_E_HMM, false, nullptr},
        {0, "", IDS_JOIN_E_HMM, false, nullptr},
    };
    for (const row& r : rows) {
        // The cast makes the trace print a number; a uint8_t would be streamed as a character.
        SCOPED_TRACE(int(r.code));
        // A new dialog for each row, so no balloon, code or pending state carries over from the
        // row before.
        join_dialog d(eng, cfg, &box);
        d.show();
        d.name_edit()->setText("office");
        d.password_edit()->setText(r.password);
        // Drops the record of the resend that ended the previous row; without this the exact
        // comparison below would fail from the second row on.
        eng.calls.clear();
        d.ok_button()->click();
        // The engine's record holds the name but not the password, so the "guess" and "pw" rows
        // expect the same string as the rows with an empty one.
        ASSERT_EQ(eng.calls, std::vector<std::string>{"join_network office"});
        EXPECT_TRUE(d.pending());
        EXPECT_FALSE(d.ok_button()->isEnabled());
        // Delivers the answer synchronously: the checks that follow need no event loop.
        eng.result(r.code);
        EXPECT_FALSE(d.pending());
        EXPECT_TRUE(d.ok_button()->isEnabled());
        EXPECT_TRUE(d.isVisible());
        EXPECT_EQ(d.balloon_text(), r.text);
        EXPECT_EQ(d.balloon_control(),
                  r.on_password ? static_cast<QWidget*>(d.password_edit()) : d.name_edit());
        EXPECT_EQ(d.last_code(), r.code);
        EXPECT_EQ(d.help_url(), r.help ? QString(r.help) : QString());
        // The balloon's help link opens only for codes that have one.
        std::vector<QString> opened;
        // Replaces the opener with one that records the address, so the test starts no browser.
        d.open_url = [&opened](const QString& u) {
            opened.push_back(u);
            return true;
        };
        // Raises the signal directly, which spares the test from finding the balloon on screen.
        // With no help address the click must open nothing.
        emit d.balloon()->clicked();
        EXPECT_EQ(opened.size(), r.help ? 1u : 0u);
        // The failed join can be sent again.
        eng.calls.clear();
        d.ok_button()->click();
        EXPECT_EQ(eng.calls, std::vector<std::string>{"join_network office"});
    }
}

// A network's password is masked wherever it is typed: joining and creating alike.
TEST_F(request_fx, create_and_join_mask_the_password) {
    join_dialog j(eng, cfg, &box);
    create_dialog c(eng, &box);
    for (QLineEdit* e : {j.password_edit(), c.password_edit()}) {
        e->setText("secret");
        // The mode alone is a setting; the display text checked next is what the edit really
        // paints.
        EXPECT_EQ(e->echoMode(), QLineEdit::Password);
        EXPECT_NE(e->displayText(), "secret");
    }
    // The empty edit still says what it wants.
    c.password_edit()->clear();
    EXPECT_FALSE(c.password_edit()->placeholderText().isEmpty());
}

// Answer 1 is success. The dialog accepts, closes and then sends a network operation for the same
// name.
TEST_F(request_fx, join_success_puts_the_user_online_in_the_network) {
    join_dialog d(eng, cfg, &box);
    d.show();
    d.name_edit()->setText("office");
    d.ok_button()->click();
    eng.result(1);
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_FALSE(d.isVisible());
    // The record is never cleared here, so this also shows that building and showing the dialog
    // sent nothing and that the second call came after the join.
    EXPECT_EQ(eng.calls, (std::vector<std::string>{"join_network office", "send_netop office 1"}));
}

// Names of 4 to 64 characters pass. The table sits on both sides of each limit, and the join and
// create dialogs must agree on it.
TEST_F(request_fx, network_name_limits_hold_before_anything_is_sent) {
    const struct {
        int length;
        bool sent;
    } rows[] = {{0, false}, {3, false}, {4, true}, {64, true}, {65, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.length);
        // Characters, not bytes: a name of 64 non-ASCII characters passes.
        const QString name(r.length, QChar(0x00E9));
        {
            // The block ends this dialog, with any join it still has out, before the create dialog
            // is built on the same engine.
            join_dialog d(eng, cfg, &box);
            d.show();
            d.name_edit()->setText(name);
            eng.calls.clear();
            d.ok_button()->click();
            EXPECT_EQ(!eng.calls.empty(), r.sent);
            // Text id 0 means no balloon is showing.
            EXPECT_EQ(d.balloon_text(), r.sent ? 0u : IDS_CREATE_E_NAME);
            if (!r.sent) {
                EXPECT_EQ(d.balloon_control(), d.name_edit());
            }
        }
        {
            create_dialog d(eng, &box);
            d.show();
            d.name_edit()->setText(name);
            // Needed because creating also insists on a password; without one the lengths 4 and 64
            // would be refused for another reason.
            d.password_edit()->setText("pw");
            eng.calls.clear();
            d.ok_button()->click();
            EXPECT_EQ(!eng.calls.empty(), r.sent);
            EXPECT_EQ(d.balloon_text(), r.sent ? 0u : IDS_CREATE_E_NAME);
        }
    }
}

// Two rounds of code 231. The first leads to a question and a second join marked "approval"; the
// second closes the dialog with a notice and stores the network.
TEST_F(request_fx, a_join_that_needs_approval_is_sent_twice_and_then_waits) {
    join_dialog d(eng, cfg, &box);
    // Messages due after the dialog has closed arrive here and not in the box, so box.asked counts
    // only the approval question.
    d.after_close = [this](const message_request& r) { later.push_back(r); };
    d.show();
    d.name_edit()->setText("club");
    d.ok_button()->click();
    eng.result(231);
    // The question opens after the engine's call has returned; Yes sends the join again.
    EXPECT_TRUE(box.asked.empty());
    // Runs the queued question. The box answers Yes at once, so the second join has already gone
    // out when this returns.
    settle();
    ASSERT_EQ(box.asked.size(), 1u);
    // Only the low four bits, which select the buttons, are compared; an icon or default-button
    // flag in the same word would not matter.
    EXPECT_EQ(box.asked[0].flags & 0xF, mb_yes_no);
    EXPECT_EQ(eng.calls, (std::vector<std::string>{"join_network club", "join_network club approval"}));
    EXPECT_EQ(d.approval_request(), 1);
    EXPECT_TRUE(d.pending());
    // The second 231: the request waits for an administrator; the network is kept to go online.
    eng.result(231);
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_TRUE(cfg.online_net.count("club"));
    // One save for the whole exchange: neither the first 231 nor the Yes wrote anything on the
    // side.
    EXPECT_EQ(cfg.saves, 1);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].text, ui_text(IDS_JOIN_PENDING));
    // Still one question. The second 231 must not ask again, or each Yes would lead to another
    // round.
    EXPECT_EQ(box.asked.size(), 1u);
}

TEST_F(request_fx, no_to_the_approval_question_leaves_the_dialog_open_to_edit) {
    // Set before settle() runs, since that is when the question is put and answered.
    box.answer = id_no;
    join_dialog d(eng, cfg, &box);
    d.show();
    d.name_edit()->setText("club");
    d.ok_button()->click();
    eng.result(231);
    settle();
    // The first join alone: No sends no second one with the approval mark.
    EXPECT_EQ(eng.calls, std::vector<std::string>{"join_network club"});
    EXPECT_FALSE(d.pending());
    EXPECT_TRUE(d.ok_button()->isEnabled());
    EXPECT_TRUE(d.isVisible());
    // Declining must not leave the network stored as one to go online, as the accepted path does.
    EXPECT_TRUE(cfg.online_net.empty());
}

// The dialog is filled and started without show(), so it works hidden until something needs the
// user. A failed answer makes it visible with the same balloon a visible join would get.
TEST_F(request_fx, an_unseen_join_from_another_process_surfaces_when_it_fails) {
    join_dialog d(eng, cfg, &box);
    int surfaced = 0;
    // Counts the signal, so that a dialog surfacing twice for one failure would be noticed.
    QObject::connect(&d, &request_dialog::surfaced, [&surfaced] { ++surfaced; });
    d.fill("full-net", "pw");
    d.start();
    EXPECT_EQ(eng.calls, std::vector<std::string>{"join_network full-net"});
    EXPECT_FALSE(d.isVisible());
    EXPECT_TRUE(d.hidden_mode());
    eng.result(25);
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(surfaced, 1);
    EXPECT_EQ(d.balloon_text(), IDS_JOIN_E_FULL);
    EXPECT_EQ(d.balloon_control(), d.name_edit());
}

// Success needs nothing from the user: the dialog reaches Accepted while still hidden.
TEST_F(request_fx, an_unseen_join_that_succeeds_never_shows) {
    join_dialog d(eng, cfg, &box);
    d.fill("office", "");
    d.start();
    eng.result(1);
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(d.result(), QDialog::Accepted);
}

TEST_F(request_fx, an_unseen_join_with_a_name_the_dialog_refuses_shows_at_once) {
    // Another process counts bytes: four two-byte characters pass there, not here.
    join_dialog d(eng, cfg, &box);
    // The escapes decode to two characters, U+00E9 twice, in four bytes of UTF-8. A count of bytes
    // gives 4 and meets the minimum; the dialog counts characters, gets 2 and refuses.
    d.fill(QString::fromUtf8("\xc3\xa9\xc3\xa9"), "");
    d.start();
    // The refusal comes from the dialog's own check within start(), so it becomes visible without
    // any answer from the engine.
    EXPECT_TRUE(eng.calls.empty());
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(d.balloon_text(), IDS_CREATE_E_NAME);
}

// All five dialogs follow one rule through their common base: still logged in, a notice is
// harmless; otherwise the notice rejects them.
TEST_F(request_fx, request_dialogs_end_when_the_session_leaves_the_logged_in_state) {
    join_dialog j(eng, cfg, &box);
    create_dialog c(eng, &box);
    master_pass_dialog m(eng, &box);
    nickname_dialog n(eng, cfg, &box);
    // The network has to exist, because the password dialog also ends when its network is missing.
    // With it present, the session state is the only cause left.
    eng.add_network("lab", 1, true);
    network_pass_dialog p(eng, "lab", &box);
    std::vector<request_dialog*> all{&j, &c, &m, &n, &p};
    for (request_dialog* d : all) {
        d->show();
        d->model_changed(); // a notice while logged in changes nothing
        EXPECT_TRUE(d->isVisible());
    }
    // Changing the state tells the dialogs nothing by itself; each acts when its model_changed()
    // is called.
    eng.state = uint32_t(session_state::sync);
    for (request_dialog* d : all) {
        d->model_changed();
        EXPECT_FALSE(d->isVisible());
        EXPECT_EQ(d->result(), QDialog::Rejected);
    }
}

// The session stays online throughout, so the removal of "lab" is the only thing that can close
// the dialog.
TEST_F(request_fx, the_network_password_dialog_ends_when_its_network_goes) {
    eng.add_network("lab", 1, true);
    network_pass_dialog p(eng, "lab", &box);
    p.show();
    eng.remove_network("lab");
    p.model_changed();
    EXPECT_FALSE(p.isVisible());
}

// The inner block destroys the dialog while its create request is still out; the answer then
// arrives with nobody to take it.
TEST_F(request_fx, a_late_answer_reaches_no_dialog_that_is_gone) {
    {
        create_dialog c(eng, &box);
        c.name_edit()->setText("office");
        c.password_edit()->setText("pw");
        c.ok_button()->click();
    }
    // Removes the create call, so that a follow-up network operation would be the only thing left
    // to see.
    eng.calls.clear();
    eng.result(1); // no dialog, no crash, nothing sent
    EXPECT_TRUE(eng.calls.empty());
}

// A dialog that closes after a newer one opened must not take the newer one's answer away.
TEST_F(request_fx, a_dialog_that_goes_leaves_a_newer_one_listening) {
    // Held by pointer because it must die before the newer dialog. As plain locals the two would
    // be destroyed in the opposite order.
    auto older = std::make_unique<create_dialog>(eng, &box);
    join_dialog newer(eng, cfg, &box);
    newer.show();
    newer.name_edit()->setText("office");
    newer.ok_button()->click();
    // If the older dialog cleared the engine's listener without checking whose it was, the answer
    // below would be lost and the join would stay pending.
    older.reset();
    eng.result(1);
    EXPECT_EQ(newer.result(), QDialog::Accepted);
    EXPECT_EQ(eng.calls, (std::vector<std::string>{"join_network office", "send_netop office 1"}));
}

// The OK button is disabled while a request is out, but Return in an edit still reaches OK. The
// join dialog then gives up and closes, while the master password dialog stays open; neither sends
// again.
TEST_F(request_fx, ok_while_a_request_is_out_ends_the_dialog_but_never_sends_twice) {
    join_dialog j(eng, cfg, &box);
    j.show();
    j.name_edit()->setText("office");
    j.ok_button()->click();
    QTest::keyClick(j.name_edit(), Qt::Key_Return); // OK from the keyboard
    EXPECT_EQ(j.result(), QDialog::Rejected);
    EXPECT_EQ(eng.calls.size(), 1u);

    // The master password's second OK is ignored: it would send the passwords again.
    eng.calls.clear();
    master_pass_dialog m(eng, &box);
    m.show();
    m.password_edit()->setText("abc");
    m.confirm_edit()->setText("abc");
    m.ok_button()->click();
    QTest::keyClick(m.password_edit(), Qt::Key_Return);
    EXPECT_TRUE(m.isVisible());
    EXPECT_EQ(eng.calls, std::vector<std::string>{"change_info"});
}

TEST_F(request_fx, create_needs_a_password_and_tells_server_refusals_on_the_name) {
    create_dialog d(eng, &box);
    d.show();
    d.name_edit()->setText("office");
    // The prompt text in the edit is no password.
    const QString prompt = d.password_edit()->placeholderText();
    ASSERT_FALSE(prompt.isEmpty());
    for (const QString& pw : {QString(), prompt}) {
        d.password_edit()->setText(pw);
        d.ok_button()->click();
        EXPECT_EQ(d.balloon_text(), IDS_CREATE_E_PASSWORD);
        EXPECT_EQ(d.balloon_control(), d.password_edit());
    }
    // Both refusals are made locally; the engine has not been called yet.
    EXPECT_TRUE(eng.calls.empty());
    // Server refusals all point at the name. Only code 224 brings a help address.
    const struct {
        uint8_t code;
        uint32_t text;
        bool help;
    } rows[] = {{15, IDS_CREATE_E_DUP, false}, {224, IDS_CREATE_E_LIMIT, true},
                {3, IDS_CREATE_E_HMM, false}};
    d.password_edit()->setText("s3cret");
    // One dialog serves all rows, so each answer has to enable OK again or the next row's click
    // would send nothing.
    for (const auto& r : rows) {
        d.ok_button()->click();
        eng.result(r.code);
        EXPECT_EQ(d.balloon_text(), r.text);
        EXPECT_EQ(d.balloon_control(), d.name_edit());
        EXPECT_EQ(d.help_url().isEmpty(), !r.help);
        EXPECT_TRUE(d.ok_button()->isEnabled());
    }
    eng.calls.clear();
    d.ok_button()->click();
    eng.result(1);
    EXPECT_EQ(eng.calls, (std::vector<std::string>{"create_network office", "send_netop office 1"}));
    EXPECT_EQ(d.result(), QDialog::Accepted);
}

// Local checks come first, then one refused and one accepted change. The success text arrives
// through after_close because the dialog has closed by then.
TEST_F(request_fx, network_password_checks_and_answers) {
    eng.add_network("lab", 1, true);
    network_pass_dialog d(eng, "lab", &box);
    d.after_close = [this](const message_request& r) { later.push_back(r); };
    d.show();
    EXPECT_EQ(d.network_edit()->text(), "lab");
    EXPECT_TRUE(d.network_edit()->isReadOnly());
    // Two different entries point at the confirmation, two empty ones at the password. "abc"
    // against "abC" shows that case counts.
    const struct {
        const char* pw;
        const char* confirm;
        uint32_t text;
        int at; // 1 password, 2 confirmation
    } rows[] = {{"a", "b", IDS_MODIFY_E_PASSW1, 2}, {"", "", IDS_MODIFY_E_PASSW2, 1},
                {"abc", "abC", IDS_MODIFY_E_PASSW1, 2}};
    for (const auto& r : rows) {
        d.password_edit()->setText(r.pw);
        d.confirm_edit()->setText(r.confirm);
        d.ok_button()->click();
        EXPECT_EQ(d.balloon_text(), r.text);
        EXPECT_EQ(d.balloon_control(),
                  r.at == 1 ? d.password_edit() : d.confirm_edit());
    }
    EXPECT_TRUE(eng.changes.empty());
    d.password_edit()->setText("new-pw");
    d.confirm_edit()->setText("new-pw");
    d.ok_button()->click();
    ASSERT_EQ(eng.changes.size(), 1u);
    // The change is one tag byte followed by the password as a blob, recorded together with the
    // network's name.
    bytes expected(1, char(ntlv::password));
    put_blob(expected, "new-pw");
    EXPECT_EQ(eng.changes[0], (std::pair<bytes, bytes>{"lab", expected}));
    eng.result(9);
    EXPECT_EQ(d.balloon_text(), IDS_MODIFY_E_FAILED);
    EXPECT_EQ(d.balloon_control(), d.network_edit());
    // Sends the same entries again: the failed answer left both edits filled and OK enabled.
    d.ok_button()->click();
    eng.result(1);
    EXPECT_EQ(d.result(), QDialog::Accepted);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].text, ui_text(IDS_MODIFY_OK));
}

// The table covers the checks made before sending, then one dialog is taken through a wrong
// password, another failure, a stray answer and success.
TEST_F(request_fx, master_password_limits_and_answers) {
    const struct {
        bool has_master;
        const char* existing;
        const char* pw;
        const char* confirm;
        uint32_t text; // 0: sent
        int at;        // 0 existing, 1 new, 2 confirmation
    } rows[] = {
        {true, "", "abc", "abc", IDS_PASS_E_EMPTY, 0},
        {false, "", "abc", "abd", IDS_PASS_E_MATCH, 2},
        {false, "", "", "", IDS_PASS_E_EMPTY, 1},
        {false, "", "ab", "ab", IDS_PASS_E_SHORT, 1},
        {false, "", "abc", "abc", 0, 0},
        {true, "old", "abc", "abc", 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.pw);
        // Set before the dialog is built; the flag decides whether the existing password can be
        // typed.
        eng.flags = r.has_master ? own_master_password : 0;
        eng.infos.clear();
        master_pass_dialog d(eng, &box);
        d.show();
        EXPECT_EQ(d.existing_edit()->isEnabled(), r.has_master);
        d.existing_edit()->setText(r.existing);
        d.password_edit()->setText(r.pw);
        d.confirm_edit()->setText(r.confirm);
        d.ok_button()->click();
        if (r.text != 0) {
            EXPECT_TRUE(eng.infos.empty());
            EXPECT_EQ(d.balloon_text(), r.text);
            QWidget* at = r.at == 0   ? d.existing_edit()
                          : r.at == 1 ? d.password_edit()
                                      : d.confirm_edit();
            EXPECT_EQ(d.balloon_control(), at);
            continue;
        }
        // One tag byte, then the existing and the new password as blobs. Without a master password
        // the first blob is empty but still present; the confirmation is never sent.
        bytes expected(1, char(itag::account_password));
        put_blob(expected, r.existing);
        put_blob(expected, r.pw);
        ASSERT_EQ(eng.infos, std::vector<bytes>{expected});
    }
    // Answers: the wrong existing password points at that edit; any other failure at the new one.
    eng.flags = own_master_password;
    master_pass_dialog d(eng, &box);
    d.after_close = [this](const message_request& r) { later.push_back(r); };
    d.show();
    d.existing_edit()->setText("old");
    d.password_edit()->setText("abcd");
    d.confirm_edit()->setText("abcd");
    d.ok_button()->click();
    eng.result(235);
    EXPECT_EQ(d.balloon_text(), IDS_PASS_E_WRONG);
    EXPECT_EQ(d.balloon_control(), d.existing_edit());
    d.ok_button()->click();
    eng.result(7);
    EXPECT_EQ(d.balloon_text(), IDS_PASS_E_GENERIC);
    EXPECT_EQ(d.balloon_control(), d.password_edit());
    eng.result(1); // nothing is out: ignored
    EXPECT_TRUE(d.isVisible());
    d.ok_button()->click();
    eng.result(1);
    EXPECT_FALSE(d.isVisible());
    // Exactly one message in all: neither the two failures nor the stray answer produced one.
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].text, ui_text(IDS_PASS_OK));
}

// Nicknames of 1 to 127 characters pass. U+4E01 takes three bytes in UTF-8, so the row of 127 is
// 381 bytes long and passes only because characters are counted.
TEST_F(request_fx, nickname_limits_and_answers) {
    cfg.nickname = "alder";
    const struct {
        int length;
        uint32_t text;
    } rows[] = {{0, IDS_NICK_E_EMPTY}, {1, 0}, {127, 0}, {128, IDS_NICK_E_HUGE}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.length);
        nickname_dialog d(eng, cfg, &box);
        d.show();
        EXPECT_EQ(d.current_edit()->text(), "alder");
        EXPECT_EQ(d.nickname_edit()->text(), "alder");
        d.nickname_edit()->setText(QString(r.length, QChar(0x4E01)));
        eng.infos.clear();
        d.ok_button()->click();
        EXPECT_EQ(d.balloon_text(), r.text);
        EXPECT_EQ(eng.infos.size(), r.text == 0 ? 1u : 0u);
        // While the request is out the edit is locked, so the name cannot change between sending
        // it and storing it.
        if (r.text == 0) {
            EXPECT_FALSE(d.nickname_edit()->isEnabled());
        }
    }
    nickname_dialog d(eng, cfg, &box);
    d.show();
    d.nickname_edit()->setText("birch");
    d.ok_button()->click();
    eng.result(4);
    EXPECT_EQ(d.balloon_text(), IDS_NICK_E_HMM);
    EXPECT_TRUE(d.nickname_edit()->isEnabled());
    // A refused name is not stored; the configuration changes only on answer 1.
    EXPECT_EQ(cfg.nickname, "alder");
    d.ok_button()->click();
    eng.result(1);
    EXPECT_EQ(cfg.nickname, "birch");
    // The requests sent from the table were never answered, so this one success accounts for the
    // only save.
    EXPECT_EQ(cfg.saves, 1);
    EXPECT_EQ(d.result(), QDialog::Accepted);
}

} // namespace
} // namespace tv::test
