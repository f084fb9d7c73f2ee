// Connection Preferences, Web Proxy Login and the small service and presence dialogs: what they
// accept, what they refuse and what they write.
#include "ui/connection_dialogs.h"
#include "ui/service_dialogs.h"

#include "tests/ui/fake_engine.h"
#include "ui/balloon_tip.h"
#include "ui/main_window.h"
#include "ui/ui_texts.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <gtest/gtest.h>

namespace tv {
namespace {

// The settings dialogs run here against an in-memory fake_config: a test fills it, opens a dialog
// on it, changes the widgets, calls accept() or reject() directly, then reads back the fields and
// the count of requested saves. The parsers for ports, intervals and user lists are also checked
// alone with tables of texts. A refused input must leave both the dialog unfinished and the
// configuration untouched. Tests that compare user-visible texts by id call reset_ui_texts()
// before any dialog is built.
TEST(port_check, the_field_must_hold_one_port_number) {
    // Whitespace is trimmed at the ends but not inside, so " 8080 " is 8080 while "8 080" fails.
    // Nothing left after trimming gives error 324, any other unusable text gives 325, and both
    // leave the value 0. Leading zeros pass ("00080" is 80), a plus sign does not.
    struct row {
        const char* text;
        uint16_t value;
        // Zero means accepted. Otherwise it is the id of the text the dialog's balloon shows,
        // which the bad-field test below looks up with ui_text().
        uint32_t error;
    } rows[] = {
        {"8080", 8080, 0},   {" 8080 ", 8080, 0}, {"\t1\n", 1, 0},    {"65535", 65535, 0},
        {"", 0, 324},        {"   ", 0, 324},     {"0", 0, 325},      {"65536", 0, 325},
        {"70000", 0, 325},   {"80a", 0, 325},     {"8 080", 0, 325},  {"-1", 0, 325},
        {"+80", 0, 325},     {"99999999999999999999", 0, 325},        {"00080", 80, 0},
    };
    for (const row& r : rows) {
        const port_check c = check_port(QString::fromLatin1(r.text));
        EXPECT_EQ(c.error, r.error) << '"' << r.text << '"';
        EXPECT_EQ(c.value, r.value) << '"' << r.text << '"';
    }
}

// Every test gets a new configuration with the proxy on and automatic, the UDP port fixed and the
// TCP port not, so both states of a port check box are present from the start.
class connection_test : public ::testing::Test {
protected:
    void SetUp() override {
        reset_ui_texts();
        // Bit 0x04 switches the proxy on. The two lower bits are set as well so that a test can
        // tell clearing that one bit (7 to 3) from overwriting the mask.
        cfg.srv_conn_mask = 7;
        cfg.srv_proxy_auto = true;
        cfg.srv_proxy_addr = "192.168.0.1";
        cfg.srv_proxy_port = 8080;
        cfg.fix_udp_port = true;
        cfg.udp_port = 4000;
        cfg.fix_tcp_port = false;
        cfg.tcp_port = 5000;
    }
    // The dialogs write into this object. As a fixture member it outlives the dialogs, which are
    // locals of the test bodies.
    fake_config cfg;
};

TEST_F(connection_test, the_mode_enables_its_fields) {
    connection_dialog d(cfg);
    EXPECT_EQ(d.mode->checkedId(), 1); // mask bit set, automatic
    // Mode 0 is no proxy, 1 automatic, 2 manual. Address and port belong to the manual mode alone,
    // while the login can be filled in for both proxied modes.
    struct row {
        int mode;
        bool address, login;
    } rows[] = {{0, false, false}, {1, false, true}, {2, true, true}};
    for (const row& r : rows) {
        // click() checks the button and emits its signals as a user's press would, so the dialog's
        // own enabling code runs.
        d.mode->button(r.mode)->click();
        EXPECT_EQ(d.address->isEnabled(), r.address) << r.mode;
        EXPECT_EQ(d.port->isEnabled(), r.address) << r.mode;
        EXPECT_EQ(d.user->isEnabled(), r.login) << r.mode;
        EXPECT_EQ(d.password->isEnabled(), r.login) << r.mode;
        EXPECT_EQ(d.remember->isEnabled(), r.login) << r.mode;
    }
    // The port fields follow their check boxes, which open as fix_udp_port (true) and fix_tcp_port
    // (false) say.
    EXPECT_TRUE(d.udp_port->isEnabled());
    EXPECT_FALSE(d.tcp_port->isEnabled());
    d.fix_tcp->click();
    EXPECT_TRUE(d.tcp_port->isEnabled());
}

// With the proxy off its address and login are greyed, labels and all, whether the dialog opens
// so or the choice is made in it.
TEST_F(connection_test, with_the_proxy_off_its_fields_and_their_labels_are_greyed) {
    // A label with a buddy belongs to an input field, so plain captions are skipped. Sorting makes
    // the result independent of the order in which the children were created; '&' sorts before
    // letters, which puts "P&ort:" ahead of "Pass&word:".
    auto greyed = [](connection_dialog& d) {
        QStringList out;
        for (QLabel* l : d.findChildren<QLabel*>())
            if (l->buddy() != nullptr && !l->isEnabled())
                out << l->text();
        out.sort();
        return out.join(QStringLiteral(", ")).toStdString();
    };
    connection_dialog d(cfg);
    d.show();
    ASSERT_EQ(d.mode->checkedId(), 1);
    EXPECT_EQ(greyed(d), "&Address:, P&ort:");
    d.mode->button(0)->click();
    ASSERT_EQ(d.mode->checkedId(), 0);
    EXPECT_FALSE(d.user->isEnabled());
    EXPECT_FALSE(d.password->isEnabled());
    EXPECT_FALSE(d.remember->isEnabled());
    EXPECT_EQ(greyed(d), "&Address:, &User name:, P&ort:, Pass&word:");

    // The mask goes from 7 to 3, so the second dialog opens in mode 0 and its first enabling is
    // tested without a click.
    cfg.srv_conn_mask &= ~0x04u;
    connection_dialog off(cfg);
    ASSERT_EQ(off.mode->checkedId(), 0);
    EXPECT_EQ(greyed(off), "&Address:, &User name:, P&ort:, Pass&word:");
}

TEST_F(connection_test, manual_mode_writes_the_proxy_and_the_ports) {
    connection_dialog d(cfg);
    d.mode->button(2)->click();
    // The blanks around the address and the port must be gone in what is written.
    d.address->setText("  proxy.lan ");
    d.port->setText(" 3128 ");
    d.user->setText("anna");
    d.password->setText("s3cret");
    d.remember->setChecked(true);
    // The box starts unticked, so one click ticks it and makes the TCP text a checked field.
    d.fix_tcp->click();
    d.tcp_port->setText("443");
    d.udp_port->setText("4500");
    d.accept();
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(cfg.srv_conn_mask, 7u);
    EXPECT_FALSE(cfg.srv_proxy_auto);
    EXPECT_EQ(cfg.srv_proxy_addr, "proxy.lan");
    EXPECT_EQ(cfg.srv_proxy_port, 3128);
    EXPECT_EQ(cfg.srv_proxy_user, "anna");
    EXPECT_EQ(cfg.srv_proxy_pass, "s3cret");
    EXPECT_TRUE(cfg.srv_proxy_save_pass);
    EXPECT_TRUE(cfg.fix_tcp_port);
    EXPECT_EQ(cfg.tcp_port, 443);
    EXPECT_EQ(cfg.udp_port, 4500);
    // One accepted dialog requests one save, however many fields changed.
    EXPECT_EQ(cfg.saves, 1);
}

TEST_F(connection_test, a_bad_field_keeps_the_dialog_open_with_its_balloon_and_writes_nothing) {
    // Each row spoils a single field. The last two also leave the proxy address and port empty,
    // which must not be reported because those are checked in manual mode only.
    struct row {
        const char* name;
        int mode;
        const char *address, *port, *udp;
        bool fix_tcp;
        const char* tcp;
        int field; // 0 address, 1 proxy port, 2 udp, 3 tcp
        uint32_t text;
    } rows[] = {
        {"no address", 2, "  ", "8080", "4000", false, "", 0, 324},
        {"proxy port 0", 2, "p", "0", "4000", false, "", 1, 325},
        {"proxy port empty", 2, "p", "", "4000", false, "", 1, 324},
        {"udp port 65536", 0, "", "", "65536", false, "", 2, 325},
        {"tcp port empty", 1, "", "", "4000", true, " ", 3, 324},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The configuration is shared by the rows, so it is put back each time; otherwise a wrong
        // write in one row would show up in the next.
        cfg.saves = 0;
        cfg.srv_conn_mask = 7;
        cfg.srv_proxy_auto = true;
        connection_dialog d(cfg);
        d.show();
        d.mode->button(r.mode)->click();
        d.address->setText(r.address);
        d.port->setText(r.port);
        d.udp_port->setText(r.udp);
        if (r.fix_tcp)
            d.fix_tcp->click();
        d.tcp_port->setText(r.tcp);
        d.accept();
        // A new dialog's result is already Rejected, so this proves only that accept() did not
        // finish the dialog as accepted.
        EXPECT_NE(d.result(), QDialog::Accepted);
        // The order must match the numbering of row::field.
        QLineEdit* fields[] = {d.address, d.port, d.udp_port, d.tcp_port};
        EXPECT_EQ(d.balloon()->control(), fields[r.field]);
        bool text_shown = false;
        for (QLabel* l : d.balloon()->findChildren<QLabel*>())
            text_shown |= l->text() == ui_text(r.text);
        EXPECT_TRUE(text_shown);
        EXPECT_EQ(cfg.saves, 0);
        // A write made before the failing check would show here: mode 0 would turn the mask into
        // 3, and mode 2 would clear the automatic flag.
        EXPECT_EQ(cfg.srv_conn_mask, 7u);
        EXPECT_TRUE(cfg.srv_proxy_auto);
    }
}

TEST_F(connection_test, unchecked_port_texts_are_written_only_when_they_are_ports) {
    // Mode 0: the proxy fields are not checked; the unchecked TCP field neither.
    connection_dialog d(cfg);
    d.mode->button(0)->click();
    d.address->setText("somewhere");
    d.port->setText("70000"); // would wrap to 4464 as a 16-bit number
    // setText() also works on a disabled field, so this stands for text left in the box while its
    // check box is off.
    d.tcp_port->setText("6000");
    d.accept();
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(cfg.srv_conn_mask, 3u); // the proxy bit alone cleared
    EXPECT_EQ(cfg.srv_proxy_addr, "somewhere");
    EXPECT_EQ(cfg.srv_proxy_port, 8080); // kept
    EXPECT_EQ(cfg.tcp_port, 6000);       // a port: written though unchecked
    EXPECT_FALSE(cfg.fix_tcp_port);
}

TEST_F(connection_test, the_proxy_login_writes_the_credentials) {
    cfg.srv_proxy_user = "anna";
    proxy_login_dialog d(cfg);
    EXPECT_EQ(d.user->text(), "anna");
    EXPECT_EQ(d.password->echoMode(), QLineEdit::Password);
    // The bytes c3 a4 are one character in the field. Getting the same two bytes back shows that
    // the password is stored as UTF-8.
    d.password->setText(QString::fromUtf8("p\xc3\xa4ss"));
    d.remember->setChecked(true);
    d.accept();
    EXPECT_EQ(cfg.srv_proxy_pass, "p\xc3\xa4ss");
    EXPECT_TRUE(cfg.srv_proxy_save_pass);
    EXPECT_EQ(cfg.saves, 1);

    // Rejecting must drop the edited name and add no save: the count stays at the 1 from the first
    // dialog.
    proxy_login_dialog cancelled(cfg);
    cancelled.user->setText("other");
    cancelled.reject();
    EXPECT_EQ(cfg.srv_proxy_user, "anna");
    EXPECT_EQ(cfg.saves, 1);
}

TEST(idle_interval, a_whole_number_of_at_least_five_seconds) {
    // The range is 5 to 2147483647, the largest signed 32-bit value; one more is refused rather
    // than wrapped. Blanks at the ends and a leading plus are accepted, unlike a plus in a port.
    struct row {
        const char* text;
        std::optional<uint32_t> value;
    } rows[] = {
        {"5", 5},       {" 5 ", 5},          {"300", 300},         {"+7", 7},
        {"4", {}},      {"5x", {}},          {"", {}},             {"-5", {}},
        {"5 5", {}},    {"2147483647", 2147483647u},               {"2147483648", {}},
        {"99999999999999999999999", {}},     {"x5", {}},           {"+", {}},
    };
    for (const row& r : rows)
        EXPECT_EQ(parse_idle_interval(QString::fromLatin1(r.text)), r.value) << '"' << r.text << '"';

    idle_interval_dialog d(300);
    EXPECT_TRUE(d.set_button()->isEnabled());
    d.edit()->setText("4");
    EXPECT_FALSE(d.set_button()->isEnabled());
    d.accept(); // Enter while Set is off
    EXPECT_NE(d.result(), QDialog::Accepted);
    // The button comes back as soon as the text is valid again, and seconds() yields the trimmed
    // number.
    d.edit()->setText(" 12 ");
    EXPECT_TRUE(d.set_button()->isEnabled());
    d.accept();
    EXPECT_EQ(d.seconds(), 12u);
}

// Names are trimmed along with any carriage return, and lines of whitespace give no name. The set
// removes repeats, so carol, bob, carol gives two names. A blank inside a line is kept: "dana
// smith" is one user.
TEST(user_list, one_trimmed_name_per_line_sorted_once_each) {
    EXPECT_EQ(parse_user_list(QStringLiteral("  bob\t\r\n\r\n\talice \r\n")),
              (std::set<std::u16string>{u"alice", u"bob"}));
    EXPECT_EQ(parse_user_list(QStringLiteral("carol\nbob\ncarol\n \n")),
              (std::set<std::u16string>{u"bob", u"carol"}));
    EXPECT_TRUE(parse_user_list(QStringLiteral("\r\n \t\r\n")).empty());
    EXPECT_EQ(parse_user_list(QStringLiteral("dana smith")),
              (std::set<std::u16string>{u"dana smith"}));
}

// Takes the user's place at message boxes: ask() records the question and returns the preset
// answer at once, so no modal box holds up the test. The answer is no until a test changes it.
class answering final : public window_prompter {
public:
    void inform(const QString&) override {}
    bool ask(const QString& t) override {
        asked << t;
        return answer;
    }
    bool proxy_login() override { return false; }
    std::optional<std::string> custom_status(const std::string&) override { return {}; }
    std::optional<std::string> enrol_nickname(const std::string&) override { return {}; }
    QStringList asked;
    bool answer = false;
};

TEST(manage_service, the_access_list_is_written_and_may_not_be_empty) {
    reset_ui_texts();
    fake_config cfg;
    cfg.gui_anyone = true;
    cfg.gui_user = {u"zed"};
    answering boxes;
    manage_service_dialog d(cfg, &boxes, [] {});
    d.show();
    EXPECT_EQ(d.access()->checkedId(), 0);
    EXPECT_FALSE(d.users()->isEnabled());
    // The list is shown with one name per line, each line ended, and stays visible though greyed
    // while anyone is allowed.
    EXPECT_EQ(d.users()->toPlainText(), "zed\n");
    d.access()->button(1)->click();
    EXPECT_TRUE(d.users()->isEnabled());
    // The text is not empty, but it parses to no names, and a restricted list without names would
    // admit nobody.
    d.users()->setPlainText(" \n\t\n");
    d.accept();
    EXPECT_NE(d.result(), QDialog::Accepted);
    EXPECT_EQ(d.balloon()->control(), d.users());
    EXPECT_EQ(cfg.saves, 0);
    d.users()->setPlainText("  bob\n\nalice \n");
    d.accept();
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_FALSE(cfg.gui_anyone);
    EXPECT_EQ(cfg.gui_user, (std::set<std::u16string>{u"alice", u"bob"}));
    EXPECT_EQ(cfg.saves, 1);

    // Any user: the list is replaced too.
    manage_service_dialog any(cfg, &boxes, [] {});
    // The first dialog left gui_anyone false, so this click really changes the choice.
    any.access()->button(0)->click();
    any.users()->setPlainText("carol");
    any.accept();
    EXPECT_TRUE(cfg.gui_anyone);
    EXPECT_EQ(cfg.gui_user, (std::set<std::u16string>{u"carol"}));
}

TEST(manage_service, reverting_asks_first) {
    reset_ui_texts();
    fake_config cfg;
    answering boxes;
    int reverts = 0;
    manage_service_dialog d(cfg, &boxes, [&] { ++reverts; });
    // With the answer still no, the question is asked once and the callback is not run.
    d.run_app_button()->click();
    EXPECT_EQ(reverts, 0);
    ASSERT_EQ(boxes.asked.size(), 1);
    EXPECT_EQ(boxes.asked[0], ui_text(318));
    boxes.answer = true;
    d.run_app_button()->click();
    EXPECT_EQ(reverts, 1);
    // Reverting is left to the callback; the dialog itself requests no save for it.
    EXPECT_EQ(cfg.saves, 0);
}

TEST(starting_window, shows_its_text_without_a_frame) {
    starting_window w(QStringLiteral("Starting Tervane .."));
    EXPECT_EQ(w.text(), "Starting Tervane ..");
    // The flags also hold the window type, so the one bit is masked out instead of comparing the
    // whole value.
    EXPECT_TRUE(w.windowFlags() & Qt::FramelessWindowHint);
}

} // namespace
} // namespace tv
